// The fragment interface: argument checks, life states and counts,
// enumeration, contents and copies, and the mirroring during a transfer.
#include "medium_fixture.h"
#include "fragment_api.h"
#include "unit_table.h"

namespace flash = platform::flash;

// Exercises the fragment calls on a small medium built by hand, and compares what they return with
// the status bytes and contents found on the array. The calls name fragments by logical unit,
// while the helpers that plant or peek at bytes use physical units, so tests with a shuffled map
// must keep the two apart. Tests build the medium and scan it first, because counts, allocation
// and enumeration work from the table that the scan fills. The last test replaces the transfer
// hook to act as a reclaim in progress.
class FragmentApiTest : public MediumFixture {
protected:
    // Units of 32 KiB hold 32 pieces of 1 KiB; the first is not a fragment, which leaves fragments
    // 0 to 30. Of the four physical units three carry logical units 0 to 2 and physical unit 3 is
    // the spare. Ten fragments of each unit are kept in reserve.
    void SetUpMedium(uint32_t stride = 0) {
        BuildByHand(0x8000, 4, 1024, 10, stride);
        ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    }
    // Takes a physical unit. The added one steps over the first 1 KiB of the unit, where the
    // status bytes lie: fragment 5 of unit 1 starts at 0x8000 + 6 * 1024 = 0x9800.
    uint32_t FragmentAt(WORD physical, WORD fragment) const {
        return UnitAddress(physical) + (fragment + 1) * 1024u;
    }
};

TEST_F(FragmentApiTest, ArgumentsAreCheckedBeforeAnything) {
    SetUpMedium(4);
    Bytes buffer(1024, 0x11);
    // The good address is the last one that exists. Unit 3 is refused although the medium has four
    // physical units, because just three are logical; fragment 31 is one past the end.
    FragmentAddress good{2, 30}, badUnit{3, 0}, badFragment{0, 31}, none{0xFFFF, 0xFFFF};
    BYTE kind = 0;
    flash::ClearLog();
    EXPECT_EQ(FragmentCommit(ctx(), &badUnit), STATUS_BAD_FRAGMENT_ADDRESS);
    EXPECT_EQ(FragmentDiscard(ctx(), &badFragment), STATUS_BAD_FRAGMENT_ADDRESS);
    EXPECT_EQ(FragmentCommit(ctx(), &none), STATUS_BAD_FRAGMENT_ADDRESS);
    EXPECT_EQ(FragmentCommit(ctx(), nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentQuery(ctx(), &good, nullptr, nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentRead(ctx(), &good, 0, 4, nullptr, FALSE), STATUS_INVALID_ARGUMENT);
    // With a split stride a fragment holds 512 bytes, and 500 + 13 = 513 is one too many. The same
    // range passes as plain access on the next line, where the limit is 1024.
    EXPECT_EQ(FragmentRead(ctx(), &good, 500, 13, buffer.data(), FALSE), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentRead(ctx(), &good, 500, 13, buffer.data(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(FragmentWrite(ctx(), &good, 0, 513, buffer.data()), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentWriteHead(ctx(), &good, 1025, buffer.data(), TRUE), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentWrite(ctx(), &badUnit, 0, 4, buffer.data()), STATUS_BAD_FRAGMENT_ADDRESS);
    // The range 4 to 8 would fit; what is refused is a fragment copied onto itself.
    EXPECT_EQ(FragmentCopy(ctx(), &good, &good, 4, 4, TRUE), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentCopy(ctx(), &good, &badFragment, 0, 4, FALSE), STATUS_BAD_FRAGMENT_ADDRESS);
    EXPECT_EQ(FragmentCopyPatched(ctx(), &good, &good, 510, 4, nullptr, FALSE),
              STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentAllocate(ctx(), &good, &badUnit, FRAGMENT_KIND_STORE),
              STATUS_BAD_FRAGMENT_ADDRESS);
    // A kind occupies the top two bits of the status byte, so 0x41, with a bit in the state part,
    // is not a kind.
    EXPECT_EQ(FragmentAllocate(ctx(), &good, nullptr, 0x41), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentAllocate(ctx(), nullptr, nullptr, FRAGMENT_KIND_STORE), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FragmentQuery(nullptr, &good, &kind, nullptr), STATUS_INVALID_ARGUMENT);
    for (const flash::LogEntry& e : flash::Log()) EXPECT_NE(e.op, KFLASH_OP_PROGRAM);

    // Without a table even good arguments get a status of their own, so a caller can tell an
    // unmounted volume from a bad argument.
    UnitTableFree(ctx());
    EXPECT_EQ(FragmentQuery(ctx(), &good, &kind, nullptr), STATUS_NOT_MOUNTED);
    EXPECT_EQ(FragmentAllocate(ctx(), &good, nullptr, FRAGMENT_KIND_STORE), STATUS_NOT_MOUNTED);
}

TEST_F(FragmentApiTest, LifeStatesAndCounts) {
    SetUpMedium();
    DWORD total = 0, freeCount = 0, dirty = 0;
    ASSERT_EQ(FragmentCountTotal(ctx(), &total), STATUS_SUCCESS);
    // Each logical unit offers its 31 fragments less the reserve of 10, which makes 21; the spare
    // adds nothing.
    EXPECT_EQ(total, 21u * 3u);
    ASSERT_EQ(FragmentCountFree(ctx(), &freeCount), STATUS_SUCCESS);
    EXPECT_EQ(freeCount, 63u);

    FragmentAddress a{};
    ASSERT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_HEADER), STATUS_SUCCESS);
    // The byte is kind and state joined: 0x80 for the header kind and 0x3C for allocated. Commit
    // clears the next pair (0xB0) and discard the highest one (0x80), while the kind bits stay.
    EXPECT_EQ(StatusByte(0, a.fragment), 0xBC);
    BYTE kind = 0, state = 0;
    ASSERT_EQ(FragmentQuery(ctx(), &a, &kind, &state), STATUS_SUCCESS);
    EXPECT_EQ(kind, FRAGMENT_KIND_HEADER);
    EXPECT_EQ(state, FRAGMENT_ALLOCATED);
    ASSERT_EQ(FragmentCommit(ctx(), &a), STATUS_SUCCESS);
    EXPECT_EQ(StatusByte(0, a.fragment), 0xB0);
    EXPECT_EQ(FragmentCommit(ctx(), &a), STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(FragmentDiscard(ctx(), &a), STATUS_SUCCESS);
    EXPECT_EQ(StatusByte(0, a.fragment), 0x80);
    EXPECT_EQ(FragmentDiscard(ctx(), &a), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(TableEntry(0).dirty, 1u);  // a refused move counts nothing

    // Unit 0: 30 free and 1 dirty keeps 9 in reserve.
    ASSERT_EQ(FragmentCountFree(ctx(), &freeCount), STATUS_SUCCESS);
    // Dirty fragments count towards the reserve of 10, so one dirty leaves 9 to hold back and 30 -
    // 9 = 21. Discarding a fragment here therefore does not lower the usable count.
    EXPECT_EQ(freeCount, 21u + 21u + 21u);
    // Eleven more discarded: 12 dirty, 2 of them reclaimable, 19 free usable.
    for (int i = 0; i < 11; i++) {
        // Unit 0 has to serve each of these allocations, or the sums below would not hold. With 12
        // dirty the reserve is covered, 12 - 10 = 2 are left to reclaim, and 31 - 12 = 19 are
        // free.
        ASSERT_EQ(FragmentAllocate(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
        ASSERT_EQ(FragmentDiscard(ctx(), &a), STATUS_SUCCESS);
    }
    ASSERT_EQ(FragmentCountDirty(ctx(), &dirty), STATUS_SUCCESS);
    EXPECT_EQ(dirty, 2u);
    ASSERT_EQ(FragmentCountFree(ctx(), &freeCount), STATUS_SUCCESS);
    EXPECT_EQ(freeCount, (19u + 2u) + 21u + 21u);

    // The table agrees with a fresh scan of the flash.
    Entry before = TableEntry(0);
    // Drops the counts kept in memory, so that what follows can come from the flash alone. Layout,
    // table and scan are then repeated in that order.
    NewContext();
    ASSERT_EQ(SetFragmentLayout(ctx(), 1024), STATUS_SUCCESS);
    ASSERT_EQ(UnitTableInit(ctx(), 4, 31, 10), STATUS_SUCCESS);
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    Entry after = TableEntry(0);
    EXPECT_EQ(after.freeCount, before.freeCount);
    EXPECT_EQ(after.dirty, before.dirty);
    EXPECT_EQ(after.next, before.next);
}

TEST_F(FragmentApiTest, QueryCompletesTornPairsWithoutWriting) {
    SetUpMedium();
    // 0x78 is the volume-state kind with the state pairs 11, 10 and 00. The middle pair is half
    // cleared and is read as fully cleared, which gives 0x70, a valid record; the byte on the
    // flash stays as it is.
    PlantStatus(1, 3, 0x78);
    FragmentAddress a{1, 3};
    BYTE kind = 0, state = 0;
    flash::ClearLog();
    ASSERT_EQ(FragmentQuery(ctx(), &a, &kind, &state), STATUS_SUCCESS);
    EXPECT_EQ(kind, FRAGMENT_KIND_VOLUME_STATE);
    EXPECT_EQ(state, FRAGMENT_VALID);
    EXPECT_EQ(StatusByte(1, 3), 0x78);
    for (const flash::LogEntry& e : flash::Log()) EXPECT_NE(e.op, KFLASH_OP_PROGRAM);
}

TEST_F(FragmentApiTest, EnumerationWalksLogicalUnitsInOrder) {
    // Physical 2 holds logical 0, so logical order differs from physical.
    BuildByHand(0x8000, 4, 1024, 10, 0, {2, 1, 0, UNIT_NONE});
    PlantStatus(2, 30, 0x70);  // logical 0, last fragment
    PlantStatus(1, 0, 0x70);   // logical 1
    PlantStatus(1, 1, 0x7C);   // allocated only: not valid
    PlantStatus(0, 7, 0x70);   // logical 2
    PlantStatus(0, 8, 0xF0);   // another kind
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);

    std::vector<std::pair<WORD, WORD>> found;
    // This address stands for the position before the first fragment. Each hit is passed back in
    // as the next starting point, and the search goes on behind it, so the loop ends once nothing
    // more is found.
    FragmentAddress at{0xFFFF, 0xFFFF};
    for (;;) {
        FragmentAddress next{};
        FsStatus status = FragmentEnumerate(ctx(), &at, &next, FRAGMENT_KIND_VOLUME_STATE,
                                            FRAGMENT_VALID);
        if (status == STATUS_NOT_FOUND) break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        found.push_back({next.unit, next.fragment});
        at = next;
    }
    EXPECT_EQ(found, (std::vector<std::pair<WORD, WORD>>{{0, 30}, {1, 0}, {2, 7}}));

    FragmentAddress next{};
    // 0xFF as kind or state matches anything, and a null start begins at the first fragment. The
    // hit is the fragment planted as 0x7C.
    ASSERT_EQ(FragmentEnumerate(ctx(), nullptr, &next, 0xFF, FRAGMENT_ALLOCATED), STATUS_SUCCESS);
    EXPECT_EQ(next.unit, 1u);
    EXPECT_EQ(next.fragment, 1u);
    ASSERT_EQ(FragmentEnumerate(ctx(), nullptr, &next, FRAGMENT_KIND_STORE, 0xFF), STATUS_SUCCESS);
    EXPECT_EQ(next.unit, 0u);
    EXPECT_EQ(next.fragment, 0u);  // a free fragment reads as kind 0xC0
    // Any kind in any state matches nothing.
    EXPECT_EQ(FragmentEnumerate(ctx(), nullptr, &next, 0xFF, 0xFF), STATUS_NOT_FOUND);
}

// A unit whose fragments are all counted free holds nothing but erased
// bytes: a search that an erased byte cannot match passes it without a read.
TEST_F(FragmentApiTest, EnumerationPassesUnitsThatAreAllFreeWithoutReading) {
    BuildByHand(0x8000, 4, 1024, 10);
    PlantStatus(1, 5, 0x70);  // logical 1: a valid record, the other units erased
    ASSERT_EQ(ScanUnits(nullptr), STATUS_SUCCESS);
    // The expected reads show which units were skipped. Six reads are fragments 0 to 5 of logical
    // 1, with logical 0 passed over; 31 reads are the whole of logical 1, with both erased units
    // passed over.
    struct Case {
        BYTE kind, state;
        WORD unit, fragment;  // first match; UNIT_NONE: none
        uint64_t reads;       // status bytes read on the way
    } cases[] = {
        {0xFF, FRAGMENT_VALID, 1, 5, 6},
        {FRAGMENT_KIND_VOLUME_STATE, 0xFF, 1, 5, 6},
        {0xFF, FRAGMENT_ALLOCATED, UNIT_NONE, 0, 31},
        {FRAGMENT_KIND_STORE, 0xFF, 0, 0, 1},       // an erased byte matches: read
        {FRAGMENT_KIND_STORE, FRAGMENT_FREE, 0, 0, 1},
    };
    for (const Case& c : cases) {
        flash::ClearCounters();
        FragmentAddress next{};
        FsStatus status = FragmentEnumerate(ctx(), nullptr, &next, c.kind, c.state);
        EXPECT_EQ(flash::GetCounters().reads, c.reads) << int(c.kind) << "/" << int(c.state);
        if (c.unit == UNIT_NONE) {
            EXPECT_EQ(status, STATUS_NOT_FOUND);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(next.unit, c.unit);
        EXPECT_EQ(next.fragment, c.fragment);
    }
    // Once a fragment of logical 2 is handed out, its unit is searched again.
    FragmentAddress hint{2, 0}, got{}, next{};
    // The hint steers the allocation to logical 2. The table then no longer counts that unit as
    // all free, so the search must stop skipping it or it would miss this fragment.
    ASSERT_EQ(FragmentAllocate(ctx(), &got, &hint, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    ASSERT_EQ(got.unit, 2u);
    ASSERT_EQ(FragmentEnumerate(ctx(), nullptr, &next, 0xFF, FRAGMENT_ALLOCATED), STATUS_SUCCESS);
    EXPECT_EQ(next.unit, got.unit);
    EXPECT_EQ(next.fragment, got.fragment);
}

TEST_F(FragmentApiTest, ContentsAndCopies) {
    SetUpMedium(4);
    FragmentAddress src{}, dst{}, patched{};
    ASSERT_EQ(FragmentAllocate(ctx(), &src, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    ASSERT_EQ(FragmentAllocate(ctx(), &dst, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    ASSERT_EQ(FragmentAllocate(ctx(), &patched, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    Bytes chunk(512);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = BYTE(i * 7);
    ASSERT_EQ(FragmentWriteHead(ctx(), &src, 512, chunk.data(), FALSE), STATUS_SUCCESS);
    // Split chunk: data in the first four of every eight bytes.
    EXPECT_EQ(Peek(FragmentAt(0, src.fragment), 12),
              (Bytes{0, 7, 14, 21, 0xFF, 0xFF, 0xFF, 0xFF, 28, 35, 42, 49}));

    // The destination comes before the source. Bytes outside 100 to 149 must stay erased, since a
    // stray program there could not be undone without erasing the unit.
    ASSERT_EQ(FragmentCopy(ctx(), &dst, &src, 100, 50, FALSE), STATUS_SUCCESS);
    Bytes back(512);
    ASSERT_EQ(FragmentRead(ctx(), &dst, 0, 512, back.data(), FALSE), STATUS_SUCCESS);
    for (size_t i = 0; i < 512; i++)
        EXPECT_EQ(back[i], (i >= 100 && i < 150) ? chunk[i] : 0xFF) << i;

    const Bytes patch = {0xEE, 0xDD, 0xCC};
    // The patch has to be merged in before the bytes are programmed. Source byte 10 is 70 (0x46),
    // and turning it into 0xEE afterwards would need bits to go from 0 to 1, which the teardown
    // reports.
    ASSERT_EQ(FragmentCopyPatched(ctx(), &patched, &src, 10, 3, patch.data(), FALSE), STATUS_SUCCESS);
    ASSERT_EQ(FragmentRead(ctx(), &patched, 0, 512, back.data(), FALSE), STATUS_SUCCESS);
    Bytes expected = chunk;
    expected[10] = 0xEE, expected[11] = 0xDD, expected[12] = 0xCC;
    EXPECT_EQ(back, expected);

    FragmentAddress blanked{};
    ASSERT_EQ(FragmentAllocate(ctx(), &blanked, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    // A null patch leaves its range erased instead of copying it, so the first source byte to
    // appear is number 8, with the value 8 * 7 = 56.
    ASSERT_EQ(FragmentCopyPatched(ctx(), &blanked, &src, 0, 8, nullptr, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(FragmentRead(ctx(), &blanked, 0, 16, back.data(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 16),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 56, 63, 70, 77, 84, 91, 98, 105}));

    // A whole plain fragment, gaps included.
    Bytes plain(1024, 0x3C);
    FragmentAddress whole{};
    ASSERT_EQ(FragmentAllocate(ctx(), &whole, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    ASSERT_EQ(FragmentWriteHead(ctx(), &whole, 1024, plain.data(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Peek(FragmentAt(0, whole.fragment), 1024), plain);
}

// A transfer of logical unit 1 whose copy has reached fragment 7.
static FsStatus CopiedUpToSeven(VolumeContext*, WORD logicalUnit, WORD fragment) {
    // The bound is inclusive: fragment 7 is already on the spare and 8 is not, so a write to 8
    // needs no second program.
    return (logicalUnit == 1 && fragment <= 7) ? STATUS_COPIED_BY_RECLAIM : STATUS_SUCCESS;
}
static FsStatus TransferLockFails(VolumeContext*, WORD, WORD) {
    return STATUS_MUTEX_FAILED;
}

TEST_F(FragmentApiTest, WritesBehindTheCopyAreRepeatedOnTheSpare) {
    SetUpMedium();
    ctx()->transfer.checkFragmentCopied = CopiedUpToSeven;
    const Bytes data = {1, 2, 3, 4};
    // One address behind the copy, one ahead of it, and one in a unit that is not being moved;
    // just the first may reach the spare, physical unit 3.
    FragmentAddress copied{1, 5}, ahead{1, 8}, other{0, 5};
    ASSERT_EQ(FragmentWrite(ctx(), &copied, 16, 4, data.data()), STATUS_SUCCESS);
    ASSERT_EQ(FragmentWrite(ctx(), &ahead, 16, 4, data.data()), STATUS_SUCCESS);
    ASSERT_EQ(FragmentWrite(ctx(), &other, 16, 4, data.data()), STATUS_SUCCESS);
    EXPECT_EQ(Peek(FragmentAt(1, 5) + 16, 4), data);
    EXPECT_EQ(Peek(FragmentAt(3, 5) + 16, 4), data);  // the spare
    EXPECT_EQ(Peek(FragmentAt(1, 8) + 16, 4), data);
    EXPECT_EQ(Peek(FragmentAt(3, 8) + 16, 4), Bytes(4, 0xFF));
    EXPECT_EQ(Peek(FragmentAt(0, 5) + 16, 4), data);

    // State and kind follow; the copy may have put the state on the spare first.
    PlantStatus(1, 6, 0xFC);
    // The spare is already valid while the original is still just allocated. An ordinary move to
    // valid is refused on such a byte, so the mirrored step must accept a state that is already
    // there.
    PlantStatus(3, 6, 0xF0);
    FragmentAddress committed{1, 6};
    ASSERT_EQ(FragmentCommit(ctx(), &committed), STATUS_SUCCESS);
    EXPECT_EQ(StatusByte(1, 6), 0xF0);
    EXPECT_EQ(StatusByte(3, 6), 0xF0);
    ASSERT_EQ(FragmentDiscard(ctx(), &committed), STATUS_SUCCESS);
    EXPECT_EQ(StatusByte(1, 6), 0xC0);
    EXPECT_EQ(StatusByte(3, 6), 0xC0);
    // The discard was programmed on two units but is one lost fragment, so it is counted once.
    EXPECT_EQ(TableEntry(1).dirty, 1u);

    // Makes the search for a free fragment begin in logical 1, the unit being moved. It hands out
    // fragment 0, which lies behind the copy, so kind and state must appear on the spare too.
    ctx()->units.allocationStart.store(1);
    FragmentAddress fresh{};
    ASSERT_EQ(FragmentAllocate(ctx(), &fresh, nullptr, FRAGMENT_KIND_ROOT), STATUS_SUCCESS);
    ASSERT_EQ(fresh.unit, 1u);
    EXPECT_EQ(fresh.fragment, 0u);
    EXPECT_EQ(StatusByte(1, 0), 0x3C);
    EXPECT_EQ(StatusByte(3, 0), 0x3C);

    // If the hook cannot tell how far the copy has come, its error must reach the caller of the
    // write.
    ctx()->transfer.checkFragmentCopied = TransferLockFails;
    EXPECT_EQ(FragmentWrite(ctx(), &other, 32, 4, data.data()), STATUS_MUTEX_FAILED);
}
