// The swipe sensor of the simulated module and the fingerprint library at
// boot: a finger of the synthetic swipe set enrolled through the library's
// exports on "FGS1:" and the chip model, then verified with a later
// impression of its own and with another finger's.
#include "fingerprint.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <windows.h>

#include "platform/clock.h"
#include "platform/sensor_board.h"
#include "platform/swipe_app.h"
#include "platform/swipe_set.h"
#include "ridgemx_api.h"

namespace platform::boot {

// A simulated swipe chip is pumped in real time by a background thread, until the fingerprint step
// takes it over and drives it on virtual time. That step enrols one finger and, if this succeeds,
// verifies two swipes against the store just written. Each flow takes the same path: swipes are
// queued in the app object, the library's export runs on a thread of its own while the caller
// drives the chip, callbacks return through a global pointer, and the result is read from the app
// under its mutex.
SensorOnBoard::SensorOnBoard() : model_(sensor::ChipModelConfig{}) {
    sensor::FingerScenario none;
    // A contact put as far off as 1,073,741,824 serves as no finger at all; ReportFingerprint sets
    // the same scenario again when it ends.
    none.contactAt = 1 << 30;
    model_.SetScenario(none);
    // Started last, so the thread finds the scenario already set at its first Pump.
    pump_ = std::thread([this] {
        while (!stop_) {
            {
                // The lock covers a single Pump and is dropped before the sleep, which gives Hold
                // and Release their chance to take it.
                std::lock_guard lock(mu_);
                if (!held_) model_.Pump();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
}

SensorOnBoard::~SensorOnBoard() {
    // The flag must be set before the join, or the loop would not end; the join must precede the
    // end of model_, which the thread uses.
    stop_ = true;
    pump_.join();
}

void SensorOnBoard::Hold() {
    // Taking the mutex waits out a Pump in progress, so once Hold returns the thread leaves the
    // model alone. Holds do not nest: one Release undoes them all.
    std::lock_guard lock(mu_);
    held_ = true;
}

void SensorOnBoard::Release() {
    std::lock_guard lock(mu_);
    held_ = false;
}

void ReportSensor() {
    HANDLE f = CreateFileW(u"FGS1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    BYTE reply[152] = {};
    DWORD returned = 0;
    // A shorter reply prints nothing, since the chip number is taken from a full one.
    if (DeviceIoControl(f, 0x2220A8, nullptr, 0, reply, sizeof reply, &returned, nullptr) && returned == 152)
        std::printf("module: FGS1: up, sensor chip %u\n", reply[3]);
    CloseHandle(f);
}

namespace {

namespace swipe_set = sensor::swipe_set;

// The finger enrolled (its first nine impressions offered, one a swipe),
// the impression of it that is verified, and the other finger's; up to two
// more impressions each for a swipe again.
constexpr uint32_t kEnrolledPrint = 6;
constexpr int kEnrolSwipes = 9;
constexpr int kOwnImpression = 10;
constexpr int kVerifySwipes = 3;
constexpr uint32_t kOtherPrint = 8;
constexpr int kOtherImpression = 1;
constexpr char16_t kEntryName[] = u"right index";

// Limits on the module's clock: an enrolment swipes up to nine times.
constexpr uint64_t kEnrolLimitUs = 600'000'000;
constexpr uint64_t kVerifyLimitUs = 120'000'000;

// The exports are given null for their context arguments, so the callbacks find the app here. It
// must be set before an export runs and stay set until that export has returned.
sensor::SwipeApp* g_app = nullptr;

uint32_t ReadStore(void* buffer, uint32_t size) { return g_app->ReadStore(buffer, size); }
uint32_t WriteStore(const void* store, uint32_t size) { return g_app->WriteStore(store, size); }
void OnStatus(uint32_t, const ridgemx::MessageEntry* entry, uint32_t) { g_app->OnStatus(entry->code); }

// Counts only the calling thread's time, so both readings must be taken on the thread that is
// measured.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One export's run on a platform thread, the clock driven until it returns.
struct FlowRun {
    DWORD result = 0;
    const char* stopped = nullptr;  // why it was cancelled, else null
    double virtualSeconds = 0;
    double cpuSeconds = 0;
};

// A flow that asks for a swipe none is left for, or outlasts `limitUs`, is
// cancelled.
FlowRun RunFlow(sensor::SensorChipModel& model, sensor::SwipeApp& app, ridgemx::FQCancelOperationProc cancel,
                const std::function<DWORD()>& flow, uint64_t limitUs) {
    FlowRun run;
    const uint64_t start = clock::NowMicroseconds();
    double cpu = 0;
    // Both CPU readings are inside the call, which leaves out the time this thread spends driving
    // the chip.
    sensor::PlatformCall call([&] {
        const double before = ThreadCpuSeconds();
        const DWORD r = flow();
        cpu = ThreadCpuSeconds() - before;
        return r;
    });
    auto starved = [&] {
        std::lock_guard lock(app.mu);
        return app.unserved > 0;
    };
    const sensor::DriveResult how = sensor::DriveChip(model, [&] { return call.Done() || starved(); }, limitUs);
    // Done is asked again instead of trusting `how`, so a flow that finished just as the drive
    // stopped counts as finished.
    if (!call.Done()) {
        run.stopped = how == sensor::DriveResult::NeverSettled ? "the platform's threads did not settle"
                      : how == sensor::DriveResult::TimedOut  ? "it outlasted its time limit"
                                                              : "it asked for one more swipe than offered";
        cancel();
        // Cancelling does not end the wait: the flow uses locals of this function and its caller,
        // so it must return before they go. It gets 20 seconds of driving, then steps of 1000
        // microseconds with no limit.
        sensor::DriveChip(model, [&] { return call.Done(); }, 20'000'000);
        while (!call.Done()) model.Advance(1000);
    }
    run.result = call.result;
    // Microseconds to seconds: an end 2,500,000 after the start gives 2.5.
    run.virtualSeconds = double(call.endUs - start) * 1e-6;
    run.cpuSeconds = cpu;
    return run;
}

std::string Times(const FlowRun& run) {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f s virtual time, %.2f s CPU", run.virtualSeconds, run.cpuSeconds);
    return text;
}

// Impression k of a print as the swipe set has it.
sensor::FingerScenario Swiped(uint32_t print, int k) {
    return swipe_set::ScenarioOf(swipe_set::PlanImpression(print, k));
}

// Offers `swipes` and clears what an earlier flow left.
void Offer(sensor::SwipeApp& app, const std::vector<sensor::FingerScenario>& swipes) {
    std::lock_guard lock(app.mu);
    // A count of unserved swipes left from an earlier flow would stop the next one at once. The
    // store is kept, because Verify reads what Enrol wrote.
    app.events.clear();
    app.unserved = 0;
    app.swipes.assign(swipes.begin(), swipes.end());
}

// A read that would pass the end gives 0, and the copy allows any alignment.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

bool Enrol(sensor::SensorChipModel& model, sensor::SwipeApp& app, ridgemx::FQEnrollProc enroll,
           ridgemx::FQCancelOperationProc cancel) {
    std::vector<sensor::FingerScenario> swipes;
    for (int k = 1; k <= kEnrolSwipes; k++)
        swipes.push_back(Swiped(kEnrolledPrint, k));
    Offer(app, swipes);
    const FlowRun run = RunFlow(
        model, app, cancel,
        [&] { return DWORD(enroll(kEntryName, 0, ReadStore, WriteStore, OnStatus, nullptr, nullptr)); },
        kEnrolLimitUs);
    // Held to the end of the function, as the events and the store are read below.
    std::lock_guard lock(app.mu);
    // The app takes swipes off its queue, so what is left tells how many were used: 9 offered and
    // 3 left makes 6.
    const int taken = kEnrolSwipes - int(app.swipes.size());
    const long good = std::count(app.events.begin(), app.events.end(), ridgemx::FQ_EVENT_SWIPE_GOOD);
    const std::string what = "enrolment of print " + std::to_string(kEnrolledPrint) + " (" +
                             std::to_string(taken) + " of its impressions 1-" + std::to_string(kEnrolSwipes) +
                             " swiped, " + std::to_string(good) + " good)";
    if (run.stopped != nullptr) {
        std::printf("module: Ridgemx: %s cancelled: %s\n", what.c_str(), run.stopped);
        return false;
    }
    // The store: its header's count, the first entry's template length.
    const std::vector<uint8_t>& store = app.store;
    // The size test also covers the reads below, which need a full store header and one full entry
    // header.
    if (run.result == 0 || store.size() < ridgemx::kStoreHeaderBytes + ridgemx::kStoreEntryHeaderBytes) {
        std::printf("module: Ridgemx: %s failed: FQEnroll said FALSE, %s\n", what.c_str(), Times(run).c_str());
        return false;
    }
    const size_t lengthAt = ridgemx::kStoreHeaderBytes + offsetof(ridgemx::StoreEntryHeader, length);
    // Low byte first: 0x34 followed by 0x02 gives 0x0234, or 564 bytes.
    const unsigned length = unsigned(store[lengthAt] | store[lengthAt + 1] << 8);
    std::printf("module: Ridgemx: %s: \"%s\" stored, %u entry, template %u bytes, %s\n", what.c_str(),
                ToUtf8(kEntryName).c_str(), unsigned(U32At(store, 8)), length, Times(run).c_str());
    return true;
}

// Impression `impression` is offered, and the next ones for a swipe again
// after too short a swipe.
void Verify(sensor::SensorChipModel& model, sensor::SwipeApp& app, ridgemx::FQVerifyProc verify,
            ridgemx::FQCancelOperationProc cancel, uint32_t print, int impression) {
    std::vector<sensor::FingerScenario> swipes;
    // Consecutive impressions, so a start at 10 queues 10, 11 and 12.
    for (int k = impression; k < impression + kVerifySwipes; k++) swipes.push_back(Swiped(print, k));
    Offer(app, swipes);
    ridgemx::VerifyResult result{};
    bool found = false;
    const FlowRun run = RunFlow(
        model, app, cancel,
        [&] {
            // The result is copied during the flow, so nothing later depends on the library's
            // pointer. Whether one came is kept in `found`, and the flow's own return value is
            // unused.
            const ridgemx::VerifyResult* r = verify(0, ReadStore, OnStatus, nullptr, nullptr);
            if (r != nullptr) result = *r;
            found = r != nullptr;
            return DWORD(0);
        },
        kVerifyLimitUs);
    std::lock_guard lock(app.mu);
    // Names the last impression swiped: from 10 with two taken it is 10 + 2 - 1 = 11. With none
    // taken, the max keeps it at 10.
    const int taken = kVerifySwipes - int(app.swipes.size());
    std::string what = "verification of print " + std::to_string(print) + ", impression " +
                       std::to_string(impression + std::max(taken, 1) - 1);
    if (taken > 1) what += " (after " + std::to_string(taken - 1) + " too short)";
    if (run.stopped != nullptr) {
        std::printf("module: Ridgemx: %s cancelled: %s\n", what.c_str(), run.stopped);
        return;
    }
    if (found) {
        std::printf("module: Ridgemx: %s: entry %u found (scored %u%s), %s\n", what.c_str(),
                    unsigned(result.bestIndex), unsigned(result.position),
                    result.position == 1 ? "st" : result.position == 2 ? "nd" : "th", Times(run).c_str());
        return;
    }
    // This event separates a swipe that was compared and matched nothing from one that never got
    // as far as a comparison.
    const bool compared = std::count(app.events.begin(), app.events.end(), ridgemx::FQ_EVENT_VERIFY_END) != 0;
    std::printf("module: Ridgemx: %s: none found (%s), %s\n", what.c_str(),
                compared ? "no entry scored above the threshold" : "the swipe was not matched",
                Times(run).c_str());
}

}  // namespace

void ReportFingerprint(SensorOnBoard& sensor) {
    HMODULE module = LoadLibraryW(u"Ridgemx.dll");
    if (module == nullptr) {
        std::printf("module: Ridgemx.dll cannot be loaded\n");
        return;
    }
    auto enroll = reinterpret_cast<ridgemx::FQEnrollProc>(GetProcAddressW(module, u"FQEnroll"));
    auto verify = reinterpret_cast<ridgemx::FQVerifyProc>(GetProcAddressW(module, u"FQVerify"));
    auto cancel = reinterpret_cast<ridgemx::FQCancelOperationProc>(GetProcAddressW(module, u"FQCancelOperation"));
    if (enroll == nullptr || verify == nullptr || cancel == nullptr) {
        std::printf("module: Ridgemx.dll: an export is missing\n");
        FreeLibrary(module);
        return;
    }
    sensor::SwipeApp app;
    app.model = &sensor.Model();
    g_app = &app;
    // The pump is held before the clock changes, so that two threads do not drive the model at
    // once; the end of the function undoes the two in reverse order.
    sensor.Hold();
    clock::EnterVirtualTime();
    // Without a stored entry there is nothing to verify against, so a failed enrolment skips both
    // verifications.
    if (Enrol(sensor.Model(), app, enroll, cancel)) {
        Verify(sensor.Model(), app, verify, cancel, kEnrolledPrint, kOwnImpression);
        Verify(sensor.Model(), app, verify, cancel, kOtherPrint, kOtherImpression);
    }
    // No finger on the sensor from here on.
    sensor::FingerScenario none;
    none.contactAt = 1 << 30;
    sensor.Model().SetScenario(none);
    clock::LeaveVirtualTime();
    sensor.Release();
    // No callback can still need the pointer, because RunFlow does not return before its export
    // has.
    g_app = nullptr;
    FreeLibrary(module);
}

}  // namespace platform::boot
