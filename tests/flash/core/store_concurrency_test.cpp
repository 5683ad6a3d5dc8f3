// The store under load from several threads at once: writers on several
// objects (one at a time, as the volume lock has them), readers of the
// objects not being written, the background reclaim thread and a
// foreground reclaimer moving units under them (writes to a unit being
// copied are mirrored), and another thread taking "Flash Control" now and
// then. At the end every object equals its byte array and the unit table
// equals a recount of the status bytes.
#include <atomic>
#include <mutex>
#include <thread>

#include "fragment_api.h"
#include "medium.h"
#include "medium_audit.h"
#include "reclaim_thread.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

constexpr int kObjects = 4;

// The tree hooks of this test: roots recorded per object under a lock,
// every step passes.
struct Roots {
    std::mutex lock;
    FragmentAddress root[kObjects];
} g_roots;

FsStatus LockedRoot(VolumeContext*, const ObjectRef* ref, const FragmentAddress* newRoot) {
    std::lock_guard<std::mutex> hold(g_roots.lock);
    if (ref->header.fragment >= kObjects) return STATUS_INVALID_ARGUMENT;
    if (FragmentAddressIsNone(newRoot)) return STATUS_SUCCESS;
    g_roots.root[ref->header.fragment] = *newRoot;
    return STATUS_METADATA_CHANGED;
}

FsStatus PassMark(VolumeContext*, const ObjectRef*, TreeStep) { return STATUS_SUCCESS; }
FsStatus PassShape(VolumeContext*, const ObjectRef*, TreeStep, WORD, BYTE) { return STATUS_SUCCESS; }

const TreeHooks kLockedHooks = {LockedRoot, PassMark, PassShape};

struct Shared {
    StoreObject object;
    std::mutex lock;  // between the object's writer and its readers
    ObjectRef ref;
};

class StoreConcurrencyTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        flash::Knobs knobs = flash::CurrentKnobs();
        knobs.log = false;
        flash::Configure(knobs);
        region_ = CreateRegion(0x8000, 12, 4);
        unitSize_ = 0x8000;
        FormatSettings format{1024, 10};
        ASSERT_EQ(OpenObjectStore(ctx(), &kLockedHooks, &kLockedHooks, u"Flash Disk", &format,
                                  &settings_, &info_),
                  STATUS_SUCCESS);
        for (int i = 0; i < kObjects; i++) g_roots.root[i] = kNone;
    }

    // One write of the script, under the volume lock and the object's lock.
    FsStatus WriteStep(Shared* s, uint32_t seed, bool deferred) {
        StoreObject& o = s->object;
        uint32_t x = seed * 2654435761u;
        auto next = [&x](uint32_t n) {
            x = x * 1103515245u + 12345u;
            return (x >> 8) % n;
        };
        DWORD chunk = Chunk(1);
        DWORD offset = o.size == 0 ? 0 : next(o.size);
        DWORD length = 1 + next(3 * chunk);
        if (o.size > 30 * chunk) length = std::min(length, o.size - offset);
        Bytes data = Pattern(seed, length);
        std::lock_guard<std::mutex> volume(volume_);
        std::lock_guard<std::mutex> hold(s->lock);
        BYTE mode = deferred ? STORE_MODE_DEFERRED : STORE_MODE_IMMEDIATE;
        DWORD done = 0;
        while (done < length) {
            DWORD written = 0;
            FsStatus status = WriteObject(ctx(), &s->ref, &o.root, data.data() + done,
                                          length - done, offset + done, o.size, &written,
                                          &o.shapeBegun, &o.rootCommitted, mode, 1);
            DWORD end = offset + done + written;
            if (o.shadow.size() < end) o.shadow.resize(end);
            std::copy(data.begin() + done, data.begin() + done + written,
                      o.shadow.begin() + offset + done);
            o.size = std::max(o.size, end);
            done += written;
            if (status != STATUS_METADATA_CHANGED) {
                if (status != STATUS_SUCCESS) return status;
                break;
            }
        }
        if (deferred && next(4) == 0) return CommitLocked(s);
        return KickReclaimThread(ctx());
    }

    // The deferred transaction's commit; the root recorded by the caller.
    FsStatus CommitLocked(Shared* s) {
        StoreObject& o = s->object;
        FsStatus status = CommitObjectTree(ctx(), &o.root, Depth(o.size, 1), 1);
        BYTE state = 0;
        if (status == STATUS_SUCCESS) status = GetFragmentStatus(ctx(), &o.root, nullptr, &state);
        if (status == STATUS_SUCCESS && StateAllocated(state)) status = CommitFragment(ctx(), &o.root);
        if (status == STATUS_SUCCESS && o.rootCommitted &&
            !SameAddress(o.committedRoot, o.root))
            status = DiscardFragment(ctx(), &o.committedRoot);
        o.committedRoot = o.root;
        o.shapeBegun = 0;
        o.rootCommitted = 0;
        return status;
    }

    // Reads the whole object and compares; the object's lock keeps its
    // writer out, nothing else.
    bool ReadMatches(Shared* s) {
        std::lock_guard<std::mutex> hold(s->lock);
        const StoreObject& o = s->object;
        if (o.size == 0) return true;
        Bytes bytes(o.size);
        DWORD length = o.size;
        FsStatus status = ReadObject(ctx(), bytes.data(), &o.root, &length, 0, o.size, 1);
        return status == STATUS_SUCCESS && length == o.size && bytes == o.shadow;
    }

    std::mutex volume_;
};

TEST_F(StoreConcurrencyTest, WritersReadersReclaimAndFlashControl) {
    Shared shared[kObjects];
    for (int i = 0; i < kObjects; i++) shared[i].ref = ObjectRef{{0, WORD(i)}, 5};
    std::atomic<int> writersLeft{kObjects};
    std::atomic<int> failures{0};
    std::atomic<FsStatus> firstFailure{0};
    std::atomic<int> mismatches{0};
    std::atomic<int> reads{0};
    const int writesPerObject = 60;

    std::vector<std::thread> threads;
    for (int i = 0; i < kObjects; i++) {
        threads.emplace_back([&, i] {
            for (int w = 0; w < writesPerObject; w++) {
                FsStatus status = WriteStep(&shared[i], uint32_t(i * 1000 + w + 1), i % 2 == 1);
                if (status != STATUS_SUCCESS) {
                    if (failures++ == 0) firstFailure = status;
                }
            }
            if (i % 2 == 1) {
                std::lock_guard<std::mutex> volume(volume_);
                std::lock_guard<std::mutex> hold(shared[i].lock);
                if (CommitLocked(&shared[i]) != STATUS_SUCCESS) failures++;
            }
            writersLeft--;
        });
    }
    for (int r = 0; r < 2; r++) {
        threads.emplace_back([&, r] {
            for (int k = r; writersLeft.load() > 0; k++) {
                if (!ReadMatches(&shared[k % kObjects])) mismatches++;
                reads++;
            }
        });
    }
    threads.emplace_back([&] {
        for (WORD u = 0; writersLeft.load() > 0; u = WORD((u + 1) % ctx_->units.spareIndex)) {
            FsStatus status = u % 3 == 0 ? ReclaimIfDirty(ctx()) : ReclaimUnit(ctx(), u);
            if (status != STATUS_SUCCESS && status != STATUS_MEDIUM_FULL) {
                if (failures++ == 0) firstFailure = status;
            }
            Sleep(1);
        }
    });
    threads.emplace_back([&] {
        while (writersLeft.load() > 0) {
            if (WaitForSingleObject(flashControl_, INFINITE) != WAIT_OBJECT_0) failures++;
            Sleep(2);
            ReleaseMutex(flashControl_);
            Sleep(1);
        }
    });
    for (std::thread& t : threads) t.join();
    // The background reclaim may still be inside a transfer, its spare half
    // written; stopped, it finishes that transfer first.
    ASSERT_EQ(StopReclaimThread(ctx()), STATUS_SUCCESS);

    EXPECT_EQ(failures.load(), 0) << "first failure " << std::hex << firstFailure.load();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(flash::GetCounters().erases, 0u) << "units were reclaimed under the writers";
    ReclaimThreadStatistics stats{};
    ASSERT_EQ(GetReclaimThreadStatistics(ctx(), &stats), STATUS_SUCCESS);
    EXPECT_EQ(stats.firstError, 0u);

    std::vector<const StoreObject*> all;
    for (int i = 0; i < kObjects; i++) {
        ExpectContent(shared[i].object, "object " + std::to_string(i));
        // Immediate writes record each new root through the callback; a
        // transaction's root is the one its last commit kept, and committed.
        const StoreObject& o = shared[i].object;
        EXPECT_TRUE(SameAddress(i % 2 == 0 ? g_roots.root[i] : o.committedRoot, o.root))
            << "object " << i;
        BYTE state = 0;
        EXPECT_EQ(GetFragmentStatus(ctx(), &o.root, nullptr, &state), STATUS_SUCCESS);
        EXPECT_TRUE(StateValid(state)) << "object " << i << " root state " << int(state);
        all.push_back(&shared[i].object);
    }
    ExpectClean(all);
    std::vector<std::string> problems;
    powercut::AuditUnitTable(ctx(), region_, &problems);
    for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
