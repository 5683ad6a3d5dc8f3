// Value records: append-only logs of times, size cuts, marks and the data
// tree's shape. A full log renews the record into a fresh fragment that
// carries the values in force.
#include <cstring>

#include "meta_io.h"
#include "object_header.h"
#include "repair.h"
#include "value_record.h"

namespace {

// Where the state bytes of one log lie in a record. Time and size logs keep their values in a
// separate array under the same index, marks have no value, and a shape entry packs state and
// value together.
struct LogPlace {
    DWORD states;  // offset of the state bytes
    DWORD count;
    DWORD stride;  // shape entries: 4 bytes each, state byte first
};

// A log that is none of the three named ones is taken as the shape log.
LogPlace Place(VolumeContext* ctx, BYTE log) {
    const ObjectLayout& l = Layout(ctx);
    switch (log) {
    case LOG_TIME: return {l.timeStates, l.timeCount, 1};
    case LOG_SIZE: return {l.sizeStates, l.sizeCount, 1};
    case LOG_MARK: return {l.markStates, l.markCount, 1};
    default: return {l.shapeEntries, l.shapeCount, 4};
    }
}

// The state test of a search by state; false for a state outside the tests.
bool StateTest(BYTE log, BYTE state, BYTE b, bool* known) {
    *known = true;
    bool shape = log == LOG_SHAPE;
    // State 3 exists for the shape log alone; for the other logs it falls to the default case and
    // is reported as unknown.
    if (shape && state == 3) return (b & 0x80) == 0;
    bool pass;
    switch (state) {
    case 0: pass = (b & 0x02) == 0 && (b & 0x08) != 0 && (b & 0x20) != 0; break;
    // State 1 is the entry in force. The first pair is not tested, so 0xF3 passes just as 0xF0
    // does, which lets CreateValueRecord skip the begin step.
    case 1: pass = (b & 0x08) == 0 && (b & 0x20) != 0; break;
    case 2: pass = (b & 0x20) == 0; break;
    default: *known = false; return false;
    }
    // Once bit 0x80 of a shape entry is cleared, the entry matches state 3 and no other: 0xCF
    // matches state 2, but 0x0F does not.
    return pass && (!shape || (b & 0x80) != 0);
}

FsStatus FindByState(VolumeContext* ctx, const ObjectId* record, BYTE log, BYTE state,
                     DWORD* index) {
    if (!MetaReady(ctx) || record == nullptr || index == nullptr) return STATUS_INVALID_ARGUMENT;
    bool known = true;
    // The byte 0xFF is a dummy: the call is made for the known flag, to refuse a bad state before
    // memory is taken or flash is read.
    StateTest(log, state, 0xFF, &known);
    if (!known) return STATUS_INVALID_ARGUMENT;
    LogPlace p = Place(ctx, log);
    BYTE* bytes = static_cast<BYTE*>(MetaAlloc(p.count * p.stride));
    if (bytes == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = ChunkRead(ctx, bytes, record, p.states, p.count * p.stride);
    if (status == STATUS_SUCCESS) {
        status = STATUS_NO_SUCH_ENTRY;
        // Entries are appended upwards, so the scan from the top yields the newest match. *index
        // stays as it was when nothing matches.
        for (DWORD i = p.count; i-- > 0;) {
            if (StateTest(log, state, bytes[i * p.stride], &known)) {
                *index = i;
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    MetaFree(bytes);
    return status;
}

// First free entry; a free state byte over a value that is not all ones is
// a damaged record.
FsStatus FindFree(VolumeContext* ctx, const ObjectId* record, BYTE log, DWORD* index) {
    if (!MetaReady(ctx) || record == nullptr || index == nullptr) return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    LogPlace p = Place(ctx, log);
    BYTE* bytes = static_cast<BYTE*>(MetaAlloc(p.count * p.stride));
    if (bytes == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = ChunkRead(ctx, bytes, record, p.states, p.count * p.stride);
    DWORD found = p.count;
    if (status == STATUS_SUCCESS) {
        for (DWORD i = 0; i < p.count; i++) {
            const BYTE* e = bytes + i * p.stride;
            if (!StateByteFree(e[0])) continue;
            // A shape entry with a free state but programmed value bytes is passed over and the
            // search goes on, whereas a time or size entry in that condition ends in
            // STATUS_FILE_CORRUPT below.
            if (log == LOG_SHAPE && !(e[1] == 0xFF && e[2] == 0xFF && e[3] == 0xFF)) continue;
            found = i;
            break;
        }
        status = found == p.count ? STATUS_NO_SUCH_ENTRY : STATUS_SUCCESS;
    }
    MetaFree(bytes);
    if (status != STATUS_SUCCESS) return status;
    if (log == LOG_TIME || log == LOG_SIZE) {
        BYTE value[sizeof(TimeEntry)];
        DWORD width = log == LOG_TIME ? sizeof(TimeEntry) : 4;
        // Values are found by the index of their state byte: size entry 3 lies at sizeValues + 12.
        DWORD at = log == LOG_TIME ? l.timeValues + found * width : l.sizeValues + found * width;
        status = ChunkRead(ctx, value, record, at, width);
        if (status != STATUS_SUCCESS) return status;
        // Programming can clear bits but not set them, so a new value laid over leftover zeros
        // would come out wrong.
        for (DWORD k = 0; k < width; k++)
            if (value[k] != 0xFF) return STATUS_FILE_CORRUPT;
    }
    *index = found;
    return STATUS_SUCCESS;
}

// The newest entry whose state byte is not free, its torn pairs completed
// on flash first.
FsStatus NewestUsed(VolumeContext* ctx, const ObjectId* record, BYTE log, BYTE* entry,
                    DWORD* index) {
    // Looks like a read but can program flash. The entry buffer must hold one stride, which is 1
    // byte for time, size and mark logs and 4 for shapes.
    if (!MetaReady(ctx) || record == nullptr || entry == nullptr) return STATUS_INVALID_ARGUMENT;
    LogPlace p = Place(ctx, log);
    BYTE* bytes = static_cast<BYTE*>(MetaAlloc(p.count * p.stride));
    if (bytes == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = ChunkRead(ctx, bytes, record, p.states, p.count * p.stride);
    DWORD found = p.count;
    for (DWORD i = p.count; status == STATUS_SUCCESS && i-- > 0;) {
        if (StateByteFree(bytes[i * p.stride])) continue;
        found = i;
        break;
    }
    if (status == STATUS_SUCCESS && found == p.count) status = STATUS_NO_SUCH_ENTRY;
    if (status == STATUS_SUCCESS) {
        BYTE* e = bytes + found * p.stride;
        BYTE whole = BYTE(ClearTornPairs(e[0]));
        // Flash is completed before the byte is handed out, so a caller that acts on the state
        // acts on what a later read will find. If programming fails, the status says so although
        // entry is filled.
        if (whole != e[0]) status = ProgramByte(ctx, record, p.states + found * p.stride, whole);
        e[0] = whole;
        std::memcpy(entry, e, p.stride);
        if (index != nullptr) *index = found;
    }
    MetaFree(bytes);
    return status;
}

// Any type other than a directory uses the file record list.
BYTE RecordSlotType(BYTE objectType) {
    return objectType == OBJECT_TYPE_DIRECTORY ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD;
}

}  // namespace

FsStatus FindTimeEntry(VolumeContext* ctx, const ObjectId* record, BYTE state, DWORD* index) {
    return FindByState(ctx, record, LOG_TIME, state, index);
}
FsStatus FindSizeEntry(VolumeContext* ctx, const ObjectId* record, BYTE state, DWORD* index) {
    return FindByState(ctx, record, LOG_SIZE, state, index);
}
FsStatus FindMarkEntry(VolumeContext* ctx, const ObjectId* record, BYTE state, DWORD* index) {
    return FindByState(ctx, record, LOG_MARK, state, index);
}
FsStatus FindShapeEntry(VolumeContext* ctx, const ObjectId* record, BYTE state, DWORD* index) {
    return FindByState(ctx, record, LOG_SHAPE, state, index);
}
FsStatus FindFreeTimeSlot(VolumeContext* ctx, const ObjectId* record, DWORD* index) {
    return FindFree(ctx, record, LOG_TIME, index);
}
FsStatus FindFreeSizeSlot(VolumeContext* ctx, const ObjectId* record, DWORD* index) {
    return FindFree(ctx, record, LOG_SIZE, index);
}
FsStatus FindFreeMarkSlot(VolumeContext* ctx, const ObjectId* record, DWORD* index) {
    return FindFree(ctx, record, LOG_MARK, index);
}
// The state slots are the shape log; an index found here is what WriteStateSlot expects.
FsStatus FindFreeStateSlot(VolumeContext* ctx, const ObjectId* record, DWORD* index) {
    return FindFree(ctx, record, LOG_SHAPE, index);
}

BYTE TimeStampEnabled(VolumeContext* ctx) {
    return ctx != nullptr && ctx->metadata != nullptr ? ctx->metadata->timeStampEnabled : 0;
}

// The fragment comes back uncommitted and no header names it yet, so the caller has to link it and
// call CommitValueRecord. *time is set even when time stamps are off; the time log then stays
// empty and ReadObjectTimes ends in STATUS_NO_SUCH_ENTRY.
FsStatus CreateValueRecord(VolumeContext* ctx, ObjectId* record, FILETIME* time) {
    if (!MetaReady(ctx) || record == nullptr || time == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId v;
    FsStatus status = AllocateMetaFragment(ctx, &v, nullptr, FRAGMENT_KIND_STORE);
    if (status != STATUS_SUCCESS) return status;
    status = GetCurrentFileTime(time);
    if (status == STATUS_SUCCESS && TimeStampEnabled(ctx)) {
        const ObjectLayout& l = Layout(ctx);
        TimeEntry entry;
        PutFileTime(entry.accessTime, *time);
        PutFileTime(entry.writeTime, *time);
        // The value goes before its state byte, so a failure in between leaves no entry in force
        // over a partial time.
        status = ChunkProgram(ctx, &entry, &v, l.timeValues, sizeof(entry));
        // In force at once: the record is not committed yet.
        if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &v, l.timeStates, PAIR1_MASK);
    }
    if (status != STATUS_SUCCESS) {
        DiscardFragment(ctx, &v);
        return status;
    }
    *record = v;
    return STATUS_SUCCESS;
}

FsStatus CommitValueRecord(VolumeContext* ctx, const ObjectId* record) {
    if (!MetaReady(ctx) || record == nullptr) return STATUS_INVALID_ARGUMENT;
    return CommitFragment(ctx, record);
}

FsStatus ReadValueRecordId(VolumeContext* ctx, ObjectId* record, const ObjectId* header) {
    if (!MetaReady(ctx) || record == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    // The type is needed because file and directory records have separate slot counts in the
    // header.
    BYTE type = 0;
    FsStatus status = ReadObjectType(ctx, &type, header);
    if (status != STATUS_SUCCESS) return status;
    return ReadSlotEntry(ctx, record, header, RecordSlotType(type));
}

// The image of a renewed record: entry 0 of each log holds what was in force.
static void BuildRenewedImage(VolumeContext* ctx, const BYTE* old, BYTE* image) {
    const ObjectLayout& l = Layout(ctx);
    bool known = true;
    // All ones is what erased flash holds, so whatever is not copied below stays free for later
    // appends.
    std::memset(image, 0xFF, l.chunk);
    // Just the newest time in force is carried. With the entry in force at index 2 it moves to
    // index 0, and a newer entry that was begun but not finished is dropped.
    for (DWORD i = l.timeCount; i-- > 0;) {
        if (!StateTest(LOG_TIME, 1, old[l.timeStates + i], &known)) continue;
        image[l.timeStates] = old[l.timeStates + i];
        std::memcpy(image + l.timeValues, old + l.timeValues + i * 16, 16);
        break;
    }
    // The newest used entry alone decides. In state 1 it is carried with its value, in state 0 its
    // state byte is carried alone, and in state 2 nothing is, even if an older entry is still in
    // state 1.
    for (DWORD i = l.sizeCount; i-- > 0;) {
        BYTE s = old[l.sizeStates + i];
        if (StateByteFree(s)) continue;
        bool recorded = StateTest(LOG_SIZE, 1, s, &known);
        if (recorded || StateTest(LOG_SIZE, 0, s, &known)) {
            image[l.sizeStates] = s;
            if (recorded) std::memcpy(image + l.sizeValues, old + l.sizeValues + i * 4, 4);
        }
        break;
    }
    // Marks follow the rule of sizes, without a value: a newest mark in state 2 is not carried,
    // and the log starts empty.
    for (DWORD i = l.markCount; i-- > 0;) {
        BYTE s = old[l.markStates + i];
        if (StateByteFree(s)) continue;
        if (StateTest(LOG_MARK, 0, s, &known) || StateTest(LOG_MARK, 1, s, &known))
            image[l.markStates] = s;
        break;
    }
    const BYTE* shapes = old + l.shapeEntries;
    // The value shapeCount stands for not found in both variables.
    DWORD done = l.shapeCount, lastUsed = l.shapeCount;
    for (DWORD i = l.shapeCount; i-- > 0;) {
        const BYTE* e = shapes + 4 * i;
        // All four bytes must be ones, so an entry whose value was programmed under a free state
        // still counts as used and is carried.
        bool free = StateByteFree(e[0]) && e[1] == 0xFF && e[2] == 0xFF && e[3] == 0xFF;
        if (!free && lastUsed == l.shapeCount) lastUsed = i;
        if (StateTest(LOG_SHAPE, 2, e[0], &known)) {
            done = i;
            break;
        }
    }
    DWORD next = 0;
    // The newest shape in state 2 gives the depth and last chunk size in force; a newer used entry
    // is an update still under way. With 5 in state 2 and 7 used last, they land in entries 0 and
    // 1 and entry 6 is dropped. If both are the same entry, it is copied once.
    if (done != l.shapeCount) std::memcpy(image + l.shapeEntries, shapes + 4 * done, 4), next = 1;
    if (lastUsed != l.shapeCount && (done == l.shapeCount || lastUsed > done))
        std::memcpy(image + l.shapeEntries + 4 * next, shapes + 4 * lastUsed, 4);
}

// The new record is fully programmed before the header names it, and the old one is discarded
// after that, so the header's list leads to a complete record throughout. Success is reported as
// STATUS_METADATA_CHANGED, and *record then holds the new id.
FsStatus RenewValueRecord(VolumeContext* ctx, ObjectId* record, const ObjectId* header) {
    if (!MetaReady(ctx) || record == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    BYTE type = 0;
    FsStatus status = ReadObjectType(ctx, &type, header);
    if (status != STATUS_SUCCESS) return status;
    // One buffer holds both chunks, the old one first and the image behind it, so freeing old
    // releases both.
    BYTE* old = static_cast<BYTE*>(MetaAlloc(2u * l.chunk));
    if (old == nullptr) return STATUS_NO_MEMORY;
    BYTE* image = old + l.chunk;
    status = ChunkRead(ctx, old, record, 0, l.chunk);
    ObjectId fresh = kNoObject;
    if (status == STATUS_SUCCESS) {
        BuildRenewedImage(ctx, old, image);
        status = AllocateMetaFragment(ctx, &fresh, record, FRAGMENT_KIND_STORE);
    }
    if (status == STATUS_SUCCESS) {
        status = ChunkProgram(ctx, image, &fresh, 0, l.chunk);
        if (status == STATUS_SUCCESS)
            status = WriteSlotEntry(ctx, header, &fresh, RecordSlotType(type), FALSE);
        // WriteSlotEntry reports an append as STATUS_METADATA_CHANGED, so a plain success here
        // does not show that the header names the new record.
        if (status == STATUS_SUCCESS) status = STATUS_FAILURE;
        // If the append failed, for example because the header's list is full, the new fragment is
        // given back and the old record stays in use.
        if (status != STATUS_METADATA_CHANGED) DiscardFragment(ctx, &fresh);
    }
    MetaFree(old);
    if (status != STATUS_METADATA_CHANGED) return status;
    status = DiscardFragment(ctx, record);
    if (status == STATUS_SUCCESS) status = CommitFragment(ctx, &fresh);
    if (status != STATUS_SUCCESS) return status;
    *record = fresh;
    return STATUS_METADATA_CHANGED;
}

// Begins a mark in the header's value record, renewing the record first if its mark log is full.
// STATUS_METADATA_CHANGED tells the caller that the record has moved and that an id read earlier
// is stale.
FsStatus PrepareValueRecord(VolumeContext* ctx, const ObjectId* header) {
    ObjectId record;
    FsStatus status = ReadValueRecordId(ctx, &record, header);
    if (status != STATUS_SUCCESS) return status;
    DWORD i = 0;
    bool renewed = false;
    status = FindFreeMarkSlot(ctx, &record, &i);
    if (status == STATUS_NO_SUCH_ENTRY) {
        status = RenewValueRecord(ctx, &record, header);
        if (status != STATUS_METADATA_CHANGED) return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
        renewed = true;
        // The search is repeated in the new record, whose id RenewValueRecord has put into record.
        // At most one mark was carried over, in entry 0.
        status = FindFreeMarkSlot(ctx, &record, &i);
    }
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, Layout(ctx).markStates + i, PAIR0_MASK);
    if (status != STATUS_SUCCESS) return status;
    return renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

FsStatus ReadObjectTimes(VolumeContext* ctx, ObjectTimes* times, const ObjectId* header) {
    if (times == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId record;
    FsStatus status = ReadValueRecordId(ctx, &record, header);
    DWORD i = 0;
    // State 1 is the newest time in force. An update that was begun and cut off is skipped, and
    // *times is left alone unless each step succeeds.
    if (status == STATUS_SUCCESS) status = FindTimeEntry(ctx, &record, 1, &i);
    TimeEntry e;
    if (status == STATUS_SUCCESS)
        status = ChunkRead(ctx, &e, &record, Layout(ctx).timeValues + i * sizeof(e), sizeof(e));
    if (status != STATUS_SUCCESS) return status;
    times->accessTime = GetFileTime(e.accessTime);
    times->writeTime = GetFileTime(e.writeTime);
    return STATUS_SUCCESS;
}

FsStatus WriteObjectTimes(VolumeContext* ctx, const ObjectTimes* times, const ObjectId* header,
                          BOOL both) {
    if (times == nullptr) return STATUS_INVALID_ARGUMENT;
    ObjectId record;
    FsStatus status = ReadValueRecordId(ctx, &record, header);
    if (status != STATUS_SUCCESS) return status;
    // Flash holds the access time first, then the write time.
    TimeEntry entry;
    PutFileTime(entry.accessTime, times->accessTime);
    PutFileTime(entry.writeTime, times->writeTime);
    // With both false, the write time passed in is ignored and the one in force is written again.
    // That needs an entry in force; without one the call ends in STATUS_NO_SUCH_ENTRY before
    // anything is programmed.
    if (!both) {
        ObjectTimes current;
        status = ReadObjectTimes(ctx, &current, header);
        if (status != STATUS_SUCCESS) return status;
        PutFileTime(entry.writeTime, current.writeTime);
    }
    DWORD i = 0;
    bool renewed = false;
    status = FindFreeTimeSlot(ctx, &record, &i);
    if (status == STATUS_NO_SUCH_ENTRY) {
        status = RenewValueRecord(ctx, &record, header);
        if (status != STATUS_METADATA_CHANGED) return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
        renewed = true;
        status = FindFreeTimeSlot(ctx, &record, &i);
    }
    const ObjectLayout& l = Layout(ctx);
    // The steps are begin, value, in force. Until the last one the previous entry is still what
    // ReadObjectTimes finds, and RepairTimeLog can give up an entry left at the first.
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, l.timeStates + i, PAIR0_MASK);
    if (status == STATUS_SUCCESS)
        status = ChunkProgram(ctx, &entry, &record, l.timeValues + i * sizeof(entry), sizeof(entry));
    if (status == STATUS_SUCCESS) status = ProgramByte(ctx, &record, l.timeStates + i, PAIR1_MASK);
    if (status != STATUS_SUCCESS) return status;
    return renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

// Step n programs pair n of the state byte of one shape entry, so callers advance an entry by
// calling with rising steps.
FsStatus WriteStateSlot(VolumeContext* ctx, const ObjectId* record, DWORD index, BYTE step) {
    if (!MetaReady(ctx) || record == nullptr) return STATUS_INVALID_ARGUMENT;
    static const BYTE kMasks[4] = {PAIR0_MASK, PAIR1_MASK, PAIR2_MASK, PAIR3_MASK};
    if (index >= Layout(ctx).shapeCount || step > 3) return STATUS_INVALID_ARGUMENT;
    // The ones in the last three bytes leave the entry's value as it is on flash.
    BYTE bytes[4] = {kMasks[step], 0xFF, 0xFF, 0xFF};
    return ChunkProgram(ctx, bytes, record, Layout(ctx).shapeEntries + 4 * index, 4);
}

FsStatus ReadRecordState(VolumeContext* ctx, WORD* lastChunkBytes, BYTE* depth,
                         const ObjectId* record) {
    if (lastChunkBytes == nullptr || depth == nullptr) return STATUS_INVALID_ARGUMENT;
    DWORD i = 0;
    FsStatus status = FindShapeEntry(ctx, record, 2, &i);
    *lastChunkBytes = 0;
    *depth = 0;
    // A record with no shape in state 2 is not an error: depth and last chunk size are reported as
    // 0.
    if (status == STATUS_NO_SUCH_ENTRY) return STATUS_SUCCESS;
    ShapeEntry e;
    if (status == STATUS_SUCCESS)
        status = ChunkRead(ctx, &e, record, Layout(ctx).shapeEntries + 4 * i, sizeof(e));
    if (status != STATUS_SUCCESS) return status;
    *lastChunkBytes = e.lastChunkBytes;
    *depth = e.depth;
    return STATUS_SUCCESS;
}

FsStatus ReadObjectSize(VolumeContext* ctx, DWORD* size, const ObjectId* header) {
    if (!MetaReady(ctx) || size == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    BYTE type = 0;
    FsStatus status = ReadObjectType(ctx, &type, header);
    if (status != STATUS_SUCCESS) return status;
    bool file = type == OBJECT_TYPE_FILE;
    ObjectId data;
    *size = 0;
    status = ReadSlotEntry(ctx, &data, header, file ? SLOT_FILE_DATA : SLOT_DIRECTORY_DATA);
    // Without a data object a file is empty, and so is a directory.
    if (status == STATUS_NO_SUCH_ENTRY) return STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) return status;
    ObjectId record;
    // Once a data object exists the record is required. Its absence passes STATUS_NO_SUCH_ENTRY to
    // the caller, whereas absent data simply means size 0.
    status = ReadSlotEntry(ctx, &record, header, RecordSlotType(type));
    WORD bytes = 0;
    BYTE depth = 0;
    if (status == STATUS_SUCCESS) status = ReadRecordState(ctx, &bytes, &depth, &record);
    if (status != STATUS_SUCCESS) return status;
    return MeasureObject(ctx, size, data, depth, bytes, file ? 1 : 0);
}

// A header that cannot be read also gives 0, so the result does not tell a file from a failed
// read.
BYTE IsDirectoryHeader(VolumeContext* ctx, const ObjectId* header) {
    BYTE type = 0;
    return ReadObjectType(ctx, &type, header) == STATUS_SUCCESS && type == OBJECT_TYPE_DIRECTORY;
}

FsStatus ReadDirectoryData(VolumeContext* ctx, const ObjectId* header, ObjectId* data,
                           DWORD* size) {
    // An empty directory is reported as success with a none id and size 0, so callers must test
    // the id before using it.
    FsStatus status = ReadSlotEntry(ctx, data, header, SLOT_DIRECTORY_DATA);
    if (status == STATUS_NO_SUCH_ENTRY) {
        *data = kNoObject;
        *size = 0;
        return STATUS_SUCCESS;
    }
    if (status != STATUS_SUCCESS) return status;
    return ReadObjectSize(ctx, size, header);
}

// Goes through NewestUsed, so torn pairs of the newest mark are completed on flash as part of the
// call. An unused log gives STATUS_NO_SUCH_ENTRY.
FsStatus NewestMarkByte(VolumeContext* ctx, const ObjectId* record, BYTE* state, DWORD* index) {
    return NewestUsed(ctx, record, LOG_MARK, state, index);
}

FsStatus NewestSizeByte(VolumeContext* ctx, const ObjectId* record, BYTE* state, DWORD* index) {
    return NewestUsed(ctx, record, LOG_SIZE, state, index);
}

FsStatus NewestShapeEntry(VolumeContext* ctx, const ObjectId* record, ShapeEntry* entry,
                          DWORD* index) {
    // NewestUsed copies one shape stride of 4 bytes, so ShapeEntry must be at least that large.
    // The local copy keeps *entry unchanged on failure.
    BYTE bytes[sizeof(ShapeEntry)];
    if (entry == nullptr) return STATUS_INVALID_ARGUMENT;
    FsStatus status = NewestUsed(ctx, record, LOG_SHAPE, bytes, index);
    if (status == STATUS_SUCCESS) std::memcpy(entry, bytes, sizeof(bytes));
    return status;
}

FsStatus RepairTimeLog(VolumeContext* ctx, const ObjectId* record) {
    BYTE state = 0;
    DWORD index = 0;
    // Torn pairs are completed first, so the test below sees a settled state. An empty time log
    // returns STATUS_NO_SUCH_ENTRY, which callers have to expect.
    FsStatus status = NewestUsed(ctx, record, LOG_TIME, &state, &index);
    if (status != STATUS_SUCCESS) return status;
    // Begun and never in force: given up, the entry before stays in force.
    bool known = true;
    if (!StateTest(LOG_TIME, 0, state, &known)) return STATUS_SUCCESS;
    // A state of 0xFC matches state 0 and is given up; 0xF0 is in force and was left alone above.
    // Once given up, the entry is neither free nor in force, so later appends use the next index.
    return ProgramByte(ctx, record, Layout(ctx).timeStates + index, PAIR2_MASK);
}
