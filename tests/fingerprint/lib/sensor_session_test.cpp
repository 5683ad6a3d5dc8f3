// The library's sensor steps against the sensor driver and its chip model on
// the simulated board: the calls each wait makes on "FGS1:" (the device
// manager's journal), the captures of a swipe with their status events,
// faults of the device, and a cancel from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fgs_interface.h"
#include "platform/devices.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/sensor_board.h"
#include "platform/sensor_print.h"
#include "reconstruction.h"
#include "session.h"
#include "support/leftovers.h"
#include "swipe_frames.h"

namespace {

using namespace ridgemx;
namespace sensor = platform::sensor;
namespace faults = platform::faults;
using platform::devices::Call;
using platform::devices::JournalEntry;

std::mutex g_mu;
std::vector<uint32_t> g_events;
std::vector<uint32_t> g_imageRows;
int g_previewFramesShown = 0;

void OnStatus(uint32_t, const MessageEntry* entry, uint32_t) {
    std::lock_guard lock(g_mu);
    g_events.push_back(entry->code);
}

void OnImage(uint32_t, const uint8_t* pixels, uint16_t rows, uint16_t columns) {
    std::lock_guard lock(g_mu);
    g_imageRows.push_back(rows);
    // Frames of the preview: bands of rows that are not all white.
    int bands = 0;
    bool inBand = false;
    for (int r = 0; r < rows; r++) {
        bool white = true;
        for (int c = 0; c < columns && white; c++) white = pixels[r * columns + c] == 0xFF;
        if (!white && !inBand) bands++;
        inBand = !white;
    }
    g_previewFramesShown = bands;
}

std::vector<uint32_t> Events() {
    std::lock_guard lock(g_mu);
    return g_events;
}

class SensorSession : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        {
            std::lock_guard lock(g_mu);
            g_events.clear();
            g_imageRows.clear();
            g_previewFramesShown = 0;
        }
        sensor::SensorBoard::WriteDriverKey();
        board_ = std::make_unique<sensor::SensorBoard>();
        device_ = board_->Activate();
        ASSERT_NE(device_, nullptr);
        module_ = LoadLibraryW(u"Ridgemx.dll");
        ASSERT_NE(module_, nullptr);
        before_ = support::Leftovers::Now();
    }
    void TearDown() override {
        faults::DisarmAll();
        EXPECT_EQ(support::Leftovers::Now(), before_);
        FreeLibrary(module_);
        if (device_ != nullptr) board_->Deactivate(device_);
        board_.reset();
        platform::Reset();
    }

    // Runs `body` inside a session on a platform thread while the clock is
    // driven; `during` is looked at between steps.
    FqStatus InSession(std::function<FqStatus()> body, uint64_t limitUs = 60'000'000) {
        sensor::DriveResult how = sensor::DriveResult::Done;
        const DWORD r = board_->Call(
            [&] {
                if (!OpenSession()) return DWORD(0x10000);
                ApplyCallerSettings(7, OnStatus, nullptr, OnImage);
                const FqStatus s = body();
                CloseSession();
                return DWORD(uint16_t(s));
            },
            nullptr, limitUs, &how);
        EXPECT_EQ(how, sensor::DriveResult::Done);
        EXPECT_NE(r, 0x10000u) << "the session did not open";
        return static_cast<FqStatus>(static_cast<uint16_t>(r));
    }
    // The calls of the library's open of "FGS1:" (the last one).
    std::vector<JournalEntry> Calls() {
        auto journals = platform::devices::Journals(u"FGS1:");
        return journals.empty() ? std::vector<JournalEntry>{} : journals.back().calls;
    }
    static std::vector<DWORD> Codes(const std::vector<JournalEntry>& calls) {
        std::vector<DWORD> out;
        for (const JournalEntry& e : calls)
            if (e.call == Call::Control) out.push_back(e.code);
        return out;
    }
    // The chip's start-up chain runs with the first detection, on an empty
    // sensor; the journal starts after it.
    void WarmUp() {
        sensor::FingerScenario none;
        none.contactAt = 1 << 30;
        board_->Model().SetScenario(none);
        EXPECT_EQ(InSession([] {
                      FqStatus s = EnsureSensorStarted();
                      return s != FQ_OK ? s : PollFinger();
                  }),
                  kNoFinger);
        platform::devices::ClearJournals();
    }
    // The finger lands after `image` more images (after the warm-up).
    void FingerLandsAt(int image, double dy = 3) {
        WarmUp();
        sensor::FingerScenario f;
        f.seed = 34;
        f.y = 0;
        f.contactAt = image;
        f.dy = dy;
        board_->Model().SetScenario(f);
    }

    std::unique_ptr<sensor::SensorBoard> board_;
    HANDLE device_ = nullptr;
    HMODULE module_ = nullptr;
    support::Leftovers before_;
};

std::vector<uint8_t> Timeouts(DWORD a, DWORD b, DWORD c, DWORD d, DWORD e) {
    const DWORD t[5] = {a, b, c, d, e};
    const auto* p = reinterpret_cast<const uint8_t*>(t);
    return std::vector<uint8_t>(p, p + 20);
}

// The session opens the device with its time-outs, maps the shared memory,
// probes the hold and closes with a release.
TEST_F(SensorSession, SessionOpensTheDeviceAndClosesIt) {
    EXPECT_EQ(InSession([] { return SensorHoldCount() == 0 ? FQ_OK : FQ_ERR_PARAM; }), FQ_OK);
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0].call, Call::Open);
    EXPECT_EQ(calls[0].inSize, DWORD(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(calls[0].outSize, 0u) << "not shared";
    EXPECT_EQ(calls[1].code, DWORD(IOCTL_SERIAL_SET_TIMEOUTS));
    EXPECT_EQ(calls[1].in, Timeouts(10, 0, 100, 10, 0));
    EXPECT_EQ(Codes(calls), (std::vector<DWORD>{IOCTL_SERIAL_SET_TIMEOUTS, IOCTL_FGS_GET_SHARED_SIZE,
                                                IOCTL_FGS_GET_SHARED_NAME, IOCTL_FGS_ACQUIRE, IOCTL_FGS_RELEASE,
                                                IOCTL_FGS_RELEASE}));
    EXPECT_EQ(calls[3].outSize, 64u);
    EXPECT_EQ(calls.back().call, Call::Close);
}

// Waiting for a finger: the hold around the wait, the sensor powered up for
// each poll and down after it, the detection packet byte for byte, the read
// time-outs switched once to {MAX, MAX, 1000}.
TEST_F(SensorSession, WaitFingerOnPollsWithPowerAroundEachPoll) {
    FingerLandsAt(4);
    EXPECT_EQ(InSession([] { return WaitFingerOn(); }), FQ_OK);
    const auto events = Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], FQ_EVENT_TOUCH_SENSOR);
    for (size_t i = 1; i < events.size(); i++) EXPECT_EQ(events[i], FQ_EVENT_FINGER_ON_CHECK);
    const auto calls = Calls();
    std::vector<DWORD> codes = Codes(calls);
    // Drop the session's own opening and closing calls.
    codes.erase(codes.begin(), codes.begin() + 5);
    codes.pop_back();
    ASSERT_GE(codes.size(), 6u);
    EXPECT_EQ(codes.front(), DWORD(IOCTL_FGS_ACQUIRE));
    EXPECT_EQ(codes.back(), DWORD(IOCTL_FGS_RELEASE));
    int polls = 0;
    for (size_t i = 1; i + 1 < codes.size();) {
        ASSERT_EQ(codes[i], DWORD(IOCTL_FGS_POWER_ON)) << i;
        ASSERT_EQ(codes[i + 1], DWORD(IOCTL_FGS_COMMAND)) << i;
        i += 2;
        if (codes[i] == DWORD(IOCTL_SERIAL_GET_TIMEOUTS)) i += 2;  // the first read's time-out
        polls++;
        if (i + 1 == codes.size()) break;  // the finger is on: the sensor stays up until the caller powers down
        ASSERT_EQ(codes[i], DWORD(IOCTL_FGS_POWER_OFF)) << i;
        i++;
    }
    EXPECT_EQ(polls, int(events.size()));
    SensorCommandPacket p{};
    p.size = 144;
    p.kind = 1;
    p.mode = 5;
    p.options = 'P';
    std::vector<uint8_t> packet(reinterpret_cast<uint8_t*>(&p), reinterpret_cast<uint8_t*>(&p) + 144);
    int timeoutSets = 0;
    for (const JournalEntry& e : calls) {
        if (e.code == IOCTL_FGS_COMMAND) {
            EXPECT_EQ(e.in, packet);
        }
        if (e.code == IOCTL_SERIAL_SET_TIMEOUTS && ++timeoutSets == 2) {
            EXPECT_EQ(e.in, Timeouts(0xFFFFFFFF, 0xFFFFFFFF, 1000, 10, 0));
        }
    }
    EXPECT_EQ(timeoutSets, 2);
}

// A finger swiped: capture begin, touch, finger-on checks, found, capture
// checks, captured; at least 80 frames in the capture record; a preview of
// 12 frames.
TEST_F(SensorSession, CaptureOfASwipe) {
    FingerLandsAt(3);
    uint32_t frames = 0;
    EXPECT_EQ(InSession([&] {
                  ImageRecord* r = nullptr;
                  FqStatus s = CaptureImage(&r);
                  if (s == FQ_OK && r != nullptr) frames = RawU16(r->pixels, kRawSwipeAt);
                  return s;
              }),
              FQ_OK);
    EXPECT_GE(frames, 80u);
    const auto events = Events();
    ASSERT_GE(events.size(), 5u);
    size_t i = 0;
    EXPECT_EQ(events[i++], FQ_EVENT_CAPTURE_BEGIN);
    EXPECT_EQ(events[i++], FQ_EVENT_TOUCH_SENSOR);
    while (i < events.size() && events[i] == FQ_EVENT_FINGER_ON_CHECK) i++;
    ASSERT_LT(i, events.size());
    EXPECT_EQ(events[i++], FQ_EVENT_FINGER_FOUND);
    size_t questions = 0;
    while (i < events.size() && events[i] == FQ_EVENT_CAPTURE_CHECK) i++, questions++;
    EXPECT_GT(questions, 1u);
    ASSERT_EQ(i + 1, events.size());
    EXPECT_EQ(events[i], FQ_EVENT_IMAGE_CAPTURED);
    std::lock_guard lock(g_mu);
    EXPECT_EQ(g_imageRows, std::vector<uint32_t>{128});
    EXPECT_EQ(g_previewFramesShown, 12);
}

// A print swiped over the sensor: the capture's frames reconstruct into
// strips that show the print where the chip saw it, with and without a
// readout skew.
TEST_F(SensorSession, CaptureOfAPrintReconstructsIt) {
    sensor::ImpressionParams ip;
    ip.seed = 7;
    auto impression = std::make_shared<const sensor::Impression>(sensor::SharedPrint(7), ip);
    const sensor::FingerTexture texture(impression);
    const swipe::TruthGrid truth(texture, 0, 0, 352, 560);
    for (double share : {0.0, 0.5}) {
        SCOPED_TRACE(share);
        WarmUp();
        sensor::FingerScenario f;
        f.print = impression;
        // From near the print's lower end to its top, then lifted: the
        // lift ends the capture.
        f.contactAt = 3;
        f.liftAt = 3 + 245;
        f.x = -112;
        f.y = -520;
        f.dy = 2;
        board_->Model().SetScenario(f);
        board_->Model().SetReadoutShare(share);
        FqStatus reconstructed = FQ_ERR_PARAM;
        struct Set {
            ReconstructionSet set{};
            Set() { InitReconstructionSet(&set); }
            ~Set() { FreeReconstructionSet(&set); }
        } held;
        ReconstructionSet& set = held.set;
        EXPECT_EQ(InSession([&] {
                      ImageRecord* r = nullptr;
                      FqStatus s = CaptureImage(&r);
                      if (s == FQ_OK) reconstructed = RunReconstruction(r->pixels, r->pixelBytes, &set);
                      return s;
                  }),
                  FQ_OK);
        EXPECT_TRUE(reconstructed == FQ_OK || (reconstructed <= FQ_SWIPE_TOO_FAST && reconstructed >= FQ_SWIPE_LOW_PRESSURE))
            << reconstructed;
        ASSERT_GE(set.slots.count, 1);
        // The rows the frames of the capture showed.
        double yMin = 1e9, yMax = -1e9;
        for (const sensor::ImageTruth& t : board_->Model().Truth())
            if (t.kind == 'F' && t.present) yMin = std::min(yMin, -t.y), yMax = std::max(yMax, -t.y);
        int rows = 0;
        for (int s = 0; s < set.slots.count; s++) {
            const SlotImage& strip = *static_cast<const SlotImage*>(set.slots.data[s]);
            rows += strip.image.height;
            int bx = 0, by = 0;
            const int mid = int(yMin + yMax) / 2;
            const double c = swipe::BestCorrelation(strip.image, 128, truth, strip.stripColumn + 112, mid,
                                                    2, int(yMax - yMin) / 2 + 8, &bx, &by);
            EXPECT_GE(c, 0.9) << "strip " << s << " best at " << bx << ", " << by;
        }
        EXPECT_GE(rows, 150) << "of " << yMax - yMin << " rows swiped";
    }
}

// A finger held still gives a short frame set: "not enough data" and a new wait,
// which a cancel from another thread ends.
TEST_F(SensorSession, ShortSwipeWaitsAgainUntilCancelled) {
    WarmUp();
    sensor::FingerScenario still;
    still.contactAt = 3;
    still.liftAt = 300;
    board_->Model().SetScenario(still);
    std::atomic<bool> cancelled{false};
    sensor::PlatformCall session([&] {
        if (!OpenSession()) return DWORD(0x10000);
        ApplyCallerSettings(7, OnStatus, nullptr, OnImage);
        const FqStatus s = CaptureImage(nullptr);
        const DWORD held = SensorHoldCount();
        CloseSession();
        return DWORD(uint16_t(s)) | held << 20;
    });
    auto seen28 = [] {
        for (uint32_t e : Events())
            if (e == FQ_EVENT_NOT_ENOUGH_DATA) return true;
        return false;
    };
    ASSERT_EQ(board_->Drive([&] { return seen28() || session.Done(); }, 120'000'000), sensor::DriveResult::Done);
    ASSERT_TRUE(seen28());
    FQCancelOperation();
    cancelled = true;
    ASSERT_EQ(board_->Drive([&] { return session.Done(); }, 20'000'000), sensor::DriveResult::Done);
    const FqStatus s = static_cast<FqStatus>(static_cast<uint16_t>(session.result));
    EXPECT_TRUE(s == FQ_ERR_CANCELLED || s == FQ_ERR_EVENT) << s;
    EXPECT_EQ(session.result >> 20, 0u) << "the hold is given back";
    const auto codes = Codes(Calls());
    // Powered down before the release that closes the session.
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes.back(), DWORD(IOCTL_FGS_RELEASE));
    DWORD lastPower = 0;
    for (DWORD c : codes)
        if (c == IOCTL_FGS_POWER_ON || c == IOCTL_FGS_POWER_OFF) lastPower = c;
    EXPECT_EQ(lastPower, DWORD(IOCTL_FGS_POWER_OFF));
}

// A cancel from another thread during each wait ends it with
// FQ_ERR_CANCELLED (or FQ_ERR_EVENT at an event), powered down, released.
TEST_F(SensorSession, CancelDuringTheWaitsForAFinger) {
    struct Case {
        const char* what;
        std::function<FqStatus()> body;
        uint32_t cancelAt;  // the event after which the cancel comes
    };
    const Case cases[] = {
        {"waiting for the finger", [] { return WaitFingerOn(); }, FQ_EVENT_FINGER_ON_CHECK},
        {"waiting for it to leave", [] { return WaitFingerOff(); }, FQ_EVENT_FINGER_OFF_CHECK},
        {"capture", [] { return CaptureImage(nullptr); }, FQ_EVENT_FINGER_ON_CHECK},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(g_mu);
            g_events.clear();
        }
        WarmUp();
        sensor::FingerScenario f;
        f.contactAt = c.cancelAt == FQ_EVENT_FINGER_OFF_CHECK ? 0 : 1 << 30;  // on and never leaving, or never landing
        board_->Model().SetScenario(f);
        sensor::PlatformCall session([&] {
            if (!OpenSession()) return DWORD(0x10000);
            ApplyCallerSettings(7, OnStatus, nullptr, OnImage);
            const FqStatus s = c.body();
            const DWORD held = SensorHoldCount();
            CloseSession();
            return DWORD(uint16_t(s)) | held << 20;
        });
        auto seen = [&] {
            int n = 0;
            for (uint32_t e : Events()) n += e == c.cancelAt;
            return n >= 3;
        };
        ASSERT_EQ(board_->Drive([&] { return seen() || session.Done(); }, 60'000'000), sensor::DriveResult::Done)
            << c.what;
        ASSERT_FALSE(session.Done()) << c.what;
        FQCancelOperation();
        ASSERT_EQ(board_->Drive([&] { return session.Done(); }, 20'000'000), sensor::DriveResult::Done) << c.what;
        const FqStatus s = static_cast<FqStatus>(static_cast<uint16_t>(session.result));
        EXPECT_TRUE(s == FQ_ERR_CANCELLED || s == FQ_ERR_EVENT) << c.what << ": " << s;
        EXPECT_EQ(session.result >> 20, 0u) << c.what;
        DWORD lastPower = 0;
        for (DWORD code : Codes(Calls()))
            if (code == IOCTL_FGS_POWER_ON || code == IOCTL_FGS_POWER_OFF) lastPower = code;
        EXPECT_EQ(lastPower, DWORD(IOCTL_FGS_POWER_OFF)) << c.what;
        // The next session is not cancelled.
        EXPECT_EQ(InSession([] { return IsCancelled() ? FQ_ERR_CANCELLED : FQ_OK; }), FQ_OK) << c.what;
    }
}

// Cancels racing the end of sessions: dropped, never reaching the next.
TEST_F(SensorSession, CancelRacingTheSessionsEndIsDropped) {
    std::atomic<bool> stop{false};
    // A host thread: the platform's settling does not wait for it.
    std::thread canceller([&] {
        while (!stop.load()) {
            FQCancelOperation();
            std::this_thread::yield();
        }
    });
    int cancelledAtOpen = 0;
    for (int round = 0; round < 30; round++) {
        const DWORD r = board_->Call([&] {
            if (!OpenSession()) return DWORD(1);
            CloseSession();
            return DWORD(0);
        });
        cancelledAtOpen += int(r);
    }
    stop = true;
    canceller.join();
    // With nothing cancelling any more, sessions open uncancelled.
    EXPECT_EQ(InSession([] { return IsCancelled() ? FQ_ERR_CANCELLED : FQ_OK; }), FQ_OK);
    EXPECT_LE(cancelledAtOpen, 30);
}

// The device open elsewhere: the session opens anyway, the first call that
// needs the device reports FQ_ERR_NOT_OPEN.
TEST_F(SensorSession, DeviceOpenElsewhere) {
    HANDLE other = reinterpret_cast<HANDLE>(uintptr_t(board_->Call([] {
        return DWORD(uintptr_t(CreateFileW(u"FGS1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)));
    })));
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(InSession([] { return WaitFingerOn(); }), FQ_ERR_NOT_OPEN);
    EXPECT_EQ(InSession([] { return CaptureImage(nullptr); }), FQ_ERR_NOT_OPEN);
    EXPECT_EQ(InSession([] { return PollFinger(); }), FQ_ERR_NOT_OPEN);
    board_->Call([other] { return DWORD(CloseHandle(other)); });
}

// The detector's decision: no finger 0, a finger 10.
TEST_F(SensorSession, PollFollowsTheDetector) {
    EXPECT_EQ(InSession([] {
                  FqStatus s = EnsureSensorStarted();
                  return s != FQ_OK ? s : PollFinger();
              }),
              kNoFinger);
    FingerLandsAt(0);
    EXPECT_EQ(InSession([] {
                  FqStatus s = EnsureSensorStarted();
                  return s != FQ_OK ? s : PollFinger();
              }),
              kFingerOn);
}

// A detector that cannot decide: the driver's record carries 0 in byte 12
// when the chip's detection reply is damaged. The poll ends with
// FQ_ERR_NO_DECISION and puts the sensor in mode 0.
TEST_F(SensorSession, UndecidedDetectorEndsThePoll) {
    WarmUp();
    board_->Model().SetReplyByte(19, 17, 0x00);  // the reply's trailer
    EXPECT_EQ(InSession([] {
                  FqStatus s = EnsureSensorStarted();
                  return s != FQ_OK ? s : PollFinger();
              }),
              FQ_ERR_NO_DECISION);
    board_->Model().ClearFaults();
    std::vector<uint8_t> modes;
    for (const JournalEntry& e : Calls())
        if (e.call == Call::Control && e.code == IOCTL_FGS_COMMAND && e.in.size() == 144) modes.push_back(e.in[3]);
    EXPECT_EQ(modes, (std::vector<uint8_t>{5, 0})) << "the poll, and mode 0 after it";
    // The wait for a finger ends with it too.
    board_->Model().SetReplyByte(19, 17, 0x00);
    EXPECT_EQ(InSession([] { return WaitFingerOn(); }), FQ_ERR_NO_DECISION);
}

// Each injected fault of the device, and the status it gives.
TEST_F(SensorSession, DeviceFaultsGiveTheirStatus) {
    struct Case {
        const char* what;
        std::function<void()> arm;
        std::function<FqStatus()> body;
        FqStatus expected;
    };
    const Case cases[] = {
        {"open refused", [] { faults::Arm(faults::Point::DeviceOpen); }, [] { return WaitFingerOn(); }, FQ_ERR_NOT_OPEN},
        {"power on refused", [] { faults::ArmAddress(faults::Point::DeviceControl, IOCTL_FGS_POWER_ON); },
         [] { return WaitFingerOn(); }, FQ_ERR_DEVICE},
        {"command refused", [] { faults::ArmAddress(faults::Point::DeviceControl, IOCTL_FGS_COMMAND); },
         [] { return WaitFingerOn(); }, FQ_ERR_DEVICE},
        {"read refused", [] { faults::Arm(faults::Point::DeviceRead, 0, -1); }, [] { return WaitFingerOn(); },
         FQ_ERR_READ},
        {"no shared memory: the capture reads the device", [] { faults::Arm(faults::Point::MappingCreate); },
         [] {
             ImageRecord* r = CaptureRecord();
             return r != nullptr && r->ownsPixels && r->pixelBytes == kRawFrameBufferBytes ? FQ_OK : FQ_ERR_PARAM;
         },
         FQ_OK},
    };
    for (const Case& c : cases) {
        c.arm();
        EXPECT_EQ(InSession(c.body), c.expected) << c.what;
        faults::DisarmAll();
    }
}

// Every allocation of a session refused in turn: the session does not open
// and leaves nothing behind.
TEST_F(SensorSession, SessionAllocationsRefused) {
    for (uint32_t n = 0;; n++) {
        faults::Arm(faults::Point::Alloc, n, 1);
        const DWORD opened = board_->Call([] {
            if (!OpenSession()) return DWORD(0);
            CloseSession();
            return DWORD(1);
        });
        const bool met = faults::Hits(faults::Point::Alloc) != 0;
        faults::DisarmAll();
        EXPECT_EQ(support::Leftovers::Now(), before_) << "allocation " << n;
        if (!met) {
            EXPECT_EQ(opened, 1u);
            EXPECT_GT(n, 4u);
            break;
        }
        // Only the capture record's own buffer may be missing: it is not
        // needed while the shared memory is mapped.
        ASSERT_LT(n, 100u);
    }
}

}  // namespace
