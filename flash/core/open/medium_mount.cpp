// Classification of the unit headers at mount.
#include "medium_mount.h"

#include <cstring>

#include "flash_region.h"
#include "fragment_status.h"
#include "medium_rules.h"
#include "reclaim.h"
#include "unit_header.h"
#include "unit_table.h"
#include "unit_transfer.h"
#include "unit_view.h"

struct MountJudgement {
    const MediumParameters* medium;  // of the first usable header
    bool consistent;
    bool transfer;
    WORD spare, spareWord;    // transfer candidates
    WORD source, sourceWord;
};

static bool SameMedium(const MediumParameters* a, const MediumParameters* b) {
    return memcmp(a, b, sizeof(MediumParameters)) == 0;
}

// Marks a logical number as held; false when it is out of range or taken.
static bool Claim(BYTE* seen, WORD logicalUnit, WORD dataUnits) {
    if (logicalUnit >= dataUnits) return false;
    BYTE bit = BYTE(1u << (logicalUnit % 8u));
    if ((seen[logicalUnit / 8u] & bit) != 0) return false;
    seen[logicalUnit / 8u] = BYTE(seen[logicalUnit / 8u] | bit);
    return true;
}

static bool RecordErased(const PartnerRecord* r) {
    const BYTE* b = reinterpret_cast<const BYTE*>(r);
    for (size_t i = 0; i < sizeof(*r); i++)
        if (b[i] != 0xFFu) return false;
    return true;
}

// The partner records are written only inside a transfer: a unit in use
// may keep the record of the unit it was copied from, a spare keeps none.
// Any other bytes there were never written by a transfer, and the next
// one would program over them.
static bool RecordsFit(const UnitView* v) {
    if (!v->readable || v->header.reserved52 != 0xFFFFu) return !v->readable;
    if (v->statusWord == UNIT_STATUS_IN_USE) return RecordErased(&v->header.spareRecord);
    if (v->statusWord == UNIT_STATUS_SPARE)
        return RecordErased(&v->header.spareRecord) && RecordErased(&v->header.sourceRecord);
    return true;
}

// What the status words of all units show.
struct UnitCensus {
    bool consistent = true;
    WORD spareSide = 0, unreadable = 0, inTransfer = 0;
    WORD spare = UNIT_NONE, spareWord = 0;  // transfer candidates
    WORD source = UNIT_NONE, sourceWord = 0;
};

// Counts every unit by its status word and claims the logical numbers of the
// units in use.
static void TakeCensus(const UnitView* views, WORD count, const MediumParameters* medium,
                       BYTE* seen, UnitCensus* c) {
    const WORD dataUnits = WORD(count - 1);
    for (WORD u = 0; u < count; u++) {
        const UnitView* v = &views[u];
        if (v->readable && !SameMedium(&v->header.medium, medium)) c->consistent = false;
        if (!RecordsFit(v)) c->consistent = false;
        WORD word = v->statusWord;  // UNIT_STATUS_BLANK when unreadable
        WORD logical = v->header.logicalUnit;
        if (!v->readable) c->unreadable++;
        switch (word) {
        case UNIT_STATUS_IN_USE:
            if (!Claim(seen, logical, dataUnits)) c->consistent = false;
            break;
        case UNIT_STATUS_SPARE:
        case UNIT_STATUS_BLANK:
            // A spare never carries a logical number; a data unit whose
            // format write was cut may look like one.
            if (word == UNIT_STATUS_SPARE && logical != UNIT_NONE) c->consistent = false;
            c->spareSide++;
            if (word == UNIT_STATUS_BLANK) c->inTransfer++;
            if (c->spare == UNIT_NONE) c->spare = u, c->spareWord = word;
            if (c->source == UNIT_NONE) c->source = u, c->sourceWord = word;
            break;
        case UNIT_STATUS_SPARE_COPYING:
        case UNIT_STATUS_SPARE_COPIED:
        case UNIT_STATUS_SPARE_WIPING:
            c->spareSide++;
            c->inTransfer++;
            c->spare = u, c->spareWord = word;
            break;
        case UNIT_STATUS_SPARE_WIPED:
            c->inTransfer++;
            c->spare = u, c->spareWord = word;
            break;
        case UNIT_STATUS_SOURCE_STARTED:
        case UNIT_STATUS_SOURCE_MARKED:
            c->inTransfer++;
            c->source = u, c->sourceWord = word;
            break;
        default:
            // Only the format programs several pairs at once (0xFFFF to
            // 0xF000); a word outside the set is such a write, cut.
            c->consistent = false;
            break;
        }
    }
}

// An unfinished transfer must be one that the partner records confirm; the
// unit it moves holds its logical number.
static FsStatus CheckTransfer(VolumeContext* ctx, BYTE* seen, UnitCensus* c) {
    const WORD dataUnits = WORD(ctx->region.unitCount - 1);
    if (c->inTransfer > 2 || c->spare == UNIT_NONE || c->source == UNIT_NONE ||
        c->spare == c->source) {
        c->consistent = false;
        return STATUS_SUCCESS;
    }
    ResumePlan plan;
    FsStatus status = PlanResume(ctx, c->spare, c->spareWord, c->source, c->sourceWord, &plan);
    if (status == STATUS_BAD_UNIT_HEADER) {
        c->consistent = false;
        return STATUS_SUCCESS;
    }
    if (status != STATUS_SUCCESS) return status;
    if (!Claim(seen, plan.logicalUnit, dataUnits)) c->consistent = false;
    return STATUS_SUCCESS;
}

// The classification of every unit, then the checks that the units form one
// medium: every logical number held once, and at most one transfer that the
// partner records confirm.
static FsStatus Judge(VolumeContext* ctx, const UnitView* views, BYTE* seen, MountJudgement* j) {
    const WORD count = ctx->region.unitCount;
    const WORD dataUnits = WORD(count - 1);
    j->medium = nullptr;
    for (WORD u = 0; u < count && j->medium == nullptr; u++)
        if (views[u].readable && MediumParametersUsable(ctx, &views[u].header.medium))
            j->medium = &views[u].header.medium;
    if (j->medium == nullptr) return STATUS_MEDIUM_UNRECOGNISED;

    UnitCensus c;
    TakeCensus(views, count, j->medium, seen, &c);
    if (c.unreadable > 1 || (c.spareSide != 1 && c.unreadable != 1)) c.consistent = false;
    j->transfer = c.inTransfer != 0;
    if (j->transfer) {
        FsStatus status = CheckTransfer(ctx, seen, &c);
        if (status != STATUS_SUCCESS) return status;
    }
    for (WORD l = 0; l < dataUnits && c.consistent; l++)
        if ((seen[l / 8u] & (1u << (l % 8u))) == 0) c.consistent = false;
    j->consistent = c.consistent;
    j->spare = c.spare, j->spareWord = c.spareWord;
    j->source = c.source, j->sourceWord = c.sourceWord;
    return STATUS_SUCCESS;
}

// Whether any fragment status byte of any unit was ever programmed: an
// inconsistent medium that holds nothing is an interrupted format and may be
// formatted again; one that holds fragments is refused as damaged.
static FsStatus HoldsFragments(VolumeContext* ctx, const MediumParameters* medium, bool* holds) {
    *holds = false;
    WORD n = medium->fragmentsPerUnit;
    BYTE* bytes = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, n));
    if (bytes == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = STATUS_SUCCESS;
    for (WORD u = 0; u < ctx->region.unitCount && status == STATUS_SUCCESS && !*holds; u++) {
        status = ReadUnitData(ctx, u, medium->fragmentSize / 2u, 0, n, bytes, FALSE);
        for (WORD i = 0; i < n && status == STATUS_SUCCESS; i++)
            if (bytes[i] != 0xFFu) *holds = true;
    }
    LocalFree(bytes);
    return status;
}

// Writes of the mount, once the medium is judged sound.
static FsStatus RepairAndResume(VolumeContext* ctx, const UnitView* views,
                                const MountJudgement* j) {
    FsStatus status = STATUS_SUCCESS;
    for (WORD u = 0; u < ctx->region.unitCount && status == STATUS_SUCCESS; u++)
        if (views[u].readable && views[u].rawStatusWord != views[u].statusWord)
            status = WriteUnitStatus(ctx, u, views[u].statusWord);
    if (status != STATUS_SUCCESS || !j->transfer) return status;
    const MediumParameters* m = &ctx->medium;
    status = SetFragmentLayout(ctx, m->fragmentSize);
    if (status == STATUS_SUCCESS)
        status = UnitTableInit(ctx, m->unitCount, m->fragmentsPerUnit, m->overhead);
    if (status == STATUS_SUCCESS) status = InitReclaim(ctx, nullptr, FALSE);
    if (status == STATUS_SUCCESS)
        status = ResumeTransfer(ctx, j->spare, j->spareWord, j->source, j->sourceWord);
    return status;
}

// An unfinished transfer left for later: nothing is written, and each unit
// keeps the logical number of what it holds whole. Before the end of the copy
// that is the source; from then on the spare, and the source (being wiped)
// takes the spare's place.
static FsStatus LeaveTransfer(VolumeContext* ctx, const MountJudgement* j, WORD* logicalOf) {
    ResumePlan plan;
    FsStatus status = PlanResume(ctx, j->spare, j->spareWord, j->source, j->sourceWord, &plan);
    if (status != STATUS_SUCCESS) return status;
    const bool copied = plan.phase >= TRANSFER_WIPE_SOURCE;
    logicalOf[j->source] = copied ? UNIT_NONE : plan.logicalUnit;
    logicalOf[j->spare] = copied ? plan.logicalUnit : UNIT_NONE;
    ctx->reclaim.pendingSpare = j->spare;
    ctx->reclaim.pendingSource = j->source;
    return STATUS_SUCCESS;
}

FsStatus MountMedium(VolumeContext* ctx, MediumParameters* medium, WORD* logicalOf, BOOL deferTransfer) {
    if (ctx == nullptr || medium == nullptr || logicalOf == nullptr) return STATUS_INVALID_ARGUMENT;
    const WORD count = ctx->region.unitCount;
    if (count < 2) return STATUS_MEDIUM_UNRECOGNISED;
    auto* views = static_cast<UnitView*>(LocalAlloc(LMEM_FIXED, UINT(count) * sizeof(UnitView)));
    BYTE* seen = static_cast<BYTE*>(LocalAlloc(LPTR, count / 8u + 1u));
    FsStatus status = (views == nullptr || seen == nullptr) ? STATUS_NO_MEMORY : STATUS_SUCCESS;
    for (WORD u = 0; u < count && status == STATUS_SUCCESS; u++)
        status = InspectUnitHeader(ctx, u, &views[u]);

    MountJudgement j{};
    if (status == STATUS_SUCCESS) status = Judge(ctx, views, seen, &j);
    if (status == STATUS_SUCCESS && !j.consistent) {
        bool holds = false;
        status = HoldsFragments(ctx, j.medium, &holds);
        if (status == STATUS_SUCCESS)
            status = holds ? STATUS_BAD_UNIT_HEADER : STATUS_MEDIUM_UNRECOGNISED;
    }
    if (status == STATUS_SUCCESS) {
        ctx->medium = *j.medium;
        *medium = *j.medium;
        for (WORD u = 0; u < count; u++) logicalOf[u] = views[u].header.logicalUnit;
        if (j.transfer && deferTransfer) {
            status = LeaveTransfer(ctx, &j, logicalOf);
        } else {
            status = RepairAndResume(ctx, views, &j);
            // A finished transfer gave its two units new numbers.
            if (status == STATUS_SUCCESS && j.transfer)
                status = ReadLogicalUnit(ctx, j.spare, &logicalOf[j.spare]);
            if (status == STATUS_SUCCESS && j.transfer)
                status = ReadLogicalUnit(ctx, j.source, &logicalOf[j.source]);
        }
    }
    if (views != nullptr) LocalFree(views);
    if (seen != nullptr) LocalFree(seen);
    return status;
}
