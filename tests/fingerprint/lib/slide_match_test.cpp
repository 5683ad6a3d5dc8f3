// Slide templates built from swipes and compared: the segments and links
// of a built template (hand-made slot sets and swipes captured through
// "FGS1:"), the guest segments offered and skipped, the reset of a weak
// chain, genuine and impostor chains, and every allocation refused in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "captured_swipes.h"
#include "fq_memory.h"
#include "images.h"
#include "print_regions.h"
#include "slide_match.h"
#include "support/fault_loop.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;
using platform::faults::Point;

namespace {

// A plain matcher setup shared by the tests: templates of 192 columns by 96 rows, with the second
// argument 0 asking for regions without patches. Only the number of segments varies: 5 by default,
// 8 for the long guest in the MatchGuestSegments test.
MatcherConfig PlainConfig(uint16_t segments = 5) {
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    SetupMatcherConfig(segments, 0, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

// Walks the capacity and tests each pointer, so records are found even when the list has gaps
// between them.
int CountPairs(const PtrArray& list) {
    int n = 0;
    for (int i = 0; i < list.capacity; i++) n += list.data[i] != nullptr;
    return n;
}

// The edge number the graph returns is also the index into the template's pairs, so one lookup
// gives the link's record. A negative number means the two nodes are not linked, and the result is
// null. Callers pass the earlier strip as a, which is the order the records keep in nodeA and
// nodeB.
const PairRecord* EdgeRecord(const SlideTemplate& t, int a, int b) {
    const int16_t e = FindGraphEdge(&t.graph, uint16_t(a), uint16_t(b));
    return e < 0 ? nullptr : static_cast<const PairRecord*>(t.pairs.data[e]);
}

// After a comparison the host holds neither a guest node nor its records.
void ExpectHostCleared(const SlideTemplate& t) {
    // Nodes below ownCount belong to the host itself. Those from ownCount up are places for guest
    // segments during a comparison, so both the slot and the graph node there must be null again,
    // or the next comparison would start with an old guest.
    for (int i = t.ownCount; i < t.nodeCount; i++) {
        EXPECT_EQ(NodeSlot(&t, int16_t(i)), nullptr) << i;
        EXPECT_EQ(t.graph.nodes.data[i], nullptr) << i;
    }
    EXPECT_EQ(CountPairs(t.bestPairs), 0);
    EXPECT_EQ(t.candidates.count, 0);
}

// A slot set holding `rows` rows of impression k of print seed per slot,
// from print row y0 on, one strip under the other.
struct SlotSet {
    // Slots go into the set's own list as they are added, and the struct frees nothing but the
    // set. A test can therefore leave early on a failed assertion without cleaning up.
    ReconstructionSet set;
    SlotSet() { EXPECT_EQ(InitReconstructionSet(&set), FQ_OK); }
    ~SlotSet() { FreeReconstructionSet(&set); }
    // With rows 0 the slot is added without an image, which stands for an empty strip. The flag
    // `continues` speaks of the following slot: set on slot i, it links i to i + 1, so the last
    // slot of a piece carries 0.
    SlotImage* Add(uint32_t seed, int k, double y0, int16_t rows, int16_t column = 0, uint32_t continues = 1,
                   int16_t quality = 0) {
        SlotImage* s = static_cast<SlotImage*>(MemAlloc(sizeof(SlotImage)));
        InitSlotImage(s);
        if (rows > 0) {
            sensor::Impression im(sensor::SharedPrint(seed), pr::Params(seed, k));
            EXPECT_EQ(CreateGreyImage(192, rows, 1, &s->image), FQ_OK);
            // Rendering starts `column` columns further right, the same offset that goes into
            // stripColumn below. Pixels and recorded column so agree, and a link's dx describes a
            // real shift in the print.
            const std::vector<uint8_t> px = im.RenderGrey(pr::kX0 + column, y0, 192, rows);
            std::memcpy(s->image.pixels, px.data(), px.size());
        }
        s->stripColumn = column;
        s->continuesStrip = continues;
        s->quality = quality;
        set.slots.data[set.slots.count++] = s;
        return s;
    }
    SlotImage* Slot(int i) { return static_cast<SlotImage*>(set.slots.data[i]); }
};

// ------------------------------------------------------------ building

TEST(BuildFromSwipe, SlotsSegmentsAndLinks) {
    // Expected poses come from the table itself. For columns 0, 2, 5 and rows 96, 96, 60 the links
    // are 0-1 with dx 2, dy 96 and 1-2 with dx 3, dy 96; the live case gives dx -3.
    struct Case {
        const char* name;
        uint32_t kind;
        std::vector<int16_t> rows;       // per slot
        std::vector<int16_t> columns;    // per slot
        std::vector<uint32_t> continues;
        int filled;
        std::vector<std::pair<int, int>> links;
    } cases[] = {
        {"three strips of one piece", 1, {96, 96, 60}, {0, 2, 5}, {1, 1, 0}, 3, {{0, 1}, {1, 2}}},
        {"a break after the first", 1, {96, 96}, {0, 0}, {0, 0}, 2, {}},
        {"a first slot of 7 rows gives nothing", 1, {7, 96}, {0, 0}, {1, 0}, 0, {}},
        {"an empty slot ends the segments", 1, {96, 0, 96}, {0, 0, 0}, {1, 1, 0}, 1, {}},
        {"live", 0, {96, 96}, {0, -3}, {1, 0}, 2, {{0, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SlotSet s;
        // Strips start 96 print rows apart whatever height the case gives them: 150, 246, 342. A
        // short or empty slot therefore does not move the ones after it.
        for (size_t i = 0; i < k.rows.size(); i++)
            s.Add(7, 0, 150 + 96.0 * double(i), k.rows[i], k.columns[i], k.continues[i]);
        MatcherConfig c = PlainConfig();
        SlideTemplate t;
        MatchResult r;
        ASSERT_EQ(BuildLiveTemplate(&s.set, &c, k.kind, &t, &r), FQ_OK);
        // Kind 0 is the live template and moves the config to stage 1; kind 1 leaves it at 0. The
        // config is made anew for each case, so no stage carries over.
        EXPECT_EQ(c.stage, k.kind == 0 ? 1u : 0u);
        EXPECT_EQ(t.width, 192);
        EXPECT_EQ(t.height, 96);
        EXPECT_EQ(t.swipeCount, 1);
        EXPECT_EQ(t.name[0], 0);
        EXPECT_EQ(FilledSegmentCount(&t), k.filled);
        EXPECT_EQ(t.filledCount, k.filled);
        for (int i = 0; i < k.filled; i++) {
            ASSERT_NE(NodeSlot(&t, int16_t(i)), nullptr);
            EXPECT_EQ(NodeSlot(&t, int16_t(i))->name[0], '0' + i);
            // After the build a slot must hold no object: the template owns the segments, and both
            // the template and the slot set are freed at the end of the case.
            EXPECT_EQ(s.Slot(i)->segmentObject, nullptr);
        }
        // Counting the records over the whole capacity catches links that the table does not list;
        // the loop below only proves that the listed ones exist.
        int edges = 0;
        for (int e = 0; e < t.pairs.capacity; e++) edges += t.pairs.data[e] != nullptr;
        EXPECT_EQ(edges, int(k.links.size()));
        for (auto [a, b] : k.links) {
            const PairRecord* p = EdgeRecord(t, a, b);
            ASSERT_NE(p, nullptr) << a << "-" << b;
            EXPECT_EQ(p->nodeA, a);
            EXPECT_EQ(p->nodeB, b);
            EXPECT_EQ(p->hypothesis->pose.angle, 0);
            EXPECT_EQ(p->hypothesis->pose.dx, k.columns[b] - k.columns[a]);
            // The lower strip begins where the upper one ends, so dy is the height of the upper
            // strip, not of the lower.
            EXPECT_EQ(p->hypothesis->pose.dy, k.rows[a]);
            EXPECT_EQ(p->hypothesis->tolerance.angle, 8);
            EXPECT_EQ(p->hypothesis->tolerance.dx, 10);
            EXPECT_EQ(p->hypothesis->tolerance.dy, 10);
        }
        EXPECT_EQ(t.merged, 0u);
        EXPECT_EQ(t.chosenComponentArea, t.bestComponentArea);
        // A build of kind 1 reports itself as a match whose last segment is the last filled one: 2
        // for three segments, and -1 when nothing was filled. The origin then carries the size and
        // area of the template's best component. Kind 0 leaves the result unmatched and sets only
        // the flag.
        if (k.kind == 1) {
            EXPECT_EQ(r.matched, 1u);
            EXPECT_EQ(r.firstSegment, -1);
            EXPECT_EQ(r.lastSegment, k.filled - 1);
            int16_t size = 0, area = 0;
            GetResultOrigin(&r, &size, &area);
            EXPECT_EQ(size, t.bestComponentSize);
            EXPECT_EQ(area, t.bestComponentArea);
        } else {
            EXPECT_EQ(r.matched, 0u);
            EXPECT_EQ(r.lastSegment, -1);
            EXPECT_EQ(r.flag, 1);
        }
        FreeSlideTemplate(&t);
    }
}

// The expected values combine the two strips by root of squares: q is the root of qa² + qb², v the
// root of spanA + spanB. Then dx is 7·q·v / 7200 and dy is 10·q·v / 7200, rounded down. For 6, 8,
// 20000, 30000: q 10, v 223, so 15610 / 7200 gives 2 and 22300 / 7200 gives 3. With a quality
// present, the angle in these rows goes with dy alone: 9 for 96 rows, 4 for 40.
TEST(BuildFromSwipe, LinkToleranceFromQualityAndSpans) {
    struct Case {
        int16_t qa, qb;
        int32_t spanA, spanB;
        int16_t dy;
        Pose expect;
    } cases[] = {
        {0, 0, 5000, 5000, 96, {8, 10, 10}},     // no quality: the defaults
        {0, 3, 900, 1600, 96, {9, 0, 0}},        // q 3, v 50: 1050 / 7200 and 1500 / 7200
        {3, 4, 900, 1600, 40, {4, 0, 0}},        // q 5: 1750 / 7200, 2500 / 7200
        {20, 20, 900000, 900000, 96, {9, 10, 14}},  // quality over 10 counts as 10; the caps
        {6, 8, 20000, 30000, 96, {9, 2, 3}},     // q 10, v 223: 15610 / 7200, 22300 / 7200
    };
    // The fourth row shows the caps: even with q held at 10, v is 1341, so dx would be 13 and dy
    // 18, and they end at 10 and 14.
    for (const Case& k : cases) {
        const Pose t = LinkTolerance(k.qa, k.qb, k.spanA, k.spanB, k.dy);
        EXPECT_EQ(t.angle, k.expect.angle) << k.qa << "," << k.qb;
        EXPECT_EQ(t.dx, k.expect.dx) << k.qa << "," << k.qb;
        EXPECT_EQ(t.dy, k.expect.dy) << k.qa << "," << k.qb;
    }
    // The qualities reach the link of a built template.
    SlotSet s;
    s.Add(7, 0, 150, 96, 0, 1, 6);
    s.Add(7, 0, 246, 96, 0, 0, 8);
    MatcherConfig c = PlainConfig();
    SlideTemplate t;
    ASSERT_EQ(BuildLiveTemplate(&s.set, &c, 1, &t, nullptr), FQ_OK);
    const PairRecord* p = EdgeRecord(t, 0, 1);
    ASSERT_NE(p, nullptr);
    // The spans depend on the rendered print, so the expected tolerance is computed from the
    // template's own nodes instead of being written down.
    const Pose expect = LinkTolerance(6, 8, NodeObject(&t, 0)->spanSquared, NodeObject(&t, 1)->spanSquared, 96);
    EXPECT_EQ(p->hypothesis->tolerance.angle, expect.angle);
    EXPECT_EQ(p->hypothesis->tolerance.dx, expect.dx);
    EXPECT_EQ(p->hypothesis->tolerance.dy, expect.dy);
    // An angle of 9 differs from the default 8. Without this check, a build that dropped the
    // qualities could only be noticed through the dx and dy of the print.
    EXPECT_EQ(expect.angle, 9);
    FreeSlideTemplate(&t);
}

TEST(BuildFromSwipe, ASlotsOwnObjectIsTakenOver) {
    SlotSet s;
    s.Add(7, 0, 150, 96);
    SlotImage* second = s.Add(7, 0, 246, 96, 0, 0);
    MatcherConfig c = PlainConfig();
    void* own = nullptr;
    // Made with kind 1, the same kind the build below uses, since the object goes into that
    // template as it is.
    ASSERT_EQ(CreateSegmentObject(&c, 0, 1, second, &own), FQ_OK);
    ASSERT_NE(own, nullptr);
    second->segmentObject = own;
    SlideTemplate t;
    ASSERT_EQ(BuildLiveTemplate(&s.set, &c, 1, &t, nullptr), FQ_OK);
    // The same pointer proves that the object was moved and not made again. The slot must then let
    // go of it, or the template and the slot set would both free it.
    EXPECT_EQ(SegmentObject(&t, 1), own);
    EXPECT_EQ(second->segmentObject, nullptr);
    FreeSlideTemplate(&t);
}

// A strip shorter than the template's rows: the object is made over the
// strip's rows and background below them, nothing read past the strip (the
// sanitizers watch); inside the strip it is the object of the same rows in
// a full-height image.
TEST(BuildFromSwipe, AShortStripIsNotReadPastItsEnd) {
    // Plain regions, patched regions, and the patch sets that keep a copy
    // of the whole image.
    // The strip's area its own 41 rows, or still those of a whole strip.
    for (int16_t areaRows : {41, 96})
    for (uint32_t patches : {0u, 1u, 2u})
    for (uint32_t kind : {0u, 1u}) {
        SCOPED_TRACE(kind);
        SCOPED_TRACE(areaRows);
        SCOPED_TRACE(patches);
        SlotSet s;
        SlotImage* slot = s.Add(9, 0, 200, 41, 0, 0);
        // Row limits are inclusive: 40 for the strip's own 41 rows, 95 for a whole strip. In the
        // second case area and window claim 55 rows that the pixel buffer does not have, which is
        // the case that tempts a read past its end.
        slot->image.area.y1 = int16_t(areaRows - 1);
        slot->image.window.y1 = int16_t(areaRows - 1);
        MatcherConfig c;
        const int16_t geometry[2] = {128, 8};
        SetupMatcherConfig(5, patches != 0 ? 1 : 0, 192, 192, 96, geometry, 128, 128, 0, &c);
        // Setting the second selector to 0 picks the patch set that keeps a copy of the whole
        // image, so the copy too has to stop at row 41.
        if (patches == 2) c.secondSelector = 0;
        void* object = nullptr;
        ASSERT_EQ(CreateSegmentObject(&c, 0, kind, slot, &object), FQ_OK);
        ASSERT_NE(object, nullptr);
        // The same rows in a full image of 96 rows.
        GreyImage full;
        ASSERT_EQ(CreateGreyImage(192, 96, 1, &full), FQ_OK);
        // Grey 128 is the background expected below the strip, so the reference has the same
        // content there as the object made from the short strip.
        FillGreyImage(128, &full);
        std::memcpy(full.pixels, slot->image.pixels, 192 * 41);
        // The area is 128 columns wide and centred in 192, columns 32 to 159, and takes whole
        // steps of 8 rows: 41 rows give 40, so y1 is 39; 96 rows give y1 95.
        full.area = Rect16{32, 0, 159, int16_t(areaRows / 8 * 8 - 1)};
        full.window = slot->image.window;
        void* expect = kind != 0 ? CreateFirstTemplate(&c, &full) : CreateSecondTemplate(&c, &full);
        ASSERT_NE(expect, nullptr);
        // Each kind has its own selector, and the object must be read with the one it was made
        // with.
        const uint32_t sel = kind != 0 ? c.firstSelector : c.secondSelector;
        const RegionRecord* a = GetTemplateObject(&c, sel, object);
        const RegionRecord* b = GetTemplateObject(&c, sel, expect);
        EXPECT_EQ(a->cellCount, b->cellCount);
        // Two empty objects would also compare equal, so the comparison counts only when cells
        // were found.
        EXPECT_GT(a->cellCount, 0);
        EXPECT_EQ(a->mask.rows, b->mask.rows);
        EXPECT_EQ(a->mask.cols, b->mask.cols);
        EXPECT_EQ(std::memcmp(a->mask.data, b->mask.data, size_t(a->mask.rows) * size_t(a->mask.cols)), 0);
        // Freeing follows the creator: the first template kind and the second have separate
        // release functions.
        for (void* o : {object, expect}) {
            if (kind != 0) FreeTemplateObject(&c, 0, o);
            else FreeSecondTemplate(&c, o);
        }
        ClearGreyImage(&full);
    }
}

// ------------------------------------------------------------ offering guest segments

TEST(CountTopTriples, TheFiveMostSimilarTriplesInTheLibrarysOrder) {
    // The first field packs both indices: 203 is host segment 3 against guest segment 2. In the
    // second case the value 9 is the sixth best and drops out, so guest 2 gets all five counts and
    // guest 0 none.
    struct Case {
        const char* name;
        std::vector<Triple16> triples;  // {host j + 100 x guest i, shift, similarity}
        std::vector<int16_t> counts;    // per guest node 0..5
    } cases[] = {
        {"fewer than five", {{0, 0, 50}, {101, 0, 70}, {100, 0, 20}}, {1, 2, 0, 0, 0, 0}},
        {"one guest takes them all", {{0, 0, 9}, {200, 0, 90}, {201, 0, 80}, {202, 0, 70}, {203, 0, 60}, {204, 0, 50}},
         {0, 0, 5, 0, 0, 0}},
        // The exchange sort swaps the later 9 to the front and the first 5
        // to its place: guest 0 drops out, where a stable sort keeps it.
        {"equal values", {{0, 0, 5}, {100, 0, 5}, {200, 0, 5}, {300, 0, 5}, {400, 0, 5}, {500, 0, 9}},
         {0, 1, 1, 1, 1, 1}},
        {"none", {}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TripleArray t;
        ASSERT_EQ(CreateTripleArray(10, &t), FQ_OK);
        for (const Triple16& v : k.triples) t.data[t.count++] = v;
        I16Array counts;
        ASSERT_EQ(CreateI16Array(6, &counts), FQ_OK);
        CountTopTriples(&t, &counts);
        EXPECT_EQ(std::vector<int16_t>(counts.data, counts.data + counts.count), k.counts);
        FreeI16Array(&counts);
        FreeTripleArray(&t);
    }
}

// A template of rendered regions of impression k of print seed, one under
// the other from print row y0, linked as consecutive strips.
bool RenderedTemplate(MatcherConfig* c, uint32_t kind, uint32_t seed, int k, double y0, int segments,
                      SlideTemplate* t, double step = 96) {
    // Segments are made one by one and added in order. AddSegmentObject must return i, since the
    // links name their ends by that number.
    if (PrepareSlideTemplate(c, kind, t) != FQ_OK) return false;
    for (int i = 0; i < segments; i++) {
        SlotSet s;
        void* o = nullptr;
        if (CreateSegmentObject(c, 0, kind, s.Add(seed, k, y0 + step * i, 96), &o) != FQ_OK || o == nullptr) return false;
        if (AddSegmentObject(o, t) != i) return false;
        if (i == 0) continue;
        MatchHypothesis h;
        InitHypothesis(&h);
        // The link says 96 rows even when `step` is 0. The eight copies of one segment are thus
        // linked as if they were consecutive strips, although they show the same rows.
        h.pose = Pose{0, 0, 96};
        h.tolerance = kDefaultLinkTolerance;
        PairRecord r{&h, int16_t(i - 1), int16_t(i)};
        int16_t id = -1;
        if (AddPairRecord(t, &r, &id) != FQ_OK || id < 0) return false;
    }
    return true;
}

// The test works out from the similarities which guest segments should be tried and in what order,
// then compares that with the list MatchGuestSegments records. The two must agree entry by entry,
// including the number of triples naming each segment.
TEST(MatchGuestSegments, OnlyFiveGuestSegmentsAndOnlyThoseTheTopTriplesName) {
    struct Case {
        const char* name;
        uint32_t guestSeed;
        double step;    // print rows between guest segments
        bool accepted;  // the search stops at the first accepted chain
        size_t skips;   // of the first five
    } cases[] = {
        {"another print", 57, 96, false, 1},
        {"the same print", 23, 96, true, 1},
        // Equal similarities: the first five take the five top triples.
        {"eight copies of one segment", 57, 0, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MatcherConfig hc = PlainConfig(), gc = PlainConfig(8);
        SlideTemplate host, guest;
        ASSERT_TRUE(RenderedTemplate(&hc, 1, 23, 0, 100, 5, &host));
        ASSERT_TRUE(RenderedTemplate(&gc, 0, k.guestSeed, 1, 60, 8, &guest, k.step));
        SetPatchScoring(0, 1, &hc);
        // What the comparison offers: the guest segments by their best
        // similarity, each with the count of top-five triples naming it.
        TripleArray triples;
        PairArray tops;
        I16Array counts;
        // One triple for each guest and host segment: 8 guests by 5 hosts make 40, and `tops`
        // holds one pair per guest.
        ASSERT_EQ(CreateTripleArray(8 * 5, &triples), FQ_OK);
        ASSERT_EQ(CreatePairArray(8, &tops), FQ_OK);
        ASSERT_EQ(CreateI16Array(guest.nodeCount, &counts), FQ_OK);
        CompareTemplateSegments(&host, &guest, &triples, &tops);
        ASSERT_EQ(tops.count, 8);
        ASSERT_EQ(triples.count, 40);
        // The five triples of guest i lie at 5i to 5i + 4, best similarity first. The order is
        // checked before CountTopTriples, which works on the same array.
        for (int i = 0; i < 8; i++)
            for (int j = 0; j + 1 < 5; j++) EXPECT_GE(triples.data[5 * i + j].third, triples.data[5 * i + j + 1].third);
        CountTopTriples(&triples, &counts);
        SortPairsDescending(&tops);
        std::vector<std::pair<int, int>> offered, skipped;
        // Of the five guests with the best similarity, those that no top triple names are skipped.
        // The counts add up to five, so one skip means that four segments share five triples and
        // one of them is named twice.
        for (int i = 0; i < 5; i++)
            (counts.data[tops.data[i].first] > 0 ? offered : skipped)
                .push_back({tops.data[i].first, counts.data[tops.data[i].first]});
        // No segment after the first five is named (a tie could name one,
        // the sorts' order keeps them among the five).
        for (int i = 5; i < 8; i++) EXPECT_EQ(counts.data[tops.data[i].first], 0);
        EXPECT_EQ(skipped.size(), k.skips);
        SegmentHypothesis chain;
        ASSERT_EQ(InitSegmentHypothesisWith(15, &chain), FQ_OK);
        PairArray tried;
        ASSERT_EQ(CreatePairArray(8, &tried), FQ_OK);
        // The matching may change minSegments of the host's config while it runs, but must put it
        // back, as the config is used again for later comparisons.
        const int16_t minSegments = hc.minSegments;
        ASSERT_EQ(MatchGuestSegments(&host, &guest, &chain, nullptr, &tried), FQ_OK);
        EXPECT_EQ(hc.minSegments, minSegments);
        ExpectHostCleared(host);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < tried.count; i++) got.push_back({tried.data[i].first, tried.data[i].second});
        std::printf("%s: %zu offered, %zu skipped, %zu tried, chain %d\n", k.name, offered.size(), skipped.size(),
                    got.size(), chain.hypothesis.score);
        if (k.accepted) {
            ASSERT_GE(got.size(), 1u);
            EXPECT_TRUE(MeetsAcceptThreshold(&chain.hypothesis, &hc));
            // How many guests are tried before a chain is accepted is not fixed, so the tried ones
            // are compared with the same number of entries from the front of the offered list.
            const std::vector<std::pair<int, int>> first(offered.begin(), offered.begin() + long(got.size()));
            EXPECT_EQ(got, first);
        } else {
            // Without an accepted chain the search must go through the whole offered list.
            EXPECT_EQ(got, offered);
            EXPECT_FALSE(MeetsAcceptThreshold(&chain.hypothesis, &hc));
        }
        FreePairArray(&tried);
        ReleaseSegmentHypothesis(&chain);
        FreeI16Array(&counts);
        FreePairArray(&tops);
        FreeTripleArray(&triples);
        FreeSlideTemplate(&host);
        FreeSlideTemplate(&guest);
    }
}

TEST(MatchTemplates, TheRejectFloorDecidesTheReset) {
    // A genuine pair: reset when the floor (threshold column 4) is raised
    // above its score, refined when only the accept value (column 5) is.
    struct Case {
        const char* name;
        int16_t floor, accept;  // 0: the table's
        bool reset;
    } cases[] = {{"the table's", 0, 0, false}, {"floor raised", 10000, 0, true}, {"accept raised", 0, 10000, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MatcherConfig hc = PlainConfig(), gc = PlainConfig();
        SlideTemplate host, guest;
        ASSERT_TRUE(RenderedTemplate(&hc, 1, 23, 0, 100, 2, &host));
        // The host covers print rows 100 to 291 and the guest 140 to 331, so they share 152 rows
        // but no segment lines up exactly with another.
        ASSERT_TRUE(RenderedTemplate(&gc, 0, 23, 1, 140, 2, &guest));
        // Changed after the template was built, and still effective: MatchTemplates gets no
        // config, so it reads the limits through the host template, which refers to `hc`. The
        // config must therefore outlive the template.
        if (k.floor != 0) hc.thresholdBlock[0][4] = k.floor;
        if (k.accept != 0) hc.thresholdBlock[0][5] = k.accept;
        SegmentHypothesis chain;
        ASSERT_EQ(InitSegmentHypothesisWith(15, &chain), FQ_OK);
        ASSERT_EQ(MatchTemplates(&host, &guest, 1, &chain, nullptr), FQ_OK);
        ExpectHostCleared(host);
        if (k.reset) {
            EXPECT_EQ(chain.hypothesis.score, 0);
            EXPECT_EQ(chain.firstSegment, -1);
            EXPECT_EQ(chain.subHypotheses.count, 0);
        } else {
            // With only the accept value raised to 10000 the chain is not accepted, yet it passes
            // the table's floor and is refined, with an entry for each of the guest's two
            // segments.
            EXPECT_GT(chain.hypothesis.score, RejectFloor(&hc));
            EXPECT_EQ(chain.subHypotheses.count, 2);
            EXPECT_GE(chain.firstSegment, 0);
        }
        ReleaseSegmentHypothesis(&chain);
        FreeSlideTemplate(&host);
        FreeSlideTemplate(&guest);
    }
}

TEST(MatchTemplates, MergeMatchResults) {
    MatchResult src, dst;
    InitMatchResult(&src);
    InitMatchResult(&dst);
    dst.firstSegment = 3;
    dst.lastSegment = 4;
    SetResultOrigin(&dst, 2, 300);
    MergeMatchResults(&src, &dst);  // nothing set in src: dst stays
    EXPECT_EQ(dst.firstSegment, 3);
    EXPECT_EQ(dst.lastSegment, 4);
    int16_t size = 0, area = 0;
    GetResultOrigin(&dst, &size, &area);
    EXPECT_EQ(area, 300);
    src.firstSegment = 1;
    src.matched = 1;
    src.extent = 1;
    SetResultOrigin(&src, 3, 410);
    MergeMatchResults(&src, &dst);
    // Fields merge one by one: src sets a first segment, so 1 replaces 3, but its last segment is
    // still unset and the 4 of dst stays.
    EXPECT_EQ(dst.firstSegment, 1);
    EXPECT_EQ(dst.lastSegment, 4);
    EXPECT_EQ(dst.matched, 1u);
    EXPECT_EQ(dst.extent, 1u);
    GetResultOrigin(&dst, &size, &area);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(area, 410);
}

// ------------------------------------------------------------ refused allocations

TEST(SlideMatchFaults, BuildLiveTemplateRefusedInTurn) {
    SlotSet s;
    s.Add(7, 0, 150, 96);
    s.Add(7, 0, 246, 96);
    s.Add(7, 0, 342, 50, 0, 0);
    for (uint32_t kind : {0u, 1u}) {
        SCOPED_TRACE(kind);
        MatcherConfig c = PlainConfig();
        SlideTemplate t;
        MatchResult r;
        FqStatus status = FQ_OK;
        support::FaultLoop loop;
        loop.body = [&] {
            status = BuildLiveTemplate(&s.set, &c, kind, &t, &r);
            // A run counts as complete only with all three segments and both links, so a build
            // that returns FQ_OK but lost a link to a refused allocation is not taken for a full
            // one.
            return status == FQ_OK && FilledSegmentCount(&t) == 3 && EdgeRecord(t, 0, 1) && EdgeRecord(t, 1, 2);
        };
        uint32_t reported = 0;
        loop.check = [&](const support::FaultRun& run) {
            EXPECT_TRUE(status == FQ_OK || status == FQ_ERR_PARAM) << status;
            if (run.met && status != FQ_OK) reported++;
            // The template is freed after failed runs too, so a build stopped at any allocation
            // must leave it in a state that FreeSlideTemplate can take.
            FreeSlideTemplate(&t);
        };
        for (const support::FaultLoopResult& res : support::RunFaultLoops(loop, {Point::Alloc})) {
            EXPECT_TRUE(res.Clean()) << res;
            EXPECT_GT(res.refused, 10u) << res;
        }
        // At least one refusal has to reach the caller as an error; otherwise the loop would pass
        // even if failures were swallowed.
        EXPECT_GT(reported, 0u);
        // All runs share one slot set, so a failed build must not leave an object behind in a
        // slot, where the next build would take it over.
        for (int i = 0; i < 3; i++) EXPECT_EQ(s.Slot(i)->segmentObject, nullptr);
    }
}

// One kind of refusal per case, so that each stays short.
void MatchTemplatesRefusedInTurn(support::FaultKind kind) {
    MatcherConfig hc = PlainConfig(), gc = PlainConfig();
    SlideTemplate host, guest;
    ASSERT_TRUE(RenderedTemplate(&hc, 1, 23, 0, 100, 2, &host));
    ASSERT_TRUE(RenderedTemplate(&gc, 0, 23, 1, 140, 2, &guest));
    SegmentHypothesis chain;
    MatchResult r;
    FqStatus status = FQ_OK;
    // The features the matching computes on the segments stay with them
    // until released: each run starts without.
    auto releaseFeatures = [&] {
        // Only the own nodes are visited, because guest segments placed in the host belong to the
        // guest and are released there.
        for (SlideTemplate* t : {&host, &guest})
            for (int16_t i = 0; i < t->ownCount; i++)
                if (RegionRecord* o = NodeObject(t, i)) ReleaseRegionFeatures(o);
    };
    ASSERT_EQ(InitSegmentHypothesisWith(15, &chain), FQ_OK);
    // A first run without faults shows that the pair can be matched. Its features are then
    // released, or the runs below would find them ready and never reach those allocations.
    ASSERT_EQ(MatchTemplates(&host, &guest, 1, &chain, &r), FQ_OK);
    ReleaseSegmentHypothesis(&chain);
    releaseFeatures();
    support::FaultLoop loop;
    loop.body = [&] {
        // The status is not asserted here, since this allocation may be the one refused.
        InitSegmentHypothesisWith(15, &chain);
        InitMatchResult(&r);
        status = MatchTemplates(&host, &guest, 1, &chain, &r);
        return status == FQ_OK && chain.hypothesis.score > 0;
    };
    uint32_t weaker = 0;
    int32_t clean = -1;
    loop.check = [&](const support::FaultRun& run) {
        EXPECT_TRUE(status == FQ_OK || status == FQ_ERR_PARAM) << status;
        EXPECT_GE(chain.hypothesis.score, 0);
        ExpectHostCleared(host);
        // The run in which no refusal was met gives the undisturbed score. Runs that met one may
        // end with a score of 0, and at least one must, which shows that the refusals touch the
        // matching itself.
        if (!run.met) clean = chain.hypothesis.score;
        else if (chain.hypothesis.score == 0) weaker++;
        ReleaseSegmentHypothesis(&chain);
        releaseFeatures();
    };
    loop.kind = kind;
    const support::FaultLoopResult res = support::RunFaultLoop(loop);
    EXPECT_TRUE(res.Clean()) << res;
    EXPECT_GT(res.refused, 10u) << res;
    EXPECT_GT(clean, 0);
    EXPECT_GT(weaker, 0u);
    FreeSlideTemplate(&host);
    FreeSlideTemplate(&guest);
}

TEST(SlideMatchFaults, MatchTemplatesRefusedOnce) { MatchTemplatesRefusedInTurn(support::FaultKind::Transient); }
TEST(SlideMatchFaults, MatchTemplatesRefusedFromThenOn) {
    MatchTemplatesRefusedInTurn(support::FaultKind::Persistent);
}

// ------------------------------------------------------------ captured swipes

// Templates of captured impressions, each with its own config.
struct Built {
    // The template refers to this config after the build, so a Built has to stay where it is once
    // filled; the test keeps them in plain arrays.
    MatcherConfig config;
    SlideTemplate t;
    std::vector<std::pair<int16_t, int16_t>> columns;  // per slot: column, rows
    std::vector<uint32_t> continues;
    bool ok = false;
};

class CapturedSwipes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sensor_.Ready()); }
    // Impression k of print seed as a template of `kind`.
    void Build(uint32_t seed, int k, uint32_t kind, Built* b) {
        b->config = PlainConfig();
        // Cleared before the first assertion: a failed one leaves only Build, and the test body
        // goes on. The test then stops at its check of `ok`.
        std::memset(&b->t, 0, sizeof(b->t));
        ReconstructionSet set;
        ASSERT_EQ(InitReconstructionSet(&set), FQ_OK);
        // The last argument varies with the impression: 2, 2.25 and 2.5 for k 0, 1 and 2, so host
        // and guests are not captured alike.
        const FqStatus s = sensor_.Capture(seed, k, &set, 2 + 0.25 * (k % 3));
        EXPECT_TRUE(s == FQ_OK || (s <= FQ_SWIPE_TOO_FAST && s >= FQ_SWIPE_LOW_PRESSURE)) << s;
        // Columns, rows and flags are copied out because the set is freed before ExpectLinked
        // compares them with the links.
        for (int i = 0; i < set.slots.count; i++) {
            const SlotImage* slot = static_cast<const SlotImage*>(set.slots.data[i]);
            b->columns.push_back({slot->stripColumn, slot->image.height});
            b->continues.push_back(slot->continuesStrip);
        }
        MatchResult r;
        b->ok = BuildLiveTemplate(&set, &b->config, kind, &b->t, &r) == FQ_OK;
        FreeReconstructionSet(&set);
        ExpectLinked(*b);
    }
    // Each strip that the next continues is linked to it by the strips'
    // offset, with the tolerance of strips without a quality.
    static void ExpectLinked(const Built& b) {
        const int filled = FilledSegmentCount(&b.t);
        EXPECT_GE(filled, 2);
        int links = 0;
        for (int k = 1; k < filled; k++) {
            const PairRecord* p = EdgeRecord(b.t, k - 1, k);
            // Checked both ways: a strip that is continued must have a link, and one followed by a
            // break must have none.
            EXPECT_EQ(p != nullptr, b.continues[k - 1] != 0) << k;
            if (p == nullptr) continue;
            links++;
            const MatchHypothesis& h = *p->hypothesis;
            EXPECT_EQ(h.pose.angle, 0);
            EXPECT_EQ(h.pose.dx, b.columns[k].first - b.columns[k - 1].first);
            EXPECT_EQ(h.pose.dy, b.columns[k - 1].second);
            // A strip that another continues is always a full 96 rows here; only the last of a
            // piece may be shorter.
            EXPECT_EQ(h.pose.dy, 96);
            EXPECT_EQ(h.tolerance.angle, kDefaultLinkTolerance.angle);
            EXPECT_EQ(h.tolerance.dx, kDefaultLinkTolerance.dx);
            EXPECT_EQ(h.tolerance.dy, kDefaultLinkTolerance.dy);
        }
        EXPECT_GE(links, 1);
    }
    captured::SwipeSensor sensor_;
};

TEST_F(CapturedSwipes, GenuineChainsAreGoodImpostorsAreNot) {
    const uint32_t seeds[] = {11, 12, 13, 14};
    constexpr int kPrints = 4, kGuests = 2;
    Built hosts[kPrints], guests[kPrints][kGuests];
    for (int p = 0; p < kPrints; p++) {
        // Hosts come from impression 0 and guests from impressions 1 and 2, so even a genuine pair
        // compares two different swipes of the print.
        Build(seeds[p], 0, 1, &hosts[p]);
        for (int g = 0; g < kGuests; g++) Build(seeds[p], 1 + g, 0, &guests[p][g]);
    }
    int genuine = 0, good = 0, impostor = 0, below = 0;
    for (int h = 0; h < kPrints; h++)
        for (int p = 0; p < kPrints; p++)
            for (int g = 0; g < kGuests; g++) {
                Built& host = hosts[h];
                Built& guest = guests[p][g];
                ASSERT_TRUE(host.ok && guest.ok);
                SegmentHypothesis chain;
                ASSERT_EQ(InitSegmentHypothesisWith(15, &chain), FQ_OK);
                MatchResult r;
                InitMatchResult(&r);
                EXPECT_EQ(MatchTemplates(&host.t, &guest.t, 1, &chain, &r), FQ_OK);
                // Each host meets eight guests in a row, so anything left from one comparison
                // would spoil the next score.
                ExpectHostCleared(host.t);
                const int32_t score = chain.hypothesis.score;
                std::printf("host %u guest %u/%d: chain %d (segments %d, %d)\n", seeds[h], seeds[p], g + 1, score,
                            FilledSegmentCount(&host.t), FilledSegmentCount(&guest.t));
                if (score > 0) {
                    // A refined chain: an entry per guest segment placed.
                    EXPECT_EQ(chain.subHypotheses.count, FilledSegmentCount(&guest.t));
                    ASSERT_GE(chain.secondSegment, 0);
                    EXPECT_NE(chain.subHypotheses.items[chain.secondSegment], nullptr);
                    EXPECT_GE(chain.firstSegment, 0);
                } else {
                    // Reset: no refinement ran.
                    EXPECT_EQ(chain.firstSegment, -1);
                    EXPECT_EQ(chain.secondSegment, -1);
                    EXPECT_EQ(chain.subHypotheses.count, 0);
                    EXPECT_EQ(chain.hypothesis.patchValues, nullptr);
                }
                // Four hosts by eight guests give 32 comparisons, 8 genuine and 24 impostor.
                // Impostors are held to a hard limit one by one, while genuine chains are only
                // counted, since a single poor swipe may fail.
                if (h == p) {
                    genuine++;
                    good += score > ChainTypeLimits[0];
                } else {
                    impostor++;
                    below += score < 165;
                    EXPECT_LT(score, 165);
                }
                ReleaseSegmentHypothesis(&chain);
            }
    std::printf("genuine chains good: %d of %d (%d %%); impostor chains below 165: %d of %d (%d %%)\n", good,
                genuine, good * 100 / genuine, below, impostor, below * 100 / impostor);
    // Three quarters in whole numbers: of 8 genuine chains at least 6 must be good, as 6 · 4 = 24
    // = 8 · 3.
    EXPECT_GE(good * 4, genuine * 3);
    for (int p = 0; p < kPrints; p++) {
        FreeSlideTemplate(&hosts[p].t);
        for (int g = 0; g < kGuests; g++) FreeSlideTemplate(&guests[p][g].t);
    }
}

}  // namespace
