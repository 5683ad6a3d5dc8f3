// The Bluetooth stack's device "BTD0:" and the board's Bluetooth power/reset
// latch, as tests see and steer them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::bluetooth {

// "BTD0:" comes up with Install (through the device manager); while missing,
// opening it fails.
bool InstallStack();
void RemoveStack();

struct StackCall {
    uint32_t code;          // 0x01040008 stop, 0x01040004 start
    std::u16string input;   // the input up to its terminator
    uint32_t inputBytes;
};
std::vector<StackCall> StackCalls();

// A byte-wide latch at a kernel address of the test's choice, recording
// each write with the platform clock.
struct LatchWrite {
    uint8_t value;
    uint64_t timeUs;
};
void AttachLatch(uint32_t kernelAddress);
std::vector<LatchWrite> LatchWrites();

void Reset();

}  // namespace platform::bluetooth
