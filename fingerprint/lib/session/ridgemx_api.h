// Ridgemx as an application sees it: the exports, the callbacks through
// which the application keeps its template store and follows an operation,
// the status events' message table, the template store format and the
// verification result.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace ridgemx {

// Called with (NULL, 0): the store's size in bytes, 0 when there is none;
// with a buffer of that size: copies the whole store into it.
typedef uint32_t (*ReadStoreCallback)(void* buffer, uint32_t size);
// Nonzero when the application has kept the whole updated store.
typedef uint32_t (*WriteStoreCallback)(const void* store, uint32_t size);

struct MessageEntry {
    uint32_t code;
    uint32_t reserved;
    const char16_t* text;
};
typedef void (*StatusCallback)(uint32_t userParam, const MessageEntry* entry, uint32_t index);
typedef void (*ImageCallback)(uint32_t userParam, const uint8_t* pixels, uint16_t rows, uint16_t columns);

// The status events, by the code an entry of a message table carries. Every
// event but FQ_EVENT_IMAGE_CAPTURED (its argument: the captured image) comes
// without argument; those marked "never" are in the table but not raised.
constexpr uint32_t FQ_EVENT_TOUCH_SENSOR = 1;          // waiting for a finger on the sensor
constexpr uint32_t FQ_EVENT_FINGER_FOUND = 2;          // capture: the finger is there
constexpr uint32_t FQ_EVENT_REMOVE_FINGER = 3;         // waiting for the finger to leave
constexpr uint32_t FQ_EVENT_FINGER_REMOVED = 4;        // the finger has left
constexpr uint32_t FQ_EVENT_IMAGE_CAPTURED = 7;        // capture done
constexpr uint32_t FQ_EVENT_ENROL_START = 8;           // start of an enrolment
constexpr uint32_t FQ_EVENT_ENROL_SWIPE = 9;           // before each enrolment swipe
constexpr uint32_t FQ_EVENT_ENROL_END = 10;            // end of an enrolment
constexpr uint32_t FQ_EVENT_VERIFY_START = 11;         // start of a verification
constexpr uint32_t FQ_EVENT_VERIFY_END = 12;           // end of a verification
constexpr uint32_t FQ_EVENT_IDENTIFY_START = 13;       // never
constexpr uint32_t FQ_EVENT_IDENTIFY_END = 14;         // never
constexpr uint32_t FQ_EVENT_SENSOR_TIMEOUT = 15;       // never
constexpr uint32_t FQ_EVENT_FINGER_ON_CHECK = 17;      // each look for a finger on the sensor
constexpr uint32_t FQ_EVENT_MATCH_DID_MATCH = 18;      // never
constexpr uint32_t FQ_EVENT_MATCH_DID_NOT_MATCH = 19;  // never
constexpr uint32_t FQ_EVENT_MATCH_BEGIN = 20;          // never
constexpr uint32_t FQ_EVENT_MATCH_END = 21;            // never
constexpr uint32_t FQ_EVENT_CAPTURE_CHECK = 22;        // capture: before each frame read
constexpr uint32_t FQ_EVENT_CAPTURE_BEGIN = 23;        // start of a capture
constexpr uint32_t FQ_EVENT_FINGER_OFF_CHECK = 24;     // each look for the finger gone
constexpr uint32_t FQ_EVENT_FINGER_REMOVED_EARLY = 25; // never
constexpr uint32_t FQ_EVENT_NOT_ENOUGH_DATA = 28;      // capture: a frame too short
constexpr uint32_t FQ_EVENT_SWIPE_GOOD = 35;           // an enrolment swipe accepted
// Swipe faults.
constexpr uint32_t FQ_EVENT_SWIPE_TOO_FAST = 36;
constexpr uint32_t FQ_EVENT_SWIPE_TOO_SLOW = 37;
constexpr uint32_t FQ_EVENT_SENSOR_DIRTY = 38;
constexpr uint32_t FQ_EVENT_SWIPE_TOO_SHORT = 39;
constexpr uint32_t FQ_EVENT_SWIPE_TOO_SKEWED = 40;     // never
constexpr uint32_t FQ_EVENT_SWIPE_FAR_LEFT = 41;
constexpr uint32_t FQ_EVENT_SWIPE_FAR_RIGHT = 42;
constexpr uint32_t FQ_EVENT_SWIPE_LOW_PRESSURE = 43;

// A table ends at the first entry with code 0 or no text; at most this many
// entries are looked at.
constexpr uint32_t kMessageEntriesExamined = 33;
extern const MessageEntry kBuiltInMessages[33];

// The template store: an 88-byte header, then entries back to back.
constexpr uint32_t kStoreMagic = 0x12345678;
constexpr uint32_t kStoreHeaderBytes = 88;
constexpr uint32_t kStoreEntryHeaderBytes = 72;
constexpr uint32_t kStoreMaxEntries = 10;
constexpr uint32_t kStoreNameUnits = 31;
constexpr uint32_t kListedNameUnits = 30;

#pragma pack(push, 1)
struct StoreHeader {
    uint32_t magic;
    uint32_t totalSize;
    uint32_t count;
    uint32_t reserved;
    uint8_t reservedArea[72];
};
struct StoreEntryHeader {
    uint32_t headerSize;  // 72
    char16_t name[kStoreNameUnits];
    uint16_t length;      // of the template that follows
    uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(StoreHeader) == 88, "store header is 88 bytes");
static_assert(sizeof(StoreEntryHeader) == 72, "store entry header is 72 bytes");
static_assert(offsetof(StoreEntryHeader, name) == 4 && offsetof(StoreEntryHeader, length) == 66,
              "store entry layout");

struct VerifyResult {
    uint16_t bestIndex;
    uint16_t position;
    uint8_t matched;
    uint8_t updated;
};
static_assert(sizeof(VerifyResult) == 6, "verify result is 6 bytes");

// The exports, by name in the module "Ridgemx.dll".
typedef BOOL (*FQDeleteTemplateProc)(uint32_t index, ReadStoreCallback read, WriteStoreCallback write);
typedef uint32_t (*FQListTemplateProc)(ReadStoreCallback read, char16_t* namesOut, uint32_t maxChars);
typedef void (*FQCancelOperationProc)();
typedef BOOL (*FQEnrollProc)(const char16_t* name, uint32_t userParam, ReadStoreCallback read,
                             WriteStoreCallback write, StatusCallback status, const MessageEntry* messages,
                             ImageCallback image);
typedef VerifyResult* (*FQVerifyProc)(uint32_t userParam, ReadStoreCallback read, StatusCallback status,
                                      const MessageEntry* messages, ImageCallback image);

BOOL FQDeleteTemplate(uint32_t index, ReadStoreCallback read, WriteStoreCallback write);
uint32_t FQListTemplate(ReadStoreCallback read, char16_t* namesOut, uint32_t maxChars);
void FQCancelOperation();
// Enrols a finger under `name`: TRUE when the new template was confirmed by
// one more swipe and appended to the store.
BOOL FQEnroll(const char16_t* name, uint32_t userParam, ReadStoreCallback read, WriteStoreCallback write,
              StatusCallback status, const MessageEntry* messages, ImageCallback image);
// Verifies one swipe against the store: the library's result when it
// matched a stored template, else null. The record is shared: the next
// verification overwrites it.
VerifyResult* FQVerify(uint32_t userParam, ReadStoreCallback read, StatusCallback status,
                       const MessageEntry* messages, ImageCallback image);
// The library's entry point (exported as "DllEntry").
BOOL DllEntry(HINSTANCE module, DWORD reason, LPVOID reserved);

}  // namespace ridgemx
