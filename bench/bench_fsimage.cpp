// The flash volume's workloads of bench_files (W1 one 512 KiB file in 4 KiB
// writes; W2 2000 overwrites of 256 B with a flush each; W3 144 small files
// with every other of the first 96 deleted), measured for speed and for the
// image they leave, at 64 KiB and 256 KiB units:
//   fsspeed unit=... W1_MBps=... W1_reads_per_write=... W1_read_bytes_per_write=...
//           W2_MBps=... W2_reads_per_write=... mount_read_cut=... mount_read_empty_cut=...
//   fsimage unit=... W1=<hash> W2=<hash> W3=<hash>
// The speed run is the ordinary one (the background reclaim runs when it
// will). The image run is serialised: after every file call the platform
// settles, so the reclaim thread's bursts fall at the same places in every
// run, and the clock stands still, so the times stamped into the records do
// not change; the FNV-1a hash of the medium's bytes and erase counts names
// the image. Two builds that leave the same hashes leave the same images.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/boot.h"
#include "platform/clock.h"
#include "bench_volume.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/storage.h"

namespace flash = platform::flash;

namespace {

using bench_volume::kMediumBytes;
using bench_volume::kRegistry;

class Volume {
public:
    Volume(uint32_t unitSize, bool serial) : serial_(serial) {
        state_.registryText = kRegistry;
        flash::RegionConfig region;
        region.name = u"Flash Disk";
        region.unitSize = unitSize;
        region.unitCount = kMediumBytes / unitSize;
        state_.regions.push_back(region);
    }
    // The serialised run keeps the clock still, so that the times stamped
    // into the records are the same in every run.
    bool Fresh() {
        platform::Reset();
        if (serial_) platform::clock::UseVirtualTime();
        return Boot();
    }
    bool Boot() {
        platform::boot::BootReport report;
        std::string error;
        const bool ok = platform::boot::Boot(state_, &report, &error) && report.volumes.size() == 1;
        Step();
        return ok;
    }
    // In the serialised run every thread is idle before the next call.
    bool Step() const { return !serial_ || platform::clock::Settle(); }

private:
    platform::boot::BoardState state_;
    bool serial_;
};

uint64_t ImageHash() {
    flash::Snapshot s;
    flash::TakeSnapshot(&s);
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
    };
    for (const auto& r : s.regions) {
        mix(r.bytes.data(), r.bytes.size());
        mix(r.eraseCounts.data(), r.eraseCounts.size() * sizeof(uint32_t));
    }
    return h;
}

HANDLE Open(const char16_t* path, DWORD disposition) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
}

struct Run {
    double seconds = 0;
    uint64_t writes = 0, reads = 0, bytesRead = 0;
};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool W1(Volume& v, Run* r) {
    if (!v.Fresh()) return false;
    HANDLE h = Open(u"\\Flash Disk\\w1.bin", CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE || !v.Step()) return false;
    std::vector<uint8_t> block(4096, 0x3C);
    flash::ClearCounters();
    const double start = Now();
    for (DWORD at = 0; at < 512 * 1024; at += 4096) {
        DWORD written = 0;
        if (!WriteFile(h, block.data(), 4096, &written, nullptr) || written != 4096 || !v.Step()) return false;
        r->writes++;
    }
    r->seconds = Now() - start;
    const flash::Counters c = flash::GetCounters();
    r->reads = c.reads, r->bytesRead = c.bytesRead;
    return CloseHandle(h) && v.Step();
}

bool W2(Volume& v, Run* r) {
    if (!v.Fresh()) return false;
    HANDLE h = Open(u"\\Flash Disk\\w2.bin", CREATE_NEW);
    std::vector<uint8_t> data(128 * 1024, 0x5A);
    DWORD written = 0;
    if (h == INVALID_HANDLE_VALUE || !WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr) ||
        !CloseHandle(h) || !v.Step())
        return false;
    h = Open(u"\\Flash Disk\\w2.bin", OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE || !v.Step()) return false;
    flash::ClearCounters();
    uint64_t x = 1;
    const double start = Now();
    for (int i = 0; i < 2000; i++) {
        x = (x * 1103515245u + 12345u) % (1ull << 31);
        std::fill(data.begin(), data.begin() + 256, uint8_t(i));
        if (SetFilePointer(h, LONG(DWORD(x % 512) * 256), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
            return false;
        if (!WriteFile(h, data.data(), 256, &written, nullptr) || written != 256 || !v.Step()) return false;
        if (!FlushFileBuffers(h) || !v.Step()) return false;
        r->writes++;
    }
    r->seconds = Now() - start;
    const flash::Counters c = flash::GetCounters();
    r->reads = c.reads, r->bytesRead = c.bytesRead;
    return CloseHandle(h) && v.Step();
}

// W3's files, then a power cut: the bytes the next boot's mount reads.
bool W3(Volume& v, uint64_t* mountRead) {
    if (!v.Fresh() || !CreateDirectoryW(u"\\Flash Disk\\many", nullptr) || !v.Step()) return false;
    std::vector<uint8_t> data(512, 0x77);
    auto name = [](int n) { return u"\\Flash Disk\\many\\f" + platform::FromUtf8(std::to_string(n)) + u".dat"; };
    auto create = [&](int n) {
        HANDLE h = Open(name(n).c_str(), CREATE_NEW);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const bool ok = WriteFile(h, data.data(), 512, &written, nullptr) && written == 512 && v.Step();
        return CloseHandle(h) && ok && v.Step();
    };
    for (int n = 0; n < 96; n++)
        if (!create(n)) return false;
    for (int n = 0; n < 96; n += 2)
        if (!DeleteFileW(name(n).c_str()) || !v.Step()) return false;
    for (int n = 96; n < 144; n++)
        if (!create(n)) return false;
    platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
    flash::ClearCounters();
    if (!v.Boot()) return false;
    if (mountRead != nullptr) *mountRead = flash::GetCounters().bytesRead;
    return true;
}

// A volume formatted and mounted once, then a power cut: the next mount.
bool EmptyCut(Volume& v, uint64_t* mountRead) {
    if (!v.Fresh()) return false;
    platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
    flash::ClearCounters();
    if (!v.Boot()) return false;
    *mountRead = flash::GetCounters().bytesRead;
    return true;
}

void BM_Speed(benchmark::State& state) {
    const uint32_t unitSize = uint32_t(state.range(0));
    Run w1, w2;
    uint64_t cut = 0, emptyCut = 0;
    bool ok = true;
    for (auto _ : state) {
        Volume v(unitSize, false);
        w1 = Run{}, w2 = Run{};
        ok = W1(v, &w1) && W2(v, &w2) && W3(v, &cut) && EmptyCut(v, &emptyCut);
    }
    platform::Reset();
    if (!ok) {
        state.SkipWithError("a workload failed");
        return;
    }
    auto mbps = [](const Run& r, double bytes) { return r.seconds > 0 ? bytes / r.seconds / 1e6 : 0.0; };
    std::printf("fsspeed unit=%u W1_MBps=%.1f W1_reads_per_write=%.1f W1_read_bytes_per_write=%.0f "
                "W2_MBps=%.2f W2_reads_per_write=%.1f mount_read_cut=%llu mount_read_empty_cut=%llu\n",
                unitSize, mbps(w1, 512.0 * 1024), double(w1.reads) / double(w1.writes),
                double(w1.bytesRead) / double(w1.writes), mbps(w2, 2000.0 * 256),
                double(w2.reads) / double(w2.writes), static_cast<unsigned long long>(cut),
                static_cast<unsigned long long>(emptyCut));
    std::fflush(stdout);
}

void BM_Image(benchmark::State& state) {
    const uint32_t unitSize = uint32_t(state.range(0));
    uint64_t h1 = 0, h2 = 0, h3 = 0;
    bool ok = true;
    for (auto _ : state) {
        Volume v(unitSize, true);
        Run r;
        ok = W1(v, &r);
        h1 = ImageHash();
        ok = ok && W2(v, &r);
        h2 = ImageHash();
        ok = ok && W3(v, nullptr);
        h3 = ImageHash();
    }
    platform::Reset();
    if (!ok) {
        state.SkipWithError("a workload failed");
        return;
    }
    std::printf("fsimage unit=%u W1=%016llx W2=%016llx W3=%016llx\n", unitSize, static_cast<unsigned long long>(h1),
                static_cast<unsigned long long>(h2), static_cast<unsigned long long>(h3));
    std::fflush(stdout);
}

BENCHMARK(BM_Speed)->Arg(64 * 1024)->Arg(256 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Image)->Arg(64 * 1024)->Arg(256 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
