// "FGS1:" on the simulated board: the driver key, the sensor chip model on
// SSP1, virtual time, and a loop that moves the clock only while every
// platform thread sits idle, so that each run is the same. Calls that block
// run on a platform thread of their own while the loop drives the clock.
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
class Async {
public:
    explicit Async(std::function<DWORD()> f) : f_(std::move(f)) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Async() {
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
    }
    bool Done() const {
        DWORD code = 0;
        return thread_ == nullptr || (GetExitCodeThread(thread_, &code) && code != STILL_ACTIVE);
    }
    DWORD result = 0;
    DWORD error = 0;
    uint64_t endUs = 0;

private:
    static DWORD Run(LPVOID p) {
        auto* a = static_cast<Async*>(p);
        a->result = a->f_();
        a->error = GetLastError();
        a->endUs = platform::clock::NowMicroseconds();
        return 0;
    }
    std::function<DWORD()> f_;
    HANDLE thread_ = nullptr;
};

class FgsBoard : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
        before_ = support::Leftovers::Now();
        gpioMutexBefore_ = GpioMutexHeld();
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        SetString(key, u"Dll", u"FGSSPIDMA.dll");
        SetString(key, u"Prefix", u"FGS");
        SetDword(key, u"Index", 1);
        SetDword(key, u"NaviEnableDelayMS", navigationDelay_);
        SetDword(key, u"PausePowerOn", 10);
        SetDword(key, u"PausePowerOff", 3);
        SetDword(key, u"PowerGpio", 13);
        SetDword(key, u"InterfaceType", 0);
        SetDword(key, u"MemBase", 0x41000000);
        SetDword(key, u"MemLen", 0x40);
        RegCloseKey(key);
        sensor::ChipModelConfig c;
        c.family = family_;
        c.id9D = family_ == 'B' ? 11 : 10;
        c.id9F = family_ == 'B' ? 0x11 : chipA_ == 5 ? 0x00 : 0x10;
        model_ = std::make_unique<sensor::SensorChipModel>(c);
        sensor::FingerScenario none;
        none.contactAt = 1000000000;
        model_->SetScenario(none);
    }
    void TearDown() override {
        if (device_ != nullptr) Deactivate();
        EXPECT_EQ(TheSensorDevice()->instance, 0u);
        ExpectNothingLeft();
        SetSensorChipFactory(nullptr);
        model_.reset();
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
        const uint64_t until = platform::clock::NowMicroseconds() + limitUs;
        for (;;) {
            if (!platform::clock::Settle()) {
                ADD_FAILURE() << "threads never settled";
                return false;
            }
            if (done()) return true;
            const uint64_t now = platform::clock::NowMicroseconds();
            if (now >= until) return false;
            uint64_t step = 250;
            const uint64_t next = platform::clock::NextDeadline();
            if (model_->PendingBytes() == 0 && !model_->Streaming() && next != UINT64_MAX && next > now + step)
                step = next - now;
            if (now + step > until) step = until - now;
            model_->Advance(step);
        }
    }
    // Runs `f` on a platform thread and drives the clock until it returns.
    DWORD Call(std::function<DWORD()> f, DWORD* error = nullptr, uint64_t limitUs = 20'000'000) {
        Async a(std::move(f));
        EXPECT_TRUE(Drive([&] { return a.Done(); }, limitUs));
        if (error != nullptr) *error = a.error;
        return a.result;
    }
    // Moves the clock on by `us`, settling as it goes.
    void Run(uint64_t us) {
        const uint64_t until = platform::clock::NowMicroseconds() + us;
        Drive([&] { return platform::clock::NowMicroseconds() >= until; }, us);
    }

    bool Activate() {
        HANDLE d = reinterpret_cast<HANDLE>(
            Call([] { return DWORD(reinterpret_cast<uintptr_t>(ActivateDeviceEx(kDriverKey, nullptr, 0, nullptr))); }));
        device_ = d;
        return d != nullptr;
    }
    void Deactivate() {
        Close();
        HANDLE d = device_;
        device_ = nullptr;
        EXPECT_TRUE(Call([d] { return DWORD(DeactivateDevice(d)); }));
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
    std::unique_ptr<sensor::SensorChipModel> model_;
    HANDLE device_ = nullptr;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    support::Leftovers before_;
    bool gpioMutexBefore_ = false;
};

}  // namespace fgs_test
