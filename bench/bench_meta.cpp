// The metadata layer on a model medium (16 MiB, 1 KiB fragments, 512-byte
// metadata chunks): creates in directories of 100 and 5,000 entries (each
// followed, outside the timing, by the delete that keeps the count), with
// the flash bytes programmed per create; and a header rewrite of an object
// eight levels deep among 2,000 other headers, whose walk finds each
// parent by a linear scan of the headers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <windows.h>

#include "bench_region.h"
#include "directory_entry.h"
#include "medium.h"
#include "medium_settings.h"
#include "names.h"
#include "object_header.h"
#include "object_store.h"
#include "platform/flash_model.h"
#include "value_record.h"
#include "volume_context.h"

namespace flash = platform::flash;

namespace {

// 256 units of 64 KiB make up the 16 MiB.
constexpr uint32_t kUnitSize = 64u << 10;
constexpr uint32_t kUnitCount = 256;

// "e17" and the like.
std::u16string Numbered(const char* prefix, int n) {
    // The text, prefix and digits together, is cut at 31 characters. Widening it one char at a
    // time gives correct names for ASCII prefixes only.
    char text[32];
    std::snprintf(text, sizeof(text), "%s%d", prefix, n);
    std::u16string name;
    for (const char* c = text; *c != 0; c++) name += char16_t(*c);
    return name;
}

// A formatted volume brought up as the engine's open does it, with a root.
class Volume {
public:
    // The last argument is the split stride. It halves the split chunk, so with the 1 KiB
    // fragments of the format below info.splitChunkSize comes back as 512, and ComputeObjectLayout
    // works from that value.
    Volume() : region_(kUnitSize, kUnitCount, 4) {
        ctx_ = std::make_unique<VolumeContext>();
        meta_ = std::make_unique<MetadataState>();
        ctx_->metadata = meta_.get();
        meta_->maxOpenFiles = 256;
        meta_->maxPathLength = 256;
        meta_->timeStampEnabled = 1;
        meta_->openFilesMutex = CreateMutexW(nullptr, FALSE, nullptr);
        meta_->searchMutex = CreateMutexW(nullptr, FALSE, nullptr);
        meta_->reservationMutex = CreateMutexW(nullptr, FALSE, nullptr);
        FormatSettings format{1024, 10};
        VolumeSettings settings{256, 256, 1, 20};
        MediumMountInfo info{};
        // The chain stops at the first step that fails. Its order matters: info is filled by
        // OpenObjectStore, and ComputeObjectLayout reads it.
        ok_ = region_.ok() && CreateNameCache(ctx()) == STATUS_SUCCESS &&
              OpenObjectStore(ctx(), &kMetaTreeHooks, &kMetaTreeHooks, u"Flash Disk", &format,
                              &settings, &info) == STATUS_SUCCESS &&
              ComputeObjectLayout(ctx(), info.splitChunkSize) == STATUS_SUCCESS;
        // Leaving here keeps open_ false, so the destructor does not close the store. It still
        // destroys the name cache and closes the three mutexes made above.
        if (!ok_) return;
        open_ = true;
        meta_->plainChunk = info.plainChunkSize;
        ObjectId root;
        // The root is the one object made with an empty name and with kNoObject as its parent. The
        // id returned here is dropped, because Root() reads the one held in the metadata state.
        // The name cache is filled once the root exists.
        ok_ = CreateObjectInDirectory(ctx(), u"", &root, &kNoObject, 0x10, OBJECT_TYPE_DIRECTORY) ==
                  STATUS_SUCCESS &&
              FillNameCache(ctx()) == STATUS_SUCCESS;
    }
    // Teardown runs against the order of bring-up: cache, store, then mutexes. All three calls
    // need the context and the metadata state, which are members and so are still alive while this
    // body runs.
    ~Volume() {
        DestroyNameCache(ctx());
        if (open_) CloseObjectStore(ctx());
        CloseEngineMutexes(ctx());
    }
    VolumeContext* ctx() { return ctx_.get(); }
    bool ok() const { return ok_; }
    const ObjectId& Root() const { return meta_->rootId; }

    // A nonzero type also sets attribute 0x10, the Win32 directory attribute, and type zero sets
    // none. The new object's id goes to out.
    bool Make(const ObjectId& parent, const std::u16string& name, BYTE type, ObjectId* out) {
        return CreateObjectInDirectory(ctx(), name.c_str(), out, &parent, type ? 0x10 : 0, type) ==
               STATUS_SUCCESS;
    }
    // Turns a path into an id as the tree stands now. The benchmarks call it again before they
    // change a directory instead of holding on to an id from before the last change.
    bool At(const std::u16string& path, ObjectId* out) {
        return ResolvePath(ctx(), path.c_str(), nullptr, out) == STATUS_SUCCESS;
    }
    // The delete as the namespace operation runs it, for a file.
    bool Delete(const ObjectId& parent, const ObjectId& file) {
        // The unlink and the compaction both get the address of this copy, so the second works on
        // the id as the first left it and the caller's parent id is not touched.
        ObjectId p = parent;
        // The header is marked first, then the file's record slot goes, and only then is the file
        // unlinked from its parent. A failure stops the sequence and leaves the earlier steps
        // done.
        if (MarkHeaderDeleted(ctx(), &file) != STATUS_SUCCESS ||
            DeleteSlotObject(ctx(), &file, 0, SLOT_FILE_RECORD) != STATUS_SUCCESS)
            return false;
        FsStatus status = UnlinkObject(ctx(), &p, &file);
        // This status is not an error. It means the parent's metadata moved on, so the chain is
        // compacted with a trim step, and the result of that walk decides the outcome. Any other
        // status except success makes the delete fail.
        if (status == STATUS_METADATA_CHANGED) {
            DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
            status = CompactObjectChain(ctx(), &p, &trim, COMPACT_DATA_WALK);
        }
        return status == STATUS_SUCCESS;
    }

private:
    // Declared first and therefore destroyed last, so the flash region outlives the context and
    // the metadata state that work on it.
    BenchRegion region_;
    std::unique_ptr<VolumeContext> ctx_;
    std::unique_ptr<MetadataState> meta_;
    bool ok_ = false;
    bool open_ = false;
};

// Builds a directory of the asked size, then times one create per iteration. Lookup, counter reads
// and the delete all run with the timer paused.
void BM_CreateInDirectory(benchmark::State& state) {
    const int entries = int(state.range(0));
    Volume v;
    ObjectId dir;
    bool ok = v.ok() && v.Make(v.Root(), u"dir", OBJECT_TYPE_DIRECTORY, &dir);
    ObjectId made;
    // The directory is resolved again before every create, so each one starts from its current id.
    // With 100 entries the names run from e0 to e99.
    for (int i = 0; ok && i < entries; i++)
        ok = v.At(u"\\dir", &dir) && v.Make(dir, Numbered("e", i), OBJECT_TYPE_FILE, &made);
    if (!ok) {
        state.SkipWithError("could not build the directory");
        return;
    }
    uint64_t programmed = 0, creates = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ok = v.At(u"\\dir", &dir);
        // Read after the lookup and compared straight after the create, so the bytes programmed by
        // the delete never enter the sum.
        const uint64_t before = flash::GetCounters().bytesProgrammed;
        state.ResumeTiming();
        ok = ok && v.Make(dir, u"new file", OBJECT_TYPE_FILE, &made);
        state.PauseTiming();
        programmed += flash::GetCounters().bytesProgrammed - before;
        creates++;
        // Removing the new file keeps every iteration at the same directory size and frees the
        // name for the next create. The directory is looked up again because the create came in
        // between.
        ok = ok && v.At(u"\\dir", &dir) && v.Delete(dir, made);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("create or delete failed");
            break;
        }
    }
    // A rate counter is divided by the measured time, so the paused deletes do not lower it.
    state.counters["creates_per_s"] = benchmark::Counter(double(creates), benchmark::Counter::kIsRate);
    state.counters["bytes_programmed_per_create"] = creates ? double(programmed) / double(creates) : 0;
}
BENCHMARK(BM_CreateInDirectory)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_DeepHeaderRewrite(benchmark::State& state) {
    Volume v;
    ObjectId crowd, at = kNoObject;
    bool ok = v.ok() && v.Make(v.Root(), u"crowd", OBJECT_TYPE_DIRECTORY, &crowd);
    // These files only add headers for the parent scan to pass over. The ids written to at are not
    // used afterwards.
    for (int i = 0; ok && i < 2000; i++)
        ok = v.At(u"\\crowd", &crowd) && v.Make(crowd, Numbered("c", i), OBJECT_TYPE_FILE, &at);
    std::u16string path;
    ObjectId parent = v.Root();
    // Each new directory becomes the parent of the next one, so path grows from \l1 to \l1\l2 and
    // so on to \l8, and the file then lies below the eighth level.
    for (int level = 1; ok && level <= 8; level++) {
        std::u16string name = Numbered("l", level);
        ok = v.Make(parent, name, OBJECT_TYPE_DIRECTORY, &parent);
        path += u"\\" + name;
    }
    ObjectId file;
    ok = ok && v.Make(parent, u"deep", OBJECT_TYPE_FILE, &file);
    path += u"\\deep";
    if (!ok) {
        state.SkipWithError("could not build the tree");
        return;
    }
    uint64_t reads = 0, rewrites = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The sixth attribute slot used: the walk rewrites the header.
        ok = v.At(path, &file);
        // Each append must report STATUS_METADATA_CHANGED, or the run ends. The five are repeated
        // in every iteration because the timed walk rewrites the header, and the path is resolved
        // first so that they reach the current one.
        for (int i = 0; ok && i < 5; i++) ok = AppendAttributes(v.ctx(), &file, 0x20) == STATUS_METADATA_CHANGED;
        const uint64_t before = flash::GetCounters().reads;
        state.ResumeTiming();
        // The walk gets a copy of the id. What it leaves there is not read, since the next
        // iteration finds the file by its path.
        ObjectId id = file;
        ok = ok && CompactObjectChain(v.ctx(), &id, nullptr, COMPACT_HEADER_WALK) == STATUS_SUCCESS;
        state.PauseTiming();
        reads += flash::GetCounters().reads - before;
        rewrites++;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("rewrite failed");
            break;
        }
    }
    state.counters["flash_reads_per_rewrite"] = rewrites ? double(reads) / double(rewrites) : 0;
}
BENCHMARK(BM_DeepHeaderRewrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
