// The template store: the application's bytes, read through its callbacks.
// A store is outside input: every walk stays inside the size that `read`
// reported.
#include <cstring>

#include "fq_memory.h"
#include "session.h"

namespace ridgemx {

namespace {

// Reads, walks and extends the template store, which the application owns and hands over only
// through its callbacks. LoadStoreCopy fetches a private copy, ListStoreEntries finds the whole
// entries in it, and StoreEntryName decodes a name at an offset from that walk. AppendStoreEntry
// makes its own copy, adds one entry and passes the full result to the write callback, all under
// the library lock.
uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

bool LoadStoreCopy(ReadStoreCallback read, StoreCopy* copy) {
    copy->bytes = nullptr;
    copy->size = 0;
    if (read == nullptr) return false;
    // The size and the bytes under one hold, so that the store cannot change
    // between them.
    LockLibrary();
    const uint32_t size = read(nullptr, 0);
    uint8_t* bytes = size != 0 ? static_cast<uint8_t*>(MemAlloc(size)) : nullptr;
    if (bytes != nullptr) {
        // The second call's return value is not looked at, so bytes the callback leaves unfilled
        // read as zero instead of old heap contents.
        std::memset(bytes, 0, size);
        read(bytes, size);
    }
    UnlockLibrary();
    if (bytes == nullptr) return false;
    copy->bytes = bytes;
    copy->size = size;
    return true;
}

bool ListStoreEntries(const uint8_t* store, uint32_t size, StoreEntries* entries) {
    std::memset(entries, 0, sizeof *entries);
    if (store == nullptr || size < kStoreHeaderBytes) return false;
    if (U32(store) != kStoreMagic) return false;
    entries->headerCount = U32(store + 8);
    if (entries->headerCount == 0) return false;
    // The header's count is only an upper limit. With size 500 and a first length of 300, the
    // first entry fits (340 bytes remain after its header), the next would start at 460 with 40
    // bytes left, and the walk ends with count 1. A true result can therefore come with count 0.
    const uint32_t wanted = entries->headerCount < kStoreMaxEntries ? entries->headerCount : kStoreMaxEntries;
    uint32_t at = kStoreHeaderBytes;
    while (entries->count < wanted) {
        // Subtracting cannot wrap, because at starts at 88, no more than size, and advances only
        // past an entry proved to fit.
        if (size - at < kStoreEntryHeaderBytes) break;
        const uint16_t length = static_cast<uint16_t>(store[at + 66] | store[at + 67] << 8);
        if (size - at - kStoreEntryHeaderBytes < length) break;
        entries->offsets[entries->count] = at;
        entries->lengths[entries->count] = length;
        entries->count++;
        at += kStoreEntryHeaderBytes + length;
    }
    return true;
}

// Takes no size, so the offset must come from ListStoreEntries, which has proved the 72 header
// bytes present. A 31st stored unit is left out.
void StoreEntryName(const uint8_t* store, uint32_t offset, char16_t (&name)[kListedNameUnits + 1]) {
    const uint8_t* p = store + offset + 4;
    uint32_t i = 0;
    for (; i < kListedNameUnits; i++) {
        const char16_t c = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
        if (c == 0) break;
        name[i] = c;
    }
    for (; i <= kListedNameUnits; i++) name[i] = 0;
}

bool AppendStoreEntry(const char16_t* name, ReadStoreCallback read, WriteStoreCallback write,
                      const uint8_t* templateBytes, uint32_t length) {
    if (read == nullptr || write == nullptr || templateBytes == nullptr || length > 0xFFFF) return false;
    LockLibrary();
    uint32_t size = read(nullptr, 0);
    uint8_t* bytes = nullptr;
    bool ok = true;
    if (size == 0) {
        bytes = static_cast<uint8_t*>(MemAlloc(kStoreHeaderBytes + kStoreEntryHeaderBytes + length));
        if (bytes != nullptr) {
            std::memset(bytes, 0, kStoreHeaderBytes);
            PutU32(bytes, kStoreMagic);
            PutU32(bytes + 4, kStoreHeaderBytes);
        }
        size = kStoreHeaderBytes;
    } else if (size < kStoreHeaderBytes || uint64_t(size) + kStoreEntryHeaderBytes + length > 0xFFFFFFFFu) {
        ok = false;  // no room for its own header
    } else {
        bytes = static_cast<uint8_t*>(MemAlloc(size + kStoreEntryHeaderBytes + length));
        if (bytes != nullptr) {
            std::memset(bytes, 0, size);
            read(bytes, size);
        }
    }
    // Null is tested before the header is read. An empty store was given a header with count 0
    // above, so it passes the same checks: a first template of 1000 bytes gives a total of 88 + 72
    // + 1000 = 1160.
    ok = ok && bytes != nullptr && U32(bytes) == kStoreMagic && U32(bytes + 8) < kStoreMaxEntries;
    if (ok) {
        PutU32(bytes + 8, U32(bytes + 8) + 1);
        StoreEntryHeader e;
        std::memset(&e, 0, sizeof e);
        e.headerSize = kStoreEntryHeaderBytes;
        // A name of 31 or more units fills the field without a NUL; a null name is stored as
        // empty.
        for (uint32_t i = 0; name != nullptr && i < kStoreNameUnits && name[i] != 0; i++) e.name[i] = name[i];
        e.length = static_cast<uint16_t>(length);
        std::memcpy(bytes + size, &e, sizeof e);
        std::memcpy(bytes + size + kStoreEntryHeaderBytes, templateBytes, length);
        const uint32_t total = size + kStoreEntryHeaderBytes + length;
        PutU32(bytes + 4, total);
        ok = write(bytes, total) != 0;
    }
    UnlockLibrary();
    MemFree(bytes);
    return ok;
}

}  // namespace ridgemx
