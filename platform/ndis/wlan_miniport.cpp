// The WLAN module's adapter "BGW1" as NDIS reaches it.
#include <atomic>

#include "wlan_internal.h"

namespace platform::wlan {
namespace {

std::atomic<bool> g_registered{false};

}  // namespace

namespace internal {

LONG AdapterRequest(const std::u16string& adapter, bool query, NDIS_OID oid, void* buffer, ULONG length,
                    ULONG* written) {
    *written = 0;
    if (!AdapterExists(adapter)) return LONG(0xC0010006L);  // adapter not found
    ULONG needed = 0;
    return query ? Query(oid, buffer, length, written, &needed) : Set(oid, buffer, length, written, &needed);
}

bool AdapterExists(const std::u16string& adapter) { return g_registered && adapter == kAdapter; }

void ForgetAdapter() { g_registered = false; }

}  // namespace internal

bool Install() {
    g_registered = true;
    bool ok = true;
    for (const char16_t* prefix : {u"NPW", u"UIO", u"NDS"}) ok = InstallDevice(prefix) && ok;
    return ok;
}

}  // namespace platform::wlan
