// Pair verification on objects made from impressions of the synthetic
// finger: the time per call of VerifyTemplatePair (without and with patch
// scoring) and of BuildPatchSet, and the pair-level error rates over a set
// of prints.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "images.h"
#include "matcher_config.h"
#include "patches.h"
#include "prepare_image.h"
#include "print_regions.h"
#include "support/roc_metrics.h"

using namespace ridgemx;
namespace pr = print_regions;
namespace sensor = platform::sensor;

namespace {

// Kind 0: no patches (path A); kind 1: patches on both sides (path B).
MatcherConfig ConfigOfKind(uint32_t kind) {
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    SetupMatcherConfig(5, kind, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

// Impression k of a print: the first side's object, or the second's.
void* MakeObject(const MatcherConfig* c, uint32_t seed, int k, bool second = false) {
    sensor::Impression im(sensor::SharedPrint(seed), pr::Params(seed, k));
    GreyImage g;
    if (!pr::MakeGreyImage(im, &g)) return nullptr;
    // The side chosen here also decides the release: first-side objects go to FreeTemplateObject,
    // second-side ones to FreeSecondTemplate. The grey image is needed just for this call and is
    // cleared right after it.
    void* object = second ? CreateSecondTemplate(c, &g) : CreateFirstTemplate(c, &g);
    ClearGreyImage(&g);
    return object;
}

// Scores one pair, where a must be a first-side object and b a second-side one, both made with the
// configuration passed here. The prior and hypothesis are set up anew in each call, and the score
// is copied out before the hypothesis is released.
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
    MatcherConfig c = ConfigOfKind(static_cast<uint32_t>(state.range(0)));
    void* a = MakeObject(&c, 3, 0);
    void* b = MakeObject(&c, 3, 1, true);
    for (auto _ : state) benchmark::DoNotOptimize(Verify(&c, a, b));
    state.SetItemsProcessed(state.iterations());
    FreeTemplateObject(&c, 0, a);
    FreeSecondTemplate(&c, b);
}

void BM_BuildPatchSet(benchmark::State& state) {
    sensor::Impression im(sensor::SharedPrint(3), pr::Params(3, 0));
    GreyImage g;
    BlockMap block;
    InitBlockMap(&block);
    PatchSource source;
    InitPatchSource(&source);
    // The order matters: PreparePatchSource takes the image and block map that PrepareImage has
    // already worked on, and the short circuit stops at the first step that fails. All of this
    // stays outside the timed loop.
    if (!pr::MakeGreyImage(im, &g) || PrepareImage(&g, &block) != FQ_OK ||
        PreparePatchSource(&g, 128, &block, &source) != FQ_OK) {
        state.SkipWithError("no patch source");
        return;
    }
    PatchRecord record;
    for (auto _ : state) benchmark::DoNotOptimize(BuildPatchSet(&source, &record));
    state.SetItemsProcessed(state.iterations());
    // The record is reused by all passes, so this is the count left by the last build.
    state.counters["patches"] = record.count;
    ReleasePatchSource(&source);
    ClearBlockMap(&block);
    ClearGreyImage(&g);
}

// The measured time covers making and freeing the objects as well as verifying them. With 20
// prints there are 40 objects, 20 genuine scores and 40 impostor scores.
void BM_PairAccuracy(benchmark::State& state) {
    const uint32_t prints = static_cast<uint32_t>(state.range(0));
    MatcherConfig c = ConfigOfKind(static_cast<uint32_t>(state.range(1)));
    std::vector<double> genuine, impostor;
    for (auto _ : state) {
        genuine.clear();
        impostor.clear();
        std::vector<void*> objects;
        for (uint32_t p = 0; p < prints; p++)
            for (int k = 0; k < 2; k++) objects.push_back(MakeObject(&c, 200 + p, k, k == 1));
        for (uint32_t p = 0; p < prints; p++) {
            genuine.push_back(Verify(&c, objects[2 * p], objects[2 * p + 1]));
            // Objects lie in pairs, first side at 2p and second side at 2p + 1. For p = 19 of 20,
            // d = 1 and 2 wrap to prints 0 and 1, at indices 1 and 3. At least 3 prints are
            // needed, or the wrap would reach p itself.
            for (uint32_t d = 1; d <= 2; d++) impostor.push_back(Verify(&c, objects[2 * p], objects[2 * ((p + d) % prints) + 1]));
        }
        for (size_t i = 0; i < objects.size(); i++) {
            if (i % 2 == 0) FreeTemplateObject(&c, 0, objects[i]);
            else FreeSecondTemplate(&c, objects[i]);
        }
    }
    const support::RocSummary roc = support::ComputeRoc(genuine, impostor);
    std::printf("fplib pairs: genuine %zu, impostor %zu, EER %.2f %%\n", genuine.size(), impostor.size(), 100 * roc.eer);
    state.counters["EER %"] = 100 * roc.eer;
}

}  // namespace

BENCHMARK(BM_VerifyTemplatePair)->Arg(0)->Arg(1)->ArgName("patches")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildPatchSet)->Unit(benchmark::kMillisecond);
// Both runs use the same prints and pairs, so their error rates differ by the configuration kind
// alone.
BENCHMARK(BM_PairAccuracy)->Args({20, 0})->Args({20, 1})->ArgNames({"prints", "patches"})->Iterations(1)->Unit(benchmark::kSecond);
