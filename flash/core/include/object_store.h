// The object store: variable-size objects kept as index trees of fragments
// on the fragment medium. An object is named by the address of its tree root
// (none while it has no chunk), its size and its access mode (plain chunks of
// F bytes, or split chunks). The metadata layer, the driver interface and the
// mount-time repair walk call these; every operation returns an FsStatus and
// a missing context or required pointer gives STATUS_INVALID_ARGUMENT.
//
// Quantities used throughout the store:
//   U  erase-unit size in bytes; n fragments per unit
//   F  fragment size; the plain chunk C = F, the split chunk (and the size of
//      an index node) F/2 with a split layout (stride S), else F
//   C  chunk size of the object's access mode; s = log2 C
//   E  entries per node = split chunk / 16 (E primary and E overflow slots
//      of 8 bytes); e = log2 E
//   L  deepest tree: (32 - log2 F) / e levels; an object holds at most
//      E^L * C bytes
#pragma once

#include <windows.h>

#include "fragment_address.h"
#include "fs_status.h"
#include "store_geometry.h"
#include "tree_callback.h"

struct VolumeContext;
struct FormatSettings;
struct VolumeSettings;
struct MediumMountInfo;

// Statuses of the store. The four below stay inside the store, except that
// STATUS_TREE_TOO_DEEP reaches the caller of WriteObject.
#define STATUS_NO_ENTRY 0xD000u        // index entry not written, or deleted
#define STATUS_TREE_TOO_DEEP 0xD001u   // the write would make the tree deeper than L
#define STATUS_NODE_EMPTY 0xD002u      // index node without a live entry
#define STATUS_NODE_RELOCATED 0xD003u  // the node got a new address; the parent must link it
// A damaged index tree (a broken chain of copies, an object shorter than its
// recorded size) counts as a corrupt medium.
#define STATUS_TREE_CORRUPT STATUS_BAD_UNIT_HEADER

#define STORE_MODE_IMMEDIATE 0u
#define STORE_MODE_DEFERRED 1u

struct StoreStatistics {
    DWORD totalFragments;
    DWORD freeFragments;
    DWORD dirtyFragments;
    DWORD notWritten;  // left as the caller set it
    WORD plainChunkSize;
};

// ---- Store, medium and fragments ------------------------------------------

// Both callbacks must be given. The second is kept and never called: the
// open's arguments are fixed for the metadata layer, which hands over both.
// Opens the medium
// (formatting it first when format settings are given) and sets the tree
// geometry from the chunk sizes the mount found.
FsStatus OpenObjectStore(VolumeContext* ctx, const TreeHooks* treeCallback,
                         const TreeHooks* secondCallback,
                         LPCWSTR regionName, const FormatSettings* format,
                         const VolumeSettings* settings, MediumMountInfo* mountInfo);
FsStatus CloseObjectStore(VolumeContext* ctx);

FsStatus AllocateStoreFragment(VolumeContext* ctx, FragmentAddress* out,
                               const FragmentAddress* hint, BYTE kind);
FsStatus CommitFragment(VolumeContext* ctx, const FragmentAddress* address);
FsStatus DiscardFragment(VolumeContext* ctx, const FragmentAddress* address);
FsStatus GetFragmentStatus(VolumeContext* ctx, const FragmentAddress* address, BYTE* kind,
                           BYTE* state);
// STATUS_NOT_FOUND when there is no further match; 0xFF is any kind or state.
FsStatus EnumerateFragments(VolumeContext* ctx, const FragmentAddress* from, FragmentAddress* out,
                            BYTE kind, BYTE state);
// The calling thread's status-byte searches and queries read each unit once
// while the region does not change (the mount's checks), or no longer.
void KeepStatusBytes(VolumeContext* ctx, BOOL keep);
// From now on (or no longer) the calling thread's reads of the medium are
// kept and served again until a change touches them (a mount: its scan,
// checks and repairs read the same bytes over).
void KeepMountReads(VolumeContext* ctx, BOOL keep);
// STATUS_MEDIUM_FULL when fewer than `count` fragments are free.
FsStatus CheckFreeFragments(VolumeContext* ctx, DWORD count);
FsStatus GetStoreStatistics(VolumeContext* ctx, StoreStatistics* statistics);

// ---- Shape ------------------------------------------------------------------

// i when value = 2^i, else 255.
BYTE Log2Exact(DWORD value);
// Bytes in the last chunk (size mod C, or C) and the number of index levels
// above the chunks. Either output may be null.
FsStatus GetTreeShape(VolumeContext* ctx, DWORD* lastChunkBytes, BYTE* depth, DWORD size,
                      BYTE plain);
// 1 when the size has exactly that shape, else 0.
BYTE TreeShapeMatches(VolumeContext* ctx, DWORD size, WORD lastChunkBytes, BYTE depth, BYTE plain);
// The size of a tree from its rightmost path.
FsStatus MeasureObject(VolumeContext* ctx, DWORD* size, FragmentAddress root, BYTE depth,
                       WORD lastChunkBytes, BYTE plain);
// At most the fragments a write of `length` bytes at `offset` of an object
// of `size` bytes can allocate, in either mode: what the engine reserves so
// that the write never runs out part-way.
FsStatus CountFragmentsForWrite(VolumeContext* ctx, DWORD* count, DWORD size, DWORD length,
                                DWORD offset, BYTE plain);
// Replaces the node by the node (or chunk) `levels` levels down on the path
// of the offset.
FsStatus FindLeafNode(VolumeContext* ctx, FragmentAddress* node, DWORD offset, BYTE levels,
                      BYTE plain);

// ---- Read and write -----------------------------------------------------------

// Reads [offset, offset + *length) of an object of `size` bytes. *length
// returns the bytes read: fewer when the tree ends early.
FsStatus ReadObject(VolumeContext* ctx, void* buffer, const FragmentAddress* root, DWORD* length,
                    DWORD offset, DWORD size, BYTE plain);
// Programs bytes in place (split access; bits only go from 1 to 0). Fails
// unless every byte could be reached.
FsStatus UpdateObjectBytes(VolumeContext* ctx, const void* data, const FragmentAddress* root,
                           DWORD length, DWORD offset, DWORD size);
// Creates, appends, fills the last chunk or overwrites by copy-on-write.
// Immediate mode commits as it goes and records through the tree callback; it
// may stop with STATUS_METADATA_CHANGED after a step that changed the object's
// metadata, with *written the bytes done so far. Deferred mode leaves new
// fragments allocated for CommitObjectTree and needs both flag bytes.
FsStatus WriteObject(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root,
                     const void* data, DWORD length, DWORD offset, DWORD oldSize, DWORD* written,
                     BYTE* shapeBegun, BYTE* rootCommitted, BYTE mode, BYTE plain);
// Commits every allocated fragment below the root (not the root itself) and
// discards what they replaced.
FsStatus CommitObjectTree(VolumeContext* ctx, const FragmentAddress* root, BYTE depth, BYTE plain);

// ---- The check of a clean mount ----------------------------------------------

// After a clean close every fragment a tree in force names is a valid store
// fragment named by that tree alone. Between the begin and the end the
// mount passes every tree through CheckTreeInUse, which writes nothing:
// STATUS_TREE_CORRUPT for a fragment that is obsolete, of another kind or
// named twice; one whose byte says free or allocated is noted. A root named
// again by another header (a header copy given up names what the copy in
// force names) is checked once: *checkedBefore (may be null) tells. The end
// takes the noted ones back in use when `apply` is set (every tree passed),
// and drops the mount scan's status bytes in any case. `scanStands`: nothing
// wrote since the mount scan, so its status bytes may serve; after the repair
// walk they are stale and every byte is read again.
FsStatus BeginStoreUseCheck(VolumeContext* ctx, BOOL scanStands);
FsStatus CheckTreeInUse(VolumeContext* ctx, const FragmentAddress* root, BYTE depth, BOOL* checkedBefore);
// A header a folder entry names: valid, and named by no other entry.
FsStatus CheckHeaderInUse(VolumeContext* ctx, const FragmentAddress* header);
FsStatus EndStoreUseCheck(VolumeContext* ctx, BOOL apply);

// ---- Removal and mount-time checks ----------------------------------------------

// Discards every fragment of the tree; a delete retried after a failure
// passes over what is already gone. STATUS_SUCCESS, or STATUS_FAILURE when the
// walk stopped early.
FsStatus DeleteObject(VolumeContext* ctx, const FragmentAddress* root, BYTE depth);
// STATUS_SUCCESS, or STATUS_METADATA_CHANGED when the root changed or a
// callback renewed; new size 0 or above the old size: STATUS_INVALID_ARGUMENT;
// equal sizes: STATUS_SUCCESS at once.
FsStatus TruncateObject(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root,
                        DWORD newSize, DWORD oldSize, BYTE plain);
// Mount-time: finishes a cut whose new, shallower root was recorded.
FsStatus ReshapeObjectTree(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* oldRoot,
                           const FragmentAddress* newRoot, DWORD size, BYTE oldDepth, BYTE plain);
// Mount-time: cuts a tree deeper or longer than its size (not 0) to it.
FsStatus TrimObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root, DWORD size,
                        BYTE foundDepth, BYTE shapeLog, BYTE plain);
// Mount-time checks of a tree a power cut left half-changed: the repair keeps
// committed data only, the scan also what a write completed. STATUS_SUCCESS, or
// STATUS_METADATA_CHANGED when the root changed (recorded) or the mark step
// renewed.
FsStatus RepairObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root,
                          BYTE depth, BYTE plain);
FsStatus ScanObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root, BYTE depth,
                        BYTE plain);
