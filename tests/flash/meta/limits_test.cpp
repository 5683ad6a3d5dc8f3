// Where the lists and logs end: slots, attributes, time entries and the
// renewal of a value record; the reservation; a file written through the
// store with the tree callback; the clock and the engine mutexes.
#include <cstring>

#include "meta_fixture.h"
#include "platform/clock.h"
#include "platform/faults.h"

namespace faults = platform::faults;

namespace {

// Checks the metadata layer at the edges of its fixed-size lists and logs, mostly by filling one
// to its last entry, going one further and reading the raw chunk back. The fixture formats a
// volume and puts one empty file into the root, held in file_, which most cases work on. Sizes and
// offsets are multiples of B(), so one case fits different chunk sizes. Cases that inject a
// failure or overwrite shared state by hand undo what is left over.
class Limits : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        FormatVolume();
        file_ = MakeFile(Root(), u"file");
    }
    // Chunk size in units of 512 bytes. With 512-byte chunks it is 1 and a list of 24 * B() slots
    // has 24; with 2048-byte chunks it would be 4 and the list would have 96.
    DWORD B() const { return Cm() / 512u; }
    // Looks the value record up afresh, since a renewal moves it to another fragment and an id
    // kept from before then names the discarded one.
    ObjectId Record(const ObjectId& header) {
        ObjectId r = kNoObject;
        EXPECT_EQ(ReadValueRecordId(ctx(), &r, &header), STATUS_SUCCESS);
        return r;
    }
    FILETIME Time(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }
    uint64_t Value(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

    ObjectId file_;
};

TEST_P(Limits, DataSlotListHolds24bRoots) {
    // The index goes into the unit field so that a later read shows which write is in force. With
    // B() at 1 these are units 0 to 23.
    for (DWORD i = 0; i < 24 * B(); i++) {
        ObjectId id{WORD(i), 7};
        ASSERT_EQ(WriteSlotEntry(ctx(), &file_, &id, SLOT_FILE_DATA, FALSE), STATUS_METADATA_CHANGED)
            << "slot " << i;
    }
    ObjectId extra{1, 1};
    EXPECT_EQ(WriteSlotEntry(ctx(), &file_, &extra, SLOT_FILE_DATA, FALSE), STATUS_NO_SUCH_ENTRY);
    ObjectId newest;
    ASSERT_EQ(ReadSlotEntry(ctx(), &newest, &file_, SLOT_FILE_DATA), STATUS_SUCCESS);
    EXPECT_EQ(newest.unit, 24 * B() - 1);
    // Deleting the newest brings back the one before it.
    EXPECT_EQ(WriteSlotEntry(ctx(), &file_, &kNoObject, SLOT_FILE_DATA, FALSE), STATUS_SUCCESS);
    ASSERT_EQ(ReadSlotEntry(ctx(), &newest, &file_, SLOT_FILE_DATA), STATUS_SUCCESS);
    EXPECT_EQ(newest.unit, 24 * B() - 2);
    // The clear drops all remaining entries in one call. Afterwards a read sets its output to the
    // none id, and a second clear reports that nothing was there.
    EXPECT_EQ(ClearSlotList(ctx(), &file_, SLOT_FILE_DATA), STATUS_SUCCESS);
    EXPECT_EQ(ReadSlotEntry(ctx(), &newest, &file_, SLOT_FILE_DATA), STATUS_NO_SUCH_ENTRY);
    EXPECT_TRUE(IsNoneId(newest));
    EXPECT_EQ(ClearSlotList(ctx(), &file_, SLOT_FILE_DATA), STATUS_NO_SUCH_ENTRY);
}

TEST_P(Limits, SlotTypesOutsideTheTable) {
    ObjectId id{3, 3};
    EXPECT_EQ(WriteSlotEntry(ctx(), &file_, &id, 4, FALSE), STATUS_BAD_SLOT_TYPE);
    EXPECT_EQ(WriteSlotEntry(ctx(), &file_, &id, SLOT_DIRECTORY_EXTRA, FALSE), STATUS_BAD_SLOT_TYPE);
    ObjectId out;
    // Reading this type reports an empty list, although writing it is refused as a bad type; 9 is
    // refused as a type even for reading.
    EXPECT_EQ(ReadSlotEntry(ctx(), &out, &file_, SLOT_DIRECTORY_EXTRA), STATUS_NO_SUCH_ENTRY);
    EXPECT_EQ(ReadSlotEntry(ctx(), &out, &file_, 9), STATUS_BAD_SLOT_TYPE);
    EXPECT_EQ(WriteSlotEntry(ctx(), &file_, &id, SLOT_FILE_EXTRA, FALSE), STATUS_METADATA_CHANGED);
}

TEST_P(Limits, SeventhAttributeIsRefused) {
    // Creation already used slot 0, so five appends fill slots 1 to 5.
    for (DWORD v = 1; v <= 5; v++)
        ASSERT_EQ(AppendAttributes(ctx(), &file_, 0x100 + v), STATUS_METADATA_CHANGED);
    EXPECT_EQ(AppendAttributes(ctx(), &file_, 0x999), STATUS_NO_SUCH_ENTRY);
    DWORD a = 0;
    ASSERT_EQ(ReadAttributes(ctx(), &a, &file_), STATUS_SUCCESS);
    EXPECT_EQ(a, 0x105u);
    Bytes h = ReadChunk(file_);
    // The 16-bit counter at byte 20 loses two bits for each slot in use: six slots clear the low
    // 12 bits and leave 0xF000.
    EXPECT_EQ(h[20] | (h[21] << 8), 0xF000);
}

TEST_P(Limits, AttributeValueWithoutItsCounterIsSkipped) {
    // A cut between the value and the counter leaves slot 1 programmed.
    DWORD cut = 0x55;
    // Programs the four bytes at 24 + 4 = 28, which is slot 1, and leaves the counter at byte 20
    // alone.
    ASSERT_EQ(UpdateObjectBytes(ctx(), &cut, &file_, 4, 28, Cm()), STATUS_SUCCESS);
    ASSERT_EQ(AppendAttributes(ctx(), &file_, 0x77), STATUS_METADATA_CHANGED);
    Bytes h = ReadChunk(file_);
    DWORD slot2 = 0;
    // Slot 2 lies at 24 + 2 * 4 = 32. Slot 1 cannot be used again, because programming flash only
    // clears bits: 0x77 over 0x55 would read back as 0x55.
    std::memcpy(&slot2, h.data() + 32, 4);
    EXPECT_EQ(slot2, 0x77u);
    DWORD a = 0;
    ASSERT_EQ(ReadAttributes(ctx(), &a, &file_), STATUS_SUCCESS);
    EXPECT_EQ(a, 0x77u);
}

TEST_P(Limits, TimesGoToFlashAccessFirst) {
    ObjectTimes t{Time(kStartFileTime + 111), Time(kStartFileTime + 222)};  // write, access
    ASSERT_EQ(WriteObjectTimes(ctx(), &t, &file_, TRUE), STATUS_SUCCESS);
    Bytes r = ReadChunk(Record(file_));
    uint64_t first = 0, second = 0;
    // Entries are 16 bytes each from 64 * B(). Entry 0 went to the creation times, so this update
    // sits at + 16.
    std::memcpy(&first, r.data() + 64 * B() + 16, 8);
    std::memcpy(&second, r.data() + 64 * B() + 24, 8);
    EXPECT_EQ(first, kStartFileTime + 222) << "access time first";
    EXPECT_EQ(second, kStartFileTime + 111);
    EXPECT_EQ(r[1], 0xF0);
    // Access only: the write time in force stays.
    ObjectTimes access{Time(0), Time(kStartFileTime + 333)};
    // The write time is passed as zero and the last argument as FALSE; the zero must not replace
    // the + 111 stored before.
    ASSERT_EQ(WriteObjectTimes(ctx(), &access, &file_, FALSE), STATUS_SUCCESS);
    ObjectTimes now;
    ASSERT_EQ(ReadObjectTimes(ctx(), &now, &file_), STATUS_SUCCESS);
    EXPECT_EQ(Value(now.accessTime), kStartFileTime + 333);
    EXPECT_EQ(Value(now.writeTime), kStartFileTime + 111);
}

TEST_P(Limits, TwentyFirstTimeEntryRenewsTheRecord) {
    ObjectId first = Record(file_);
    // Entry 0 holds the creation time; 20b - 1 updates fill the log.
    for (DWORD i = 1; i < 20 * B(); i++) {
        ObjectTimes t{Time(kStartFileTime + i), Time(kStartFileTime + i)};
        ASSERT_EQ(WriteObjectTimes(ctx(), &t, &file_, TRUE), STATUS_SUCCESS) << "update " << i;
    }
    EXPECT_TRUE(SameId(Record(file_), first));
    ObjectTimes t{Time(kStartFileTime + 1000), Time(kStartFileTime + 2000)};
    // No entry is free, so the update goes to a new record. STATUS_METADATA_CHANGED tells the
    // caller that a record id it kept is stale.
    ASSERT_EQ(WriteObjectTimes(ctx(), &t, &file_, TRUE), STATUS_METADATA_CHANGED);
    ObjectId renewed = Record(file_);
    EXPECT_FALSE(SameId(renewed, first));
    Bytes r = ReadChunk(renewed);
    uint64_t carried = 0;
    std::memcpy(&carried, r.data() + 64 * B(), 8);
    // At B() = 1 this is + 19. Without the carried entry, an access-only update after a renewal
    // would have no write time to keep.
    EXPECT_EQ(carried, kStartFileTime + 20 * B() - 1) << "the newest times in entry 0";
    EXPECT_EQ(r[0], 0xF0);
    EXPECT_EQ(r[1], 0xF0) << "the update went to entry 1";
    EXPECT_EQ(r[2], 0xFF);
    ObjectTimes now;
    ASSERT_EQ(ReadObjectTimes(ctx(), &now, &file_), STATUS_SUCCESS);
    EXPECT_EQ(Value(now.writeTime), kStartFileTime + 1000);
    EXPECT_EQ(Value(now.accessTime), kStartFileTime + 2000);
    BYTE kind = 0, state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &first, &kind, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 0x00) << "the old record is discarded";
    ASSERT_EQ(GetFragmentStatus(ctx(), &renewed, &kind, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 0x30);
}

TEST_P(Limits, RenewalCarriesTheShapeInForce) {
    ObjectId dir = MakeDir(Root(), u"d");
    for (DWORD i = 0; i < 20 * B(); i++) {
        ObjectTimes t{Time(kStartFileTime + i), Time(kStartFileTime + i)};
        // Entry 0 is taken, so at B() = 1 the rounds i = 0 to 18 fill entries 1 to 19, and i = 19
        // finds the log full and renews.
        ASSERT_EQ(WriteObjectTimes(ctx(), &t, &dir, TRUE), i + 1 < 20 * B() ? STATUS_SUCCESS
                                                                              : STATUS_METADATA_CHANGED);
    }
    Bytes r = ReadChunk(Record(dir));
    // First shape entry of the new record: state, depth, then the size with its low byte first.
    // For 512 bytes that is C0 00 00 02, so the size survives although only times were written.
    EXPECT_EQ(Bytes(r.begin() + 432 * B(), r.begin() + 432 * B() + 4),
              (Bytes{0xC0, 0, BYTE(Cm()), BYTE(Cm() >> 8)}));
    DWORD size = 0;
    ASSERT_EQ(ReadObjectSize(ctx(), &size, &dir), STATUS_SUCCESS);
    EXPECT_EQ(size, Cm());
}

TEST_P(Limits, NoTimeEntryWithoutTimeStamps) {
    meta()->timeStampEnabled = 0;
    ObjectId quiet = MakeFile(Root(), u"quiet");
    Bytes r = ReadChunk(Record(quiet));
    // A new file has no shape entry either, so without creation times the whole record is still
    // erased.
    EXPECT_EQ(r, Bytes(Cm(), 0xFF));
    ObjectTimes t;
    EXPECT_EQ(ReadObjectTimes(ctx(), &t, &quiet), STATUS_NO_SUCH_ENTRY);
}

TEST_P(Limits, ReservationCounts) {
    struct Case {
        DWORD characters;
        BYTE directory;
        // A creation takes 3 fragments, one more for a directory and one more for a name over 64
        // characters: 65 characters with a directory make 5.
        DWORD count;
    } cases[] = {{64, 0, 3}, {64, 1, 4}, {65, 0, 4}, {65, 1, 5}};
    DWORD total = 0;
    for (const Case& c : cases) {
        DWORD got = 0;
        ASSERT_EQ(ReserveFragments(ctx(), c.characters, c.directory, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, c.count) << c.characters << " characters, directory " << int(c.directory);
        total += got;
        // Reservations add up in the shared counter as 3, 7, 11 and 16.
        EXPECT_EQ(meta()->reservedFragments, total);
    }
    ASSERT_EQ(ReleaseReservation(ctx(), total), STATUS_SUCCESS);
    EXPECT_EQ(meta()->reservedFragments, 0u);
}

TEST_P(Limits, ReservationCountsWhatOthersHold) {
    StoreStatistics stats{};
    ASSERT_EQ(GetStoreStatistics(ctx(), &stats), STATUS_SUCCESS);
    // Shows that there is room before the counter is raised, so the refusals below come from the
    // reserved count alone.
    ASSERT_EQ(CheckCreateSpace(ctx(), 1, 0), STATUS_SUCCESS);
    meta()->reservedFragments = stats.freeFragments;
    DWORD got = 7;
    EXPECT_EQ(ReserveFragments(ctx(), 1, 0, &got), STATUS_MEDIUM_FULL);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(meta()->reservedFragments, stats.freeFragments);
    ObjectId none;
    EXPECT_EQ(Create(Root(), u"late", OBJECT_TYPE_FILE, &none), STATUS_MEDIUM_FULL);
    meta()->reservedFragments = 0;
}

TEST_P(Limits, ReservationMutexFailures) {
    DWORD got = 0;
    faults::Arm(faults::Point::Wait);
    EXPECT_EQ(ReserveFragments(ctx(), 1, 0, &got), STATUS_MUTEX_WAIT_FAILED);
    // The first fault is used up by now, so this call gets through its wait and fails on the way
    // out. It then takes its count back: got and the counter both read 0.
    faults::Arm(faults::Point::ReleaseMutex);
    EXPECT_EQ(ReserveFragments(ctx(), 1, 0, &got), STATUS_MUTEX_RELEASE_FAILED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(meta()->reservedFragments, 0u);
    ReleaseMutex(meta()->reservationMutex);  // the hold the failed release kept
    faults::Arm(faults::Point::Wait);
    EXPECT_EQ(ReleaseReservation(ctx(), 3), STATUS_MUTEX_WAIT_FAILED);
    EXPECT_EQ(ReleaseReservation(ctx(), 0), STATUS_SUCCESS);
}

TEST_P(Limits, FileWrittenThroughTheStoreReadsBackItsSize) {
    ObjectRef ref{file_, SLOT_FILE_DATA};
    FragmentAddress root = kNoObject;
    DWORD size = 0;
    ObjectId firstRecord = Record(file_);
    Bytes content;
    // Small appends each take a shape entry: the log fills and the record
    // is renewed inside the callback.
    for (int piece = 0; piece < 30 * int(B()); piece++) {
        Bytes data(77, BYTE(piece));
        DWORD done = 0;
        // One call may take fewer bytes than offered, so the rest follows at the new end. Passing
        // size as both offset and old length makes each write an append.
        while (done < data.size()) {
            DWORD written = 0;
            FsStatus status = WriteObject(ctx(), &ref, &root, data.data() + done,
                                          DWORD(data.size()) - done, size, size, &written, nullptr,
                                          nullptr, STORE_MODE_IMMEDIATE, 1);
            ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED)
                << std::hex << status;
            size += written;
            done += written;
        }
        content.insert(content.end(), data.begin(), data.end());
    }
    // From 432 * B() to the end of the chunk there is room for 20 * B() shape entries of 4 bytes,
    // fewer than the 30 * B() appends.
    EXPECT_FALSE(SameId(Record(file_), firstRecord)) << "a renewal happened";
    DWORD measured = 0;
    ASSERT_EQ(ReadObjectSize(ctx(), &measured, &file_), STATUS_SUCCESS);
    EXPECT_EQ(measured, size);
    ObjectId data;
    ASSERT_EQ(ReadSlotEntry(ctx(), &data, &file_, SLOT_FILE_DATA), STATUS_SUCCESS);
    // The root can move as the tree is rewritten; the callback must have put the latest one into
    // the file's slot.
    EXPECT_TRUE(SameId(data, root));
    EXPECT_EQ(ReadData(root, 0, size, size, 1), content);
    // Drops what is held in RAM, so the size read next comes from flash.
    Remount();
    ASSERT_EQ(ReadObjectSize(ctx(), &measured, &file_), STATUS_SUCCESS);
    EXPECT_EQ(measured, size);
}

TEST_P(Limits, TreeCallbackRefusals) {
    ObjectRef data{file_, SLOT_FILE_DATA};
    ObjectRef record{file_, SLOT_FILE_RECORD};
    BYTE bad = 7;
    FragmentAddress root{2, 2};
    // The record slot takes neither a root nor a mark step. The slot type is judged before the
    // step, so the 7 in the second call is not what gets refused.
    EXPECT_EQ(OnNodeRelocated(ctx(), &record, &root, nullptr, nullptr, 0, 0), STATUS_BAD_SLOT_TYPE);
    EXPECT_EQ(OnNodeRelocated(ctx(), &record, nullptr, &bad, nullptr, 0, 0), STATUS_BAD_SLOT_TYPE);
    EXPECT_EQ(OnNodeRelocated(ctx(), &data, nullptr, &bad, nullptr, 0, 0), STATUS_BAD_MARK_STEP);
    EXPECT_EQ(OnNodeRelocated(ctx(), &data, nullptr, nullptr, &bad, 0, 0), STATUS_BAD_SHAPE_STEP);
    // Root and step in one call are an argument error, found before the step value is looked at:
    // the same 7 alone gave STATUS_BAD_MARK_STEP.
    EXPECT_EQ(OnNodeRelocated(ctx(), &data, &root, &bad, nullptr, 0, 0), STATUS_INVALID_ARGUMENT);
    ObjectId r = Record(file_);
    // 20 * B() is the first index past the log, and 4 is no valid state here or in FindShapeEntry.
    EXPECT_EQ(WriteStateSlot(ctx(), &r, 20 * B(), 0), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(WriteStateSlot(ctx(), &r, 0, 4), STATUS_INVALID_ARGUMENT);
    DWORD i = 0;
    EXPECT_EQ(FindShapeEntry(ctx(), &r, 4, &i), STATUS_INVALID_ARGUMENT);
}

TEST_P(Limits, MarkAndShapeStepsWalkTheirStates) {
    ObjectRef ref{file_, SLOT_FILE_DATA};
    ObjectId r = Record(file_);
    const DWORD mark = 32 * B(), shape = 432 * B();
    auto byteAt = [&](DWORD at) { return ReadChunk(r)[at]; };
    BYTE step = TREE_STEP_BEGIN;
    ASSERT_EQ(OnNodeRelocated(ctx(), &ref, nullptr, &step, nullptr, 0, 0), STATUS_SUCCESS);
    // A step moves an entry on by clearing two more bits, which flash can do without an erase: FF,
    // F3, C3.
    EXPECT_EQ(byteAt(mark), 0xF3);
    step = TREE_STEP_RECORD;
    ASSERT_EQ(OnNodeRelocated(ctx(), &ref, nullptr, &step, nullptr, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(byteAt(mark), 0xC3);
    step = TREE_STEP_BEGIN;
    ASSERT_EQ(OnNodeRelocated(ctx(), &ref, nullptr, nullptr, &step, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(byteAt(shape), 0xFC);
    step = TREE_STEP_RECORD;
    // Depth and size are stored at this step: depth 2, then 300 = 0x012C with the low byte first.
    // The DONE step passes zeros and they stay as they are.
    ASSERT_EQ(OnNodeRelocated(ctx(), &ref, nullptr, nullptr, &step, 300, 2), STATUS_SUCCESS);
    Bytes b = ReadChunk(r);
    EXPECT_EQ(Bytes(b.begin() + shape, b.begin() + shape + 4), (Bytes{0xF0, 2, 0x2C, 0x01}));
    step = TREE_STEP_DONE;
    ASSERT_EQ(OnNodeRelocated(ctx(), &ref, nullptr, nullptr, &step, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(byteAt(shape), 0xC0);
    WORD bytes = 0;
    BYTE depth = 0;
    ASSERT_EQ(ReadRecordState(ctx(), &bytes, &depth, &r), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 300);
    EXPECT_EQ(depth, 2);
    step = TREE_STEP_BEGIN;
    ASSERT_EQ(OnNodeRelocated(ctx(), &ref, nullptr, nullptr, &step, 0, 0), STATUS_SUCCESS);
    step = TREE_STEP_ABANDON;
    ASSERT_EQ(OnNodeRelocated(ctx(), &ref, nullptr, nullptr, &step, 0, 0), STATUS_SUCCESS);
    // Abandoning clears the top pair of bits instead, so FC becomes 3C. This is the second entry,
    // 4 bytes on.
    EXPECT_EQ(byteAt(shape + 4), 0x3C);
    ASSERT_EQ(PrepareValueRecord(ctx(), &file_), STATUS_SUCCESS);
    // The first mark byte is already used, so preparing the record begins the next one.
    EXPECT_EQ(byteAt(mark + 1), 0xFC);
}

TEST_P(Limits, FileWithoutDataIsEmpty) {
    DWORD size = 99;
    ASSERT_EQ(ReadObjectSize(ctx(), &size, &file_), STATUS_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(IsDirectoryHeader(ctx(), &file_), 0);
    EXPECT_EQ(IsDirectoryHeader(ctx(), &Root()), 1);
}

TEST_P(Limits, ClockFailureFailsCreation) {
    FILETIME t{1, 1};
    faults::Arm(faults::Point::TimeConversion);
    EXPECT_EQ(GetCurrentFileTime(&t), STATUS_FAILURE);
    // t began as 1, 1, so this shows that a failed call clears both halves.
    EXPECT_EQ(t.dwLowDateTime | t.dwHighDateTime, 0u);
    faults::Arm(faults::Point::TimeConversion);
    ObjectId none;
    EXPECT_EQ(Create(Root(), u"x", OBJECT_TYPE_FILE, &none), STATUS_FAILURE);
    // The failed creation leaves neither a directory entry nor a reservation behind.
    EXPECT_EQ(Resolve(u"\\x", nullptr, nullptr), STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(meta()->reservedFragments, 0u);
    ASSERT_EQ(GetCurrentFileTime(&t), STATUS_SUCCESS);
    EXPECT_EQ(Value(t), kStartFileTime);
    platform::clock::Advance(1500);  // 1.5 ms
    ASSERT_EQ(GetCurrentFileTime(&t), STATUS_SUCCESS);
    // 1.5 ms are 15000 steps of 100 ns; cut down to whole milliseconds that makes 10000.
    EXPECT_EQ(Value(t), kStartFileTime + 10000) << "milliseconds are what the system time holds";
}

TEST_P(Limits, CloseEngineMutexesReportsAFailedClose) {
    HANDLE kept = meta()->searchMutex;
    // Lets one close through and fails the second, the one for the search mutex. The fields still
    // go to null, so the handle has to be kept here to close it below.
    faults::Arm(faults::Point::CloseHandle, 1);
    EXPECT_EQ(CloseEngineMutexes(ctx()), STATUS_MUTEX_CLOSE_FAILED);
    EXPECT_EQ(meta()->openFilesMutex, nullptr);
    EXPECT_EQ(meta()->searchMutex, nullptr);
    EXPECT_EQ(meta()->reservationMutex, nullptr);
    EXPECT_EQ(meta()->engineOpen, 0);
    EXPECT_TRUE(CloseHandle(kept)) << "the failed close left it open";
    // The close set this field to null; a new mutex leaves the fixture one that can be waited on.
    meta()->reservationMutex = CreateMutexW(nullptr, FALSE, nullptr);
}

TEST_P(Limits, NamesOverTheLimitAreRefusedBeforeAnyWrite) {
    StoreStatistics before{}, after{};
    ASSERT_EQ(GetStoreStatistics(ctx(), &before), STATUS_SUCCESS);
    ObjectId none = kNoObject;
    std::u16string name257(257, u'x');
    EXPECT_EQ(Create(Root(), name257, OBJECT_TYPE_FILE, &none), STATUS_NAME_TOO_LONG);
    ASSERT_EQ(GetStoreStatistics(ctx(), &after), STATUS_SUCCESS);
    EXPECT_EQ(after.freeFragments, before.freeFragments);
    // 256 characters, or 512 bytes of UTF-16, are the longest name accepted, and it must come back
    // whole.
    std::u16string name256(256, u'y');
    ObjectId longest = MakeFile(Root(), name256);
    EXPECT_EQ(StoredName(longest), name256);
    ObjectId found;
    EXPECT_EQ(Resolve(u"\\" + name256, nullptr, &found), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(found, longest));
}

TEST_P(Limits, StoredNameLengthIsChecked) {
    // 600 bytes long, so 514 would fit: that refusal comes from the 512-byte limit, not from the
    // capacity.
    char16_t buffer[300];
    // A header as flash might hold it: odd, over 512 bytes, or over the
    // caller's capacity; nothing is copied.
    for (WORD bad : {WORD(7), WORD(514), WORD(0xFFFE)}) {
        ObjectId f;
        ASSERT_EQ(AllocateStoreFragment(ctx(), &f, nullptr, 0x80), STATUS_SUCCESS);
        Bytes h = ReadChunk(file_);
        // A good header with just its length changed, low byte first: 514 is stored as 02 02.
        h[22] = BYTE(bad);
        h[23] = BYTE(bad >> 8);
        ASSERT_EQ(UpdateObjectBytes(ctx(), h.data(), &f, 176, 0, Cm()), STATUS_SUCCESS);
        buffer[0] = u'!';
        EXPECT_EQ(ReadObjectName(ctx(), buffer, sizeof(buffer), &f, bad), STATUS_FILE_CORRUPT)
            << bad;
        EXPECT_EQ(buffer[0], u'!');
        DWORD hash = 0;
        // The hash is given no length and takes it from the header. The pattern * matches any
        // readable name, so false below means the name was refused.
        EXPECT_EQ(ObjectNameHash(ctx(), &f, &hash), STATUS_FILE_CORRUPT) << bad;
        EXPECT_FALSE(MatchWildcard(ctx(), &f, u"*"));
        ASSERT_EQ(DiscardFragment(ctx(), &f), STATUS_SUCCESS);
    }
    // The stored name is good here, 8 bytes for four characters; only the capacity of 4 bytes is
    // too small.
    EXPECT_EQ(ReadObjectName(ctx(), buffer, 4, &file_, 8), STATUS_FILE_CORRUPT) << "capacity";
    EXPECT_EQ(buffer[0], u'!');
}

INSTANTIATE_META(Limits);

}  // namespace
