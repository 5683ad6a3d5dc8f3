// A small volume made through the file calls, then changed bytes of its
// image, then the work an application does on it: mount, list and read
// everything, write and read back a file, delete one, clean shutdown, mount
// and read again. Shared by the tests and the fuzz target; no test library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace damaged_medium {

// 8 units of 32 KiB, 1 KiB fragments, plain layout.
constexpr uint32_t kUnitSize = 32 * 1024;
constexpr uint32_t kUnitCount = 8;
constexpr uint32_t kFragmentSize = 1024;
constexpr uint32_t kFragmentsPerUnit = kUnitSize / kFragmentSize - 1;
constexpr uint32_t kStatusOffset = kFragmentSize / 2;

inline uint32_t StatusAddress(uint32_t unit, uint32_t fragment) {
    return unit * kUnitSize + kStatusOffset + fragment;
}
inline uint32_t FragmentAddress(uint32_t unit, uint32_t fragment) {
    return unit * kUnitSize + (fragment + 1) * kFragmentSize;
}

struct Change {
    uint32_t address;
    uint8_t value;
};

// The formatted image with its folders and files, the same bytes on every
// call (made once per process).
const std::vector<uint8_t>& Image();

// Changes chosen by fuzzer bytes: each 4 bytes pick a place (anywhere, a
// status byte, a unit header byte, the head of a live fragment) and a value.
std::vector<Change> ChangesFromBytes(const uint8_t* data, size_t size);

struct Outcome {
    bool firstMount = false;   // the changed image mounted
    unsigned long firstError = 0;  // the first mount's error when it refused
    bool secondMount = false;  // and mounted again after the work (every round)
    uint64_t bitSets = 0;      // programs that asked the array to set a cleared bit
    std::string finding;       // empty: nothing wrong was seen
};

// Runs the work over the image with the changes applied. Each further round
// works on the medium the last one left (a new file, a reclaim of every dirty
// unit, a clean shutdown and a mount) and checks again.
Outcome Run(const std::vector<Change>& changes, int rounds = 1);

}  // namespace damaged_medium
