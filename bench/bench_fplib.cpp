// CPU time of the fingerprint library's image preparation per image: a
// 192 x 96 strip (reduced by 8 in the first pass, as the reconstruction
// makes them) and a whole 192 x 384 image (by 4), both from a print of the
// synthetic finger. The swipe reconstruction's CPU time per swipe of 100
// and 140 frames of the print, and a whole capture over "FGS1:" (driver,
// chip model and library) to the finger image. The comparison of two slide
// templates of three strips each, per call, and the same with the stored
// template adapted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/sensor_board.h"
#include "platform/sensor_finger.h"
#include "platform/sensor_print.h"
#include "fq_memory.h"
#include "prepare_image.h"
#include "print_regions.h"
#include "reconstruction.h"
#include "session.h"
#include "slide_adapt.h"
#include "slide_match.h"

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

// A type-8 swipe of `frames` frames of the print, three rows apart, frame 0
// the newest, the chip's tick stamps in its counters.
std::vector<uint8_t> PrintSwipe(int frames) {
    sensor::ImpressionParams p;
    p.seed = 5;
    const sensor::FingerTexture finger(std::make_shared<sensor::Impression>(sensor::SharedPrint(5), p));
    const sensor::Contact c;
    std::vector<uint8_t> b(24 + size_t(frames) * 665, 0);
    b[10] = 8;
    b[12] = b[14] = uint8_t(frames);
    b[13] = b[15] = uint8_t(frames >> 8);
    for (int k = 0; k < frames; k++) {
        std::vector<uint8_t> f = sensor::FamilyBFrame(finger, c, 112, 40 + 3 * k);
        const uint16_t stamp = uint16_t(1000 + 384 * (frames - 1 - k));
        f[588] = f[592] = uint8_t(stamp >> 8);
        f[590] = f[594] = uint8_t(stamp);
        std::memcpy(b.data() + 24 + size_t(frames - 1 - k) * 665, f.data(), 665);
    }
    return b;
}

void BM_ReconstructSwipe(benchmark::State& state) {
    const std::vector<uint8_t> swipe = PrintSwipe(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ReconstructionSet set;
        InitReconstructionSet(&set);
        benchmark::DoNotOptimize(RunReconstruction(swipe.data(), uint32_t(swipe.size()), &set));
        FreeReconstructionSet(&set);
    }
    state.SetItemsProcessed(state.iterations());
}

// One swipe captured over "FGS1:" by the library (the driver and the chip
// model on virtual time) and reconstructed.
void BM_CaptureToImage(benchmark::State& state) {
    platform::Reset();
    sensor::SensorBoard::WriteDriverKey();
    {
        sensor::SensorBoard board;
        HANDLE device = board.Activate();
        HMODULE module = LoadLibraryW(u"Ridgemx.dll");
        if (device == nullptr || module == nullptr) {
            state.SkipWithError("no sensor");
            return;
        }
        for (auto _ : state) {
            sensor::FingerScenario f;
            f.seed = 34;
            f.y = 0;
            f.contactAt = 3;
            f.dy = 3;
            board.Model().SetScenario(f);
            const DWORD r = board.Call([] {
                if (!OpenSession()) return DWORD(0x10000);
                ImageRecord* capture = nullptr;
                FqStatus s = CaptureImage(&capture);
                ReconstructionSet set;
                InitReconstructionSet(&set);
                if (s == FQ_OK) s = RunReconstruction(capture->pixels, capture->pixelBytes, &set);
                FreeReconstructionSet(&set);
                CloseSession();
                return DWORD(uint16_t(s));
            });
            if (r == 0x10000) state.SkipWithError("no session");
        }
        state.SetItemsProcessed(state.iterations());
        FreeLibrary(module);
        board.Deactivate(device);
    }
    platform::Reset();
}

// Three strips of impression k of print 23 (print_regions' variation) as a
// template of `kind`.
bool StripTemplate(int k, uint32_t kind, MatcherConfig* c, SlideTemplate* t) {
    sensor::Impression im(sensor::SharedPrint(23), print_regions::Params(23, k));
    ReconstructionSet set;
    if (InitReconstructionSet(&set) != FQ_OK) return false;
    for (int i = 0; i < 3; i++) {
        SlotImage* s = static_cast<SlotImage*>(MemAlloc(sizeof(SlotImage)));
        if (s == nullptr) break;
        InitSlotImage(s);
        set.slots.data[set.slots.count++] = s;
        if (CreateGreyImage(192, 96, 1, &s->image) != FQ_OK) break;
        const std::vector<uint8_t> px = im.RenderGrey(print_regions::kX0, 100 + 40 * k + 96 * i, 192, 96);
        std::memcpy(s->image.pixels, px.data(), px.size());
        s->continuesStrip = i < 2 ? 1 : 0;
    }
    const bool ok = BuildLiveTemplate(&set, c, kind, t, nullptr) == FQ_OK && FilledSegmentCount(t) == 3;
    FreeReconstructionSet(&set);
    return ok;
}

// A live template of three strips against a stored one of the same print,
// the live strips 40 or 160 rows further along the finger: time per call.
void BM_MatchTemplates(benchmark::State& state) {
    const int16_t geometry[2] = {128, 8};
    MatcherConfig hc, gc;
    SetupMatcherConfig(5, 0, 192, 192, 96, geometry, 128, 128, 0, &hc);
    gc = hc;
    SlideTemplate host, guest;
    if (!StripTemplate(0, 1, &hc, &host) || !StripTemplate(state.range(0), 0, &gc, &guest)) {
        state.SkipWithError("no templates");
        return;
    }
    int32_t score = 0;
    for (auto _ : state) {
        SegmentHypothesis chain;
        InitSegmentHypothesisWith(15, &chain);
        MatchResult r;
        MatchTemplates(&host, &guest, 1, &chain, &r);
        score = chain.hypothesis.score;
        ReleaseSegmentHypothesis(&chain);
    }
    state.counters["chain"] = score;
    FreeSlideTemplate(&host);
    FreeSlideTemplate(&guest);
}

// The stored template of three strips has two swipe parts, the second one
// empty: without adaptation (0) the call compares; with it (1) a good chain
// moves the best live run into the free part, on a fresh stored template
// each call (made outside the timing).
void BM_MatchSlideTemplates(benchmark::State& state) {
    const uint32_t adapt = static_cast<uint32_t>(state.range(0));
    const int16_t geometry[2] = {128, 8};
    MatcherConfig hc, gc;
    SetupMatcherConfig(5, 0, 192, 192, 96, geometry, 128, 128, 0, &hc);
    gc = hc;
    hc.segmentsFirst = 8;
    SlideTemplate guest;
    if (!StripTemplate(1, 0, &gc, &guest)) {
        state.SkipWithError("no live template");
        return;
    }
    int16_t result = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SlideTemplate host;
        const bool ok = StripTemplate(0, 1, &hc, &host);
        host.swipeCount = 2;
        SegmentHypothesis chain;
        InitSegmentHypothesisWith(15, &chain);
        MatchResult r;
        InitMatchResult(&r);
        state.ResumeTiming();
        if (ok) result = MatchSlideTemplates(adapt, &host, &guest, &chain, &r);
        state.PauseTiming();
        if (!ok) state.SkipWithError("no stored template");
        ReleaseSegmentHypothesis(&chain);
        FreeSlideTemplate(&host);
        state.ResumeTiming();
        if (!ok) break;
    }
    state.counters["result"] = result;
    FreeSlideTemplate(&guest);
}

}  // namespace

BENCHMARK(BM_MatchSlideTemplates)->Arg(0)->Arg(1)->ArgName("adapt")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchTemplates)->Arg(1)->Arg(4)->ArgName("guest")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconstructSwipe)->Arg(100)->Arg(140)->ArgName("frames")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureToImage)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareImage)->Arg(96)->Arg(384)->ArgName("rows")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
