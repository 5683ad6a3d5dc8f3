// Adapting a stored template: the swipe partition, the window scores and
// anchors, the choice of the part to replace and its replacement on
// hand-built templates; linked-run coverage and the gained-coverage flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "array_builders.h"
#include "captured_sets.h"
#include "fq_memory.h"
#include "slide_adapt.h"
#include "slide_match.h"
#include "support/fault_loop.h"
#include "template_fixtures.h"

using namespace ridgemx;
using fplib_test::Owned16;
using template_fixtures::BlockRegion;

namespace {

// A stored template of 8 own slots (segmentsSecond 5, 5 other slots).
struct Stored : ::testing::Test {
    MatcherConfig config = template_fixtures::PlainConfig();
    SlideTemplate t;
    std::vector<RegionRecord*> guestObjects;  // the other nodes' owner
    void SetUp() override {
        config.segmentsFirst = 8;
        ASSERT_EQ(BuildSlideTemplate(1, &config, &t), FQ_OK);
        ASSERT_EQ(t.ownCount, 8);
        ASSERT_EQ(t.nodeCount, 13);
    }
    void TearDown() override {
        FreeSlideTemplate(&t);
        for (RegionRecord* r : guestObjects) FreeRegionRecord(r);
    }
    // Node i with a region of `cells` cells (one row of cells per 32).
    void Fill(int16_t i, int16_t cells) {
        RegionRecord* r = BlockRegion(cells, 1, 0, cells);
        if (i >= t.ownCount) guestObjects.push_back(r);
        ASSERT_EQ(SetNode(i, r, "n", &t), FQ_OK);
    }
    // An edge a-b with pose (angle, dx, dy).
    void Link(int16_t a, int16_t b, int16_t dy, int16_t dx = 0, int16_t angle = 0) {
        MatchHypothesis h;
        InitHypothesis(&h);
        h.pose = Pose{angle, dx, dy};
        PairRecord r{&h, a, b};
        int16_t id = -1;
        ASSERT_EQ(AddPairRecord(&t, &r, &id), FQ_OK);
        ASSERT_GE(id, 0);
        ReleaseHypothesis(&h);
    }
};

TEST_F(Stored, SwipeSlotsAndRanges) {
    struct Case {
        int16_t filled, swipes, segmentsSecond;
        int16_t a, b;
        std::vector<Pair16> ranges;
    } cases[] = {
        {4, 1, 5, 0, 0, {}},
        {4, 2, 5, 4, 4, {{4, 7}}},
        {4, 3, 5, 2, 2, {{4, 5}, {6, 7}}},
        {3, 3, 5, 2, 3, {{3, 4}, {5, 7}}},
        {1, 2, 5, 5, 5, {{1, 5}}},         // both limited by segmentsSecond
        {2, 3, 2, 2, 2, {{2, 3}, {4, 5}}},  // the last one too
        {8, 2, 5, 0, 0, {{8, 7}}},         // no free slot: an empty part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.filled << " filled, " << c.swipes << " swipes");
        t.filledCount = c.filled;
        t.swipeCount = c.swipes;
        config.segmentsSecond = static_cast<uint16_t>(c.segmentsSecond);
        int16_t a = -9, b = -9;
        SwipeSlots(&t, &a, &b);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        for (size_t k = 0; k < c.ranges.size(); k++) {
            const Pair16 r = SwipeRange(&t, static_cast<int16_t>(k));
            EXPECT_EQ(r.first, c.ranges[k].first) << k;
            EXPECT_EQ(r.second, c.ranges[k].second) << k;
        }
    }
}

TEST(ChooseSwipeToReplace, Cases) {
    struct Case {
        const char* what;
        std::vector<int16_t> scores;  // added parts, then R1, then R2
        int16_t expected;
    } cases[] = {
        {"two parts: R1 gains 26", {100, 126, 0}, 0},
        {"two parts: a gain of exactly 25 replaces nothing", {100, 125, 0}, -1},
        {"two parts: only the last part, whatever R2 gains (d2 -1)", {100, 110, 5000}, -1},
        {"two parts: R1 loses", {100, 90, 0}, -1},
        {"three parts: R1 beats R2's gain", {100, 200, 230, 100}, 1},
        {"three parts: R2's gain replaces the weakest other part", {100, 200, 210, 140}, 0},
        {"three parts: equal gains replace nothing", {100, 200, 226, 126}, -1},
        {"three parts: R2 gains exactly 25", {100, 200, 200, 125}, -1},
        {"four parts: the first smallest of the others", {50, 30, 200, 210, 70}, 1},
        {"four parts: equal smallest, the first wins", {30, 30, 200, 210, 70}, 0},
        {"fewer than three scores", {0, 500}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseSwipeToReplace(c.scores.data(), static_cast<int16_t>(c.scores.size())), c.expected) << c.what;
}

TEST(ScoreNodeWindows, Cases) {
    struct Entry {
        int tag, code, score;
        bool operator==(const Entry& o) const { return tag == o.tag && code == o.code && score == o.score; }
    };
    struct Case {
        const char* what;
        std::vector<int> values, anchors;
        int16_t w;
        uint32_t keepUnanchored;
        std::vector<Entry> expected;
    } cases[] = {
        // The value range is nodes 1-3; windows from each of its nodes, the
        // last ones cut at the range's end.
        {"anchored windows only", {-1, 100, 200, 50, -1}, {0, 1, 0, 0, 0}, 2, 0, {{7, 10102, 325}}},
        {"unanchored kept", {-1, 100, 200, 50, -1}, {0, 1, 0, 0, 0}, 2, 1,
         {{7, 10102, 325}, {7, 203, 250}, {7, 303, 50}}},
        {"an anchor's term rounds toward zero", {3, 7}, {1, 1}, 1, 0, {{7, 10000, 3}, {7, 10101, 8}}},
        {"a zero sum is kept", {3, -1, -1, -1, 0}, {1, 0, 0, 0, 0}, 5, 0, {{7, 10004, 0}}},
        {"a negative sum is dropped", {3, -1, -1, -1, -1, 0}, {1, 0, 0, 0, 0, 0}, 6, 0, {}},
        {"a window wider than the range", {5, 6}, {0, 1}, 9, 0, {{7, 10001, 12}, {7, 10101, 7}}},
        {"width 0", {5, 6}, {1, 1}, 0, 1, {}},
        {"no value", {-1, -1}, {1, 1}, 2, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        I16Array values, anchors;
        ASSERT_EQ(CreateI16Array(static_cast<int16_t>(c.values.size()), &values), FQ_OK);
        ASSERT_EQ(CreateI16Array(static_cast<int16_t>(c.anchors.size()), &anchors), FQ_OK);
        for (int v : c.values) values.data[values.count++] = static_cast<int16_t>(v);
        for (int v : c.anchors) anchors.data[anchors.count++] = static_cast<int16_t>(v);
        TripleArray entries;
        ASSERT_EQ(CreateTripleArray(10, &entries), FQ_OK);
        ScoreNodeWindows(&values, &anchors, c.w, c.keepUnanchored, 7, &entries);
        std::vector<Entry> got;
        for (int i = 0; i < entries.count; i++)
            got.push_back({entries.data[i].first, entries.data[i].second, entries.data[i].third});
        EXPECT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size() && i < c.expected.size(); i++)
            EXPECT_TRUE(got[i] == c.expected[i]) << i << ": " << got[i].tag << " " << got[i].code << " "
                                                 << got[i].score;
        FreeTripleArray(&entries);
        FreeI16Array(&anchors);
        FreeI16Array(&values);
    }
    // The codes give the window back.
    EXPECT_EQ(WindowRange(10102).first, 1);
    EXPECT_EQ(WindowRange(10102).second, 2);
    EXPECT_TRUE(WindowHasAnchor(10102));
    EXPECT_EQ(WindowRange(203).first, 2);
    EXPECT_EQ(WindowRange(203).second, 3);
    EXPECT_FALSE(WindowHasAnchor(203));
}

TEST_F(Stored, AnAnchorIsCoveredByAtLeast101Cells) {
    for (int16_t i = 0; i < 4; i++) Fill(i, 240);
    Owned16 values({139, 140, -1, 240, 0}, 13);
    Owned16 anchors({}, 13);
    MarkAnchorNodes(&t, &values.a, &anchors.a);
    EXPECT_EQ(anchors.Values(), (std::vector<int>{1, 0, 0, 0, 0}));
}

TEST_F(Stored, BestLinkedRunCoverage) {
    const int16_t cells[5] = {100, 200, 50, 60, 70};
    for (int16_t i = 0; i < 5; i++) Fill(i, cells[i]);
    Link(0, 1, 96);
    Link(2, 3, 96);
    Link(4, 0, 96);  // not a neighbour in node order: no run
    struct Case {
        int16_t first, last, expected;
    } cases[] = {{0, 4, 300}, {2, 4, 110}, {2, 3, 110}, {4, 4, 70}, {1, 1, 200}, {3, 2, -1}, {5, 7, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(BestLinkedRunCoverage(&t, c.first, c.last), c.expected) << c.first << ".." << c.last;
}

TEST_F(Stored, GainedCoverageNeedsEverySlotAndMoreThanTheFreeSlotsLargeArea) {
    // Large limit 460 for the 128-column set-up; 4 free slots after the
    // first swipe: the gain must exceed 1840.
    for (int16_t i = 0; i < 8; i++) Fill(i, 240);
    for (int16_t i = 0; i < 3; i++) Link(i, static_cast<int16_t>(i + 1), 96);
    t.filledCount = 4;
    struct Case {
        int16_t area;
        uint32_t expected;
    } cases[] = {{960 + 1840, 0}, {960 + 1841, 1}, {0, 0}};
    for (const Case& c : cases) {
        t.bestComponentArea = c.area;
        EXPECT_EQ(GainedCoverage(&t), c.expected) << c.area;
    }
    t.bestComponentArea = 5000;
    RemoveNode(7, &t);
    EXPECT_EQ(GainedCoverage(&t), 0u);
}

TEST_F(Stored, PartScoresWeighLinksToOtherSegments) {
    // Lone nodes of 240 cells: unmarked, a fifth each. A consecutive-segment
    // pair (angle 0, dy 96) marks nothing; any other link marks both ends.
    struct Case {
        const char* what;
        int16_t dy, dx, angle;
        int16_t expected;
    } cases[] = {
        {"consecutive pair", 96, 0, 0, 48 + 48},
        {"another dy", 90, 0, 0, 300 + 300},
        {"turned", 96, 0, 3, 300 + 300},
        {"beside", 96, 200, 0, 96},  // dx does not matter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearSegments(&t);
        Fill(4, 240);
        Fill(5, 240);
        // Far apart so that neither covers the other.
        Link(4, 5, c.dy, static_cast<int16_t>(c.dx + 1000), c.angle);
        EXPECT_EQ(ScoreNodeRange(&t, Pair16{4, 5}), c.expected);
    }
    EXPECT_EQ(ScoreNodeRange(&t, kEmptyRange), 0);
    // Empty nodes count -1, a fifth of it 0 when nothing is marked.
    ClearSegments(&t);
    Fill(4, 240);
    EXPECT_EQ(ScoreNodeRange(&t, Pair16{4, 7}), 48);
}

// The host's first swipe in nodes 0-3 and one added part (4-7); the live
// run R1 entered as other nodes 8.. (S + i).
struct Adapting : Stored {
    void SetUp() override {
        Stored::SetUp();
        t.filledCount = 4;
        t.swipeCount = 2;
        for (int16_t i = 0; i < 4; i++) Fill(i, 240);
        for (int16_t i = 0; i < 3; i++) Link(i, static_cast<int16_t>(i + 1), 96);
        Fill(4, 240);  // the added part: one lone node, score 48
    }
};

TEST_F(Adapting, AGainOfExactly25ReplacesNothing) {
    for (int16_t cells : {365, 370}) {
        SCOPED_TRACE(cells);
        FreeSlideTemplate(&t);
        SetUp();
        Fill(8, cells);  // R1 = live node 0: cells / 5 = 73 or 74
        MatchResult r;
        InitMatchResult(&r);
        const int16_t moved = FinishAdaptation(Pair16{0, 0}, kEmptyRange, &t, &r);
        EXPECT_EQ(NodeSlot(&t, 8), nullptr) << "no other node stays";
        if (cells == 365) {
            EXPECT_EQ(moved, -1);
            EXPECT_EQ(r.matched, 0u);
            EXPECT_EQ(r.firstSegment, -1);
            EXPECT_EQ(r.lastSegment, -1);
            EXPECT_EQ(r.flag, 0);
            EXPECT_EQ(SegmentCells(&t, 4), 240);
        } else {
            EXPECT_EQ(moved, 1);
            EXPECT_EQ(r.matched, 1u);
            EXPECT_EQ(r.firstSegment, 4);
            EXPECT_EQ(r.lastSegment, 0);
            EXPECT_EQ(r.flag, 1);
            // The stored template's own copy of the live segment.
            EXPECT_EQ(SegmentCells(&t, 4), 370);
            EXPECT_NE(SegmentObject(&t, 4), guestObjects.back());
            EXPECT_EQ(FilledSegmentCount(&t), 5);
            EXPECT_EQ(t.bestComponentArea, 960);
            EXPECT_EQ(t.merged, GainedCoverage(&t));
            int16_t size = 0, area = 0;
            GetResultOrigin(&r, &size, &area);
            EXPECT_EQ(size, 4);
            EXPECT_EQ(area, 960);
        }
    }
}

TEST_F(Adapting, ALinkedRunReplacesTheLastPartInOrder) {
    // R1 = live nodes 1-2 as other nodes 9 and 10, linked to own node 3.
    Fill(9, 240);
    Fill(10, 200);
    Link(3, 9, 90, 1000);
    Link(9, 10, 96, 1000);
    MatchResult r;
    InitMatchResult(&r);
    EXPECT_EQ(FinishAdaptation(Pair16{1, 2}, kEmptyRange, &t, &r), 2);
    EXPECT_EQ(r.firstSegment, 4);
    EXPECT_EQ(r.lastSegment, 1);
    EXPECT_EQ(SegmentCells(&t, 4), 240);
    EXPECT_EQ(SegmentCells(&t, 5), 200);
    EXPECT_EQ(NodeSlot(&t, 6), nullptr);
    EXPECT_GE(FindGraphEdge(&t.graph, 3, 4), 0);
    EXPECT_GE(FindGraphEdge(&t.graph, 4, 5), 0);
    for (int16_t i = 8; i < 13; i++) EXPECT_EQ(NodeSlot(&t, i), nullptr) << i;
    EXPECT_EQ(t.bestComponentSize, 6);
}

TEST_F(Adapting, OnlyGoodChainsOfTemplatesOfSeveralPartsAreAdapted) {
    // The guest is never looked at when the adaptation does not run.
    SegmentHypothesis chain;
    ASSERT_EQ(InitSegmentHypothesisWith(13, &chain), FQ_OK);
    chain.hypothesis.score = ChainTypeLimits[0] + 100;
    struct Case {
        const char* what;
        uint32_t adapt;
        int32_t score;
        int16_t swipes;
        uint32_t merged;
    } cases[] = {
        {"adapt not set", 0, 1000, 2, 0},
        {"a chain at the limit", 1, ChainTypeLimits[0], 2, 0},
        {"one swipe part", 1, 1000, 1, 0},
        {"merged", 1, 1000, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chain.hypothesis.score = c.score;
        t.swipeCount = c.swipes;
        t.merged = c.merged;
        MatchResult r;
        InitMatchResult(&r);
        r.flag = 77;
        EXPECT_EQ(AdaptStoredTemplate(c.adapt, &t, nullptr, &chain, &r), -1);
        EXPECT_EQ(r.flag, 77) << "the result is the comparison's";
        EXPECT_EQ(FilledSegmentCount(&t), 5);
    }
    ReleaseSegmentHypothesis(&chain);
}

}  // namespace

// ------------------------------------------------------------ captured swipes

namespace {

int CountRecords(const PtrArray& list) {
    int n = 0;
    for (int i = 0; i < list.capacity; i++) n += list.data[i] != nullptr;
    return n;
}

// After a comparison, adapted or not, the host holds no other node and
// neither best nor pending pairs.
void ExpectHostCleared(const SlideTemplate& t) {
    for (int i = t.ownCount; i < t.nodeCount; i++) {
        EXPECT_EQ(NodeSlot(&t, int16_t(i)), nullptr) << i;
        EXPECT_EQ(t.graph.nodes.data[i], nullptr) << i;
    }
    EXPECT_EQ(CountRecords(t.bestPairs), 0);
    EXPECT_EQ(CountRecords(t.pendingPairs), 0);
    for (int e = 0; e < t.pairs.capacity; e++) {
        const PairRecord* p = static_cast<const PairRecord*>(t.pairs.data[e]);
        if (p != nullptr) {
            EXPECT_LT(p->nodeA, t.ownCount);
            EXPECT_LT(p->nodeB, t.ownCount);
        }
    }
}

// Captured impressions as reconstructed strips, made once per print; each
// template is built afresh from them (the strips stay, their objects are
// made again).
class CapturedAdaptation : public captured::SwipeSetSuite {
protected:
    static ReconstructionSet* Swipe(uint32_t seed, int k) { return sets_->Get(seed, k); }
    // A stored template (8 own slots) of impression k holding the first
    // swipe and `parts` - 1 empty added parts.
    // keep: the segments kept (the first ones), all when negative.
    static void Stored(uint32_t seed, int k, int16_t parts, MatcherConfig* config, SlideTemplate* t,
                       int16_t keep = -1) {
        *config = template_fixtures::PlainConfig();
        config->segmentsFirst = 8;
        std::memset(t, 0, sizeof(*t));
        ASSERT_EQ(BuildLiveTemplate(Swipe(seed, k), config, 1, t, nullptr), FQ_OK);
        Keep(keep, t);
        t->filledCount = FilledSegmentCount(t);
        t->swipeCount = parts;
    }
    static void Live(uint32_t seed, int k, MatcherConfig* config, SlideTemplate* t, int16_t keep = -1) {
        *config = template_fixtures::PlainConfig();
        std::memset(t, 0, sizeof(*t));
        ASSERT_EQ(BuildLiveTemplate(Swipe(seed, k), config, 0, t, nullptr), FQ_OK);
        Keep(keep, t);
    }
    static void Keep(int16_t keep, SlideTemplate* t) {
        if (keep >= 0) RemoveNodeRange(keep, static_cast<int16_t>(t->ownCount - 1), t);
        SummariseBestComponent(t);
    }

    // Every allocation of an adapting comparison refused, part `part` of
    // the campaign.
    void RefuseInPart(support::FaultKind kind, uint32_t part, bool lastPart);
};

constexpr uint32_t kCampaignPart = 100, kCampaignParts = 16;

TEST_F(CapturedAdaptation, OnlyAGoodChainAdaptsAndOnlyByTheReplacementRule) {
    const uint32_t seeds[] = {11, 12, 13};
    int adapted = 0, genuine = 0;
    for (uint32_t seed : seeds)
        for (uint32_t live : {seed, seed + 1}) {
            SCOPED_TRACE(::testing::Message() << "stored " << seed << ", live " << live);
            for (int16_t parts : {1, 2}) {
                MatcherConfig hc, gc;
                SlideTemplate host, guest;
                Stored(seed, 0, parts, &hc, &host);
                Live(live, 1, &gc, &guest);
                const int16_t filled = FilledSegmentCount(&host);
                ASSERT_LT(filled, 8);
                const int16_t liveFilled = FilledSegmentCount(&guest);
                SegmentHypothesis chain;
                ASSERT_EQ(InitSegmentHypothesisWith(15, &chain), FQ_OK);
                MatchResult r;
                InitMatchResult(&r);
                const int16_t v = MatchSlideTemplates(1, &host, &guest, &chain, &r);
                const bool good = chain.hypothesis.score > ChainTypeLimits[0];
                std::printf("stored %u live %u, %d parts: chain %d, result %d\n", seed, live, parts,
                            chain.hypothesis.score, v);
                ExpectHostCleared(host);
                EXPECT_EQ(FilledSegmentCount(&guest), liveFilled) << "the live template keeps its segments";
                if (live == seed && parts == 2) genuine++;
                if (!good) {
                    EXPECT_EQ(v, 0);
                } else if (parts == 1) {
                    EXPECT_EQ(v, 1) << "one swipe part: never adapted";
                }
                if (!good || parts == 1) {
                    EXPECT_EQ(FilledSegmentCount(&host), filled);
                    EXPECT_EQ(r.matched, 0u);
                } else if (v >= 0) {
                    // The added part was empty (score 0): the live run's
                    // gain decided, and it took the part's first slots.
                    adapted++;
                    EXPECT_EQ(r.matched, 1u);
                    EXPECT_EQ(r.firstSegment, filled);
                    EXPECT_EQ(r.flag, v);
                    EXPECT_GE(r.lastSegment, 0);
                    EXPECT_EQ(FilledSegmentCount(&host), filled + v);
                    for (int16_t i = filled; i < filled + v; i++) EXPECT_NE(SegmentObject(&host, i), nullptr) << i;
                    int16_t size = 0, area = 0;
                    GetResultOrigin(&r, &size, &area);
                    EXPECT_EQ(area, host.bestComponentArea);
                    EXPECT_EQ(r.extent, host.merged);
                } else {
                    EXPECT_EQ(r.matched, 0u);
                    EXPECT_EQ(r.firstSegment, -1);
                    EXPECT_EQ(FilledSegmentCount(&host), filled);
                }
                if (live != seed) {
                    EXPECT_FALSE(good) << "an impostor's chain";
                }
                ReleaseSegmentHypothesis(&chain);
                FreeSlideTemplate(&guest);
                FreeSlideTemplate(&host);
            }
        }
    std::printf("adapted %d of %d genuine stored templates of two parts\n", adapted, genuine);
    EXPECT_GE(adapted * 3, genuine * 2);
}

// A stored template adapted, compared again: the live segments it took are
// its own copies, and the comparison still holds.
TEST_F(CapturedAdaptation, AnAdaptedTemplateMatchesAgain) {
    MatcherConfig hc, gc;
    SlideTemplate host, guest;
    Stored(11, 0, 2, &hc, &host);
    Live(11, 1, &gc, &guest);
    SegmentHypothesis chain;
    ASSERT_EQ(InitSegmentHypothesisWith(15, &chain), FQ_OK);
    MatchResult r;
    InitMatchResult(&r);
    const int16_t v = MatchSlideTemplates(1, &host, &guest, &chain, &r);
    FreeSlideTemplate(&guest);
    if (v > 0) {
        Live(11, 2, &gc, &guest);
        ResetSegmentHypothesis(&chain);
        InitMatchResult(&r);
        // Compared without adapting.
        EXPECT_GE(MatchSlideTemplates(0, &host, &guest, &chain, &r), 0);
        ExpectHostCleared(host);
        EXPECT_GT(chain.hypothesis.score, 0);
        FreeSlideTemplate(&guest);
    } else {
        ADD_FAILURE() << "no adaptation: " << v;
    }
    ReleaseSegmentHypothesis(&chain);
    FreeSlideTemplate(&host);
}

// Every allocation of an adapting comparison refused, once in turn and from
// each use on: the templates are fresh copies of two made here (two
// segments each, the stored one of two parts).
void RefuseEveryAllocation(support::FaultKind kind, uint32_t part, bool lastPart, const SlideTemplate* stored,
                           const SlideTemplate* live) {
    SlideTemplate host, guest;
    SegmentHypothesis chain;
    MatchResult r;
    int16_t clean = -9;
    {
        ASSERT_TRUE(template_fixtures::CopyTemplate(stored, &host));
        ASSERT_TRUE(template_fixtures::CopyTemplate(live, &guest));
        ASSERT_EQ(InitSegmentHypothesisWith(15, &chain), FQ_OK);
        clean = MatchSlideTemplates(1, &host, &guest, &chain, &r);
        ReleaseSegmentHypothesis(&chain);
        FreeSlideTemplate(&guest);
        FreeSlideTemplate(&host);
    }
    ASSERT_GE(clean, 1) << "the comparison adapts; chain " << chain.hypothesis.score;
    int16_t v = -9;
    const int16_t filled = FilledSegmentCount(stored);
    support::FaultLoop loop;
    loop.kind = kind;
    loop.body = [&] {
        v = -9;
        std::memset(&chain, 0, sizeof(chain));
        std::memset(&guest, 0, sizeof(guest));
        if (!template_fixtures::CopyTemplate(stored, &host)) return false;
        if (!template_fixtures::CopyTemplate(live, &guest)) return false;
        if (InitSegmentHypothesisWith(15, &chain) != FQ_OK) return false;
        InitMatchResult(&r);
        v = MatchSlideTemplates(1, &host, &guest, &chain, &r);
        return v == clean;
    };
    loop.check = [&](const support::FaultRun&) {
        if (v != -9) {
            ExpectHostCleared(host);
            // The part's nodes are the live ones moved, or stay as they were.
            EXPECT_EQ(FilledSegmentCount(&host), filled + (r.matched != 0 ? r.flag : 0)) << v;
            if (r.matched != 0) {
                EXPECT_GE(v, 0);
            }
        }
        ReleaseSegmentHypothesis(&chain);
        FreeSlideTemplate(&guest);
        FreeSlideTemplate(&host);
    };
    captured::RunCampaignPart(loop, part, kCampaignPart, lastPart);
}

void CapturedAdaptation::RefuseInPart(support::FaultKind kind, uint32_t part, bool lastPart) {
    MatcherConfig hc, gc;
    SlideTemplate stored, live;
    Stored(11, 0, 2, &hc, &stored, 2);
    Live(11, 1, &gc, &live, 2);
    RefuseEveryAllocation(kind, part, lastPart, &stored, &live);
    FreeSlideTemplate(&live);
    FreeSlideTemplate(&stored);
}

// About 1570 uses in all, in parts of 100: each kind and part a case.
class CapturedAdaptationFaults : public CapturedAdaptation,
                                 public ::testing::WithParamInterface<std::tuple<support::FaultKind, int>> {};

TEST_P(CapturedAdaptationFaults, EveryAllocationRefused) {
    const uint32_t part = static_cast<uint32_t>(std::get<1>(GetParam()));
    RefuseInPart(std::get<0>(GetParam()), part, part + 1 == kCampaignParts);
}

INSTANTIATE_TEST_SUITE_P(Parts, CapturedAdaptationFaults,
                         ::testing::Combine(::testing::ValuesIn(support::kFaultKinds),
                                            ::testing::Range(0, static_cast<int>(kCampaignParts))));

}  // namespace
