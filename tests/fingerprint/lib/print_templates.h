// Slide templates of the synthetic finger for the tests: kind-1 templates
// of regions (print_regions.h) linked one below the other.
#pragma once

#include <cstdint>

#include "print_regions.h"
#include "slide_template.h"

namespace print_templates {

// An edge a-b whose pose carries b into a: b lies dy pixels below a.
inline ridgemx::FqStatus Link(ridgemx::SlideTemplate* t, int16_t a, int16_t b, int16_t dy) {
    using namespace ridgemx;
    MatchHypothesis h;
    InitHypothesis(&h);
    h.pose = Pose{0, 0, dy};
    h.tolerance = Pose{8, 10, 10};
    PairRecord r{&h, a, b};
    int16_t id = -1;
    const FqStatus s = AddPairRecord(t, &r, &id);
    ReleaseHypothesis(&h);
    return s != FQ_OK ? s : (id < 0 ? FQ_ERR_PARAM : FQ_OK);
}

// A kind-1 template holding copies of regions[0 .. n - 1] as its first
// segments, linked one below the other (dy 96) when `linked`; false when a
// step failed (the template is then still freeable when it was built).
inline bool BuildLinkedTemplate(ridgemx::MatcherConfig* c, ridgemx::RegionRecord* const* regions, int n, bool linked,
                                ridgemx::SlideTemplate* t) {
    using namespace ridgemx;
    if (BuildSlideTemplate(1, c, t) != FQ_OK) return false;
    for (int k = 0; k < n; k++) {
        RegionRecord* r = CloneRegionRecord(regions[k]);
        if (r == nullptr) return false;
        if (AddSegmentObject(r, t) != k) {
            FreeRegionRecord(r);
            return false;
        }
    }
    for (int k = 0; linked && k + 1 < n; k++)
        if (Link(t, static_cast<int16_t>(k), static_cast<int16_t>(k + 1), 96) != FQ_OK) return false;
    return true;
}

}  // namespace print_templates
