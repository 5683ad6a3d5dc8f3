// Swipe selection and change detection: plane building, the registration
// search against planted shifts, and whole swipes of synthetic frames with a
// known travel per frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame_change.h"
#include "platform/sensor_finger.h"
#include "sensor_records.h"
#include "swipe_select.h"
#include "swipe_view.h"

namespace sensor = platform::sensor;

namespace {

// ---- BuildPlanes ----

std::vector<BYTE> FrameA(int lowestBin) {
    std::vector<BYTE> f(1705, 0);
    f[1538] = static_cast<BYTE>(lowestBin & 0x7F);
    f[1539] = static_cast<BYTE>(lowestBin >> 7);
    return f;
}

TEST(BuildPlanes, BitsLandInTheirColumnsAndLines) {
    std::vector<BYTE> f = FrameA(500);
    f[257] = 0x08;           // plane line 0, byte 0: column 0
    f[257 + 8 + 2] = 0x80;   // line 1, byte 2: column 5
    f[257 + 64 * 8] = 0x88;  // line 64: group 2, columns 0 and 1
    f[256] = 0xFF;           // frame line 31 is not in the plane
    PlaneSet p;
    EXPECT_EQ(BuildPlanes(f.data(), p, 16), 0);  // 4 set pixels only
    EXPECT_EQ(p[0][0], 0x80000000u);
    EXPECT_EQ(p[0][5], 0x40000000u);
    EXPECT_EQ(p[2][0], 0x80000000u);
    EXPECT_EQ(p[2][1], 0x80000000u);
    EXPECT_EQ(p[0][1], 0u);
    std::vector<BYTE> b(665, 0);
    b[1 + 127 * 4 + 3] = 0x80;  // family B: line 127, column 7
    PlaneSet q;
    BuildPlanes(b.data(), q, 8);
    EXPECT_EQ(q[3][7], 1u);
}

struct UsableCase {
    const char* name;
    int lowestBin;
    int setPixels;
    int usable;
};

const UsableCase kUsable[] = {
    {"LowestBin900", 900, 500, 0}, {"LowestBin896", 896, 500, 1}, {"LowestBin63", 63, 500, 0},
    {"LowestBin64", 64, 500, 1},   {"Pixels100", 500, 100, 0},    {"Pixels101", 500, 101, 1},
};

class Usable : public ::testing::TestWithParam<UsableCase> {};

TEST_P(Usable, FamilyAThresholds) {
    std::vector<BYTE> f = FrameA(GetParam().lowestBin);
    for (int i = 0; i < GetParam().setPixels; i++) f[257 + i / 2] |= i % 2 ? 0x80 : 0x08;
    PlaneSet p;
    EXPECT_EQ(BuildPlanes(f.data(), p, 16), GetParam().usable);
}

INSTANTIATE_TEST_SUITE_P(Table, Usable, ::testing::ValuesIn(kUsable),
                         [](const ::testing::TestParamInfo<UsableCase>& i) { return std::string(i.param.name); });

// ---- SearchShift ----

bool Bit(const PlaneSet& p, int column, int line) { return (p[line / 32][column] >> (31 - line % 32)) & 1; }
void SetBit(PlaneSet& p, int column, int line, bool v) {
    DWORD m = 1u << (31 - line % 32);
    if (v)
        p[line / 32][column] |= m;
    else
        p[line / 32][column] &= ~m;
}

struct Planted {
    int width, row, column;
};

class SearchPlanted : public ::testing::TestWithParam<Planted> {};

// Direction 1 finds current column j = reference column j - c (content moved
// to higher columns) as +c; direction 0 finds the mirror as -c.
TEST_P(SearchPlanted, FindsTheShiftInBothDirections) {
    auto [w, s, c] = GetParam();
    std::mt19937 rng(1234 + w * 100 + s * 10 + c);
    for (int direction : {1, 0}) {
        auto st = std::make_unique<SwipeState>();
        std::memset(st.get(), 0, sizeof(SwipeState));
        st->width = static_cast<DWORD>(w);
        for (int j = 0; j < w; j++)
            for (int l = 0; l < 128; l++) SetBit(st->reference, j, l, rng() & 1);
        for (int j = 0; j < w; j++) {
            for (int l = 0; l < 128; l++) {
                int from = direction ? j - c : j + c, line = l + s;
                bool v = from >= 0 && from < w && line >= 0 && line < 128 ? Bit(st->reference, from, line) : (rng() & 1);
                SetBit(st->current, j, l, v);
            }
        }
        ASSERT_EQ(SearchShift(st.get(), direction), 1) << "direction " << direction;
        EXPECT_EQ(st->columnShift, direction ? c : -c) << "direction " << direction;
        EXPECT_EQ(st->rowShift, s) << "direction " << direction;
        EXPECT_EQ(st->distance, 0);
    }
}

std::vector<Planted> PlantedShifts() {
    std::vector<Planted> v;
    for (int w : {16, 8})
        for (int c = 0; c <= w - 2; c++)
            for (int s = -5; s <= 5; s++)
                if (std::abs(s) <= c) v.push_back({w, s, c});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Grid, SearchPlanted, ::testing::ValuesIn(PlantedShifts()),
                         [](const ::testing::TestParamInfo<Planted>& i) {
                             int s = i.param.row;
                             return "w" + std::to_string(i.param.width) + "_c" + std::to_string(i.param.column) + "_s" +
                                    (s < 0 ? "m" : "p") + std::to_string(std::abs(s));
                         });

TEST(SearchShift, UnrelatedPlanesDoNotMatch) {
    std::mt19937 rng(7);
    auto st = std::make_unique<SwipeState>();
    std::memset(st.get(), 0, sizeof(SwipeState));
    st->width = 8;
    for (int g = 0; g < 4; g++)
        for (int j = 0; j < 8; j++) st->reference[g][j] = rng(), st->current[g][j] = rng();
    EXPECT_EQ(SearchShift(st.get(), 1), 0);
    EXPECT_EQ(SearchShift(st.get(), 0), 0);
}

// ---- FrameUnchanged ----

// Sample i is the last byte of line 32 + i: frame byte 264 + 8i, counted from
// the frame's second byte here.
void Flip(std::vector<BYTE>& f, int bits) {
    for (int i = 0; i < bits; i++) f[(32 + i / 2) * 8 + 7] ^= i % 2 ? 0x80 : 0x08;
}

TEST(FrameUnchanged, ThirtyOneChangedBitsAreNoChange) {
    ChangeState s;
    std::memset(&s, 0x55, sizeof(s));
    ResetChangeState(&s);
    std::vector<BYTE> f(1704, 0x11);
    EXPECT_EQ(FrameUnchanged(f.data(), &s), 1);  // the first frame compares nothing
    EXPECT_EQ(s.state, 0);
    Flip(f, 31);
    EXPECT_EQ(FrameUnchanged(f.data(), &s), 1);
    // Before the first change the saved samples follow every frame: 31 more
    // flips are again 31 changes.
    std::vector<BYTE> g = f;
    for (int i = 0; i < 31; i++) g[(32 + 20 + i / 2) * 8 + 7] ^= i % 2 ? 0x80 : 0x08;
    EXPECT_EQ(FrameUnchanged(g.data(), &s), 1);
    std::vector<BYTE> h = g;
    Flip(h, 32);
    EXPECT_EQ(FrameUnchanged(h.data(), &s), 0);
    EXPECT_EQ(s.state, 1);
    // After it the samples stay at the changed frame: small steps add up.
    std::vector<BYTE> k = h;
    for (int i = 0; i < 20; i++) k[(32 + 100 + i / 2) * 8 + 7] ^= i % 2 ? 0x80 : 0x08;
    EXPECT_EQ(FrameUnchanged(k.data(), &s), 1);
    for (int i = 20; i < 32; i++) k[(32 + 100 + i / 2) * 8 + 7] ^= i % 2 ? 0x80 : 0x08;
    EXPECT_EQ(FrameUnchanged(k.data(), &s), 0);
    // Other bits of the sampled bytes do not count.
    std::vector<BYTE> m = k;
    for (int i = 0; i < 128; i++) m[(32 + i) * 8 + 7] ^= 0x77;
    EXPECT_EQ(FrameUnchanged(m.data(), &s), 1);
}

TEST(FrameUnchanged, FamilyBSampling) {
    ChangeState s;
    ResetChangeState(&s);
    s.lineBytes2 = 8;
    s.firstLine = 0;
    std::vector<BYTE> f(664, 0);
    EXPECT_EQ(FrameUnchanged(f.data(), &s), 1);
    for (int i = 0; i < 16; i++) f[i * 4 + 3] = 0x88;
    EXPECT_EQ(FrameUnchanged(f.data(), &s), 0);
}

// ---- Selection ----

// Where a frame carries its number for the test: trailer bytes the selector
// never reads.
constexpr DWORD kNumberByteA = 1580, kNumberByteB = 540;

std::vector<BYTE> Render(bool familyA, const sensor::FingerTexture& t, double y, int number, double noise = 0) {
    sensor::Contact c;
    c.noise = noise;
    c.noiseSeed = static_cast<uint32_t>(number + 1);
    std::vector<BYTE> f = familyA ? sensor::FamilyAFrame(t, c, 0, y) : sensor::FamilyBFrame(t, c, 0, y);
    DWORD at = familyA ? kNumberByteA : kNumberByteB;
    f[at] = static_cast<BYTE>(number);
    f[at + 1] = static_cast<BYTE>(number >> 8);
    return f;
}

int NumberOf(bool familyA, const BYTE* frame) {
    DWORD at = familyA ? kNumberByteA : kNumberByteB;
    return frame[at] | (frame[at + 1] << 8);
}

struct SwipeCase {
    const char* name;
    bool familyA;
    double speed;  // columns per frame; the sign is the way
    int capacity;
    double noise;
};

class Swipe : public ::testing::TestWithParam<SwipeCase> {};

// Frame k shows the finger at y = speed x k, so its content lies speed x k
// columns lower than in frame 0: the selector calls that direction -1 for a
// positive speed and measures -speed x (frames apart) per kept frame.
TEST_P(Swipe, KeepsFramesWithTheirTrueShifts) {
    const SwipeCase& c = GetParam();
    const SwipeGeometry& g = c.familyA ? kSwipeFamilyA : kSwipeFamilyB;
    SwipeView v(g, c.capacity);
    sensor::FingerTexture t(c.familyA ? 31 : 32);
    int limit = c.capacity - g.doneMargin;
    int result = kSwipeGoOn, frames = 0;
    for (; frames < 4000 && result == kSwipeGoOn; frames++) {
        std::vector<BYTE> f = Render(c.familyA, t, 300 + c.speed * frames, frames, c.noise);
        result = SelectSwipeFrame(g, v.Data(), f.data(), 0);
        ASSERT_LE(v.Header()->count, c.capacity);
    }
    ASSERT_EQ(result, kSwipeComplete) << "after " << frames << " frames";
    FrameViewHeader* h = v.Header();
    int kept = h->fingerCount;
    EXPECT_EQ(h->count, kept + g.recordSlots);
    EXPECT_LE(h->count, c.capacity);
    EXPECT_GE(kept, limit - 1);
    EXPECT_TRUE(h->flags & kViewSwipeStarted);
    const SwipeState* s = v.RecordAt(kept);
    ASSERT_EQ(s->marker, kSwipeMarker);
    EXPECT_EQ(s->direction, c.speed > 0 ? -1 : 1);
    EXPECT_EQ(s->width, static_cast<DWORD>(g.width));
    EXPECT_EQ(s->familyValue, g.familyValue);
    EXPECT_EQ(s->marker12, 0xFF00);
    int previous = NumberOf(c.familyA, v.Slot(0));
    int bad = 0;
    for (int i = 1; i < kept; i++) {
        const BYTE* slot = v.Slot(i);
        int number = NumberOf(c.familyA, slot);
        ASSERT_GT(number, previous) << "slot " << i;
        double truth = -c.speed * (number - previous);
        auto column = static_cast<signed char>(slot[g.columnShiftByte]);
        auto row = static_cast<signed char>(slot[g.rowShiftByte]);
        if (std::fabs(column - truth) > 1 || std::abs(row) > 1) {
            bad++;
            ADD_FAILURE() << "slot " << i << " frame " << number << ": shift (" << int(row) << ", " << int(column)
                          << "), truth column " << truth;
        }
        // A finger moving less than the search's last column a frame is
        // never kept at that column: the frame before it is kept instead,
        // so that a step further is never out of the search's sight.
        if (std::fabs(c.speed) < g.width - 2 && std::abs(column) >= g.width - 2) {
            bad++;
            ADD_FAILURE() << "slot " << i << " frame " << number << " kept at the search's edge: " << int(column);
        }
        previous = number;
    }
    EXPECT_EQ(bad, 0);
    // Nothing more is taken once complete.
    std::vector<BYTE> f = Render(c.familyA, t, 0, 0);
    EXPECT_EQ(SelectSwipeFrame(g, v.Data(), f.data(), 0), kSwipeComplete);
    EXPECT_EQ(h->count, kept + g.recordSlots);
}

// Slow is one column per frame: while the direction is open and one frame is
// kept, a registered shift of 0 replaces the first frame, so motion below
// half a column per frame never leaves it.
const SwipeCase kSwipes[] = {
    {"ASlowDown", true, 1, 57, 0},   {"ASlowUp", true, -1, 57, 0},   {"AFastDown", true, 6, 57, 0},
    {"AFastUp", true, -6, 57, 0},    {"BSlowDown", false, 1, 146, 0}, {"BSlowUp", false, -1, 146, 0},
    {"BFastDown", false, 3, 146, 0}, {"BFastUp", false, -3, 146, 0}, {"AFastNoisy", true, 6, 57, 0.5},
    {"BSlowNoisy", false, -1, 146, 0.5},
};

INSTANTIATE_TEST_SUITE_P(BothFamilies, Swipe, ::testing::ValuesIn(kSwipes),
                         [](const ::testing::TestParamInfo<SwipeCase>& i) { return std::string(i.param.name); });

TEST(SwipeStart, FirstUsableFrameAndEarlyRestart) {
    SwipeView v(kSwipeFamilyA, 57);
    sensor::FingerTexture t(3);
    std::vector<BYTE> blank = FrameA(1000);
    EXPECT_EQ(SelectSwipeFrame(kSwipeFamilyA, v.Data(), blank.data(), 0), kSwipeGoOn);
    EXPECT_EQ(v.Header()->count, 0);
    std::vector<BYTE> f = Render(true, t, 0, 1);
    f[kSwipeFamilyA.columnShiftByte] = 0x55;
    EXPECT_EQ(SelectSwipeFrame(kSwipeFamilyA, v.Data(), f.data(), 0), kSwipeGoOn);
    EXPECT_EQ(v.Header()->count, 1);
    EXPECT_EQ(v.Slot(0)[kSwipeFamilyA.columnShiftByte], 0);
    EXPECT_EQ(NumberOf(true, v.Slot(0)), 1);
    EXPECT_EQ(SelectSwipeFrame(kSwipeFamilyA, v.Data(), blank.data(), 0), kSwipeGoOn);
    EXPECT_EQ(v.Header()->count, 0);
    EXPECT_EQ(SelectSwipeFrame(kSwipeFamilyA, nullptr, f.data(), 0), kSwipeNoFrame);
    EXPECT_EQ(SelectSwipeFrame(kSwipeFamilyA, v.Data(), nullptr, 0), kSwipeNoFrame);
}

TEST(SwipeStart, LastFlagEndsWithTheRecordAfterTheFrames) {
    SwipeView v(kSwipeFamilyB, 146);
    sensor::FingerTexture t(4);
    for (int k = 0; k < 30; k++) {
        std::vector<BYTE> f = Render(false, t, 3.0 * k, k);
        ASSERT_EQ(SelectSwipeFrame(kSwipeFamilyB, v.Data(), f.data(), 0), kSwipeGoOn);
    }
    int before = v.Header()->count;
    std::vector<BYTE> f = Render(false, t, 90, 30);
    EXPECT_EQ(SelectSwipeFrame(kSwipeFamilyB, v.Data(), f.data(), 1), kSwipeComplete);
    int kept = v.Header()->fingerCount;
    EXPECT_GE(kept, before);
    EXPECT_EQ(v.Header()->count, kept + 2);
    EXPECT_EQ(v.RecordAt(kept)->marker, kSwipeMarker);
    EXPECT_EQ(v.RecordAt(kept)->framesSeen, 30u);
}

// Below half a column per frame the swipe never leaves its first frame; the
// chip's last flag still ends it with a short swipe and its record in place.
TEST(SwipeStart, TooSlowASwipeEndsShortOnTheLastFlag) {
    for (bool familyA : {true, false}) {
        const SwipeGeometry& g = familyA ? kSwipeFamilyA : kSwipeFamilyB;
        int capacity = familyA ? 57 : 146;
        SwipeView v(g, capacity);
        sensor::FingerTexture t(5);
        for (int k = 0; k < 400; k++) {
            std::vector<BYTE> f = Render(familyA, t, 300 + 0.25 * k, k);
            ASSERT_EQ(SelectSwipeFrame(g, v.Data(), f.data(), 0), kSwipeGoOn) << "frame " << k;
        }
        std::vector<BYTE> f = Render(familyA, t, 400, 400);
        ASSERT_EQ(SelectSwipeFrame(g, v.Data(), f.data(), 1), kSwipeComplete);
        int kept = v.Header()->fingerCount;
        EXPECT_LE(kept, 2) << (familyA ? "A" : "B");
        EXPECT_EQ(v.Header()->count, kept + g.recordSlots);
        EXPECT_EQ(v.RecordAt(kept)->marker, kSwipeMarker);
    }
}

}  // namespace
