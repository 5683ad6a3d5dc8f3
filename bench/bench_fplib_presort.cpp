// The pre-sort of a verification: a live template of two strips against a
// store of 10 stored templates of three strips (its own print's and nine
// others), CPU time per call of FGMASortSlideTemplates.
#include <benchmark/benchmark.h>

#include <vector>

#include "index_score.h"
#include "print_templates.h"
#include "template_builder.h"

using namespace ridgemx;
namespace pt = print_templates;

namespace {

void BM_SortSlideTemplates(benchmark::State& state) {
    const int16_t geometry[2] = {128, 8};
    TemplateBuilder b;
    CreateTemplateBuilder(5, 8, 5, 1, 192, 192, 96, geometry, 128, 128, 0, &b);
    constexpr int kStored = 10;
    // Sized once up front and not resized later, so the data pointers collected in templates stay
    // valid through the timed loop.
    std::vector<std::vector<uint8_t>> stored(kStored);
    std::vector<const uint8_t*> templates;
    std::vector<uint32_t> lengths;
    bool ok = true;
    for (int p = 0; p < kStored && ok; p++) {
        SlideTemplate t;
        ok = pt::MakePrintTemplate(&b.swipe, 60 + p, 0, 140, 3, &t);
        if (ok) stored[p] = pt::ExportPrintTemplate(&t);
        // An empty export counts as a failure too, and ends the loop through its condition.
        ok = ok && !stored[p].empty();
        FreeSlideTemplate(&t);
        templates.push_back(stored[p].data());
        lengths.push_back(static_cast<uint32_t>(stored[p].size()));
    }
    SlideTemplate live;
    // Print 60 again, but impression 1 instead of 0, so its own stored template is the one at
    // index 0.
    ok = ok && pt::MakePrintTemplate(&b.swipe, 60, 1, 180, 2, &live);
    if (!ok) {
        state.SkipWithError("no templates");
        FreeTemplateBuilder(&b);
        return;
    }
    const TemplateList list{templates.data(), lengths.data(), kStored, 0};
    uint16_t order[kStored], weights[kStored];
    for (auto _ : state) {
        FGMASortSlideTemplates(&live, &list, order, weights);
        benchmark::DoNotOptimize(order);
    }
    // The rank counts from 1: if order[2] is 0, the own print came third. A value of 0 means that
    // no entry of order names index 0.
    state.counters["own_rank"] = 0;
    for (int k = 0; k < kStored; k++)
        if (order[k] == 0) state.counters["own_rank"] = k + 1;
    state.SetItemsProcessed(state.iterations());
    FreeSlideTemplate(&live);
    FreeTemplateBuilder(&b);
}

}  // namespace

BENCHMARK(BM_SortSlideTemplates)->Unit(benchmark::kMillisecond);
