// The C library's file opens (fopen, gzopen) in programs that link the
// platform. A name beginning with '\' is a device path: inside a mounted
// volume it reaches the volume's file-system driver (fopen only), otherwise
// the host root folder. Other names are host paths, unless confined.
#pragma once

namespace platform::streams {

// While confined, every name is a device path ("o.img" and "/tmp/o.img" as
// "\o.img" and "\tmp\o.img"), and with no root folder set nothing opens: a
// program run from a shell writes nothing outside its board state.
void Confine(bool confined);
bool Confined();

}  // namespace platform::streams
