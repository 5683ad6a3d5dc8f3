// The volume's object layout: where each list and log sits in a metadata
// chunk of Cm bytes (b = Cm / 512).
#include "meta_io.h"
#include "object_header.h"

// Scales the list offsets and counts by the number of 512-byte units in a chunk and stores them in
// one assignment, so a refused chunk size leaves the earlier layout untouched. The limits keep b
// between 1 and 64, where 432 * b is at most 27648 and fits a WORD.
FsStatus ComputeObjectLayout(VolumeContext* ctx, DWORD chunk) {
    if (ctx == nullptr || ctx->metadata == nullptr) return STATUS_INVALID_ARGUMENT;
    if (chunk < 512 || chunk > 0x8000) return STATUS_BAD_CHUNK_SIZE;
    WORD b = WORD(chunk >> 9);
    ObjectLayout l;
    l.chunk = WORD(chunk);
    l.b = b;
    l.dataSlots = OBJECT_HEADER_SIZE;
    l.dataSlotCount = WORD(24 * b);
    l.recordSlots = WORD(OBJECT_HEADER_SIZE + 192 * b);
    l.fileRecordSlotCount = WORD(16 * b);
    l.dirRecordSlotCount = WORD(18 * b);
    l.extraSlots = WORD(OBJECT_HEADER_SIZE + 320 * b);
    l.extraSlotCount = WORD(2 * b);
    // A directory's record list has 18b slots against a file's 16b and runs over the file's extra
    // slots, so its own extra slots start 16b bytes later.
    l.dirExtraSlots = WORD(OBJECT_HEADER_SIZE + 336 * b);
    l.timeStates = 0;
    l.timeCount = WORD(20 * b);
    l.timeValues = WORD(64 * b);
    l.sizeStates = WORD(20 * b);
    l.sizeCount = WORD(12 * b);
    l.sizeValues = WORD(384 * b);
    l.markStates = WORD(32 * b);
    l.markCount = WORD(32 * b);
    l.shapeEntries = WORD(432 * b);
    l.shapeCount = WORD(20 * b);
    l.entriesPerChunk = WORD(32 * b);
    l.copiesPerChunk = WORD(16 * b);
    l.copyOffset = WORD(384 * b);
    l.stateBytes = 0;
    l.stateCount = WORD(96 * b);
    l.stateValues = WORD(96 * b);
    ctx->metadata->layout = l;
    return STATUS_SUCCESS;
}
