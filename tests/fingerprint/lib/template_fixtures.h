// Hand-built slide templates for the tests: the library's plain set-up and
// regions of whole cell columns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "fq_memory.h"
#include "match.h"
#include "matcher_config.h"
#include "slide_template.h"

namespace template_fixtures {

// The library's own set-up: five segments, no patches, 128-column sensor.
inline ridgemx::MatcherConfig PlainConfig() {
    ridgemx::MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    ridgemx::SetupMatcherConfig(5, 0, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

// A region of w x h cells with columns [x0, x1) of every row set.
inline ridgemx::RegionRecord* BlockRegion(int16_t w, int16_t h, int16_t x0, int16_t x1) {
    using namespace ridgemx;
    RegionRecord* r = static_cast<RegionRecord*>(MemAlloc(sizeof(RegionRecord)));
    InitRegionRecord(r);
    EXPECT_EQ(AllocRegionMask(w, h, 0, r), FQ_OK);
    for (int y = 0; y < h; y++)
        for (int x = x0; x < x1; x++) r->mask.data[y * w + x] = 1;
    CountRegionCells(r);
    MeasureRegionExtent(r);
    return r;
}

// The pose, scores and flags of h, without its patch lists.
inline ridgemx::MatchHypothesis HeadOf(const ridgemx::MatchHypothesis& h) {
    ridgemx::MatchHypothesis head = h;
    head.patchValues = nullptr;
    head.patchPoints = nullptr;
    head.patchPoses = nullptr;
    return head;
}

// A copy of a template whose own objects are regions (the plain set-up):
// objects cloned, pair records among own nodes copied; false when an
// allocation failed (out can still be freed).
inline bool CopyTemplate(const ridgemx::SlideTemplate* t, ridgemx::SlideTemplate* out) {
    using namespace ridgemx;
    std::memset(out, 0, sizeof(*out));
    if (BuildSlideTemplate(t->kind, t->config, out) != FQ_OK) return false;
    for (int16_t i = 0; i < t->ownCount; i++) {
        const SegmentSlot* slot = NodeSlot(t, i);
        if (slot == nullptr) continue;
        RegionRecord* r = CloneRegionRecord(static_cast<const RegionRecord*>(slot->object));
        if (r == nullptr) return false;
        if (SetNode(i, r, slot->name, out) != FQ_OK) {
            FreeRegionRecord(r);
            return false;
        }
    }
    for (int e = 0; e < t->pairs.capacity; e++) {
        const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[e]);
        if (p == nullptr || p->nodeA >= t->ownCount || p->nodeB >= t->ownCount) continue;
        MatchHypothesis head = HeadOf(*p->hypothesis);
        PairRecord copy{&head, p->nodeA, p->nodeB};
        int16_t id = -1;
        if (AddPairRecord(out, &copy, &id) != FQ_OK || id < 0) return false;
    }
    out->merged = t->merged;
    out->bestComponentSize = t->bestComponentSize;
    out->bestComponentArea = t->bestComponentArea;
    out->chosenComponentSize = t->chosenComponentSize;
    out->chosenComponentArea = t->chosenComponentArea;
    std::memcpy(out->name, t->name, sizeof(out->name));
    out->width = t->width;
    out->height = t->height;
    out->filledCount = t->filledCount;
    out->swipeCount = t->swipeCount;
    return true;
}

}  // namespace template_fixtures
