// Captured impressions kept as reconstructed strips for a whole test suite:
// each captured once through "FGS1:" (captured_swipes.h), templates built
// from them afresh (the strips stay; their objects are made again).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "captured_swipes.h"
#include "images.h"
#include "support/fault_loop.h"

namespace captured {

class SwipeSets {
public:
    SwipeSets() = default;
    ~SwipeSets() {
        for (auto& s : sets_) {
            ridgemx::FreeReconstructionSet(s.second);
            delete s.second;
        }
    }
    SwipeSets(const SwipeSets&) = delete;
    SwipeSets& operator=(const SwipeSets&) = delete;
    bool Ready() const { return sensor_.Ready(); }

    // Impression k of print seed, at the speed the slide tests swipe it.
    ridgemx::ReconstructionSet* Get(uint32_t seed, int k) {
        ridgemx::ReconstructionSet*& set = sets_[{seed, k}];
        if (set == nullptr) {
            set = new ridgemx::ReconstructionSet;
            EXPECT_EQ(ridgemx::InitReconstructionSet(set), ridgemx::FQ_OK);
            const ridgemx::FqStatus s = sensor_.Capture(seed, k, set, 2 + 0.25 * (k % 3));
            EXPECT_TRUE(s == ridgemx::FQ_OK || (s <= ridgemx::FQ_SWIPE_TOO_FAST && s >= ridgemx::FQ_SWIPE_LOW_PRESSURE))
                << s;
        }
        return set;
    }

private:
    SwipeSensor sensor_;
    std::map<std::pair<uint32_t, int>, ridgemx::ReconstructionSet*> sets_;
};

// A test suite over swipes captured once for all its cases.
class SwipeSetSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sets_ = new SwipeSets;
        ASSERT_TRUE(sets_->Ready());
    }
    static void TearDownTestSuite() {
        delete sets_;
        sets_ = nullptr;
    }
    static inline SwipeSets* sets_ = nullptr;
};

// Part `part` (from 0) of a fault campaign of `size` uses a part, the last
// part running on to the run that meets no refusal: each part is a test
// case of its own, so that none runs long. A campaign that ends before its
// last part must end cleanly where it ends (its later parts then refuse
// nothing): the count of uses moves with the swipes the code is given.
inline void RunCampaignPart(support::FaultLoop loop, uint32_t part, uint32_t size, bool lastPart) {
    loop.first = part * size + 1;
    loop.last = lastPart ? 0 : (part + 1) * size;
    const support::FaultLoopResult r = support::RunFaultLoop(loop);
    if (lastPart || r.refused < size) {
        EXPECT_TRUE(r.Clean()) << r;
    } else {
        EXPECT_TRUE(r.problems.empty()) << r;
    }
}

}  // namespace captured
