// Swipe reconstruction against the truth of swipes built from the synthetic
// print: the offset search, the joined strips (exact without speed, close
// with a readout skew), a turned sensor, the judgement of swipes, forged
// views, and every allocation refused in turn.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "fq_memory.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/sensor_print.h"
#include "reconstruction.h"
#include "session.h"
#include "support/fault_loop.h"
#include "swipe_frames.h"

namespace {

using namespace ridgemx;
namespace sensor = platform::sensor;

std::shared_ptr<const sensor::FingerTexture> Print(uint32_t seed = 11) {
    static std::shared_ptr<const sensor::FingerTexture> made[4];
    auto& f = made[seed % 4];
    if (!f) {
        sensor::ImpressionParams p;
        p.seed = seed;
        f = std::make_shared<sensor::FingerTexture>(
            std::make_shared<sensor::Impression>(sensor::SharedPrint(seed), p));
    }
    return f;
}

SwipeGeometry Small() {
    SwipeGeometry g;
    SwipeGeometryOf(kFrameSmall, &g);
    return g;
}

// Planes of frame k of a buffer.
WorkingFrame Planes(const std::vector<uint8_t>& b, uint32_t k, int turn = 1) {
    WorkingFrame f;
    InitWorkingFrame(&f);
    EXPECT_EQ(PrepareFrameForm(b.data(), uint32_t(b.size()), Small(), k, turn, FrameForm::Planes, &f), FQ_OK);
    return f;
}

// Frame positions from the advances and shifts of each pair, starting at
// (x, y); counters of a chip whose frames take `period` ticks and whose
// readout takes `readout` of them (frame 0 the newest).
std::vector<swipe::FramePlace> Places(const std::vector<int>& advances, const std::vector<int>& shifts, double x,
                                      double y, double skewRows = 0, uint16_t period = 0, uint16_t readout = 0) {
    std::vector<swipe::FramePlace> p;
    const size_t n = advances.size() + 1;
    for (size_t k = 0; k < n; k++) {
        swipe::FramePlace f;
        f.x = x;
        f.y = y;
        f.skew = -skewRows;  // the finger moves towards smaller y while the columns are read
        f.counterA = uint16_t(1000 + (n - 1 - k) * period);
        f.counterB = uint16_t(f.counterA + readout);
        if (period == 0) f.counterA = f.counterB = 0;
        p.push_back(f);
        if (k + 1 < n) {
            y += advances[k];
            x += shifts.empty() ? 0 : shifts[k % shifts.size()];
        }
    }
    return p;
}

struct Reconstructed {
    FqStatus status;
    ReconstructionSet set;
    Reconstructed(const std::vector<uint8_t>& b) {
        InitReconstructionSet(&set);
        status = RunReconstruction(b.data(), uint32_t(b.size()), &set);
    }
    ~Reconstructed() { FreeReconstructionSet(&set); }
    int Strips() const { return set.slots.count; }
    const SlotImage& Strip(int i) const { return *static_cast<const SlotImage*>(set.slots.data[i]); }
};

TEST(OffsetSearch, FindsTheOverlapAndTheShiftOfEachPair) {
    const auto finger = Print();
    for (int a = 1; a <= 6; a++)
        for (int s = -2; s <= 2; s++) {
            swipe::FramePlace p0{112, 200}, p1{112.0 + s, 200.0 + a};
            const auto b = swipe::Buffer({swipe::Frame(*finger, {}, p0), swipe::Frame(*finger, {}, p1)});
            const WorkingFrame f0 = Planes(b, 0), f1 = Planes(b, 1);
            const OffsetMatch m = OffsetSearch(f0.planes, f1.planes, 0, 1, Small());
            EXPECT_EQ(m.overlap, 8 - a) << "advance " << a << " shift " << s;
            EXPECT_EQ(m.shift, -s) << "advance " << a << " shift " << s;
        }
    // Identical frames: distance 0 at the full overlap, no shift.
    const auto same = swipe::Buffer({swipe::Frame(*finger, {}, {112, 200}), swipe::Frame(*finger, {}, {112, 200})});
    const WorkingFrame f0 = Planes(same, 0), f1 = Planes(same, 1);
    const OffsetMatch m = OffsetSearch(f0.planes, f1.planes, 0, 1, Small());
    EXPECT_EQ(m.distance, 0u);
    EXPECT_EQ(m.overlap, 8);
    EXPECT_EQ(m.shift, 0);
}

// The search the other way round (b before a) still searches shifts: the
// limit is taken from the frames' distance.
TEST(OffsetSearch, TheReversedSearchStillShifts) {
    const auto finger = Print();
    const auto b = swipe::Buffer({swipe::Frame(*finger, {}, {112, 200}), swipe::Frame(*finger, {}, {111, 200})});
    const WorkingFrame f0 = Planes(b, 0), f1 = Planes(b, 1);
    const OffsetMatch m = OffsetSearch(f1.planes, f0.planes, 1, 0, Small());
    EXPECT_EQ(m.distance, 0u);
    EXPECT_EQ(m.overlap, 8);
    EXPECT_EQ(m.shift, -1);
}

// Compares every strip with the finger, cell for cell: the strips of a run
// follow one another, a break starts the next piece.
void ExpectStripsEqualTheFinger(const Reconstructed& r, const sensor::FingerTexture& finger,
                                const std::vector<std::pair<int, int>>& origins) {
    ASSERT_EQ(r.Strips(), int(origins.size()));
    const swipe::TruthGrid truth(finger, 0, 0, 352, 560);
    for (int s = 0; s < r.Strips(); s++) {
        const GreyImage& img = r.Strip(s).image;
        // Content columns start at the strip's column offset.
        int written = 0, wrong = 0;
        for (int y = 0; y < img.height; y++)
            for (int x = 0; x < img.width; x++) {
                const int v = img.pixels[y * img.width + x];
                if (v == 128) continue;
                written++;
                const int fx = x + r.Strip(s).stripColumn + origins[s].first, fy = y + origins[s].second;
                if (!truth.Has(fx, fy) || truth.At(fx, fy) != v) wrong++;
            }
        EXPECT_GT(written, s == 0 ? 128 * 40 : 128) << "strip " << s;
        int bx = 0, by = 0;
        swipe::BestCorrelation(img, 128, truth, r.Strip(s).stripColumn + origins[s].first, origins[s].second, 3, 30,
                               &bx, &by);
        EXPECT_EQ(wrong, 0) << "strip " << s << " of " << written << "; best at " << bx - r.Strip(s).stripColumn
                            << ", " << by << " against " << origins[s].first << ", " << origins[s].second;
    }
}

TEST(ReconstructSwipe, WithoutSpeedTheStripIsTheFingerRowForRow) {
    const auto finger = Print();
    // Advances of 2 to 5 rows with a drift of up to a column: no skips.
    std::vector<int> adv, shifts = {0, 1, 0, -1, 0, 1};
    for (int k = 0; k < 90; k++) adv.push_back(2 + (k * 7) % 4);
    const auto places = Places(adv, shifts, 112, 60);
    Reconstructed r(swipe::Swipe(*finger, places));
    EXPECT_TRUE(r.status == FQ_OK || r.status < -181) << r.status;
    // The first placed frame is frame 1 of the swipe; x counts from the
    // smallest x of the swipe.
    double minX = places[1].x;
    for (size_t k = 1; k < places.size(); k++) minX = std::min(minX, places[k].x);
    std::vector<std::pair<int, int>> origins;
    int y = int(places[1].y);
    for (int s = 0; s < r.Strips(); s++, y += 96) origins.push_back({int(minX), y});
    ASSERT_GE(r.Strips(), 2);
    ExpectStripsEqualTheFinger(r, *finger, origins);
}

TEST(ReconstructSwipe, SkipsAndABreakKeepTheRowsExact) {
    const auto finger = Print();
    // Slow stretches of one row a frame (the skips), a jump of 40 rows (a
    // break), then a second piece.
    std::vector<int> adv;
    for (int k = 0; k < 60; k++) adv.push_back(k % 10 < 4 ? 1 : 3);
    adv.push_back(40);
    for (int k = 0; k < 60; k++) adv.push_back(k % 10 < 4 ? 1 : 4);
    const auto places = Places(adv, {}, 112, 40);
    Reconstructed r(swipe::Swipe(*finger, places));
    EXPECT_TRUE(r.status == FQ_OK || r.status < -181) << r.status;
    // The first run fills strip 0 and spills into strip 1; the second run
    // (from frame 61, after the jump) takes strip 1 over. Its first frames
    // advance one row each: the pairs from 61 skip 62, 63 and 64 in turn,
    // so its rows start with frame 65.
    ASSERT_EQ(r.Strips(), 3);
    const std::vector<std::pair<int, int>> origins = {
        {112, int(places[1].y)}, {112, int(places[65].y)}, {112, int(places[65].y) + 96}};
    ExpectStripsEqualTheFinger(r, *finger, origins);
}

// With a readout share the frames are skewed; the speed taken from the
// counters undoes it.
TEST(ReconstructSwipe, ReadoutSkewIsCorrectedByTheSpeed) {
    const auto finger = Print();
    const int advance = 3;
    std::vector<int> adv(100, advance);
    // 384 ticks a frame, half of it the readout: the finger moves 1.5 rows
    // while a frame is read.
    const auto places = Places(adv, {}, 112, 50, advance * 0.5, 384, 192);
    Reconstructed r(swipe::Swipe(*finger, places));
    EXPECT_TRUE(r.status == FQ_OK || r.status < -181) << r.status;
    ASSERT_GE(r.Strips(), 1);
    const swipe::TruthGrid truth(*finger, 0, 0, 352, 560);
    int rows = 0;
    for (int s = 0; s < r.Strips(); s++) rows += r.Strip(s).image.height;
    int dy0 = int(places[1].y);
    for (int s = 0; s < r.Strips(); s++) {
        const SlotImage& strip = r.Strip(s);
        int bx = 0, by = 0;
        const double c = swipe::BestCorrelation(strip.image, 128, truth, strip.stripColumn + 112, dy0 + 96 * s, 2, 6,
                                                &bx, &by);
        EXPECT_GE(c, 0.9) << "strip " << s;
    }
    const int covered = int(places.back().y - places[1].y);
    EXPECT_LE(std::abs(rows - covered), advance + 2) << rows << " rows for " << covered;
}

// A swipe longer than the five strips hold: the rows past the fifth strip
// are left out, nothing is written outside (the sanitizers watch).
TEST(ReconstructSwipe, ALongSwipeEndsWithTheFifthStrip) {
    const sensor::FingerTexture texture(3);
    std::vector<int> adv(150, 5);
    Reconstructed r(swipe::Swipe(texture, Places(adv, {}, 0, 0)));
    EXPECT_TRUE(r.status == FQ_OK || r.status < -181) << r.status;
    ASSERT_EQ(r.Strips(), kStrips);
    for (int s = 0; s < kStrips; s++) EXPECT_EQ(r.Strip(s).image.height, 96) << s;
    EXPECT_EQ(r.Strip(kStrips - 1).continuesStrip, 0u);
    EXPECT_EQ(r.Strip(0).continuesStrip, 1u);
}

// A sensor mounted the other way round: the direction is found and the
// strips are the same.
TEST(ReconstructSwipe, ATurnedSwipeGivesTheSameStrips) {
    const auto finger = Print();
    std::vector<int> adv;
    for (int k = 0; k < 90; k++) adv.push_back(2 + (k * 5) % 3);
    const auto places = Places(adv, {0, 1, -1}, 112, 80);
    const auto stored = swipe::Swipe(*finger, places);
    const auto turned = swipe::Swipe(*finger, places, true);
    int turn = -1;
    EXPECT_EQ(DecideSwipeDirection(stored.data(), uint32_t(stored.size()), &turn), FQ_OK);
    EXPECT_EQ(turn, 1);
    EXPECT_EQ(DecideSwipeDirection(turned.data(), uint32_t(turned.size()), &turn), FQ_OK);
    EXPECT_EQ(turn, 0);
    Reconstructed a(stored), b(turned);
    EXPECT_EQ(a.status, b.status);
    ASSERT_EQ(a.Strips(), b.Strips());
    ASSERT_GT(a.Strips(), 0);
    for (int s = 0; s < a.Strips(); s++) {
        const GreyImage &x = a.Strip(s).image, &y = b.Strip(s).image;
        ASSERT_EQ(x.width, y.width);
        ASSERT_EQ(x.height, y.height);
        EXPECT_EQ(std::memcmp(x.pixels, y.pixels, size_t(x.width) * size_t(x.height)), 0) << "strip " << s;
        EXPECT_EQ(a.Strip(s).stripColumn, b.Strip(s).stripColumn);
    }
}

// Records made by hand for the judgement.
struct Records {
    SegmentList list{};
    explicit Records(int n, int16_t lastY, uint16_t left = 5, uint16_t right = 5) {
        CreateSegmentList(int16_t(n), &list);
        for (int i = 0; i < n; i++)
            AppendSegmentRecord(&list, uint16_t(i), uint16_t(i + 1), 0, 0, int16_t(n > 1 ? lastY * i / (n - 1) : lastY),
                                0, 0, 0, left, right);
    }
    ~Records() { FreeSegmentList(&list); }
};

std::vector<uint8_t> Header(uint16_t frames) {
    std::vector<uint8_t> b(24, 0);
    b[10] = 8;
    b[14] = uint8_t(frames);
    b[15] = uint8_t(frames >> 8);
    return b;
}

TEST(ClassifySwipe, EachOutcome) {
    struct Case {
        const char* what;
        uint32_t breaks;
        uint16_t frames;
        int records;
        int16_t lastY;  // L = lastY + 16
        uint16_t left, right;
        int dirtyA, skipped;
        FqStatus expected;
    };
    const Case cases[] = {
        {"no records, 3 breaks", 3, 100, 0, 0, 5, 5, 0, 0, FQ_SWIPE_TOO_SHORT},
        {"no records, 4 breaks", 4, 100, 0, 0, 5, 5, 0, 0, FQ_SWIPE_TOO_FAST},
        {"4 breaks, L 150", 4, 488, 40, 134, 5, 5, 0, 0, FQ_SWIPE_TOO_FAST},
        {"3 breaks, L 150", 3, 488, 40, 134, 5, 5, 0, 0, FQ_SWIPE_TOO_SHORT_192},
        {"3 breaks, L 120", 3, 488, 40, 104, 5, 5, 0, 0, FQ_SWIPE_TOO_SHORT_144},
        {"L 90", 0, 100, 40, 74, 5, 5, 0, 0, FQ_SWIPE_TOO_SHORT},
        {"slow, L 90", 0, 489, 40, 74, 5, 5, 0, 21, FQ_SWIPE_TOO_SLOW},
        {"slow, L 120", 0, 489, 40, 104, 5, 5, 0, 21, FQ_SWIPE_TOO_SLOW_144},
        {"slow, L 150", 0, 489, 40, 134, 5, 5, 0, 21, FQ_SWIPE_TOO_SLOW_192},
        {"488 frames are never slow", 0, 488, 40, 104, 5, 5, 0, 40, FQ_SWIPE_TOO_SHORT_144},
        {"half skipped is not slow", 0, 489, 40, 104, 5, 5, 0, 20, FQ_SWIPE_TOO_SHORT_144},
        {"margins 13 and 13", 0, 100, 40, 200, 13, 13, 0, 0, FQ_SWIPE_LOW_PRESSURE},
        {"margins 25 and 12", 0, 100, 40, 200, 25, 12, 0, 0, FQ_SWIPE_FAR_RIGHT},
        {"margins 12 and 25", 0, 100, 40, 200, 12, 25, 0, 0, FQ_SWIPE_FAR_LEFT},
        {"margins 24 and 12", 0, 100, 40, 200, 24, 12, 0, 0, FQ_OK},
        {"dirty in half", 0, 100, 40, 200, 5, 5, 20, 0, FQ_OK},
        {"dirty in one more", 0, 100, 40, 200, 5, 5, 21, 0, FQ_SWIPE_DIRTY},
        {"good", 0, 100, 40, 200, 5, 5, 0, 0, FQ_OK},
    };
    for (const Case& c : cases) {
        Records r(c.records, c.lastY, c.left, c.right);
        for (int i = 0; i < c.dirtyA; i++) DirtA(PairAt(&r.list, i)) = 1;
        for (int i = 0; i < c.skipped; i++) Skipped(PairAt(&r.list, i)) = 1;
        const auto h = Header(c.frames);
        EXPECT_EQ(ClassifySwipe(c.breaks, h.data(), uint32_t(h.size()), &r.list), c.expected) << c.what;
    }
    Records none(0, 0);
    auto h = Header(10);
    h[10] = 5;
    EXPECT_EQ(ClassifySwipe(0, h.data(), uint32_t(h.size()), &none.list), FQ_ERR_PARAM);
}

FqStatus g_eventResult = FQ_OK;
std::vector<uint16_t> g_raised;
FqStatus OnEvent(uint16_t code, void*, uint32_t) {
    g_raised.push_back(code);
    return g_eventResult;
}

TEST(SwipeFaults, EventsAndFlags) {
    // Events go out only inside a session (without a sensor here).
    platform::Reset();
    HMODULE module = LoadLibraryW(u"Ridgemx.dll");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(OpenSession());
    SlotBlock<CallbackSlot>(kSlotCallbacks)->event = OnEvent;
    struct Case {
        FqStatus status;
        uint16_t event;
        uint32_t FaultFlags::*flag;
    };
    const Case cases[] = {
        {FQ_SWIPE_TOO_FAST, 36, &FaultFlags::tooFast},    {FQ_SWIPE_DIRTY, 38, &FaultFlags::dirty},
        {FQ_SWIPE_TOO_SLOW_144, 37, &FaultFlags::tooSlow}, {FQ_SWIPE_TOO_SLOW, 37, &FaultFlags::tooSlow},
        {FQ_SWIPE_TOO_SLOW_192, 37, &FaultFlags::tooSlow}, {FQ_SWIPE_TOO_SHORT_144, 39, &FaultFlags::tooShort},
        {FQ_SWIPE_TOO_SHORT, 39, &FaultFlags::tooShort},   {FQ_SWIPE_TOO_SHORT_192, 39, &FaultFlags::tooShort},
        {FQ_SWIPE_FAR_LEFT, 41, &FaultFlags::farLeft},     {FQ_SWIPE_FAR_RIGHT, 42, &FaultFlags::farRight},
        {FQ_SWIPE_LOW_PRESSURE, 43, &FaultFlags::lowPressure},
    };
    for (const Case& c : cases) {
        g_raised.clear();
        g_eventResult = FQ_OK;
        int raised = -1;
        EXPECT_EQ(MapSwipeFault(c.status, &raised), c.status);
        EXPECT_EQ(raised, 1);
        EXPECT_EQ(g_raised, std::vector<uint16_t>{c.event}) << c.status;
        g_eventResult = -5;
        EXPECT_EQ(MapSwipeFault(c.status, &raised), FQ_ERR_EVENT);
        EXPECT_EQ(raised, 0);
        FaultFlags f;
        std::memset(&f, 0xFF, sizeof(f));
        EXPECT_EQ(MapFaultFlags(c.status, &f), FQ_OK);
        const uint32_t* all = &f.tooFast;
        for (int i = 0; i < 7; i++) EXPECT_EQ(all[i], (&(f.*c.flag) == all + i) ? 1u : 0u) << c.status << " flag " << i;
    }
    g_raised.clear();
    int raised = -1;
    EXPECT_EQ(MapSwipeFault(-190, &raised), -190);
    EXPECT_EQ(MapSwipeFault(FQ_OK, &raised), FQ_OK);
    EXPECT_EQ(raised, 0);
    EXPECT_TRUE(g_raised.empty());
    FaultFlags f{};
    EXPECT_EQ(MapFaultFlags(-190, &f), -190);
    EXPECT_EQ(MapFaultFlags(kNoStartFrame, &f), kNoStartFrame);
    const uint32_t* all = &f.tooFast;
    for (int i = 0; i < 7; i++) EXPECT_EQ(all[i], 0u);
    CloseSession();
    FreeLibrary(module);
    platform::Reset();
}

TEST(SwipeSpeeds, SmoothingAndTheRangeOfTheCounters) {
    SegmentList l{};
    ASSERT_EQ(CreateSegmentList(5, &l), FQ_OK);
    const uint16_t speeds[5] = {9, 100, 900, 120, 2000};
    for (uint16_t s : speeds) AppendSegmentRecord(&l, 0, 1, 0, 0, 0, s, 0, 0, 0, 0);
    SmoothSpeeds(&l);
    // In place: 900 takes 100; 120 then differs from 100 by less than 256.
    const uint16_t expected[5] = {100, 100, 100, 120, 2000};
    for (int i = 0; i < 5; i++) EXPECT_EQ(Speed(PairAt(&l, i)), expected[i]) << i;
    FreeSegmentList(&l);

    WorkingFrame a, b;
    InitWorkingFrame(&a);
    InitWorkingFrame(&b);
    a.difference = b.difference = CounterDifference16;
    struct Case {
        uint32_t aA, bA, aB;
        uint16_t expected;
    };
    const Case cases[] = {
        {1000, 1000, 1000, 0},           // no time between the frames: outside the window
        {1000 + 255, 1000, 1000 + 255, 0},
        {1000 + 256, 1000, 1000 + 256 + 128, 128 * 3},
        {1000 + 512, 1000, 1000 + 512 + 512, 256 * 3},
        {1000 + 513, 1000, 1000 + 513, 0},
        {100, 65000, 100 + 192, 128 * 3},  // the counter wrapped: 636 ticks
    };
    for (const Case& c : cases) {
        a.counterA = c.aA;
        a.counterB = c.aB;
        b.counterA = c.bA;
        const uint16_t v = EstimateSpeed(a, b, 3, Small());
        if (c.aA == 100) {
            EXPECT_EQ(v, 0) << "636 ticks lie outside the window";
        } else {
            EXPECT_EQ(v, c.expected) << c.aA;
        }
    }
}

// A frame of 4-bit pixels v(column, row).
std::vector<uint8_t> PixelFrame(const std::function<int(int, int)>& v) {
    std::vector<uint8_t> f(swipe::kFrameBytes, 0);
    f[0] = 0xE0;
    for (int c = 0; c < 128; c++)
        for (int b = 0; b < 4; b++) f[1 + size_t(c) * 4 + size_t(b)] = uint8_t(v(c, 2 * b) | v(c, 2 * b + 1) << 4);
    return f;
}

// Pairs whose best match differs in 73 bits are breaks; 72 are not. Frames
// X (dark, but no top bits) and Y (top bits in a band, `bits` over its two
// rows) alternate, so every candidate of every pair differs in those bits.
TEST(ReconstructSwipe, ADistanceOf73IsABreakAnd72IsNot) {
    for (int bits : {72, 73}) {
        const auto x = PixelFrame([](int, int r) { return r < 6 ? 7 : 0; });
        const auto y = PixelFrame([bits](int c, int r) { return c >= 8 && c < 8 + bits / 2 + (r % 2) * (bits % 2) ? 15 : 0; });
        const auto b = swipe::Buffer({x, y, x, y, x, y});
        const WorkingFrame fx = Planes(b, 0), fy = Planes(b, 1);
        EXPECT_EQ(OffsetSearch(fx.planes, fy.planes, 0, 1, Small()).distance, uint32_t(bits));
        EXPECT_EQ(OffsetSearch(fy.planes, fx.planes, 1, 2, Small()).distance, uint32_t(bits));
        Reconstructed r(b);
        // Five breaks and no pair make a swipe too fast; pairs without any
        // advance make one too short.
        EXPECT_EQ(r.status, bits == 73 ? FQ_SWIPE_TOO_FAST : FQ_SWIPE_TOO_SHORT) << bits;
    }
}

// Four frames are too few to decide the direction: the frames are taken as
// stored and the swipe is judged too short.
TEST(ReconstructSwipe, FewFramesGoOnAsStored) {
    const auto finger = Print();
    const auto b = swipe::Swipe(*finger, Places({3, 3, 3}, {}, 112, 200));
    int turn = -1;
    EXPECT_EQ(DecideSwipeDirection(b.data(), uint32_t(b.size()), &turn), FQ_ERR_PARAM);
    EXPECT_EQ(turn, 1);
    int start = -1;
    EXPECT_EQ(FindStartFrame(b.data(), uint32_t(b.size()), &turn, &start), FQ_OK);
    EXPECT_EQ(start, 0);
    Reconstructed r(b);
    EXPECT_EQ(r.status, FQ_SWIPE_TOO_SHORT);
}

// Piece lengths: a run's end, a piece cut at 96 rows inside a run, the
// very last record; the five largest kept, each at most 96.
TEST(SwipeStrips, PieceLengths) {
    SegmentList l{};
    ASSERT_EQ(CreateSegmentList(8, &l), FQ_OK);
    const int16_t ys[8] = {4, 40, 93, 120, 10, 50, 60, 200};
    for (int16_t y : ys) AppendSegmentRecord(&l, 0, 1, 0, 0, y, 0, 0, 0, 0, 0);
    OpenFlag(PairAt(&l, 3)) = 0;  // a run ends at y 120
    Skipped(PairAt(&l, 5)) = 1;
    int16_t lengths[kStrips];
    StripLengths(&l, 8, lengths);
    // From 4: 8 - 4 + 93 = 97 cut there (start 120); run end 120 - 120 + 8;
    // from 0: at 200, the last, 200 + 8 = 208 counted as 96.
    const int16_t expected[kStrips] = {96, 96, 8, 0, 0};
    for (int i = 0; i < kStrips; i++) EXPECT_EQ(lengths[i], expected[i]) << i;
    FreeSegmentList(&l);
}

// Forged views: a clear status, no strips, nothing read outside (the
// sanitizers watch).
TEST(ReconstructSwipe, ForgedViews) {
    const auto finger = Print();
    const auto good = swipe::Swipe(*finger, Places(std::vector<int>(20, 3), {}, 112, 200));
    std::vector<uint8_t> typeFive = good;
    typeFive[10] = 5;
    std::vector<uint8_t> past = good;
    past[12] = 200;
    std::vector<uint8_t> swipeOver = good;
    swipeOver[14] = 22;
    std::vector<uint8_t> none = good;
    none[12] = none[14] = 0;
    std::vector<uint8_t> white = swipe::Buffer(std::vector<std::vector<uint8_t>>(20, [] {
        std::vector<uint8_t> f(665, 0);
        f[0] = 0xE0;
        return f;
    }()));
    struct Case {
        const char* what;
        std::vector<uint8_t> buffer;
        FqStatus expected;
    };
    const Case cases[] = {
        {"type 5", typeFive, kNoStartFrame},
        {"stored frames past the buffer", past, FQ_ERR_PARAM},
        {"swipe over stored", swipeOver, FQ_ERR_PARAM},
        {"0 frames", none, kNoStartFrame},
        {"no contact", white, kNoStartFrame},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 12), FQ_ERR_PARAM},
    };
    for (const Case& c : cases) {
        Reconstructed r(c.buffer);
        EXPECT_EQ(r.status, c.expected) << c.what;
        EXPECT_EQ(r.Strips(), 0) << c.what;
        EXPECT_EQ(r.set.parameters[0], 1000);
        EXPECT_EQ(r.set.parameters[2], 3000);
    }
}

// Every allocation of the reconstruction refused in turn: a clear status
// and nothing left behind.
TEST(ReconstructSwipe, AllocationsRefusedInTurn) {
    const auto finger = Print();
    const auto b = swipe::Swipe(*finger, Places(std::vector<int>(60, 3), {}, 112, 150));
    ReconstructionSet set{};
    FqStatus s = FQ_OK;
    FqStatus clean = FQ_OK;
    {
        Reconstructed r(b);
        clean = r.status;
    }
    support::FaultLoop loop;
    loop.point = platform::faults::Point::Alloc;
    loop.body = [&] {
        if (InitReconstructionSet(&set) != FQ_OK) return false;
        s = RunReconstruction(b.data(), uint32_t(b.size()), &set);
        return s == clean;
    };
    loop.check = [&](const support::FaultRun& run) {
        if (run.met && s != clean) {
            EXPECT_TRUE(s == FQ_ERR_NO_MEMORY || s == FQ_ERR_PARAM) << s;
            EXPECT_EQ(set.slots.count, 0);
        }
        FreeReconstructionSet(&set);
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {platform::faults::Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_GT(r.refused, 5u);
    }
}

}  // namespace
