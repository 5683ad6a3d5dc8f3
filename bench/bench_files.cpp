// The flash volume through the Win32 calls, as an application meets it: an
// 8 MiB "Flash Disk" booted from a board state in memory and formatted with
// the default settings, at 64 KiB and 256 KiB units, each workload on a
// fresh format.
//   W1  one new file, 512 KiB in 4 KiB writes, closed;
//   W2  a 128 KiB file; then 2000 writes of 256 B at offset (x % 512) * 256,
//       x = (x * 1103515245 + 12345) mod 2^31 from 1 before each, each
//       followed by FlushFileBuffers;
//   W3  96 files of 512 B in one directory, every other one deleted, 48 more;
//       a power cut; the bytes the boot's mount reads (and after a clean
//       shutdown instead), and the bytes a listing of the directory reads.
// Write amplification counts every byte programmed, reclaim included, with
// the background reclaim thread idle at the end. One line per geometry:
//   fsbench unit=... W1_amp=... W1_erases_per_MB=... W2_amp=... W2_erases_per_MB=...
//           W3_fit=n/144 mount_read=... mount_read_clean=... list_read=...
//           worst_programmed=... worst_erases=...
// and one of host speed and platform cost for W1 and W2: MB/s of application
// data over the host time spent in the calls, the platform calls per write
// (W1: per 4 KiB write; W2: per 256 B write and its flush), and the context
// switches of the whole process (every thread) per MiB written and per write.
// With BENCH_FILES_IMAGES=<folder>, the workloads run serialised instead, so
// that their flash is the same on every run: on virtual time (file times from
// a fixed start), every platform thread settled after each call. The flash
// each leaves (bytes, then erase counts) is saved there as
// unit-<size>-W<n>.img, so that two builds can be compared byte for byte.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "medium.h"
#include "platform/boot.h"
#include "platform/clock.h"
#include "bench_volume.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "qorfsd.h"
#include "platform/kernel_counters.h"

namespace flash = platform::flash;

namespace {

using bench_volume::kMediumBytes;
using bench_volume::kRegistry;

// What one workload cost the host: its calls' time, the platform calls made
// and the context switches of every thread while it ran.
struct HostCost {
    double seconds = 0;
    uint64_t switches = 0;
    uint64_t waits = 0, releases = 0, sets = 0, semaphoreTakes = 0, ioControls = 0, wakeups = 0;
    bool counted = false;
};

uint64_t ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return uint64_t(u.ru_nvcsw) + uint64_t(u.ru_nivcsw);
}

// Takes the counts at the start and the difference at Stop.
class CostMeter {
public:
    explicit CostMeter(HostCost* cost) : cost_(cost), switches_(ContextSwitches()) {
        start_ = platform::counters::Snapshot();
    }
    void Stop() {
        cost_->switches = ContextSwitches() - switches_;
        const platform::counters::KernelCounts end = platform::counters::Snapshot();
        cost_->waits = end.waits - start_.waits;
        cost_->releases = end.releases - start_.releases;
        cost_->sets = end.sets - start_.sets;
        cost_->semaphoreTakes = end.semaphoreTakes - start_.semaphoreTakes;
        cost_->ioControls = end.ioControls - start_.ioControls;
        cost_->wakeups = end.wakeups - start_.wakeups;
        cost_->counted = true;
    }

private:
    HostCost* cost_;
    uint64_t switches_;
    platform::counters::KernelCounts start_;
};

struct Figures {
    double w1Amp = 0, w1ErasesPerMB = 0, w2Amp = 0, w2ErasesPerMB = 0;
    HostCost w1Cost, w2Cost;
    int w3Fit = 0;
    uint64_t mountRead = 0, mountReadClean = 0, listRead = 0;
    uint64_t worstProgrammed = 0, worstErases = 0;
    bool ok = true;
    std::string error;
};

const char* ImageFolder() {
    const char* folder = std::getenv("BENCH_FILES_IMAGES");
    return folder != nullptr && folder[0] != 0 ? folder : nullptr;
}

// Serialised runs only: every platform thread waits for an outside action.
void Serialise() {
    if (ImageFolder() != nullptr) platform::clock::Settle();
}

class Volume {
public:
    explicit Volume(uint32_t unitSize) : unitSize_(unitSize) {
        state_.registryText = kRegistry;
        flash::RegionConfig region;
        region.name = u"Flash Disk";
        region.unitSize = unitSize;
        region.unitCount = kMediumBytes / unitSize;
        state_.regions.push_back(region);
    }
    // A fresh format: a blank medium and the first boot.
    bool Fresh() {
        platform::Reset();
        if (ImageFolder() != nullptr) platform::clock::UseVirtualTime();
        flash::Knobs knobs;
        knobs.log = true;
        flash::Configure(knobs);
        return Boot();
    }
    bool Boot() {
        platform::boot::BootReport report;
        std::string error;
        if (!platform::boot::Boot(state_, &report, &error)) return false;
        Serialise();
        return report.volumes.size() == 1;
    }
    // The background reclaim has nothing left to do: a burst started after
    // everything else reclaimed nothing.
    static void SettleReclaim() {
        FlashVolume* v = GetQorfsdDriver()->volumes[0].load();
        if (v == nullptr) return;
        for (int round = 0; round < 1000; round++) {
            ReclaimThreadStatistics before{}, now{};
            GetReclaimThreadStatistics(v->ctx(), &before);
            if (KickReclaimThread(v->ctx()) != STATUS_SUCCESS) return;
            do {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                GetReclaimThreadStatistics(v->ctx(), &now);
            } while (now.bursts == before.bursts);
            if (now.reclaims == before.reclaims && now.bursts == before.bursts + 1) return;
        }
    }

    uint32_t unitSize() const { return unitSize_; }

private:
    uint32_t unitSize_;
    platform::boot::BoardState state_;
};

// One WriteFile or FlushFileBuffers call: what it programmed and erased on
// the calling thread.
struct CallCost {
    uint64_t programmed = 0, erases = 0;
};

template <typename F>
bool Measured(Figures* f, F call, HostCost* host = nullptr) {
    flash::ClearLog();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    Serialise();
    if (host != nullptr) host->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CallCost cost;
    const uint32_t self = GetCurrentThreadId();
    for (const auto& e : flash::Log()) {
        if (e.thread != self) continue;
        if (e.op == KFLASH_OP_PROGRAM) cost.programmed += e.length;
        if (e.op == KFLASH_OP_ERASE) cost.erases++;
    }
    f->worstProgrammed = std::max(f->worstProgrammed, cost.programmed);
    f->worstErases = std::max(f->worstErases, cost.erases);
    return ok;
}

HANDLE Open(const char16_t* path, DWORD disposition) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
}

void SaveImage(uint32_t unitSize, const char* workload) {
    const char* folder = ImageFolder();
    if (folder == nullptr) return;
    flash::Snapshot snapshot;
    flash::TakeSnapshot(&snapshot);
    const std::string path =
        std::string(folder) + "/unit-" + std::to_string(unitSize) + "-" + workload + ".img";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    for (const auto& r : snapshot.regions) {
        std::fwrite(r.bytes.data(), 1, r.bytes.size(), file);
        std::fwrite(r.eraseCounts.data(), sizeof(uint32_t), r.eraseCounts.size(), file);
    }
    std::fclose(file);
}

bool Fail(Figures* f, const std::string& what) {
    f->ok = false;
    f->error = what + " (error " + std::to_string(GetLastError()) + ")";
    return false;
}

bool W1(Volume& volume, Figures* f) {
    if (!volume.Fresh()) return Fail(f, "W1: no volume");
    flash::ClearCounters();
    HANDLE h = Open(u"\\Flash Disk\\w1.bin", CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) return Fail(f, "W1: create");
    std::vector<uint8_t> block(4096, 0x3C);
    const DWORD total = 512 * 1024;
    CostMeter meter(&f->w1Cost);
    for (DWORD at = 0; at < total; at += 4096) {
        DWORD written = 0;
        if (!Measured(
                f, [&] { return WriteFile(h, block.data(), 4096, &written, nullptr) && written == 4096; },
                &f->w1Cost))
            return Fail(f, "W1: write at " + std::to_string(at));
    }
    meter.Stop();
    if (!CloseHandle(h)) return Fail(f, "W1: close");
    Volume::SettleReclaim();
    SaveImage(volume.unitSize(), "W1");
    const flash::Counters c = flash::GetCounters();
    f->w1Amp = double(c.bytesProgrammed) / total;
    f->w1ErasesPerMB = double(c.erases) / (double(total) / (1 << 20));
    return true;
}

bool W2(Volume& volume, Figures* f) {
    if (!volume.Fresh()) return Fail(f, "W2: no volume");
    HANDLE h = Open(u"\\Flash Disk\\w2.bin", CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) return Fail(f, "W2: create");
    std::vector<uint8_t> data(128 * 1024, 0x5A);
    DWORD written = 0;
    if (!WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr) || !CloseHandle(h))
        return Fail(f, "W2: the first write");
    Serialise();
    Volume::SettleReclaim();
    flash::ClearCounters();
    h = Open(u"\\Flash Disk\\w2.bin", OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return Fail(f, "W2: reopen");
    uint64_t x = 1;
    const int writes = 2000;
    CostMeter meter(&f->w2Cost);
    for (int i = 0; i < writes; i++) {
        x = (x * 1103515245u + 12345u) % (1ull << 31);
        const DWORD offset = DWORD(x % 512) * 256;
        std::fill(data.begin(), data.begin() + 256, uint8_t(i));
        if (SetFilePointer(h, LONG(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
            return Fail(f, "W2: seek");
        if (!Measured(
                f, [&] { return WriteFile(h, data.data(), 256, &written, nullptr) && written == 256; },
                &f->w2Cost))
            return Fail(f, "W2: write " + std::to_string(i));
        if (!Measured(f, [&] { return FlushFileBuffers(h) != FALSE; }, &f->w2Cost)) return Fail(f, "W2: flush");
    }
    meter.Stop();
    if (!CloseHandle(h)) return Fail(f, "W2: close");
    Volume::SettleReclaim();
    SaveImage(volume.unitSize(), "W2");
    const flash::Counters c = flash::GetCounters();
    const double app = double(writes) * 256;
    f->w2Amp = double(c.bytesProgrammed) / app;
    f->w2ErasesPerMB = double(c.erases) / (app / (1 << 20));
    return true;
}

bool W3(Volume& volume, Figures* f) {
    if (!volume.Fresh()) return Fail(f, "W3: no volume");
    if (!CreateDirectoryW(u"\\Flash Disk\\many", nullptr)) return Fail(f, "W3: directory");
    std::vector<uint8_t> data(512, 0x77);
    auto create = [&](int n) {
        const std::u16string path = u"\\Flash Disk\\many\\f" + platform::FromUtf8(std::to_string(n)) + u".dat";
        HANDLE h = Open(path.c_str(), CREATE_NEW);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const bool ok = WriteFile(h, data.data(), 512, &written, nullptr) && written == 512;
        const bool closed = CloseHandle(h) != FALSE;
        Serialise();
        return closed && ok;
    };
    for (int n = 0; n < 96; n++) f->w3Fit += create(n) ? 1 : 0;
    for (int n = 0; n < 96; n += 2) {
        const std::u16string path = u"\\Flash Disk\\many\\f" + platform::FromUtf8(std::to_string(n)) + u".dat";
        DeleteFileW(path.c_str());
        Serialise();
    }
    for (int n = 96; n < 144; n++) f->w3Fit += create(n) ? 1 : 0;
    Volume::SettleReclaim();
    flash::Snapshot written;
    flash::TakeSnapshot(&written);
    SaveImage(volume.unitSize(), "W3");

    // The ordinary boot: the power went, the mount checks and repairs.
    platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
    flash::ClearCounters();
    if (!volume.Boot()) return Fail(f, "W3: the boot after the power cut");
    f->mountRead = flash::GetCounters().bytesRead;
    flash::ClearCounters();
    WIN32_FIND_DATAW find;
    HANDLE search = FindFirstFileW(u"\\Flash Disk\\many\\*", &find);
    if (search == INVALID_HANDLE_VALUE) return Fail(f, "W3: listing");
    while (FindNextFileW(search, &find)) {
    }
    FindClose(search);
    f->listRead = flash::GetCounters().bytesRead;

    // The same medium, closed cleanly before the boot.
    platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
    if (!flash::RestoreSnapshot(written) || !volume.Boot()) return Fail(f, "W3: the boot before the clean close");
    platform::storage::CyclePower(platform::storage::PowerCycle::CleanShutdown);
    flash::ClearCounters();
    if (!volume.Boot()) return Fail(f, "W3: the boot after the clean close");
    f->mountReadClean = flash::GetCounters().bytesRead;
    return true;
}

// One workload's host line: `bytes` of application data in `writes` calls.
void PrintHostCost(uint32_t unitSize, const char* name, const HostCost& c, double bytes, int writes) {
    const double mib = bytes / (1 << 20);
    std::printf("fsbench unit=%u %s_host_MB_per_s=%.1f %s_switches_per_MB=%.0f %s_switches_per_write=%.2f", unitSize,
                name, c.seconds > 0 ? bytes / 1e6 / c.seconds : 0.0, name, double(c.switches) / mib, name,
                double(c.switches) / writes);
    if (c.counted) {
        std::printf(" per_write: waits=%.1f releases=%.1f sets=%.1f semaphore_takes=%.1f io_controls=%.1f "
                    "wakeups=%.2f",
                    double(c.waits) / writes, double(c.releases) / writes, double(c.sets) / writes,
                    double(c.semaphoreTakes) / writes, double(c.ioControls) / writes, double(c.wakeups) / writes);
    }
    std::printf("\n");
}

void BM_Files(benchmark::State& state) {
    const uint32_t unitSize = uint32_t(state.range(0));
    Figures f;
    for (auto _ : state) {
        Volume volume(unitSize);
        f = Figures{};
        if (!W1(volume, &f) || !W2(volume, &f) || !W3(volume, &f)) break;
    }
    platform::Reset();
    if (!f.ok) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    std::printf("fsbench unit=%u W1_amp=%.3f W1_erases_per_MB=%.1f W2_amp=%.2f W2_erases_per_MB=%.1f W3_fit=%d/144 "
                "mount_read=%llu mount_read_clean=%llu list_read=%llu worst_programmed=%llu worst_erases=%llu\n",
                unitSize, f.w1Amp, f.w1ErasesPerMB, f.w2Amp, f.w2ErasesPerMB, f.w3Fit,
                static_cast<unsigned long long>(f.mountRead), static_cast<unsigned long long>(f.mountReadClean),
                static_cast<unsigned long long>(f.listRead), static_cast<unsigned long long>(f.worstProgrammed),
                static_cast<unsigned long long>(f.worstErases));
    PrintHostCost(unitSize, "W1", f.w1Cost, 512.0 * 1024, 128);
    PrintHostCost(unitSize, "W2", f.w2Cost, 2000.0 * 256, 2000);
    const bool small = unitSize <= 64 * 1024;
    std::printf("fsbench unit=%u goals: W1_amp<=1.03 %s, W2_amp<=%d %s, W2_erases_per_MB<=%d %s, W3_fit=144 %s, "
                "mount_read<=91211 %s\n",
                unitSize, f.w1Amp <= 1.03 ? "held" : "MISSED", small ? 20 : 16,
                f.w2Amp <= (small ? 20 : 16) ? "held" : "MISSED", small ? 320 : 90,
                f.w2ErasesPerMB <= (small ? 320 : 90) ? "held" : "MISSED", f.w3Fit == 144 ? "held" : "MISSED",
                f.mountRead <= 91211 ? "held" : "MISSED");
    std::fflush(stdout);
    state.counters["W1_amp"] = f.w1Amp;
    state.counters["W2_amp"] = f.w2Amp;
    state.counters["mount_read"] = double(f.mountRead);
    state.counters["W1_host_MB_per_s"] = f.w1Cost.seconds > 0 ? 512.0 * 1024 / 1e6 / f.w1Cost.seconds : 0;
    state.counters["W2_host_MB_per_s"] = f.w2Cost.seconds > 0 ? 2000.0 * 256 / 1e6 / f.w2Cost.seconds : 0;
}

BENCHMARK(BM_Files)->Arg(64 * 1024)->Arg(256 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
