// Unit header reads and writes.
#include "unit_header.h"

#include <cstring>

#include "flash_region.h"

// Reads, checks and writes the header of a physical erase unit through two helpers that add the
// header offset. The fixed part carries a byte-sum check, while the logical number has a check
// word of its own, so it can be written later or copied alone. For a transfer, the two units can
// hold each other's erase count and number as partner records. RenewHeader builds a fresh header
// from such a record once an erase has taken the old one, so the record has to be written before
// that erase.
WORD ComputeHeaderCheck(const UnitHeader* header) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(header);
    WORD sum = 0;
    for (DWORD i = 0; i < UNIT_HEADER_CHECKED_SIZE; i++) sum = WORD(sum + bytes[i]);
    return WORD(0xFFFFu - sum);
}

WORD ComputeLogicalCheck(WORD logicalUnit) {
    // The two bytes are added as numbers: 0x0102 gives 0xFFFF - 3 = 0xFFFC, and unit 0 gives
    // 0xFFFF.
    return WORD(0xFFFFu - ((logicalUnit & 0xFFu) + (logicalUnit >> 8)));
}

static FsStatus ReadHeaderBytes(VolumeContext* ctx, WORD unit, WORD offset, WORD length, void* out) {
    return ReadUnitData(ctx, unit, ctx->headerOffset, offset, length, out, FALSE);
}

static FsStatus WriteHeaderBytes(VolumeContext* ctx, WORD unit, WORD offset, WORD length,
                                 const void* data) {
    return WriteUnitData(ctx, unit, ctx->headerOffset, offset, length, data, FALSE);
}

// Magic, header check and own number: what makes the fixed part usable.
static bool FixedPartValid(const UnitHeader* header, WORD unit) {
    return header->magic == UNIT_MAGIC && header->headerCheck == ComputeHeaderCheck(header) &&
           header->ownUnit == unit;
}

static bool LogicalPartValid(const UnitHeader* header) {
    // WriteFormatHeader leaves a spare without a number, so a blank number with a blank check
    // passes; the sum of its bytes would demand another check value.
    if (header->logicalUnit == UNIT_NONE && header->logicalCheck == 0xFFFFu) return true;
    return header->logicalCheck == ComputeLogicalCheck(header->logicalUnit);
}

FsStatus ReadUnitHeader(VolumeContext* ctx, WORD unit, WORD* statusWord, MediumParameters* medium) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitHeader header;
    FsStatus status = ReadHeaderBytes(ctx, unit, 0, UNIT_HEADER_SIZE, &header);
    if (status != STATUS_SUCCESS) return status;

    // This read can write to the flash: a torn pair is settled in the unit before anything else is
    // checked. With 0xFFFD the lowest pair is 01, so the word becomes 0xFFFC and is written back.
    WORD repaired = RepairUnitStatusWord(header.statusWord);
    if (repaired != header.statusWord) {
        status = WriteUnitStatus(ctx, unit, repaired);
        if (status != STATUS_SUCCESS) return status;
        // The local copy follows the flash, so the caller gets the repaired word.
        header.statusWord = repaired;
    }
    if (header.magic != UNIT_MAGIC || header.headerCheck != ComputeHeaderCheck(&header))
        return STATUS_BAD_UNIT_HEADER;
    if (!LogicalPartValid(&header)) return STATUS_BAD_UNIT_HEADER;
    if (header.ownUnit != unit) return STATUS_BAD_UNIT_HEADER;

    // The outputs are set only after every check has passed; on an error they keep what the caller
    // had in them.
    if (statusWord != nullptr) *statusWord = header.statusWord;
    if (medium != nullptr) *medium = header.medium;
    return STATUS_SUCCESS;
}

FsStatus WriteUnitHeader(VolumeContext* ctx, WORD unit, const UnitHeader* header) {
    if (ctx == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    // Works on a copy, so the caller's header stays as it was.
    UnitHeader fixed = *header;
    fixed.magic = UNIT_MAGIC;
    fixed.version = UNIT_FORMAT_VERSION;
    fixed.reserved6 = 0xFFFFu;
    // Computed last, because the sum has to cover the values just filled in.
    fixed.headerCheck = ComputeHeaderCheck(&fixed);
    return WriteHeaderBytes(ctx, unit, 0, UNIT_HEADER_FIXED_SIZE, &fixed);
}

FsStatus WriteFormatHeader(VolumeContext* ctx, WORD unit, const WORD* logicalUnit,
                           const MediumParameters* medium) {
    if (ctx == nullptr || medium == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitHeader header;
    // Fields that are not set below stay all ones, as in erased flash.
    memset(&header, 0xFF, sizeof(header));
    header.medium = *medium;
    header.eraseCount = 0;
    header.ownUnit = unit;
    FsStatus status = WriteUnitHeader(ctx, unit, &header);
    // The number goes on only after the fixed part is written; for a spare the work ends here.
    if (status != STATUS_SUCCESS || logicalUnit == nullptr) return status;
    return WriteLogicalUnit(ctx, unit, *logicalUnit);
}

FsStatus ReadLogicalUnit(VolumeContext* ctx, WORD unit, WORD* logicalUnit) {
    if (ctx == nullptr || logicalUnit == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD field[2];
    FsStatus status = ReadHeaderBytes(ctx, unit, UNIT_HEADER_LOGICAL_OFFSET, sizeof(field), field);
    // The check word is read along but compared only in ReadUnitHeader, so callers should have had
    // the header verified there.
    if (status == STATUS_SUCCESS) *logicalUnit = field[0];
    return status;
}

FsStatus WriteLogicalUnit(VolumeContext* ctx, WORD unit, WORD logicalUnit) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD field[2] = {logicalUnit, ComputeLogicalCheck(logicalUnit)};
    return WriteHeaderBytes(ctx, unit, UNIT_HEADER_LOGICAL_OFFSET, sizeof(field), field);
}

FsStatus CopyLogicalUnit(VolumeContext* ctx, WORD targetUnit, WORD sourceUnit) {
    WORD logicalUnit = UNIT_NONE;
    FsStatus status = ReadLogicalUnit(ctx, sourceUnit, &logicalUnit);
    if (status != STATUS_SUCCESS) return status;
    // The check is computed anew from the number, not carried over from the source.
    return WriteLogicalUnit(ctx, targetUnit, logicalUnit);
}

FsStatus WriteUnitStatus(VolumeContext* ctx, WORD unit, WORD statusWord) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    return WriteHeaderBytes(ctx, unit, UNIT_HEADER_STATUS_OFFSET, sizeof(statusWord), &statusWord);
}

// {erase count, own number} of a unit as its header holds them.
static FsStatus ReadPartnerOf(VolumeContext* ctx, WORD unit, PartnerRecord* record) {
    // Erase count (4 bytes) and own number (2 bytes) lie side by side in the header, so one read
    // gets both.
    BYTE bytes[6];
    FsStatus status =
        ReadHeaderBytes(ctx, unit, UNIT_HEADER_ERASE_COUNT_OFFSET, sizeof(bytes), bytes);
    if (status != STATUS_SUCCESS) return status;
    memcpy(&record->eraseCount, bytes, 4);
    memcpy(&record->physicalUnit, bytes + 4, 2);
    // All ones leave these bits unprogrammed.
    record->reserved = 0xFFFFu;
    return STATUS_SUCCESS;
}

static FsStatus WritePartnerRecord(VolumeContext* ctx, WORD fromUnit, WORD intoUnit, WORD offset) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    PartnerRecord record;
    FsStatus status = ReadPartnerOf(ctx, fromUnit, &record);
    if (status != STATUS_SUCCESS) return status;
    // Only the record's own bytes in `intoUnit` are written; the rest of that header is left
    // alone.
    return WriteHeaderBytes(ctx, intoUnit, offset, sizeof(record), &record);
}

FsStatus WriteSpareRecord(VolumeContext* ctx, WORD spareUnit, WORD sourceUnit) {
    return WritePartnerRecord(ctx, spareUnit, sourceUnit, UNIT_HEADER_SPARE_RECORD_OFFSET);
}

FsStatus WriteSourceRecord(VolumeContext* ctx, WORD spareUnit, WORD sourceUnit) {
    return WritePartnerRecord(ctx, sourceUnit, spareUnit, UNIT_HEADER_SOURCE_RECORD_OFFSET);
}

// Writes into `target` the fixed part of `from`, numbered and counted from a
// partner record of `from`. The record must name the target: an unwritten or
// damaged one would give the target a header that names another unit.
static FsStatus RenewHeader(VolumeContext* ctx, WORD from, WORD target, bool sourceRecord) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    UnitHeader header;
    FsStatus status = ReadHeaderBytes(ctx, from, 0, UNIT_HEADER_SIZE, &header);
    if (status != STATUS_SUCCESS) return status;
    // The logical part is not checked, since a spare may have no number yet.
    if (!FixedPartValid(&header, from)) return STATUS_BAD_UNIT_HEADER;
    const PartnerRecord& record = sourceRecord ? header.sourceRecord : header.spareRecord;
    if (record.physicalUnit != target) return STATUS_BAD_UNIT_HEADER;
    // The renewed unit has been through one more erase than its record says: a record with 7 gives
    // a header with 8.
    header.eraseCount = record.eraseCount + 1;
    header.ownUnit = record.physicalUnit;
    // Only the fixed part is written. The logical number does not come along and needs
    // CopyLogicalUnit or WriteLogicalUnit.
    return WriteUnitHeader(ctx, target, &header);
}

FsStatus RenewHeaderFromSourceRecord(VolumeContext* ctx, WORD spareUnit, WORD sourceUnit) {
    return RenewHeader(ctx, spareUnit, sourceUnit, true);
}

FsStatus RenewHeaderFromSpareRecord(VolumeContext* ctx, WORD targetUnit, WORD sourceUnit) {
    return RenewHeader(ctx, sourceUnit, targetUnit, false);
}

FsStatus WipeUnit(VolumeContext* ctx, WORD unit) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    static const BYTE kZeros[4] = {0, 0, 0, 0};
    // Zeros can be programmed over any content without an erase, as programming only clears bits.
    FsStatus status = WriteHeaderBytes(ctx, unit, 0, sizeof(kZeros), kZeros);
    // Without the zeroed magic the erase is not started, since a cut could then leave a header
    // that still passes.
    if (status != STATUS_SUCCESS) return status;
    return EraseUnit(ctx, unit);
}
