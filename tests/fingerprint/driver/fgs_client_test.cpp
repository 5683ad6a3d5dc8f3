// A client that uses "FGS1:" on chip 8 as the fingerprint library does: its
// time-outs, the shared frame memory mapped by name, acquire and release,
// finger detection read with ReadFile, and swipes captured in the mapping
// and polled with IOCTL_FGS_GET_FRAME.
#include <cmath>
#include <cstring>

#include "fgs_fixture.h"
#include "swipe_select.h"

namespace {

using namespace fgs_test;

constexpr DWORD kFrame = 665;

class LibraryClient : public FgsBoard {
protected:
    void SetUp() override {
        navigationDelay_ = 500;
        FgsBoard::SetUp();
        ASSERT_TRUE(Activate());
        ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
        COMMTIMEOUTS t{10, 0, 100, 10, 0};
        ASSERT_TRUE(Call([&] { return DWORD(SetCommTimeouts(file_, &t)); }));
        DWORD size = 0;
        ASSERT_TRUE(Control(IOCTL_FGS_GET_SHARED_SIZE, nullptr, 0, &size, 4).ok);
        ASSERT_EQ(size, 0x18000u);
        WCHAR name[32] = {};
        ASSERT_TRUE(Control(IOCTL_FGS_GET_SHARED_NAME, nullptr, 0, name, 64).ok);
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
        ASSERT_NE(mapping_, nullptr);
        memory_ = static_cast<BYTE*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, size));
        ASSERT_NE(memory_, nullptr);
        ASSERT_NE(memory_, Device().view);
        ASSERT_TRUE(Control(IOCTL_FGS_ACQUIRE, nullptr, 0, nullptr, 0).ok);
        ASSERT_TRUE(Control(IOCTL_FGS_POWER_ON, nullptr, 0, nullptr, 0).ok);
    }
    void TearDown() override {
        if (memory_ != nullptr) UnmapViewOfFile(memory_);
        if (mapping_ != nullptr) CloseHandle(mapping_);
        FgsBoard::TearDown();
    }
    bool Mode(BYTE mode) {
        BYTE packet[144] = {144, 0, 1, mode, 'P'};
        return Control(IOCTL_FGS_COMMAND, packet, sizeof packet, nullptr, 0).ok;
    }
    // A 13-byte read with the library's 1000 ms time-out: bytes read.
    DWORD Read(BYTE (&record)[13]) {
        COMMTIMEOUTS t{INFINITE, INFINITE, 1000, 10, 0};
        EXPECT_TRUE(Call([&] { return DWORD(SetCommTimeouts(file_, &t)); }));
        DWORD n = 0;
        EXPECT_TRUE(Call([&] { return DWORD(ReadFile(file_, record, 13, &n, nullptr)); }));
        return n;
    }
    signed char Poll() {
        EXPECT_TRUE(Mode(5));
        BYTE record[13] = {};
        EXPECT_EQ(Read(record), 13u);
        EXPECT_EQ(record[10], kViewDetection);
        return static_cast<signed char>(record[12]);
    }
    bool GetFrame() { return Control(IOCTL_FGS_GET_FRAME, nullptr, 0, nullptr, 0).ok; }

    HANDLE mapping_ = nullptr;
    BYTE* memory_ = nullptr;
};

TEST_F(LibraryClient, DetectionSignFollowsTheFinger) {
    EXPECT_LT(Poll(), 0);
    sensor::FingerScenario on;
    on.contactAt = 0;
    model_->SetScenario(on);
    EXPECT_GT(Poll(), 0);
    // One open at a time.
    EXPECT_EQ(OpenFile(), INVALID_HANDLE_VALUE);
}

struct Swipe {
    const char* name;
    double speed;
};

class LibrarySwipe : public LibraryClient, public ::testing::WithParamInterface<Swipe> {};

TEST_P(LibrarySwipe, CompletesInTheMappingThenTheNextReadWaits) {
    ASSERT_LT(Poll(), 0);  // the start-up chain runs with the first detection
    sensor::FingerScenario f;
    f.seed = 32;
    f.y = 0;
    f.dy = GetParam().speed;
    model_->SetScenario(f);
    ASSERT_TRUE(Mode(2));
    // The library asks again and again until the frame set is complete.
    int asked = 0;
    while (!GetFrame()) {
        ASSERT_LT(++asked, 2000) << "no swipe after " << asked << " questions";
        Run(5000);
    }
    EXPECT_GT(asked, 10);
    EXPECT_EQ(memory_[10], kViewCaptureB);
    // The probe's dump gave the chip its identity values (0x9F, 0x9D).
    EXPECT_EQ(memory_[4], 0x11);
    EXPECT_EQ(memory_[5], 11);
    const int stored = memory_[12] | memory_[13] << 8;
    const int swipe = memory_[14] | memory_[15] << 8;
    EXPECT_GE(swipe, 80);
    EXPECT_EQ(stored, swipe + 2);  // the record's slots are not frames of the swipe
    auto* record = reinterpret_cast<const SwipeState*>(memory_ + SwipeStateOffset(kSwipeFamilyB, swipe));
    EXPECT_EQ(record->marker, kSwipeMarker);
    // Stacked by their shift bytes, the frames follow the finger.
    std::vector<sensor::ImageTruth> truth = model_->Truth();
    auto slot = [&](int i) { return memory_ + 24 + i * kFrame; };
    auto trueY = [&](int n) -> double {
        for (const sensor::ImageTruth& t : truth)
            if (t.kind == 'F' && n-- == 0) return t.y;
        return NAN;
    };
    auto number = [&](int i) { return slot(i)[578] | slot(i)[580] << 8; };
    const double first = trueY(number(0));
    double stacked = 0;
    for (int i = 1; i < swipe; i++) {
        stacked += static_cast<signed char>(slot(i)[600]);
        ASSERT_LE(std::fabs(stacked - (trueY(number(i)) - first)), 1.0) << "frame " << i;
    }
    const double travel = trueY(number(swipe - 1)) - first;
    EXPECT_LE(std::fabs(stacked - travel), 0.05 * std::fabs(travel));
    // The frame stays put until the next command; that command's read waits
    // for its own result, not the capture's.
    Run(50000);
    EXPECT_TRUE(GetFrame());
    EXPECT_EQ(memory_[10], kViewCaptureB);
    EXPECT_TRUE(Mode(5));
    EXPECT_FALSE(GetFrame());
    BYTE detection[13] = {};
    ASSERT_EQ(Read(detection), 13u);
    EXPECT_EQ(detection[10], kViewDetection);
}

const Swipe kSwipes[] = {{"SlowDown", 1}, {"SlowUp", -1}, {"FastDown", 3}, {"FastUp", -3}};
INSTANTIATE_TEST_SUITE_P(Ways, LibrarySwipe, ::testing::ValuesIn(kSwipes),
                         [](const ::testing::TestParamInfo<Swipe>& i) { return std::string(i.param.name); });

// A finger held still and lifted gives no good swipe: the capture still ends
// with a short frame set, which the library refuses and asks again.
TEST_F(LibraryClient, CaptureWithoutAGoodSwipeEndsShort) {
    ASSERT_LT(Poll(), 0);
    sensor::FingerScenario still;
    still.contactAt = 0;
    still.liftAt = 300;
    model_->SetScenario(still);
    ASSERT_TRUE(Mode(2));
    int asked = 0;
    while (!GetFrame()) {
        ASSERT_LT(++asked, 4000) << "the capture never ended";
        Run(5000);
    }
    EXPECT_EQ(memory_[10], kViewCaptureB);
    EXPECT_LT(memory_[14] | memory_[15] << 8, 80);
    // The next command starts over.
    EXPECT_TRUE(Mode(2));
    EXPECT_FALSE(GetFrame());
}

TEST_F(LibraryClient, NavigationResumes50msAfterRelease) {
    ASSERT_LT(Poll(), 0);
    ASSERT_TRUE(Mode(0));
    const uint64_t start = platform::clock::NowMicroseconds();
    ASSERT_TRUE(Control(IOCTL_FGS_RELEASE, nullptr, 0, nullptr, 0).ok);
    const uint64_t replies = model_->RepliesStarted();
    Run(49000 - (platform::clock::NowMicroseconds() - start));
    EXPECT_EQ(model_->RepliesStarted(), replies);
    EXPECT_TRUE(model_->Powered());
    // At 50 ms the detection cycle begins: the sensor off for its pause, then
    // the worker's own detection.
    Run(1000);
    EXPECT_FALSE(model_->Powered());
    Run(20000);
    EXPECT_GT(model_->RepliesStarted(), replies);
    EXPECT_FALSE(GetFrame());
}

}  // namespace
