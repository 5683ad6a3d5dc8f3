// The exports that need no session: listing and deleting templates,
// cancelling the running operation.
#include <cstring>

#include "fq_memory.h"
#include "session.h"

namespace ridgemx {

namespace {

constexpr uint32_t kNameAreaUnits = 720;
constexpr uint32_t kNameAreaCopiedBytes = 720;

}  // namespace

uint32_t FQListTemplate(ReadStoreCallback read, char16_t* namesOut, uint32_t maxChars) {
    if (read == nullptr || !LibraryLockExists()) return 0;
    StoreCopy copy;
    if (!LoadStoreCopy(read, &copy)) return 0;
    StoreEntries entries;
    uint32_t listed = 0;
    if (ListStoreEntries(copy.bytes, copy.size, &entries) && entries.count != 0) {
        char16_t area[kNameAreaUnits] = {};
        uint32_t at = 0;
        for (uint32_t i = 0; i < entries.count; i++) {
            char16_t name[kListedNameUnits + 1];
            StoreEntryName(copy.bytes, entries.offsets[i], name);
            for (uint32_t k = 0; name[k] != 0; k++) area[at++] = name[k];
            area[at++] = 0;
        }
        if (namesOut != nullptr && maxChars != 0) {
            const uint64_t want = uint64_t(maxChars) * 2;
            std::memcpy(namesOut, area, want < kNameAreaCopiedBytes ? size_t(want) : kNameAreaCopiedBytes);
        }
        listed = entries.count;
    }
    MemFree(copy.bytes);
    return listed;
}

BOOL FQDeleteTemplate(uint32_t index, ReadStoreCallback read, WriteStoreCallback write) {
    if (read == nullptr || write == nullptr || !LibraryLockExists()) return FALSE;
    StoreCopy copy;
    if (!LoadStoreCopy(read, &copy)) return FALSE;
    StoreEntries entries;
    if (!ListStoreEntries(copy.bytes, copy.size, &entries) || index >= entries.count) {
        MemFree(copy.bytes);
        return FALSE;
    }
    // Everything behind the entry, up to the end of the copy, moves forward.
    const uint32_t at = entries.offsets[index];
    const uint32_t removed = kStoreEntryHeaderBytes + entries.lengths[index];
    std::memmove(copy.bytes + at, copy.bytes + at + removed, copy.size - at - removed);
    const uint32_t count = entries.headerCount - 1;
    const uint32_t total = copy.size - removed;
    std::memcpy(copy.bytes + 8, &count, 4);
    std::memcpy(copy.bytes + 4, &total, 4);
    const BOOL ok = write(copy.bytes, total) != 0;
    MemFree(copy.bytes);
    return ok;
}

void FQCancelOperation() {
    if (!LibraryLockExists()) return;
    // Obtained: nothing runs on another thread (or the caller is the running
    // operation's own callback), so nothing is cancelled or remembered.
    if (TryLockLibrary()) {
        UnlockLibrary();
        return;
    }
    RequestCancel();
}

}  // namespace ridgemx
