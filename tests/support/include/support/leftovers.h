// What a test run can leave behind: open handles, running threads, heap
// blocks, mapped views, RAM files and registry key handles. Take one before
// the code under test runs and compare after it is closed:
//
//   const support::Leftovers before = support::Leftovers::Now();
//   ... open, use, close ...
//   EXPECT_EQ(support::Leftovers::Now(), before);  // prints both on a mismatch
//
// Counts are the whole process's, so a test compares two snapshots of its own
// rather than expecting zero.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace support {

struct Leftovers {
    size_t handles = 0;       // kernel object handles open
    size_t threads = 0;       // threads from CreateThread not yet returned
    size_t allocations = 0;   // LocalAlloc blocks not yet freed
    size_t views = 0;         // MapViewOfFile views not yet unmapped
    size_t ramFiles = 0;      // RAM files still held by a handle or a mapping
    size_t registryKeys = 0;  // registry key handles not yet closed

    static Leftovers Now();

    bool operator==(const Leftovers&) const = default;
};

// "3 handles, 1 thread, 0 allocations, ..."
std::string Describe(const Leftovers& l);

// What `after` holds more or less than `before` ("1 handle more, 2 allocations
// fewer"); empty when they are equal.
std::string Difference(const Leftovers& before, const Leftovers& after);

// For GoogleTest's messages.
void PrintTo(const Leftovers& l, std::ostream* out);

}  // namespace support
