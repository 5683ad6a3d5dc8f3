// The metadata layer's band of the volume context: the object layout of the
// metadata chunk, the engine's mutexes and counters, and the name cache.
// Reached through VolumeContext::metadata; value-initialised before use.
#pragma once

#include <cstdint>

#include <windows.h>

#include "fragment_address.h"
#include "tree_callback.h"
#include "volume_context.h"

// Offsets and counts within metadata chunks (b = chunk / 512).
struct ObjectLayout {
    WORD chunk = 0;  // Cm
    WORD b = 0;
    // Header slot lists: first slot offset and slot count.
    WORD dataSlots = 0, dataSlotCount = 0;             // types 0 and 5
    WORD recordSlots = 0;                               // types 2 and 3
    WORD fileRecordSlotCount = 0, dirRecordSlotCount = 0;
    WORD extraSlots = 0, extraSlotCount = 0;            // type 7
    WORD dirExtraSlots = 0;                             // type 8 (no slots)
    // Value record.
    WORD timeStates = 0, timeCount = 0, timeValues = 0;
    WORD sizeStates = 0, sizeCount = 0, sizeValues = 0;
    WORD markStates = 0, markCount = 0;
    WORD shapeEntries = 0, shapeCount = 0;
    // Directory data, per chunk.
    WORD entriesPerChunk = 0;   // 32b primary entries at 0
    WORD copiesPerChunk = 0;    // 16b overflow copies
    WORD copyOffset = 0;        // 384b
    // Volume-state record.
    WORD stateBytes = 0, stateCount = 0, stateValues = 0;
};

// Name hash -> directory-entry index. Bucket words are pointer-sized: 0,
// one entry word (bit 1 set, bit 0 clear), or a chain node's address with
// bits 0 and 1 set.
struct NameCacheNode {
    DWORD word;
    NameCacheNode* next;
};

struct NameCache {
    VolumeContext* ctx = nullptr;
    uintptr_t* buckets = nullptr;
    DWORD bucketCount = 0;
    BYTE log2Buckets = 0;
    BYTE keyBits = 0;  // 13
    BYTE created = 0;
};

struct OpenFileRecord;
struct SearchRecord;
struct PendingEntry;
struct PendingObject;

struct MetadataState {
    ObjectLayout layout;
    WORD plainChunk = 0;
    BYTE log2Chunk = 0;
    BYTE log2Plain = 0;

    FragmentAddress rootId{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    DWORD sequence = 0;  // next object number

    // Settings copied at engine open.
    WORD maxOpenFiles = 0;
    WORD maxPathLength = 0;
    BYTE timeStampEnabled = 0;

    // Engine mutexes (unnamed) and the engine-open flag.
    HANDLE openFilesMutex = nullptr;
    HANDLE searchMutex = nullptr;
    HANDLE reservationMutex = nullptr;
    BYTE engineOpen = 0;

    DWORD reservedFragments = 0;  // under the reservation mutex

    // Open handles and searches, newest first: the lists, the count and
    // every record field other handles see change under their mutex.
    OpenFileRecord* openFiles = nullptr;  // under the open-files mutex
    DWORD openCount = 0;
    SearchRecord* searches = nullptr;     // under the search mutex

    // Work the repair walk defers until every header was seen; empty
    // outside the walk.
    PendingEntry* pendingEntries = nullptr;
    PendingObject* pendingObjects = nullptr;

    NameCache nameCache;
    BYTE nameCacheCreated = 0;
    BYTE nameCacheFilled = 0;

    // While the mount checks the volume: the primary entries of the
    // directory chunk read last, good while the region has not changed.
    BYTE entryMemoOn = 0;
    BYTE entryMemoValid = 0;
    BYTE* entryMemo = nullptr;
    FragmentAddress entryMemoData{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    DWORD entryMemoSize = 0, entryMemoChunk = 0, entryMemoChanges = 0;
};

inline MetadataState* Meta(VolumeContext* ctx) { return ctx->metadata; }

inline const ObjectId kNoObject{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
