// The chip interface: the probe's decode table, and the logic both chip
// families share, driven through a scripted chip whose block handlers return
// what the test tells them to.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "recording_link.h"
#include "sensor_chip.h"

namespace {

// A chip whose hardware side is replaced by a script, so that only the shared base logic is under
// test. The three start hooks append a letter to one string, which shows their order, and the
// three block handlers all draw from one queue of result flags.
class ScriptedChip : public SensorChipBase {
public:
    // The settings are applied before the identity is known, so they get the defaults that do not
    // depend on the chip id. SettingRule relies on this order: chip 5 starts with a hold of 8 and
    // only a later default request gives its own 5.
    ScriptedChip(HostLinkBase* link, const ChipFamilyTraits& traits, DWORD id) : SensorChipBase(link, traits) {
        ApplyDefaultSettings();
        SetChipIdentity(id);
    }
    // One entry is used up per handled block, whatever the mode. When the queue is empty a block
    // yields 0, meaning nothing to apply.
    std::deque<DWORD> results;  // flags for the next blocks
    std::vector<DWORD> lengths;
    std::vector<bool> hadView;
    std::string starts;
    BYTE kind = kViewFull;
    WORD counter = 0;

protected:
    void StartImageCapture() override { starts += 'C'; }
    void StartNavigation() override { starts += 'N'; }
    void StartFingerDetection() override { starts += 'D'; }
    // Records what the base passed in before answering: the length after pad bytes are taken off,
    // and whether a view came with it. The base passes a null view when the frames would not fit
    // the shared memory.
    DWORD Next(BYTE* view, DWORD length) {
        lengths.push_back(length);
        hadView.push_back(view != nullptr);
        if (results.empty()) return 0;
        DWORD f = results.front();
        results.pop_front();
        return f;
    }
    DWORD HandleCaptureBlock(BYTE* view, BYTE*, DWORD length) override { return Next(view, length); }
    DWORD HandleNavigationBlock(BYTE* view, BYTE*, DWORD length) override { return Next(view, length); }
    DWORD HandleDetectionBlock(BYTE* view, BYTE*, DWORD length) override { return Next(view, length); }
    BYTE CaptureViewKind() const override { return kind; }
    WORD FrameCounter() const override { return counter; }
    void GainIdentification(BYTE (&bytes)[2]) const override {
        bytes[0] = 6;
        bytes[1] = 0;
    }
};

// Lays out a register dump as address and value pairs: even bytes count up from 0x80, odd bytes
// hold the values. Byte 59 is thus the value for address 0x80 + 58 / 2 = 0x9D, and byte 63 the one
// for 0x9F. The length guards let a dump be built that is too short to hold them.
std::vector<BYTE> Dump(DWORD length, BYTE a, BYTE b) {
    std::vector<BYTE> d(length, 0);
    for (DWORD i = 0; i + 1 < length; i += 2) d[i] = static_cast<BYTE>(0x80 + i / 2);
    if (length > 59) d[59] = a;
    if (length > 63) d[63] = b;
    return d;
}

struct IdCase {
    BYTE a, b;
    DWORD id;
};

// Both bytes decide the id, and a pair outside the table gives 0. The rows ending in 0 are mostly
// near misses, such as 6 with 0x11 between the valid 0x10 and 0x12, so widening a match to a range
// would show up here.
const IdCase kIds[] = {
    {6, 0x10, 1},  {6, 0x12, 2},  {6, 0x13, 3},  {6, 0x20, 4},  {6, 0x23, 4},  {10, 0x00, 5},
    {10, 0x10, 6}, {10, 0x11, 6}, {9, 0x10, 7},  {11, 0x10, 7}, {9, 0x11, 8},  {11, 0x11, 8},
    {12, 0x10, 10}, {13, 0x00, 10}, {6, 0x11, 0}, {6, 0x24, 0}, {10, 0x12, 0}, {11, 0x12, 0},
    {12, 0x00, 0}, {13, 0x10, 0}, {0, 0, 0},     {7, 0x10, 0},
};

class ProbeDecode : public ::testing::TestWithParam<IdCase> {};

TEST_P(ProbeDecode, TableRow) {
    RecordingLink link;
    SensorProbe probe(&link);
    std::vector<BYTE> d = Dump(120, GetParam().a, GetParam().b);
    EXPECT_EQ(probe.DecodeChipId(d.data(), 120), GetParam().id);
}

// The name is built from the two bytes, as in r9D_6_r9F_10. Names must be unique within a suite,
// so no pair may be listed twice.
INSTANTIATE_TEST_SUITE_P(Table, ProbeDecode, ::testing::ValuesIn(kIds), [](const ::testing::TestParamInfo<IdCase>& i) {
    char name[32];
    std::snprintf(name, sizeof(name), "r9D_%u_r9F_%02X", i.param.a, i.param.b);
    return std::string(name);
});

// 64 bytes is the shortest dump that contains byte 63, so 63 fails. The loop damages address bytes
// at the start, middle and end of the checked range; flipping 0x40 turns 0x80 into 0xC0.
TEST(Probe, ShortOrMalformedDumpsGive0) {
    RecordingLink link;
    SensorProbe probe(&link);
    std::vector<BYTE> d = Dump(120, 11, 0x11);
    EXPECT_EQ(probe.DecodeChipId(d.data(), 64), 8u);
    EXPECT_EQ(probe.DecodeChipId(d.data(), 63), 0u);
    EXPECT_EQ(probe.DecodeChipId(nullptr, 120), 0u);
    for (int i : {0, 2, 16, 30}) {
        std::vector<BYTE> bad = d;
        bad[i] ^= 0x40;
        EXPECT_EQ(probe.DecodeChipId(bad.data(), 120), 0u) << "byte " << i;
    }
    std::vector<BYTE> late = d;
    late[32] = 0;  // only bytes 0 to 30 are checked
    EXPECT_EQ(probe.DecodeChipId(late.data(), 120), 8u);
}

// The probe asks for a dump but starts no read itself. The last check shows that it does no
// padding: a family B chip would round 13 up to 16 and report 3 pad bytes.
TEST(Probe, RequestsADumpAndKeepsTheBaseBodies) {
    RecordingLink link;
    SensorProbe probe(&link);
    probe.RequestRegisterDump();
    ASSERT_EQ(link.sends.size(), 1u);
    EXPECT_EQ(link.sends[0], (std::vector<BYTE>{0x80, 0x01, 0x81, 0x02}));
    EXPECT_TRUE(link.reads.empty());
    EXPECT_EQ(probe.GetChipId(), 0u);
    EXPECT_EQ(probe.GetMode(), 0);
    EXPECT_EQ(probe.GetBlockSize(), 0u);
    EXPECT_EQ(probe.SetReadLength(13), 0u);
}

// The length and the checked range are separate conditions. 125 bytes fail even though the third
// argument limits the address check to bytes below 63; a wrong address at byte 124 matters only
// once that limit is raised to 125.
TEST(RegisterDump, BaseCheck) {
    RecordingLink link;
    SensorProbe probe(&link);
    std::vector<BYTE> d = Dump(126, 0, 0);
    EXPECT_EQ(probe.CheckRegisterDump(d.data(), 126, 63), 1);
    EXPECT_EQ(probe.CheckRegisterDump(d.data(), 125, 63), 0);
    d[124] = 0;
    EXPECT_EQ(probe.CheckRegisterDump(d.data(), 126, 63), 1);  // i below n only
    EXPECT_EQ(probe.CheckRegisterDump(d.data(), 126, 125), 0);
}

// Holds one chip at a time, together with the link, a zeroed view and a block of input. The link
// and the view outlive the chip, so a test that changes chips clears whatever it wants to start
// afresh.
class Chip : public ::testing::Test {
protected:
    // Making a chip destroys the previous one, so a reference from an earlier A() or B() must not
    // be used afterwards. The shared size equals the size of view_, which keeps the base's limit
    // checks in line with the real buffer.
    ScriptedChip& A(DWORD id = 6) {
        chip_ = std::make_unique<ScriptedChip>(&link_, kFamilyA, id);
        chip_->SetSharedSize(0x18000);
        return *chip_;
    }
    ScriptedChip& B() {
        chip_ = std::make_unique<ScriptedChip>(&link_, kFamilyB, 8);
        chip_->SetSharedSize(0x18000);
        return *chip_;
    }
    FrameViewHeader* H() { return reinterpret_cast<FrameViewHeader*>(view_.data()); }
    BYTE* V() { return view_.data(); }
    // The reply is filled with 0xCC first, so a field that FillStatusReply fails to write cannot
    // pass for a zero.
    SensorStatusReply Status(const BYTE* view) {
        SensorStatusReply r;
        std::memset(&r, 0xCC, sizeof(r));
        chip_->FillStatusReply(view, &r);
        return r;
    }
    // Builds a packet with the size and kind that RunCommandPacket accepts. The arguments stay
    // zero, which for the click and curve settings means keep the current value.
    SensorCommandPacket Packet(BYTE mode, DWORD options) {
        SensorCommandPacket p{};
        p.size = 144;
        p.kind = 1;
        p.mode = mode;
        p.options = options;
        return p;
    }

    RecordingLink link_;
    std::unique_ptr<ScriptedChip> chip_;
    alignas(16) std::vector<BYTE> view_ = std::vector<BYTE>(0x18000, 0);
    // Longer than the largest block a test passes (11000), and filled with 0x5A so that copied
    // bytes stand out from the zeroed view.
    std::vector<BYTE> block_ = std::vector<BYTE>(12000, 0x5A);
};

// The recorded sends are cleared between the families because both chips share the link; the
// family B sequence is then entry 0 again.
TEST_F(Chip, StopSequenceOfEachFamily) {
    A().SetMode(0, nullptr);
    ASSERT_EQ(link_.sends.size(), 1u);
    EXPECT_EQ(link_.sends[0], (std::vector<BYTE>{0x80, 0x01, 0x82, 0x00, 0xAB, 0x00, 0xBE, 0x03}));
    EXPECT_EQ(link_.reads.back(), (RecordingLink::Read{0, 1}));
    link_.sends.clear();
    B().SetMode(0, nullptr);
    EXPECT_EQ(link_.sends[0], (std::vector<BYTE>{0x80, 0x01, 0x82, 0x01, 0x86, 0x00}));
    EXPECT_EQ(chip_->GetPadRegister(), 0x85);
    EXPECT_EQ(A().GetPadRegister(), 0xB0);
}

// Family A only sends the request. Family B also starts a read, and it has to be a multiple of 8:
// a 126-byte dump becomes 128, and the 2 pad bytes are announced through pad register 0x85 in the
// same send.
TEST_F(Chip, RegisterDumpRequests) {
    A().RequestRegisterDump();
    EXPECT_EQ(link_.sends.back(), (std::vector<BYTE>{0x80, 0x01, 0x82, 0x40, 0x80, 0x04, 0x81, 0x02}));
    EXPECT_TRUE(link_.reads.empty());
    B().RequestRegisterDump();
    EXPECT_EQ(link_.reads.back(), (RecordingLink::Read{128, 1}));
    EXPECT_EQ(link_.sends.back(), (std::vector<BYTE>{0x80, 0x01, 0x85, 0x02, 0x81, 0x02}));
}

// Modes 2, 3 and 5 each reach their own start hook. The variant and pattern word given with mode 2
// are still reported after modes 3 and 5 were set without arguments. Mode 7 is refused with 0, yet
// GetMode returns it, so the return value is the only sign of failure.
TEST_F(Chip, ModeTable) {
    ScriptedChip& c = A();
    EXPECT_EQ(c.SetMode(1, nullptr), 1);
    EXPECT_EQ(c.GetMode(), 1);
    EXPECT_EQ(c.GetBlockSize(), 10240u);
    EXPECT_EQ(c.PadCount(), 0u);
    EXPECT_EQ(link_.sends.size(), 1u);  // the stop
    SensorModeArguments args{};
    args.captureVariant = 1;
    args.patternWord = 0x12345678;
    EXPECT_EQ(c.SetMode(2, &args), 1);
    EXPECT_EQ(c.SetMode(3, nullptr), 1);
    EXPECT_EQ(c.SetMode(5, nullptr), 1);
    EXPECT_EQ(c.starts, "CND");
    SensorStatusReply r = Status(nullptr);
    EXPECT_EQ(r.captureVariant, 1);
    EXPECT_EQ(r.patternWord, 0x12345678u);
    EXPECT_EQ(c.SetMode(7, nullptr), 0);
    EXPECT_EQ(c.GetMode(), 7);
    EXPECT_EQ(link_.sends.size(), 2u);
}

// Mode 4 is refused, and so is kind 2 with a valid mode. In both cases the options stay 0 and
// nothing is sent, so a refused packet leaves the chip as it was.
TEST_F(Chip, CommandPacketsAreCheckedBeforeAnythingChanges) {
    ScriptedChip& c = A();
    SensorCommandPacket p = Packet(4, 0x50);
    EXPECT_EQ(c.RunCommandPacket(&p), 0);
    p = Packet(3, 0x50);
    p.kind = 2;
    EXPECT_EQ(c.RunCommandPacket(&p), 0);
    EXPECT_EQ(c.GetOptions(), 0u);
    EXPECT_TRUE(link_.sends.empty());
    p = Packet(5, 0x50);
    EXPECT_EQ(c.RunCommandPacket(&p), 1);
    EXPECT_EQ(c.GetOptions(), 0x50u);
    EXPECT_EQ(c.GetMode(), 5);
}

// The five settings are release, hold, move limit, x curve and y curve. A positive n is stored as
// n - 1, 0 keeps the value and -1 asks for the default; the status reply shows the stored value
// plus 1. So 4 is stored as 3 and shown as 4, and the default move limit 2 is shown as 3.
TEST_F(Chip, NavigationArgumentsSetTheClickSettingsInOrder) {
    ScriptedChip& c = A();
    SensorCommandPacket p = Packet(3, 0);
    signed char s[5] = {4, 0, -1, 2, 0};  // release 3, hold kept, move limit default, x row 1, y kept
    std::memcpy(p.arguments.settings, s, 5);
    EXPECT_EQ(c.RunCommandPacket(&p), 1);
    SensorStatusReply r = Status(nullptr);
    EXPECT_EQ(r.settings[0], 4);
    EXPECT_EQ(r.settings[1], 9);  // 8 + 1, set at construction
    EXPECT_EQ(r.settings[2], 3);
    EXPECT_EQ(r.settings[3], 2);
    EXPECT_EQ(r.settings[4], 7);
}

// Any negative value selects the default, as -5 does for the debounce, and that default depends on
// the chip id: a hold of 5 for chip 5, a release of 8 for chip 6.
TEST_F(Chip, SettingRule) {
    ScriptedChip& c = A(5);
    // Set before the chip id: chip 5 starts with 8, a later default gives 5.
    EXPECT_EQ(c.Finger().holdFrames, 8);
    EXPECT_EQ(c.Finger().releaseFrames, 8);
    c.SetClickHold(-1);
    EXPECT_EQ(c.Finger().holdFrames, 5);
    c.SetClickHold(10);
    EXPECT_EQ(c.Finger().holdFrames, 9);
    c.SetClickHold(0);
    EXPECT_EQ(c.Finger().holdFrames, 9);
    c.SetClickDebounce(3);
    EXPECT_EQ(c.Finger().debounceFrames, 2);
    c.SetClickDebounce(-5);
    EXPECT_EQ(c.Finger().debounceFrames, 0);
    EXPECT_EQ(c.Finger().moveLimit, 2);
    // This call replaces the chip, so c is no longer valid and the next lines go through chip_.
    EXPECT_EQ(A(6).Finger().holdFrames, 8);
    chip_->SetClickRelease(-1);
    EXPECT_EQ(chip_->Finger().releaseFrames, 8);
}

// Family B starts its click settings at 16 where family A uses 8 and 2. Changing the move limit
// must leave the hold alone, though both began with the same value.
TEST_F(Chip, FamilyBDefaultsShowStoredPlusOne) {
    ScriptedChip& c = B();
    EXPECT_EQ(c.Finger().holdFrames, 16);
    EXPECT_EQ(c.Finger().moveLimit, 16);
    SensorStatusReply r = Status(nullptr);
    EXPECT_EQ(r.settings[0], 17);
    EXPECT_EQ(r.settings[1], 17);
    EXPECT_EQ(r.settings[2], 17);
    c.SetClickMoveLimit(5);
    EXPECT_EQ(c.Finger().moveLimit, 4);
    EXPECT_EQ(c.Finger().holdFrames, 16);
}

// The argument is the row plus 1, so 3 selects row 2, and the 20 bytes of that row are copied into
// the navigation state. The row number and the copied curve have to change together.
TEST_F(Chip, MotionCurveSelection) {
    ScriptedChip& c = A();
    EXPECT_EQ(c.CurveRowX(), 6);
    EXPECT_EQ(std::memcmp(c.Navigation().xCurve, MotionCurveTable[6], 20), 0);
    c.SetMotionCurveX(3);
    EXPECT_EQ(c.CurveRowX(), 2);
    EXPECT_EQ(std::memcmp(c.Navigation().xCurve, MotionCurveTable[2], 20), 0);
    // 8 would be row 7 and is refused. The other three have a low byte of 0, which means keep.
    for (int keep : {8, 0, 256, 0x7FFFFF00}) {
        c.SetMotionCurveX(keep);
        EXPECT_EQ(c.CurveRowX(), 2) << keep;
    }
    c.SetMotionCurveX(-1);
    EXPECT_EQ(c.CurveRowX(), 6);
    // Only the low byte selects: 257 is row 0, never row 256.
    c.SetMotionCurveY(257);
    EXPECT_EQ(c.CurveRowY(), 0);
    EXPECT_EQ(std::memcmp(c.Navigation().yCurve, MotionCurveTable[0], 20), 0);
    EXPECT_EQ(c.CurveRowX(), 6);
    EXPECT_EQ(Status(nullptr).settings[4], 1);
}

// A loaded curve replaces one axis and leaves the other on its table row; here a first byte of 1
// goes with the x curve and 0 with the y curve. The row of a loaded axis becomes -2, which the
// status reply, showing row plus 1, reports as 0xFF.
TEST_F(Chip, LoadMotionTables) {
    ScriptedChip& c = A();
    std::vector<BYTE> p(kTableLoadBytes, 0);
    p[0] = 1;
    p[1] = 2;
    for (int i = 0; i < 20; i++) p[kTableLoadXCurve + i] = static_cast<BYTE>(i + 1);
    EXPECT_EQ(c.LoadMotionTables(p.data(), static_cast<DWORD>(p.size())), 0);
    EXPECT_EQ(c.Navigation().xCurve[19], 20);
    EXPECT_EQ(std::memcmp(c.Navigation().yCurve, MotionCurveTable[6], 20), 0);
    SensorStatusReply r = Status(nullptr);
    EXPECT_EQ(r.settings[3], 0xFF);
    EXPECT_EQ(r.settings[4], 7);

    ScriptedChip& b = B();
    std::vector<BYTE> q(kTableLoadBytes, 0);
    q[0] = 0;
    q[1] = 2;
    for (int i = 0; i < 20; i++) q[kTableLoadYCurve + i] = static_cast<BYTE>(40 + i);
    EXPECT_EQ(b.LoadMotionTables(q.data(), static_cast<DWORD>(q.size())), 1);
    EXPECT_EQ(b.Navigation().yCurve[0], 40);
    EXPECT_EQ(b.CurveRowY(), -2);
    EXPECT_EQ(b.CurveRowX(), 6);
    // A short load: what is missing counts as zero.
    EXPECT_EQ(b.LoadMotionTables(q.data(), 270), 1);
    // The 270 bytes end after the twelfth entry of the y curve. Entry 11 is still 40 + 11 = 51,
    // while entry 12 is cleared and does not keep the 52 from the full load before it.
    EXPECT_EQ(b.Navigation().yCurve[12], 0);
    EXPECT_EQ(b.Navigation().yCurve[11], 51);
}

// The return value is the number of pad bytes: 665 is rounded up to 672 with 7 of them. They are
// taken off again before a handler sees the block, so 24 bytes at a read length of 19 arrive as
// 19. A block of 3 is shorter than its 5 pad bytes and must arrive as 0, not wrap around to a huge
// unsigned length.
TEST_F(Chip, ReadLengthPadsToEight) {
    ScriptedChip& c = B();
    EXPECT_EQ(c.SetReadLength(126), 2u);
    EXPECT_EQ(c.GetBlockSize(), 128u);
    EXPECT_EQ(c.SetReadLength(120), 0u);
    EXPECT_EQ(c.GetBlockSize(), 120u);
    EXPECT_EQ(c.SetReadLength(665), 7u);
    EXPECT_EQ(c.GetBlockSize(), 672u);
    c.SetMode(5, nullptr);
    c.SetReadLength(19);
    c.TakeBlock(V(), block_.data(), 24);
    c.TakeBlock(V(), block_.data(), 3);
    EXPECT_EQ(c.lengths, (std::vector<DWORD>{19, 0}));
}

// The families treat an oversized raw block differently. Family A cuts 11000 bytes to 10240 and
// delivers them, a copy of 14 header bytes + 10240 = 10254. Family B delivers nothing for 10241
// bytes and keeps an error code, which travels with the next good view and is then cleared on the
// chip.
TEST_F(Chip, RawBlocks) {
    ScriptedChip& a = A();
    a.SetMode(1, nullptr);
    EXPECT_EQ(a.TakeBlock(nullptr, block_.data(), 100), 0u);
    EXPECT_EQ(a.TakeBlock(V(), block_.data(), 11000), 2u);
    EXPECT_EQ(H()->count, 10240);
    EXPECT_EQ(H()->kind, kViewRaw);
    EXPECT_EQ(H()->format, 1);
    EXPECT_EQ(H()->one, 1);
    EXPECT_EQ(H()->gainIdentification[0], 6);
    EXPECT_TRUE(H()->flags & kViewReady);
    EXPECT_EQ(V()[14 + 10239], 0x5A);
    EXPECT_EQ(V()[14 + 10240], 0);
    std::vector<BYTE> out(0x18000);
    EXPECT_EQ(a.CopyFrameToView(V(), out.data(), static_cast<DWORD>(out.size())), 10254);

    std::fill(view_.begin(), view_.end(), 0);
    ScriptedChip& b = B();
    b.SetMode(1, nullptr);
    EXPECT_EQ(b.TakeBlock(V(), block_.data(), 10241), 2u);
    EXPECT_EQ(b.ErrorCode(), kChipErrorTooLarge);
    EXPECT_FALSE(H()->flags & kViewReady);
    EXPECT_EQ(V()[14], 0);
    EXPECT_EQ(b.CopyFrameToView(V(), out.data(), static_cast<DWORD>(out.size())), 0);
    EXPECT_EQ(b.TakeBlock(V(), block_.data(), 10240), 2u);
    EXPECT_EQ(b.CopyFrameToView(V(), out.data(), static_cast<DWORD>(out.size())), 10254);
    EXPECT_EQ(H()->errorCode, kChipErrorTooLarge);  // handed over once
    EXPECT_EQ(b.ErrorCode(), 0);
}

// The shared memory is 0x18000 = 98304 bytes and a frame view has a 24-byte header. 57 frames of
// 1705 bytes need 97209 and fit; 113 need 192689 and do not. Where family A keeps the capacity and
// passes its handler a null view, family B sets the capacity to 0, records an error and still
// passes the view.
TEST_F(Chip, CaptureViewStartAndCapacity) {
    ScriptedChip& a = A();
    a.SetPatternWord(0xA1B2C3D4);
    a.SetOptions(0x50);
    a.SetMode(2, nullptr);
    a.results = {0};
    EXPECT_EQ(a.TakeBlock(V(), block_.data(), 1705), 0u);
    EXPECT_EQ(H()->capacity, 57);
    EXPECT_EQ(H()->kind, kViewFull);
    EXPECT_EQ(H()->patternWord, 0xA1B2C3D4u);
    EXPECT_TRUE(H()->flags & kViewReady);
    EXPECT_TRUE(a.hadView.back());

    // 113 frames do not fit 0x18000 bytes: the block runs without a view,
    // and the capture stops at once with an empty view.
    std::fill(view_.begin(), view_.end(), 0);
    ScriptedChip& a2 = A();
    a2.SetMode(2, nullptr);
    a2.results = {kResultStop | kResultViewComplete};
    EXPECT_EQ(a2.TakeBlock(V(), block_.data(), 1705), 2u);
    EXPECT_FALSE(a2.hadView.back());
    EXPECT_EQ(H()->capacity, 113);
    EXPECT_EQ(H()->count, 0);
    EXPECT_EQ(a2.GetMode(), 0);
    std::vector<BYTE> out(0x18000);
    EXPECT_EQ(a2.CopyFrameToView(V(), out.data(), static_cast<DWORD>(out.size())), 24);

    std::fill(view_.begin(), view_.end(), 0);
    ScriptedChip& b = B();
    b.SetOptions(0x40);
    b.SetMode(2, nullptr);
    b.kind = kViewCaptureB;
    b.TakeBlock(V(), block_.data(), 665);
    EXPECT_EQ(H()->capacity, 0);  // 289 of 665 bytes do not fit
    EXPECT_EQ(b.ErrorCode(), kChipErrorTooLarge);
    EXPECT_TRUE(b.hadView.back());
}

// The finger count is not a tally. A finger frame sets it to the frame count including that frame,
// so the second block makes it 2 and the third raises only the frame count to 3. A complete view
// leaves the capture running; the stop flag is what returns the chip to mode 0.
TEST_F(Chip, CaptureFlagsAreApplied) {
    ScriptedChip& a = A();
    a.SetOptions(0x10);
    a.SetMode(2, nullptr);
    a.counter = 77;
    a.results = {kResultFrameAdded, kResultFrameAdded | kResultFingerFrame, kResultFrameAdded, kResultViewComplete};
    for (int i = 0; i < 4; i++) a.TakeBlock(V(), block_.data(), 1705);
    EXPECT_EQ(H()->count, 3);
    EXPECT_EQ(H()->fingerCount, 2);
    EXPECT_EQ(H()->frameCounter, 77);
    EXPECT_EQ(H()->format, 6);
    EXPECT_EQ(a.GetMode(), 2);
    a.results = {kResultStop};
    a.TakeBlock(V(), block_.data(), 1705);
    EXPECT_EQ(a.GetMode(), 0);
}

// With frame selection the selector keeps offsets 12 and 14 itself and the
// family adds the finger flag to its result: offset 14 must not take the
// count with the record slots.
TEST_F(Chip, FingerFlagCountsOnlyWithAnAddedFrame) {
    ScriptedChip& b = B();
    b.SetOptions(0x10);
    b.SetMode(2, nullptr);
    // A first block with no flags lets the base set up the view, so the counts written below are
    // not overwritten by that start.
    b.results = {0};
    b.TakeBlock(V(), block_.data(), 665);
    H()->count = 12;        // frames and the record's two slots
    H()->fingerCount = 10;  // frames
    // Without the added-frame flag the finger flag must be ignored; if it were applied, the finger
    // count would jump from 10 to 12.
    b.results = {kResultViewComplete | kResultFingerFrame};
    EXPECT_EQ(b.TakeBlock(V(), block_.data(), 665), 2u);
    EXPECT_EQ(H()->count, 12);
    EXPECT_EQ(H()->fingerCount, 10);
}

// Bytes 12 to 14 are filled with 0x77 beforehand to prove that family B clears them when a block
// brings no frame. Family A must not touch them, since its handler may already have written
// results there. After the stop flag a further block is dropped and returns 0.
TEST_F(Chip, NavigationAndDetectionViews) {
    ScriptedChip& b = B();
    b.SetOptions(0x40);
    b.SetMode(3, nullptr);
    std::memset(V() + 12, 0x77, 3);
    b.results = {kResultViewComplete};
    EXPECT_EQ(b.TakeBlock(V(), block_.data(), 52), 2u);
    EXPECT_EQ(H()->kind, kViewNavigation);
    EXPECT_EQ(H()->navigationKind, 1);
    EXPECT_EQ(H()->format, 0);
    EXPECT_EQ(V()[12] | V()[13] | V()[14], 0);  // no frame flag: results zeroed
    EXPECT_EQ(V()[15], 0);
    std::vector<BYTE> out(15);
    EXPECT_EQ(b.CopyFrameToView(V(), out.data(), 15), 15);

    std::fill(view_.begin(), view_.end(), 0);
    ScriptedChip& a = A();
    a.SetMode(5, nullptr);
    V()[12] = 0x33;
    a.results = {kResultViewComplete | kResultStop};
    EXPECT_EQ(a.TakeBlock(V(), block_.data(), 20), 2u);
    EXPECT_EQ(H()->kind, kViewDetection);
    EXPECT_EQ(V()[12], 0x33);  // family A leaves the results to its handler
    EXPECT_EQ(a.GetMode(), 0);
    EXPECT_EQ(a.TakeBlock(V(), block_.data(), 20), 0u);  // mode 0 has no handler
}

// The size is the room in the output buffer; the expected value is the copied length, or -1 when
// the view is refused.
struct CopyCase {
    const char* name;
    bool familyB;
    BYTE kind;
    WORD count;
    DWORD size;
    int expected;
};

// Raw views are 14 bytes plus the count in bytes, frame views 24 bytes plus the count times the
// family's frame size, and the other two have fixed lengths of 15 and 13. The last row asks for 60
// x 1705 + 24 = 102324 bytes: the output could hold them, but the shared memory ends at 98304.
const CopyCase kCopies[] = {
    {"Raw", false, kViewRaw, 100, 0x18000, 114},
    {"Narrow", false, kViewNarrow, 3, 0x18000, 3 * 1705 + 24},
    {"Full", false, kViewFull, 57, 0x18000, 57 * 1705 + 24},
    {"FamilyBFrames", true, kViewCaptureB, 146, 0x18000, 146 * 665 + 24},
    {"FamilyBKindOnA", false, kViewCaptureB, 1, 0x18000, -1},
    {"Navigation", false, kViewNavigation, 0, 15, 15},
    {"Detection", true, kViewDetection, 0, 13, 13},
    {"UnknownKind", false, 9, 0, 0x18000, -1},
    {"TooSmall", false, kViewNavigation, 0, 14, -1},
    // A count the library scribbled: never past the shared memory.
    {"PastSharedMemory", false, kViewFull, 60, 0x100000, -1},
};

class CopyView : public Chip, public ::testing::WithParamInterface<CopyCase> {};

// A view that is not ready returns 0, unlike a refused one, which returns -1. The ready flag is
// cleared in both the copied and the refused case, so a bad view is not offered again. The 0xEE
// fill shows that a refusal writes nothing to the output.
TEST_P(CopyView, LengthByKind) {
    const CopyCase& c = GetParam();
    ScriptedChip& chip = c.familyB ? B() : A();
    std::vector<BYTE> out(c.size + 1, 0xEE);
    EXPECT_EQ(chip.CopyFrameToView(V(), out.data(), c.size), 0);  // not ready
    H()->kind = c.kind;
    H()->count = c.count;
    H()->flags = kViewReady;
    V()[23] = 0x42;
    EXPECT_EQ(chip.CopyFrameToView(V(), out.data(), c.size), c.expected);
    EXPECT_FALSE(H()->flags & kViewReady);
    if (c.expected > 23) {
        EXPECT_EQ(out[23], 0x42);
    }
    if (c.expected < 0) {
        EXPECT_EQ(out[0], 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CopyView, ::testing::ValuesIn(kCopies),
                         [](const ::testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

// Source and destination may be the same memory; the length is still returned and the ready flag
// still cleared.
TEST_F(Chip, CopyOntoItselfCopiesNothing) {
    ScriptedChip& a = A();
    H()->kind = kViewDetection;
    H()->flags = kViewReady;
    EXPECT_EQ(a.CopyFrameToView(V(), V(), 0x18000), 13);
    EXPECT_EQ(a.IsViewReady(V()), 0);
    V()[5] = 9;
    a.ResetView(V());
    EXPECT_EQ(V()[5], 0);
}

// With no view the state is -1 and the counts are 0. In mode 0 the state follows the ready flag,
// giving -1 or 1. In mode 2 the same view gives -1 until the finger state is 1, and then 0,
// although the test has not written to the view in between.
TEST_F(Chip, StatusReply) {
    ScriptedChip& a = A();
    a.SetOptions(0x1234);
    SensorStatusReply r = Status(nullptr);
    EXPECT_EQ(r.size, 152);
    EXPECT_EQ(r.chipId, 6);
    EXPECT_EQ(r.options, 0x1234u);
    EXPECT_EQ(r.viewState, -1);
    EXPECT_EQ(r.viewCount, 0);
    EXPECT_EQ(r.viewFingerCount, 0);
    EXPECT_EQ(r.zero8[0] | r.zero8[119] | r.zero134[0] | r.zero149[2], 0);
    H()->count = 40;
    H()->fingerCount = 38;
    EXPECT_EQ(Status(V()).viewState, -1);  // mode 0, not ready
    H()->flags = kViewReady;
    r = Status(V());
    EXPECT_EQ(r.viewState, 1);
    EXPECT_EQ(r.viewCount, 40);
    EXPECT_EQ(r.viewFingerCount, 38);
    a.SetMode(2, nullptr);
    EXPECT_EQ(Status(V()).viewState, -1);
    a.SetFingerState(1);
    r = Status(V());
    EXPECT_EQ(r.viewState, 0);
    EXPECT_EQ(r.fingerState, 1);
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.viewCount, 40);
}

// A 63-byte dump lacks byte 63, so neither identity byte is taken, not even byte 59, which it does
// contain. The full dump supplies both, and they appear in the header of the next raw view. The
// view error is read from byte 9 on family A, while family B reports 0 for the same memory.
TEST_F(Chip, IdentityComesFromTheDump) {
    ScriptedChip& a = A();
    std::vector<BYTE> d = Dump(126, 10, 0x11);
    a.TakeIdentity(d.data(), 63);
    a.SetMode(1, nullptr);
    a.TakeBlock(V(), block_.data(), 10);
    EXPECT_EQ(H()->identity9D, 0);
    a.TakeIdentity(d.data(), 126);
    a.TakeBlock(V(), block_.data(), 10);
    EXPECT_EQ(H()->identity9D, 10);
    EXPECT_EQ(H()->identity9F, 0x11);
    EXPECT_EQ(a.IsValidMode(4), 0);
    EXPECT_EQ(a.IsValidMode(5), 1);
    V()[9] = 3;
    EXPECT_EQ(a.GetViewError(V()), 3);
    EXPECT_EQ(B().GetViewError(V()), 0);
}

}  // namespace
