// A template store of any bytes, as the application's read callback hands
// it over, through the exports that walk it: listing, and deleting each
// entry in turn. Each further walk of the store adds its step below.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "ridgemx_api.h"

using namespace ridgemx;

namespace {

const uint8_t* g_store = nullptr;
uint32_t g_size = 0;

uint32_t Read(void* buffer, uint32_t size) {
    if (buffer == nullptr) return g_size;
    std::memcpy(buffer, g_store, size < g_size ? size : g_size);
    return size;
}

// What a delete writes is the store less one whole entry.
uint32_t Write(const void* store, uint32_t size) {
    if (store == nullptr || size < kStoreHeaderBytes || uint64_t(size) + kStoreEntryHeaderBytes > g_size)
        __builtin_trap();
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool loaded = [] {
        platform::Reset();
        return LoadLibraryW(u"Ridgemx.dll") != nullptr;  // the library lock
    }();
    if (!loaded) __builtin_trap();
    if (size > 0xFFFFFF) return 0;
    g_store = data;
    g_size = uint32_t(size);

    char16_t names[360];  // the 720 bytes that a listing copies at most
    const uint32_t listed = FQListTemplate(Read, names, 1000);
    if (listed > kStoreMaxEntries) __builtin_trap();
    for (uint32_t index = 0; index <= kStoreMaxEntries; index++)
        if (FQDeleteTemplate(index, Read, Write) && index >= listed) __builtin_trap();
    return 0;
}
