// The flash volume the file benchmarks mount through the Win32 calls: an
// 8 MiB medium and the registry that loads its volume driver.
#pragma once

#include <cstdint>

namespace bench_volume {

constexpr uint32_t kMediumBytes = 8u << 20;
constexpr char kRegistry[] = R"(REGEDIT4
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol]
"Dll"="Romvol.dll"
"Prefix"="QOR"
"IClass"="{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"
"VolumeNumber"=dword:00000001
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol\QOR1]
"VolumeName"="Flash Disk"
)";

}  // namespace bench_volume
