// The detection entry: finds the card's 32-port configuration through the
// PC-card services, configures the card for the probe and releases it again.
// The probe writes to the I/O window of any card that offers such a range:
// that is how the card is told apart, before anything is known of it.
#include <ceddk.h>

#include "lanbox.h"
#include "lanbox_regs.h"
#include "wstr.h"

namespace lanbox {
namespace {

// These pointers lead into the loaded module, so FreeLibrary has to follow the last call through
// them.
struct CardServices {
    PFN_CardGetParsedTuple getParsedTuple;
    PFN_CardMapWindow mapWindow;
    PFN_CardRegisterClient registerClient;
    PFN_CardDeregisterClient deregisterClient;
    PFN_CardRequestConfiguration requestConfiguration;
    PFN_CardReleaseConfiguration releaseConfiguration;
    PFN_CardRequestWindow requestWindow;
    PFN_CardReleaseWindow releaseWindow;
    PFN_CardResetFunction resetFunction;
};

// T is deduced from the field, so each address is cast to exactly that field's function type.
template <typename T>
bool Bind(HMODULE module, LPCWSTR name, T* entry) {
    *entry = reinterpret_cast<T>(GetProcAddressW(module, name));
    return *entry != nullptr;
}

// Stops at the first missing entry and leaves the later fields unset, so the structure may be used
// only after true.
bool BindAll(HMODULE m, CardServices* cs) {
    return Bind(m, u"CardGetParsedTuple", &cs->getParsedTuple) && Bind(m, u"CardMapWindow", &cs->mapWindow) &&
           Bind(m, u"CardRegisterClient", &cs->registerClient) &&
           Bind(m, u"CardDeregisterClient", &cs->deregisterClient) &&
           Bind(m, u"CardRequestConfiguration", &cs->requestConfiguration) &&
           Bind(m, u"CardReleaseConfiguration", &cs->releaseConfiguration) &&
           Bind(m, u"CardRequestWindow", &cs->requestWindow) && Bind(m, u"CardReleaseWindow", &cs->releaseWindow) &&
           Bind(m, u"CardResetFunction", &cs->resetFunction);
}

constexpr UINT kMaxEntries = 10;
// The tuple holds the length less one: 31 stands for 32 ports, the same size as the 0x20-byte
// window below.
constexpr ULONG kPortsLengthValue = 31;  // 32 ports
constexpr ULONG kWindowBytes = 0x20;
// The card services' records as the probe fills them.
constexpr ULONG kClientAttributes = 0x1C, kClientEvents = 0x180;
constexpr UCHAR kAccessSpeed = 0x80;
constexpr UCHAR kVcc5V = 0x32;  // 5.0 V
const WCHAR kName[] = u"LANBOX";

bool WantedBase(ULONG base) {
    for (ULONG b : regs::kIoBases)
        if (base == b) return true;
    return false;
}

}  // namespace

// Returns `name` when the card answers as expected, else null with the buffer untouched. Each
// early exit undoes what has been acquired so far, newest first; a new step needs its release
// added to every exit after it. A full probe blocks for at least two seconds.
LPWSTR DetectLANBOX(CARD_SOCKET_HANDLE socket, UCHAR deviceType, LPWSTR name, DWORD nameChars) {
    if (deviceType != PCCARD_TYPE_NETWORK) return nullptr;
    // Counted in characters with the terminator: the six letters of the name need nameChars of at
    // least 7.
    if (name == nullptr || nameChars < wcslen(kName) + 1) return nullptr;
    HMODULE module = LoadLibraryW(u"PCMCIA.DLL");
    if (module == nullptr) return nullptr;
    CardServices cs;
    if (!BindAll(module, &cs)) {
        FreeLibrary(module);
        return nullptr;
    }
    PARSED_CFTABLE entries[kMaxEntries];
    // Goes in as the room in the array and comes back as the number of entries; the clamp below
    // keeps the scan inside the ten slots.
    UINT count = kMaxEntries;
    if (cs.getParsedTuple(socket, CISTPL_CFTABLE_ENTRY, entries, &count) != CERR_SUCCESS) {
        FreeLibrary(module);
        return nullptr;
    }
    if (count > kMaxEntries) count = kMaxEntries;
    const PARSED_CFTABLE* entry = nullptr;
    ULONG base = 0;
    // The break leaves only the inner loop; the test on `entry` ends the outer one, so the first
    // match wins.
    for (UINT i = 0; i < count && entry == nullptr; i++) {
        UINT ranges = entries[i].NumIOEntries < 4 ? entries[i].NumIOEntries : 4;
        for (UINT r = 0; r < ranges; r++) {
            if (entries[i].IOLength[r] == kPortsLengthValue && WantedBase(entries[i].IOBase[r])) {
                // The entry and the base are kept as a pair: the base is mapped, and the entry's
                // index later selects the configuration that offers that range.
                entry = &entries[i];
                base = entries[i].IOBase[r];
                break;
            }
        }
    }
    if (entry == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }

    CARD_REGISTER_PARMS client = {kClientAttributes, kClientEvents, 0};
    CARD_CLIENT_HANDLE handle = cs.registerClient(nullptr, &client);
    if (handle == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    // The window is requested under the client handle, so the client is registered before it and
    // deregistered after its release.
    CARD_WINDOW_PARMS windowParms = {socket, WIN_ATTR_IO_SPACE, kWindowBytes, kAccessSpeed};
    CARD_WINDOW_HANDLE window = cs.requestWindow(handle, &windowParms);
    if (window == nullptr) {
        cs.deregisterClient(handle);
        FreeLibrary(module);
        return nullptr;
    }
    ULONG granularity = 0;
    auto* io = static_cast<volatile UCHAR*>(cs.mapWindow(window, base, kWindowBytes, &granularity));
    if (io == nullptr) {
        cs.releaseWindow(window);
        cs.deregisterClient(handle);
        FreeLibrary(module);
        return nullptr;
    }
    CARD_CONFIG_INFO config = {};
    config.hSocket = socket;
    config.fAttributes = 0;
    config.fInterfaceType = CFG_IFACE_MEMORY_IO;
    config.uVcc = kVcc5V;
    config.uVpp1 = 0;
    config.uVpp2 = 0;
    config.fRegisters = CFG_REG_OPTION | CFG_REG_STATUS;
    // Selects the configuration whose range matched, so that the card responds at the ports just
    // mapped.
    config.uConfigReg = entry->ConfigIndex;
    config.uStatusReg = regs::kConfigStatusRequested;
    // A refused request leaves no configuration to release, so this exit gives back only the
    // window, the client and the module.
    if (cs.requestConfiguration(handle, &config) != CERR_SUCCESS) {
        cs.releaseWindow(window);
        cs.deregisterClient(handle);
        FreeLibrary(module);
        return nullptr;
    }

    // Two writes, a two-second wait, then the first byte is read again. Either of two answers
    // identifies the card; anything else leaves the result null.
    WRITE_REGISTER_UCHAR(io + regs::kProbeByte, regs::kProbeWrite);
    WRITE_REGISTER_UCHAR(io + regs::kProbeClearByte, regs::kProbeClear);
    Sleep(2000);
    UCHAR answer = READ_REGISTER_UCHAR(io + regs::kProbeByte);
    LPWSTR result = nullptr;
    if (answer == regs::kProbeAnswerSame || answer == regs::kProbeAnswerOther) {
        wcscpy(name, kName);
        result = name;
    }

    // Match or not, the card is reset while its configuration is still held, and then everything
    // is released in reverse order.
    cs.resetFunction(handle, socket);
    cs.releaseConfiguration(handle, socket);
    cs.releaseWindow(window);
    cs.deregisterClient(handle);
    FreeLibrary(module);
    return result;
}


}  // namespace lanbox
