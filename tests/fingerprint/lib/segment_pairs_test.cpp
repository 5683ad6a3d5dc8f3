// The segment pair search on slide templates made from impressions of the
// synthetic finger: a guest segment of the same print finds its chain over
// the host's linked segments and one of another print does not; candidate
// order, the verification limit, the stop value and component skipping;
// start selection and start evaluation on hand-built records; the resets
// and pending pairs; and every allocation refused in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fq_memory.h"
#include "images.h"
#include "print_regions.h"
#include "print_templates.h"
#include "segment_pairs.h"
#include "support/fault_loop.h"
#include "template_fixtures.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;
using platform::faults::Point;

using print_templates::Link;

namespace {

constexpr int kSegments = 3;       // host segments, one above the other
constexpr double kTop = 140;       // print row of the first host segment
constexpr double kGuestTop = 188;  // the guest straddles host segments 0 and 1

MatcherConfig PlainConfig() {
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    SetupMatcherConfig(5, 0, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

using pr::RenderObject;
using pr::RenderRegion;

using template_fixtures::BlockRegion;

// Regions of one print made once: the host's segments and two guests.
struct PrintSet {
    uint32_t seed;
    RegionRecord* host[kSegments] = {};
    RegionRecord* guest = nullptr;
    explicit PrintSet(uint32_t s) : seed(s) {
        for (int k = 0; k < kSegments; k++) host[k] = RenderRegion(s, 0, kTop + 96 * k);
        guest = RenderRegion(s, 1, kGuestTop);
    }
    ~PrintSet() {
        for (RegionRecord* r : host) FreeRegionRecord(r);
        FreeRegionRecord(guest);
    }
    bool Ok() const {
        for (RegionRecord* r : host)
            if (r == nullptr) return false;
        return guest != nullptr;
    }
};

// A host (kind 1) with copies of a print's segments, linked one below the
// other unless told otherwise; false when a step failed.
bool BuildHost(const PrintSet& p, MatcherConfig* c, SlideTemplate* t, bool linked = true, int segments = kSegments) {
    return print_templates::BuildLinkedTemplate(c, p.host, segments, linked, t);
}

int16_t NodeS(const SlideTemplate* t) { return t->ownCount; }

int CountPairs(const PtrArray& list) {
    int n = 0;
    for (int i = 0; i < list.capacity; i++) n += list.data[i] != nullptr;
    return n;
}

const MatchHypothesis* Entry(const SegmentHypothesis& c, int node) {
    return node < c.subHypotheses.count ? c.subHypotheses.items[node] : nullptr;
}

// After a search the host holds neither the guest nor its records.
void ExpectSearchCleared(const SlideTemplate& t) {
    EXPECT_EQ(NodeSlot(&t, NodeS(&t)), nullptr);
    EXPECT_EQ(t.graph.nodes.data[NodeS(&t)], nullptr);
    EXPECT_EQ(CountPairs(t.bestPairs), 0);
    EXPECT_EQ(t.candidates.count, 0);
    for (int e = 0; e < t.pairs.capacity; e++) {
        const PairRecord* p = static_cast<PairRecord*>(t.pairs.data[e]);
        if (p != nullptr) {
            EXPECT_LT(p->nodeB, NodeS(&t));
        }
    }
}

struct Searched {
    SegmentHypothesis chain;
    MatchResult result;
};

// The whole search of a guest region on a host.
void Search(SlideTemplate* host, RegionRecord* guest, uint32_t givenPose, uint32_t stage, Searched* out) {
    ASSERT_EQ(MatchSegmentIntoHost(guest, "g0", host, givenPose, stage, 0, &out->chain, &out->result), FQ_OK);
}

TEST(SegmentPairs, SamePrintFindsItsChainOtherPrintsDoNot) {
    const uint32_t seeds[] = {11, 12, 13};
    for (uint32_t seed : seeds) {
        SCOPED_TRACE(seed);
        PrintSet p(seed), other(seed + 40);
        ASSERT_TRUE(p.Ok() && other.Ok());
        MatcherConfig c = PlainConfig();
        SlideTemplate host;
        ASSERT_TRUE(BuildHost(p, &c, &host));
        Searched g, i;
        ASSERT_EQ(InitSegmentHypothesisWith(15, &g.chain), FQ_OK);
        ASSERT_EQ(InitSegmentHypothesisWith(15, &i.chain), FQ_OK);
        Search(&host, p.guest, 0, 0, &g);
        ExpectSearchCleared(host);
        Search(&host, other.guest, 0, 0, &i);
        ExpectSearchCleared(host);
        std::printf("seed %u: genuine chain %d (start %d, overlap %d of %d), impostor %d\n", seed,
                    g.chain.hypothesis.score, g.chain.firstSegment, g.chain.hypothesis.overlap,
                    g.chain.hypothesis.secondArea, i.chain.hypothesis.score);
        // The guest lies across segments 0 and 1: the chain starts on one.
        // Its pair already scores above the upper stage value, where a chain
        // searched freely stops: the start alone is the chain.
        EXPECT_GT(g.chain.hypothesis.score, UpperStageThreshold(&c));
        ASSERT_TRUE(g.chain.firstSegment == 0 || g.chain.firstSegment == 1);
        const int start = g.chain.firstSegment, neighbour = 1 - start;
        ASSERT_NE(Entry(g.chain, start), nullptr);
        EXPECT_EQ(Entry(g.chain, start)->unscored, 0);
        EXPECT_GT(Entry(g.chain, start)->score, UpperStageThreshold(&c));
        ASSERT_NE(Entry(g.chain, neighbour), nullptr);
        EXPECT_EQ(Entry(g.chain, neighbour)->score, NoMatchScore());
        EXPECT_GT(g.chain.hypothesis.overlap, g.chain.hypothesis.secondArea / 4);
        EXPECT_EQ(g.chain.hypothesis.found, 1);
        EXPECT_LE(i.chain.hypothesis.score, StrictScoreThreshold(&c));
        EXPECT_GE(i.chain.hypothesis.score, 0);
        // The guest objects are still their owner's.
        EXPECT_GT(p.guest->cellCount, 0);

        // From the neighbour's predicted place (a given pose) nothing stops
        // the chain early: both segments are verified inside their windows
        // and together cover more of the guest.
        SegmentHypothesis given;
        ASSERT_EQ(InitSegmentHypothesisWith(15, &given), FQ_OK);
        given.hypothesis.pose = Entry(g.chain, neighbour)->pose;
        given.hypothesis.tolerance = Entry(g.chain, neighbour)->tolerance;
        given.firstSegment = static_cast<int16_t>(neighbour);
        MatchResult r;
        ASSERT_EQ(MatchSegmentIntoHost(p.guest, "g0", &host, 1, 1, 0, &given, &r), FQ_OK);
        ExpectSearchCleared(host);
        std::printf("  given pose: chain %d (start %d, overlap %d)\n", given.hypothesis.score, given.firstSegment,
                    given.hypothesis.overlap);
        EXPECT_TRUE(given.firstSegment == 0 || given.firstSegment == 1) << given.firstSegment;
        EXPECT_GT(given.hypothesis.score, UpperStageThreshold(&c));
        for (int k = 0; k < 2; k++) {
            ASSERT_NE(Entry(given, k), nullptr);
            EXPECT_EQ(Entry(given, k)->unscored, 0) << k;
            EXPECT_GT(Entry(given, k)->score, 0) << k;
        }
        EXPECT_GT(given.hypothesis.overlap, g.chain.hypothesis.overlap);
        EXPECT_GT(given.hypothesis.overlap, given.hypothesis.secondArea * 3 / 4);
        ReleaseSegmentHypothesis(&given);
        ReleaseSegmentHypothesis(&g.chain);
        ReleaseSegmentHypothesis(&i.chain);
        FreeSlideTemplate(&host);
    }
}

TEST(SegmentPairs, WithPatchScoring) {
    // The enrolment set-up: patched regions on the host, patch sets on the
    // guest, scores with the patches' bonus and the patch-scoring offset.
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    SetupMatcherConfig(5, 1, 192, 192, 96, geometry, 128, 128, 0, &c);
    SlideTemplate host;
    ASSERT_EQ(BuildSlideTemplate(1, &c, &host), FQ_OK);
    for (int k = 0; k < 2; k++) {
        void* o = RenderObject(&c, true, 14, 0, kTop + 96 * k);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(AddSegmentObject(o, &host), k);
    }
    ASSERT_EQ(Link(&host, 0, 1, 96), FQ_OK);
    void* genuine = RenderObject(&c, false, 14, 1, kGuestTop);
    void* impostor = RenderObject(&c, false, 54, 1, kGuestTop);
    ASSERT_TRUE(genuine && impostor);
    SegmentHypothesis g, i, given;
    ASSERT_EQ(InitSegmentHypothesisWith(15, &g), FQ_OK);
    ASSERT_EQ(InitSegmentHypothesisWith(15, &i), FQ_OK);
    ASSERT_EQ(InitSegmentHypothesisWith(15, &given), FQ_OK);
    ASSERT_EQ(MatchSegmentIntoHost(genuine, "g0", &host, 0, 0, 1, &g, nullptr), FQ_OK);
    ExpectSearchCleared(host);
    ASSERT_EQ(MatchSegmentIntoHost(impostor, "g0", &host, 0, 0, 1, &i, nullptr), FQ_OK);
    ExpectSearchCleared(host);
    EXPECT_EQ(c.patchScoring, 1u);
    ASSERT_TRUE(g.firstSegment == 0 || g.firstSegment == 1);
    const int neighbour = 1 - g.firstSegment;
    given.hypothesis.pose = Entry(g, neighbour)->pose;
    given.hypothesis.tolerance = Entry(g, neighbour)->tolerance;
    given.firstSegment = static_cast<int16_t>(neighbour);
    ASSERT_EQ(MatchSegmentIntoHost(genuine, "g0", &host, 1, 1, 1, &given, nullptr), FQ_OK);
    ExpectSearchCleared(host);
    std::printf("patch scoring: genuine %d (bonus %d), given pose %d (bonus %d), impostor %d\n", g.hypothesis.score,
                g.hypothesis.patchBonus, given.hypothesis.score, given.hypothesis.patchBonus, i.hypothesis.score);
    EXPECT_GT(g.hypothesis.score, UpperStageThreshold(&c));
    EXPECT_GT(given.hypothesis.score, UpperStageThreshold(&c));
    EXPECT_GT(given.hypothesis.overlap, given.hypothesis.secondArea * 3 / 4);
    EXPECT_LE(i.hypothesis.score, StrictScoreThreshold(&c));
    EXPECT_GE(i.hypothesis.score, 0);
    ReleaseSegmentHypothesis(&g);
    ReleaseSegmentHypothesis(&i);
    ReleaseSegmentHypothesis(&given);
    FreeSlideTemplate(&host);
    FreeSecondTemplate(&c, genuine);
    FreeSecondTemplate(&c, impostor);
}

// Verifies in candidate order with the stop value t; returns the segments
// that hold a best pair afterwards.
std::vector<int> Tried(SlideTemplate* host, RegionRecord* guest, int16_t t, SegmentHypothesis* chain) {
    EXPECT_EQ(SetNode(NodeS(host), guest, "g", host), FQ_OK);
    EXPECT_EQ(PairSearch(t, 0, chain, host), FQ_OK);
    std::vector<int> tried;
    for (int i = 0; i < host->ownCount; i++)
        if (host->bestPairs.data[i] != nullptr) tried.push_back(i);
    ResetSegmentSearch(host);
    return tried;
}

TEST(SegmentPairs, CandidateOrderLimitStopValueAndComponents) {
    PrintSet p(21);
    ASSERT_TRUE(p.Ok());
    SegmentHypothesis chain;
    ASSERT_EQ(InitSegmentHypothesisWith(15, &chain), FQ_OK);
    MatcherConfig c = PlainConfig();
    const int16_t t = StageThreshold(&c, 0);
    struct Case {
        const char* name;
        bool linked;
        int16_t minSegments;
        int16_t stop;
        std::vector<int16_t> candidates;  // empty: by descriptor similarity
        std::vector<int> tried;           // empty: {the most similar}
    } cases[] = {
        {"none allowed", true, 0, t, {2, 1, 0}, {}},
        {"the given order is used", false, 1, 10000, {2, 1, 0}, {2}},
        {"up to minSegments", false, 2, 10000, {2, 0, 1}, {0, 2}},
        {"all three", false, 3, 10000, {2, 0, 1}, {0, 1, 2}},
        {"an accepted pair stops at t", false, 3, t, {0, 1, 2}, {0}},
        {"an accepted pair's component is done", true, 3, 10000, {0, 2, 1}, {0}},
        {"descriptor order", false, 1, t, {}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SlideTemplate host;
        ASSERT_TRUE(BuildHost(p, &c, &host, k.linked));
        c.minSegments = k.minSegments;
        for (int16_t i : k.candidates) host.candidates.data[host.candidates.count++] = Pair16{i, 0};
        std::vector<int> expected(k.tried.begin(), k.tried.end());
        if (k.candidates.empty()) {
            PairArray order;
            ASSERT_EQ(CreatePairArray(10, &order), FQ_OK);
            CompareWithSegments(p.guest, 0, &host, &order, nullptr);
            SortPairsDescending(&order);
            ASSERT_EQ(order.count, kSegments);
            expected = {order.data[0].first};
            FreePairArray(&order);
        }
        if (k.minSegments == 0) expected.clear();
        EXPECT_EQ(Tried(&host, p.guest, k.stop, &chain), expected);
        ExpectSearchCleared(host);
        FreeSlideTemplate(&host);
    }
    // With nothing verified the chain ends at 0.
    SlideTemplate host;
    ASSERT_TRUE(BuildHost(p, &c, &host));
    c.minSegments = 0;
    Searched s;
    s.chain = chain;
    Search(&host, p.guest, 0, 0, &s);
    EXPECT_EQ(s.chain.hypothesis.score, 0);
    EXPECT_EQ(s.chain.firstSegment, -1);
    FreeSlideTemplate(&host);
    ReleaseSegmentHypothesis(&s.chain);
}

// A host of five block segments and a block guest with hand-made best
// pairs, for the steps that only read them.
struct HandHost : ::testing::Test {
    MatcherConfig c = PlainConfig();
    SlideTemplate host;
    RegionRecord* guest = nullptr;
    void SetUp() override {
        ASSERT_EQ(BuildSlideTemplate(1, &c, &host), FQ_OK);
        for (int i = 0; i < 5; i++) ASSERT_EQ(AddSegmentObject(BlockRegion(32, 24, 0, 32), &host), i);
        guest = BlockRegion(32, 24, 0, 32);
        ASSERT_EQ(SetNode(NodeS(&host), guest, "g", &host), FQ_OK);
    }
    void TearDown() override {
        FreeSlideTemplate(&host);
        FreeRegionRecord(guest);
    }
    MatchHypothesis* Best(int16_t i, int32_t score, int16_t base = 0, uint8_t unscored = 0) {
        PairRecord* p = static_cast<PairRecord*>(MemAlloc(sizeof(PairRecord)));
        p->hypothesis = static_cast<MatchHypothesis*>(MemAlloc(sizeof(MatchHypothesis)));
        InitHypothesis(p->hypothesis);
        p->nodeA = i;
        p->nodeB = NodeS(&host);
        p->hypothesis->score = score;
        p->hypothesis->baseScore = base;
        p->hypothesis->pairScore = static_cast<int16_t>(score);
        p->hypothesis->found = 1;
        p->hypothesis->unscored = unscored;
        host.bestPairs.data[i] = p;
        return p->hypothesis;
    }
};

TEST_F(HandHost, StartSegmentsByScoreStoppingAndSkippingComponents) {
    ASSERT_EQ(Link(&host, 0, 1, 96), FQ_OK);
    ASSERT_EQ(Link(&host, 3, 4, 96), FQ_OK);
    const int16_t strict = StrictScoreThreshold(&c);
    ASSERT_EQ(strict, 80);
    Best(0, 300);
    Best(1, 500);
    Best(2, 0, 90);  // listed by its base score, stops the walk by its score
    Best(3, strict - 1);
    Best(4, 200);
    struct Case {
        uint32_t givenPose;
        std::vector<int> starts;
    } cases[] = {{0, {1, 4}}, {1, {1, 0, 4, 2, 3}}};
    for (const Case& k : cases) {
        PairArray starts;
        ASSERT_EQ(CreatePairArray(5, &starts), FQ_OK);
        ASSERT_EQ(SelectStartSegments(k.givenPose, &host, &starts), FQ_OK);
        std::vector<int> got;
        for (int i = 0; i < starts.count; i++) got.push_back(starts.data[i].first);
        EXPECT_EQ(got, k.starts) << "givenPose " << k.givenPose;
        if (k.givenPose) {
            EXPECT_EQ(starts.data[3].second, 90);
        }
        FreePairArray(&starts);
    }
    // A segment at exactly the strict score is still a start.
    ResetPtrArray(5, &host.bestPairs);
    Best(3, strict);
    PairArray starts;
    ASSERT_EQ(CreatePairArray(5, &starts), FQ_OK);
    ASSERT_EQ(SelectStartSegments(0, &host, &starts), FQ_OK);
    ASSERT_EQ(starts.count, 1);
    EXPECT_EQ(starts.data[0].first, 3);
    FreePairArray(&starts);
}

TEST_F(HandHost, StartsThatAreNotGrown) {
    struct Case {
        const char* name;
        uint32_t givenPose, patchScoring;
        int32_t score;  // relative to the strict threshold
        uint8_t unscored;
        int32_t chainScore;
        int16_t baseScore;
    } cases[] = {
        {"at the strict score", 0, 0, 0, 0, 0, -300},
        {"at the strict score, patch scoring", 0, 1, 0, 0, -35, -300},
        {"given pose, unscored", 1, 0, -10, 1, 0, 0},
        {"given pose, at the strict score, unscored", 1, 0, 0, 1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.patchScoring = k.patchScoring;
        ResetPtrArray(5, &host.bestPairs);
        Best(2, StrictScoreThreshold(&c) + k.score, 77, k.unscored);
        PairArray starts;
        ASSERT_EQ(CreatePairArray(5, &starts), FQ_OK);
        starts.data[starts.count++] = Pair16{2, 0};
        SegmentHypothesis chain;
        ASSERT_EQ(InitSegmentHypothesisWith(10, &chain), FQ_OK);
        SegmentHypothesisList chains;
        ASSERT_EQ(InitSegmentHypothesisList(1, &chains), FQ_OK);
        BestChainOverStarts(k.givenPose, &chain, &host, &starts, &chains);
        EXPECT_EQ(chain.hypothesis.score, k.chainScore);
        EXPECT_EQ(chain.hypothesis.baseScore, k.baseScore);
        EXPECT_EQ(chain.hypothesis.pairScore, 0);
        EXPECT_EQ(chain.firstSegment, -1);
        EXPECT_EQ(chains.count, 1);
        FreeSegmentHypothesisList(&chains);
        ReleaseSegmentHypothesis(&chain);
        FreePairArray(&starts);
    }
}

TEST_F(HandHost, AGrownStartErasesWhatItsSegmentCovers) {
    // Segment 2 alone in its component at the zero pose covers the guest
    // whole; a start above the strict score is grown, and with a given pose
    // a scored start below it too.
    for (uint32_t givenPose : {0u, 1u}) {
        SCOPED_TRACE(givenPose);
        ResetPtrArray(5, &host.bestPairs);
        Best(2, givenPose ? 20 : 500, 400);
        SegmentHypothesis c2;
        ASSERT_EQ(InitSegmentHypothesisWith(10, &c2), FQ_OK);
        ASSERT_EQ(EvaluateStart(givenPose, 2, ScoreCeiling(), &c2, &host), FQ_OK);
        EXPECT_EQ(c2.firstSegment, 2);
        EXPECT_EQ(c2.hypothesis.found, 1);
        EXPECT_EQ(c2.hypothesis.unscored, 0);
        EXPECT_EQ(c2.hypothesis.secondArea, 768);
        EXPECT_EQ(c2.hypothesis.overlap, 768);
        EXPECT_EQ(c2.hypothesis.baseScore, 400);
        // Scored from the base score with the area terms.
        MatchHypothesis expect;
        InitHypothesis(&expect);
        expect.baseScore = 400;
        expect.overlap = 768;
        expect.found = 1;
        expect.unscored = 0;
        ScoreHypothesisPair(&c, 1, SideBlockArea(1, &c), 768, c.areaPenaltyParams, c.overlapPenaltyParams, &expect);
        EXPECT_EQ(c2.hypothesis.score, expect.score);
        ASSERT_NE(Entry(c2, 2), nullptr);
        EXPECT_EQ(Entry(c2, 2)->score, givenPose ? 20 : 500);
        // The guest itself is untouched: only its working copy was erased.
        EXPECT_EQ(guest->cellCount, 768);
        ReleaseHypothesis(&expect);
        ReleaseSegmentHypothesis(&c2);
    }
}

TEST(SegmentPairs, ResetsPendingPairsAndTheResult) {
    PrintSet p(31);
    ASSERT_TRUE(p.Ok());
    for (uint32_t reserved : {0u, 1u}) {
        SCOPED_TRACE(reserved);
        MatcherConfig c = PlainConfig();
        c.reservedFlag = reserved;
        SlideTemplate host;
        ASSERT_TRUE(BuildHost(p, &c, &host));
        Searched s;
        ASSERT_EQ(InitSegmentHypothesisWith(15, &s.chain), FQ_OK);
        Search(&host, p.guest, 0, 0, &s);
        ExpectSearchCleared(host);
        ASSERT_GT(s.chain.hypothesis.score, AcceptThreshold(&c, 0));
        // Stage 0 summarises the host once: three linked segments of five.
        int16_t size = 0, area = 0;
        GetResultOrigin(&s.result, &size, &area);
        EXPECT_EQ(size, 3);
        EXPECT_EQ(area, host.bestComponentArea);
        EXPECT_GT(area, 0);
        EXPECT_EQ(host.chosenComponentArea, area);
        EXPECT_EQ(s.result.matched, 0u);
        EXPECT_EQ(s.result.extent, 0u);
        EXPECT_EQ(host.merged, 0u);
        // Kept accepted pairs of the chain's segments, each {copy, j, S}.
        if (reserved == 0) EXPECT_EQ(CountPairs(host.pendingPairs), 0);
        else {
            EXPECT_GE(CountPairs(host.pendingPairs), 1);
            for (int j = 0; j < 5; j++) {
                const PairRecord* r = static_cast<PairRecord*>(host.pendingPairs.data[j]);
                if (r == nullptr) continue;
                EXPECT_EQ(r->nodeA, j);
                EXPECT_EQ(r->nodeB, NodeS(&host));
                EXPECT_TRUE(PassesPairThresholds(&c, r->hypothesis, 1, 0));
            }
            EXPECT_NE(host.pendingPairs.data[s.chain.firstSegment], nullptr);
        }
        // Later stages leave the summary alone; the reset still clears.
        host.bestComponentSize = 9;
        Searched again;
        ASSERT_EQ(InitSegmentHypothesisWith(15, &again.chain), FQ_OK);
        Search(&host, p.guest, 0, 1, &again);
        GetResultOrigin(&again.result, &size, &area);
        EXPECT_EQ(size, 9);
        ResetSegmentSearch(&host);
        c.reservedFlag = 0;
        ResetSegmentSearch(&host);
        EXPECT_EQ(CountPairs(host.pendingPairs), 0);
        ReleaseSegmentHypothesis(&again.chain);
        ReleaseSegmentHypothesis(&s.chain);
        FreeSlideTemplate(&host);
    }
}

TEST(SegmentPairs, EveryAllocationRefused) {
    PrintSet p(41);
    ASSERT_TRUE(p.Ok());
    MatcherConfig c = PlainConfig();
    c.reservedFlag = 1;
    SlideTemplate host;
    RegionRecord* guest = nullptr;
    SegmentHypothesis chain;
    FqStatus status = FQ_OK;
    bool built = false;
    support::FaultLoop loop;
    loop.body = [&] {
        std::memset(&host, 0, sizeof(host));
        c.minSegments = 1;
        guest = nullptr;
        status = FQ_OK;
        built = InitSegmentHypothesisWith(15, &chain) == FQ_OK && BuildHost(p, &c, &host, true, 2);
        if (!built) return false;
        guest = CloneRegionRecord(p.guest);
        if (guest == nullptr) return false;
        status = MatchSegmentIntoHost(guest, "g0", &host, 0, 0, 0, &chain, nullptr);
        return status == FQ_OK && chain.hypothesis.score > UpperStageThreshold(&c);
    };
    uint32_t weaker = 0;
    loop.check = [&](const support::FaultRun& r) {
        EXPECT_EQ(status, FQ_OK);
        if (guest != nullptr) {
            // Whatever failed, the host is left clean and the chain sane.
            ExpectSearchCleared(host);
            EXPECT_GE(chain.hypothesis.score, 0);
            if (r.met && chain.hypothesis.score <= UpperStageThreshold(&c)) weaker++;
        }
        ReleaseSegmentHypothesis(&chain);
        FreeSlideTemplate(&host);
        FreeRegionRecord(guest);
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_GT(r.refused, 10u) << r;
    }
    EXPECT_GT(weaker, 0u);
}

TEST(SegmentPairs, RefusalsReachTheSearchStatus) {
    // The search's own lists refused: its status says so, the chain stays
    // sane and the reset still clears the host.
    PrintSet p(42);
    ASSERT_TRUE(p.Ok());
    MatcherConfig c = PlainConfig();
    SlideTemplate host;
    RegionRecord* guest = nullptr;
    SegmentHypothesis chain;
    FqStatus s = FQ_OK;
    bool reached = false;
    uint32_t reported = 0;
    support::FaultLoop loop;
    loop.body = [&] {
        std::memset(&host, 0, sizeof(host));
        c.minSegments = 1;
        reached = false;
        guest = nullptr;
        if (InitSegmentHypothesisWith(15, &chain) != FQ_OK || !BuildHost(p, &c, &host, true, 2)) return false;
        guest = CloneRegionRecord(p.guest);
        if (guest == nullptr || SetNode(NodeS(&host), guest, "g0", &host) != FQ_OK) return false;
        reached = true;
        s = SearchSegmentPairs(0, &chain, &host);
        return s == FQ_OK;
    };
    loop.check = [&](const support::FaultRun& r) {
        if (reached) {
            EXPECT_TRUE(s == FQ_OK || s == FQ_ERR_PARAM) << s;
            if (r.met && s == FQ_ERR_PARAM) reported++;
            EXPECT_GE(chain.hypothesis.score, 0);
            FinishSegmentSearch(&host, nullptr);
            ResetSegmentSearch(&host);
            ExpectSearchCleared(host);
        }
        ReleaseSegmentHypothesis(&chain);
        FreeSlideTemplate(&host);
        FreeRegionRecord(guest);
    };
    const support::FaultLoopResult r = support::RunFaultLoop(loop);
    EXPECT_TRUE(r.Clean()) << r;
    EXPECT_GT(reported, 0u);
}

}  // namespace
