// Reads and programs of metadata records through the object store, and the
// small helpers every part of the layer uses.
#pragma once

#include <cstring>

#include <windows.h>

#include "meta_state.h"
#include "meta_status.h"
#include "object_store.h"

inline bool MetaReady(VolumeContext* ctx) {
    return ctx != nullptr && ctx->metadata != nullptr && ctx->metadata->layout.chunk != 0;
}
inline const ObjectLayout& Layout(VolumeContext* ctx) { return ctx->metadata->layout; }

// A read that must deliver every byte asked for: fewer is a damaged record.
FsStatus MetaRead(VolumeContext* ctx, void* buffer, const ObjectId* object, DWORD offset,
                  DWORD length, DWORD size, BYTE plain);
FsStatus MetaProgram(VolumeContext* ctx, const void* data, const ObjectId* object, DWORD offset,
                     DWORD length, DWORD size);
// Records of one metadata chunk (headers, value records).
inline FsStatus ChunkRead(VolumeContext* ctx, void* buffer, const ObjectId* id, DWORD offset,
                          DWORD length) {
    return MetaRead(ctx, buffer, id, offset, length, Layout(ctx).chunk, 0);
}
inline FsStatus ChunkProgram(VolumeContext* ctx, const void* data, const ObjectId* id,
                             DWORD offset, DWORD length) {
    return MetaProgram(ctx, data, id, offset, length, Layout(ctx).chunk);
}
inline FsStatus ProgramByte(VolumeContext* ctx, const ObjectId* id, DWORD offset, BYTE value) {
    return ChunkProgram(ctx, &value, id, offset, 1);
}
inline FsStatus ProgramWord(VolumeContext* ctx, const ObjectId* id, DWORD offset, WORD value) {
    return ChunkProgram(ctx, &value, id, offset, 2);
}

// A fragment for a metadata record. A failure after the fragment was taken
// (its kind could not be written) gives it back.
FsStatus AllocateMetaFragment(VolumeContext* ctx, ObjectId* out, const ObjectId* hint, BYTE kind);

// Discards the fragment while it is in use (allocated or valid) and of the
// kind; one already discarded, or since reclaimed and perhaps reused, is
// passed over.
FsStatus DiscardIfInUse(VolumeContext* ctx, const ObjectId* id, BYTE kind);

void* MetaAlloc(DWORD bytes);
void MetaFree(void* p);

// Ids gathered as they are met; the list grows as it fills.
struct IdList {
    ObjectId* ids = nullptr;
    DWORD count = 0, capacity = 0;
};
FsStatus AppendId(IdList* list, const ObjectId& id);
void FreeIdList(IdList* list);

inline DWORD IdWord(const ObjectId& id) { return DWORD(id.unit) | (DWORD(id.fragment) << 16); }
inline bool IsNone(const ObjectId& id) { return FragmentAddressIsNone(&id); }
inline bool SameId(const ObjectId& a, const ObjectId& b) { return SameFragment(&a, &b); }

inline unsigned long long FileTimeValue(const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME FileTimeFrom(unsigned long long v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }
inline void PutFileTime(BYTE* out, const FILETIME& t) {
    unsigned long long v = FileTimeValue(t);
    std::memcpy(out, &v, 8);
}
inline FILETIME GetFileTime(const BYTE* in) {
    unsigned long long v;
    std::memcpy(&v, in, 8);
    return FileTimeFrom(v);
}
