// CPU time of the fingerprint library's image preparation per image: a
// 192 x 96 strip (reduced by 8 in the first pass, as the reconstruction
// makes them) and a whole 192 x 384 image (by 4), both from a print of the
// synthetic finger.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/sensor_print.h"
#include "prepare_image.h"

using namespace ridgemx;
namespace sensor = platform::sensor;

namespace {

void BM_PrepareImage(benchmark::State& state) {
    const int w = 192, h = static_cast<int>(state.range(0));
    const uint32_t flag = h == 96 ? 1 : 0;
    sensor::Impression im(sensor::SharedPrint(3), sensor::ImpressionParams{});
    std::vector<uint8_t> pixels = im.RenderGrey(80, h == 96 ? 200 : 88, w, h);
    GreyImage g;
    if (CreateGreyImage(static_cast<int16_t>(w), static_cast<int16_t>(h), flag, &g) != FQ_OK) {
        state.SkipWithError("no image");
        return;
    }
    std::memcpy(g.pixels, pixels.data(), pixels.size());
    BlockMap m;
    InitBlockMap(&m);
    for (auto _ : state) {
        PrepareImage(&g, &m);
        benchmark::DoNotOptimize(m.pixels);
    }
    state.SetItemsProcessed(state.iterations());
    ClearBlockMap(&m);
    ClearGreyImage(&g);
}

}  // namespace

BENCHMARK(BM_PrepareImage)->Arg(96)->Arg(384)->ArgName("rows")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
