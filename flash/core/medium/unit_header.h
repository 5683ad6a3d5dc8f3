// The unit header at the start of every erase unit: read and verify (with
// repair of a torn status word), write, logical number, status word, the
// partner records of a transfer, renewal and wipe. Units are physical.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "unit_format.h"
#include "volume_context.h"

// Clears both bits of every torn pair (01 or 10), so a torn step counts as done.
inline WORD RepairUnitStatusWord(WORD w) {
    WORD torn = WORD(((w ^ (w << 1)) & 0xAAAAu));
    return WORD(w & ~(torn | (torn >> 1)));
}

// 0xFFFF minus the sum of the bytes 0..29 of a header, in 16 bits.
WORD ComputeHeaderCheck(const UnitHeader* header);
// 0xFFFF minus the sum of the two bytes of a logical unit number.
WORD ComputeLogicalCheck(WORD logicalUnit);

// `statusWord` and `medium` may be null.
FsStatus ReadUnitHeader(VolumeContext* ctx, WORD unit, WORD* statusWord, MediumParameters* medium);
// Fills magic, version, the word at 6 and the header check of a copy of
// `header` and writes the fixed part (32 bytes).
FsStatus WriteUnitHeader(VolumeContext* ctx, WORD unit, const UnitHeader* header);
// `logicalUnit` null for the spare.
FsStatus WriteFormatHeader(VolumeContext* ctx, WORD unit, const WORD* logicalUnit,
                           const MediumParameters* medium);

FsStatus ReadLogicalUnit(VolumeContext* ctx, WORD unit, WORD* logicalUnit);
FsStatus WriteLogicalUnit(VolumeContext* ctx, WORD unit, WORD logicalUnit);
FsStatus CopyLogicalUnit(VolumeContext* ctx, WORD targetUnit, WORD sourceUnit);
FsStatus WriteUnitStatus(VolumeContext* ctx, WORD unit, WORD statusWord);

// The spare's {erase count, own number} at 44 of the source.
FsStatus WriteSpareRecord(VolumeContext* ctx, WORD spareUnit, WORD sourceUnit);
// The source's {erase count, own number} at 36 of the spare.
FsStatus WriteSourceRecord(VolumeContext* ctx, WORD spareUnit, WORD sourceUnit);
// The source gets the spare's fixed part, renumbered from the record at 36
// of the spare, its erase count one higher.
FsStatus RenewHeaderFromSourceRecord(VolumeContext* ctx, WORD spareUnit, WORD sourceUnit);
// The target gets the source's fixed part, renumbered from the record at 44
// of the source, its erase count one higher.
FsStatus RenewHeaderFromSpareRecord(VolumeContext* ctx, WORD targetUnit, WORD sourceUnit);

// Zeroes the magic before erasing, so a cut erase never leaves a valid header.
FsStatus WipeUnit(VolumeContext* ctx, WORD unit);
