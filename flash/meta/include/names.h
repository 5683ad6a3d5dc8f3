// Names: the case-folded name hash, path components, stored names, the
// per-volume name cache, path resolution and wildcard matching.
#pragma once

#include <windows.h>

#include "fs_status.h"
#include "meta_format.h"
#include "meta_state.h"
#include "tree_callback.h"

#define NAME_HASH_WILDCARD 0xFFFFFFFFu  // a pattern, or an empty component
#define NAME_LENGTH_WHOLE 0xFFFFFFFFu    // HashName: up to the terminator

#define NAME_CACHE_BUCKETS 1024u
#define NAME_CACHE_KEY_BITS 13u
#define NAME_CACHE_VALUE_MAX 0x1FFFFu
#define NAME_CACHE_DIRECTORY_CACHED 0x10000u

// ---- Hashes and path components -------------------------------------------

DWORD NameCrc32(const void* bytes, DWORD length);
// Hashes the name up to its first separator or terminator, at most 256
// characters; `length` in characters or NAME_LENGTH_WHOLE.
FsStatus HashName(const WCHAR* name, DWORD length, DWORD* hash);
// NAME_HASH_WILDCARD for an empty component or one with '*' or '?'.
FsStatus HashPathComponent(const WCHAR* component, DWORD* hash);
bool IsComponentEnd(WCHAR c);
WORD GetComponentLength(const WCHAR* text);
bool HasWildcard(const WCHAR* text);
#define PATH_FROM_START 0u
#define PATH_FROM_END 2u
FsStatus FindPathComponent(const WCHAR* path, const WCHAR** position, DWORD n, DWORD mode);

// ---- Stored names -----------------------------------------------------------

// Copies `length` bytes of the header's stored name into `buffer` of
// `capacity` bytes. A length that is odd, above 512 bytes or the capacity,
// or that differs from the stored one, is STATUS_FILE_CORRUPT, nothing copied.
FsStatus ReadObjectName(VolumeContext* ctx, void* buffer, DWORD capacity, const ObjectId* header,
                        DWORD length);
// Reads the stored name length (bytes) and checks it.
FsStatus ReadObjectNameLength(VolumeContext* ctx, const ObjectId* header, WORD* length);
// Whether a stored name is one that the path rules let a caller name: not
// empty, not "." or "..", without a separator, wildcard, terminator or
// other character that a path may not hold.
bool StoredNameUsable(const WCHAR* name, DWORD length);
FsStatus WriteNameExtension(VolumeContext* ctx, const WCHAR* name, DWORD length, ObjectId* out);
FsStatus ObjectNameHash(VolumeContext* ctx, const ObjectId* header, DWORD* hash);

// ---- Name cache -----------------------------------------------------------------

// Confirms a candidate value of a key (true: it is the one sought).
typedef bool (*NameCacheConfirm)(VolumeContext* ctx, DWORD key, DWORD value, const void* record);

FsStatus NameCacheInit(NameCache* cache, DWORD bucketCount);
void NameCacheFree(NameCache* cache);
FsStatus NameCacheInsert(NameCache* cache, DWORD key, DWORD value);
FsStatus NameCacheLookup(NameCache* cache, DWORD key, NameCacheConfirm confirm,
                         const void* record, DWORD* value);
FsStatus NameCacheRemove(NameCache* cache, DWORD key, NameCacheConfirm confirm,
                         const void* record);
bool NameCacheKeyMatches(const NameCache* cache, DWORD key, DWORD word);

// Confirmation records.
struct EntryNameQuery {
    const WCHAR* component;
    ObjectId data;
    DWORD size;
};
struct EntryChildQuery {
    ObjectId child;
    ObjectId data;
    DWORD size;
};
bool EntryHasName(VolumeContext* ctx, DWORD key, DWORD value, const void* record);
bool EntryHasChild(VolumeContext* ctx, DWORD key, DWORD value, const void* record);

FsStatus CreateNameCache(VolumeContext* ctx);
FsStatus FillNameCache(VolumeContext* ctx);
FsStatus DestroyNameCache(VolumeContext* ctx);
FsStatus CacheDirectoryEntries(VolumeContext* ctx, const ObjectId* data, DWORD size);
// Until the cache is filled these do nothing: the fill enters the tree as
// it then stands.
FsStatus AddNameCacheEntry(VolumeContext* ctx, const ObjectId* child, DWORD index);
FsStatus RemoveNameCacheEntry(VolumeContext* ctx, const ObjectId* child, const ObjectId* data,
                              DWORD size);
// Removes the word of a known entry index.
FsStatus RemoveNameCacheIndex(VolumeContext* ctx, DWORD hash, DWORD index);
FsStatus FindNameCacheEntry(VolumeContext* ctx, const ObjectId* child, const ObjectId* data,
                            DWORD size, WORD* index);

// ---- Paths and patterns ---------------------------------------------------------

// Either output may be null.
FsStatus ResolvePath(VolumeContext* ctx, const WCHAR* path, ObjectId* parent, ObjectId* object);

#define SCAN_PATH_PARENT 0u  // the directory that holds the last component
#define SCAN_PATH_OBJECT 1u  // the object the whole path names
// Path walk from `start` by scans of the directories' entries; components
// may be patterns. Failures leave `out` none.
FsStatus ScanPath(VolumeContext* ctx, ObjectId* out, const WCHAR* path, const ObjectId* start,
                  BYTE mode);

bool MatchWildcard(VolumeContext* ctx, const ObjectId* object, const WCHAR* pattern);
// Matches a name of `length` characters against a pattern.
bool MatchNamePattern(const WCHAR* name, DWORD length, const WCHAR* pattern);
// The entry as read (its child the current id).
bool EntryMatchesName(VolumeContext* ctx, const WCHAR* pattern, const DirectoryEntry* entry,
                      DWORD key);
