// The enrolment and verification flows: the scoring rules of a
// verification and the order in which faults are told.
#include <gtest/gtest.h>

#include <vector>

#include "flows.h"
#include "matcher_config.h"

namespace {

using namespace ridgemx;

struct TallyCase {
    const char* name;
    uint16_t threshold;
    std::vector<int32_t> scores;  // in matching order; the index is the position in it
    size_t scored;                // how many were taken before the tally said stop
    uint16_t bestIndex;
    uint16_t position;
    bool matched;
};

// The scores in order until the tally stops.
TEST(VerifyScoring, ComparisonsOfBestThresholdAndTies) {
    const TallyCase cases[] = {
        {"above the threshold stops and matches", 100, {50, 101, 200}, 2, 1, 2, true},
        // A best equal to the threshold records its position but is no match;
        // the next template still gets its try.
        {"equal to the threshold goes on", 100, {100, 80, 90}, 3, 0, 1, false},
        {"equal, then above: the later one matches", 100, {100, 150, 300}, 2, 1, 2, true},
        {"ties keep the first", 100, {70, 70, 70}, 3, 0, 0, false},
        {"a tie with the threshold keeps the first", 100, {100, 100}, 2, 0, 1, false},
        {"scores of 0 or below never become the best", 100, {0, -5, 0}, 3, 0, 0, false},
        {"the position names the template that reached the threshold", 100, {40, 60, 100, 100}, 4, 2, 3, false},
    };
    for (const TallyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScoreTally t{c.threshold, 0, 0, 0};
        size_t scored = 0;
        for (size_t i = 0; i < c.scores.size(); i++) {
            scored++;
            if (TallyScore(&t, c.scores[i], uint16_t(i), uint16_t(i + 1))) break;
        }
        EXPECT_EQ(scored, c.scored);
        EXPECT_EQ(t.bestIndex, c.bestIndex);
        EXPECT_EQ(t.position, c.position);
        EXPECT_EQ(TallyMatched(&t), c.matched);
    }
}

// A certain match ends the scoring even below a threshold it cannot reach.
TEST(VerifyScoring, CertainMatchStops) {
    int32_t certain = 1;
    while (!IsCertainMatch(certain)) certain++;
    ScoreTally t{65535, 0, 0, 0};
    EXPECT_FALSE(TallyScore(&t, certain - 1, 0, 1));
    EXPECT_TRUE(TallyScore(&t, certain, 1, 2));
    EXPECT_EQ(t.bestIndex, 1);
    EXPECT_FALSE(TallyMatched(&t));
}

// One fault event after a failed match, the first in a fixed order.
TEST(VerifyScoring, FaultEventOrder) {
    EXPECT_EQ(FirstFaultEvent(FaultFlags{}), 0);
    struct {
        uint32_t FaultFlags::*flag;
        uint16_t event;
    } const order[] = {{&FaultFlags::tooFast, 36}, {&FaultFlags::tooSlow, 37},  {&FaultFlags::dirty, 38},
                       {&FaultFlags::tooShort, 39}, {&FaultFlags::farLeft, 41}, {&FaultFlags::farRight, 42},
                       {&FaultFlags::lowPressure, 43}};
    for (size_t i = 0; i < std::size(order); i++) {
        FaultFlags alone{};
        alone.*order[i].flag = 1;
        EXPECT_EQ(FirstFaultEvent(alone), order[i].event);
        // With every later flag set too, this one still comes first.
        FaultFlags many{};
        for (size_t k = i; k < std::size(order); k++) many.*order[k].flag = 1;
        EXPECT_EQ(FirstFaultEvent(many), order[i].event);
    }
}

}  // namespace
