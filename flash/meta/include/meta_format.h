// On-flash records of the metadata layer: the object header with its slots,
// the value record's entries and the directory entries. Little-endian,
// packed. Offsets inside a metadata chunk scale with b = chunk / 512; the
// object layout (object_layout.h) gives them.
#pragma once

#include <cstddef>

#include <wintypes.h>

#include "fragment_address.h"

#define OBJECT_HEADER_MAGIC 0xA5A5u
#define OBJECT_TYPE_FILE 0u
#define OBJECT_TYPE_DIRECTORY 1u
#define OBJECT_HEADER_SIZE 176u
#define OBJECT_NAME_FIELD 128u        // bytes of the inline name
#define OBJECT_ATTRIBUTE_SLOTS 6u
#define ATTRIBUTE_COUNTER_NEW 0xFFFCu  // slot 0 used

#define HEADER_OFFSET_TYPE 2u
#define HEADER_OFFSET_DELETE_MARK 3u
#define DELETE_MARK_ALIVE 0xFFu
#define DELETE_MARK_BEGUN 0x00u
#define HEADER_OFFSET_PARENT_NUMBER 12u
#define HEADER_OFFSET_OWN_NUMBER 16u
#define HEADER_OFFSET_COUNTER 20u
#define HEADER_OFFSET_NAME_LENGTH 22u
#define HEADER_OFFSET_ATTRIBUTES 24u
#define HEADER_OFFSET_NAME 48u

// Longest name in characters, whatever the volume's path limit.
#define MAX_NAME_CHARACTERS 256u

#pragma pack(push, 1)

struct ObjectHeader {
    WORD magic;
    BYTE type;
    BYTE deleteMark;            // 0xFF; 0 once a delete began
    BYTE creationTime[8];       // u64 file time (unaligned on flash)
    DWORD parentNumber;         // 0 when the parent is the root, and for the root
    DWORD ownNumber;            // 0 for the root
    WORD attributeCounter;      // pair k cleared: attribute slot k used
    WORD nameLength;            // bytes, without terminator
    DWORD attributes[OBJECT_ATTRIBUTE_SLOTS];
    BYTE name[OBJECT_NAME_FIELD];  // inline name, or the name extension's id
};
static_assert(sizeof(ObjectHeader) == OBJECT_HEADER_SIZE);
static_assert(offsetof(ObjectHeader, creationTime) == 4);
static_assert(offsetof(ObjectHeader, parentNumber) == HEADER_OFFSET_PARENT_NUMBER);
static_assert(offsetof(ObjectHeader, ownNumber) == HEADER_OFFSET_OWN_NUMBER);
static_assert(offsetof(ObjectHeader, attributeCounter) == HEADER_OFFSET_COUNTER);
static_assert(offsetof(ObjectHeader, nameLength) == HEADER_OFFSET_NAME_LENGTH);
static_assert(offsetof(ObjectHeader, attributes) == HEADER_OFFSET_ATTRIBUTES);
static_assert(offsetof(ObjectHeader, name) == HEADER_OFFSET_NAME);

// A slot of a header's slot lists.
struct SlotEntry {
    FragmentAddress id;
    WORD reserved;  // 0xFFFF
    WORD flags;
};
static_assert(sizeof(SlotEntry) == 8);

#define SLOT_PAIR_CLAIMED 0x0003u
#define SLOT_PAIR_WRITTEN 0x000Cu
#define SLOT_PAIR_DELETED 0x0030u

// A time entry of a value record: access first, then write.
struct TimeEntry {
    BYTE accessTime[8];
    BYTE writeTime[8];
};
static_assert(sizeof(TimeEntry) == 16);

struct ShapeEntry {
    BYTE state;
    BYTE depth;
    WORD lastChunkBytes;
};
static_assert(sizeof(ShapeEntry) == 4);

// A primary directory entry.
struct DirectoryEntry {
    FragmentAddress child;  // as first written
    WORD next;              // newer overflow copy in the same chunk; 0xFFFF none
    WORD flags;
    DWORD hash;             // NameHash of the child's name
};
static_assert(sizeof(DirectoryEntry) == 12);

struct OverflowCopy {
    FragmentAddress child;
    WORD next;
    WORD flags;
};
static_assert(sizeof(OverflowCopy) == 8);

#pragma pack(pop)

#define ENTRY_NEXT_NONE 0xFFFFu
#define ENTRY_PAIR_CLAIMED 0x0003u
#define ENTRY_PAIR_WRITTEN 0x000Cu
#define ENTRY_PAIR_DELETED 0x0030u
#define ENTRY_PAIR_LINKING 0x00C0u
#define ENTRY_PAIR_SUPERSEDED 0x0300u
#define ENTRY_PAIR_MOVED 0x0C00u
#define ENTRY_FLAGS_CLAIMED 0xFFFCu
#define ENTRY_FLAGS_WRITTEN 0xFFF0u
#define ENTRY_FLAGS_DELETE 0xFFCFu

// State bytes of the value record's logs: one pair cleared per step.
#define PAIR0_MASK 0xFCu
#define PAIR1_MASK 0xF3u
#define PAIR2_MASK 0xCFu
#define PAIR3_MASK 0x3Fu

inline bool StateByteFree(BYTE b) { return (b & 0xAA) == 0xAA; }

// A pair whose two bits differ is a program step a power loss cut off; the
// repair walk counts it as cleared and completes it to 00.
inline WORD ClearTornPairs(WORD v) {
    WORD torn = WORD((v ^ (v >> 1)) & 0x5555u);
    return WORD(v & ~(torn | (torn << 1)));
}
