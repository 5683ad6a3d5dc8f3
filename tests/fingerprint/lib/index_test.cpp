// The index score: direction-step tables and displacement codes, the grid
// overlap, the candidates key-point pairs propose (the quarter-overlap rule,
// one try per displacement except for two low-weight points, the weight
// pairing) by case tables, group and entry results on hand-made entries,
// the same print against other prints of the synthetic finger, and every
// allocation refused in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "feature_maps.h"
#include "fq_memory.h"
#include "index_score.h"
#include "print_templates.h"
#include "support/fault_loop.h"
#include "template_builder.h"

using namespace ridgemx;
namespace pt = print_templates;
using platform::faults::Point;

namespace {

struct Point3 {
    int x, y, weight;
};

// An index entry owned by the test: a map of one code (0 cells where told)
// and its key points.
struct HandEntry {
    IndexEntry e{};
    HandEntry(int rows, int cols, uint8_t code, std::vector<Point3> points = {}, int16_t group = 0,
              uint8_t chain = 0) {
        EXPECT_EQ(CreateByteMap(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &e.halfMap), FQ_OK);
        FillByteMap(code, &e.halfMap);
        SetPoints(points);
        SetEntryGroup(&e, group, chain);
    }
    HandEntry(const HandEntry&) = delete;
    ~HandEntry() { FreeIndexEntry(&e); }
    void SetPoints(const std::vector<Point3>& points) {
        FreeKeyPointList(&e.keyPoints);
        if (points.empty()) return;
        EXPECT_EQ(CreateKeyPointList(static_cast<int16_t>(points.size()), &e.keyPoints), FQ_OK);
        for (const Point3& p : points)
            e.keyPoints.data[e.keyPoints.count++] =
                KeyPoint{static_cast<uint8_t>(p.x), static_cast<uint8_t>(p.y), static_cast<int16_t>(p.weight)};
    }
};

// A list that borrows the entries (never freed as a list).
IndexEntryList Borrow(std::vector<IndexEntry>* entries) {
    return IndexEntryList{entries->data(), static_cast<int16_t>(entries->size()), static_cast<int16_t>(entries->size())};
}

struct Scratch {
    IndexScratch s;
    explicit Scratch(const IndexEntry& live) { EXPECT_EQ(PrepareIndexScratch(&live, &s), FQ_OK); }
    ~Scratch() { FreeIndexScratch(&s); }
};

// ---- Tables and codes -----------------------------------------------------

TEST(IndexTables, DirectionStepsFollowTheStepDirections) {
    for (int16_t width : {1, 12, 25, 56}) {
        int16_t t[256];
        BuildDirectionSteps(width, t);
        for (int v = 0; v < 256; v++)
            EXPECT_EQ(t[v], kQuantisation.stepDx[v] + width * kQuantisation.stepDy[v]) << width << " " << v;
    }
    int16_t t[256];
    BuildDirectionSteps(25, t);
    const struct {
        int code, step;
    } fixed[] = {{0, 1}, {31, 1}, {32, -24}, {95, -24}, {96, 25}, {159, 25}, {160, 26}, {223, 26}, {224, 1}, {255, 1}};
    for (const auto& f : fixed) EXPECT_EQ(t[f.code], f.step) << f.code;
}

TEST(IndexTables, DisplacementCodesRoundTrip) {
    // A fixed vector: (25 + 3) >> 1 = 14, (24 - 2) >> 1 = 11.
    EXPECT_EQ(DisplacementCode(3, -2, 25, 24), 14 * 24 + 11);
    int16_t dx = 0, dy = 0;
    DecodeDisplacement(14 * 24 + 11, 25, 24, &dx, &dy);
    EXPECT_EQ(dx, 3);
    EXPECT_EQ(dy, -2);
    const struct {
        int16_t wm, hm;
    } sizes[] = {{25, 24}, {24, 12}, {56, 48}, {1, 1}};
    for (const auto& z : sizes) {
        SCOPED_TRACE(testing::Message() << z.wm << " x " << z.hm);
        // Every code of the mask decodes to a displacement that codes back.
        for (int c = 0; c < z.wm * z.hm; c++) {
            DecodeDisplacement(static_cast<uint16_t>(c), z.wm, z.hm, &dx, &dy);
            ASSERT_EQ(DisplacementCode(dx, dy, z.wm, z.hm), c);
        }
        // Every displacement of two points inside the maps lands in the
        // mask and comes back halved: exact when wm + dx is even.
        for (int ddx = 1 - z.wm; ddx < z.wm; ddx++)
            for (int ddy = 1 - z.hm; ddy < z.hm; ddy++) {
                const uint16_t c = DisplacementCode(static_cast<int16_t>(ddx), static_cast<int16_t>(ddy), z.wm, z.hm);
                ASSERT_LT(c, z.wm * z.hm);
                DecodeDisplacement(c, z.wm, z.hm, &dx, &dy);
                ASSERT_EQ(dx, ddx - ((z.wm + ddx) & 1));
                ASSERT_EQ(dy, ddy - ((z.hm + ddy) & 1));
            }
    }
}

// ---- Grid overlap ---------------------------------------------------------

struct Grid {
    PairGrid g;
    I16Array cells{nullptr, 0, 0};
    Grid() {
        EXPECT_EQ(CreatePairGrid(&g), FQ_OK);
        EXPECT_EQ(CreateI16Array(kPairGridCellList, &cells), FQ_OK);
    }
    ~Grid() {
        FreePairGrid(&g);
        FreeI16Array(&cells);
    }
    void Add(int a1, int a2, int d, int n) {
        const int c = (a1 * 32 + a2) * 4 + d;
        if (g.cells.data[c] == 0) cells.data[cells.count++] = static_cast<int16_t>(c);
        g.cells.data[c] = static_cast<int16_t>(g.cells.data[c] + n);
        g.total = static_cast<uint16_t>(g.total + n);
    }
};

TEST(GridOverlap, IdenticalDisjointPartialAndShifted) {
    Grid a, same, apart, half, turned;
    for (Grid* g : {&a, &same}) {
        g->Add(3, 5, 0, 4);
        g->Add(31, 0, 3, 2);
        g->Add(10, 10, 1, 2);
    }
    apart.Add(3, 5, 1, 4);
    apart.Add(4, 5, 0, 4);
    half.Add(3, 5, 0, 2);
    half.Add(20, 20, 2, 6);
    // a turned by 2 bins: both angles + 2, wrapping at 32.
    turned.Add(5, 7, 0, 4);
    turned.Add(1, 2, 3, 2);
    turned.Add(12, 12, 1, 2);
    const struct {
        const char* name;
        const Grid& x;
        const Grid& y;
        int16_t shift, useShift, score;
    } cases[] = {
        {"identical", a, same, 0, 1, 0},
        {"identical, shift unused", a, same, 5, 0, 0},
        {"no common cell", a, apart, 0, 1, 1024},
        // min(4, 2) of 8 each: 1024 - 256
        {"partly common", a, half, 0, 1, 768},
        {"partly common, walked from the other", half, a, 0, 1, 768},
        // turned[a1, a2] meets a[a1 - 2, a2 - 2]
        {"turned, shift back", turned, a, 2, 1, 0},
        {"turned, from a", a, turned, -2, 1, 0},
        {"turned, unshifted", turned, a, 2, 0, 1024},
    };
    for (const auto& k : cases)
        EXPECT_EQ(GridOverlapScore(&k.x.g, &k.y.g, &k.x.cells, k.shift, k.useShift), k.score) << k.name;
    Grid empty;
    EXPECT_EQ(GridOverlapScore(&empty.g, &a.g, &empty.cells, 0, 1), 1024);
}

// ---- Candidates -----------------------------------------------------------

std::vector<uint16_t> Candidates(const HandEntry& stored, const HandEntry& live) {
    Scratch s(live.e);
    const uint16_t wm = std::max(live.e.halfMap.cols, stored.e.halfMap.cols);
    const uint16_t hm = std::max(live.e.halfMap.rows, stored.e.halfMap.rows);
    ByteMap mask{nullptr, 0, 0};
    EXPECT_EQ(CreateByteMap(wm, hm, &mask), FQ_OK);
    FillByteMap(1, &mask);
    OffsetCandidates(&stored.e, 3, &live.e, &mask, &s.s);
    std::vector<uint16_t> codes;
    for (int i = 0; i < s.s.candidateCount; i++) {
        EXPECT_EQ(s.s.candidates[i].entry, 3);
        codes.push_back(s.s.candidates[i].code);
    }
    // Every cell of the mask is set back.
    for (int i = 0; i < wm * hm; i++) EXPECT_EQ(mask.data[i], 1) << i;
    FreeByteMap(&mask);
    return codes;
}

TEST(IndexCandidates, OverlapQuarterOncePerDisplacementAndWeights) {
    // 20 x 20 maps (a quarter is 100 cells) unless told otherwise; c(dx, dy)
    // is the code of the displacement live point - stored point.
    auto c = [](int dx, int dy, int wm = 20, int hm = 20) {
        return DisplacementCode(static_cast<int16_t>(dx), static_cast<int16_t>(dy), static_cast<int16_t>(wm),
                                static_cast<int16_t>(hm));
    };
    const struct Case {
        const char* name;
        std::vector<Point3> live, stored;
        std::vector<uint16_t> expected;
        int storedRows = 20, storedCols = 20;
    } cases[] = {
        {"two corner points", {{5, 5, 100}}, {{6, 4, 120}}, {c(-1, 1)}},
        {"overlap of exactly a quarter is not enough", {{0, 0, 100}}, {{10, 10, 100}}, {}},
        {"one column more is", {{0, 0, 100}}, {{9, 10, 100}}, {c(-9, -10)}},
        {"no overlap", {{0, 0, 100}}, {{19, 19, 100}}, {}},
        {"the smaller map's quarter (16 of 8 x 8) is not enough", {{0, 0, 100}}, {{4, 4, 100}}, {}, 8, 8},
        {"the smaller map's quarter: 20 cells are", {{0, 0, 100}}, {{4, 3, 100}}, {c(-4, -3)}, 8, 8},
        // Live points outer, stored points inner: (1, 1), (-1, -1), (3, 3),
        // then (1, 1) again.
        {"a displacement is tried once", {{5, 5, 100}, {7, 7, 100}}, {{4, 4, 100}, {6, 6, 100}},
         {c(1, 1), c(-1, -1), c(3, 3)}},
        {"halved: (0, 0) and (1, 1) share a code on a width of 20", {{5, 5, 100}}, {{5, 5, 100}, {4, 4, 100}},
         {c(0, 0)}},
        {"halved: (0, 0) and (-1, -1) share one on a width of 21", {{5, 5, 100}}, {{5, 5, 100}, {6, 6, 100}},
         {c(0, 0, 21, 21)}, 21, 21},
        {"two low-weight points are tried again", {{5, 5, 8}, {7, 7, 8}}, {{4, 4, 8}, {6, 6, 8}},
         {c(1, 1), c(-1, -1), c(3, 3), c(1, 1)}},
        {"a low and a high weight are tried once", {{5, 5, 8}, {7, 7, 100}}, {{4, 4, 100}, {6, 6, 8}},
         {c(1, 1), c(-1, -1), c(3, 3)}},
        // (1, 1) is refused by 100 against 40, and not tried again for 100
        // against 60, which would pass.
        {"a displacement refused by its weights is not tried again", {{5, 5, 100}, {7, 7, 100}},
         {{4, 4, 40}, {6, 6, 60}}, {c(-1, -1)}},
        {"corner points within a factor of 2", {{5, 5, 100}}, {{5, 5, 51}}, {c(0, 0)}},
        {"corner points a factor of 2 apart", {{5, 5, 100}}, {{5, 5, 50}}, {}},
        {"corner points a factor of 2 apart, other way", {{5, 5, 50}}, {{5, 5, 100}}, {}},
        {"a corner point and a singular point", {{5, 5, 100}}, {{5, 5, 2}}, {c(0, 0)}},
        {"a singular point and a corner point", {{5, 5, 9}}, {{5, 5, 100}}, {c(0, 0)}},
        {"singular points of neighbouring kinds", {{5, 5, 9}}, {{5, 5, 10}}, {c(0, 0)}},
        {"singular points of kinds 8 and 10", {{5, 5, 8}}, {{5, 5, 10}}, {}},
        {"a delta and a core", {{5, 5, 2}}, {{5, 5, 8}}, {}},
        {"points outside their maps propose nothing", {{20, 5, 100}}, {{5, 25, 100}}, {}},
        {"no key points", {}, {{5, 5, 100}}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HandEntry live(20, 20, 40, k.live);
        HandEntry stored(k.storedRows, k.storedCols, 40, k.stored);
        EXPECT_EQ(Candidates(stored, live), k.expected);
    }
}

TEST(IndexCandidates, AtMostSixteen) {
    std::vector<Point3> points;
    for (int i = 0; i < 5; i++) points.push_back({5 + i, 5, 8});
    HandEntry live(20, 20, 40, points), stored(20, 20, 40, points);
    EXPECT_EQ(Candidates(stored, live).size(), 16u);
}

// ---- Scores and results ---------------------------------------------------

// A map of direction bands: code by column band, zero outside the finger.
void Bands(HandEntry* h, int shiftCodes = 0) {
    ByteMap& m = h->e.halfMap;
    for (int y = 0; y < m.rows; y++)
        for (int x = 0; x < m.cols; x++) {
            const bool inside = x > 1 && y > 0 && x < m.cols - 1;
            m.data[y * m.cols + x] = inside ? static_cast<uint8_t>(20 + 8 * ((x + y) / 3) + shiftCodes) : 0;
        }
}

IndexPlacement ScoreOne(const HandEntry& stored, const HandEntry& live) {
    std::vector<IndexEntry> entries{stored.e};
    IndexEntryList list = Borrow(&entries);
    IndexPlacementList groups;
    EXPECT_EQ(CreateIndexPlacementList(2, &groups), FQ_OK);
    Scratch s(live.e);
    EXPECT_EQ(IndexScore(&list, &live.e, &groups, nullptr, &s.s), FQ_OK);
    EXPECT_EQ(groups.count, 1);
    const IndexPlacement p = groups.data[0];
    FreeIndexPlacementList(&groups);
    return p;
}

TEST(IndexScoreCases, ItselfScoresZeroAndMovedMapsAreFound) {
    // Even sizes: the halved code of (0, 0) decodes to (0, 0).
    HandEntry live(24, 24, 0, {{10, 10, 100}, {16, 4, 30}});
    Bands(&live);
    HandEntry same(24, 24, 0, {{10, 10, 100}, {16, 4, 30}}, 0, 1);
    Bands(&same);
    IndexPlacement p = ScoreOne(same, live);
    EXPECT_EQ(p.score, 0);
    EXPECT_EQ(p.chainIndex, 1);
    EXPECT_EQ(p.rotation, 0);
    EXPECT_EQ(p.dx, 0);
    EXPECT_EQ(p.dy, 0);
    // The same map copied 4 columns and 2 rows further into a larger one:
    // its point there finds the displacement back.
    HandEntry moved(26, 30, 0, {{14, 12, 100}});
    {
        ByteMap& m = moved.e.halfMap;
        FillByteMap(0, &m);
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 24; x++) m.data[(y + 2) * 30 + x + 4] = live.e.halfMap.data[y * 24 + x];
    }
    p = ScoreOne(moved, live);
    EXPECT_EQ(p.dx, -4);
    EXPECT_EQ(p.dy, -2);
    EXPECT_EQ(p.score, 0);
    // Without key points nothing is tried.
    HandEntry bare(24, 24, 0);
    Bands(&bare);
    EXPECT_EQ(ScoreOne(bare, live).score, 1024);
    // A map far from the live one in direction: the histograms differ too
    // much for the grids to be compared.
    HandEntry across(24, 24, 200, {{10, 10, 100}});
    EXPECT_EQ(ScoreOne(across, live).score, 1024);
}

TEST(IndexScoreCases, GroupAndEntryResults) {
    HandEntry live(24, 24, 0, {{10, 10, 100}});
    Bands(&live);
    HandEntry e0(24, 24, 0, {}, 0, 0), e1(24, 24, 0, {{10, 10, 100}}, 0, 1), e2(24, 24, 0, {{10, 10, 100}}, 1, 2),
        e3(24, 24, 0, {}, 1, 3), e4(24, 24, 0, {}, 0, 4);
    for (HandEntry* h : {&e0, &e1, &e2, &e3, &e4}) Bands(h);
    std::vector<IndexEntry> entries{e0.e, e1.e, e2.e, e3.e, e4.e};
    IndexEntryList list = Borrow(&entries);
    auto chains = [](const IndexPlacementList& l) {
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < l.count; i++) out.push_back({l.data[i].chainIndex, l.data[i].score});
        return out;
    };
    const struct {
        int16_t groupCapacity;
        std::vector<std::pair<int, int>> groups;
    } cases[] = {
        // Groups 0 (e0, e1), 1 (e2, e3), 0 again (e4): a new result each
        // time the group changes; the lowest stays, sorted by score.
        {3, {{1, 0}, {2, 0}, {4, 1024}}},
        {2, {{1, 0}, {2, 0}}},
        // A full list takes no more groups, and e2 does not replace e1's.
        {1, {{1, 0}}},
    };
    for (const auto& k : cases) {
        Scratch s(live.e);
        IndexPlacementList groups, each;
        ASSERT_EQ(CreateIndexPlacementList(k.groupCapacity, &groups), FQ_OK);
        ASSERT_EQ(CreateIndexPlacementList(5, &each), FQ_OK);
        ASSERT_EQ(IndexScore(&list, &live.e, &groups, &each, &s.s), FQ_OK);
        EXPECT_EQ(chains(groups), k.groups) << k.groupCapacity;
        EXPECT_EQ(chains(each), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {0, 1024}, {3, 1024}, {4, 1024}}));
        EXPECT_EQ(groups.data[0].group, 0);
        FreeIndexPlacementList(&groups);
        FreeIndexPlacementList(&each);
    }
    // A lower score of a group that found the list full replaces nothing.
    std::vector<IndexEntry> two{e0.e, e3.e, e2.e};
    IndexEntryList pair = Borrow(&two);
    Scratch s(live.e);
    IndexPlacementList groups;
    ASSERT_EQ(CreateIndexPlacementList(1, &groups), FQ_OK);
    ASSERT_EQ(IndexScore(&pair, &live.e, &groups, nullptr, &s.s), FQ_OK);
    EXPECT_EQ(chains(groups), (std::vector<std::pair<int, int>>{{0, 1024}}));
    FreeIndexPlacementList(&groups);
}

// ---- Prints of the synthetic finger ---------------------------------------

constexpr double kStoredTop = 140;  // print row of the stored template's first segment
constexpr double kLiveTop = 180;    // the live swipe starts lower down
const int16_t kGeometry[2] = {128, 8};

struct PrintEntries {
    IndexEntryList stored{nullptr, 0, 0};
    IndexEntryList live{nullptr, 0, 0};
    bool ok = false;
    ~PrintEntries() {
        FreeIndexEntryList(&stored);
        FreeIndexEntryList(&live);
    }
};

// A template of `segments` regions of impression k, linked one below the
// other, made into index entries the way the pre-sort makes them.
bool MakeEntries(uint32_t seed, int k, double top, int segments, int16_t maxChains, IndexEntryList* list) {
    TemplateBuilder b;
    // Kind 0: plain regions as segment objects.
    CreateTemplateBuilder(5, 8, 5, 0, 192, 192, 96, kGeometry, 128, 128, 0, &b);
    std::vector<RegionRecord*> regions;
    bool ok = true;
    for (int i = 0; i < segments; i++) {
        regions.push_back(print_regions::RenderRegion(seed, k, top + 96 * i));
        ok = ok && regions.back() != nullptr;
    }
    SlideTemplate t;
    ok = ok && pt::BuildLinkedTemplate(&b.swipe, regions.data(), segments, true, &t);
    ok = ok && BuildChainFeatureMaps(&t, list, 0, maxChains, 0) == FQ_OK && list->count > 0;
    FreeSlideTemplate(&t);
    for (RegionRecord* r : regions) FreeRegionRecord(r);
    FreeTemplateBuilder(&b);
    return ok;
}

int16_t PrintScore(const IndexEntryList& stored, const IndexEntry& live) {
    IndexPlacementList groups;
    EXPECT_EQ(CreateIndexPlacementList(2, &groups), FQ_OK);
    IndexScratch s;
    EXPECT_EQ(PrepareIndexScratch(&live, &s), FQ_OK);
    EXPECT_EQ(IndexScore(&stored, &live, &groups, nullptr, &s), FQ_OK);
    const int16_t score = groups.count > 0 ? groups.data[0].score : kIndexNoMatch;
    FreeIndexScratch(&s);
    FreeIndexPlacementList(&groups);
    return score;
}

TEST(IndexPrints, TheSamePrintScoresLowerThanOthers) {
    const uint32_t seeds[] = {31, 32, 33, 34, 35, 36};
    constexpr int n = sizeof(seeds) / sizeof(seeds[0]);
    std::vector<PrintEntries> prints(n);
    for (int p = 0; p < n; p++) {
        prints[p].ok = MakeEntries(seeds[p], 0, kStoredTop, 3, 2, &prints[p].stored) &&
                       MakeEntries(seeds[p], 1, kLiveTop, 2, 1, &prints[p].live);
        ASSERT_TRUE(prints[p].ok) << seeds[p];
        EXPECT_GT(prints[p].live.data[0].keyPoints.count, 0) << seeds[p];
    }
    int first = 0;
    for (int q = 0; q < n; q++) {
        const int16_t own = PrintScore(prints[q].stored, prints[q].live.data[0]);
        int16_t best = kIndexNoMatch;
        for (int p = 0; p < n; p++)
            if (p != q) best = std::min(best, PrintScore(prints[p].stored, prints[q].live.data[0]));
        std::printf("print %u: own %d, best other %d\n", seeds[q], own, best);
        EXPECT_GE(own, 0);
        EXPECT_LE(own, kIndexNoMatch);
        first += own < best;
    }
    std::printf("own template first for %d of %d prints\n", first, n);
    EXPECT_GE(first * 3, n * 2);
}

// ---- Allocation faults ----------------------------------------------------

void ExpectCleanLoops(support::FaultLoop loop, uint32_t least) {
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_GE(r.refused, least) << r;
    }
}

TEST(IndexFaults, ScratchAndScore) {
    HandEntry live(24, 24, 0, {{10, 10, 100}});
    Bands(&live);
    HandEntry stored(24, 24, 0, {{10, 10, 100}});
    Bands(&stored);
    IndexScratch s;
    FqStatus status = FQ_OK;
    support::FaultLoop loop;
    loop.body = [&] { return (status = PrepareIndexScratch(&live.e, &s)) == FQ_OK; };
    loop.check = [&](const support::FaultRun& r) {
        EXPECT_EQ(status, r.met ? FQ_ERR_NO_MEMORY : FQ_OK);
        if (r.met) {
            EXPECT_EQ(s.overlap.data, nullptr);
            EXPECT_EQ(s.liveGrid.cells.data, nullptr);
        }
        FreeIndexScratch(&s);
    };
    ExpectCleanLoops(loop, 7);

    std::vector<IndexEntry> entries{stored.e, stored.e};
    IndexEntryList list = Borrow(&entries);
    IndexPlacementList groups;
    ASSERT_EQ(CreateIndexPlacementList(2, &groups), FQ_OK);
    ASSERT_EQ(PrepareIndexScratch(&live.e, &s), FQ_OK);
    loop.prep = [&] { groups.count = 0; };
    loop.body = [&] { return (status = IndexScore(&list, &live.e, &groups, nullptr, &s)) == FQ_OK; };
    loop.check = [&](const support::FaultRun& r) {
        EXPECT_EQ(status, r.met ? FQ_ERR_NO_MEMORY : FQ_OK);
        ASSERT_EQ(groups.count, 1);
        if (!r.met) {
            EXPECT_EQ(groups.data[0].score, 0);
        }
    };
    ExpectCleanLoops(loop, 2);
    FreeIndexScratch(&s);
    FreeIndexPlacementList(&groups);
}

}  // namespace
