// An image file through the update: the header, its checksum, the board
// parameters and the flash record built from them. A refused file writes
// nothing to the flash; a burnt one leaves a record that claims no more data
// than the file holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        image_fuzz::SetUp("/tmp/fuzz_image_" + std::to_string(::getpid()) + ".img");
        return true;
    }();
    (void)ready;
    const image_fuzz::Outcome o = image_fuzz::Run(data, size);
    if (o.code != EXIT_DONE && o.wrote) __builtin_trap();
    if (!o.recordsHold) __builtin_trap();
    return 0;
}
