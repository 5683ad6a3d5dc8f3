// Pair verification on objects made from impressions of the synthetic
// finger: the time per call of VerifyTemplatePair (the path without
// patches), and the pair-level error rates over a set of prints.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "images.h"
#include "matcher_config.h"
#include "print_regions.h"
#include "support/roc_metrics.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;

namespace {

MatcherConfig PlainConfig() {
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    SetupMatcherConfig(5, 0, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

void* MakeObject(const MatcherConfig* c, uint32_t seed, int k) {
    sensor::Impression im(sensor::SharedPrint(seed), pr::Params(seed, k));
    GreyImage g;
    if (!pr::MakeGreyImage(im, &g)) return nullptr;
    void* object = CreateFirstTemplate(c, &g);
    ClearGreyImage(&g);
    return object;
}

int32_t Verify(const MatcherConfig* c, void* a, void* b) {
    PosePrior prior;
    InitPosePrior(&prior);
    MatchHypothesis h;
    InitHypothesis(&h);
    VerifyTemplatePair(c, a, b, &prior, &h);
    const int32_t score = h.score;
    ReleaseHypothesis(&h);
    return score;
}

void BM_VerifyTemplatePair(benchmark::State& state) {
    MatcherConfig c = PlainConfig();
    void* a = MakeObject(&c, 3, 0);
    void* b = MakeObject(&c, 3, 1);
    for (auto _ : state) benchmark::DoNotOptimize(Verify(&c, a, b));
    state.SetItemsProcessed(state.iterations());
    FreeTemplateObject(&c, 0, a);
    FreeTemplateObject(&c, 0, b);
}

void BM_PairAccuracy(benchmark::State& state) {
    const uint32_t prints = static_cast<uint32_t>(state.range(0));
    MatcherConfig c = PlainConfig();
    std::vector<double> genuine, impostor;
    for (auto _ : state) {
        genuine.clear();
        impostor.clear();
        std::vector<void*> objects;
        for (uint32_t p = 0; p < prints; p++)
            for (int k = 0; k < 2; k++) objects.push_back(MakeObject(&c, 200 + p, k));
        for (uint32_t p = 0; p < prints; p++) {
            genuine.push_back(Verify(&c, objects[2 * p], objects[2 * p + 1]));
            for (uint32_t d = 1; d <= 2; d++) impostor.push_back(Verify(&c, objects[2 * p], objects[2 * ((p + d) % prints) + 1]));
        }
        for (void* o : objects) FreeTemplateObject(&c, 0, o);
    }
    const support::RocSummary roc = support::ComputeRoc(genuine, impostor);
    std::printf("fplib pairs: genuine %zu, impostor %zu, EER %.2f %%\n", genuine.size(), impostor.size(), 100 * roc.eer);
    state.counters["EER %"] = 100 * roc.eer;
}

}  // namespace

BENCHMARK(BM_VerifyTemplatePair)->Arg(0)->ArgName("patches")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairAccuracy)->Arg(20)->ArgName("prints")->Iterations(1)->Unit(benchmark::kSecond);
