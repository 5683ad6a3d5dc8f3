// The application of the flow tests: its template store behind the read and
// write callbacks, the status events it saw and the swipes it offers, on the
// sensor board with the driver and the chip model and "Ridgemx.dll" loaded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "flows.h"
#include "fq_memory.h"
#include "session.h"
#include "platform/faults.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/sensor_board.h"
#include "platform/sensor_print.h"
#include "platform/swipe_app.h"
#include "print_regions.h"
#include "ridgemx_api.h"

namespace flow_app {

using namespace ridgemx;
namespace sensor = platform::sensor;

// The application: its store, the events it saw, the swipes it offers (one
// at the start of each capture and at each request to swipe again).
using App = sensor::SwipeApp;
inline App* g_app = nullptr;

inline uint32_t ReadStore(void* buffer, uint32_t size) { return g_app->ReadStore(buffer, size); }
inline uint32_t WriteStore(const void* store, uint32_t size) { return g_app->WriteStore(store, size); }
inline void OnStatus(uint32_t, const MessageEntry* entry, uint32_t) { g_app->OnStatus(entry->code); }

// Impression k of print seed swiped from near its lower end to its top.
inline sensor::FingerScenario Swipe(uint32_t seed, int k, double rowsPerImage = 2.25) {
    sensor::FingerScenario f;
    f.print = std::make_shared<const sensor::Impression>(sensor::SharedPrint(seed), print_regions::Params(seed, k, 4));
    f.contactAt = 3;
    f.liftAt = 3 + int(490 / rowsPerImage);
    f.x = -112;
    f.y = -520;
    f.dy = rowsPerImage;
    // Firm enough for both edges of the sensor to see ridges.
    f.signal = 0.7;
    f.pressure = 1.6;
    return f;
}

// A finger that stays on the sensor, or one that never comes.
inline sensor::FingerScenario StayingFinger() {
    sensor::FingerScenario f;
    f.contactAt = 0;
    return f;
}
inline sensor::FingerScenario NoFinger() {
    sensor::FingerScenario f;
    f.contactAt = 1 << 30;
    return f;
}

class Flows : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        g_app = &app_;
        sensor::SensorBoard::WriteDriverKey();
        board_ = std::make_unique<sensor::SensorBoard>();
        device_ = board_->Activate();
        ASSERT_NE(device_, nullptr);
        module_ = LoadLibraryW(u"Ridgemx.dll");
        ASSERT_NE(module_, nullptr);
        enroll_ = reinterpret_cast<FQEnrollProc>(GetProcAddressW(module_, u"FQEnroll"));
        verify_ = reinterpret_cast<FQVerifyProc>(GetProcAddressW(module_, u"FQVerify"));
        ASSERT_NE(enroll_, nullptr);
        ASSERT_NE(verify_, nullptr);
        app_.model = &board_->Model();
        WarmUp();
    }
    void TearDown() override {
        platform::faults::DisarmAll();
        FreeLibrary(module_);
        if (device_ != nullptr) board_->Deactivate(device_);
        board_.reset();
        g_app = nullptr;
        platform::Reset();
    }

    // The chip's start-up chain runs with the first detection, on an empty
    // sensor.
    void WarmUp() {
        board_->Model().SetScenario(NoFinger());
        board_->Call([] {
            if (!OpenSession()) return DWORD(0x10000);
            FqStatus s = EnsureSensorStarted();
            if (s == FQ_OK) s = PollFinger();
            CloseSession();
            return DWORD(uint16_t(s));
        });
    }

    void Offer(std::initializer_list<sensor::FingerScenario> swipes) {
        std::lock_guard lock(app_.mu);
        for (const auto& f : swipes) app_.swipes.push_back(f);
    }
    // Impressions first .. first + n - 1 of a print.
    void OfferImpressions(uint32_t seed, int first, int n) {
        std::lock_guard lock(app_.mu);
        for (int k = first; k < first + n; k++) app_.swipes.push_back(Swipe(seed, k));
    }
    std::vector<uint32_t> Events() {
        std::lock_guard lock(app_.mu);
        return app_.events;
    }
    // Clears the events and the swipes not taken.
    void ClearEvents() {
        std::lock_guard lock(app_.mu);
        app_.events.clear();
        app_.swipes.clear();
    }

    BOOL Enroll(const char16_t* name, uint64_t limitUs = 600'000'000) {
        sensor::DriveResult how = sensor::DriveResult::Done;
        const DWORD r = board_->Call(
            [&] { return DWORD(enroll_(name, 5, ReadStore, WriteStore, OnStatus, nullptr, nullptr)); }, nullptr,
            limitUs, &how);
        EXPECT_EQ(how, sensor::DriveResult::Done);
        return BOOL(r);
    }
    // The result's fields, or {0xFFFF} for NULL.
    VerifyResult Verify(uint64_t limitUs = 120'000'000) {
        sensor::DriveResult how = sensor::DriveResult::Done;
        VerifyResult out{0xFFFF, 0, 0, 0};
        board_->Call(
            [&] {
                const VerifyResult* r = verify_(5, ReadStore, OnStatus, nullptr, nullptr);
                if (r != nullptr) out = *r;
                return DWORD(0);
            },
            nullptr, limitUs, &how);
        EXPECT_EQ(how, sensor::DriveResult::Done);
        return out;
    }
    struct EnrolResult {
        FqStatus status = FQ_ERR_PARAM;
        std::vector<uint8_t> bytes;  // the wrapped template when exported
        EnrollInfo info{};
    };
    // RunEnrollment in a session of its own, the status events on.
    EnrolResult EnrolInSession() {
        EnrolResult r;
        board_->Call(
            [&] {
                if (!OpenSession()) return DWORD(0);
                ApplyCallerSettings(5, OnStatus, nullptr, nullptr);
                uint8_t* buffer = static_cast<uint8_t*>(MemAlloc(TemplateBufferSize()));
                r.status = buffer != nullptr ? RunEnrollment(buffer, &r.info) : FQ_ERR_NO_MEMORY;
                if (r.status == FQ_OK && r.info.exported) r.bytes.assign(buffer, buffer + r.info.length);
                MemFree(buffer);
                CloseSession();
                return DWORD(0);
            },
            nullptr, 600'000'000);
        return r;
    }

    uint32_t StoreCount() {
        std::lock_guard lock(app_.mu);
        if (app_.store.size() < 88) return 0;
        uint32_t n;
        std::memcpy(&n, app_.store.data() + 8, 4);
        return n;
    }

    App app_;
    std::unique_ptr<sensor::SensorBoard> board_;
    HANDLE device_ = nullptr;
    HMODULE module_ = nullptr;
    FQEnrollProc enroll_ = nullptr;
    FQVerifyProc verify_ = nullptr;
};

// The codes in `events`, with each run of the
// repeating waits and reads (17, 22, 24) folded into one.
inline std::vector<uint32_t> Folded(const std::vector<uint32_t>& events) {
    std::vector<uint32_t> out;
    for (uint32_t e : events)
        if (out.empty() || out.back() != e ||
            (e != FQ_EVENT_FINGER_ON_CHECK && e != FQ_EVENT_CAPTURE_CHECK && e != FQ_EVENT_FINGER_OFF_CHECK))
            out.push_back(e);
    return out;
}

inline size_t CountOf(const std::vector<uint32_t>& v, uint32_t code) { return size_t(std::count(v.begin(), v.end(), code)); }

}  // namespace flow_app
