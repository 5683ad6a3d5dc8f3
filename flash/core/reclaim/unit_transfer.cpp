// The four phases of a unit transfer, the copy of live fragments and the
// resumption of an interrupted transfer.
#include "unit_transfer.h"

#include "flash_region.h"
#include "fragment_status.h"
#include "unit_header.h"
#include "unit_locks.h"
#include "unit_table.h"
#include "unit_view.h"

static FsStatus AcquireMutex(HANDLE mutex) {
    if (mutex == nullptr) return STATUS_MUTEX_FAILED;
    DWORD wait = WaitForSingleObject(mutex, INFINITE);
    return (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ? STATUS_SUCCESS : STATUS_MUTEX_FAILED;
}

static FsStatus ReleaseMutexStatus(HANDLE mutex, FsStatus result) {
    return ReleaseMutex(mutex) ? result : STATUS_MUTEX_FAILED;
}

FsStatus AcquireTransferMutex(VolumeContext* ctx) {
    return AcquireMutex(ctx->reclaim.transferMutex);
}

FsStatus ReleaseTransferMutex(VolumeContext* ctx, FsStatus result) {
    return ReleaseMutexStatus(ctx->reclaim.transferMutex, result);
}

FsStatus AcquireReclaimMutex(VolumeContext* ctx) {
    return AcquireMutex(ctx->reclaim.reclaimMutex);
}

FsStatus ReleaseReclaimMutex(VolumeContext* ctx, FsStatus result) {
    return ReleaseMutexStatus(ctx->reclaim.reclaimMutex, result);
}

// ---- Progress -----------------------------------------------------------------

static FsStatus SetPhase(VolumeContext* ctx, DWORD phase) {
    FsStatus status = AcquireTransferMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    ctx->reclaim.phase.store(phase);
    ctx->reclaim.copyProgress.store(UNIT_NONE);
    if (phase == TRANSFER_NONE) ctx->reclaim.sourceUnit.store(UNIT_NONE);
    return ReleaseTransferMutex(ctx, STATUS_SUCCESS);
}

// After a failure no write is mirrored any more: the unit table names the
// one physical unit that the next mount will also take as the logical
// unit's. The phase stays, showing the transfer unfinished.
static void StopMirroring(VolumeContext* ctx) {
    FsStatus status = AcquireTransferMutex(ctx);
    ctx->reclaim.sourceUnit.store(UNIT_NONE);
    ctx->reclaim.copyProgress.store(UNIT_NONE);
    if (status == STATUS_SUCCESS) ReleaseTransferMutex(ctx, status);
}

FsStatus CheckFragmentCopied(VolumeContext* ctx, WORD logicalUnit, WORD fragment) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    if (ctx->reclaim.transferMutex == nullptr) return STATUS_SUCCESS;
    FsStatus status = AcquireTransferMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    const ReclaimState* rs = &ctx->reclaim;
    WORD progress = rs->copyProgress.load();
    bool copied = rs->phase.load() == TRANSFER_COPY && rs->sourceUnit.load() == logicalUnit &&
                  progress != UNIT_NONE && fragment <= progress;
    return ReleaseTransferMutex(ctx, copied ? STATUS_COPIED_BY_RECLAIM : STATUS_SUCCESS);
}

// ---- Copy -----------------------------------------------------------------------

// Copies fragment i when it is live; the caller holds the transfer mutex.
static FsStatus CopyFragment(VolumeContext* ctx, WORD spare, WORD source, WORD i, BYTE* chunk) {
    BYTE kind = 0, state = 0;
    FsStatus status = ReadFragmentStatus(ctx, source, i, &kind, &state);
    if (status != STATUS_SUCCESS) return status;
    ctx->reclaim.copyProgress.store(i);
    // A pair torn by a write that a power loss cut counts as done, as the
    // mount scan will count it: the spare gets a complete state.
    BYTE b = CompleteTornStatePairs(BYTE(kind | state));
    if (!StateInUse(b)) return STATUS_SUCCESS;  // free or obsolete: free in the new unit
    BYTE target = StateValid(b) ? FRAGMENT_VALID : FRAGMENT_ALLOCATED;
    kind = BYTE(b & FRAGMENT_KIND_MASK);
    // Kind 0xC0 is the erased kind: nothing to program.
    if (kind != FRAGMENT_KIND_STORE) status = SetFragmentKind(ctx, spare, i, kind);
    WORD size = WORD(ctx->layout.fragmentSize);
    if (status == STATUS_SUCCESS) status = ReadFragmentBytes(ctx, source, i, 0, size, chunk, TRUE);
    if (status == STATUS_SUCCESS) status = WriteFragmentBytes(ctx, spare, i, 0, size, chunk, TRUE);
    if (status == STATUS_SUCCESS) status = SetFragmentState(ctx, spare, i, target);
    return status;
}

FsStatus CopyValidFragments(VolumeContext* ctx, WORD sparePhysical, WORD sourcePhysical) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD n = LayoutFragmentsPerUnit(ctx);
    if (n == 0) return STATUS_INVALID_ARGUMENT;
    BYTE* chunk = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, ctx->layout.fragmentSize));
    if (chunk == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = STATUS_SUCCESS;
    for (WORD i = 0; i < n && status == STATUS_SUCCESS; i++) {
        // Under the transfer mutex a writer of fragment i either finishes
        // before the copy reads it or sees the progress and mirrors.
        status = AcquireTransferMutex(ctx);
        if (status != STATUS_SUCCESS) break;
        status = CopyFragment(ctx, sparePhysical, sourcePhysical, i, chunk);
        status = ReleaseTransferMutex(ctx, status);
    }
    LocalFree(chunk);
    return status;
}

// ---- Phases ---------------------------------------------------------------------

static FsStatus MarkSource(VolumeContext* ctx, WORD spare, WORD source) {
    FsStatus status = WriteUnitStatus(ctx, source, UNIT_STATUS_SOURCE_STARTED);
    if (status == STATUS_SUCCESS) status = WriteSpareRecord(ctx, spare, source);
    if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, source, UNIT_STATUS_SOURCE_MARKED);
    if (status == STATUS_SUCCESS) status = SetPhase(ctx, TRANSFER_COPY);
    return status;
}

struct EntryValues {
    WORD physicalUnit, freeCount, dirtyCount, nextFree;
};

static EntryValues ValuesOf(const UnitTableEntry* e) {
    return EntryValues{e->physicalUnit.load(), e->freeCount.load(), e->dirtyCount.load(),
                       e->nextFree.load()};
}

static void Restore(UnitTableEntry* e, const EntryValues& v) {
    e->physicalUnit.store(v.physicalUnit);
    e->freeCount.store(v.freeCount);
    e->dirtyCount.store(v.dirtyCount);
    e->nextFree.store(v.nextFree);
}

// Whether the spare's status word already shows the end of the copy; a
// failed write may still have reached the medium.
static bool SpareShowsCopied(VolumeContext* ctx, WORD spare) {
    UnitView view;
    if (InspectUnitHeader(ctx, spare, &view) != STATUS_SUCCESS || !view.readable) return false;
    return (view.statusWord & 0x0030u) == 0;  // pair 2 done: 0xFFC0 or later
}

// A spare that is not erased (a stray write, worn cells) would take bytes
// other than those copied. It is wiped and renewed the way a mount resumes a
// copy cut short; the source is already marked, so a cut on the way resumes
// the same way.
static FsStatus EnsureSpareErased(VolumeContext* ctx, WORD spare, WORD source) {
    BOOL erased = FALSE;
    FsStatus status = UnitBodyErased(ctx, spare, &erased);
    if (status != STATUS_SUCCESS || erased) return status;
    OutputDebugStringW(u"QORFSD: the spare unit was not erased: wiped before the copy\r\n");
    status = WriteUnitStatus(ctx, spare, UNIT_STATUS_SPARE_COPYING);
    if (status == STATUS_SUCCESS) status = WipeUnit(ctx, spare);
    if (status == STATUS_SUCCESS) status = RenewHeaderFromSpareRecord(ctx, spare, source);
    if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, spare, UNIT_STATUS_SPARE);
    return status;
}

static FsStatus CopyToSpare(VolumeContext* ctx, WORD logicalUnit, WORD spare, WORD source,
                       BOOL updateTable) {
    FsStatus status = EnsureSpareErased(ctx, spare, source);
    if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, spare, UNIT_STATUS_SPARE_COPYING);
    if (status == STATUS_SUCCESS) status = WriteSourceRecord(ctx, spare, source);
    if (status == STATUS_SUCCESS) status = CopyLogicalUnit(ctx, spare, source);
    if (status == STATUS_SUCCESS) status = CopyValidFragments(ctx, spare, source);
    if (status != STATUS_SUCCESS) return status;

    status = LockUnitTable(ctx);
    if (status != STATUS_SUCCESS) return status;
    bool switched = false;
    UnitTableEntry* unitEntry = nullptr;
    UnitTableEntry* spareEntry = nullptr;
    EntryValues unitBefore{}, spareBefore{};
    if (updateTable) {
        if (ctx->units.table == nullptr || logicalUnit >= ctx->units.spareIndex) {
            status = STATUS_INVALID_ARGUMENT;
        } else {
            unitEntry = &ctx->units.table[logicalUnit];
            spareEntry = &ctx->units.table[ctx->units.spareIndex];
            unitBefore = ValuesOf(unitEntry);
            spareBefore = ValuesOf(spareEntry);
            status = RebuildUnitEntry(ctx, logicalUnit, source, spare);
            switched = status == STATUS_SUCCESS;
        }
    }
    if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, spare, UNIT_STATUS_SPARE_COPIED);
    if (status == STATUS_SUCCESS) status = SetPhase(ctx, TRANSFER_WIPE_SOURCE);
    // The table must name the unit the next mount will take: when the end
    // of the copy did not reach the medium, that is still the source. The
    // entries are put back as they were, without the medium, which may be
    // failing; nothing changed them meanwhile, as the table is held.
    if (status != STATUS_SUCCESS && switched && !SpareShowsCopied(ctx, spare)) {
        Restore(unitEntry, unitBefore);
        Restore(spareEntry, spareBefore);
    }
    FsStatus released = UnlockUnitTable(ctx);
    return status != STATUS_SUCCESS ? status : released;
}

static FsStatus WipeSource(VolumeContext* ctx, WORD spare, WORD source) {
    FsStatus status = WriteUnitStatus(ctx, spare, UNIT_STATUS_SPARE_WIPING);
    if (status == STATUS_SUCCESS) status = WipeUnit(ctx, source);
    if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, spare, UNIT_STATUS_SPARE_WIPED);
    if (status == STATUS_SUCCESS) status = SetPhase(ctx, TRANSFER_SWAP);
    return status;
}

static FsStatus SwapUnits(VolumeContext* ctx, WORD spare, WORD source) {
    FsStatus status = RenewHeaderFromSourceRecord(ctx, spare, source);
    if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, source, UNIT_STATUS_SPARE);
    if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, spare, UNIT_STATUS_IN_USE);
    if (status == STATUS_SUCCESS) status = SetPhase(ctx, TRANSFER_NONE);
    return status;
}

FsStatus TransferUnit(VolumeContext* ctx, WORD logicalUnit, WORD sparePhysical,
                      WORD sourcePhysical, DWORD startPhase, BOOL updateTable) {
    if (ctx == nullptr || startPhase > TRANSFER_SWAP) return STATUS_INVALID_ARGUMENT;
    if (sparePhysical == sourcePhysical || sparePhysical >= ctx->region.unitCount ||
        sourcePhysical >= ctx->region.unitCount)
        return STATUS_INVALID_ARGUMENT;
    DWORD phase = startPhase == TRANSFER_NONE ? TRANSFER_MARK_SOURCE : startPhase;
    FsStatus status = AcquireTransferMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    ctx->reclaim.sourceUnit.store(logicalUnit);
    ctx->reclaim.copyProgress.store(UNIT_NONE);
    ctx->reclaim.phase.store(phase);
    status = ReleaseTransferMutex(ctx, STATUS_SUCCESS);

    if (status == STATUS_SUCCESS && phase == TRANSFER_MARK_SOURCE) {
        status = MarkSource(ctx, sparePhysical, sourcePhysical);
        phase = TRANSFER_COPY;
    }
    if (status == STATUS_SUCCESS && phase == TRANSFER_COPY) {
        status = CopyToSpare(ctx, logicalUnit, sparePhysical, sourcePhysical, updateTable);
        phase = TRANSFER_WIPE_SOURCE;
    }
    if (status == STATUS_SUCCESS && phase == TRANSFER_WIPE_SOURCE) {
        status = WipeSource(ctx, sparePhysical, sourcePhysical);
        phase = TRANSFER_SWAP;
    }
    if (status == STATUS_SUCCESS && phase == TRANSFER_SWAP)
        status = SwapUnits(ctx, sparePhysical, sourcePhysical);
    if (status != STATUS_SUCCESS) StopMirroring(ctx);
    return status;
}

// ---- Resumption -------------------------------------------------------------------

// A record still blank or partly programmed towards `expected` can be
// completed by programming it; anything else was written for another unit.
static bool RecordProgrammableTo(const PartnerRecord* record, const PartnerRecord* expected) {
    return (record->eraseCount & expected->eraseCount) == expected->eraseCount &&
           (record->physicalUnit & expected->physicalUnit) == expected->physicalUnit;
}

FsStatus PlanResume(VolumeContext* ctx, WORD sparePhysical, WORD spareWord, WORD sourcePhysical,
                    WORD sourceWord, ResumePlan* plan) {
    if (ctx == nullptr || plan == nullptr) return STATUS_INVALID_ARGUMENT;
    if (sparePhysical == sourcePhysical || sparePhysical >= ctx->region.unitCount ||
        sourcePhysical >= ctx->region.unitCount)
        return STATUS_BAD_UNIT_HEADER;
    UnitView spare, source;
    FsStatus status = InspectUnitHeader(ctx, sparePhysical, &spare);
    if (status == STATUS_SUCCESS) status = InspectUnitHeader(ctx, sourcePhysical, &source);
    if (status != STATUS_SUCCESS) return status;

    // The spare's record at 36 names the source from the copy on; the
    // source's record at 44 names the spare once the source is marked.
    bool spareNamesSource = spare.readable && spare.header.sourceRecord.physicalUnit == sourcePhysical;
    bool sourceNamesSpare = source.readable && source.header.spareRecord.physicalUnit == sparePhysical;
    const WORD wp = spareWord, ws = sourceWord;
    *plan = ResumePlan{TRANSFER_NONE, UNIT_NONE, FALSE};
    if (wp == UNIT_STATUS_SPARE_WIPED && (ws == UNIT_STATUS_BLANK || ws == UNIT_STATUS_SPARE)) {
        if (!spareNamesSource) return STATUS_BAD_UNIT_HEADER;
        *plan = ResumePlan{TRANSFER_SWAP, spare.header.logicalUnit, FALSE};
    } else if ((wp == UNIT_STATUS_SPARE_WIPING || wp == UNIT_STATUS_SPARE_COPIED) &&
               (ws == UNIT_STATUS_SOURCE_MARKED || ws == UNIT_STATUS_BLANK)) {
        if (!spareNamesSource) return STATUS_BAD_UNIT_HEADER;
        *plan = ResumePlan{TRANSFER_WIPE_SOURCE, spare.header.logicalUnit, FALSE};
    } else if (wp == UNIT_STATUS_SPARE && ws == UNIT_STATUS_SOURCE_STARTED) {
        PartnerRecord expected{spare.header.eraseCount, sparePhysical, 0xFFFFu};
        if (!source.readable || !spare.readable ||
            !RecordProgrammableTo(&source.header.spareRecord, &expected))
            return STATUS_BAD_UNIT_HEADER;
        *plan = ResumePlan{TRANSFER_MARK_SOURCE, source.header.logicalUnit, FALSE};
    } else if (wp == UNIT_STATUS_SPARE && ws == UNIT_STATUS_SOURCE_MARKED) {
        if (!sourceNamesSpare) return STATUS_BAD_UNIT_HEADER;
        *plan = ResumePlan{TRANSFER_COPY, source.header.logicalUnit, FALSE};
    } else if ((wp == UNIT_STATUS_SPARE_COPYING || wp == UNIT_STATUS_BLANK) &&
               ws == UNIT_STATUS_SOURCE_MARKED) {
        if (!sourceNamesSpare) return STATUS_BAD_UNIT_HEADER;
        *plan = ResumePlan{TRANSFER_COPY, source.header.logicalUnit, TRUE};
    } else {
        return STATUS_BAD_UNIT_HEADER;
    }
    // The number comes from a checked header, but must still name a data unit.
    if (plan->logicalUnit >= WORD(ctx->region.unitCount - 1)) return STATUS_BAD_UNIT_HEADER;
    return STATUS_SUCCESS;
}

static FsStatus Resume(VolumeContext* ctx, WORD spare, WORD spareWord, WORD source,
                       WORD sourceWord, BOOL mounted) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    FsStatus status = AcquireReclaimMutex(ctx);
    if (status != STATUS_SUCCESS) return status;
    ResumePlan plan;
    status = PlanResume(ctx, spare, spareWord, source, sourceWord, &plan);
    if (status == STATUS_SUCCESS && plan.wipeSpare) {
        // The spare holds a partial copy: start again on a clean one.
        status = WipeUnit(ctx, spare);
        if (status == STATUS_SUCCESS) status = RenewHeaderFromSpareRecord(ctx, spare, source);
        if (status == STATUS_SUCCESS) status = WriteUnitStatus(ctx, spare, UNIT_STATUS_SPARE);
    }
    if (status == STATUS_SUCCESS)
        status = TransferUnit(ctx, plan.logicalUnit, spare, source, plan.phase,
                              mounted && plan.phase <= TRANSFER_COPY);
    return ReleaseReclaimMutex(ctx, status);
}

FsStatus ResumeTransfer(VolumeContext* ctx, WORD sparePhysical, WORD spareWord,
                        WORD sourcePhysical, WORD sourceWord) {
    return Resume(ctx, sparePhysical, spareWord, sourcePhysical, sourceWord, FALSE);
}

FsStatus ResumeTransferMounted(VolumeContext* ctx, WORD sparePhysical, WORD spareWord,
                               WORD sourcePhysical, WORD sourceWord) {
    return Resume(ctx, sparePhysical, spareWord, sourcePhysical, sourceWord, TRUE);
}
