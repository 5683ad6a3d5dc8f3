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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "medium.h"
#include "platform/boot.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "qorfsd.h"

namespace flash = platform::flash;

namespace {

constexpr uint32_t kMediumBytes = 8u << 20;
constexpr char kRegistry[] = R"(REGEDIT4
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol]
"Dll"="Romvol.dll"
"Prefix"="QOR"
"IClass"="{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"
"VolumeNumber"=dword:00000001
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol\QOR1]
"VolumeName"="Flash Disk"
)";

struct Figures {
    double w1Amp = 0, w1ErasesPerMB = 0, w2Amp = 0, w2ErasesPerMB = 0;
    int w3Fit = 0;
    uint64_t mountRead = 0, mountReadClean = 0, listRead = 0;
    uint64_t worstProgrammed = 0, worstErases = 0;
    bool ok = true;
    std::string error;
};

class Volume {
public:
    explicit Volume(uint32_t unitSize) {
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
        flash::Knobs knobs;
        knobs.log = true;
        flash::Configure(knobs);
        return Boot();
    }
    bool Boot() {
        platform::boot::BootReport report;
        std::string error;
        if (!platform::boot::Boot(state_, &report, &error)) return false;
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

private:
    platform::boot::BoardState state_;
};

// One WriteFile or FlushFileBuffers call: what it programmed and erased on
// the calling thread.
struct CallCost {
    uint64_t programmed = 0, erases = 0;
};

template <typename F>
bool Measured(Figures* f, F call) {
    flash::ClearLog();
    const bool ok = call();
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
    for (DWORD at = 0; at < total; at += 4096) {
        DWORD written = 0;
        if (!Measured(f, [&] { return WriteFile(h, block.data(), 4096, &written, nullptr) && written == 4096; }))
            return Fail(f, "W1: write at " + std::to_string(at));
    }
    if (!CloseHandle(h)) return Fail(f, "W1: close");
    Volume::SettleReclaim();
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
    Volume::SettleReclaim();
    flash::ClearCounters();
    h = Open(u"\\Flash Disk\\w2.bin", OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return Fail(f, "W2: reopen");
    uint64_t x = 1;
    const int writes = 2000;
    for (int i = 0; i < writes; i++) {
        x = (x * 1103515245u + 12345u) % (1ull << 31);
        const DWORD offset = DWORD(x % 512) * 256;
        std::fill(data.begin(), data.begin() + 256, uint8_t(i));
        if (SetFilePointer(h, LONG(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
            return Fail(f, "W2: seek");
        if (!Measured(f, [&] { return WriteFile(h, data.data(), 256, &written, nullptr) && written == 256; }))
            return Fail(f, "W2: write " + std::to_string(i));
        if (!Measured(f, [&] { return FlushFileBuffers(h) != FALSE; })) return Fail(f, "W2: flush");
    }
    if (!CloseHandle(h)) return Fail(f, "W2: close");
    Volume::SettleReclaim();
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
        return CloseHandle(h) && ok;
    };
    for (int n = 0; n < 96; n++) f->w3Fit += create(n) ? 1 : 0;
    for (int n = 0; n < 96; n += 2) {
        const std::u16string path = u"\\Flash Disk\\many\\f" + platform::FromUtf8(std::to_string(n)) + u".dat";
        DeleteFileW(path.c_str());
    }
    for (int n = 96; n < 144; n++) f->w3Fit += create(n) ? 1 : 0;
    Volume::SettleReclaim();
    flash::Snapshot written;
    flash::TakeSnapshot(&written);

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
    const bool small = unitSize <= 64 * 1024;
    std::printf("fsbench unit=%u goals: W1_amp<=1.03 %s, W2_amp<=%d %s, W2_erases_per_MB<=%d %s, W3_fit=144 %s, "
                "mount_read<=127000 %s\n",
                unitSize, f.w1Amp <= 1.03 ? "held" : "MISSED", small ? 20 : 16,
                f.w2Amp <= (small ? 20 : 16) ? "held" : "MISSED", small ? 320 : 90,
                f.w2ErasesPerMB <= (small ? 320 : 90) ? "held" : "MISSED", f.w3Fit == 144 ? "held" : "MISSED",
                f.mountRead <= 127000 ? "held" : "MISSED");
    std::fflush(stdout);
    state.counters["W1_amp"] = f.w1Amp;
    state.counters["W2_amp"] = f.w2Amp;
    state.counters["mount_read"] = double(f.mountRead);
}

BENCHMARK(BM_Files)->Arg(64 * 1024)->Arg(256 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
