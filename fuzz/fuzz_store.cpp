// A template store of any bytes, as the application's read callback hands
// it over, through the exports that walk it: listing, deleting each entry
// in turn, and FQVerify's walk of its entries (each one unwrapped, read and
// scored) over one live template of the synthetic finger built once
// (verify_walk.h), in place of the swipe a verification captures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "flows.h"
#include "ridgemx_api.h"
#include "verify_walk.h"

using namespace ridgemx;

namespace {

const uint8_t* g_store = nullptr;
uint32_t g_size = 0;
verify_walk::LiveTemplate* g_live = nullptr;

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

// The C library's own record: glibc keeps each thread's thread_local
// destructors in a list of 32-byte entries (__cxa_thread_atexit_impl; a
// platform thread's entry is that of its own thread object) and frees them
// as the thread exits. Platform threads are detached and signal their end
// before they exit, so the leak check libFuzzer runs after an input can
// meet one while glibc is still tearing it down; the report never came back
// with the same input alone. Nothing of the library's is hidden by this.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Loads "Ridgemx.dll" too: the library lock.
    g_live = new verify_walk::LiveTemplate;
    if (!g_live->Ready()) __builtin_trap();
    // The sensor driver's threads go before the platform's statics do, or
    // the exit waits on them.
    std::atexit([] { delete g_live; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFF) return 0;
    g_store = data;
    g_size = uint32_t(size);

    char16_t names[360];  // the 720 bytes that a listing copies at most
    const uint32_t listed = FQListTemplate(Read, names, 1000);
    if (listed > kStoreMaxEntries) __builtin_trap();
    for (uint32_t index = 0; index <= kStoreMaxEntries; index++)
        if (FQDeleteTemplate(index, Read, Write) && index >= listed) __builtin_trap();

    StoredTemplates stored;
    if (LoadStoredTemplates(Read, &stored)) {
        if (stored.list.count > kStoreMaxEntries) __builtin_trap();
        const DWORD walked = g_live->Sensor().InSession([&] {
            VerifyResult result{};
            FqStatus last = FQ_OK;
            const FqStatus s = ScoreTemplateList(g_live->Live(), &stored.list, g_live->Config(), &result, &last);
            return DWORD(s != FQ_OK || (result.matched != 0 && result.bestIndex >= stored.list.count));
        });
        if (walked != 0) __builtin_trap();
        FreeStoredTemplates(&stored);
    }
    return 0;
}
