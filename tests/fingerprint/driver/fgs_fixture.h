// "FGS1:" on the simulated board (platform/sensor_board.h) with the checks
// a test adds: nothing left behind, calls that return in time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <msgqueue.h>
#include <serial.h>

#include "fgs_device.h"
#include "platform/capture_models.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/input.h"
#include "platform/interrupts.h"
#include "platform/kobjects.h"
#include "platform/platform.h"
#include "platform/sensor_board.h"
#include "platform/sensor_chip_model.h"
#include "support/leftovers.h"

namespace fgs_test {

namespace sensor = platform::sensor;
using platform::faults::Point;

constexpr const char16_t* kDriverKey = u"Drivers\\BuiltIn\\FingerprintSensor";

inline void SetDword(HKEY key, const char16_t* name, DWORD v) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}
inline void SetString(HKEY key, const char16_t* name, const std::u16string& s) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()), DWORD((s.size() + 1) * 2));
}

// A call run on a platform thread.
using Async = sensor::PlatformCall;

class FgsBoard : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
        before_ = support::Leftovers::Now();
        gpioMutexBefore_ = GpioMutexHeld();
        sensor::SensorBoardKey key;
        key.navigationDelayMs = navigationDelay_;
        sensor::SensorBoard::WriteDriverKey(key);
        sensor::ChipModelConfig c;
        c.family = family_;
        c.id9D = family_ == 'B' ? 11 : 10;
        c.id9F = family_ == 'B' ? 0x11 : chipA_ == 5 ? 0x00 : 0x10;
        board_ = std::make_unique<sensor::SensorBoard>(c);
        model_ = &board_->Model();
    }
    void TearDown() override {
        if (device_ != nullptr) Deactivate();
        EXPECT_EQ(TheSensorDevice()->instance, 0u);
        ExpectNothingLeft();
        SetSensorChipFactory(nullptr);
        model_ = nullptr;
        board_.reset();
        platform::Reset();
    }

    // The board library keeps its GPIO mutex handle for the module's life.
    static bool GpioMutexHeld() {
        HANDLE m = CreateMutexW(nullptr, FALSE, u"GPIO--MUTEX");
        const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        CloseHandle(m);
        return existed;
    }
    void ExpectNothingLeft() {
        support::Leftovers expected = before_;
        expected.handles += GpioMutexHeld() && !gpioMutexBefore_ ? 1 : 0;
        EXPECT_EQ(support::Leftovers::Now(), expected);
    }

    // Moves virtual time on until `done` holds; false after `limitUs`.
    bool Drive(const std::function<bool()>& done, uint64_t limitUs = 20'000'000) {
        const sensor::DriveResult r = board_->Drive(done, limitUs);
        if (r == sensor::DriveResult::NeverSettled) ADD_FAILURE() << "threads never settled";
        return r == sensor::DriveResult::Done;
    }
    // Runs `f` on a platform thread and drives the clock until it returns.
    DWORD Call(std::function<DWORD()> f, DWORD* error = nullptr, uint64_t limitUs = 20'000'000) {
        sensor::DriveResult how = sensor::DriveResult::Done;
        const DWORD r = board_->Call(std::move(f), error, limitUs, &how);
        EXPECT_EQ(how, sensor::DriveResult::Done) << "the call did not return in time";
        return r;
    }
    // Moves the clock on by `us`, settling as it goes.
    void Run(uint64_t us) { board_->Run(us); }

    bool Activate() {
        device_ = board_->Activate();
        return device_ != nullptr;
    }
    void Deactivate() {
        Close();
        HANDLE d = device_;
        device_ = nullptr;
        EXPECT_TRUE(board_->Deactivate(d));
    }
    // Open and Close take the device lock, which the worker may hold across a
    // power-on pause: they run on a platform thread too.
    HANDLE OpenFile(DWORD access = GENERIC_READ | GENERIC_WRITE) {
        HANDLE h = INVALID_HANDLE_VALUE;
        Call([&] {
            h = CreateFileW(u"FGS1:", access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            return DWORD(0);
        });
        return h;
    }
    HANDLE Open() { return file_ = OpenFile(); }
    void CloseFile(HANDLE h) {
        if (h != INVALID_HANDLE_VALUE) Call([h] { return DWORD(CloseHandle(h)); });
    }
    void Close() {
        CloseFile(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
    // The control call on the open file: result, last error and returned size.
    struct Io {
        BOOL ok;
        DWORD error, returned;
    };
    // Run on a platform thread: power changes pause on the platform clock.
    Io Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) {
        DWORD returned = 0xDEAD, error = 0;
        HANDLE f = file_;
        BOOL ok = static_cast<BOOL>(Call(
            [&, f] {
                SetLastError(0xBEEF);
                return DWORD(DeviceIoControl(f, code, in, inSize, out, outSize, &returned, nullptr));
            },
            &error));
        return {ok, error, returned};
    }
    // WriteFile on a platform thread: FALSE with the error, or the bytes sent.
    Io Write(const void* bytes, DWORD count) {
        DWORD written = 0xDEAD, error = 0;
        HANDLE f = file_;
        BOOL ok = static_cast<BOOL>(Call([&, f] { return DWORD(WriteFile(f, bytes, count, &written, nullptr)); }, &error));
        return {ok, error, written};
    }

    SensorDevice& Device() { return *TheSensorDevice(); }

    char family_ = 'B';
    int chipA_ = 6;
    DWORD navigationDelay_ = 0;
    std::unique_ptr<sensor::SensorBoard> board_;
    sensor::SensorChipModel* model_ = nullptr;
    HANDLE device_ = nullptr;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    support::Leftovers before_;
    bool gpioMutexBefore_ = false;
};

}  // namespace fgs_test
