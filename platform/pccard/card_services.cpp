// "PCMCIA.DLL": the card services client drivers bind by name. Clients,
// windows onto the card's I/O space, the card's configuration and its parsed
// table entries; every call is recorded and any entry can be made to fail.
// Also the run of the detection entries at insertion.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/modules.h"
#include "platform/pccard.h"
#include "socket_state.h"

// Answers the card services entries a driver looks up in PCMCIA.DLL, working on the one socket
// held in SocketState. Each entry opens with Note, which appends a CardCall to a shared log and
// tells whether that entry was set to fail; some later errors are written back into the newest
// record. Client and window handles are plain pointers kept in sets, so a handle is looked up
// there before it is used. Services and SocketState have separate mutexes. RunDetection stands
// apart: it walks registry keys and calls detection DLLs until one of them names a driver.
struct CardClient {
    CLIENT_CALLBACK callback;
};
struct CardWindow {
    CARD_SOCKET_HANDLE socket;
    void* mapping = nullptr;
};

namespace platform::pccard {
namespace {

struct Services {
    std::mutex mu;
    std::set<CardClient*> clients;
    std::set<CardWindow*> windows;
    int configurations = 0;
    std::vector<CardCall> calls;
    std::set<std::string> failing;
};

// Allocated once and never deleted, so the state is still there for driver threads that call in
// while the program exits.
Services& Svc() {
    static Services* s = new Services;
    return *s;
}

// Records the call; true when the entry is set to fail.
bool Note(CardCall call) {
    Services& s = Svc();
    std::lock_guard lock(s.mu);
    bool fail = s.failing.count(call.entry) != 0;
    // A forced failure shows up in the log too, unless the caller already put another status in
    // the record.
    if (fail && call.status == CERR_SUCCESS) call.status = CERR_GENERAL_FAILURE;
    s.calls.push_back(call);
    return fail;
}

// Overwrites the status of the newest record. An empty log, as after ClearCardCalls, is left alone
// because back() needs an element.
void SetLastStatus(STATUS status) {
    Services& s = Svc();
    std::lock_guard lock(s.mu);
    if (!s.calls.empty()) s.calls.back().status = status;
}

// Only socket 0 exists, and it counts only with a card in it. CardPresent takes the socket's
// mutex, so the caller must not hold it.
bool GoodSocket(CARD_SOCKET_HANDLE socket) { return socket.uSocket == 0 && CardPresent(); }

// Takes the services mutex, so call it without that lock held. The pointer is compared but not
// read, so a stale or null handle is harmless here and gives false.
bool LiveClient(CARD_CLIENT_HANDLE c) {
    std::lock_guard lock(Svc().mu);
    return Svc().clients.count(c) != 0;
}

// Takes the socket's mutex, so the caller must not hold it. An offset of 16 or more is ignored.
void WriteConfig(uint32_t offset, uint8_t value) {
    SocketState& s = Socket();
    std::lock_guard lock(s.mu);
    if (offset < 16) s.config[offset] = value;
}

// On entry count says how many PARSED_CFTABLE slots the buffer has, and on success it gets the
// number filled: with room for 8 and 3 entries on the card, 3 are written and count becomes 3. On
// an error neither is touched.
STATUS GetParsedTuple(CARD_SOCKET_HANDLE socket, UCHAR code, PVOID buffer, PUINT count) {
    CardCall call{"CardGetParsedTuple"};
    call.a = socket.uSocket;
    call.b = code;
    call.c = count != nullptr ? *count : 0;
    if (Note(call)) return CERR_GENERAL_FAILURE;
    STATUS st = CERR_SUCCESS;
    if (!GoodSocket(socket)) st = CERR_NO_CARD;
    else if (code != CISTPL_CFTABLE_ENTRY || buffer == nullptr || count == nullptr) st = CERR_BAD_ARGS;
    if (st != CERR_SUCCESS) {
        SetLastStatus(st);
        return st;
    }
    // Copied under the socket's lock, so the loop below can run without it even if the card is
    // taken out meanwhile.
    std::vector<ConfigEntry> entries;
    {
        std::lock_guard lock(Socket().mu);
        entries = Socket().card.entries;
    }
    UINT n = std::min<UINT>(*count, UINT(entries.size()));
    auto* out = static_cast<PARSED_CFTABLE*>(buffer);
    for (UINT i = 0; i < n; i++) {
        PARSED_CFTABLE t{};
        t.ConfigIndex = entries[i].index;
        // At most four ranges of an entry are passed on; further ones are left out.
        t.NumIOEntries = uint8_t(std::min<size_t>(entries[i].ranges.size(), 4));
        for (int r = 0; r < t.NumIOEntries; r++) {
            t.IOBase[r] = entries[i].ranges[r].base;
            // The length is reported less one: a range of 32 ports gives 31.
            t.IOLength[r] = entries[i].ranges[r].length - 1;
        }
        t.IFacePresent = 1;
        t.IFaceType = 1;  // I/O and memory
        std::memcpy(&out[i], &t, sizeof t);
    }
    *count = n;
    return CERR_SUCCESS;
}

// The returned pointer is the handle. The client set owns it until CardDeregisterClient or
// ResetCardServices deletes it. A null parms is logged first and then refused.
CARD_CLIENT_HANDLE RegisterClient(CLIENT_CALLBACK callback, PCARD_REGISTER_PARMS parms) {
    CardCall call{"CardRegisterClient"};
    if (parms != nullptr) call.client = *parms;
    if (Note(call) || parms == nullptr) return nullptr;
    auto* c = new CardClient{callback};
    std::lock_guard lock(Svc().mu);
    Svc().clients.insert(c);
    return c;
}

STATUS DeregisterClient(CARD_CLIENT_HANDLE client) {
    CardCall call{"CardDeregisterClient"};
    if (Note(call)) return CERR_GENERAL_FAILURE;
    std::lock_guard lock(Svc().mu);
    // Lookup and removal are one step under the lock, so when two calls pass the same handle only
    // one goes on to delete the client.
    if (Svc().clients.erase(client) == 0) {
        // SetLastStatus would lock the same mutex again, so the record is changed directly.
        Svc().calls.back().status = CERR_BAD_HANDLE;
        return CERR_BAD_HANDLE;
    }
    delete client;
    return CERR_SUCCESS;
}

// Makes only the handle; addresses are reserved later by CardMapWindow. The window keeps its
// socket but not its client, so deregistering the client leaves the window in place until
// CardReleaseWindow or a reset.
CARD_WINDOW_HANDLE RequestWindow(CARD_CLIENT_HANDLE client, PCARD_WINDOW_PARMS parms) {
    CardCall call{"CardRequestWindow"};
    if (parms != nullptr) call.window = *parms;
    if (Note(call) || parms == nullptr || !LiveClient(client) || !GoodSocket(parms->hSocket)) return nullptr;
    auto* w = new CardWindow{parms->hSocket};
    std::lock_guard lock(Svc().mu);
    Svc().windows.insert(w);
    return w;
}

void Unmap(CardWindow* w) {
    // MEM_RELEASE takes size 0 and the base address that VirtualAlloc returned, which is why
    // mapping must keep that exact pointer.
    if (w->mapping != nullptr) VirtualFree(w->mapping, 0, MEM_RELEASE);
    w->mapping = nullptr;
}

STATUS ReleaseWindow(CARD_WINDOW_HANDLE window) {
    CardCall call{"CardReleaseWindow"};
    if (Note(call)) return CERR_GENERAL_FAILURE;
    {
        std::lock_guard lock(Svc().mu);
        if (Svc().windows.erase(window) == 0) {
            Svc().calls.back().status = CERR_BAD_HANDLE;
            return CERR_BAD_HANDLE;
        }
    }
    Unmap(window);
    delete window;
    return CERR_SUCCESS;
}

// Reserves a range of addresses and then points it at the card's I/O space with VirtualCopy. A
// window carries one mapping, so a second call on the same window gives null.
PVOID MapWindow(CARD_WINDOW_HANDLE window, ULONG cardAddress, ULONG size, PULONG granularity) {
    CardCall call{"CardMapWindow"};
    call.a = cardAddress;
    call.b = size;
    if (Note(call)) return nullptr;
    {
        std::lock_guard lock(Svc().mu);
        if (Svc().windows.count(window) == 0 || window->mapping != nullptr) return nullptr;
    }
    // Widened to 64 bits so the sum cannot wrap: address 0xFFFFFFF0 with size 0x20 gives
    // 0x100000010 and is refused, where a 32-bit sum would give 0x10 and pass.
    if (size == 0 || uint64_t(cardAddress) + size > kIoSpaceSize) return nullptr;
    void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (p == nullptr) return nullptr;
    if (!VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t(kIoSpaceBase + cardAddress)), size,
                     PAGE_READWRITE | PAGE_NOCACHE)) {
        // The window does not know this reservation yet, so Unmap would not free it later.
        VirtualFree(p, 0, MEM_RELEASE);
        return nullptr;
    }
    window->mapping = p;
    if (granularity != nullptr) *granularity = 1;
    return p;
}

STATUS RequestConfiguration(CARD_CLIENT_HANDLE client, PCARD_CONFIG_INFO info) {
    CardCall call{"CardRequestConfiguration"};
    if (info != nullptr) call.config = *info;
    if (Note(call)) return CERR_GENERAL_FAILURE;
    STATUS st = CERR_SUCCESS;
    if (info == nullptr) st = CERR_BAD_ARGS;
    else if (!LiveClient(client)) st = CERR_BAD_HANDLE;
    else if (!GoodSocket(info->hSocket)) st = CERR_NO_CARD;
    if (st != CERR_SUCCESS) {
        SetLastStatus(st);
        return st;
    }
    // The status register is written before the option register, because the option register is
    // what makes the ports answer.
    if (info->fRegisters & CFG_REG_STATUS) WriteConfig(2, info->uStatusReg);
    if (info->fRegisters & CFG_REG_OPTION) {
        // The low six bits are the table index: 0x41 selects entry 1. The I/O base moves before
        // the option register is stored, so the ports first answer at the chosen base.
        SelectConfiguration(info->uConfigReg & 0x3F);
        WriteConfig(0, info->uConfigReg);
    }
    std::lock_guard lock(Svc().mu);
    Svc().configurations++;
    return CERR_SUCCESS;
}

STATUS ReleaseConfiguration(CARD_CLIENT_HANDLE client, CARD_SOCKET_HANDLE socket) {
    CardCall call{"CardReleaseConfiguration"};
    call.a = socket.uSocket;
    if (Note(call)) return CERR_GENERAL_FAILURE;
    {
        std::lock_guard lock(Svc().mu);
        // The count is not tied to a client: a registered client may release as long as it is
        // above zero.
        if (Svc().clients.count(client) == 0 || Svc().configurations == 0) {
            Svc().calls.back().status = CERR_BAD_HANDLE;
            return CERR_BAD_HANDLE;
        }
        Svc().configurations--;
    }
    // An option byte of 0 has index 0, for which SocketState::Answers is false, so the ports go
    // quiet.
    WriteConfig(0, 0);
    return CERR_SUCCESS;
}

STATUS ResetFunction(CARD_CLIENT_HANDLE client, CARD_SOCKET_HANDLE socket) {
    CardCall call{"CardResetFunction"};
    call.a = socket.uSocket;
    if (Note(call)) return CERR_GENERAL_FAILURE;
    if (!LiveClient(client) || !GoodSocket(socket)) {
        SetLastStatus(CERR_BAD_HANDLE);
        return CERR_BAD_HANDLE;
    }
    uint8_t cor = OptionRegister();
    // While the soft reset bit is set the ports do not answer. The second write brings back the
    // earlier option byte, so the chosen index survives.
    WriteConfig(0, uint8_t(cor | kCorSoftReset));
    WriteConfig(0, cor);
    return CERR_SUCCESS;
}

void Install() {
    using modules::Proc;
    modules::Register(u"PCMCIA.DLL", {
        {"CardGetParsedTuple", Proc(GetParsedTuple)},
        {"CardMapWindow", Proc(MapWindow)},
        {"CardRegisterClient", Proc(RegisterClient)},
        {"CardDeregisterClient", Proc(DeregisterClient)},
        {"CardRequestConfiguration", Proc(RequestConfiguration)},
        {"CardReleaseConfiguration", Proc(ReleaseConfiguration)},
        {"CardRequestWindow", Proc(RequestWindow)},
        {"CardReleaseWindow", Proc(ReleaseWindow)},
        {"CardResetFunction", Proc(ResetFunction)},
    });
}

const modules::BuiltIn module(Install);

typedef LPWSTR (*DetectEntry)(CARD_SOCKET_HANDLE socket, UCHAR deviceType, LPWSTR name, DWORD nameChars);

std::u16string ReadString(HKEY key, const char16_t* name) {
    WCHAR buf[MAX_PATH] = {};
    // The size offered is one character short of the zeroed buffer, so a value stored without a
    // terminator still ends in one. A missing, too long or non-REG_SZ value reads as empty.
    DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return u"";
    return std::u16string(buf);
}

}  // namespace

std::u16string RunDetection() {
    HKEY detect;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\PCMCIA\\Detect", 0, KEY_READ, &detect) != ERROR_SUCCESS)
        return u"";
    std::vector<std::u16string> keys;
    for (DWORD i = 0;; i++) {
        WCHAR name[64];
        // Goes in as the buffer size and comes back as the name's length, so it must be set again
        // each round.
        DWORD chars = 64;
        if (RegEnumKeyExW(detect, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        keys.emplace_back(name, chars);
    }
    // Keys are tried in string order, whatever order the registry lists them in: "10" comes before
    // "9".
    std::sort(keys.begin(), keys.end());
    std::u16string found;
    for (const std::u16string& k : keys) {
        HKEY key;
        if (RegOpenKeyExW(detect, k.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        std::u16string dll = ReadString(key, u"Dll"), entry = ReadString(key, u"Entry");
        RegCloseKey(key);
        if (dll.empty() || entry.empty()) continue;
        HMODULE module = LoadLibraryW(dll.c_str());
        if (module == nullptr) continue;
        auto fn = reinterpret_cast<DetectEntry>(GetProcAddressW(module, entry.c_str()));
        WCHAR name[64] = {};
        LPWSTR result = fn != nullptr ? fn(CARD_SOCKET_HANDLE{0, 0}, UCHAR(PCCARD_TYPE_NETWORK), name, 64) : nullptr;
        if (result != nullptr) {
            name[63] = 0;
            // The name is taken from the buffer; result itself only says whether the card was
            // recognised. The copy is made before the DLL is unloaded.
            found = name;
        }
        FreeLibrary(module);
        // An entry that returned non-null but left the name empty does not end the search.
        if (!found.empty()) break;
    }
    RegCloseKey(detect);
    return found;
}

// Returns a copy made under the lock, so the caller can walk it while drivers go on logging.
std::vector<CardCall> CardCalls() {
    std::lock_guard lock(Svc().mu);
    return Svc().calls;
}

void ClearCardCalls() {
    std::lock_guard lock(Svc().mu);
    Svc().calls.clear();
}

void FailCardEntry(const std::string& entry, bool fail) {
    std::lock_guard lock(Svc().mu);
    if (fail) Svc().failing.insert(entry);
    else Svc().failing.erase(entry);
}

CardHoldings Holdings() {
    std::lock_guard lock(Svc().mu);
    CardHoldings h;
    h.clients = int(Svc().clients.size());
    h.windows = int(Svc().windows.size());
    for (CardWindow* w : Svc().windows) h.mappings += w->mapping != nullptr;
    h.configurations = Svc().configurations;
    return h;
}

// Frees what drivers left behind, so handles given out earlier are invalid afterwards. Entries set
// to fail work again.
void ResetCardServices() {
    Services& s = Svc();
    std::lock_guard lock(s.mu);
    for (CardClient* c : s.clients) delete c;
    for (CardWindow* w : s.windows) {
        Unmap(w);
        delete w;
    }
    s.clients.clear();
    s.windows.clear();
    s.configurations = 0;
    s.calls.clear();
    s.failing.clear();
}

}  // namespace platform::pccard
