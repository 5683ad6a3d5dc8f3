// The slot lists of a header: append-only lists of ids whose newest live
// slot is the id in force.
#include <algorithm>
#include <cstring>

#include "meta_io.h"
#include "object_header.h"
#include "repair.h"

namespace {

// A list as FindSlotList resolves it: where the first slot lies inside the header and how many
// slots follow. Both travel together because two types can start at the same offset and still
// differ in count.
struct SlotList {
    DWORD offset;
    DWORD count;
};

// Files and directories share one data list, while their record lists share an offset but have
// separate counts, so the type passed must fit the object. An unknown type leaves *list unset.
FsStatus FindSlotList(VolumeContext* ctx, BYTE type, SlotList* list) {
    const ObjectLayout& l = Layout(ctx);
    switch (type) {
    case SLOT_DIRECTORY_DATA:
    case SLOT_FILE_DATA: *list = {l.dataSlots, l.dataSlotCount}; return STATUS_SUCCESS;
    case SLOT_FILE_RECORD: *list = {l.recordSlots, l.fileRecordSlotCount}; return STATUS_SUCCESS;
    case SLOT_DIRECTORY_RECORD: *list = {l.recordSlots, l.dirRecordSlotCount}; return STATUS_SUCCESS;
    case SLOT_FILE_EXTRA: *list = {l.extraSlots, l.extraSlotCount}; return STATUS_SUCCESS;
    // With a count of zero this list reads as empty, so searches in it end in
    // STATUS_NO_SUCH_ENTRY.
    case SLOT_DIRECTORY_EXTRA: *list = {l.dirExtraSlots, 0}; return STATUS_SUCCESS;
    default: return STATUS_BAD_SLOT_TYPE;
    }
}

// The mask 0xAAAA picks the upper bit of each flag pair, so a pair with just its lower bit
// cleared, as in 0xFFFE, still counts as free. SlotErased is stricter and wants all ones.
bool SlotFree(const SlotEntry& s) {
    return (s.flags & 0xAAAAu) == 0xAAAAu && FragmentAddressIsNone(&s.id) && s.reserved == 0xFFFF;
}
// Live means written and not yet deleted. 0xFFF0 passes, 0xFFFC fails because bit 0x0008 is still
// set, and 0xFFC0 fails because bit 0x0020 is cleared. The claim bits are not tested, so a slot
// appended with skipClaim counts too.
bool SlotLive(const SlotEntry& s) { return (s.flags & 0x0008u) == 0 && (s.flags & 0x0020u) != 0; }

DWORD SlotOffset(const SlotList& list, DWORD i) { return list.offset + i * sizeof(SlotEntry); }

bool SlotErased(const SlotEntry& s) {
    return FragmentAddressIsNone(&s.id) && s.reserved == 0xFFFF && s.flags == 0xFFFF;
}

// The whole list into a heap buffer. Slots are taken first to last, so past
// an erased slot every slot is erased: the list is read a few slots at a
// time up to the first erased one (most lists hold one or two).
FsStatus ReadList(VolumeContext* ctx, const ObjectId* header, const SlotList& list,
                  SlotEntry** slots) {
    // Group sizes double after each read and the last one is cut to what is left: a list of 10
    // slots is read as 4 and then 6.
    constexpr DWORD kGroup = 4;
    *slots = nullptr;
    if (list.count == 0) return STATUS_SUCCESS;
    SlotEntry* s = static_cast<SlotEntry*>(MetaAlloc(list.count * sizeof(SlotEntry)));
    if (s == nullptr) return STATUS_NO_MEMORY;
    // Slots that are not read must look erased, since callers scan the full count and not just the
    // groups fetched.
    std::memset(s, 0xFF, list.count * sizeof(SlotEntry));
    for (DWORD i = 0, n = kGroup; i < list.count; i += n, n *= 2) {
        if (n > list.count - i) n = list.count - i;
        FsStatus status = ChunkRead(ctx, s + i, header, SlotOffset(list, i), n * sizeof(SlotEntry));
        if (status != STATUS_SUCCESS) {
            MetaFree(s);
            return status;
        }
        if (std::any_of(s + i, s + i + n, SlotErased)) break;
    }
    *slots = s;
    return STATUS_SUCCESS;
}

// Programs the flags word at byte 6 of the slot and nothing else, so the id stays readable.
FsStatus DeleteSlot(VolumeContext* ctx, const ObjectId* header, const SlotList& list, DWORD i,
                    const SlotEntry& s) {
    return ProgramWord(ctx, header, SlotOffset(list, i) + 6, WORD(s.flags & ~SLOT_PAIR_DELETED));
}

// Completes the torn pairs of every slot's flags, on flash and in `slots`.
FsStatus CompleteTornSlots(VolumeContext* ctx, const ObjectId* header, const SlotList& list,
                           SlotEntry* slots) {
    for (DWORD i = 0; i < list.count; i++) {
        WORD whole = ClearTornPairs(slots[i].flags);
        if (whole == slots[i].flags) continue;
        FsStatus status = ProgramWord(ctx, header, SlotOffset(list, i) + 6, whole);
        if (status != STATUS_SUCCESS) return status;
        // The copy in memory follows flash, so the caller's tests see the completed flags without
        // a second read.
        slots[i].flags = whole;
    }
    return STATUS_SUCCESS;
}

// Holds for 0xFFFC: claimed, not written, not deleted. The id may already be on flash, as the
// written pair is programmed after it.
bool SlotClaimedOnly(const SlotEntry& s) {
    return (s.flags & 0x0002u) == 0 && (s.flags & 0x0008u) != 0 && (s.flags & 0x0020u) != 0;
}

// The list of a slot type read whole, with torn slots completed first when
// asked; on failure nothing is left to free.
FsStatus LoadList(VolumeContext* ctx, const ObjectId* header, BYTE type, bool completeTorn,
                  SlotList* list, SlotEntry** slots) {
    // Callers must pass *slots as null: when the type is refused, ReadList has not run and the
    // pointer freed below is the caller's own value.
    FsStatus status = FindSlotList(ctx, type, list);
    if (status == STATUS_SUCCESS) status = ReadList(ctx, header, *list, slots);
    if (status == STATUS_SUCCESS && completeTorn)
        status = CompleteTornSlots(ctx, header, *list, *slots);
    if (status != STATUS_SUCCESS) {
        MetaFree(*slots);
        *slots = nullptr;
    }
    return status;
}

}  // namespace

// A none id deletes the newest live slot, which puts the next older live one back in force; any
// other id goes into the first free slot. A deletion ends in STATUS_SUCCESS, an append in
// STATUS_METADATA_CHANGED. STATUS_NO_SUCH_ENTRY means there was no live slot to delete or no free
// slot left.
FsStatus WriteSlotEntry(VolumeContext* ctx, const ObjectId* header, const ObjectId* id, BYTE type,
                        BOOL skipClaim) {
    if (!MetaReady(ctx) || header == nullptr || id == nullptr) return STATUS_INVALID_ARGUMENT;
    SlotList list;
    FsStatus status = FindSlotList(ctx, type, &list);
    if (status != STATUS_SUCCESS) return status;
    bool add = !IsNone(*id);
    if (add && type == SLOT_DIRECTORY_EXTRA) return STATUS_BAD_SLOT_TYPE;
    SlotEntry* slots = nullptr;
    status = ReadList(ctx, header, list, &slots);
    if (status != STATUS_SUCCESS) return status;
    status = STATUS_NO_SUCH_ENTRY;
    if (!add) {
        for (DWORD i = list.count; i-- > 0;) {
            if (!SlotLive(slots[i])) continue;
            status = DeleteSlot(ctx, header, list, i, slots[i]);
            break;
        }
    } else {
        for (DWORD i = 0; i < list.count; i++) {
            if (!SlotFree(slots[i])) continue;
            DWORD at = SlotOffset(list, i);
            WORD flags = 0xFFFF;
            status = STATUS_SUCCESS;
            // The order is claim, id, written. Power lost after the claim leaves a slot that is
            // neither free nor live, so the earlier id stays in force and RepairSlotList can drop
            // the claimed slot.
            if (!skipClaim) {
                flags = WORD(flags & ~SLOT_PAIR_CLAIMED);
                status = ProgramWord(ctx, header, at + 6, flags);
            }
            if (status == STATUS_SUCCESS) status = ChunkProgram(ctx, id, header, at, sizeof(*id));
            if (status == STATUS_SUCCESS)
                status = ProgramWord(ctx, header, at + 6, WORD(flags & ~SLOT_PAIR_WRITTEN));
            if (status == STATUS_SUCCESS) status = STATUS_METADATA_CHANGED;
            break;
        }
    }
    MetaFree(slots);
    return status;
}

FsStatus ReadSlotEntry(VolumeContext* ctx, ObjectId* out, const ObjectId* header, BYTE type) {
    if (!MetaReady(ctx) || out == nullptr || header == nullptr) return STATUS_INVALID_ARGUMENT;
    *out = kNoObject;
    SlotList list;
    SlotEntry* slots = nullptr;
    FsStatus status = LoadList(ctx, header, type, false, &list, &slots);
    if (status != STATUS_SUCCESS) return status;
    status = STATUS_NO_SUCH_ENTRY;
    for (DWORD i = list.count; i-- > 0;) {
        if (!SlotLive(slots[i])) continue;
        *out = slots[i].id;
        status = STATUS_SUCCESS;
        break;
    }
    MetaFree(slots);
    return status;
}

// Deletes the object that the id in force names but leaves the slot itself live. An empty list
// counts as success, since there is nothing to delete.
FsStatus DeleteSlotObject(VolumeContext* ctx, const ObjectId* header, BYTE depth, BYTE type) {
    ObjectId id;
    FsStatus status = ReadSlotEntry(ctx, &id, header, type);
    if (status == STATUS_NO_SUCH_ENTRY) return STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) return status;
    return DeleteObject(ctx, &id, depth);
}

FsStatus ClearSlotList(VolumeContext* ctx, const ObjectId* header, BYTE type) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    SlotList list;
    FsStatus status = FindSlotList(ctx, type, &list);
    if (status != STATUS_SUCCESS) return status;
    SlotEntry* slots = nullptr;
    status = ReadList(ctx, header, list, &slots);
    if (status != STATUS_SUCCESS) return status;
    // The id in force disappears last.
    DWORD newest = list.count;
    status = STATUS_SUCCESS;
    // With slots 0, 1 and 2 live, slot 2 is remembered, 1 and 0 are deleted, and 2 goes after the
    // loop. Were 2 deleted first, an interruption would put the older id of slot 1 back in force.
    for (DWORD i = list.count; i-- > 0 && status == STATUS_SUCCESS;) {
        if (!SlotLive(slots[i])) continue;
        if (newest == list.count) {
            newest = i;
            continue;
        }
        status = DeleteSlot(ctx, header, list, i, slots[i]);
    }
    if (status == STATUS_SUCCESS) {
        if (newest == list.count) {
            status = STATUS_NO_SUCH_ENTRY;
        } else {
            SlotEntry mark;
            // Ones leave flash bits as they are, so programming the whole slot clears just bits
            // 0x0010 and 0x0020: flags of 0xFFF0 become 0xFFC0 and the id is untouched.
            std::memset(&mark, 0xFF, sizeof(mark));
            mark.flags = 0xFFCFu;
            status = ChunkProgram(ctx, &mark, header, SlotOffset(list, newest), sizeof(mark));
        }
    }
    MetaFree(slots);
    return status;
}

FsStatus RepairSlotList(VolumeContext* ctx, const ObjectId* header, BYTE type, DWORD below,
                        ObjectId* id, DWORD* index) {
    if (!MetaReady(ctx) || header == nullptr || id == nullptr) return STATUS_INVALID_ARGUMENT;
    *id = kNoObject;
    SlotList list;
    SlotEntry* slots = nullptr;
    FsStatus status = LoadList(ctx, header, type, true, &list, &slots);
    if (status != STATUS_SUCCESS) return status;
    status = STATUS_NO_SUCH_ENTRY;
    // The bound is exclusive, so a caller that rejects an id can pass the index it got back and
    // continue with the older slots.
    DWORD end = below == SLOT_INDEX_NONE || below > list.count ? list.count : below;
    for (DWORD i = end; i-- > 0;) {
        if (SlotClaimedOnly(slots[i])) {
            // A slot claimed and never written: its append was cut off.
            status = DeleteSlot(ctx, header, list, i, slots[i]);
            if (status != STATUS_SUCCESS) break;
            // Back to not found, or a list that holds nothing but cut-off appends would report
            // success with a none id.
            status = STATUS_NO_SUCH_ENTRY;
            continue;
        }
        if (!SlotLive(slots[i])) continue;
        *id = slots[i].id;
        if (index != nullptr) *index = i;
        status = STATUS_SUCCESS;
        break;
    }
    MetaFree(slots);
    return status;
}

// Results are stored by position in the type array: data, record and extra for a file, data and
// record for a directory, with unused places left none. A list without a live slot passes, and
// older live slots are not checked.
FsStatus CheckSlotIds(VolumeContext* ctx, const ObjectId* header, BYTE objectType, ObjectId* inForce) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    for (DWORD t = 0; inForce != nullptr && t < SLOT_IDS_IN_FORCE; t++) inForce[t] = kNoObject;
    const BYTE fileLists[] = {SLOT_FILE_DATA, SLOT_FILE_RECORD, SLOT_FILE_EXTRA};
    const BYTE directoryLists[] = {SLOT_DIRECTORY_DATA, SLOT_DIRECTORY_RECORD};
    const bool directory = objectType == OBJECT_TYPE_DIRECTORY;
    const BYTE* types = directory ? directoryLists : fileLists;
    const DWORD typeCount = directory ? 2 : 3;
    FsStatus status = STATUS_SUCCESS;
    for (DWORD t = 0; t < typeCount && status == STATUS_SUCCESS; t++) {
        SlotList list;
        SlotEntry* slots = nullptr;
        status = LoadList(ctx, header, types[t], false, &list, &slots);
        for (DWORD i = list.count; i-- > 0 && status == STATUS_SUCCESS;) {
            if (!SlotLive(slots[i])) continue;
            // The id in force must name a store fragment of the medium. A
            // slot is marked written only after its id is programmed, so a
            // written one without an id is damage: the object would lose
            // its data or record at its next update.
            BYTE kind = 0;
            if (FragmentAddressIsNone(&slots[i].id) ||
                GetFragmentStatus(ctx, &slots[i].id, &kind, nullptr) != STATUS_SUCCESS ||
                kind != FRAGMENT_KIND_STORE)
                status = STATUS_FILE_CORRUPT;
            if (inForce != nullptr) inForce[t] = slots[i].id;
            break;
        }
        MetaFree(slots);
    }
    return status;
}

FsStatus ClearSlotListRepairing(VolumeContext* ctx, const ObjectId* header, BYTE type) {
    if (!MetaReady(ctx) || header == nullptr) return STATUS_INVALID_ARGUMENT;
    SlotList list;
    SlotEntry* slots = nullptr;
    // Loaded just for the effect on flash; ClearSlotList reads the list again. A deleted pair torn
    // at 0xFFE0 would still test as live there, because bit 0x0020 is set.
    FsStatus status = LoadList(ctx, header, type, true, &list, &slots);
    MetaFree(slots);
    if (status != STATUS_SUCCESS) return status;
    return ClearSlotList(ctx, header, type);
}
