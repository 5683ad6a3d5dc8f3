// The flush of a handle opened for deferred writes: the entry points never
// open one, so a test caller opens it as the engine's open would (mark
// prepared, pending flush set), writes through the store in deferred mode
// and flushes.
#include <cstring>

#include "meta_fixture.h"

namespace {

// Drives one file through a deferred write: OpenDeferred makes an open record and prepares the
// mark, Write stores data and raises the sizes in the record, and FlushOpenFile commits them. The
// tests then compare the record with what the flash holds, reading the header, the value record's
// logs and the data. A flush closes the mark and clears pendingFlush, so a second flush needs both
// set again first. The file's id is kept in file_ and is taken again from the record or the path
// before the flushed file is read.
class Flush : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        FormatVolume();
        file_ = MakeFile(Root(), u"f");
    }
    // Tests may leave records open. Each pass frees the head of the list, and the base class tears
    // down only once the list is empty.
    void TearDown() override {
        while (meta()->openFiles != nullptr) ASSERT_EQ(FreeOpenFileRecord(meta()->openFiles), STATUS_SUCCESS);
        MetaTest::TearDown();
    }
    DWORD B() const { return Cm() / 512u; }
    OpenFileRecord* OpenDeferred() {
        OpenFileRecord* r = nullptr;
        EXPECT_EQ(CreateOpenFileRecord(ctx(), &r, &file_, &Root(), 0, 0, SHARE_READ_WRITE,
                                       OPEN_KIND_HANDLE),
                  STATUS_SUCCESS);
        EXPECT_EQ(PrepareValueRecord(ctx(), &file_), STATUS_SUCCESS);
        // FlushOpenFile refuses a record without this flag with STATUS_INVALID_ARGUMENT.
        r->pendingFlush = 1;
        return r;
    }
    // One call of the store may take only part of the bytes, so the loop goes on from what was
    // written. Both accepted statuses mean progress, and the check for zero bytes keeps the loop
    // from running for ever.
    void Write(OpenFileRecord* r, DWORD offset, const Bytes& bytes) {
        ObjectRef ref{r->file, SLOT_FILE_DATA};
        DWORD done = 0;
        while (done < bytes.size()) {
            DWORD written = 0;
            FsStatus status = WriteObject(ctx(), &ref, &r->data, bytes.data() + done,
                                          DWORD(bytes.size()) - done, offset + done, r->treeSize,
                                          &written, &r->shapeBegun, &r->rootCommitted,
                                          STORE_MODE_DEFERRED, 1);
            ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) << status;
            ASSERT_GT(written, 0u);
            done += written;
            // The next call is given this size, so it must already cover the part just written. A
            // write inside the existing data leaves it alone.
            if (offset + done > r->treeSize) r->treeSize = offset + done;
        }
        // The size is only raised here; a test that wants a cut lowers it afterwards. For example,
        // 100 bytes at offset 0 of a file of 500 leave it at 500.
        if (r->treeSize > r->size) r->size = r->treeSize;
        r->written = 1;
    }
    // The newest used byte of a log of the file's value record.
    BYTE Newest(DWORD states, DWORD count) {
        // Scans down from the end of the log, since entries fill it upward and unused bytes read
        // 0xFF. A log of FC FF FF gives 0xFC, and an empty one gives 0xFF.
        ObjectId record;
        EXPECT_EQ(ReadValueRecordId(ctx(), &record, &file_), STATUS_SUCCESS);
        Bytes r = ReadChunk(record);
        for (DWORD i = count; i-- > 0;)
            if (r[states + i] != 0xFF) return r[states + i];
        return 0xFF;
    }
    // The two logs lie side by side in the record: with B() at 1 the size log takes bytes 20 to 31
    // and the mark log bytes 32 to 63.
    BYTE NewestMark() { return Newest(32 * B(), 32 * B()); }
    BYTE NewestSize() { return Newest(20 * B(), 12 * B()); }
    // Finds the data through the file's header and not through an open record, so it returns what
    // was committed.
    Bytes Content(DWORD size) {
        ObjectId data;
        EXPECT_EQ(ReadSlotEntry(ctx(), &data, &file_, SLOT_FILE_DATA), STATUS_SUCCESS);
        return ReadData(data, 0, size, size, 1);
    }
    Bytes Pattern(DWORD n, BYTE seed) {
        Bytes b(n);
        for (DWORD i = 0; i < n; i++) b[i] = BYTE(seed + i * 7);
        return b;
    }
    ObjectId file_;
};

TEST_P(Flush, NothingWrittenOnlyClosesTheMark) {
    OpenFileRecord* r = OpenDeferred();
    EXPECT_EQ(NewestMark(), 0xFC) << "prepared";
    // Kept to show that a flush without writes leaves the header chunk exactly as it was.
    Bytes header = ReadChunk(file_);
    ASSERT_EQ(FlushOpenFile(r), STATUS_SUCCESS);
    EXPECT_EQ(NewestMark(), 0xC0);
    EXPECT_EQ(ReadChunk(file_), header);
    EXPECT_EQ(r->pendingFlush, 0);
    EXPECT_EQ(FlushOpenFile(r), STATUS_INVALID_ARGUMENT) << "no flush pending";
}

TEST_P(Flush, WritesCommitAndEveryHandleSeesTheSize) {
    // Opened while the file is still empty, so its size and data id are out of date until the
    // flush of the other handle updates them.
    OpenFileRecord* other = nullptr;
    ASSERT_EQ(CreateOpenFileRecord(ctx(), &other, &file_, &Root(), 0, 2, SHARE_READ_WRITE, OPEN_KIND_HANDLE),
              STATUS_SUCCESS);
    OpenFileRecord* r = OpenDeferred();
    Bytes data = Pattern(3 * Cm() + 100, 1);
    Write(r, 0, data);
    ASSERT_EQ(FlushOpenFile(r), STATUS_SUCCESS);
    EXPECT_EQ(NewestMark(), 0xC0);
    EXPECT_EQ(other->size, data.size());
    EXPECT_TRUE(SameId(other->data, r->data));
    EXPECT_EQ(r->flushedSize, data.size());
    EXPECT_EQ(r->written, 0);
    // With both records gone and the volume mounted again, the checks below can rest only on what
    // reached the flash.
    ASSERT_EQ(FreeOpenFileRecord(r), STATUS_SUCCESS);
    ASSERT_EQ(FreeOpenFileRecord(other), STATUS_SUCCESS);
    Remount();
    file_ = At(u"\\f");
    DWORD size = 0;
    ASSERT_EQ(ReadObjectSize(ctx(), &size, &file_), STATUS_SUCCESS);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(Content(size), data);
    EXPECT_EQ(CheckTree(ctx()), "");
}

TEST_P(Flush, APendingCutIsApplied) {
    OpenFileRecord* r = OpenDeferred();
    Bytes data = Pattern(3 * Cm() + 100, 9);
    Write(r, 0, data);
    ASSERT_EQ(FlushOpenFile(r), STATUS_SUCCESS);
    ASSERT_EQ(PrepareValueRecord(ctx(), &r->file), STATUS_SUCCESS);
    r->pendingFlush = 1;
    // The stored data still has treeSize bytes, and size below treeSize is what asks for the cut.
    // With Cm() at 512 the flush goes from 1636 bytes to 522, and it does so although nothing was
    // written since the last flush.
    r->size = Cm() + 10;  // the handle set a smaller size
    ASSERT_EQ(FlushOpenFile(r), STATUS_SUCCESS);
    file_ = r->file;
    EXPECT_EQ(NewestSize(), 0xC0) << "cut done";
    EXPECT_EQ(NewestMark(), 0xC0);
    DWORD size = 0;
    ASSERT_EQ(ReadObjectSize(ctx(), &size, &file_), STATUS_SUCCESS);
    EXPECT_EQ(size, Cm() + 10u);
    EXPECT_EQ(Content(size), Bytes(data.begin(), data.begin() + size));
    EXPECT_EQ(r->treeSize, size);
    EXPECT_EQ(CheckTree(ctx()), "");
}

TEST_P(Flush, SizeZeroDeletesTheDataAndRecordsTheZeroShape) {
    OpenFileRecord* r = OpenDeferred();
    Write(r, 0, Pattern(2 * Cm(), 3));
    ASSERT_EQ(FlushOpenFile(r), STATUS_SUCCESS);
    // Saved now because the flush sets the record's data id to none, and the old root's state is
    // checked afterwards.
    ObjectId data = r->data;
    ASSERT_EQ(PrepareValueRecord(ctx(), &r->file), STATUS_SUCCESS);
    r->pendingFlush = 1;
    r->size = 0;
    ASSERT_EQ(FlushOpenFile(r), STATUS_SUCCESS);
    file_ = r->file;
    ObjectId none;
    EXPECT_EQ(ReadSlotEntry(ctx(), &none, &file_, SLOT_FILE_DATA), STATUS_NO_SUCH_ENTRY);
    EXPECT_TRUE(IsNoneId(r->data));
    BYTE kind = 0, state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &data, &kind, &state), STATUS_SUCCESS);
    EXPECT_NE(state, 0x30) << "the data's root is discarded";
    ObjectId record;
    ASSERT_EQ(ReadValueRecordId(ctx(), &record, &file_), STATUS_SUCCESS);
    // These start at 1, as does the size below, so a zero can only come from the calls.
    WORD bytes = 1;
    BYTE depth = 1;
    ASSERT_EQ(ReadRecordState(ctx(), &bytes, &depth, &record), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(depth, 0);
    DWORD size = 1;
    ASSERT_EQ(ReadObjectSize(ctx(), &size, &file_), STATUS_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(NewestSize(), 0xC0);
    EXPECT_EQ(NewestMark(), 0xC0);
    EXPECT_EQ(CheckTree(ctx()), "");
}

INSTANTIATE_META(Flush);

}  // namespace
