// The WLAN module's miniport "BGW211" (library "bgw211.dll") and its adapter
// "BGW1": Initialize, QueryInformation, SetInformation and Halt over the
// module's state; NDIS reaches it by the adapter's name.
#include <ndis.h>

#include "platform/modules.h"
#include "platform/ndis.h"
#include "wlan_internal.h"

namespace platform::wlan {
namespace {

// Puts the simulated adapter behind a regular NDIS miniport and installs it. DriverEntry hands
// NDIS the handlers; Initialize sets up a small context, and the query and set handlers pass
// straight to the module's model. AdapterRequest goes the other way, entering through NDIS by
// adapter name. Install writes the registry entry, registers the adapter if needed and then
// installs the stream devices.
constexpr char16_t kMiniport[] = u"BGW211";
constexpr char16_t kLibrary[] = u"bgw211.dll";

NDIS_HANDLE g_wrapper = nullptr;

// The adapter's context: the module's state is the platform's own, so the
// context only marks the adapter as up.
struct Context {
    NDIS_HANDLE handle;
};

// FALSE tells NDIS the adapter is not hung, so NDIS does not reset it on that account.
BOOLEAN CheckForHang(NDIS_HANDLE) { return FALSE; }

NDIS_STATUS Initialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT count, NDIS_HANDLE handle, NDIS_HANDLE) {
    UINT index = 0;
    while (index < count && media[index] != NdisMedium802_3) index++;
    // The search ran off the end, so 802.3 was not offered. A count of zero ends here too, without
    // reading the array.
    if (index == count) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    *selected = index;
    PVOID memory = nullptr;
    if (NdisAllocateMemoryWithTag(&memory, sizeof(Context), 0x574C414Eu) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_RESOURCES;
    auto* context = static_cast<Context*>(memory);
    context->handle = handle;
    // NDIS passes this context to the later handlers. With the deserialize attribute NDIS does not
    // serialize calls into the miniport, so the query and set paths rely on the model's own lock.
    NdisMSetAttributesEx(handle, context, 0, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceInternal);
    return NDIS_STATUS_SUCCESS;
}

// Frees only what Initialize allocated. The module's state lives in the model and outlasts a halt.
VOID Halt(NDIS_HANDLE context) { NdisFreeMemory(context, sizeof(Context), 0); }

NDIS_STATUS QueryInformation(NDIS_HANDLE, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
    return internal::Query(oid, buffer, length, written, needed);
}

NDIS_STATUS SetInformation(NDIS_HANDLE, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
    return internal::Set(oid, buffer, length, read, needed);
}

NDIS_STATUS Reset(PBOOLEAN addressingReset, NDIS_HANDLE) {
    *addressingReset = FALSE;
    return NDIS_STATUS_SUCCESS;
}

// Success completes the packet at once: NDIS owns it again and expects no later completion call.
// The contents are dropped.
NDIS_STATUS Send(NDIS_HANDLE, PNDIS_PACKET, UINT) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS DriverEntry(PVOID driverObject, PVOID registryPath) {
    // The wrapper handle must exist before the miniport can be registered with it, and it is
    // released again if registration fails.
    NdisMInitializeWrapper(&g_wrapper, driverObject, registryPath, nullptr);
    // Zeroed first, so handlers not set below stay null.
    NDIS_MINIPORT_CHARACTERISTICS chars{};
    chars.MajorNdisVersion = 5;
    chars.MinorNdisVersion = 0;
    chars.CheckForHangHandler = CheckForHang;
    chars.HaltHandler = Halt;
    chars.InitializeHandler = Initialize;
    chars.QueryInformationHandler = QueryInformation;
    chars.ResetHandler = Reset;
    chars.SendHandler = Send;
    chars.SetInformationHandler = SetInformation;
    const NDIS_STATUS status = NdisMRegisterMiniport(g_wrapper, &chars, sizeof chars);
    if (status != NDIS_STATUS_SUCCESS) NdisTerminateWrapper(g_wrapper, nullptr);
    return status;
}

void InstallModule() { modules::Register(kLibrary, {{"DriverEntry", modules::Proc(DriverEntry)}}); }

const modules::BuiltIn module(InstallModule);

}  // namespace

namespace internal {

LONG AdapterRequest(const std::u16string& adapter, bool query, NDIS_OID oid, void* buffer, ULONG length,
                    ULONG* written) {
    *written = 0;
    // The size a short buffer would have needed stops here; callers learn only the status and the
    // byte count.
    ULONG needed = 0;
    return query ? ndis::Query(adapter, oid, buffer, length, written, &needed)
                 : ndis::Set(adapter, oid, buffer, length, written, &needed);
}

bool AdapterExists(const std::u16string& adapter) { return ndis::Registered(adapter); }

void ForgetAdapter() {}  // NDIS's reset halts the adapter

}  // namespace internal

bool Install() {
    HKEY key;
    const std::u16string path = std::u16string(u"Comm\\") + kMiniport;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // sizeof counts the terminator, so the ten characters of "bgw211.dll" are stored as 22 bytes.
    RegSetValueExW(key, u"ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(kLibrary), sizeof kLibrary);
    RegCloseKey(key);
    // Skipped for an adapter that is already registered, so Install can be called again.
    if (!ndis::Registered(kAdapter) && ndis::RegisterAdapter(kMiniport, kAdapter) != NDIS_STATUS_SUCCESS) return false;
    bool ok = true;
    // InstallDevice stands left of && so that it runs even after a failure: if NPW fails, UIO and
    // NDS are still tried and the result is false.
    for (const char16_t* prefix : {u"NPW", u"UIO", u"NDS"}) ok = InstallDevice(prefix) && ok;
    return ok;
}

}  // namespace platform::wlan
