// The template builder's two configurations and the enrolment collection's
// life cycle: swipe templates and chains owned by the collection, the
// builder kept in a field of its own, every allocation refused in turn.
#include <gtest/gtest.h>

#include <cstring>

#include "fq_memory.h"
#include "support/fault_loop.h"
#include "template_builder.h"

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

}  // namespace
