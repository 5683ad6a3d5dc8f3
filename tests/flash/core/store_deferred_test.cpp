// Deferred transactions leave nothing behind: after each commit the valid
// fragments are exactly those the tree reaches, and once every unit is
// reclaimed the free space is what the same writes leave in immediate mode.
#include <algorithm>
#include <set>

#include "fragment_api.h"
#include "medium.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

struct Scripted {
    DWORD offset, length;
    bool commitAfter;
};

class DeferredTest : public StoreTest {
protected:
    // Rewrites that crowd a few nodes (so that they run out of overflow
    // slots and are copied, and copied again), fills and appends, in
    // transactions of a few writes each.
    std::vector<Scripted> Script(DWORD chunk) {
        std::vector<Scripted> script;
        uint32_t x = 12345;
        auto next = [&x](uint32_t n) {
            x = x * 1103515245u + 12345u;
            return (x >> 8) % n;
        };
        DWORD size = 3 * E() * chunk / 2;
        script.push_back({0, size, true});
        for (int t = 0; t < 12; t++) {
            int writes = 2 + int(next(14));
            for (int w = 0; w < writes; w++) {
                DWORD kind = next(10);
                Scripted s{0, 0, w + 1 == writes};
                if (kind < 6) {
                    // Inside the first two nodes' chunks.
                    s.offset = next(std::min(2 * E() * chunk, size) - chunk);
                    s.length = 1 + next(3 * chunk);
                    s.length = std::min(s.length, size - s.offset);
                } else if (kind < 8) {
                    s.offset = size - next(chunk);
                    s.length = 1 + next(2 * chunk);
                } else {
                    s.offset = size;
                    s.length = 1 + next(4 * chunk);
                }
                size = std::max(size, s.offset + s.length);
                script.push_back(s);
            }
        }
        return script;
    }

    DWORD FreeAfterReclaiming() {
        for (WORD u = 0; u < ctx_->units.spareIndex; u++) {
            EXPECT_EQ(ReclaimUnit(ctx(), u), STATUS_SUCCESS);
        }
        DWORD dirty = 0, free = 0;
        EXPECT_EQ(FragmentCountDirty(ctx(), &dirty), STATUS_SUCCESS);
        EXPECT_EQ(dirty, 0u);
        EXPECT_EQ(FragmentCountFree(ctx(), &free), STATUS_SUCCESS);
        return free;
    }

    DWORD Run(BYTE mode, const std::vector<Scripted>& script, Bytes* content) {
        StoreObject o;
        uint32_t seed = 1;
        for (const Scripted& s : script) {
            Bytes data = Pattern(seed++, s.length);
            EXPECT_EQ(Write(&o, data.data(), s.offset, s.length, mode), STATUS_SUCCESS);
            if (mode == STORE_MODE_DEFERRED && s.commitAfter) {
                ExpectContent(o, "before the commit");
                Commit(&o);
                ExpectClean({&o});
            }
        }
        ExpectContent(o);
        ExpectClean({&o});
        *content = o.shadow;
        return FreeAfterReclaiming();
    }
};

class DeferredLayouts : public DeferredTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeferredLayouts, CommitsLeaveWhatImmediateWritesLeave) {
    OpenStore(0x8000, 60, GetParam() ? 4 : 0);
    flash::Snapshot formatted;
    flash::TakeSnapshot(&formatted);
    std::vector<Scripted> script = Script(Chunk(1));
    Bytes deferred, immediate;
    DWORD freeDeferred = Run(STORE_MODE_DEFERRED, script, &deferred);

    ASSERT_TRUE(flash::RestoreSnapshot(formatted));
    Reboot();
    meta_ = ModelMetadata(1);
    DWORD freeImmediate = Run(STORE_MODE_IMMEDIATE, script, &immediate);
    EXPECT_EQ(deferred, immediate);
    EXPECT_EQ(freeDeferred, freeImmediate);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeferredLayouts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Split" : "Plain");
                         });

// The root itself runs out of overflow slots in a transaction and is
// copied, and copied again: the committed chunks it named are still found
// and discarded at the commit, which knows only the new root.
TEST_F(DeferredTest, RootCopiedInATransaction) {
    OpenStore(0x8000, 40);
    DWORD chunk = Chunk(1);
    StoreObject o;
    Bytes data = Pattern(1, 10 * chunk);
    ASSERT_EQ(Write(&o, data.data(), 0, 10 * chunk, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    FragmentAddress committedRoot = o.root;
    for (DWORD round = 0; round < 2 * E() + 5; round++) {
        Bytes patch = Pattern(round + 2, 30);
        ASSERT_EQ(Write(&o, patch.data(), (round % 10) * chunk + round % 50, 30,
                        STORE_MODE_DEFERRED),
                  STATUS_SUCCESS);
    }
    EXPECT_FALSE(SameAddress(o.root, committedRoot));
    EXPECT_EQ(o.rootCommitted, 1);
    ExpectContent(o, "before the commit");
    Commit(&o);
    ExpectContent(o);
    ExpectClean({&o});
}

// Old copies of an entry name chunks discarded long ago; once their units
// are reclaimed, those addresses may belong to another object. A node copy
// in a transaction, and its commit, leave such a fragment alone: only the
// copy that the uncommitted version superseded is the replaced one.
TEST_F(DeferredTest, OldCopiesNamingReusedFragmentsAreLeftAlone) {
    OpenStore(0x8000, 12);
    DWORD chunk = Chunk(1);
    StoreObject o;
    Bytes data = Pattern(1, 3 * chunk);
    ASSERT_EQ(Write(&o, data.data(), 0, 3 * chunk, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    FragmentAddress chunks[3];
    for (WORD i = 0; i < 3; i++) {
        IndexEntry e;
        ASSERT_EQ(ReadIndexEntry(ctx(), &e, nullptr, nullptr, &o.root, i), STATUS_SUCCESS);
        chunks[i] = EntryChild(&e);
    }
    // Another object's fragment, at the address an old copy of slot 0 names.
    FragmentAddress reused = Allocate();
    ASSERT_EQ(CommitFragment(ctx(), &reused), STATUS_SUCCESS);
    // The root as years of overwrites leave it: slot 0 an old copy then the
    // current one, every overflow slot but one used up.
    FragmentAddress root = Allocate();
    Bytes image = NodeImage();
    WORD ov = Geo().overflowOffset;
    SetEntry(&image, 0, reused.unit, reused.fragment, 0, 0xFC30);
    SetEntry(&image, ov, chunks[0].unit, chunks[0].fragment, 0xFFFF, 0xFFF0);
    for (WORD i = 1; i < 3; i++) SetEntry(&image, 8 * i, chunks[i].unit, chunks[i].fragment, 0xFFFF, 0xFFF0);
    for (DWORD j = 1; j + 1 < E(); j++) SetEntry(&image, ov + 8 * j, 0, 0, 0xFFFF, 0xFFC0);
    PutNode(root, image);
    ASSERT_EQ(CommitFragment(ctx(), &root), STATUS_SUCCESS);
    FragmentAddress oldRoot = o.root;
    ASSERT_EQ(DeleteObject(ctx(), &oldRoot, 0), STATUS_SUCCESS);
    o.root = root;
    o.committedRoot = root;

    // In place into the last free slot, then a copy of the root.
    Bytes first = Pattern(2, 50), second = Pattern(3, 50);
    ASSERT_EQ(Write(&o, first.data(), 10, 50, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    ASSERT_EQ(Write(&o, second.data(), chunk + 10, 50, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    EXPECT_FALSE(SameAddress(o.root, root)) << "the root was copied";
    Commit(&o);
    ExpectContent(o);
    BYTE state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &reused, nullptr, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, FRAGMENT_VALID) << "the other object's fragment";
    auto valid = StoreFragments(FRAGMENT_VALID);
    valid.erase({reused.unit, reused.fragment});
    EXPECT_EQ(valid, Reachable(o.root, o.size, 1));
    EXPECT_TRUE(StoreFragments(FRAGMENT_ALLOCATED).empty());
}

// An overwrite that ends exactly where the next chunk begins, in a node
// that must be copied first: the next chunk's uncommitted version stays.
TEST_F(DeferredTest, ACopyKeepsTheVersionOfTheSlotAfterTheRange) {
    OpenStore(0x8000, 12);
    DWORD chunk = Chunk(1);
    StoreObject o;
    Bytes data = Pattern(1, 6 * chunk);
    ASSERT_EQ(Write(&o, data.data(), 0, 6 * chunk, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    Bytes next = Pattern(2, 100);
    ASSERT_EQ(Write(&o, next.data(), 3 * chunk + 5, 100, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    // The root's overflow slots run out on another chunk.
    for (DWORD round = 0; round + 2 < E(); round++) {
        Bytes patch = Pattern(round + 3, 10);
        ASSERT_EQ(Write(&o, patch.data(), 5 * chunk + round, 10, STORE_MODE_DEFERRED),
                  STATUS_SUCCESS);
    }
    FragmentAddress root = o.root;
    Bytes edge = Pattern(40, 200);
    ASSERT_EQ(Write(&o, edge.data(), 3 * chunk - 200, 200, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    EXPECT_FALSE(SameAddress(o.root, root)) << "the root was copied";
    ExpectContent(o, "before the commit");
    Commit(&o);
    ExpectContent(o);
    ExpectClean({&o});
}

// Two levels: an overwrite across two nodes below a root short of overflow
// slots. The first node takes its update in place, the second is copied, and
// the root is copied then: the first node's uncommitted version stays.
TEST_F(DeferredTest, ARootCopiedAfterAnUpdateInPlaceKeepsIt) {
    OpenStore(0x10000, 40, 4);
    DWORD chunk = Chunk(1);
    ASSERT_EQ(E(), 32u);
    StoreObject o;
    Bytes data = Pattern(1, 40 * chunk);
    ASSERT_EQ(Write(&o, data.data(), 0, 40 * chunk, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    ASSERT_EQ(Depth(o.size, 1), 2);
    uint32_t seed = 2;
    auto patch = [&](DWORD offset) {
        Bytes p = Pattern(seed++, 10);
        ASSERT_EQ(Write(&o, p.data(), offset, 10, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    };
    // The second node's overflow slots all used.
    for (DWORD k = 0; k < E(); k++) patch((32 + k % 8) * chunk + 20 + k);
    // The first node copied again and again until the root has no free
    // overflow slot left; its newest copy has room.
    auto rootFull = [&]() {
        IndexEntry last;
        EXPECT_EQ(ReadRawEntry(ctx(), &o.root, OverflowOffset(&Geo(), WORD(E() - 1)), &last),
                  STATUS_SUCCESS);
        return !IndexEntryFree(&last);
    };
    for (DWORD k = 0; !rootFull(); k++) {
        ASSERT_LT(k, 4 * E() * E());
        patch((k % 31) * chunk + 40 + k % 50);
    }
    Bytes across = Pattern(99, 200);
    ASSERT_EQ(Write(&o, across.data(), 32 * chunk - 100, 200, STORE_MODE_DEFERRED), STATUS_SUCCESS);
    ExpectContent(o, "before the commit");
    Commit(&o);
    ExpectContent(o);
    ExpectClean({&o});
}

// A transaction that runs out of room is refused before it changes anything:
// what the earlier writes of the transaction wrote stays and commits.
TEST_F(DeferredTest, AWriteWithoutRoomKeepsTheTransaction) {
    OpenStore(0x8000, 6);
    DWORD chunk = Chunk(1);
    StoreObject o;
    Bytes data = Pattern(1, 20 * chunk);
    ASSERT_EQ(Write(&o, data.data(), 0, 20 * chunk, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
    Bytes early = Pattern(2, 3 * chunk);
    ASSERT_EQ(Write(&o, early.data(), 2 * chunk + 10, 3 * chunk, STORE_MODE_DEFERRED),
              STATUS_SUCCESS);
    // Fill the medium until a large overwrite no longer fits.
    std::vector<FragmentAddress> filler;
    for (;;) {
        DWORD count = 0;
        ASSERT_EQ(CountFragmentsForWrite(ctx(), &count, o.size, 15 * chunk, chunk, 1),
                  STATUS_SUCCESS);
        if (CheckFreeFragments(ctx(), count) != STATUS_SUCCESS) break;
        FragmentAddress a;
        ASSERT_EQ(AllocateStoreFragment(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
        ASSERT_EQ(CommitFragment(ctx(), &a), STATUS_SUCCESS);
        filler.push_back(a);
    }
    uint64_t programs = flash::GetCounters().programs;
    Bytes late = Pattern(3, 15 * chunk);
    DWORD written = 0;
    EXPECT_EQ(WriteOnce(&o, late.data(), chunk, 15 * chunk, STORE_MODE_DEFERRED, &written),
              STATUS_MEDIUM_FULL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(flash::GetCounters().programs, programs) << "nothing was changed";
    for (const FragmentAddress& a : filler) ASSERT_EQ(DiscardFragment(ctx(), &a), STATUS_SUCCESS);
    Commit(&o);
    ExpectContent(o);
    ExpectClean({&o});
}

}  // namespace
