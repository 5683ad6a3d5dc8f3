// The chip families on a recording link, fed replies made by hand: the
// register sequences of every chip and situation as the chips must send
// them, the start-up chain's edge cases and the error codes that no model
// fault reaches through the DMA, the byte-exact expansions of family A's
// short replies, and the factory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recording_link.h"
#include "sensor_chip_factory.h"
#include "sensor_family_a.h"
#include "sensor_family_b.h"
#include "swipe_select.h"

namespace {

using Bytes = std::vector<BYTE>;

// "80:01 95:16 ..." as bytes.
Bytes Pairs(const std::string& text) {
    Bytes out;
    unsigned reg = 0, value = 0;
    int used = 0;
    const char* p = text.c_str();
    while (std::sscanf(p, " %x:%x%n", &reg, &value, &used) == 2) {
        out.push_back(static_cast<BYTE>(reg));
        out.push_back(static_cast<BYTE>(value));
        p += used;
    }
    return out;
}

std::string Hex(const Bytes& b) {
    std::string s;
    char t[8];
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        std::snprintf(t, sizeof t, "%02X:%02X ", b[i], b[i + 1]);
        s += t;
    }
    return s;
}

Bytes Dump(BYTE a9D, BYTE a9F) {
    Bytes d(kRegisterDumpBytes, 0);
    for (DWORD k = 0; k < kRegisterDumpBytes / 2; k++) d[2 * k] = static_cast<BYTE>(0x80 + k);
    d[DumpValueAt(0x9D)] = a9D;
    d[DumpValueAt(0x9F)] = a9F;
    return d;
}

class Chips : public ::testing::Test {
protected:
    template <typename C>
    C& Make() {
        auto c = std::make_unique<C>(&link_);
        C& r = *c;
        chip_ = std::move(c);
        chip_->SetSharedSize(0x18000);
        return r;
    }
    // The block as the DMA delivers it: padded to the chip's read.
    DWORD Feed(Bytes block) {
        DWORD padded = static_cast<DWORD>(block.size()) + static_cast<SensorChipBase&>(*chip_).PadCount();
        block.resize(padded + 8, 0);
        return chip_->TakeBlock(V(), block.data(), padded);
    }
    const Bytes& LastSend() { return link_.sends.back(); }
    // The value the last command gives a register.
    int ValueOf(BYTE reg) {
        const Bytes& b = LastSend();
        for (size_t i = 0; i + 1 < b.size(); i += 2)
            if (b[i] == reg) return b[i + 1];
        return -1;
    }
    void ExpectSent(const std::string& pairs) { EXPECT_EQ(Hex(LastSend()), Hex(Pairs(pairs))); }
    void ExpectRead(DWORD bytes, DWORD blocks) { EXPECT_EQ(link_.reads.back(), (RecordingLink::Read{bytes, blocks})); }
    BYTE* V() { return view_.data(); }
    FrameViewHeader* H() { return reinterpret_cast<FrameViewHeader*>(view_.data()); }
    int Command(int mode, DWORD options, DWORD pattern = 0, BYTE variant = 0) {
        SensorCommandPacket p{};
        p.size = sizeof(p);
        p.kind = kPacketModeCommand;
        p.mode = static_cast<BYTE>(mode);
        p.options = options;
        p.arguments.patternWord = pattern;
        p.arguments.captureVariant = variant;
        chip_->ResetView(V());
        return chip_->RunCommandPacket(&p);
    }

    RecordingLink link_;
    std::unique_ptr<SensorChip> chip_;
    std::vector<BYTE> view_ = std::vector<BYTE>(0x18000 + 64, 0);
};

// ---- Family B replies ----

// A calibration reply: dark (bit 7 of byte 1) or not; the bins sum to 128.
Bytes Reply19(bool dark) {
    Bytes r(19, 0);
    r[0] = 0xDE;
    r[1] = dark ? 128 : 32;
    r[2] = dark ? 0 : 96;
    r[17] = 0x83;
    return r;
}

// A detection reply whose weighted sum is `sum` (bins 1 and 2 only).
Bytes Weighted(int sum) {
    Bytes r = Reply19(false);
    r[1] = static_cast<BYTE>(128 - sum / 2 - sum % 2);
    r[2] = static_cast<BYTE>(sum % 2);  // weight 1
    r[3] = static_cast<BYTE>(sum / 2);  // weight 2
    return r;
}

Bytes SelfTestFrame() {
    Bytes f(kFrameBytesB, 0);
    f[0] = 0xE0;
    for (int i = 0; i < 512; i++) f[1 + i] = SelfTestPattern.image[i % 128];
    f[513] = 0xDE;
    f[514] = 128;
    f[530] = 0xDF;
    std::memcpy(&f[531], SelfTestPattern.block, 8);
    Bytes d = Dump(11, 0x11);
    std::copy(d.begin(), d.end(), f.begin() + 539);
    return f;
}

Bytes FrameB(BYTE status, bool gainAsk = false) {
    Bytes f = SelfTestFrame();
    f[539 + DumpValueAt(0x83)] = status;
    f[539 + DumpValueAt(0x8E)] = gainAsk ? 0x40 : 0x00;
    return f;
}

Bytes SubBlock(BYTE status) {
    Bytes s(52, 0);
    s[0] = 0xF0;
    for (int i = 1; i <= 32; i++) s[i] = static_cast<BYTE>(i * 37);
    s[33] = 0xDE;
    s[34 + 3] = 128;
    s[50] = 0x83;
    s[51] = status;
    return s;
}

Bytes ThreeSamples(BYTE s0, BYTE s1, BYTE s2) {
    Bytes b;
    for (BYTE s : {s0, s1, s2}) {
        Bytes sub = SubBlock(s);
        b.insert(b.end(), sub.begin(), sub.end());
    }
    return b;
}

// Value bytes in the calibration command.
constexpr size_t k8E = 15, kA6 = 25, kAe = 29, kAf = 31;

class Chip8 : public Chips {
protected:
    SensorChip8& C() { return static_cast<SensorChip8&>(*chip_); }
    // Every 0xAE value above `threshold` reads dark.
    void Calibrate(int threshold) {
        while (C().StartupState() == kStartCalibrate && C().GetMode() == 5) {
            BYTE ae = LastSend()[kAe];  // 0xAE's value in the calibration command
            Feed(Reply19(ae > threshold));
        }
    }
    // Through dump, self-test and calibration to the first detection.
    void StartUp(int threshold = 60) {
        Make<SensorChip8>();
        ASSERT_EQ(Command(5, 0), 1);
        ASSERT_EQ(Feed(Dump(11, 0x11)), 0u);
        ASSERT_EQ(Feed(SelfTestFrame()), 0u);
        Calibrate(threshold);
        ASSERT_EQ(C().StartupState(), kStartBaseline);
        ASSERT_EQ(Feed(Weighted(10)), 0u);  // the baseline
        ASSERT_EQ(C().StartupState(), kStartDetect);
    }
};

TEST_F(Chip8, StartUpSequences) {
    Make<SensorChip8>();
    ASSERT_EQ(Command(5, 0), 1);
    ExpectRead(128, 1);
    ExpectSent("80:01 85:02 81:02");
    Feed(Dump(11, 0x11));
    ExpectRead(672, 1);
    ExpectSent("80:01 80:12 85:07 A8:10 81:04");
    Feed(SelfTestFrame());
    ExpectRead(24, 1);
    ExpectSent("80:01 80:12 85:05 8A:00 8B:0E 8C:90 8D:83 8E:00 8F:07 96:00 97:48 A2:50 A6:A4 AD:08 AE:00 AF:54 "
               "B5:AB B6:0E 1B:2D 81:04");
    Feed(Reply19(false));  // below: C[0] = 0x40
    ExpectSent("80:01 80:12 85:05 8A:00 8B:0E 8C:90 8D:83 8E:00 8F:07 96:00 97:48 A2:50 A6:A4 AD:08 AE:40 AF:54 "
               "B5:AB B6:0E 1B:2D 81:04");
    // Steps 4, 5 and 9 show the gain step mapping in 0x8E and 0xA6.
    const char* const expected[] = {"8E:03 8F:07 96:00 97:48 A2:50 A6:C4", "8E:03 8F:07 96:00 97:48 A2:50 A6:E4",
                                    "8E:07 8F:07 96:00 97:48 A2:50 A6:E4"};
    const int steps[] = {4, 5, 9};
    for (int k = 0; k < 3; k++) {
        // Each step takes eight replies.
        while (static_cast<int>(link_.reads.size()) < 3 + 8 * steps[k]) {
            BYTE ae = LastSend()[kAe];
            Feed(Reply19(ae > 60));
        }
        Bytes mid(LastSend().begin() + 14, LastSend().begin() + 26);
        EXPECT_EQ(Hex(mid), Hex(Pairs(expected[k]))) << "step " << steps[k];
    }
    Calibrate(60);
    ASSERT_EQ(C().StartupState(), kStartBaseline);
    const BYTE c9 = C().Calibration(9);
    char detection[256];
    std::snprintf(detection, sizeof detection,
                  "80:01 80:12 85:05 8A:00 8B:0E 8C:90 8D:83 8E:07 8F:07 96:00 97:48 A2:50 A6:E4 AD:08 AE:%02X AF:54 "
                  "B5:AB B6:0E 1B:2D 81:04",
                  c9 + 2);
    ExpectSent(detection);
    Feed(Weighted(10));
    ExpectSent(detection);
    ExpectRead(24, 1);
}

TEST_F(Chip8, GainStepMapping) {
    Make<SensorChip8>();
    const BYTE codes[14] = {0, 1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const BYTE bits[14] = {0x20, 0x20, 0x20, 0x20, 0x40, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60};
    for (int g = 0; g < 14; g++) {
        EXPECT_EQ(C().GainCode(g), codes[g]) << g;
        EXPECT_EQ(C().GainRangeBits(g), bits[g]) << g;
    }
}

TEST_F(Chip8, CaptureSequencesAndTheStreamStop) {
    StartUp();
    const BYTE c3 = C().Calibration(3);
    ASSERT_EQ(Command(2, 0x10, 0x12345678), 1);
    ExpectRead(672, 4);
    char capture[1024];
    std::snprintf(capture, sizeof capture,
                  "80:01 80:12 84:04 85:07 89:64 8A:00 8B:0E 8C:90 BE:23 29:00 2A:08 96:00 98:05 99:DC 9C:12 9D:34 "
                  "9E:56 9F:78 A2:50 A3:F0 AD:08 BD:%02X AF:54 B5:AB 1B:2D A2:D0 1D:39 1E:3F 1C:00 1D:05 1E:13 1C:01 "
                  "1D:00 1E:A1 1C:02 1D:30 1E:20 1C:03 1D:02 1E:21 1C:04 1D:19 1E:03 1C:05 1D:28 1E:B9 1C:06 1D:30 "
                  "1E:3F 1C:07 1D:05 1E:13 1C:08 1D:00 1E:A1 1C:09 1D:30 1E:08 1C:0A 1D:02 1E:21 1C:0B 1D:18 1E:03 "
                  "1C:0C 1D:28 1E:B9 1C:0D 1D:16 1E:90 1C:0E 1D:2C 1E:07 1C:0F 1D:28 1E:B9 1C:10 1D:80 1E:AA A2:50 "
                  "81:01",
                  c3);
    ExpectSent(capture);
    EXPECT_EQ(LastSend().size(), 162u);
    // A frame asking for the gain: ProgramGain with the new step.
    size_t before = link_.sends.size();
    Bytes f = FrameB(0x80, true);
    for (int i = 0; i < 16; i++) f[514 + i] = 0;
    f[514] = 128;  // all dark: the gain steps up
    Feed(f);
    ASSERT_EQ(link_.sends.size(), before + 1);
    const ContrastGainState& g = C().Gain();
    char program[64];
    std::snprintf(program, sizeof program, "BE:%02X 29:%02X 2A:%02X BD:%02X", C().GainCode(g.step) | C().GainRangeBits(g.step),
                  g.offset, g.gain, C().Calibration(g.step));
    ExpectSent(program);
    EXPECT_GT(g.step, 3);
    // Options 0 ask for 1130 frames, more than the memory holds: error 18,
    // and the first frame stops the stream and completes the empty view.
    ASSERT_EQ(Command(2, 0), 1);
    EXPECT_EQ(Feed(FrameB(0x80)), 2u);
    ASSERT_GE(link_.sends.size(), 2u);
    EXPECT_EQ(Hex(link_.sends[link_.sends.size() - 2]), Hex(Pairs("81:00")));
    ExpectSent("80:01 82:01 86:00");
    ExpectRead(0, 1);
    EXPECT_EQ(chip_->GetMode(), 0);
    EXPECT_EQ(H()->capacity, 0);
    EXPECT_EQ(chip_->CopyFrameToView(V(), V(), 0x18000), 24);
    EXPECT_EQ(H()->errorCode, kErrorTooLarge);
}

TEST_F(Chip8, NavigationSequences) {
    StartUp();
    const SensorChip8& c = C();
    chip_->SetOptions(0x200);
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    ExpectRead(8, 1);
    ExpectSent("80:01 85:00 B1:29 BE:40 81:20");
    // 0x3E8 chip ticks: t = 15, rate 500 / 15 = 33.
    EXPECT_EQ(Feed({0x98, 0x12, 0x99, 0x34, 0x9A, 0x16, 0x9B, 0x1C}), 0u);
    ExpectRead(160, 1);
    char three[512];
    std::snprintf(three, sizeof three,
                  "80:01 80:20 85:04 88:FF 89:7C 8A:00 8B:0E 8C:90 8D:83 8E:03 8F:04 90:00 91:08 95:01 96:00 97:18 "
                  "98:21 99:02 9A:08 A2:10 A6:A4 AD:08 AE:%02X AF:54 B9:00 B3:26 B4:1A B5:AB B6:0E 1B:2D 81:01",
                  c.Calibration(3));
    ExpectSent(three);
    EXPECT_EQ(LastSend().size(), 62u);
    // The first block with a finger evaluates the gain and sends it.
    EXPECT_EQ(Feed(ThreeSamples(0x80, 0x80, 0x80)), 2u);
    const ContrastGainState& g = c.Gain();
    char gain[64];
    std::snprintf(gain, sizeof gain, "8E:%02X AE:%02X A6:%02X 90:%02X 91:%02X", 0x40 | C().GainCode(g.step),
                  c.Calibration(g.step), 0x84 | C().GainRangeBits(g.step), g.offset, g.gain);
    ExpectSent(gain);
    // The burst's end with the finger on asks for the next burst.
    EXPECT_EQ(Feed(ThreeSamples(0x80, 0x80, 0x88)), 2u);
    ExpectSent("81:01 10:80");
    EXPECT_EQ(chip_->GetFingerState(), 1);
    // The one-sample path.
    chip_->SetOptions(0x40);
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    ExpectRead(56, 1);
    char one[512];
    std::snprintf(one, sizeof one,
                  "80:01 80:10 85:04 88:FF 89:77 8A:00 8B:0E 8C:90 8D:83 8E:03 8F:04 90:00 91:08 95:01 96:00 97:18 "
                  "98:03 99:E8 A2:50 A6:A4 AD:08 AE:%02X AF:54 B5:AB B6:0E 1B:2D 81:01",
                  c.Calibration(3));
    ExpectSent(one);
    EXPECT_EQ(LastSend().size(), 54u);
}

struct TimingCase {
    const char* name;
    DWORD options;
    DWORD ticks;
    BYTE error;  // 0: navigation starts
};
const TimingCase kTimings[] = {{"Rate33", 0x200, 0x3E8, 0}, {"TooShort", 0x200, 0x40, kErrorTiming},
                               {"RateOne", 0, 600 << 6, kErrorRate}, {"Rate2", 0, 500 << 6, 0}};

class Chip8Timing : public Chip8, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(Chip8Timing, TimingAndRate) {
    StartUp();
    chip_->SetOptions(GetParam().options);
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    DWORD t0 = 0x0100, t1 = t0 + GetParam().ticks;
    Bytes reply = {0x98, BYTE(t0 >> 8), 0x99, BYTE(t0), 0x9A, BYTE(t1 >> 8), 0x9B, BYTE(t1)};
    DWORD flags = Feed(reply);
    if (GetParam().error == 0) {
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(chip_->GetMode(), 3);
        ExpectRead(160, 1);
        return;
    }
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(chip_->GetMode(), 0);
    chip_->CopyFrameToView(V(), V(), 0x18000);
    EXPECT_EQ(H()->errorCode, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, Chip8Timing, ::testing::ValuesIn(kTimings),
                         [](const ::testing::TestParamInfo<TimingCase>& i) { return std::string(i.param.name); });

// Every reply below: C runs 64, 96, ..., 127 and then 128 fails; the second
// reference fails as well and the detection reports 0 with error 15.
TEST_F(Chip8, CalibrationFailsWithBothReferences) {
    Make<SensorChip8>();
    ASSERT_EQ(Command(5, 0), 1);
    Feed(Dump(11, 0x11));
    Feed(SelfTestFrame());
    std::vector<int> seen;
    for (int i = 0; i < 8; i++) {
        Feed(Reply19(false));
        seen.push_back(C().Calibration(0));
    }
    EXPECT_EQ(seen, (std::vector<int>{64, 96, 112, 120, 124, 126, 127, 0}));
    EXPECT_EQ(C().DetectionReference(), kReferenceSecond);
    EXPECT_EQ(LastSend()[kAf], kReferenceSecond);  // 0xAF
    DWORD flags = 0;
    for (int i = 0; i < 8; i++) flags = Feed(Reply19(false));
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(static_cast<signed char>(V()[12]), 0);
    EXPECT_EQ(C().DetectionReference(), kReferenceFirst);
    chip_->CopyFrameToView(V(), V(), 0x18000);
    EXPECT_EQ(H()->errorCode, kErrorCalibration);
}

// Step 9 fails above 125 although 126 and 127 would do for other steps.
TEST_F(Chip8, CalibrationOfStep9StopsAt125) {
    for (int threshold : {124, 125}) {
        SCOPED_TRACE(threshold);
        link_.sends.clear();
        Make<SensorChip8>();
        ASSERT_EQ(Command(5, 0), 1);
        Feed(Dump(11, 0x11));
        Feed(SelfTestFrame());
        // Steps 0 to 8 settle low; step 9 reads dark only above the threshold.
        while (C().StartupState() == kStartCalibrate && C().DetectionReference() == kReferenceFirst) {
            BYTE ae = LastSend()[kAe];
            BYTE step = LastSend()[k8E];
            int t = step == C().GainCode(9) && (LastSend()[kA6] & 0x60) == 0x60 ? threshold : 60;
            Feed(Reply19(ae > t));
        }
        if (threshold == 124) {
            EXPECT_EQ(C().StartupState(), kStartBaseline);
            EXPECT_EQ(C().Calibration(9), 125);
        } else {
            EXPECT_EQ(C().DetectionReference(), kReferenceSecond);  // 126 failed
        }
    }
}

TEST_F(Chip8, DetectionThresholdIs50AboveTheBaseline) {
    StartUp();
    ASSERT_EQ(C().Baseline(), 10);
    ASSERT_EQ(Feed(Weighted(60)), 2u);  // exactly 50: no finger, new baseline
    EXPECT_EQ(static_cast<signed char>(V()[12]), -1);
    EXPECT_EQ(C().Baseline(), 60);
    ASSERT_EQ(Command(5, 0), 1);
    ASSERT_EQ(Feed(Weighted(111)), 2u);
    EXPECT_EQ(static_cast<signed char>(V()[12]), 1);
    EXPECT_EQ(C().Baseline(), 60);
}

// Error codes the DMA cannot bring about (its blocks are always the size
// of the read the chip started): a wrong length, a dump or a self-test
// outside its step, a raw block above 10240 bytes.
TEST_F(Chip8, ErrorsOfBlocksOutOfTurn) {
    struct Case {
        const char* name;
        int mode;
        DWORD length;
        BYTE error;
    };
    StartUp();
    ASSERT_EQ(Command(5, 0), 1);
    Bytes dump = Dump(11, 0x11);
    EXPECT_EQ(Feed(dump), 2u);
    EXPECT_EQ(V()[12], 0);
    chip_->CopyFrameToView(V(), V(), 0x18000);
    EXPECT_EQ(H()->errorCode, kErrorDumpOutOfTurn);
    ASSERT_EQ(Command(5, 0), 1);
    EXPECT_EQ(Feed(SelfTestFrame()), 2u);
    chip_->CopyFrameToView(V(), V(), 0x18000);
    EXPECT_EQ(H()->errorCode, kErrorSelfTestOutOfTurn);
    EXPECT_EQ(C().StartupState(), kStartCheckDump);  // the start-up begins again
    const Case lengths[] = {{"Detection", 5, 20, kErrorBlockLength}, {"Capture", 2, 664, kErrorBlockLength},
                            {"Navigation", 3, 100, kErrorBlockLength}};
    for (const Case& c : lengths) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Command(c.mode, 0x10), 1);
        EXPECT_EQ(Feed(Bytes(c.length, 0xE0)), 2u);
        EXPECT_EQ(chip_->GetMode(), 0);
        chip_->CopyFrameToView(V(), V(), 0x18000);
        EXPECT_EQ(H()->errorCode, c.error);
    }
    ASSERT_EQ(Command(1, 0), 1);
    std::vector<BYTE> raw(10241, 0x11);
    EXPECT_EQ(chip_->TakeBlock(V(), raw.data(), 10241), 2u);
    EXPECT_EQ(chip_->CopyFrameToView(V(), V(), 0x18000), 0);  // not marked ready
}

// A capture that ends without a good swipe still completes the view: the
// 201st still frame, and the frame limit (with the selector's last frame
// one before it).
TEST_F(Chip8, CapturesThatGiveUpCompleteTheView) {
    StartUp();
    ASSERT_EQ(Command(2, 0x10), 1);
    // Gain not ready yet: frames are dropped, but still frames count.
    DWORD flags = 0;
    int frames = 0;
    while (flags == 0 && frames < 300) {
        flags = Feed(FrameB(0x00));
        frames++;
    }
    EXPECT_EQ(frames, 201);
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(chip_->GetFingerState(), 0xFF);
    EXPECT_EQ(chip_->GetMode(), 0);
    EXPECT_EQ(Hex(link_.sends[link_.sends.size() - 2]), Hex(Pairs("81:00")));
    EXPECT_EQ(H()->frameCounter, 201);

    // The limit: frames with the finger, a gain that never settles.
    ASSERT_EQ(Command(2, 0x10), 1);
    flags = 0;
    frames = 0;
    while (flags == 0 && frames < 20000) {
        flags = Feed(FrameB(0x80));
        frames++;
    }
    EXPECT_EQ(frames, kFrameLimitB);
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(H()->frameCounter, kFrameLimitB);
    EXPECT_EQ(chip_->GetMode(), 0);

    // With the gain ready the selector sees every frame: it is told of the
    // last one a frame before the limit and closes the swipe with its
    // record.
    ASSERT_EQ(Command(2, 0x10), 1);
    Bytes settle = FrameB(0x80, true);
    for (int i = 0; i < 16; i++) settle[514 + i] = 8;  // a histogram the gain takes as it is
    flags = 0;
    frames = 0;
    while (flags == 0 && frames < 20000) {
        flags = Feed(frames < 4 ? settle : FrameB(0x80));
        frames++;
    }
    EXPECT_EQ(frames, kFrameLimitB - 1);
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(chip_->GetMode(), 0);
    ASSERT_GE(H()->count, 2);
    auto* record = reinterpret_cast<const SwipeState*>(V() + SwipeStateOffset(kSwipeFamilyB, H()->count - 2));
    EXPECT_EQ(record->marker, kSwipeMarker);
}

// The end-of-capture bit and a malformed frame end the capture at once.
TEST_F(Chip8, EndOfCaptureAndMalformedFramesStop) {
    StartUp();
    ASSERT_EQ(Command(2, 0x10), 1);
    EXPECT_EQ(Feed(FrameB(0x88)), 2u);
    EXPECT_EQ(chip_->GetMode(), 0);
    EXPECT_EQ(H()->frameCounter, 1);
    ASSERT_EQ(Command(2, 0x10), 1);
    Bytes bad = FrameB(0x80);
    bad[0] = 0xE1;
    EXPECT_EQ(Feed(bad), 2u);
    chip_->CopyFrameToView(V(), V(), 0x18000);
    EXPECT_EQ(H()->errorCode, kErrorFrameMarker);
}

// The three-sample path: a block with a finger missing at the burst's end
// ends navigation and releases the button while it is down.
TEST_F(Chip8, BurstEndWithoutTheFingerEndsNavigation) {
    StartUp();
    chip_->SetOptions(0x200);
    chip_->SetMode(3, nullptr);
    Feed({0x98, 0x12, 0x99, 0x34, 0x9A, 0x16, 0x9B, 0x1C});
    ASSERT_EQ(Feed(ThreeSamples(0x80, 0x80, 0x80)), 2u);
    EXPECT_EQ(chip_->GetFingerState(), 1);
    EXPECT_EQ(Feed(ThreeSamples(0x80, 0x00, 0x08)), 2u);
    EXPECT_EQ(chip_->GetFingerState(), 0xFF);
    EXPECT_EQ(chip_->GetMode(), 0);
    EXPECT_EQ(H()->kind, kViewNavigation);
    // A malformed sub-block ends it as well.
    chip_->SetMode(3, nullptr);
    Feed({0x98, 0x12, 0x99, 0x34, 0x9A, 0x16, 0x9B, 0x1C});
    Bytes b = ThreeSamples(0x80, 0x80, 0x80);
    b[52 + 50] = 0x84;
    EXPECT_EQ(Feed(b), 2u);
    EXPECT_EQ(chip_->GetFingerState(), 0xFF);
    chip_->CopyFrameToView(V(), V(), 0x18000);
    EXPECT_EQ(H()->errorCode, kErrorDump);
}


// One-sample path: the burst's end without the finger while the button is
// down (a second touch after a tap) releases it, and navigation ends.
TEST_F(Chip8, OneSampleEndReleasesTheButton) {
    StartUp();
    chip_->SetOptions(0x40);
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    auto report = [&](BYTE status) {
        DWORD flags = 0;
        for (int i = 0; i < 10; i++) flags = Feed(SubBlock(status));
        EXPECT_EQ(flags, 2u);
        return V()[14];
    };
    EXPECT_EQ(report(0x80), kFingerPresent);
    EXPECT_EQ(report(0x00), 0);                              // lifted: a tap
    EXPECT_EQ(report(0x00), kButtonPressed | kButtonDown);   // the click
    EXPECT_EQ(report(0x80), kFingerPresent | kButtonDown);  // the second touch
    EXPECT_EQ(Feed(SubBlock(0x08)), 2u);
    EXPECT_EQ(V()[14], kButtonReleased);
    EXPECT_EQ(V()[12], 0);
    EXPECT_EQ(chip_->GetFingerState(), 0xFF);
    EXPECT_EQ(chip_->GetMode(), 0);
}

// One-sample blocks on the timing path's read (a caller's stray block) are
// taken without the path's start: nothing is read through a null sample.
TEST_F(Chip8, OneSampleBlocksBeforeTheirStart) {
    StartUp();
    chip_->SetOptions(0x200);
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    std::vector<BYTE> block = SubBlock(0x80);
    for (int i = 0; i < 12; i++) chip_->TakeBlock(V(), block.data(), 52);
    EXPECT_EQ(chip_->GetMode(), 3);
}

// The view header lies in memory the library can write: a capacity beyond
// the shared memory ends the capture instead of sending frames past it.
TEST_F(Chip8, CapacityWrittenByTheReaderEndsTheCapture) {
    StartUp();
    std::vector<BYTE> exact(0x18000);
    view_.swap(exact);
    ASSERT_EQ(Command(2, 0x10), 1);
    Bytes settle = FrameB(0x80, true);
    for (int i = 0; i < 16; i++) settle[514 + i] = 8;
    for (int i = 0; i < 3; i++) EXPECT_EQ(Feed(settle), 0u);
    EXPECT_EQ(H()->capacity, 146);
    H()->capacity = 5000;
    EXPECT_EQ(Feed(FrameB(0x80)), 2u);
    EXPECT_EQ(chip_->GetMode(), 0);
    view_.swap(exact);
}

// ---- Family A ----

class ChipA : public Chips, public ::testing::WithParamInterface<int> {
protected:
    SensorFamilyA& C() {
        if (!chip_) {
            if (GetParam() == 5)
                Make<SensorChip5>();
            else
                Make<SensorChip6>();
        }
        return static_cast<SensorFamilyA&>(*chip_);
    }
    bool Five() const { return GetParam() == 5; }
};

// A 159-byte reply whose 16 bins are all `count` pixels.
Bytes Histogram159(int count) {
    Bytes r(159, 0);
    r[0] = 0x11;
    for (int i = 0; i < 16; i++) {
        r[1 + 2 * i] = static_cast<BYTE>(count & 0x7F);
        r[2 + 2 * i] = static_cast<BYTE>(count >> 7);
    }
    Bytes d = Dump(10, 0);
    std::copy(d.begin(), d.end(), r.begin() + 33);
    return r;
}

TEST_P(ChipA, DetectionSequence) {
    C();
    ASSERT_EQ(Command(5, 0), 1);
    ExpectRead(24, 1);
    if (Five())
        ExpectSent("80:01 80:04 82:00 83:00 88:02 8C:00 8D:20 8E:13 91:44 92:34 95:16 96:16 97:18 A1:70 A2:12 A7:00 "
                   "AB:00 AC:01 AD:1A B0:04 BE:03 81:04");
    else
        ExpectSent("80:01 80:04 82:00 83:00 88:02 8C:00 8D:20 8E:13 90:00 91:44 92:34 95:16 96:16 97:18 A1:70 A2:02 "
                   "A7:00 AB:00 AC:01 AD:1A B0:04 BE:03 81:04");
    EXPECT_EQ(LastSend().size(), Five() ? 44u : 46u);
    // One active cell raises the level while uncalibrated.
    Bytes r(20, 0);
    r[1] = 0x01;
    EXPECT_EQ(Feed(r), 0u);
    EXPECT_EQ(ValueOf(0x95), 23);
    // Calibrated, two bits a word are no finger, three in one word are.
    EXPECT_EQ(Feed(Bytes(20, 0)), 2u);
    EXPECT_EQ(static_cast<signed char>(V()[12]), -1);
    for (auto [bits, result] : {std::pair{0x03, -1}, std::pair{0x07, 1}}) {
        ASSERT_EQ(Command(5, 0), 1);
        EXPECT_EQ(ValueOf(0x95), 23);
        Bytes w(20, 0);
        w[1] = static_cast<BYTE>(bits);
        w[3] = 0x03;
        w[5] = 0x03;
        w[8] = 0x03;
        EXPECT_EQ(Feed(w), 2u);
        EXPECT_EQ(static_cast<signed char>(V()[12]), result) << bits;
    }
}

TEST_P(ChipA, CaptureSequencesForTheThreeShapes) {
    C();
    // P1 to P5 = F, 11, 22, 33, 44.
    ASSERT_EQ(Command(2, 0x10, 0xF22899C4, 0), 1);
    ExpectRead(160, 1);
    if (Five())
        ExpectSent("80:01 80:04 82:00 83:00 88:02 8C:7C 8D:44 9B:0F 9C:11 9D:22 9E:33 9F:44 A2:12 A7:00 AB:00 BE:03 "
                   "98:23 95:10 96:1F B0:01 8E:00 91:70 92:20 81:04");
    else
        ExpectSent("80:01 80:04 82:00 83:00 8C:7C 88:02 8D:44 9B:0F 9C:11 9D:22 9E:33 9F:44 A2:02 A7:00 AB:00 AC:20 "
                   "AD:1A BE:03 90:00 98:23 95:10 96:1F B0:01 8E:00 91:70 92:20 81:04");
    EXPECT_EQ(LastSend().size(), Five() ? 48u : 54u);
    // The gain not settled: histogram only again, as a tail.
    EXPECT_EQ(Feed(Histogram159(192)), 0u);
    EXPECT_EQ(C().GainResult(), 0);
    ExpectRead(160, 1);
    const AgcState& a = C().Agc();
    auto tail = [&](const char* shape, int pad) {
        char t[128];
        std::snprintf(t, sizeof t, "%s%s B0:%02X 8E:%02X 91:%02X 92:%02X 81:04", Five() ? "" : "90:00 ", shape, pad,
                      a.step <= 3 ? a.step : (a.step - 3) * 16 + 3, BYTE(a.highLevel), BYTE(a.lowLevel));
        return std::string(t);
    };
    ExpectSent(tail("98:23 95:10 96:1F", 1));
    EXPECT_EQ(LastSend().size(), Five() ? 16u : 18u);
    // Settled: full frames.
    EXPECT_EQ(Feed(Histogram159(192)), 0u);
    EXPECT_EQ(C().GainResult(), 1);
    ExpectRead(1712, 1);
    ExpectSent(tail("98:22 95:00 96:2F", 7));
    // The narrow variant.
    C().SetCaptureVariant(1);
    C().ProgramCaptureRegisters();
    ExpectRead(1200, 1);
    ExpectSent(tail("98:22 95:08 96:27", 7));
    // Navigation and stop.
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    ExpectRead(256, 1);
    if (Five())
        ExpectSent("80:01 82:00 83:00 84:40 88:02 8C:00 8D:20 8E:13 91:44 92:34 95:14 96:1B 97:18 A1:70 A2:10 A7:00 "
                   "AB:00 B0:00 BB:24 BC:01 BD:0C BE:03 80:0C");
    else
        ExpectSent("80:01 82:00 83:00 84:40 88:02 8C:00 8D:20 8E:13 91:44 92:34 94:05 95:14 96:1B 97:18 A1:70 A7:00 "
                   "AB:00 B0:00 BB:05 BC:01 BD:02 BE:03 80:0C");
    ASSERT_EQ(chip_->SetMode(0, nullptr), 1);
    ExpectRead(0, 1);
    ExpectSent("80:01 82:00 AB:00 BE:03");
}

// The short shapes laid out as a full frame, byte for byte.
TEST(FamilyAExpansion, HistogramReply) {
    Bytes r(159);
    for (int i = 0; i < 159; i++) r[i] = static_cast<BYTE>(i + 1);
    Bytes f(kFrameBytesA, 0xCC);
    SensorFamilyA::ExpandHistogramReply(r.data(), f.data());
    EXPECT_EQ(f[0], 0xE0);
    for (int i = 1; i <= 1536; i++) ASSERT_EQ(f[i], 0) << i;
    for (int i = 0; i < 33; i++) EXPECT_EQ(f[1537 + i], r[i]) << i;
    EXPECT_EQ(f[1570], 0xDF);
    for (int i = 1571; i <= 1578; i++) EXPECT_EQ(f[i], 0) << i;
    for (int i = 0; i < 126; i++) EXPECT_EQ(f[1579 + i], r[33 + i]) << i;
}

TEST(FamilyAExpansion, NarrowReply) {
    Bytes r(1193);
    for (int i = 0; i < 1193; i++) r[i] = static_cast<BYTE>(i * 7 + 3);
    Bytes f(kFrameBytesA, 0xCC);
    SensorFamilyA::ExpandNarrowReply(r.data(), f.data());
    EXPECT_EQ(f[0], r[0]);
    for (int i = 1; i <= 256; i++) ASSERT_EQ(f[i], 0) << i;
    for (int i = 0; i < 1024; i++) ASSERT_EQ(f[257 + i], r[1 + i]) << i;
    for (int i = 1281; i <= 1536; i++) ASSERT_EQ(f[i], 0) << i;
    for (int i = 0; i < 168; i++) ASSERT_EQ(f[1537 + i], r[1025 + i]) << i;
}

// Chip 5 sends its registers again after its reset notice; chip 6 ignores
// the reply.
TEST_P(ChipA, ResetNotice) {
    C();
    ASSERT_EQ(Command(5, 0), 1);
    size_t sends = link_.sends.size();
    EXPECT_EQ(Feed({0x9B, 0x20}), 0u);
    EXPECT_EQ(link_.sends.size(), sends + (Five() ? 1 : 0));
    EXPECT_EQ(Feed({0x9B, 0x10}), 0u);
    EXPECT_EQ(Feed({0x9A, 0x20}), 0u);
    EXPECT_EQ(link_.sends.size(), sends + (Five() ? 1 : 0));
}

// With the shared size 0x18000 only option 0x10 (57 frames) fits: other
// captures end at the first block with an empty view.
TEST_P(ChipA, CaptureWithoutRoomEndsAtOnce) {
    C();
    ASSERT_EQ(Command(2, 0x40), 1);
    EXPECT_EQ(Feed(Histogram159(192)), 2u);
    EXPECT_EQ(chip_->GetMode(), 0);
    EXPECT_EQ(chip_->CopyFrameToView(V(), V(), 0x18000), 24);
    EXPECT_EQ(H()->count, 0);
}


// The next frame is asked for only once the current one is in its slot:
// the read that re-arms the sensor finds the frame stored already.
TEST_P(ChipA, NextFrameIsArmedAfterTheFrameIsStored) {
    C();
    ASSERT_EQ(Command(2, 0x10), 1);
    Feed(Histogram159(192));
    Feed(Histogram159(192));
    ASSERT_EQ(C().GainResult(), 1);
    ASSERT_EQ(link_.reads.back(), (RecordingLink::Read{1712, 1}));
    // A full frame with a usable image: the selector keeps it in slot 0.
    Bytes f(kFrameBytesA, 0);
    f[0] = 0xE0;
    for (int i = 1; i <= 1536; i++) f[i] = static_cast<BYTE>((i * 131 + i / 8 * 7) & 0x99);
    for (int i = 0; i < 16; i++) f[1538 + 2 * i] = 100;
    f[1570] = 0xDF;
    Bytes d = Dump(10, 0);
    d[DumpValueAt(0x96)] = 0x2F;
    std::copy(d.begin(), d.end(), f.begin() + 1579);
    bool storedFirst = false;
    size_t reads = link_.reads.size();
    link_.onRead = [&] { storedFirst = std::memcmp(V() + 24, f.data(), 1579) == 0; };
    EXPECT_EQ(Feed(f), 0u);
    link_.onRead = nullptr;
    ASSERT_EQ(link_.reads.size(), reads + 1);
    EXPECT_EQ(H()->count, 1);
    EXPECT_TRUE(storedFirst);
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipA, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int>& i) { return "Chip" + std::to_string(i.param); });

TEST(ChipFactory, MakesTheChipOfEachKnownId) {
    RecordingLink link;
    for (DWORD id = 0; id < 12; id++) {
        std::unique_ptr<SensorChipBase> chip(CreateSensorChip(id, &link));
        if (id == 5 || id == 6 || id == 8) {
            ASSERT_NE(chip, nullptr) << id;
            EXPECT_EQ(chip->GetChipId(), id);
            EXPECT_EQ(chip->GetPadRegister(), id == 8 ? 0x85 : 0xB0);
        } else {
            EXPECT_EQ(chip, nullptr) << id;
        }
    }
    EXPECT_EQ(CreateSensorChip(8, nullptr), nullptr);
}

}  // namespace
