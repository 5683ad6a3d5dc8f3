// Where entries and copies lie in a directory's data and how their flag
// pairs read; shared by the entry operations and the compaction.
#pragma once

#include "directory_entry.h"
#include "meta_io.h"

inline bool EntryWritten(WORD f) { return (f & 0x0008u) == 0; }
inline bool EntryLive(WORD f) { return (f & 0x0020u) != 0; }
inline bool EntryInUse(WORD f) { return EntryWritten(f) && EntryLive(f); }
inline bool EntrySuperseded(WORD f) { return (f & 0x0200u) == 0; }
inline bool EntryLinkPending(WORD f) { return (f & 0x0080u) == 0; }

inline bool PrimaryFree(const DirectoryEntry& e) {
    return (e.flags & 0xAAAAu) == 0xAAAAu && FragmentAddressIsNone(&e.child) &&
           e.next == ENTRY_NEXT_NONE && e.hash == 0xFFFFFFFFu;
}
inline bool CopyFree(const OverflowCopy& c) {
    return (c.flags & 0xAAAAu) == 0xAAAAu && FragmentAddressIsNone(&c.child) &&
           c.next == ENTRY_NEXT_NONE;
}

inline DWORD EntryOffset(VolumeContext* ctx, DWORD n) {
    const ObjectLayout& l = Layout(ctx);
    return (n / l.entriesPerChunk) * l.chunk + (n % l.entriesPerChunk) * sizeof(DirectoryEntry);
}
inline DWORD CopyOffset(VolumeContext* ctx, DWORD chunk, DWORD k) {
    const ObjectLayout& l = Layout(ctx);
    return chunk * l.chunk + l.copyOffset + k * sizeof(OverflowCopy);
}

inline FsStatus ProgramFlags(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD offset,
                             WORD flags) {
    return MetaProgram(ctx, &flags, data, offset + 6, 2, size);
}

// The primary entries of a chunk in one read, or from the mount's copy of
// the chunk read last when the region has not changed since.
FsStatus ReadChunkEntries(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD chunk,
                          DirectoryEntry* out);
// Entry `index` from the mount's copy; false when it does not hold it.
bool MemoEntry(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD index, DirectoryEntry* out);
// The mount's copy kept from now on, or dropped.
void StartEntryMemo(VolumeContext* ctx);
void EndEntryMemo(VolumeContext* ctx);
// ReadDirectoryEntry from the primary entry as read.
FsStatus ResolveDirectoryEntry(VolumeContext* ctx, ObjectId* child, DWORD* hash, const DirectoryEntry& e,
                               const ObjectId* data, DWORD size, DWORD index);
// FindDirectoryEntry with each chunk's primary entries read in one piece.
FsStatus FindDirectoryEntryByChunks(VolumeContext* ctx, const ObjectId* child, const DWORD* hash,
                                    DWORD* index, const ObjectId* data, DWORD size);

// The index of a child's entry: through the name cache once it is filled,
// and by a scan when the cache has none.
FsStatus FindChildEntry(VolumeContext* ctx, const ObjectId* data, const ObjectId* child, DWORD size,
                        DWORD* index);
