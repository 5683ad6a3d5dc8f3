// Hand-built slide templates for the tests: the library's plain set-up and
// regions of whole cell columns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "fq_memory.h"
#include "match.h"
#include "matcher_config.h"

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

}  // namespace template_fixtures
