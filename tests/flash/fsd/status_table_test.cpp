// The status table by names gives what the table of raw ranges it replaced
// gave, for every status a layer can return and beyond.
#include <gtest/gtest.h>

#include "volume_engine.h"

namespace {

// The table as it stood in raw ranges, kept here as the reference.
struct Range {
    // Both bounds are inclusive; a lone status has first equal to last.
    FsStatus first, last;
    DWORD error;
};

// No two ranges overlap, so the order of the rows has no effect on the result. Rows that share an
// error stand side by side instead of in status order.
const Range kRanges[] = {
    {0x0000, 0x0000, 0},    {0x0001, 0x0001, 2},    {0xF005, 0xF005, 2},    {0x0002, 0x0002, 87},
    {0x0003, 0x0003, 8},    {0x8911, 0x8911, 8},    {0xF01D, 0xF01D, 8},    {0x0006, 0x0007, 105},
    {0x8914, 0x8914, 105},  {0xF014, 0xF017, 105},  {0xF021, 0xF024, 105},  {0x0008, 0x0008, 1054},
    {0x0009, 0x0009, 170},  {0x000A, 0x000A, 206},  {0x000B, 0x000B, 161},  {0xF00F, 0xF00F, 161},
    {0x8900, 0x8900, 30},   {0x8901, 0x8901, 29},   {0x8903, 0x8903, 6},    {0xF006, 0xF006, 6},
    {0xF00B, 0xF00C, 6},    {0x8904, 0x8904, 1784}, {0x8905, 0x8905, 487},  {0x8909, 0x8909, 1173},
    {0x890A, 0x890A, 1106}, {0x890C, 0x890D, 22},   {0x890E, 0x890E, 1117}, {0x8913, 0x8913, 1200},
    {0x8916, 0x8916, 1200}, {0xBA00, 0xBA00, 1785}, {0xBA02, 0xBA02, 112},  {0xBA03, 0xBA05, 1393},
    {0xBA06, 0xBA06, 9},    {0xF000, 0xF000, 5},    {0xF001, 0xF001, 145},  {0xF002, 0xF002, 38},
    {0xF003, 0xF003, 1392}, {0xF004, 0xF004, 183},  {0xF007, 0xF007, 32},   {0xF01B, 0xF01B, 32},
    {0xF009, 0xF009, 3},    {0xF00A, 0xF00A, 123},  {0xF00E, 0xF00E, 131},  {0xF01A, 0xF01A, 21},
    {0xF01C, 0xF01C, 4},
};

// A linear scan that returns on the first match. Status 0xF016 lies within 0xF014 to 0xF017 and
// gives 105; 0xF008 lies in no range and falls through to 1359.
DWORD ByRanges(FsStatus status) {
    for (const Range& r : kRanges)
        if (status >= r.first && status <= r.last) return r.error;
    return 1359;  // ERROR_INTERNAL_ERROR
}

TEST(StatusTableByName, GivesTheRangesErrorForEveryStatus) {
    DWORD differences = 0;
    // Running past 0xFFFF catches a lookup that cuts the status to 16 bits: 0x10001 has to give
    // 1359, not the 2 of status 0x0001.
    for (FsStatus status = 0; status <= 0x1FFFF; ++status) {
        if (StatusToWin32Error(status) != ByRanges(status)) {
            ADD_FAILURE() << std::hex << "status 0x" << status << ": " << std::dec << StatusToWin32Error(status)
                          << " against " << ByRanges(status);
            // Ten mismatches are enough to show a pattern; without the stop, one wrong default
            // would report tens of thousands.
            if (++differences == 10) break;
        }
    }
    // Samples from the range the loop doesn't reach. 0xFFFF0000 has a zero low half, so a
    // truncated lookup would answer 0, which means success.
    for (FsStatus status : {0x7FFFFFFFu, 0x80000000u, 0xFFFF0000u, 0xFFFFFFFFu})
        EXPECT_EQ(StatusToWin32Error(status), ByRanges(status)) << std::hex << status;
}

}  // namespace
