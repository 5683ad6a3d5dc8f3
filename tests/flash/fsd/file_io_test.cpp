// Read, write, seek and end of file through open records: gaps, cuts, a
// full volume, power cuts inside a cut, and deferred writes.
#include "engine_fixture.h"
#include "object_store.h"
#include "platform/flash_model.h"

namespace flash = platform::flash;

namespace {

// The tests work on open records of a freshly formatted volume. Position and size belong to the
// engine's record, so the tests seek first and then read, write or cut, and reopen the volume
// where the flash must hold the result.
class FileIo : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        FormatVolume();
    }
    // The signed distance travels as a DWORD, so -10 is passed as 0xFFFFFFF6. The result starts as
    // 0xDEAD, a value no test expects, so that a position the engine never wrote is noticed.
    DWORD Seek(OpenFileRecord* r, LONG distance, DWORD method, FsStatus expect = STATUS_SUCCESS) {
        DWORD at = 0xDEAD;
        EXPECT_EQ(SeekOpenFile(ctx(), r, DWORD(distance), method, OPEN_FILE_SLOT, &at), expect);
        return at;
    }
    // Sets the end of file at the handle's current position, so a caller seeks first. Whatever
    // status is expected, STATUS_METADATA_CHANGED must not come out of the engine.
    DWORD SetEnd(OpenFileRecord* r, FsStatus expect = STATUS_SUCCESS) {
        DWORD size = 0xDEAD;
        FsStatus status = SetOpenFileEnd(ctx(), r, &size, OPEN_FILE_SLOT);
        EXPECT_NOT_FIVE(status);
        EXPECT_EQ(status, expect);
        return size;
    }
};

TEST_F(FileIo, ReadsStopAtTheEndOfFile) {
    MakeFile(u"\\f", Pattern(3000, 1));
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 2, &r), STATUS_OPENED_EXISTING);
    Bytes buffer(5000, 0xEE);
    DWORD count = 1000;
    Seek(r, 2500, SEEK_FROM_BEGIN);
    // From 2500 only 500 of the 1000 bytes asked for exist. They are delivered and counted
    // although the status is end of file, so a caller must look at the count before treating that
    // status as no data.
    EXPECT_EQ(ReadOpenFile(ctx(), buffer.data(), r, &count, OPEN_FILE_SLOT), STATUS_END_OF_FILE);
    EXPECT_EQ(count, 500u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 500, Pattern(3000, 1).begin() + 2500));
    count = 10;
    // The position is now 3000, exactly the end, and a further read gives the same status with a
    // count of 0.
    EXPECT_EQ(ReadOpenFile(ctx(), buffer.data(), r, &count, OPEN_FILE_SLOT), STATUS_END_OF_FILE);
    EXPECT_EQ(count, 0u);
    count = 0;
    // A read of zero bytes succeeds even at the end of file and does not need a buffer.
    EXPECT_EQ(ReadOpenFile(ctx(), nullptr, r, &count, OPEN_FILE_SLOT), STATUS_SUCCESS);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

TEST_F(FileIo, SeeksByEachMethodAndRefuseANegativePosition) {
    MakeFile(u"\\f", Pattern(100, 1));
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
    // The three accepted seeks build on a size of 100: 40 from the start, 40 - 10 = 30 from there,
    // and 100 - 1 = 99 from the end.
    EXPECT_EQ(Seek(r, 40, SEEK_FROM_BEGIN), 40u);
    EXPECT_EQ(Seek(r, -10, SEEK_FROM_CURRENT), 30u);
    EXPECT_EQ(Seek(r, -1, SEEK_FROM_END), 99u);
    Seek(r, -1, SEEK_FROM_BEGIN, STATUS_NEGATIVE_SEEK);
    // 100 - 101 is -1, one byte before the start, and is refused just like a negative distance
    // from the beginning.
    Seek(r, -101, SEEK_FROM_END, STATUS_NEGATIVE_SEEK);
    EXPECT_EQ(r->position, 99u) << "a refused seek keeps the position";
    Seek(r, 0, 3, STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Seek(r, 5000, SEEK_FROM_END), 5100u) << "past the end is allowed";
    // Seeking past the end moves only the position; the size changes with a later write or set
    // end.
    EXPECT_EQ(r->size, 100u);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

TEST_F(FileIo, AWritePastTheEndLeavesAGapOfErasedBytes) {
    MakeFile(u"\\f", Pattern(100, 1));
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
    // The file ends at 100, so bytes 100 to 2499 become a gap of 2400 bytes that the caller never
    // wrote.
    Seek(r, 2500, SEEK_FROM_BEGIN);
    ASSERT_EQ(Write(r, Pattern(300, 9)), STATUS_SUCCESS);
    // The size counts the gap too: 2500 + 300 = 2800.
    EXPECT_EQ(r->size, 2800u);
    EXPECT_EQ(r->position, 2800u);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    Bytes expect = Pattern(100, 1);
    // The gap reads as 0xFF, the value of erased flash, and not as the zeros other file systems
    // give.
    expect.resize(2500, 0xFF);
    Bytes tail = Pattern(300, 9);
    expect.insert(expect.end(), tail.begin(), tail.end());
    Reopen();
    EXPECT_EQ(Content(u"\\f"), expect);
}

TEST_F(FileIo, OverwritesInsideAndAcrossTheEnd) {
    Bytes data = Pattern(5000, 1);
    MakeFile(u"\\f", data);
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
    // Bytes 1000 to 2499 are replaced. The range starts and ends inside 1 KiB fragments, so the
    // old bytes on either side of it have to be kept.
    Seek(r, 1000, SEEK_FROM_BEGIN);
    Bytes inside = Pattern(1500, 7);
    ASSERT_EQ(Write(r, inside), STATUS_SUCCESS);
    std::copy(inside.begin(), inside.end(), data.begin() + 1000);
    // The write runs from 4500 to 6500 over a file of 5000 bytes: 500 bytes are replaced and 1500
    // are added.
    Seek(r, 4500, SEEK_FROM_BEGIN);
    Bytes across = Pattern(2000, 8);
    ASSERT_EQ(Write(r, across), STATUS_SUCCESS);
    // The expected bytes are cut to 4500 and the whole write is appended, which gives the same
    // 6500 bytes.
    data.resize(4500);
    data.insert(data.end(), across.begin(), across.end());
    EXPECT_EQ(r->size, 6500u);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    Reopen();
    EXPECT_EQ(Content(u"\\f"), data);
}

TEST_F(FileIo, EverySizeChangeReachesTheOtherHandles) {
    OpenFileRecord *w = nullptr, *other = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 0, &w), STATUS_SUCCESS);
    // The second handle is opened while the file is still empty, so any size it shows later must
    // have come from the first handle's work.
    ASSERT_EQ(OpenFile(u"\\f", 2, &other), STATUS_OPENED_EXISTING);
    ASSERT_EQ(Write(w, Pattern(4000, 2)), STATUS_SUCCESS);
    EXPECT_EQ(other->size, 4000u);
    Seek(w, 1234, SEEK_FROM_BEGIN);
    EXPECT_EQ(SetEnd(w), 1234u);
    EXPECT_EQ(other->size, 1234u);
    // The file grows again from 1234 to 9000 by set end alone. The bytes once written between 1234
    // and 4000 must not come back; the whole extension reads as 0xFF.
    Seek(w, 9000, SEEK_FROM_BEGIN);
    EXPECT_EQ(SetEnd(w), 9000u);
    EXPECT_EQ(other->size, 9000u);
    Bytes expect = Pattern(1234, 2);
    expect.resize(9000, 0xFF);
    // The other handle has not moved from position 0, so this compares the whole file.
    EXPECT_EQ(ReadAll(other), expect);
    ASSERT_EQ(CloseOpenFile(ctx(), other), STATUS_SUCCESS);
    ASSERT_EQ(CloseOpenFile(ctx(), w), STATUS_SUCCESS);
    Reopen();
    EXPECT_EQ(Content(u"\\f"), expect);
}

TEST_F(FileIo, ACutToZeroDropsTheDataAndAWriteMakesItAgain) {
    MakeFile(u"\\f", Pattern(6000, 3));
    StoreStatistics before{};
    // Counted before the cut, to show that the fragments of the dropped data become free while the
    // file is still open.
    ASSERT_EQ(GetStoreStatistics(ctx(), &before), STATUS_SUCCESS);
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
    // A newly opened handle stands at 0, so setting the end there empties the file, and the record
    // then holds no data address at all.
    EXPECT_EQ(SetEnd(r), 0u);
    EXPECT_TRUE(FragmentAddressIsNone(&r->data));
    StoreStatistics cut{};
    ASSERT_EQ(GetStoreStatistics(ctx(), &cut), STATUS_SUCCESS);
    EXPECT_GT(cut.freeFragments, before.freeFragments);
    // The position is still 0; the write has to create the data anew and put its address into the
    // record.
    ASSERT_EQ(Write(r, Pattern(700, 4)), STATUS_SUCCESS);
    EXPECT_FALSE(FragmentAddressIsNone(&r->data));
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    Reopen();
    EXPECT_EQ(Content(u"\\f"), Pattern(700, 4));
}

TEST_F(FileIo, ManyCutsRenewTheValueRecord) {
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 0, &r), STATUS_SUCCESS);
    DWORD size = 0;
    // Each round adds 3000 bytes and cuts off 1000 + i, so the size goes 2000, 3999, 5997 and ends
    // at 79,220. The varying cut keeps the end from falling on the same place in a fragment each
    // time.
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        Seek(r, 0, SEEK_FROM_END);
        ASSERT_EQ(Write(r, Pattern(3000, BYTE(i))), STATUS_SUCCESS);
        size += 3000;
        size -= 1000 + i;
        Seek(r, LONG(size), SEEK_FROM_BEGIN);
        ASSERT_EQ(SetEnd(r), size);
    }
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    Reopen();
    EXPECT_EQ(Content(u"\\f").size(), size);
}

// A power cut at each flash operation of a cut: the next mount finds the
// old size with the old bytes or the new size with their prefix.
TEST_F(FileIo, APowerCutInsideACutLeavesTheOldOrTheNewSize) {
    const Bytes data = Pattern(9000, 5);
    MakeFile(u"\\f", data);
    // The snapshot is taken of a cleanly closed volume, so each attempt starts from the same flash
    // contents and needs no repair of its own.
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    flash::Snapshot built;
    flash::TakeSnapshot(&built);
    for (DWORD target : {DWORD(2500), DWORD(0)}) {
        int oldSeen = 0, newSeen = 0;
        // The cut moves one flash operation further on each pass, until the set end finishes
        // before the power goes.
        for (uint32_t cut = 1;; cut++) {
            SCOPED_TRACE("cut to " + std::to_string(target) + " at op " + std::to_string(cut));
            // Stops the loop if the operation never gets through, which would otherwise run for
            // ever.
            ASSERT_LT(cut, 200u);
            ASSERT_TRUE(flash::RestoreSnapshot(built));
            ASSERT_EQ(Open(false), STATUS_SUCCESS);
            OpenFileRecord* r = nullptr;
            ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
            Seek(r, LONG(target), SEEK_FROM_BEGIN);
            // The power cut is armed only after the open and the seek, so that it strikes inside
            // the set end.
            flash::Knobs knobs = flash::CurrentKnobs();
            knobs.cutMode = flash::CutMode::Tear;
            knobs.cutAt = cut;
            // A different seed for each cut, 14 for the first and 27 for the second, varies how
            // the interrupted operation is torn.
            knobs.tearSeed = cut * 13 + 1;
            flash::Configure(knobs);
            DWORD size = 0;
            FsStatus status = SetOpenFileEnd(ctx(), r, &size, OPEN_FILE_SLOT);
            // Read before the knobs are reset, so that it tells what happened during the set end
            // itself.
            const bool on = flash::PowerIsOn();
            knobs.cutMode = flash::CutMode::None;
            flash::Configure(knobs);
            // Power still on means that the operation needed fewer flash operations than the cut
            // number, so every point inside it has been tried for this target.
            if (on) {
                ASSERT_EQ(status, STATUS_SUCCESS);
                ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
                ASSERT_EQ(Close(), STATUS_SUCCESS);
                break;
            }
            // The state in memory is thrown away before the power returns, so the next open sees
            // only what the flash holds.
            Drop();
            flash::PowerOn();
            ASSERT_EQ(Open(false), STATUS_SUCCESS);
            Bytes now = Content(u"\\f");
            // Neither target equals 9000, so the size alone tells the old file from the new one; a
            // mixture of the two fails one of the comparisons.
            if (now.size() == data.size()) {
                EXPECT_EQ(now, data);
                oldSeen++;
            } else {
                EXPECT_EQ(now.size(), target);
                EXPECT_EQ(now, Bytes(data.begin(), data.begin() + target));
                newSeen++;
            }
            ASSERT_EQ(Close(), STATUS_SUCCESS);
        }
        // Both outcomes must occur. If only one did, the cuts would not have reached both sides of
        // the point at which the new size takes effect.
        EXPECT_GT(oldSeen, 0);
        EXPECT_GT(newSeen, 0);
    }
    flash::ClearCounters();  // torn programs counted bit sets on purpose
}

// Fills the volume with one file; the last write stops where the volume is
// full.
TEST_F(FileIo, AWriteOnAFullVolumeWritesWhatFitsAndReportsFull) {
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\big", 0, &r), STATUS_SUCCESS);
    Bytes all;
    DWORD written = 0;
    FsStatus status = STATUS_SUCCESS;
    // 200 chunks of 5000 bytes are 1,000,000 bytes, about three times the region of 327,680, so
    // the volume is full well before the loop runs out.
    for (int i = 0; i < 200 && status == STATUS_SUCCESS; i++) {
        Bytes chunk = Pattern(5000, BYTE(i));
        status = Write(r, chunk, &written);
        // Only the bytes reported as written are added to the expected content, so the count of
        // the last, partial write is checked by the comparisons below.
        all.insert(all.end(), chunk.begin(), chunk.begin() + written);
    }
    ASSERT_EQ(status, STATUS_MEDIUM_FULL);
    EXPECT_LT(written, 5000u);
    EXPECT_EQ(r->size, all.size());
    EXPECT_EQ(r->position, all.size());
    // Fragments reserved for the part that did not fit must be given back, or they would stay
    // unusable while the volume is open.
    EXPECT_EQ(meta()->reservedFragments, 0u);
    // Nothing more fits.
    EXPECT_EQ(Write(r, Pattern(2000, 1), &written), STATUS_MEDIUM_FULL);
    EXPECT_EQ(written, 0u);
    // A close there frees its record even if its times cannot be written.
    (void)CloseOpenFile(ctx(), r);
    EXPECT_EQ(meta()->openCount, 0u);
    EXPECT_EQ(meta()->openFiles, nullptr);
    ASSERT_EQ(OpenFile(u"\\big", 2, &r), STATUS_OPENED_EXISTING);
    EXPECT_EQ(ReadAll(r), all);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    Reopen();
    EXPECT_EQ(Content(u"\\big"), all);
}

// A write that fails part-way: what reached the flash is reported and
// every handle sees it, and nothing stays reserved.
TEST_F(FileIo, AWriteFailingPartWayReportsAndSharesWhatItWrote) {
    int partial = 0;
    // Each pass writes a new file and lets a later program operation fail, so the failure moves
    // through the whole course of the write.
    for (uint32_t at = 1; at < 40; at++) {
        SCOPED_TRACE("program " + std::to_string(at) + " fails");
        std::u16string name = u"\\f" + U16(std::to_string(at));
        OpenFileRecord *w = nullptr, *other = nullptr;
        ASSERT_EQ(OpenFile(name, 0, &w), STATUS_SUCCESS);
        ASSERT_EQ(OpenFile(name, 2, &other), STATUS_OPENED_EXISTING);
        flash::Knobs knobs = flash::CurrentKnobs();
        knobs.callFault = flash::CallFault::ReturnFalse;
        knobs.callFaultOp = KFLASH_OP_PROGRAM;
        knobs.callFaultAt = at;
        flash::Configure(knobs);
        DWORD written = 0;
        FsStatus status = Write(w, Pattern(6000, 1), &written);
        // The fault is turned off before the closes, which may need to program the flash
        // themselves.
        knobs.callFault = flash::CallFault::None;
        flash::Configure(knobs);
        // These hold whether or not the write failed: size and position of the writer, the size
        // seen by the other handle and the reported count must all agree.
        EXPECT_EQ(w->size, written);
        EXPECT_EQ(w->position, written);
        EXPECT_EQ(other->size, written);
        EXPECT_EQ(meta()->reservedFragments, 0u);
        // Counts the passes that failed after some data had been written, the case this test is
        // about; the last check makes sure there was at least one.
        if (status != STATUS_SUCCESS && written != 0) partial++;
        (void)CloseOpenFile(ctx(), other);
        (void)CloseOpenFile(ctx(), w);
        // The write got through before its fault came up, so later fault numbers would add
        // nothing.
        if (status == STATUS_SUCCESS) break;
    }
    EXPECT_GT(partial, 0);
}

// The times of a closing handle cannot be written: the close reports it,
// and the handle is gone all the same.
TEST_F(FileIo, ACloseWhoseTimesFailStillFreesTheRecord) {
    MakeFile(u"\\f", Pattern(100, 1));
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
    flash::Knobs knobs = flash::CurrentKnobs();
    knobs.callFault = flash::CallFault::ReturnFalse;
    knobs.callFaultOp = KFLASH_OP_PROGRAM;
    // The first program operation fails, and as the fault is set just before the close, that
    // operation is one of the close.
    knobs.callFaultAt = 1;
    flash::Configure(knobs);
    EXPECT_NE(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    knobs.callFault = flash::CallFault::None;
    flash::Configure(knobs);
    EXPECT_EQ(meta()->openCount, 0u);
    EXPECT_EQ(meta()->openFiles, nullptr);
    EXPECT_EQ(CloseOpenFile(ctx(), r), STATUS_BAD_HANDLE);
    // Nothing holds the file open: a create-always may replace it.
    ASSERT_EQ(OpenFile(u"\\f", 9, &r), STATUS_OPENED_EXISTING);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

TEST_F(FileIo, AGapCutShortByAFullVolumeKeepsTheSizeReached) {
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\big", 0, &r), STATUS_SUCCESS);
    // The position lies far beyond the 327,680 bytes of the region, so filling the gap uses up the
    // volume before any of the caller's bytes are reached.
    Seek(r, 4'000'000, SEEK_FROM_BEGIN);
    // A start value other than 0 proves that the failing write sets the count itself.
    DWORD written = 123;
    EXPECT_EQ(Write(r, Pattern(100, 1), &written), STATUS_MEDIUM_FULL);
    EXPECT_EQ(written, 0u);
    EXPECT_GT(r->size, 0u);
    EXPECT_LT(r->size, 4'000'000u);
    // Kept in a local because the record is gone after the close.
    const DWORD reached = r->size;
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    Reopen();
    // The part of the gap that was made stays in the file and reads as erased bytes, also after a
    // reopen.
    EXPECT_EQ(Content(u"\\big"), Bytes(reached, 0xFF));
}

TEST_F(FileIo, DeferredWritesReachTheFileAtTheClose) {
    MakeFile(u"\\f", Pattern(2000, 1));
    OpenRequest q = Request(3);
    // Must be set in the request, since the open takes it from there; OpenFile offers no way to
    // pass it.
    q.deferredWrite = 1;
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenObject(ctx(), u"\\f", &r, &q), STATUS_OPENED_EXISTING);
    EXPECT_EQ(r->pendingFlush, 1);
    // 1500 + 3000 gives a size of 4500, visible in the record before the close.
    Seek(r, 1500, SEEK_FROM_BEGIN);
    ASSERT_EQ(Write(r, Pattern(3000, 2)), STATUS_SUCCESS);
    EXPECT_EQ(r->size, 4500u);
    Seek(r, 4000, SEEK_FROM_BEGIN);
    // The cut acts on the deferred data too: of the 3000 bytes written at 1500, the first 2500
    // remain.
    EXPECT_EQ(SetEnd(r), 4000u);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    Bytes expect = Pattern(2000, 1);
    expect.resize(1500);
    Bytes tail = Pattern(3000, 2);
    expect.insert(expect.end(), tail.begin(), tail.begin() + 2500);
    // Checked through a new handle before the reopen, and again after it, so that both the running
    // engine and the flash are covered.
    EXPECT_EQ(Content(u"\\f"), expect);
    Reopen();
    EXPECT_EQ(Content(u"\\f"), expect);
}

TEST_F(FileIo, DeferredWritesCutOffByAPowerLossLeaveTheOldFile) {
    MakeFile(u"\\f", Pattern(2000, 1));
    OpenRequest q = Request(3);
    q.deferredWrite = 1;
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenObject(ctx(), u"\\f", &r, &q), STATUS_OPENED_EXISTING);
    ASSERT_EQ(Write(r, Pattern(3000, 2)), STATUS_SUCCESS);
    // The handle is never closed, so the deferred write is not completed; the file must come back
    // with its old size and bytes, not as a mixture.
    Drop();
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    EXPECT_EQ(Content(u"\\f"), Pattern(2000, 1));
}

}  // namespace
