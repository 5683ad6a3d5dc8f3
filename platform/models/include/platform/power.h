// The power manager and the board's power codes as tests see them. Each code
// can be made to fail with faults::ArmAddress(Point::KernelIoControl, code).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace platform::power {

struct ResetRequest {
    uint32_t first;
    uint32_t second;
    uint64_t timeUs;  // platform clock
};

std::vector<uint32_t> WakeSources();      // inputs of IOCTL_HAL_ENABLE_WAKE, oldest first
std::vector<uint32_t> DisplayCalls();     // inputs of IOCTL_BOARD_DISPLAY_POWER that took effect
bool DisplayOn();                         // on at reset
std::vector<ResetRequest> ResetRequests();
std::vector<uint32_t> PowerFailStages();  // arguments of PowerFailStage
int Suspends();                           // PowerOffSystem calls (each resumed)

// Each SetDevicePower, oldest first; the next `times` calls fail with
// ERROR_GEN_FAILURE without reaching the device.
struct DevicePowerCall {
    std::u16string device;  // as given
    int state;
    uint32_t result;
    uint64_t timeUs;
};
std::vector<DevicePowerCall> DevicePowerCalls();
void FailDevicePower(uint32_t times);

// Devices of a class the power manager reaches its own way (the NDIS power
// class: through NDIS): SetDevicePower on "{class}\name" calls `handler`
// with the name and the state, and records its result. Kept across Reset.
using ClassPower = DWORD (*)(const std::u16string& device, int state);
void SetClassPower(const std::u16string& deviceClass, ClassPower handler);

// Forgets what was recorded; the display is on again (platform::Reset).
void Reset();

}  // namespace platform::power
