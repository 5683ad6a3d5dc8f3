// Slide templates of the synthetic finger for the tests: kind-1 templates
// of regions or of a configuration's objects (print_regions.h) linked one
// below the other, and such templates written and wrapped for a store.
#pragma once

#include <cstdint>
#include <vector>

#include "print_regions.h"
#include "session.h"
#include "slide_match.h"
#include "slide_template.h"
#include "template_export.h"
#include "template_record.h"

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

// A stored-kind template (PrepareSlideTemplate with c) of `segments`
// objects of impression k of print seed from print row top on, linked one
// below the other; false when a step failed (t stays freeable).
inline bool MakePrintTemplate(ridgemx::MatcherConfig* c, uint32_t seed, int k, double top, int segments,
                              ridgemx::SlideTemplate* t) {
    using namespace ridgemx;
    if (PrepareSlideTemplate(c, 1, t) != FQ_OK) return false;
    for (int i = 0; i < segments; i++) {
        void* object = print_regions::RenderObject(c, true, seed, k, top + 96 * i);
        if (object == nullptr) return false;
        if (AddSegmentObject(object, t) != i) {
            FreeTemplateObject(c, 0, object);
            return false;
        }
    }
    for (int i = 0; i + 1 < segments; i++)
        if (Link(t, static_cast<int16_t>(i), static_cast<int16_t>(i + 1), 96) != FQ_OK) return false;
    t->filledCount = FilledSegmentCount(t);
    SummariseBestComponent(t);
    return true;
}

// The template written as a record and wrapped as a chunk of `kind`; empty
// when a step fails.
inline std::vector<uint8_t> ExportPrintTemplate(const ridgemx::SlideTemplate* t,
                                                uint16_t kind = ridgemx::TEMPLATE_KIND_SLIDE) {
    using namespace ridgemx;
    std::vector<uint8_t> out(TemplateBufferSize());
    uint32_t length = 0;
    if (WriteSlideTemplate(t, 0, out.data(), static_cast<uint32_t>(out.size())) != FQ_OK ||
        ExportTemplate(out.data(), kind, static_cast<uint32_t>(out.size()), &length) != FQ_OK)
        length = 0;
    out.resize(length);
    return out;
}

}  // namespace print_templates
