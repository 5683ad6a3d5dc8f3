// The slide template: its slots, pair records and graph kept in agreement
// under random edits, index refusals, chained poses, covered cells,
// components and the consistency test on hand-built templates, and every
// allocation of building and of SetNode refused in turn.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "fq_memory.h"
#include "slide_template.h"
#include "support/fault_loop.h"
#include "template_fixtures.h"

using namespace ridgemx;
using platform::faults::Point;

namespace {

using template_fixtures::BlockRegion;
using template_fixtures::PlainConfig;

// The block is 32 x 24 cells with columns 0 to 32 filled, so all 768 cells count. Each call makes
// a new object. One placed in nodes 0 to 4 passes to the template, while one placed in nodes 5 to
// 9, or refused, must still be freed by the test.
RegionRecord* FullRegion() { return BlockRegion(32, 24, 0, 32); }

// Each test starts on a freshly built, empty template. TearDown frees whatever the test left in
// it, so a test that frees the template itself has to build it again before it ends.
struct Template : ::testing::Test {
    MatcherConfig config = PlainConfig();
    SlideTemplate t;
    void SetUp() override { ASSERT_EQ(BuildSlideTemplate(1, &config, &t), FQ_OK); }
    void TearDown() override { FreeSlideTemplate(&t); }

    // An edge from a to b carrying a translation of dx pixels.
    int16_t Pair(int16_t a, int16_t b, int16_t dx, int16_t angle = 0, int16_t dy = 0) {
        MatchHypothesis h;
        InitHypothesis(&h);
        h.pose = Pose{angle, dx, dy};
        h.score = 123;
        PairRecord r{&h, a, b};
        int16_t id = -1;
        EXPECT_EQ(AddPairRecord(&t, &r, &id), FQ_OK);
        ReleaseHypothesis(&h);
        return id;
    }
    // The ASSERT leaves only this helper, so a failed Fill marks the test as failed but the caller
    // carries on.
    void Fill(int16_t i, RegionRecord* r) { ASSERT_EQ(SetNode(i, r, "n", &t), FQ_OK); }
};

TEST_F(Template, FreshTemplateHasEveryNodeAndNoEdge) {
    EXPECT_EQ(NodeCount(&t), 10);
    EXPECT_EQ(OwnSegmentCount(&t), 5);
    // One edge slot for each unordered pair of the ten nodes: 10 * 9 / 2 = 45.
    EXPECT_EQ(t.pairs.capacity, 45);
    EXPECT_EQ(t.graph.edges.capacity, 45);
    EXPECT_EQ(FirstFreeSegmentSlot(&t), 0);
    EXPECT_EQ(FilledSegmentCount(&t), 0);
    EXPECT_EQ(t.swipeCount, 1);
    for (int e = 0; e < 45; e++) EXPECT_EQ(t.pairs.data[e], nullptr);
    I16Array labels, sizes, areas;
    ASSERT_EQ(CreateI16Array(10, &labels), FQ_OK);
    ASSERT_EQ(CreateI16Array(10, &sizes), FQ_OK);
    ASSERT_EQ(CreateI16Array(10, &areas), FQ_OK);
    // The array is created with room for ten labels, and its count is set by hand so that it
    // covers every node.
    labels.count = 10;
    uint16_t best = 0;
    EXPECT_EQ(RankComponents(&t, &labels, &sizes, &areas, &best), FQ_OK);
    // 0xFFFF is the answer when no component exists. Starting from 0 shows that the call wrote it.
    EXPECT_EQ(best, 0xFFFF);
    FreeI16Array(&labels);
    FreeI16Array(&sizes);
    FreeI16Array(&areas);
    // Stale values are planted first, so the zeros below prove that the summary resets both fields
    // even when there is nothing to measure.
    t.bestComponentSize = 9;
    t.bestComponentArea = 9;
    SummariseBestComponent(&t);
    EXPECT_EQ(t.bestComponentSize, 0);
    EXPECT_EQ(t.bestComponentArea, 0);
}

TEST_F(Template, NodeAndEdgeIndicesOutsideTheTemplateAreRefused) {
    Fill(0, FullRegion());
    Fill(1, FullRegion());
    const int16_t edge = Pair(0, 1, 16);
    ASSERT_EQ(edge, 0);
    // One object serves every refused SetNode, because a refusal leaves it with the caller. It is
    // freed once at the end.
    RegionRecord* spare = FullRegion();
    // Just below the range, just above it, far above it, and the lowest int16_t value.
    for (int16_t i : {int16_t(-1), int16_t(10), int16_t(200), int16_t(-32768)}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SetNode(i, spare, "x", &t), FQ_ERR_PARAM);
        // RemoveNode reports no status, so its refusal shows only in the checks at the end of the
        // test: both nodes and edge 0 must still be there.
        RemoveNode(i, &t);
        EXPECT_EQ(MoveNode(i, 2, &t), FQ_ERR_PARAM);
        EXPECT_EQ(MoveNode(0, i, &t), FQ_ERR_PARAM);
        EXPECT_EQ(MoveNodeRange(i, 2, 1, &t), FQ_ERR_PARAM);
    }
    // An edge whose end is unset, outside or empty, or a loop.
    struct Case {
        int16_t a, b;
        // Node 2 is in range but empty, so it gives the same status as an index outside. The loop
        // 1-1 has a filled node at both ends and is refused with a different status.
        FqStatus status;
    } cases[] = {{-1, 1, FQ_ERR_BAD_NODE}, {0, -1, FQ_ERR_BAD_NODE}, {0, 10, FQ_ERR_BAD_NODE},
                 {300, 1, FQ_ERR_BAD_NODE}, {0, 2, FQ_ERR_BAD_NODE}, {1, 1, FQ_ERR_PARAM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "-" << c.b);
        MatchHypothesis h;
        InitHypothesis(&h);
        PairRecord r{&h, c.a, c.b};
        // Starting at 7 shows that a refusal overwrites the id with -1 instead of leaving it
        // untouched.
        int16_t id = 7;
        EXPECT_EQ(AddPairRecord(&t, &r, &id), c.status);
        EXPECT_EQ(id, -1);
        // Starts at 1 because slot 0 holds the real edge made above.
        for (int e = 1; e < 45; e++) EXPECT_EQ(t.pairs.data[e], nullptr) << e;
    }
    // An own segment never goes to an other slot, where it would be dropped.
    EXPECT_EQ(MoveNode(0, 5, &t), FQ_ERR_PARAM);
    EXPECT_NE(NodeSlot(&t, 0), nullptr);
    EXPECT_EQ(FilledSegmentCount(&t), 2);
    EXPECT_NE(t.pairs.data[0], nullptr);
    FreeRegionRecord(spare);
}

TEST_F(Template, RemovingAnOtherNodeLeavesItsObjectToItsOwner) {
    RegionRecord* theirs = FullRegion();
    Fill(0, FullRegion());
    ASSERT_EQ(SetNode(6, theirs, "o", &t), FQ_OK);
    Pair(0, 6, 16);
    RemoveNode(6, &t);
    EXPECT_EQ(NodeSlot(&t, 6), nullptr);
    EXPECT_EQ(t.pairs.data[0], nullptr);
    // Reading the object after the removal checks that it was neither freed nor cleared: the count
    // is still 32 * 24 = 768.
    EXPECT_EQ(theirs->cellCount, 768);
    EXPECT_EQ(theirs->mask.data[0], 1);
    // Freeing the template never reaches an other node's object either.
    ASSERT_EQ(SetNode(7, theirs, "o", &t), FQ_OK);
    FreeSlideTemplate(&t);
    EXPECT_EQ(theirs->mask.data[767], 1);
    // Built again so that TearDown has a template to free.
    ASSERT_EQ(BuildSlideTemplate(1, &config, &t), FQ_OK);
    FreeRegionRecord(theirs);
}

TEST_F(Template, MovingAnOtherNodeInCopiesItsObject) {
    RegionRecord* theirs = FullRegion();
    Fill(0, FullRegion());
    ASSERT_EQ(SetNode(5, theirs, "guest", &t), FQ_OK);
    // The edge goes in before the move to show that it follows the node: 0-5 becomes 0-3 and keeps
    // id 0.
    ASSERT_EQ(Pair(0, 5, 16), 0);
    ASSERT_EQ(MoveNode(5, 3, &t), FQ_OK);
    EXPECT_EQ(NodeSlot(&t, 5), nullptr);
    ASSERT_NE(NodeSlot(&t, 3), nullptr);
    EXPECT_STREQ(NodeSlot(&t, 3)->name, "guest");
    EXPECT_EQ(NodeSlot(&t, 3)->objectForm, 0u);
    // Own slots free their objects with the template, so slot 3 needs a copy. With a shared
    // pointer, freeing theirs below and then the template in TearDown would release the same
    // object twice.
    EXPECT_NE(SegmentObject(&t, 3), theirs);
    EXPECT_EQ(SegmentCells(&t, 3), 768);
    const PairRecord* p = static_cast<PairRecord*>(t.pairs.data[0]);
    EXPECT_EQ(p->nodeA, 0);
    EXPECT_EQ(p->nodeB, 3);
    FreeRegionRecord(theirs);
}

// A plain model of nodes and edges that every edit is checked against.
struct Model {
    std::vector<bool> filled;
    std::vector<std::pair<int, int>> edges;  // by id; {-1, -1} free
    int S, N;
    Model(int s, int n) : filled(n, false), edges(n * (n - 1) / 2, {-1, -1}), S(s), N(n) {}
    bool In(int i) const { return i >= 0 && i < N; }
    // Emptying a node drops every edge that touches it, which leaves those ids free for reuse.
    void Remove(int i) {
        if (!In(i)) return;
        filled[i] = false;
        for (auto& e : edges)
            if (e.first == i || e.second == i) e = {-1, -1};
    }
    // Returns the lowest free id, -2 when the ends are refused, or -1 when they are valid but all
    // 45 ids are taken. Duplicate edges are accepted and take an id each.
    int AddEdge(int a, int b) {
        if (!In(a) || !In(b) || !filled[a] || !filled[b] || a == b) return -2;
        for (size_t e = 0; e < edges.size(); e++)
            if (edges[e].first == -1) {
                edges[e] = {a, b};
                return static_cast<int>(e);
            }
        return -1;
    }
    bool Move(int from, int to) {
        if (!In(from) || !In(to) || (from < S && to >= S)) return false;
        // Must come before Remove(to), which would otherwise empty the very node being moved.
        if (from == to) return true;
        // The target is emptied even when the source is empty. Removing it first also drops any
        // edge between the two nodes, which the renaming below would turn into a loop.
        Remove(to);
        if (!filled[from]) return true;
        filled[to] = true;
        filled[from] = false;
        for (auto& e : edges) {
            if (e.first == from) e.first = to;
            if (e.second == from) e.second = to;
        }
        return true;
    }
};

// Compares the three stores slot by slot: node slots with graph nodes, and pair records with graph
// edges under the same id. The ASSERTs leave only this helper, so the caller has to test
// HasFailure itself.
void ExpectAgreement(const SlideTemplate& t, const Model& m) {
    for (int i = 0; i < m.N; i++) {
        SCOPED_TRACE(testing::Message() << "node " << i);
        EXPECT_EQ(NodeSlot(&t, static_cast<int16_t>(i)) != nullptr, m.filled[i]);
        EXPECT_EQ(t.graph.nodes.data[i] != nullptr, m.filled[i]);
    }
    for (size_t e = 0; e < m.edges.size(); e++) {
        SCOPED_TRACE(testing::Message() << "edge " << e);
        const PairRecord* p = static_cast<const PairRecord*>(t.pairs.data[e]);
        const GraphEdge* g = static_cast<const GraphEdge*>(t.graph.edges.data[e]);
        ASSERT_EQ(p != nullptr, m.edges[e].first != -1);
        ASSERT_EQ(g != nullptr, p != nullptr);
        if (p == nullptr) continue;
        EXPECT_EQ(p->nodeA, m.edges[e].first);
        EXPECT_EQ(p->nodeB, m.edges[e].second);
        EXPECT_EQ(g->nodeA, p->nodeA);
        EXPECT_EQ(g->nodeB, p->nodeB);
        EXPECT_NE(p->hypothesis, nullptr);
    }
}

TEST_F(Template, RandomEditsKeepSlotsPairsAndEdgesInAgreement) {
    // The other template: three segments in a row, its objects its own.
    SlideTemplate other;
    ASSERT_EQ(BuildSlideTemplate(1, &config, &other), FQ_OK);
    for (int16_t i = 0; i < 3; i++) ASSERT_EQ(SetNode(i, FullRegion(), "g", &other), FQ_OK);
    for (int16_t i = 0; i < 2; i++) {
        MatchHypothesis h;
        InitHypothesis(&h);
        PairRecord r{&h, i, static_cast<int16_t>(i + 1)};
        int16_t id;
        ASSERT_EQ(AddPairRecord(&other, &r, &id), FQ_OK);
    }
    const std::vector<std::pair<int, int>> otherEdges = {{0, 1}, {1, 2}};
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The seed and step in the trace let a failing run be repeated. The distribution's output
        // depends on the standard library, so the same seed can give other edits elsewhere.
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        Model m(5, 10);
        for (int step = 0; step < 120; step++) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            const int op = pick(0, 5);
            // The range reaches one past each end, so refused indices -1 and 10 are mixed in with
            // valid edits.
            const int i = pick(-1, 10), j = pick(-1, 10);
            if (op == 0 || op == 5) {
                // Own nodes take a new object of their own; other nodes one
                // of the other template's.
                const bool own = i >= 0 && i < 5;
                RegionRecord* obj = own ? FullRegion() : nullptr;
                void* object = own ? obj : SegmentObject(&other, static_cast<int16_t>(pick(0, 2)));
                const FqStatus s = SetNode(static_cast<int16_t>(i), object, "r", &t);
                EXPECT_EQ(s, m.In(i) ? FQ_OK : FQ_ERR_PARAM);
                if (s != FQ_OK && obj != nullptr) FreeRegionRecord(obj);
                if (s == FQ_OK) {
                    // Setting a filled node replaces it, and the edges of the old occupant go with
                    // it.
                    m.Remove(i);
                    m.filled[i] = true;
                }
            } else if (op == 1) {
                RemoveNode(static_cast<int16_t>(i), &t);
                m.Remove(i);
            } else if (op == 2) {
                const bool ok = m.Move(i, j);
                EXPECT_EQ(MoveNode(static_cast<int16_t>(i), static_cast<int16_t>(j), &t), ok ? FQ_OK : FQ_ERR_PARAM);
            } else if (op == 3) {
                const int want = m.AddEdge(i, j);
                MatchHypothesis h;
                InitHypothesis(&h);
                PairRecord r{&h, static_cast<int16_t>(i), static_cast<int16_t>(j)};
                int16_t id = 99;
                const FqStatus s = AddPairRecord(&t, &r, &id);
                // A full edge table is not an error: the call returns FQ_OK with id -1, and only
                // invalid ends give a failure status.
                EXPECT_EQ(s == FQ_OK, want != -2);
                EXPECT_EQ(id, want == -2 ? -1 : want);
            } else {
                // Copy a range of the other template into the other nodes.
                const int first = pick(0, 2), last = pick(first, 2);
                const int to = pick(4, 9);
                // Nodes shift by d, so the first one lands on to. With first 1, last 2 and to 7, d
                // is 6 and edge 1-2 becomes 7-8. With first 0, last 2 and to 9, the last node
                // would land on 11, so the whole copy is refused and changes nothing.
                const int d = to - first;
                const bool ok = m.In(first + d) && m.In(last + d) && first + d >= 5;
                // Happens only when to is 4, an own slot. This test covers copies into other nodes
                // only.
                if (first + d < 5) continue;
                const FqStatus s = CopyNodeRange(static_cast<int16_t>(to), Pair16{int16_t(first), int16_t(last)}, 0,
                                                 &t, &other);
                EXPECT_EQ(s, ok ? FQ_OK : FQ_ERR_PARAM);
                if (!ok) continue;
                for (int k = first; k <= last; k++) {
                    m.Remove(k + d);
                    m.filled[k + d] = true;
                }
                // An edge is copied only if both its ends lie in the range, and it takes the
                // lowest free id in t.
                for (auto e : otherEdges)
                    if (e.first >= first && e.second <= last) m.AddEdge(e.first + d, e.second + d);
            }
            ExpectAgreement(t, m);
            if (HasFailure()) break;
        }
        // The next seed starts with an empty model, so the template has to be emptied as well.
        ClearSegments(&t);
        if (HasFailure()) break;
    }
    FreeSlideTemplate(&other);
}

TEST_F(Template, ChainPosesOverThreeSegmentsAreTheComposedPoses) {
    for (int16_t i = 0; i < 3; i++) Fill(i, FullRegion());
    // Nonzero angles make the order of composition and the inversion matter. Pure translations
    // would give the same result in either order.
    const Pose p01{12, 30, -8}, p21{-20, 14, 6}, start{5, 3, 2};
    Pair(0, 1, p01.dx, p01.angle, p01.dy);
    // Stored from 2 to 1, against the direction of the walk, so that both ways of crossing an edge
    // are exercised.
    Pair(2, 1, p21.dx, p21.angle, p21.dy);
    SegmentHypothesis chain;
    ASSERT_EQ(InitSegmentHypothesisWith(10, &chain), FQ_OK);
    chain.firstSegment = 0;
    chain.hypothesis.pose = start;
    I16Array queue;
    ASSERT_EQ(CreateI16Array(10, &queue), FQ_OK);
    ASSERT_EQ(PropagateChainPoses(&t, &queue, &chain), FQ_OK);
    // Node 1 through edge 0-1 walked from its first end (inverted), node 2
    // through edge 2-1 walked from its second end.
    Pose inv01, e1, e2;
    InvertPoseCopy(&p01, &inv01);
    ComposePose(&inv01, &start, &e1);
    ComposePose(&p21, &e1, &e2);
    // The queue doubles as the visiting order: each filled node once, starting from firstSegment.
    ASSERT_EQ(queue.count, 3);
    EXPECT_EQ(queue.data[0], 0);
    EXPECT_EQ(queue.data[1], 1);
    EXPECT_EQ(queue.data[2], 2);
    MatchHypothesis** h = chain.subHypotheses.items;
    ASSERT_TRUE(h[0] && h[1] && h[2]);
    EXPECT_EQ(h[3], nullptr);
    auto same = [](const Pose& a, const Pose& b) { return a.angle == b.angle && a.dx == b.dx && a.dy == b.dy; };
    EXPECT_TRUE(same(h[0]->pose, start));
    EXPECT_TRUE(same(h[1]->pose, e1));
    EXPECT_TRUE(same(h[2]->pose, e2));
    // Derived poses carry the score -999, not the 123 of the edge they came through.
    EXPECT_EQ(h[1]->score, -999);
    EXPECT_EQ(h[2]->score, -999);
    // The edges keep their poses and scores.
    EXPECT_TRUE(same(static_cast<PairRecord*>(t.pairs.data[0])->hypothesis->pose, p01));
    EXPECT_EQ(static_cast<PairRecord*>(t.pairs.data[1])->hypothesis->score, 123);
    // From the chain's other end: node 2 first.
    chain.secondSegment = 2;
    queue.count = 0;
    ASSERT_EQ(PropagateFromChainEnd(&t, &queue, &chain), FQ_OK);
    EXPECT_EQ(queue.data[0], 2);
    // The walk began at secondSegment, yet the chain's firstSegment must read the same afterwards.
    EXPECT_EQ(chain.firstSegment, 0);
    FreeI16Array(&queue);
    ReleaseSegmentHypothesis(&chain);
}

// Five segments of 32 x 24 cells in a row, each shifted by `cells` from the
// one before.
void FillRow(Template* f, int16_t cells, bool joinMiddle = true) {
    for (int16_t i = 0; i < 5; i++) f->Fill(i, FullRegion());
    for (int16_t i = 0; i < 4; i++)
        if (joinMiddle || i != 2) f->Pair(i, static_cast<int16_t>(i + 1), static_cast<int16_t>(cells * 4));
}

TEST_F(Template, UniqueCellsOfALoneNodeAreItsOwn) {
    Fill(0, BlockRegion(32, 24, 0, 10));
    // Ten filled columns of 24 cells give 240, and with no neighbour nothing is covered.
    EXPECT_EQ(UniqueCells(&t, 0), 240);
    EXPECT_EQ(SegmentCells(&t, 0), 240);
}

TEST_F(Template, UniqueCellsAndComponentsOfARow) {
    struct Case {
        int16_t shift;
        // Each shifted column holds 24 cells. At shift 20 an end keeps 20 * 24 = 480 cells, and a
        // middle node loses 12 columns on each side and keeps 8 * 24 = 192. At shift 16 the two
        // neighbours cover 16 columns each, so a middle node keeps nothing.
        int16_t endUnique, middleUnique, area;
    } cases[] = {{4, 96, 0, 768 + 4 * 96}, {16, 384, 0, 768 + 4 * 384}, {20, 480, 192, 768 + 4 * 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        ClearSegments(&t);
        FillRow(this, c.shift);
        int16_t unique[10];
        AllUniqueCells(&t, unique);
        EXPECT_EQ(unique[0], c.endUnique);
        EXPECT_EQ(unique[4], c.endUnique);
        for (int i = 1; i < 4; i++) EXPECT_EQ(unique[i], c.middleUnique) << i;
        // Empty nodes report -1, which keeps them apart from a filled node that is fully covered
        // and reports 0.
        for (int i = 5; i < 10; i++) EXPECT_EQ(unique[i], -1) << i;
        Pair16 area;
        ComponentArea(&t, 2, &area);
        EXPECT_EQ(area.first, 5);
        EXPECT_EQ(area.second, c.area);
        SummariseBestComponent(&t);
        EXPECT_EQ(t.bestComponentSize, 5);
        EXPECT_EQ(t.bestComponentArea, c.area);
    }
}

TEST_F(Template, ConsistencyNeedsEverySegmentOneComponentFewWeakAndEnoughArea) {
    // Block area 128 x 96 / 16 = 768: small limit 153, large limit 460.
    EXPECT_EQ(SmallAreaLimit(&config), 153);
    EXPECT_EQ(LargeAreaLimit(&config), 460);
    FillRow(this, 20);
    SummariseBestComponent(&t);
    // The middle nodes keep 192 unique cells, above the small limit of 153.
    EXPECT_EQ(CountWeakSegments(&t), 0);
    EXPECT_EQ(IsTemplateConsistent(&t), 1);
    // The test reads the stored area, so writing the field moves it across the limit without
    // changing any node. It also means the summary must be run again after edits.
    t.bestComponentArea = 2299;  // below 5 x 460
    EXPECT_EQ(IsTemplateConsistent(&t), 0);
    t.bestComponentArea = 2300;
    EXPECT_EQ(IsTemplateConsistent(&t), 1);
    // The three middle segments fully covered: weak.
    ClearSegments(&t);
    FillRow(this, 16);
    SummariseBestComponent(&t);
    // The row's area is 768 + 4 * 384 = 2304, still above 2300, so the weak segments alone make it
    // fail.
    EXPECT_EQ(CountWeakSegments(&t), 3);
    EXPECT_EQ(IsTemplateConsistent(&t), 0);
    // Two components, every slot filled.
    ClearSegments(&t);
    FillRow(this, 20, false);
    SummariseBestComponent(&t);
    EXPECT_EQ(t.bestComponentSize, 3);
    EXPECT_EQ(FilledSegmentCount(&t), 5);
    // Raised by hand so that the area passes. What fails is the best component holding only 3 of
    // the 5 segments.
    t.bestComponentArea = 3000;
    EXPECT_EQ(IsTemplateConsistent(&t), 0);
    // A chosen node of the smaller component.
    SelectComponent(4, &t);
    EXPECT_EQ(t.chosenComponentSize, 2);
    // Nodes 3 and 4 are 20 cells apart, so the second adds 480 cells to the first one's 768, 1248
    // in all.
    EXPECT_EQ(t.chosenComponentArea, 768 + 480);
    SelectComponent(0xFFFF, &t);
    EXPECT_EQ(t.chosenComponentSize, 0);
    // One segment missing.
    RemoveNode(4, &t);
    EXPECT_EQ(FirstFreeSegmentSlot(&t), 4);
    EXPECT_EQ(IsTemplateConsistent(&t), 0);
}

TEST_F(Template, SegmentObjectsTakeTheFirstFreeSlotUnderTheirIndex) {
    // The returned slot number is also the node's name, written as text.
    for (int16_t i = 0; i < 5; i++) EXPECT_EQ(AddSegmentObject(FullRegion(), &t), i);
    EXPECT_STREQ(NodeSlot(&t, 3)->name, "3");
    RegionRecord* spare = FullRegion();
    // With all five own slots filled the result is -1, although the other nodes are empty, and the
    // object stays with the caller.
    EXPECT_EQ(AddSegmentObject(spare, &t), -1);
    FreeRegionRecord(spare);
    RemoveNode(1, &t);
    EXPECT_EQ(FirstFreeSegmentSlot(&t), 1);
}

// Uses no fixture because building is itself under test. In both loops the body reports success,
// and the check runs after each attempt and must put things back for the next one.
TEST(TemplateFaults, EveryAllocationOfBuildingAndSetNodeRefused) {
    MatcherConfig config = PlainConfig();
    SlideTemplate t;
    FqStatus s = FQ_OK;
    {
        support::FaultLoop loop;
        loop.body = [&] { return (s = BuildSlideTemplate(1, &config, &t)) == FQ_OK; };
        loop.check = [&](const support::FaultRun& r) {
            EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
            // Runs after refused builds too, so it also has to release a partly built template.
            FreeSlideTemplate(&t);
        };
        for (const auto& r : support::RunFaultLoops(loop, {Point::Alloc})) {
            EXPECT_TRUE(r.Clean()) << r;
            // Guards against a loop that passes without refusing anything: more than five
            // allocations must have been refused.
            EXPECT_GT(r.refused, 5u) << r;
        }
    }
    ASSERT_EQ(BuildSlideTemplate(1, &config, &t), FQ_OK);
    RegionRecord* object = FullRegion();
    {
        support::FaultLoop loop;
        loop.body = [&] { return (s = SetNode(2, object, "two", &t)) == FQ_OK; };
        loop.check = [&](const support::FaultRun& r) {
            EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
            EXPECT_EQ(NodeSlot(&t, 2) != nullptr, s == FQ_OK);
            EXPECT_EQ(t.graph.nodes.data[2] != nullptr, s == FQ_OK);
            // The object stays the caller's on a refusal.
            if (s == FQ_OK) {
                // Node 2 is an own slot, so removing it would free the object. Detaching it first
                // keeps the object alive for the next attempt.
                NodeSlot(&t, 2)->object = nullptr;
                RemoveNode(2, &t);
            }
            EXPECT_EQ(object->mask.data[0], 1);
        };
        for (const auto& r : support::RunFaultLoops(loop, {Point::Alloc})) {
            EXPECT_TRUE(r.Clean()) << r;
            EXPECT_GT(r.refused, 1u) << r;
        }
    }
    // Every successful attempt detached the object again, so it still belongs to the test and is
    // freed here once.
    FreeRegionRecord(object);
    FreeSlideTemplate(&t);
}

}  // namespace
