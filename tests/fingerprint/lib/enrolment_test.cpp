// The template builder's two configurations and the enrolment collection's
// life cycle: swipe templates and chains owned by the collection, the
// builder kept in a field of its own, every allocation refused in turn.
#include <gtest/gtest.h>

#include <cstring>

#include <vector>

#include "enroll_combine.h"
#include "fq_memory.h"
#include "images.h"
#include "slide_match.h"
#include "captured_sets.h"
#include "support/fault_loop.h"
#include "template_builder.h"
#include "template_fixtures.h"

using namespace ridgemx;
using platform::faults::Point;

namespace {

const int16_t kGeometry[2] = {128, 8};

// The enrolment's builder: 5 swipes, 8 segments per swipe template.
TemplateBuilder EnrolmentBuilder() {
    TemplateBuilder b;
    CreateTemplateBuilder(5, 8, 5, 1, 192, 192, 96, kGeometry, 128, 128, 0, &b);
    return b;
}

TEST(TemplateBuilder, TwoConfigurations) {
    TemplateBuilder b = EnrolmentBuilder();
    MatcherConfig plain;
    SetupMatcherConfig(5, 1, 192, 192, 96, kGeometry, 128, 128, 0, &plain);
    // The collection config is the plain set-up; the swipe config differs
    // only in its own segment count.
    EXPECT_EQ(b.collection.segmentsFirst, 5);
    EXPECT_EQ(b.swipe.segmentsFirst, 8);
    EXPECT_EQ(b.swipe.segmentsSecond, plain.segmentsSecond);
    EXPECT_EQ(b.swipe.extraSegments, plain.extraSegments);
    EXPECT_EQ(b.collection.firstEffWidth, 128);
    EXPECT_EQ(b.swipe.firstWidth, 192);
    for (const MatcherConfig* c : {&b.swipe, &b.collection}) {
        EXPECT_EQ(c->firstWidth, plain.firstWidth);
        EXPECT_EQ(c->secondWidth, plain.secondWidth);
        EXPECT_EQ(c->firstHeight, plain.firstHeight);
        EXPECT_EQ(c->firstEffWidth, plain.firstEffWidth);
        EXPECT_EQ(c->secondEffWidth, plain.secondEffWidth);
        EXPECT_EQ(c->sizeClass, plain.sizeClass);
        EXPECT_EQ(c->patchScoring, plain.patchScoring);
    }
    EXPECT_EQ(b.collection.segmentsSecond, plain.segmentsSecond);
    EXPECT_EQ(b.collection.extraSegments, plain.extraSegments);
    FreeTemplateBuilder(&b);
    FreeMatcherConfig(&plain);
}

// A swipe template with one linked pair of its own, as alignment leaves it.
SlideTemplate* SwipeTemplate(TemplateBuilder* b) {
    SlideTemplate* t = static_cast<SlideTemplate*>(MemAlloc(sizeof(SlideTemplate)));
    if (t == nullptr) return nullptr;
    if (BuildSlideTemplate(1, &b->swipe, t) != FQ_OK) {
        FreeSlideTemplate(t);
        MemFree(t);
        return nullptr;
    }
    return t;
}

TEST(EnrollCollection, HoldsSwipesAndChainsAndFreesThem) {
    TemplateBuilder b = EnrolmentBuilder();
    EnrollCollection c;
    ASSERT_EQ(CreateEnrollCollection(&b, &c), FQ_OK);
    EXPECT_EQ(c.builder, &b);
    EXPECT_EQ(c.nodes.kind, 1u);
    EXPECT_EQ(OwnSegmentCount(&c.nodes), 5);
    EXPECT_EQ(SwipeSegmentCount(&c), 8);
    // The name field stays a name: the builder has a field of its own.
    EXPECT_EQ(c.nodes.name[0], 0);
    EXPECT_EQ(c.chains.capacity, c.nodes.pairs.capacity);
    for (int e = 0; e < c.chains.count; e++) EXPECT_EQ(c.chains.data[e], nullptr);

    // Two swipes, linked by a chain in edge slot 0.
    for (int16_t i = 0; i < 2; i++) {
        SlideTemplate* swipe = SwipeTemplate(&b);
        ASSERT_NE(swipe, nullptr);
        const char name[2] = {static_cast<char>('0' + i), 0};
        ASSERT_EQ(SetNode(i, swipe, name, &c.nodes), FQ_OK);
    }
    MatchHypothesis h;
    InitHypothesis(&h);
    PairRecord r{&h, 1, 0};
    int16_t id = -1;
    ASSERT_EQ(AddPairRecord(&c.nodes, &r, &id), FQ_OK);
    ReleaseHypothesis(&h);
    ASSERT_EQ(id, 0);
    SegmentHypothesis* chain = static_cast<SegmentHypothesis*>(MemAlloc(sizeof(SegmentHypothesis)));
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(InitSegmentHypothesisWith(15, chain), FQ_OK);
    c.chains.data[id] = chain;
    EXPECT_EQ(FirstFreeSegmentSlot(&c.nodes), 2);
    // Everything above is the collection's: the sanitizer's leak check and
    // the leftovers of the fault test below see nothing remain.
    FreeEnrollCollection(&c);
    EXPECT_EQ(c.builder, nullptr);
    EXPECT_EQ(c.chains.data, nullptr);
    FreeTemplateBuilder(&b);
}

TEST(EnrollCollection, EveryAllocationRefused) {
    TemplateBuilder b = EnrolmentBuilder();
    EnrollCollection c;
    FqStatus s = FQ_OK;
    support::FaultLoop loop;
    loop.body = [&] {
        s = CreateEnrollCollection(&b, &c);
        if (s != FQ_OK) return false;
        SlideTemplate* swipe = SwipeTemplate(&b);
        if (swipe == nullptr) return false;
        if (SetNode(0, swipe, "0", &c.nodes) != FQ_OK) {
            FreeSlideTemplate(swipe);
            MemFree(swipe);
            return false;
        }
        return true;
    };
    loop.check = [&](const support::FaultRun& r) {
        if (!r.met) {
            EXPECT_EQ(s, FQ_OK);
        }
        FreeEnrollCollection(&c);
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_GT(r.refused, 10u) << r;
    }
    FreeTemplateBuilder(&b);
}

// A collection of hand-built swipe templates (plain set-up: regions as
// objects), 8 slots each.
struct Collection : ::testing::Test {
    TemplateBuilder b;
    EnrollCollection c;
    void Make(int16_t firstEffWidth) {
        CreateTemplateBuilder(5, 8, 5, 0, 192, 192, 96, kGeometry, firstEffWidth, 128, 0, &b);
        ASSERT_EQ(CreateEnrollCollection(&b, &c), FQ_OK);
    }
    void SetUp() override { Make(128); }
    void TearDown() override {
        FreeEnrollCollection(&c);
        FreeTemplateBuilder(&b);
    }
    void Remake(int16_t firstEffWidth) {
        TearDown();
        Make(firstEffWidth);
    }
    // Swipe i with `segments` regions of 240 cells, linked one below the
    // other, and the area its best component is taken to cover.
    SlideTemplate* Swipe(int16_t i, int16_t segments, int16_t area) {
        SlideTemplate* t = SwipeTemplate(&b);
        EXPECT_NE(t, nullptr);
        for (int16_t k = 0; k < segments; k++) {
            RegionRecord* r = template_fixtures::BlockRegion(240, 1, 0, 240);
            r->refWidth = 240;  // wholly covered: never trimmed
            EXPECT_EQ(AddSegmentObject(r, t), k);
            if (k > 0) Link(t, static_cast<int16_t>(k - 1), k, Pose{0, 0, 96});
        }
        t->filledCount = segments;
        t->bestComponentArea = area;
        const char name[2] = {static_cast<char>('0' + i), 0};
        EXPECT_EQ(SetNode(i, t, name, &c.nodes), FQ_OK);
        return t;
    }
    static void Link(SlideTemplate* t, int16_t a, int16_t b, Pose pose) {
        MatchHypothesis h;
        InitHypothesis(&h);
        h.pose = pose;
        PairRecord r{&h, a, b};
        int16_t id = -1;
        EXPECT_EQ(AddPairRecord(t, &r, &id), FQ_OK);
        ReleaseHypothesis(&h);
    }
    // Swipes a and b linked by a chain from segment first of a to segment
    // second of b.
    SegmentHypothesis* Chain(int16_t a, int16_t b, int32_t score, int16_t first = 0, int16_t second = 0,
                             Pose pose = Pose{0, 0, 0}) {
        MatchHypothesis h;
        InitHypothesis(&h);
        PairRecord r{&h, a, b};
        int16_t id = -1;
        EXPECT_EQ(AddPairRecord(&c.nodes, &r, &id), FQ_OK);
        EXPECT_GE(id, 0);
        SegmentHypothesis* chain = static_cast<SegmentHypothesis*>(MemAlloc(sizeof(SegmentHypothesis)));
        EXPECT_EQ(InitSegmentHypothesis(chain), FQ_OK);
        chain->hypothesis.score = score;
        chain->hypothesis.pose = pose;
        chain->hypothesis.found = 1;
        chain->firstSegment = first;
        chain->secondSegment = second;
        c.chains.data[id] = chain;
        return chain;
    }
};

TEST_F(Collection, SeedByAreaAndLinks) {
    struct Link3 {
        int16_t a, b;
        int32_t score;
    };
    struct Case {
        const char* what;
        std::vector<int16_t> areas;
        std::vector<Link3> links;
        uint32_t final;
        int16_t expected;
    } cases[] = {
        {"k 0 is refused", {2450}, {}, 0, -1},
        {"k 0, final, r 2500", {2450}, {}, 1, 0},
        {"k 0, final, r 1300", {1250}, {}, 1, 0},  // 12.5 rounds to 13
        {"k 0, final, r 1200", {1249}, {}, 1, -1},
        {"399 adds 1000: k 1 is refused", {2000, 1000}, {{0, 1, 399}}, 0, -1},
        {"399 adds 1000: k 1 passes the final attempt", {2000, 1000}, {{0, 1, 399}}, 1, 0},
        {"400 adds 2000", {2000, 1000}, {{0, 1, 400}}, 0, 0},
        {"400 adds 2000, r 1900 is refused", {1949, 1000}, {{0, 1, 400}}, 0, -1},
        {"a negative score adds nothing", {2000, 3000}, {{0, 1, -50}}, 1, 1},
        {"a negative score adds nothing: k 0", {2000, 3000}, {{0, 1, -50}}, 0, -1},
        {"weights end at 2, r 1000", {2000, 1000, 500}, {{0, 1, 800}, {1, 2, 400}, {0, 2, 399}}, 0, -1},
        {"weights end at 2, final", {2000, 1000, 500}, {{0, 1, 800}, {1, 2, 400}, {0, 2, 399}}, 1, 1},
        {"the first largest wins", {2000, 2000}, {{0, 1, 400}}, 0, 0},
        {"an empty collection", {}, {}, 1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Remake(128);
        for (size_t i = 0; i < k.areas.size(); i++) Swipe(static_cast<int16_t>(i), 2, k.areas[i]);
        for (const Link3& l : k.links) Chain(l.a, l.b, l.score);
        EXPECT_EQ(PickSeedSwipe(&c, k.final), k.expected);
    }
}

TEST_F(Collection, TheSeedsLastWeakUnlinkedSegmentIsTrimmed) {
    struct Case {
        const char* what;
        int16_t segments, lastCells;  // the last segment: of 100 x 1 cells
        int16_t pairEnd;              // 0 none, 1 as nodeA's firstSegment, 2 as nodeB's secondSegment, 3 the other end
        int16_t filledAfter;
    } cases[] = {
        {"coverage 69", 3, 69, 0, 2},
        {"coverage 70", 3, 70, 0, 3},
        {"a chain starts there", 3, 69, 1, 3},
        {"a chain ends there", 3, 69, 2, 3},
        {"a chain's other end there", 3, 69, 3, 2},
        {"the only segment", 1, 10, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Remake(128);
        SlideTemplate* t = Swipe(0, static_cast<int16_t>(k.segments - 1), 3000);
        RegionRecord* last = template_fixtures::BlockRegion(100, 1, 0, k.lastCells);
        last->refWidth = 100;
        ASSERT_EQ(AddSegmentObject(last, t), k.segments - 1);
        Swipe(1, 2, 3000);
        const int16_t L = static_cast<int16_t>(k.segments - 1);
        if (k.pairEnd == 1) Chain(0, 1, 0, L, 0);
        if (k.pairEnd == 2) Chain(1, 0, 0, 0, L);
        if (k.pairEnd == 3) Chain(0, 1, 0, 0, L);
        TrimSeedSwipe(0, 3, &c);
        EXPECT_EQ(FilledSegmentCount(t), k.filledAfter);
    }
}

TEST_F(Collection, A128WideSensorGivesThreePartsA192WideTwo) {
    for (int16_t width : {128, 192}) {
        SCOPED_TRACE(width);
        Remake(width);
        SlideTemplate* seed = Swipe(0, 3, 5000);
        seed->merged = 5;
        SlideTemplate* t = CombineEnrollSwipes(&c, 1, 1);
        ASSERT_EQ(t, seed);
        EXPECT_EQ(t->swipeCount, width == 128 ? 3 : 2);
        EXPECT_EQ(t->filledCount, 3);
        EXPECT_EQ(t->merged, 0u);
        // Handed over: the collection frees the rest, the caller this one.
        EXPECT_EQ(SwipeAt(&c, 0), nullptr);
        FreeSlideTemplate(t);
        MemFree(t);
    }
}

TEST_F(Collection, WithoutAnAnchoredWindowOnlyTheSeedsSegmentsStay) {
    // A good chain that places the donor far from the seed: the seed covers
    // none of its cells, no window has an anchor.
    SlideTemplate* seed = Swipe(0, 3, 5000);
    SlideTemplate* donor = Swipe(1, 3, 700);
    Chain(0, 1, 400, 0, 0, Pose{0, 4000, 0});
    seed->merged = 5;
    SlideTemplate* t = CombineEnrollSwipes(&c, 1, 0);
    ASSERT_EQ(t, seed);
    EXPECT_EQ(FilledSegmentCount(t), 3);
    EXPECT_EQ(FilledSegmentCount(donor), 3);
    EXPECT_EQ(t->merged, GainedCoverage(t));
    EXPECT_EQ(t->merged, 0u);
    FreeSlideTemplate(t);
    MemFree(t);
}

TEST_F(Collection, WithoutRequiredPairsTheBestDonorRunIsSplicedIn) {
    // 3 seed segments, 5 free slots in two more parts (2 and 3 wide).
    SlideTemplate* seed = Swipe(0, 3, 5000);
    SlideTemplate* donor = Swipe(1, 3, 700);
    Chain(0, 1, 400, 0, 0, Pose{0, 4000, 0});
    int16_t a = 0, b = 0;
    SlideTemplate* t = CombineEnrollSwipes(&c, 0, 0);
    ASSERT_EQ(t, seed);
    SwipeSlots(t, &a, &b);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    // The first window of the donor's best pair of nodes (0-1) fills the
    // second part; the donor gave them up, and the chain's end with them.
    EXPECT_EQ(FilledSegmentCount(t), 5);
    EXPECT_EQ(SegmentCells(t, 3), 240);
    EXPECT_EQ(SegmentCells(t, 4), 240);
    EXPECT_GE(FindGraphEdge(&t->graph, 3, 4), 0);
    EXPECT_EQ(FindGraphEdge(&t->graph, 2, 3), -1) << "no pair joins them";
    EXPECT_EQ(FilledSegmentCount(donor), 1);
    EXPECT_EQ(SegmentObject(donor, 0), nullptr);
    FreeSlideTemplate(t);
    MemFree(t);
}

TEST_F(Collection, WithFiveSwipesHeldASixthDoesNothing) {
    for (int16_t i = 0; i < 5; i++) Swipe(i, 2, 1000);
    ReconstructionSet set;
    ASSERT_EQ(InitReconstructionSet(&set), FQ_OK);
    EXPECT_EQ(AlignEnrollSwipe(&set, &c), FQ_OK);
    EXPECT_EQ(FilledSegmentCount(&c.nodes), 5);
    for (int e = 0; e < c.nodes.pairs.capacity; e++) EXPECT_EQ(c.nodes.pairs.data[e], nullptr);
    FreeReconstructionSet(&set);
}

// ------------------------------------------------------------ captured swipes

// A copy of a collection of plain swipe templates with its links and
// chains; false when an allocation failed (out can still be freed).
bool CopyCollection(const EnrollCollection* c, TemplateBuilder* b, EnrollCollection* out) {
    if (CreateEnrollCollection(b, out) != FQ_OK) return false;
    for (int16_t i = 0; i < c->nodes.ownCount; i++) {
        const SlideTemplate* swipe = SwipeAt(c, i);
        if (swipe == nullptr) continue;
        SlideTemplate* t = static_cast<SlideTemplate*>(MemAlloc(sizeof(SlideTemplate)));
        if (t == nullptr) return false;
        const bool copied = template_fixtures::CopyTemplate(swipe, t);
        const char name[2] = {static_cast<char>('0' + i), 0};
        if (!copied || SetNode(i, t, name, &out->nodes) != FQ_OK) {
            FreeSlideTemplate(t);
            MemFree(t);
            return false;
        }
    }
    for (int e = 0; e < c->nodes.pairs.capacity; e++) {
        const PairRecord* p = static_cast<const PairRecord*>(c->nodes.pairs.data[e]);
        const SegmentHypothesis* chain = static_cast<const SegmentHypothesis*>(c->chains.data[e]);
        if (p == nullptr || chain == nullptr) continue;
        MatchHypothesis head = template_fixtures::HeadOf(*p->hypothesis);
        PairRecord r{&head, p->nodeA, p->nodeB};
        int16_t id = -1;
        if (AddPairRecord(&out->nodes, &r, &id) != FQ_OK || id < 0) return false;
        SegmentHypothesis* copy = static_cast<SegmentHypothesis*>(MemAlloc(sizeof(SegmentHypothesis)));
        if (copy == nullptr) return false;
        if (InitSegmentHypothesis(copy) != FQ_OK) {
            ReleaseSegmentHypothesis(copy);
            MemFree(copy);
            return false;
        }
        copy->hypothesis = template_fixtures::HeadOf(chain->hypothesis);
        copy->firstSegment = chain->firstSegment;
        copy->secondSegment = chain->secondSegment;
        out->chains.data[id] = copy;
    }
    return true;
}

int CountRecords(const PtrArray& list) {
    int n = 0;
    for (int i = 0; i < list.capacity; i++) n += list.data[i] != nullptr;
    return n;
}

// Five impressions of a print aligned in a collection of the plain set-up
// (regions as objects), captured once for the suite.
class CapturedEnrolment : public captured::SwipeSetSuite {
protected:
    void SetUp() override { Make(128); }
    void TearDown() override {
        FreeEnrollCollection(&c);
        FreeTemplateBuilder(&b);
    }
    void Make(int16_t firstEffWidth) {
        CreateTemplateBuilder(5, 8, 5, 0, 192, 192, 96, kGeometry, firstEffWidth, 128, 0, &b);
        ASSERT_EQ(CreateEnrollCollection(&b, &c), FQ_OK);
    }
    void Align(uint32_t seed, int first, int count) {
        for (int k = first; k < first + count; k++) ASSERT_EQ(AlignEnrollSwipe(sets_->Get(seed, k), &c), FQ_OK) << k;
    }
    // Every allocation refused, part `part` of the campaign: of a
    // combination of three aligned swipes, of the alignment of a second
    // swipe.
    void RefuseCombination(uint32_t part, bool lastPart);
    void RefuseAlignment(uint32_t part, bool lastPart);
    TemplateBuilder b;
    EnrollCollection c;
};

TEST_F(CapturedEnrolment, FiveHeldEveryPairLinkedASixthDoesNothing) {
    Align(11, 0, 5);
    EXPECT_EQ(FilledSegmentCount(&c.nodes), 5);
    EXPECT_EQ(CountRecords(c.nodes.pairs), 10);
    EXPECT_EQ(CountRecords(c.chains), 10);
    for (int e = 0; e < c.nodes.pairs.capacity; e++) {
        const PairRecord* p = static_cast<const PairRecord*>(c.nodes.pairs.data[e]);
        if (p == nullptr) continue;
        // The later swipe is the host of its chain.
        EXPECT_GT(p->nodeA, p->nodeB);
        const SegmentHypothesis* chain = static_cast<const SegmentHypothesis*>(c.chains.data[e]);
        ASSERT_NE(chain, nullptr);
        EXPECT_GE(chain->hypothesis.score, 0);
        std::printf("swipes %d-%d: chain %d\n", p->nodeA, p->nodeB, chain->hypothesis.score);
    }
    for (int16_t i = 0; i < 5; i++) {
        EXPECT_EQ(NodeSlot(&c.nodes, i)->name[0], '0' + i);
        EXPECT_EQ(SwipeAt(&c, i)->kind, 1u) << "each swipe template is kind 1 again";
    }
    Align(11, 5, 1);
    EXPECT_EQ(FilledSegmentCount(&c.nodes), 5);
    EXPECT_EQ(CountRecords(c.nodes.pairs), 10);
}

TEST_F(CapturedEnrolment, ImpressionsOfOnePrintCombineIntoMorePartsAndCells) {
    const uint32_t seeds[] = {11, 12, 13};
    int gained = 0;
    for (uint32_t seed : seeds)
        for (int16_t width : {128, 192}) {
            SCOPED_TRACE(::testing::Message() << "print " << seed << ", width " << width);
            TearDown();
            Make(width);
            Align(seed, 0, 5);
            const int16_t pick = PickSeedSwipe(&c, 1);
            ASSERT_GE(pick, 0);
            const SlideTemplate* before = SwipeAt(&c, pick);
            const int16_t filled = FilledSegmentCount(before), area = before->bestComponentArea;
            SlideTemplate* t = CombineEnrollSwipes(&c, 1, 1);
            ASSERT_EQ(t, before);
            EXPECT_EQ(t->swipeCount, width == 128 ? 3 : 2);
            EXPECT_EQ(t->merged, GainedCoverage(t));
            std::printf("print %u width %d: seed %d, %d segments covering %d, combined %d covering %d\n", seed, width,
                        pick, filled, area, FilledSegmentCount(t), t->bestComponentArea);
            EXPECT_GE(FilledSegmentCount(t), filled - 1) << "at most the trimmed segment less";
            if (FilledSegmentCount(t) > filled && t->bestComponentArea > area) gained++;
            FreeSlideTemplate(t);
            MemFree(t);
        }
    EXPECT_GE(gained, 5) << "of 6 combinations";
}

void CapturedEnrolment::RefuseCombination(uint32_t part, bool lastPart) {
    Align(12, 0, 3);
    EnrollCollection work;
    SlideTemplate* t = nullptr;
    std::memset(&work, 0, sizeof(work));
    support::FaultLoop loop;
    loop.body = [&] {
        t = nullptr;
        if (!CopyCollection(&c, &b, &work)) return false;
        t = CombineEnrollSwipes(&work, 1, 1);
        return t != nullptr;
    };
    loop.check = [&](const support::FaultRun&) {
        if (t != nullptr) {
            EXPECT_EQ(t->swipeCount, 3);
            FreeSlideTemplate(t);
            MemFree(t);
        }
        FreeEnrollCollection(&work);
    };
    captured::RunCampaignPart(loop, part, 125, lastPart);
}

// About 1450 uses in all, in parts of 125.
class CombinationFaults : public CapturedEnrolment, public ::testing::WithParamInterface<int> {};

TEST_P(CombinationFaults, EveryAllocationRefused) { RefuseCombination(static_cast<uint32_t>(GetParam()), GetParam() == 11); }

INSTANTIATE_TEST_SUITE_P(Parts, CombinationFaults, ::testing::Range(0, 12));

// A swipe whose template cannot be made whole, from its 116 bytes on, is
// not entered; nothing leaks.
void CapturedEnrolment::RefuseAlignment(uint32_t part, bool lastPart) {
    Align(13, 0, 1);
    ReconstructionSet* swipe = sets_->Get(13, 1);
    // The segment objects of the second swipe, made once: each run hands the
    // swipe copies of them, so that no image is prepared in the loop.
    SlideTemplate master;
    std::memset(&master, 0, sizeof(master));
    ASSERT_EQ(BuildLiveTemplate(swipe, &b.swipe, 1, &master, nullptr), FQ_OK);
    const int16_t segments = FilledSegmentCount(&master);
    ASSERT_GT(segments, 1);
    EnrollCollection work;
    std::memset(&work, 0, sizeof(work));
    FqStatus s = FQ_OK;
    auto slot = [&](int k) { return static_cast<SlotImage*>(swipe->slots.data[k]); };
    support::FaultLoop loop;
    loop.body = [&] {
        s = FQ_ERR_BAD_ARGUMENT;
        if (!CopyCollection(&c, &b, &work)) return false;
        for (int k = 0; k < segments; k++) {
            slot(k)->segmentObject = CloneRegionRecord(static_cast<RegionRecord*>(SegmentObject(&master, int16_t(k))));
            if (slot(k)->segmentObject == nullptr) return false;
        }
        s = AlignEnrollSwipe(swipe, &work);
        return s == FQ_OK;
    };
    loop.check = [&](const support::FaultRun&) {
        if (s != FQ_ERR_BAD_ARGUMENT) {
            // Entered whole or not at all.
            EXPECT_EQ(FilledSegmentCount(&work.nodes), s == FQ_OK ? 2 : 1) << s;
            if (s == FQ_OK) {
                EXPECT_EQ(FilledSegmentCount(SwipeAt(&work, 1)), segments);
            }
        }
        for (int k = 0; k < segments; k++) {
            FreeRegionRecord(static_cast<RegionRecord*>(slot(k)->segmentObject));
            slot(k)->segmentObject = nullptr;
        }
        FreeEnrollCollection(&work);
    };
    captured::RunCampaignPart(loop, part, 125, lastPart);
    FreeSlideTemplate(&master);
}

// About 950 uses in all, in parts of 125.
class AlignmentFaults : public CapturedEnrolment, public ::testing::WithParamInterface<int> {};

TEST_P(AlignmentFaults, EveryAllocationRefused) { RefuseAlignment(static_cast<uint32_t>(GetParam()), GetParam() == 7); }

INSTANTIATE_TEST_SUITE_P(Parts, AlignmentFaults, ::testing::Range(0, 8));

}  // namespace
