// The library-wide state and the session: the one recursive library lock,
// the callbacks of the running operation, the cancel request, the status
// events and the template store walks.
#pragma once

#include <cstdint>

#include "fq_status.h"
#include "ridgemx_api.h"
#include "sensor.h"

namespace ridgemx {

// The session's event function: (code, argument, user parameter) -> status.
typedef FqStatus (*EventFunction)(uint16_t code, void* argument, uint32_t userParam);

struct CallbackSlot {
    EventFunction event;  // null: events go nowhere
    uint32_t userParam;
};

struct SessionState {
    ImageRecord* capture;  // owned
};

struct MatcherSettings {
    uint16_t securityLevel;         // 1
    uint16_t thresholdMode;         // 2
    uint32_t perTemplateThreshold;  // 1
    uint32_t quickEnrol;            // 0
    uint8_t enrolSwipes;            // 8
    uint32_t presortLimit;          // 3
};

// The stored templates a verification matches against; lengths[i] is the
// length of template i's store entry, which bounds every read of it.
struct TemplateList {
    const uint8_t** templates;
    const uint32_t* lengths;
    uint16_t count;
    uint8_t skipPresort;
};

// The largest template the library writes or reads back, for the
// 128-column frames of the sensor settings: a combined enrolment template
// holds up to 8 segments with masks, patches and descriptors, about 1.3 KB
// each as a record, so 16384 bytes.
uint16_t TemplateBufferSize();

constexpr uint32_t kSessionProbeBytes = 0x38000;
constexpr uint32_t kSessionSettleMs = 100;

// The lock exists from process attach to detach.
bool LibraryLockExists();
void LockLibrary();
void UnlockLibrary();
bool TryLockLibrary();

// Takes the lock (held until CloseSession) and opens the session and the
// sensor; false when it could not (the lock is then released).
BOOL OpenSession();
void CloseSession();
void ApplyCallerSettings(uint32_t userParam, StatusCallback status, const MessageEntry* messages,
                         ImageCallback image);

// The running operation's table (the built-in one when it gave none) and
// callbacks.
const MessageEntry* MessagesInUse();
StatusCallback StatusInUse();
ImageCallback ImageInUse();

FqStatus RaiseEvent(uint16_t code, void* argument);
FqStatus DispatchStatusEvent(uint16_t code, void* argument, uint32_t userParam);
// The preview of a capture: a square kind-7 record of the frame width.
FqStatus ConvertImageRecord(ImageRecord* target, const ImageRecord* source);

// The cancel request belongs to the library, not to the session's memory:
// it names the session it was made for, so that one made as a session ends
// is dropped and never reaches the next.
bool IsCancelled();
void RequestCancel();

// The device state of the open sensor: library-wide, valid while a session
// has it open.
struct DeviceState {
    HANDLE device;
    HANDLE mapping;
    uint8_t* view;
    uint32_t sharedSize;
    uint32_t readTimeoutMs;
    uint32_t holdCount;
};
DeviceState& Device();

// ---- The template store --------------------------------------------------

struct StoreCopy {
    uint8_t* bytes;  // owned; MemFree
    uint32_t size;
};
// Asks `read` for the size and lets it fill a new block, under one hold of
// the lock; false when there is no store or no memory.
bool LoadStoreCopy(ReadStoreCallback read, StoreCopy* copy);

// What a walk of a store found: at most 10 entries, each whole inside the
// store; a name formatted with "%.30s".
struct StoreEntries {
    uint32_t count;             // entries walked
    uint32_t headerCount;       // the header's count
    uint32_t offsets[kStoreMaxEntries];
    uint16_t lengths[kStoreMaxEntries];
};
// False for a store too short for its header, with a wrong magic or a count
// of 0. The walk stops at the 10th entry or at one that runs past the end.
bool ListStoreEntries(const uint8_t* store, uint32_t size, StoreEntries* entries);
// The name of the entry at `offset`, at most 30 units, NUL-terminated.
void StoreEntryName(const uint8_t* store, uint32_t offset, char16_t (&name)[kListedNameUnits + 1]);
// Appends an entry; false (nothing written) for a damaged store, a store
// of 10 entries, no memory, a template over 65535 bytes or a failed write.
bool AppendStoreEntry(const char16_t* name, ReadStoreCallback read, WriteStoreCallback write,
                      const uint8_t* templateBytes, uint32_t length);

}  // namespace ridgemx
