// The mount of a consistent volume (4 MiB, 1 KiB fragments, split layout) at
// 10, 50 and 90 % of its fragments in use, filled with files of mixed sizes in
// a tree of directories: with the repair walk, as every boot without a clean
// close runs it, and without it (the sweep after a clean close). Per mount:
// read calls and bytes read from flash, and programs, for the whole mount and
// for the walk or sweep alone (which programs nothing on a consistent volume).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "bench_region.h"
#include "directory_entry.h"
#include "medium.h"
#include "medium_settings.h"
#include "names.h"
#include "object_header.h"
#include "object_store.h"
#include "platform/flash_model.h"
#include "repair.h"
#include "value_record.h"
#include "volume_context.h"
#include "volume_state.h"

namespace flash = platform::flash;

namespace {

constexpr uint32_t kUnitSize = 64u << 10;
constexpr uint32_t kUnitCount = 64;
constexpr WORD kFragment = 1024;
const VolumeSettings kSettings{256, 256, 1, 20};

std::u16string Numbered(const char* prefix, int n) {
    char text[32];
    std::snprintf(text, sizeof(text), "%s%d", prefix, n);
    std::u16string name;
    for (const char* c = text; *c != 0; c++) name += char16_t(*c);
    return name;
}

// One mount as the engine opens a volume: store, layout, root, volume state,
// the walk or the sweep, the mount recorded, the name cache filled.
class Mounted {
public:
    struct Phase {
        flash::Counters before, after;
    };

    // With a format the volume is made: root and volume-state record.
    FsStatus Open(bool format, bool walk, Phase* phase) {
        ctx_ = std::make_unique<VolumeContext>();
        meta_ = std::make_unique<MetadataState>();
        ctx_->metadata = meta_.get();
        MetadataState* m = meta_.get();
        m->maxOpenFiles = kSettings.MaxOpenFiles;
        m->maxPathLength = kSettings.MaxPathLength;
        m->timeStampEnabled = kSettings.TimeStampEnabled;
        m->openFilesMutex = CreateMutexW(nullptr, FALSE, nullptr);
        m->searchMutex = CreateMutexW(nullptr, FALSE, nullptr);
        m->reservationMutex = CreateMutexW(nullptr, FALSE, nullptr);
        FsStatus status = CreateNameCache(ctx());
        if (status != STATUS_SUCCESS) return status;
        cache_ = true;
        FormatSettings fs{kFragment, 10};
        MediumMountInfo info{};
        status = OpenObjectStore(ctx(), &kMetaTreeHooks, &kMetaTreeHooks, u"Flash Disk",
                                 format ? &fs : nullptr, &kSettings, &info);
        if (status != STATUS_SUCCESS) return status;
        store_ = true;
        m->plainChunk = info.plainChunkSize;
        m->log2Chunk = Log2Exact(info.splitChunkSize);
        m->log2Plain = Log2Exact(info.plainChunkSize);
        status = ComputeObjectLayout(ctx(), info.splitChunkSize);
        if (status != STATUS_SUCCESS) return status;
        if (info.rootCount == 2) {
            DiscardFragment(ctx(), &info.roots[0]);
            m->rootId = info.roots[1];
        } else if (info.rootCount == 1) {
            m->rootId = info.roots[0];
        }
        state_ = kNoObject;
        if (info.volumeStateCount == 2) {
            DiscardFragment(ctx(), &info.volumeStates[0]);
            state_ = info.volumeStates[1];
        } else if (info.volumeStateCount == 1) {
            state_ = info.volumeStates[0];
        }
        if (FragmentAddressIsNone(&state_)) {
            if (info.rootCount != 0) return STATUS_FAILURE;
            m->sequence = 0;
            ObjectId root;
            status = CreateObjectInDirectory(ctx(), u"", &root, &kNoObject, 0x10,
                                             OBJECT_TYPE_DIRECTORY);
            if (status == STATUS_SUCCESS) status = CreateVolumeStateRecord(ctx(), &state_, nullptr);
            if (status != STATUS_SUCCESS) return status;
        } else {
            BYTE unclean = 0;
            status = CheckVolumeState(ctx(), &state_, &unclean);
            if (status != STATUS_SUCCESS) return status;
            if (unclean != (walk ? 1 : 0)) return STATUS_FAILURE;
            if (phase != nullptr) phase->before = flash::GetCounters();
            if (walk) {
                status = RepairVolume(ctx());
                if (status != STATUS_SUCCESS) {
                    FreeRepairEntryList(ctx());
                    FreeRepairObjectList(ctx());
                }
                m->sequence++;
            } else {
                status = DiscardUnfinishedFragments(ctx());
            }
            if (phase != nullptr) phase->after = flash::GetCounters();
            if (status == STATUS_SUCCESS) status = MarkVolumeMounted(ctx(), &state_);
            if (status != STATUS_SUCCESS) return status;
        }
        return FillNameCache(ctx());
    }

    // A clean close writes the counter and the closed mark first.
    void Close(bool clean) {
        if (clean && store_) MarkVolumeClosed(ctx(), &state_);
        if (cache_) DestroyNameCache(ctx());
        if (store_) CloseObjectStore(ctx());
        if (ctx_) CloseEngineMutexes(ctx());
        cache_ = store_ = false;
        ctx_.reset();
        meta_.reset();
    }
    ~Mounted() { Close(false); }

    VolumeContext* ctx() { return ctx_.get(); }
    const ObjectId& Root() const { return meta_->rootId; }

private:
    std::unique_ptr<VolumeContext> ctx_;
    std::unique_ptr<MetadataState> meta_;
    ObjectId state_ = kNoObject;
    bool cache_ = false;
    bool store_ = false;
};

// Share of the fragments in use: neither free nor waiting for a reclaim.
double FullShare(VolumeContext* ctx) {
    StoreStatistics s{};
    if (GetStoreStatistics(ctx, &s) != STATUS_SUCCESS || s.totalFragments == 0) return 0;
    return double(s.totalFragments - s.freeFragments - s.dirtyFragments) / double(s.totalFragments);
}

bool WriteFile(VolumeContext* ctx, const ObjectId& file, DWORD length, BYTE seed) {
    ObjectRef ref{file, SLOT_FILE_DATA};
    FragmentAddress root = kNoObject;
    std::vector<BYTE> data(length);
    for (DWORD i = 0; i < length; i++) data[i] = BYTE(i * 13 + seed);
    DWORD size = 0;
    while (size < length) {
        DWORD written = 0;
        FsStatus status = WriteObject(ctx, &ref, &root, data.data() + size, length - size, size,
                                      size, &written, nullptr, nullptr, STORE_MODE_IMMEDIATE, 1);
        if ((status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) || written == 0)
            return false;
        size += written;
    }
    return true;
}

// Directories of eight files each, two levels deep, the files cycling through
// sizes from empty to several plain chunks, until the share is reached.
bool Fill(Mounted* v, double target, int* files) {
    static const DWORD kSizes[] = {0, 100, 700, 2000, 5000, 300, 12000, 40000};
    *files = 0;
    for (int top = 0; FullShare(v->ctx()) < target; top++) {
        ObjectId dir;
        if (CreateObjectInDirectory(v->ctx(), Numbered("d", top).c_str(), &dir, &v->Root(), 0x10,
                                    OBJECT_TYPE_DIRECTORY) != STATUS_SUCCESS)
            return false;
        for (int sub = 0; sub < 3 && FullShare(v->ctx()) < target; sub++) {
            std::u16string topPath(1, u'\\');
            topPath.append(Numbered("d", top));
            std::u16string subPath = topPath;
            subPath.push_back(u'\\');
            subPath.append(Numbered("s", sub));
            ObjectId at, parent;
            if (ResolvePath(v->ctx(), topPath.c_str(), nullptr, &parent) !=
                    STATUS_SUCCESS ||
                CreateObjectInDirectory(v->ctx(), Numbered("s", sub).c_str(), &at, &parent, 0x10,
                                        OBJECT_TYPE_DIRECTORY) != STATUS_SUCCESS)
                return false;
            for (int f = 0; f < 8 && FullShare(v->ctx()) < target; f++) {
                ObjectId here, file;
                if (ResolvePath(v->ctx(), subPath.c_str(), nullptr, &here) != STATUS_SUCCESS ||
                    CreateObjectInDirectory(v->ctx(), Numbered("f", f).c_str(), &file, &here, 0,
                                            OBJECT_TYPE_FILE) != STATUS_SUCCESS)
                    return false;
                const DWORD size = kSizes[(*files + top) % 8];
                if (size != 0 && !WriteFile(v->ctx(), file, size, BYTE(*files))) return false;
                (*files)++;
            }
        }
    }
    return true;
}

void BM_MountWalk(benchmark::State& state) {
    const double target = double(state.range(0)) / 100.0;
    const bool walk = state.range(1) != 0;
    BenchRegion region(kUnitSize, kUnitCount, 4);
    int files = 0;
    double full = 0;
    bool ok = region.ok();
    {
        Mounted v;
        ok = ok && v.Open(true, walk, nullptr) == STATUS_SUCCESS && Fill(&v, target, &files);
        if (ok) full = FullShare(v.ctx());
        // Without the walk the volume was closed cleanly; with it, never.
        v.Close(!walk && ok);
    }
    if (!ok) {
        state.SkipWithError("could not fill the volume");
        return;
    }
    flash::Counters start{}, end{};
    Mounted::Phase phase{};
    for (auto _ : state) {
        Mounted v;
        start = flash::GetCounters();
        ok = v.Open(false, walk, &phase) == STATUS_SUCCESS;
        end = flash::GetCounters();
        state.PauseTiming();
        v.Close(!walk);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("mount failed");
            break;
        }
    }
    state.counters["full_pct"] = full * 100.0;
    state.counters["files"] = files;
    state.counters["read_calls"] = double(end.reads - start.reads);
    state.counters["bytes_read"] = double(end.bytesRead - start.bytesRead);
    state.counters["programs"] = double(end.programs - start.programs);
    state.counters["step_read_calls"] = double(phase.after.reads - phase.before.reads);
    state.counters["step_bytes_read"] = double(phase.after.bytesRead - phase.before.bytesRead);
    state.counters["step_programs"] = double(phase.after.programs - phase.before.programs);
}

}  // namespace

// Second argument: 1 runs the repair walk, 0 the sweep of a clean mount.
BENCHMARK(BM_MountWalk)
    ->ArgNames({"full_pct", "walk"})
    ->ArgsProduct({{10, 50, 90}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
