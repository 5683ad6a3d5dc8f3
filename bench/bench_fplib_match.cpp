// The match core on regions of the synthetic finger: the time per pair of
// MatchTemplatePair with a free and a bounded prior, and the error rates of
// region matching over 30 prints (genuine pairs: two impressions of one
// print; impostor pairs: impressions of two prints).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "match.h"
#include "print_regions.h"
#include "support/roc_metrics.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;

namespace {

// Ties a region record's life to a scope. The impression it is made from is a local of the
// constructor, so code that needs the pose must build the impression again from the same seed and
// k.
struct Region {
    RegionRecord r;
    explicit Region(uint32_t seed, int k) {
        sensor::Impression im(sensor::SharedPrint(seed), pr::Params(seed, k));
        pr::MakeRegion(im, &r);
    }
    ~Region() {
        ResetRegionRecord(&r);
        ReleaseAllFeatures(&r);
    }
};

// Runs one match with its own state: the prior is copied because MatchTemplatePair takes it by
// non-const pointer, and the hypothesis and field are made anew, so none of them carries over to
// the next pair. Their setup and release count in the measured time.
int32_t Score(RegionRecord* a, RegionRecord* b, const PosePrior& start) {
    PosePrior prior = start;
    MatchHypothesis h;
    InitHypothesis(&h);
    RegistrationField field;
    // Sized by b, the second record, so swapping the pair changes the field when the two sizes
    // differ.
    CreateRegistrationField(PackXY(b->width, b->height), 5, &field);
    MatchTemplatePair(a, b, 0, &prior, 1, 1, &h, &field);
    const int32_t score = h.score;
    ReleaseHypothesis(&h);
    ReleaseRegistrationField(&field);
    return score;
}

void BM_MatchTemplatePair(benchmark::State& state) {
    const bool bounded = state.range(0) != 0;
    Region a(3, 0), b(3, 1);
    PosePrior prior;
    InitPosePrior(&prior);
    if (bounded) {
        // About the true pose, as a verification that knows the neighbour's pose asks.
        sensor::Impression ia(sensor::SharedPrint(3), pr::Params(3, 0)), ib(sensor::SharedPrint(3), pr::Params(3, 1));
        // Same argument order as the Score call below, a's impression first.
        const Pose t = pr::TruePose(ia, ib);
        SetPosePrior(&t, 12, 16, 16, 1, 1, &prior);
    }
    for (auto _ : state) benchmark::DoNotOptimize(Score(&a.r, &b.r, prior));
    state.SetItemsProcessed(state.iterations());
}

void BM_RegionAccuracy(benchmark::State& state) {
    const uint32_t prints = static_cast<uint32_t>(state.range(0));
    std::vector<double> genuine, impostor;
    for (auto _ : state) {
        genuine.clear();
        impostor.clear();
        std::vector<std::unique_ptr<Region>> regions;
        for (uint32_t p = 0; p < prints; p++)
            for (int k = 0; k < 3; k++) regions.push_back(std::make_unique<Region>(100 + p, k));
        PosePrior free;
        InitPosePrior(&free);
        for (uint32_t p = 0; p < prints; p++) {
            RegionRecord* r[3] = {&regions[3 * p]->r, &regions[3 * p + 1]->r, &regions[3 * p + 2]->r};
            genuine.push_back(Score(r[0], r[1], free));
            genuine.push_back(Score(r[0], r[2], free));
            genuine.push_back(Score(r[1], r[2], free));
            // Pairs print p with the next three, wrapping at the end: with 30 prints, p = 29 meets
            // prints 0, 1 and 2. This needs at least 4 prints; with 3, d = 3 would lead back to p
            // and count a genuine pair as an impostor.
            for (uint32_t d = 1; d <= 3; d++)
                impostor.push_back(Score(r[0], &regions[3 * ((p + d) % prints) + 1]->r, free));
        }
    }
    const support::RocSummary roc = support::ComputeRoc(genuine, impostor);
    std::printf("fplib regions: prints %u, genuine %zu, impostor %zu, EER %.2f %%\n", prints, genuine.size(),
                impostor.size(), 100 * roc.eer);
    std::vector<double> g = genuine, i = impostor;
    std::sort(g.begin(), g.end());
    std::sort(i.begin(), i.end());
    state.counters["genuine min"] = g.empty() ? 0 : g.front();
    // The upper middle value when the count is even: 90 scores give index 45, the 46th smallest.
    state.counters["genuine median"] = g.empty() ? 0 : g[g.size() / 2];
    state.counters["impostor max"] = i.empty() ? 0 : i.back();
    state.counters["EER %"] = 100 * roc.eer;
    state.counters["FNMR@FMR0 %"] = 100 * support::FnmrAtFmr(roc, 0);
    state.counters["FNMR@FMR1% %"] = 100 * support::FnmrAtFmr(roc, 0.01);
}

}  // namespace

BENCHMARK(BM_MatchTemplatePair)->Arg(0)->Arg(1)->ArgName("bounded")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionAccuracy)->Arg(30)->ArgName("prints")->Iterations(1)->Unit(benchmark::kSecond);
