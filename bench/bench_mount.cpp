// The mount of an 8 MiB medium holding 144 small objects: the kernel flash
// service's read calls and bytes per mount, at 64 KiB and 256 KiB units.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <windows.h>

#include "bench_region.h"
#include "medium.h"
#include "medium_settings.h"
#include "object_store.h"
#include "platform/flash_model.h"
#include "volume_context.h"

namespace flash = platform::flash;

namespace {

constexpr uint32_t kMediumBytes = 8u << 20;
constexpr int kObjects = 144;
constexpr DWORD kObjectSize = 700;

void BM_Mount(benchmark::State& state) {
    const uint32_t unitSize = uint32_t(state.range(0));
    // 8 MiB gives 128 units of 64 KiB or 32 units of 256 KiB, so the two runs differ in unit count
    // and not in capacity.
    const uint32_t unitCount = kMediumBytes / unitSize;
    BenchRegion flash(unitSize, unitCount);
    FormatSettings format{1024, 10};
    VolumeSettings settings{256, 256, 1, 20};
    MediumMountInfo info{};
    auto ctx = std::make_unique<VolumeContext>();
    // This first open is given format settings and lays out the medium. The opens in the loop pass
    // none and take the medium as it was left.
    bool ok = flash.ok() &&
              OpenObjectStore(ctx.get(), &BenchRegion::kAcceptChanges, &BenchRegion::kAcceptChanges, u"Flash Disk", &format, &settings,
                              &info) == STATUS_SUCCESS;
    std::vector<uint8_t> data(kObjectSize, 0x5A);
    for (int i = 0; ok && i < kObjects; i++) {
        ObjectRef ref{{0, WORD(i)}, 5};
        // Every object starts without a root, so a successful write has to produce one. The hook
        // answers a new root with STATUS_METADATA_CHANGED, which is why plain success counts as a
        // failure here.
        FragmentAddress root{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
        DWORD written = 0;
        ok = WriteObject(ctx.get(), &ref, &root, data.data(), kObjectSize, 0, 0, &written, nullptr,
                         nullptr, STORE_MODE_IMMEDIATE, 1) == STATUS_METADATA_CHANGED;
    }
    if (ok) CloseObjectStore(ctx.get());
    if (!ok) state.SkipWithError("could not build the medium");

    flash::Counters perMount{};
    for (auto _ : state) {
        if (!ok) break;
        // A new context carries nothing over from the build or the previous mount, so what the
        // mount knows it has to read from the flash.
        ctx = std::make_unique<VolumeContext>();
        flash::ClearCounters();
        ok = OpenObjectStore(ctx.get(), &BenchRegion::kAcceptChanges, &BenchRegion::kAcceptChanges, u"Flash Disk", nullptr, &settings,
                             &info) == STATUS_SUCCESS;
        // Copied before the close, so its reads are left out, although the close is inside the
        // timing. The copy replaces the last one: the reported figures are those of the final
        // mount, not an average.
        perMount = flash::GetCounters();
        CloseObjectStore(ctx.get());
        if (!ok) state.SkipWithError("mount failed");
    }
    state.counters["read_calls"] = double(perMount.reads);
    state.counters["bytes_read"] = double(perMount.bytesRead);
    state.counters["units"] = double(unitCount);
}

}  // namespace

BENCHMARK(BM_Mount)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
