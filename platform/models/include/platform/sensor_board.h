// The swipe sensor on the simulated board, for tests and benchmarks: the
// driver key of "FGS1:", the chip model on SSP1, virtual time moved only
// while every platform thread sits idle (so that each run is the same), and
// calls that block run on a platform thread of their own while the clock is
// driven. The driver itself ("FGSSPIDMA.dll") must be linked by the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <windows.h>

#include "platform/sensor_chip_model.h"

namespace platform::sensor {

constexpr const char16_t* kSensorDriverKey = u"Drivers\\BuiltIn\\FingerprintSensor";

// The driver key's settings that tests vary.
struct SensorBoardKey {
    DWORD navigationDelayMs = 0;
    DWORD pausePowerOn = 10;
    DWORD pausePowerOff = 3;
};

// A call run on a platform thread; the destructor waits for it.
class PlatformCall {
public:
    explicit PlatformCall(std::function<DWORD()> f);
    ~PlatformCall();
    PlatformCall(const PlatformCall&) = delete;
    PlatformCall& operator=(const PlatformCall&) = delete;
    bool Done() const;
    DWORD result = 0;
    DWORD error = 0;     // the thread's last error after the call
    uint64_t endUs = 0;  // platform clock when it returned

private:
    static DWORD Run(LPVOID self);
    std::function<DWORD()> f_;
    HANDLE thread_ = nullptr;
};

enum class DriveResult { Done, TimedOut, NeverSettled };

// Moves virtual time on until `done` holds, settling the platform's threads
// before each look and each step, and feeds `model`'s replies as they come
// due: SensorBoard's drive, for a program whose chip model lives elsewhere
// (the platform clock must be virtual).
DriveResult DriveChip(SensorChipModel& model, const std::function<bool()>& done, uint64_t limitUs = 20'000'000);

class SensorBoard {
public:
    // Switches the platform clock to virtual time and makes the chip model
    // (its port and power pin as in `chip`), with no finger on the sensor.
    explicit SensorBoard(const ChipModelConfig& chip = {});
    ~SensorBoard();
    SensorBoard(const SensorBoard&) = delete;
    SensorBoard& operator=(const SensorBoard&) = delete;

    // Writes the driver key: "FGSSPIDMA.dll", prefix "FGS", index 1.
    static void WriteDriverKey(const SensorBoardKey& key = {});

    SensorChipModel& Model() { return *model_; }
    // A new chip model in place of the old one.
    void ReplaceModel(const ChipModelConfig& chip);

    // DriveChip over its chip model.
    DriveResult Drive(const std::function<bool()>& done, uint64_t limitUs = 20'000'000);
    // Runs `f` on a platform thread and drives the clock until it returns
    // (or `limitUs` passes: then `*how` says so and the call is still
    // waited for).
    DWORD Call(std::function<DWORD()> f, DWORD* error = nullptr, uint64_t limitUs = 20'000'000,
               DriveResult* how = nullptr);
    // Moves the clock on by `us`, settling as it goes.
    void Run(uint64_t us);

    // ActivateDeviceEx of the driver key and DeactivateDevice, on a platform
    // thread; the device handle or null.
    HANDLE Activate();
    bool Deactivate(HANDLE device);

private:
    std::unique_ptr<SensorChipModel> model_;
};

}  // namespace platform::sensor
