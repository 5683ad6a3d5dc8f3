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
#include "slide_match.h"
#include "support/fault_loop.h"
#include "template_builder.h"
#include "template_export.h"
#include "template_envelope.h"
#include "template_record.h"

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
        // Placed by their displacements these would overlap by 15 x 20.
        {"a live point outside its map proposes nothing", {{20, 5, 100}}, {{15, 5, 100}}, {}},
        {"a stored point outside its map proposes nothing", {{15, 5, 100}}, {{20, 5, 100}}, {}},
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


// ---- Stored templates and the pre-sort ------------------------------------

using Bytes = std::vector<uint8_t>;

// The configuration the index score reads stored templates with.
struct Builder {
    TemplateBuilder b;
    Builder() { CreateTemplateBuilder(5, 8, 5, 1, 192, 192, 96, kGeometry, 128, 128, 0, &b); }
    ~Builder() { FreeTemplateBuilder(&b); }
};

bool MakePrintTemplate(Builder* b, uint32_t seed, int k, double top, int segments, SlideTemplate* t) {
    return pt::MakePrintTemplate(&b->b.swipe, seed, k, top, segments, t);
}

Bytes Export(const SlideTemplate* t, uint16_t kind = TEMPLATE_KIND_SLIDE) { return pt::ExportPrintTemplate(t, kind); }

// A record wrapped as a slide template as it stands (ExportTemplate refuses
// a record of another version).
Bytes Wrap(const Bytes& record) {
    Bytes out(record.size() + 64);
    ChunkContainer* c = CreateChunkContainer(static_cast<uint32_t>(record.size()), 1);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return Bytes();
    EXPECT_EQ(AppendChunk(c, static_cast<uint32_t>(record.size()), TEMPLATE_KIND_SLIDE, record.data()), FQ_OK);
    uint32_t total = 0;
    EXPECT_EQ(WriteTemplateEnvelope(out.data(), static_cast<uint32_t>(out.size()), ChunkContainerData(c),
                                    ChunkContainerUsed(c), &total, 0),
              FQ_OK);
    FreeChunkContainer(c);
    out.resize(total);
    return out;
}

// The record inside an exported template.
Bytes Unwrapped(const Bytes& exported) {
    Bytes record(TemplateBufferSize());
    uint16_t kind = 0;
    uint32_t length = 0;
    EXPECT_EQ(FCExportToImportTemplate(exported.data(), static_cast<uint32_t>(exported.size()), record.data(),
                                       static_cast<uint32_t>(record.size()), &kind, &length),
              FQ_OK);
    record.resize(length);
    return record;
}

struct List {
    std::vector<const uint8_t*> templates;
    std::vector<uint32_t> lengths;
    TemplateList list{};
    explicit List(const std::vector<const Bytes*>& stored) {
        for (const Bytes* b : stored) {
            templates.push_back(b == nullptr || b->empty() ? nullptr : b->data());
            lengths.push_back(b == nullptr ? 0 : static_cast<uint32_t>(b->size()));
        }
        list = TemplateList{templates.data(), lengths.data(), static_cast<uint16_t>(stored.size()), 0};
    }
};

struct Sorted {
    std::vector<uint16_t> order, weights;
};

Sorted Sort(const SlideTemplate* live, const List& l) {
    Sorted s;
    s.order.assign(l.list.count, 0xEEEE);
    s.weights.assign(l.list.count, 0xEEEE);
    EXPECT_EQ(FGMASortSlideTemplates(live, &l.list, s.order.data(), s.weights.data()), FQ_OK);
    return s;
}

std::vector<uint16_t> Identity(int n) {
    std::vector<uint16_t> v(n);
    for (int i = 0; i < n; i++) v[i] = static_cast<uint16_t>(i);
    return v;
}

// The index score of an exported template against the live template's entry.
FqStatus ScoreExported(const SlideTemplate* live, const Bytes& exported, uint16_t* score) {
    IndexEntryList entries{nullptr, 0, 0};
    EXPECT_EQ(BuildChainFeatureMaps(live, &entries, 0, 1, 0), FQ_OK);
    const Bytes record = Unwrapped(exported);
    IndexScratch s;
    EXPECT_EQ(PrepareIndexScratch(&entries.data[0], &s), FQ_OK);
    const FqStatus status =
        ComputeIndexScore(&entries.data[0], record.data(), static_cast<uint32_t>(record.size()), score, &s);
    FreeIndexScratch(&s);
    FreeIndexEntryList(&entries);
    return status;
}

// Prints of the synthetic finger as stored templates (impression 0, three
// segments) and live templates (impression 1, two segments, lower down).
struct PresortPrints : ::testing::Test {
    static constexpr uint32_t kSeeds[] = {41, 42, 43, 44, 45};
    static constexpr int kPrints = 5;
    static Builder* builder;
    static SlideTemplate stored[kPrints], live[kPrints];
    static Bytes exported[kPrints];
    static bool made;
    static void SetUpTestSuite() {
        builder = new Builder;
        made = true;
        for (int p = 0; p < kPrints; p++) {
            made = made && MakePrintTemplate(builder, kSeeds[p], 0, kStoredTop, 3, &stored[p]) &&
                   MakePrintTemplate(builder, kSeeds[p], 1, kLiveTop, 2, &live[p]);
            if (made) exported[p] = Export(&stored[p]);
        }
    }
    static void TearDownTestSuite() {
        for (int p = 0; p < kPrints; p++) {
            FreeSlideTemplate(&stored[p]);
            FreeSlideTemplate(&live[p]);
        }
        delete builder;
    }
    void SetUp() override { ASSERT_TRUE(made); }
};
Builder* PresortPrints::builder = nullptr;
SlideTemplate PresortPrints::stored[kPrints];
SlideTemplate PresortPrints::live[kPrints];
Bytes PresortPrints::exported[kPrints];
bool PresortPrints::made = false;

TEST_F(PresortPrints, NoSlideTemplateKeepsTheListOrder) {
    const Bytes other = Export(&stored[0], 4278);
    Bytes damaged = exported[1];
    damaged[40] ^= 1;  // the payload's check value no longer holds
    const Bytes cut(exported[2].begin(), exported[2].begin() + 40);
    List l({&other, &damaged, nullptr, &cut});
    const Sorted s = Sort(&live[0], l);
    EXPECT_EQ(s.order, Identity(4));
    EXPECT_EQ(s.weights, std::vector<uint16_t>(4, 0));
    // An empty list and a missing live template.
    List none({});
    EXPECT_EQ(FGMASortSlideTemplates(&live[0], &none.list, nullptr, nullptr), FQ_OK);
    List one({&exported[0]});
    uint16_t order = 9, weight = 9;
    EXPECT_EQ(FGMASortSlideTemplates(nullptr, &one.list, &order, &weight), FQ_OK);
    EXPECT_EQ(order, 0);
    EXPECT_EQ(weight, 0);
}

TEST_F(PresortPrints, WeightsAndOtherKindsLast) {
    // The live template is stored template 0 itself: score 0, weight 102.
    // Another impression of the same print scores between.
    const Bytes impression = Export(&live[0]);
    uint16_t own = 9999, otherScore = 9999;
    ASSERT_EQ(ScoreExported(&stored[0], exported[0], &own), FQ_OK);
    ASSERT_EQ(ScoreExported(&stored[0], impression, &otherScore), FQ_OK);
    EXPECT_EQ(own, 0);
    EXPECT_GT(otherScore, 0);
    EXPECT_LT(otherScore, 1013);
    const Bytes otherKind = Export(&stored[2], 4278), otherKind2 = Export(&stored[3], 1);
    // A slide template whose record the reader refuses (version 406) keeps
    // 1024, reported as 1023: weight 0, behind the scored ones, ahead of
    // other kinds.
    Bytes record = Unwrapped(exported[4]);
    record[6] = 406 >> 8;
    record[7] = 406 & 0xFF;
    const Bytes refused = Wrap(record);
    uint16_t untouched = 777;
    EXPECT_NE(ScoreExported(&stored[0], refused, &untouched), FQ_OK);
    EXPECT_EQ(untouched, 777);
    List l({&otherKind, &refused, &impression, &otherKind2, &exported[0]});
    // The passes: slide templates to the front in list order, scored.
    asTemplateIndexInfo info[5];
    uint16_t valid = 0;
    ASSERT_EQ(ScoreTemplateIndex(&stored[0], &l.list, info, &valid), FQ_OK);
    ASSERT_EQ(valid, 3);
    const uint16_t expected[3][2] = {{1, 1023}, {2, otherScore}, {4, 0}};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(info[k].uwIndex, expected[k][0]) << k;
        EXPECT_EQ(info[k].uwIndexScore, expected[k][1]) << k;
    }
    for (int k = 3; k < 5; k++) EXPECT_EQ(info[k].uwIndexScore, 1024) << k;
    const Sorted s = Sort(&stored[0], l);
    ASSERT_EQ(s.order.size(), 5u);
    EXPECT_EQ(s.order[0], 4);
    EXPECT_EQ(s.weights[0], 102);
    EXPECT_EQ(s.order[1], 2);
    EXPECT_EQ(s.weights[1], (1024 - otherScore) / 10);
    EXPECT_EQ(s.order[2], 1);
    EXPECT_EQ(s.weights[2], 0);
    // The other kinds last, in either order.
    EXPECT_EQ(std::min(s.order[3], s.order[4]), 0);
    EXPECT_EQ(std::max(s.order[3], s.order[4]), 3);
    EXPECT_EQ(s.weights[3], 0);
    EXPECT_EQ(s.weights[4], 0);
}

TEST_F(PresortPrints, AnUnwrapThatFailsLeavesTheListOrder) {
    // A slide chunk larger than the template buffer: the probe takes it,
    // the unwrap for scoring cannot.
    Bytes record = Unwrapped(exported[0]);
    record.resize(TemplateBufferSize() + 1, 0);
    const Bytes big = Wrap(record);
    List l({&exported[1], &big, &exported[0]});
    const Sorted s = Sort(&stored[0], l);
    EXPECT_EQ(s.order, Identity(3));
    EXPECT_EQ(s.weights, std::vector<uint16_t>(3, 0));
    List fine({&exported[1], &exported[0]});
    EXPECT_EQ(Sort(&stored[0], fine).order, (std::vector<uint16_t>{1, 0}));
}

TEST_F(PresortPrints, TheOwnTemplateComesFirst) {
    int first = 0;
    for (int q = 0; q < kPrints; q++) {
        // The own template somewhere in the middle of the list.
        std::vector<const Bytes*> stored;
        for (int p = 0; p < kPrints; p++) stored.push_back(&exported[(q + 2 + p) % kPrints]);
        List l(stored);
        const Sorted s = Sort(&live[q], l);
        const int own = (kPrints - 2 + kPrints) % kPrints;
        std::printf("print %u: order", kSeeds[q]);
        for (int k = 0; k < kPrints; k++) std::printf(" %d (%d)", s.order[k], s.weights[k]);
        std::printf("%s\n", s.order[0] == own ? "  own first" : "");
        first += s.order[0] == own;
        // Every template is listed once.
        std::vector<uint16_t> sorted = s.order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, Identity(kPrints));
        for (int k = 0; k + 1 < kPrints; k++) EXPECT_GE(s.weights[k], s.weights[k + 1]);
    }
    std::printf("own template first for %d of %d prints\n", first, kPrints);
    EXPECT_GE(first * 5, kPrints * 3);
}

TEST_F(PresortPrints, EveryAllocationRefused) {
    // Stored template 0 scored against itself, behind a template of another
    // kind: without faults the order is 1, 0 with weights 102, 0.
    const Bytes otherKind = Export(&stored[2], 4278);
    List l({&otherKind, &exported[0]});
    const Sorted reference = Sort(&stored[0], l);
    ASSERT_EQ(reference.order, (std::vector<uint16_t>{1, 0}));
    ASSERT_EQ(reference.weights, (std::vector<uint16_t>{102, 0}));
    Sorted s;
    support::FaultLoop loop;
    loop.prep = [&] {
        s.order.assign(2, 0xEEEE);
        s.weights.assign(2, 0xEEEE);
    };
    loop.body = [&] {
        EXPECT_EQ(FGMASortSlideTemplates(&stored[0], &l.list, s.order.data(), s.weights.data()), FQ_OK);
        return s.order == reference.order;
    };
    // A refusal leaves the list order with weights 0, unless the library
    // absorbs it (the singular-point search falls back to corner points):
    // then the result is the one without faults.
    uint32_t listOrder = 0, absorbed = 0;
    loop.check = [&](const support::FaultRun& r) {
        if (r.met && s.order == Identity(2)) {
            EXPECT_EQ(s.weights, std::vector<uint16_t>(2, 0));
            listOrder++;
            return;
        }
        EXPECT_EQ(s.order, reference.order);
        EXPECT_EQ(s.weights, reference.weights);
        absorbed += r.met;
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_GE(r.refused, 20u) << r;
    }
    std::printf("refusals: %u leave the list order, %u absorbed\n", listOrder, absorbed);
    EXPECT_GT(listOrder, 20u);

    // ComputeIndexScore alone: the reader's or its own refusals, the score
    // untouched.
    IndexEntryList entries{nullptr, 0, 0};
    ASSERT_EQ(BuildChainFeatureMaps(&stored[0], &entries, 0, 1, 0), FQ_OK);
    const Bytes record = Unwrapped(exported[1]);
    const uint32_t length = static_cast<uint32_t>(record.size());
    IndexScratch scratch;
    ASSERT_EQ(PrepareIndexScratch(&entries.data[0], &scratch), FQ_OK);
    uint16_t expected = 0;
    ASSERT_EQ(ComputeIndexScore(&entries.data[0], record.data(), length, &expected, &scratch), FQ_OK);
    uint16_t score = 0;
    FqStatus status = FQ_OK;
    support::FaultLoop one;
    one.prep = [&] { score = 4321; };
    one.body = [&] {
        return (status = ComputeIndexScore(&entries.data[0], record.data(), length, &score, &scratch)) == FQ_OK;
    };
    one.check = [&](const support::FaultRun& r) {
        EXPECT_EQ(status, r.met ? FQ_ERR_NO_MEMORY : FQ_OK);
        EXPECT_EQ(score, r.met ? 4321 : expected);
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(one, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_GE(r.refused, 10u) << r;
    }
    FreeIndexScratch(&scratch);
    FreeIndexEntryList(&entries);
}

}  // namespace
