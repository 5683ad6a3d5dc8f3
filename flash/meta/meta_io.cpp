// Metadata reads and programs through the object store.
#include "meta_io.h"

#include "fragment_state.h"

// Moves small metadata between callers and the object store, and keeps the id lists that grow
// while the volume is walked. Reads must come back whole. Short programs first go through such a
// read, so that a mask clears bits and leaves the others as stored. Fragment calls here clean up
// or skip by state.
FsStatus MetaRead(VolumeContext* ctx, void* buffer, const ObjectId* object, DWORD offset,
                  DWORD length, DWORD size, BYTE plain) {
    if (length == 0) return STATUS_SUCCESS;
    DWORD got = length;
    FsStatus status = ReadObject(ctx, buffer, object, &got, offset, size, plain);
    if (status != STATUS_SUCCESS) return status;
    return got == length ? STATUS_SUCCESS : STATUS_FILE_CORRUPT;
}

// Pair steps and flag words are written as masks; flash keeps the AND, so
// the bytes asked for are the AND with what is there and no bit is asked
// to rise. Larger programs go to erased areas as they are.
#define MASKED_PROGRAM_MAX 16u

// With 0xF3 stored and 0xFC asked for, the byte programmed is 0xF0. A failed or short read ends
// the call before anything is written.
FsStatus MetaProgram(VolumeContext* ctx, const void* data, const ObjectId* object, DWORD offset,
                     DWORD length, DWORD size) {
    if (length == 0 || length > MASKED_PROGRAM_MAX)
        return UpdateObjectBytes(ctx, data, object, length, offset, size);
    BYTE bytes[MASKED_PROGRAM_MAX];
    FsStatus status = MetaRead(ctx, bytes, object, offset, length, size, 0);
    if (status != STATUS_SUCCESS) return status;
    const BYTE* wanted = static_cast<const BYTE*>(data);
    for (DWORD i = 0; i < length; i++) bytes[i] &= wanted[i];
    return UpdateObjectBytes(ctx, bytes, object, length, offset, size);
}

// A failed allocation may still have set an address; that fragment is discarded, and the caller's
// id changes only on success.
FsStatus AllocateMetaFragment(VolumeContext* ctx, ObjectId* out, const ObjectId* hint, BYTE kind) {
    ObjectId taken{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    FsStatus status = AllocateStoreFragment(ctx, &taken, hint, kind);
    if (status != STATUS_SUCCESS) {
        if (!FragmentAddressIsNone(&taken)) DiscardFragment(ctx, &taken);
        return status;
    }
    *out = taken;
    return STATUS_SUCCESS;
}

// A fragment that is free or of another kind counts as success and is left alone, so a stale id
// cannot discard what now occupies its place.
FsStatus DiscardIfInUse(VolumeContext* ctx, const ObjectId* id, BYTE kind) {
    BYTE found = 0, state = 0;
    FsStatus status = GetFragmentStatus(ctx, id, &found, &state);
    if (status != STATUS_SUCCESS) return status;
    if (!StateInUse(state) || (found & FRAGMENT_KIND_MASK) != kind) return STATUS_SUCCESS;
    return DiscardFragment(ctx, id);
}

void* MetaAlloc(DWORD bytes) { return LocalAlloc(LMEM_FIXED, bytes); }

void MetaFree(void* p) {
    if (p != nullptr) LocalFree(p);
}

// Capacity goes 64, 128, 256. When memory runs out, the old array and count stay valid.
FsStatus AppendId(IdList* list, const ObjectId& id) {
    if (list->count == list->capacity) {
        const DWORD capacity = list->capacity == 0 ? 64 : 2 * list->capacity;
        auto* grown = static_cast<ObjectId*>(MetaAlloc(capacity * sizeof(ObjectId)));
        if (grown == nullptr) return STATUS_NO_MEMORY;
        for (DWORD i = 0; i < list->count; i++) grown[i] = list->ids[i];
        MetaFree(list->ids);
        list->ids = grown;
        list->capacity = capacity;
    }
    list->ids[list->count++] = id;
    return STATUS_SUCCESS;
}

void FreeIdList(IdList* list) {
    MetaFree(list->ids);
    *list = IdList{};
}
