// The object store on a model medium: sequential appends and random
// overwrites, in both write modes. Reported per benchmark: bytes written per
// second, write amplification (bytes programmed on the flash per byte
// written), erases per megabyte written and the spread of the units' erase
// counts (most minus fewest).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <windows.h>

#include "bench_region.h"
#include "medium.h"
#include "medium_settings.h"
#include "object_store.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "fragment_api.h"
#include "fragment_state.h"
#include "volume_context.h"

namespace flash = platform::flash;

namespace {

// 64 units of this size make the medium. One object of kObjectSize takes a quarter of it, as the
// append run deletes its object at that size.
constexpr uint32_t kUnitSize = 0x10000;
constexpr uint32_t kUnitCount = 64;  // 4 MB
constexpr DWORD kObjectSize = 1u << 20;

// A formatted medium opened as a store, with the model's log off.
class Medium {
public:
    // region_ is initialised from flash_, so flash_ has to stay declared first: members are built
    // in declaration order.
    Medium() : flash_(kUnitSize, kUnitCount), region_(flash_.region()) {
        ctx_ = std::make_unique<VolumeContext>();
        FormatSettings format{1024, 10};
        VolumeSettings settings{256, 256, 1, 20};
        MediumMountInfo info{};
        ok_ = flash_.ok() && OpenObjectStore(ctx_.get(), &BenchRegion::kAcceptChanges,
                                             &BenchRegion::kAcceptChanges, u"Flash Disk", &format,
                                             &settings, &info) == STATUS_SUCCESS;
    }
    ~Medium() { CloseObjectStore(ctx_.get()); }
    bool ok() const { return ok_; }
    VolumeContext* ctx() { return ctx_.get(); }

    // Sets the baseline and has to run before Report, which subtracts start_ unit by unit. Called
    // after the setup, it keeps the format and the first fill out of the figures.
    void StartCounting() {
        flash::ClearCounters();
        start_.assign(kUnitCount, 0);
        for (uint32_t u = 0; u < kUnitCount; u++) start_[u] = flash::EraseCount(region_, u);
    }
    // Turns the counts since StartCounting into figures. With 2 MB written, 3 MB programmed and 8
    // erases, the amplification is 1.5 and there are 4 erases per MB; units erased between 1 and 3
    // times give a spread of 2.
    void Report(benchmark::State& state, uint64_t written) {
        flash::Counters c = flash::GetCounters();
        uint32_t most = 0, fewest = UINT32_MAX;
        for (uint32_t u = 0; u < kUnitCount; u++) {
            uint32_t n = flash::EraseCount(region_, u) - start_[u];
            most = std::max(most, n);
            fewest = std::min(fewest, n);
        }
        double mb = double(written) / (1 << 20);
        state.SetBytesProcessed(int64_t(written));
        state.counters["write_amplification"] = written ? double(c.bytesProgrammed) / written : 0;
        state.counters["erases_per_MB"] = mb > 0 ? double(c.erases) / mb : 0;
        state.counters["erase_spread"] = double(most - fewest);
    }

private:
    BenchRegion flash_;
    uint32_t region_;
    std::unique_ptr<VolumeContext> ctx_;
    bool ok_ = false;
    std::vector<uint32_t> start_;
};

// One object as the engine drives it: writes again after 5, and in
// deferred mode a commit every so often.
struct Object {
    ObjectRef ref{{0, 0}, 5};
    FragmentAddress root{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    // Root of the last committed version. In deferred mode it lags behind root between commits,
    // and Commit needs it to discard what root replaced.
    FragmentAddress committed{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    DWORD size = 0;
    BYTE shapeBegun = 0, rootCommitted = 0;

    // Repeats WriteObject while it reports changed metadata along with some progress. If 40000 of
    // 65536 bytes go through, the next call gets the remaining 25536 at offset + 40000. A change
    // without progress counts as a failure, so the loop cannot spin.
    bool Write(VolumeContext* ctx, const uint8_t* data, DWORD offset, DWORD length, BYTE mode) {
        DWORD done = 0;
        while (done < length) {
            DWORD written = 0;
            FsStatus status = WriteObject(ctx, &ref, &root, data + done, length - done,
                                          offset + done, size, &written, &shapeBegun,
                                          &rootCommitted, mode, 1);
            done += written;
            size = std::max(size, offset + done);
            if (status == STATUS_SUCCESS) break;
            if (status != STATUS_METADATA_CHANGED || written == 0) return false;
        }
        // An immediate write's root counts as committed at once, so a later Commit that finds it
        // unchanged discards nothing.
        if (mode == STORE_MODE_IMMEDIATE) committed = root;
        return KickReclaimThread(ctx) == STATUS_SUCCESS;
    }

    // Commits the tree under root, then root itself if it is still merely allocated, and discards
    // the superseded root last, so an earlier failure leaves that one in place.
    bool Commit(VolumeContext* ctx) {
        if (FragmentAddressIsNone(&root)) return true;
        BYTE depth = 0, state = 0;
        GetTreeShape(ctx, nullptr, &depth, size, 1);
        if (CommitObjectTree(ctx, &root, depth, 1) != STATUS_SUCCESS) return false;
        if (GetFragmentStatus(ctx, &root, nullptr, &state) != STATUS_SUCCESS) return false;
        if (StateAllocated(state) && CommitFragment(ctx, &root) != STATUS_SUCCESS) return false;
        if (rootCommitted && !SameFragment(&committed, &root) &&
            DiscardFragment(ctx, &committed) != STATUS_SUCCESS)
            return false;
        committed = root;
        shapeBegun = rootCommitted = 0;
        return true;
    }

    // The depth comes from size, so size must match the tree. Success resets all fields, and the
    // next append starts at offset 0 of a new object.
    bool Delete(VolumeContext* ctx) {
        BYTE depth = 0;
        GetTreeShape(ctx, nullptr, &depth, size, 1);
        if (DeleteObject(ctx, &root, depth) != STATUS_SUCCESS) return false;
        *this = Object{};
        return true;
    }
};

// Repeatable filler: the same length and seed give the same bytes. Seed 1 starts with 187
// (2654435761 >> 13, low eight bits), then 192.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t((seed * 2654435761u + i * 40503u) >> 13);
    return b;
}

// Appends of `state.range(0)` bytes; the object is deleted and started
// again at 1 MB.
void BM_SequentialAppend(benchmark::State& state, BYTE mode) {
    Medium medium;
    if (!medium.ok()) {
        state.SkipWithError("the medium does not open");
        return;
    }
    DWORD block = DWORD(state.range(0));
    std::vector<uint8_t> data = Bytes(block, 1);
    Object o;
    uint64_t written = 0;
    medium.StartCounting();
    for (auto _ : state) {
        if (!o.Write(medium.ctx(), data.data(), o.size, block, mode)) {
            state.SkipWithError("a write fails");
            break;
        }
        written += block;
        // written / block is the number of writes so far: a commit every 16, which is every 64 KiB
        // at 4096 bytes.
        if (mode == STORE_MODE_DEFERRED && (written / block) % 16 == 0 && !o.Commit(medium.ctx())) {
            state.SkipWithError("a commit fails");
            break;
        }
        // Both modes commit before the delete. Afterwards the size is 0 again and the appends go
        // on, on the same medium.
        if (o.size >= kObjectSize && !(o.Commit(medium.ctx()) && o.Delete(medium.ctx()))) {
            state.SkipWithError("the delete fails");
            break;
        }
    }
    medium.Report(state, written);
}

// Overwrites of `state.range(0)` bytes at random offsets of a 1 MB object.
void BM_RandomOverwrite(benchmark::State& state, BYTE mode) {
    Medium medium;
    if (!medium.ok()) {
        state.SkipWithError("the medium does not open");
        return;
    }
    DWORD block = DWORD(state.range(0));
    std::vector<uint8_t> fill = Bytes(64 * 1024, 2);
    Object o;
    // Filled in immediate mode whatever the mode measured, so the overwrites start on a committed
    // object.
    for (DWORD at = 0; at < kObjectSize; at += DWORD(fill.size()))
        if (!o.Write(medium.ctx(), fill.data(), at, DWORD(fill.size()), STORE_MODE_IMMEDIATE)) {
            state.SkipWithError("the object cannot be written");
            return;
        }
    std::vector<uint8_t> data = Bytes(block, 3);
    uint32_t x = 12345;
    uint64_t written = 0;
    medium.StartCounting();
    for (auto _ : state) {
        // The fixed start value gives each run the same offsets. The shift drops the lowest bits,
        // which repeat quickly in such a generator. The first step yields 3554416254, so with
        // 4096-byte blocks the first offset is 721255.
        x = x * 1103515245u + 12345u;
        // Below kObjectSize - block, so no overwrite passes the end and the size stays 1 MB.
        DWORD offset = (x >> 4) % (kObjectSize - block);
        if (!o.Write(medium.ctx(), data.data(), offset, block, mode)) {
            state.SkipWithError("a write fails");
            break;
        }
        written += block;
        if (mode == STORE_MODE_DEFERRED && (written / block) % 16 == 0 && !o.Commit(medium.ctx())) {
            state.SkipWithError("a commit fails");
            break;
        }
    }
    // Writes since the last multiple of 16 are still uncommitted, the last four after 100 writes.
    // Committing them before Report puts that work in the figures.
    if (mode == STORE_MODE_DEFERRED) o.Commit(medium.ctx());
    medium.Report(state, written);
}

// All three sizes divide 1 MB evenly, so the object is deleted after exactly 2048, 256 or 16
// appends.
BENCHMARK_CAPTURE(BM_SequentialAppend, immediate, BYTE(STORE_MODE_IMMEDIATE))
    ->Arg(512)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_SequentialAppend, deferred, BYTE(STORE_MODE_DEFERRED))->Arg(4096);
BENCHMARK_CAPTURE(BM_RandomOverwrite, immediate, BYTE(STORE_MODE_IMMEDIATE))
    ->Arg(100)->Arg(4096);
BENCHMARK_CAPTURE(BM_RandomOverwrite, deferred, BYTE(STORE_MODE_DEFERRED))->Arg(100)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
