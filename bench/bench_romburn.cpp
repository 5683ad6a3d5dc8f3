// Full updates of the OS area (16.5 MB on the two-chip board) by the image
// update tool: MB/s, and chip erases and buffer programs per MB, with every
// block changed and with the flash already holding the image.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "board_detect.h"
#include "board_services.h"
#include "flash_layout.h"
#include "platform/board_profile.h"
#include "platform/clock.h"
#include "platform/flash_model.h"
#include "platform/hwsvc.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "romburn.h"
#include "tool_settings.h"

namespace {

// The area runs from 0x80000 up to, but not including, 0x1100000.
constexpr uint32_t kOs = 0x80000, kOsSize = 0x1080000;

// The bytes depend only on length and seed, so every run sees the same data. Each byte is taken
// from bits 16 to 23 of the generator, whose lowest bits repeat after very short cycles.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> b(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

// Stores the value low byte first, so 0x80000 becomes 00 00 08 00. The four bytes must lie inside
// the vector.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A direct image of the whole OS area, its checksum right.
std::string WriteImage(const std::vector<uint8_t>& data) {
    // The header takes up the first 512 bytes and the data follows it. The word at 24 holds the
    // flash offset of the area and the word at 28 the length of the data.
    std::vector<uint8_t> f(512, 0);
    std::copy_n("BELKORBOOTBLOCK", 15, f.begin());
    std::copy_n("Duplitrans FlashUtility V#3.110 ", 32, f.begin() + 324);
    Put32(f, 16, 0xC0100000u);
    Put32(f, 24, kOs);
    Put32(f, 28, uint32_t(data.size()));
    f[284] = 8;
    f.insert(f.end(), data.begin(), data.end());
    // The sum covers the header and the data while the checksum field at 320 is still zero, so the
    // field adds nothing to its own value. It must stay the last field written, since a later
    // change would make it wrong.
    uint32_t sum = 0;
    for (uint8_t c : f) sum += c;
    Put32(f, 320, sum);
    // The process id keeps benchmark processes that run side by side from sharing an image.
    const std::string path = "/tmp/bench_romburn_" + std::to_string(::getpid()) + ".img";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out != nullptr) {
        std::fwrite(f.data(), 1, f.size(), out);
        std::fclose(out);
    }
    return path;
}

// WinMain is run several times in one process. Dropping the layout, board detection, bindings and
// settings lets every run begin as a newly started tool would.
void Forget() {
    ResetFlashLayout();
    ReleaseBoardDetection();
    ResetBoardBindings();
    ResetSettings();
}

void BM_OsUpdate(benchmark::State& state) {
    const bool changed = state.range(0) != 0;
    platform::Reset();
    platform::clock::UseVirtualTime();
    platform::hwsvc::Install();
    // The profile comes before the chip array, whose size is read from the board.
    platform::hw::ApplyBoardProfile(platform::hw::Pxa27xProfile());
    platform::flash::EnsureChipArray(platform::hw::BoardFlash().Size());
    const std::vector<uint8_t> data = Pattern(kOsSize, 1);
    const std::vector<uint8_t> other = Pattern(kOsSize, 2);
    const std::string path = WriteImage(data);
    const std::u16string line = u"/UO /Q /V0 /F" + std::u16string(path.begin(), path.end());
    // The flash holds the image from the start, which is all the unchanged case needs. In the
    // changed case the loop overwrites it with the second pattern before each update.
    platform::flash::PokeChips(kOs, data.data(), kOsSize);
    uint64_t erases = 0, programs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (changed) platform::flash::PokeChips(kOs, other.data(), kOsSize);
        Forget();
        // The counters are not cleared, so the update's share is the difference. They are read
        // after the flash has been filled, which keeps that step out of the figures.
        const auto before = platform::flash::GetChipCounters();
        state.ResumeTiming();
        const int code = platform::system::RunProgram([&] { return WinMain(nullptr, nullptr, line.c_str(), 0); });
        state.PauseTiming();
        if (code != 0) state.SkipWithError("the update failed");
        const auto after = platform::flash::GetChipCounters();
        erases += after.erases - before.erases;
        programs += after.programs - before.programs;
        state.ResumeTiming();
    }
    // Erases and programs are summed over all iterations, so the divisor is too: three updates of
    // 16.5 MB make 49.5 MB.
    const double mb = double(kOsSize) / (1 << 20) * double(state.iterations());
    state.SetBytesProcessed(int64_t(kOsSize) * state.iterations());
    state.counters["erases_per_MB"] = double(erases) / mb;
    state.counters["buffer_programs_per_MB"] = double(programs) / mb;
    std::remove(path.c_str());
    Forget();
    platform::Reset();
}

BENCHMARK(BM_OsUpdate)->ArgName("changed")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
