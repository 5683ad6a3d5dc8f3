// Captured impressions kept as reconstructed strips for a whole test suite:
// each captured once through "FGS1:" (captured_swipes.h), templates built
// from them afresh (the strips stay; their objects are made again).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "captured_swipes.h"
#include "images.h"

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

}  // namespace captured
