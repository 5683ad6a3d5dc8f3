// The device manager: activation of stream drivers from the registry, their
// "PFXn:" names, the file calls that reach their entry points, deactivation
// and the suspend and resume broadcasts.
#include "platform/devices.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <streamdrv.h>

#include "../core/kobjects_internal.h"
#include "file_owners.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/tokens.h"

#include <systoken.h>

// Keeps the list of loaded drivers and, for each open device file, a kernel object that points to
// its driver and its journal. Activate loads the DLL, claims a name, writes the active key and
// runs Init. File calls and power broadcasts enter the driver through CallGuard, which counts them
// and refuses them once gone is set. Unload sets gone, closes the files, waits for the count to
// reach zero and only then frees the module. Manager::mu guards the list and its counters,
// Driver::mu guards gone, calls and files; neither is held while driver code runs, since that code
// may call back in here.
static_assert(platform::devices::kClientInfoToken == CLIENT_INFO_TOKEN_KIND);

namespace platform::devices {
namespace {

// Pointers into the driver's DLL, null where it has no such export. Activate insists on init and
// deinit; the others are tested before each use.
struct Entries {
    PFN_DEVICE_INIT init = nullptr;
    PFN_DEVICE_DEINIT deinit = nullptr;
    PFN_DEVICE_OPEN open = nullptr;
    PFN_DEVICE_CLOSE close = nullptr;
    PFN_DEVICE_READ read = nullptr;
    PFN_DEVICE_WRITE write = nullptr;
    PFN_DEVICE_SEEK seek = nullptr;
    PFN_DEVICE_IOCONTROL ioControl = nullptr;
    PFN_DEVICE_POWER powerUp = nullptr;
    PFN_DEVICE_POWER powerDown = nullptr;
};

struct DeviceFile;

constexpr size_t kJournalsKept = 64;
constexpr size_t kCallsKept = 100000;

// One open's journal, written by the file's calls on any thread.
struct Journal {
    std::mutex mu;
    FileJournal record;

    void Add(JournalEntry e) {
        e.atUs = clock::NowMicroseconds();
        std::lock_guard lock(mu);
        // Set before the size limit is applied, so a close still shows on a journal that is full.
        // Past kCallsKept the new entries are dropped and the earliest stay.
        if (e.call == Call::Close) record.closed = true;
        if (record.calls.size() < kCallsKept) record.calls.push_back(std::move(e));
    }
};

JournalEntry Entry(Call call, DWORD code, const void* in, DWORD inSize, DWORD outSize) {
    JournalEntry e;
    e.call = call;
    e.code = code;
    e.inSize = inSize;
    e.outSize = outSize;
    // The bytes are copied, so the entry does not depend on the caller's buffer later. inSize
    // keeps the full length even when only the first kJournalBytes are stored.
    if (in != nullptr && inSize != 0) {
        const auto* b = static_cast<const uint8_t*>(in);
        e.in.assign(b, b + std::min<size_t>(inSize, kJournalBytes));
    }
    return e;
}

// Shared by the manager's list and the open files, so the object outlives deactivation while a
// file still refers to it. The pointers in e are dead once the module is freed; gone is what keeps
// them from being called.
struct Driver {
    std::u16string key;        // "Drivers\BuiltIn\Canlink"
    std::u16string activeKey;  // "Drivers\Active\01"
    std::u16string name;       // "CAN1:", empty without a prefix
    std::u16string iclass;     // the driver key's "IClass", empty without one
    HMODULE module = nullptr;
    Entries e;
    DWORD_PTR context = 0;
    uintptr_t id = 0;
    uint32_t clientToken = 0;
    // Calls inside the driver's entries; deactivation waits for them.
    std::mutex mu;
    std::condition_variable idle;
    int calls = 0;
    bool gone = false;
    // Weak, because each file holds its driver by a shared pointer: a strong reference here would
    // make a cycle and neither would be freed.
    std::vector<std::weak_ptr<DeviceFile>> files;  // opened, not yet closed
};

struct Manager {
    std::mutex mu;
    std::vector<std::shared_ptr<Driver>> drivers;  // activation order
    // Ids double as the device handles given to callers. They rise by 4, so the first is
    // 0x00D00010 and the next 0x00D00014, and Reset does not rewind them, so an old handle cannot
    // match a later driver.
    uintptr_t nextId = 0x00D00010;
    unsigned nextActive = 1;
    size_t openFiles = 0;
    std::vector<std::shared_ptr<Journal>> journals;  // oldest first
};

// Allocated once and not deleted, so its mutex and lists stay usable for code that still runs
// during process exit.
Manager& Mgr() {
    static Manager* m = new Manager;
    return *m;
}

std::shared_ptr<Journal> NewJournal(const std::u16string& device) {
    auto j = std::make_shared<Journal>();
    j->record.device = device;
    std::lock_guard lock(Mgr().mu);
    auto& all = Mgr().journals;
    // Dropping the oldest journal only takes it off the list. A file still open on it keeps it
    // alive and goes on writing, but Journals no longer reports it.
    if (all.size() >= kJournalsKept) all.erase(all.begin());
    all.push_back(j);
    return j;
}

// One call into a live driver; false when it is being deactivated.
class CallGuard {
public:
    // Testing gone and raising calls under one lock leaves no gap: either the call is counted
    // before Unload sets gone, and is waited for, or it sees gone and is refused.
    explicit CallGuard(Driver& d) : d_(d) {
        std::lock_guard lock(d_.mu);
        ok_ = !d_.gone;
        if (ok_) d_.calls++;
    }
    ~CallGuard() {
        if (!ok_) return;
        // A refused guard raised no count and returned above, so the count stays balanced. The
        // last call out wakes the wait in Unload.
        std::lock_guard lock(d_.mu);
        if (--d_.calls == 0) d_.idle.notify_all();
    }
    bool ok() const { return ok_; }

private:
    Driver& d_;
    bool ok_ = false;
};

struct DeviceFile : internal::KObject {
    DeviceFile() : KObject(Kind::File) {}
    std::shared_ptr<Driver> driver;
    std::shared_ptr<Journal> journal;
    DWORD_PTR open = 0;
    bool closed = false;  // under driver->mu: Close ran (CloseHandle or deactivation)

    // True once: the caller then runs the driver's Close.
    bool MarkClosed() {
        std::lock_guard lock(driver->mu);
        if (closed) return false;
        closed = true;
        return true;
    }
    BOOL Closed() override {
        if (MarkClosed()) {
            // Once deactivation has begun the guard refuses, so Close is not called into a module
            // that may already be freed.
            CallGuard call(*driver);
            BOOL ok = TRUE;
            if (call.ok() && driver->e.close != nullptr) ok = driver->e.close(open);
            JournalEntry e = Entry(Call::Close, 0, nullptr, 0, 0);
            e.result = ok;
            journal->Add(std::move(e));
        }
        // Runs whether or not the driver's Close did, to balance the increment in OpenDevice.
        std::lock_guard lock(Mgr().mu);
        Mgr().openFiles--;
        return TRUE;
    }
};

// Builds the export name from the prefix: "CAN" and "Init" give "CAN_Init", while a driver without
// a prefix exports plain "Init".
template <typename T>
T Entry(HMODULE module, const std::u16string& prefix, const char16_t* name) {
    std::u16string full = prefix.empty() ? std::u16string(name) : prefix + u"_" + name;
    return reinterpret_cast<T>(GetProcAddressW(module, full.c_str()));
}

bool ReadString(HKEY key, const char16_t* value, std::u16string* out) {
    WCHAR buffer[260] = {};
    // Registry strings may be stored without a terminator. Holding back one zeroed character ends
    // them; 259 characters fit, and a longer value fails the query and reads as missing.
    DWORD size = sizeof(buffer) - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    *out = buffer;
    return true;
}

// REG_SZ, or the first string of a REG_MULTI_SZ.
bool ReadFirstString(HKEY key, const char16_t* value, std::u16string* out) {
    WCHAR buffer[260] = {};
    // Two zeroed characters are held back here, the length of a multi-string's ending. The
    // assignment below stops at the first zero, which is what picks the first string.
    DWORD size = sizeof(buffer) - 2 * sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_MULTI_SZ))
        return false;
    *out = buffer;
    return true;
}

// Leaves out untouched on failure; LoadBuiltInDrivers relies on this for its default order.
bool ReadDword(HKEY key, const char16_t* value, DWORD* out) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
        return false;
    *out = v;
    return true;
}

std::u16string Fold(std::u16string s) {
    for (auto& c : s) c = towupper(c);
    return s;
}

// Holds Mgr().mu.
std::shared_ptr<Driver> ByName(const std::u16string& name) {
    std::u16string folded = Fold(name);
    for (auto& d : Mgr().drivers)
        if (!d->name.empty() && Fold(d->name) == folded) return d;
    return nullptr;
}

// Finding and removing happen under one lock, so of two callers with the same id only one gets the
// driver and goes on to unload it. Null means the id is unknown or already taken.
std::shared_ptr<Driver> Take(uintptr_t id) {
    Manager& m = Mgr();
    std::lock_guard lock(m.mu);
    auto it = std::find_if(m.drivers.begin(), m.drivers.end(), [&](auto& d) { return d->id == id; });
    if (it == m.drivers.end()) return nullptr;
    auto d = *it;
    m.drivers.erase(it);
    return d;
}

// Deactivation: no new calls; the open files are closed, which ends the
// calls blocked inside the driver; once every call has returned, Deinit.
void Unload(const std::shared_ptr<Driver>& d, bool deinit) {
    // Strong references are gathered under the lock and used after it, because MarkClosed takes
    // the same mutex and the driver's Close must not run with it held.
    std::vector<std::shared_ptr<DeviceFile>> files;
    {
        std::lock_guard lock(d->mu);
        d->gone = true;
        for (auto& w : d->files)
            if (auto f = w.lock()) files.push_back(f);
        d->files.clear();
    }
    // These calls bypass CallGuard, which already refuses everyone. The module is still loaded, as
    // FreeLibrary comes last.
    for (auto& f : files)
        if (f->MarkClosed() && d->e.close != nullptr) d->e.close(f->open);
    {
        std::unique_lock lock(d->mu);
        // Must come after the closes: a read blocked in the driver may return only when its file
        // is closed, and waiting first could then hang.
        d->idle.wait(lock, [&] { return d->calls == 0; });
    }
    // Skipped when Init failed, since there is no context to hand back; the active key, the token
    // and the module are released in either case.
    if (deinit && d->e.deinit != nullptr) d->e.deinit(d->context);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, d->activeKey.c_str());
    if (d->clientToken != 0) tokens::Revoke(d->clientToken, kClientInfoToken);
    FreeLibrary(d->module);
}

// Resolves a device file handle; nullptr (last error set) otherwise.
std::shared_ptr<DeviceFile> FileOf(HANDLE h) {
    // The kernel lock covers only the lookup. The shared pointer returned keeps the file, and
    // through it the driver object, alive even if the handle is closed meanwhile.
    std::lock_guard lock(internal::KernelMutex());
    auto object = internal::LookupHandle(h);
    if (!object || object->kind != internal::KObject::Kind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<DeviceFile>(object);
}

HANDLE Activate(LPCWSTR regPath, LPVOID clientInfo, std::string* why);

}  // namespace

// The length test comes first and makes the indexing below valid. "CAN1:" passes; "CAN10:" has six
// characters and fails, as does "CAN1" without its colon.
bool IsDeviceName(LPCWSTR name) {
    std::u16string_view n(name);
    if (n.size() != 5 || n[4] != u':' || n[3] < u'0' || n[3] > u'9') return false;
    for (int i = 0; i < 3; i++)
        if (!iswalpha(n[i])) return false;
    return true;
}

// Collects the subkeys that name a Dll, sorts them and activates them one by one. A driver that
// fails is reported in its result and does not stop the rest; a missing BuiltIn key gives an empty
// list.
std::vector<BootResult> LoadBuiltInDrivers() {
    std::vector<BootResult> results;
    HKEY builtIn;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, 0, &builtIn) != ERROR_SUCCESS) return results;
    struct Candidate {
        DWORD order;
        std::u16string name;
    };
    std::vector<Candidate> candidates;
    for (DWORD i = 0;; i++) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(builtIn, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key;
        if (RegOpenKeyExW(builtIn, name, 0, 0, &key) != ERROR_SUCCESS) continue;
        std::u16string dll;
        // A driver without an "Order" value keeps this maximum and so loads after those with lower
        // numbers.
        DWORD order = 0xFFFFFFFFu;
        bool named = ReadString(key, u"Dll", &dll);
        ReadDword(key, u"Order", &order);
        RegCloseKey(key);
        if (named) candidates.push_back({order, name});
    }
    RegCloseKey(builtIn);
    // Stable, so drivers of equal order keep the sequence in which the registry listed them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
    for (const Candidate& c : candidates) {
        BootResult r;
        r.key = c.name;
        std::u16string path = u"Drivers\\BuiltIn\\" + c.name;
        std::string why;
        HANDLE device = Activate(path.c_str(), nullptr, &why);
        r.activated = device != nullptr;
        r.error = device != nullptr ? 0 : GetLastError();
        if (device != nullptr) {
            // Activate returns just the id, so the name and class it settled on are looked up in
            // the list.
            std::lock_guard lock(Mgr().mu);
            for (auto& d : Mgr().drivers)
                if (d->id == reinterpret_cast<uintptr_t>(device)) {
                    r.name = d->name;
                    r.iclass = d->iclass;
                }
        } else {
            // One line per driver that did not come up; the boot goes on.
            r.log = "DEVICE: " + platform::ToUtf8(path) + ": " + why + " (error " + std::to_string(r.error) + ")";
            OutputDebugStringW(platform::FromUtf8(r.log + "\n").c_str());
        }
        results.push_back(r);
    }
    return results;
}

namespace {

// Copies the list so that callers can run driver code or take a driver's lock without holding the
// manager's. The shared pointers keep drivers valid even if they are deactivated meanwhile.
std::vector<std::shared_ptr<Driver>> Snapshot() {
    std::lock_guard lock(Mgr().mu);
    return Mgr().drivers;
}

void Broadcast(bool up) {
    auto drivers = Snapshot();
    // Powers down in reverse activation order, so a driver goes down before those activated ahead
    // of it; Resume uses activation order.
    if (!up) std::reverse(drivers.begin(), drivers.end());
    for (auto& d : drivers) {
        // The guard holds off deactivation during the power call, and skips a driver that is still
        // in Init or already going.
        CallGuard call(*d);
        PFN_DEVICE_POWER f = up ? d->e.powerUp : d->e.powerDown;
        if (call.ok() && f != nullptr) f(d->context);
    }
}

}  // namespace

void Suspend() { Broadcast(false); }
void Resume() { Broadcast(true); }

std::vector<ActiveDevice> ListActiveDevices() {
    std::vector<ActiveDevice> out;
    for (auto& d : Snapshot()) {
        std::lock_guard lock(d->mu);
        if (d->gone) continue;  // not yet through Init, or going
        out.push_back({reinterpret_cast<HANDLE>(d->id), d->key, d->activeKey, d->name, d->iclass});
    }
    return out;
}

// Counts registered drivers, including one whose Init is still running, which ListActiveDevices
// leaves out.
size_t ActiveDevices() {
    std::lock_guard lock(Mgr().mu);
    return Mgr().drivers.size();
}

size_t OpenFiles() {
    std::lock_guard lock(Mgr().mu);
    return Mgr().openFiles;
}

// Unloads the latest driver first. Take returns null for one that was deactivated since the
// snapshot, and that one is skipped. Active key numbers restart at 1 only after the unloads have
// deleted the old keys.
void Reset() {
    auto drivers = Snapshot();
    std::reverse(drivers.begin(), drivers.end());
    for (auto& d : drivers)
        if (auto taken = Take(d->id)) Unload(taken, true);
    std::lock_guard lock(Mgr().mu);
    Mgr().nextActive = 1;
    Mgr().journals.clear();
}

std::vector<FileJournal> Journals(const std::u16string& device) {
    std::vector<std::shared_ptr<Journal>> all;
    {
        std::lock_guard lock(Mgr().mu);
        // Only the pointers are copied under the manager's lock; each record is then copied under
        // its own lock, so the two locks are not nested and a writer waits just for its own
        // journal.
        all = Mgr().journals;
    }
    std::vector<FileJournal> out;
    const std::u16string folded = Fold(device);
    for (auto& j : all) {
        std::lock_guard lock(j->mu);
        if (Fold(j->record.device) == folded) out.push_back(j->record);
    }
    return out;
}

// Files still open keep their journals and go on writing to them, but Journals will not list those
// again.
void ClearJournals() {
    std::lock_guard lock(Mgr().mu);
    Mgr().journals.clear();
}

}  // namespace platform::devices

namespace platform::devices {
namespace {

// ActivateDeviceEx, with the reason of a failure for the boot log.
HANDLE Activate(LPCWSTR regPath, LPVOID clientInfo, std::string* why) {
    if (regPath == nullptr || regPath[0] == 0) {
        *why = "no driver key";
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, regPath, 0, 0, &key) != ERROR_SUCCESS) {
        *why = "no such key";
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::u16string dll, prefix, iclass;
    DWORD index = 0;
    bool hasDll = ReadString(key, u"Dll", &dll);
    bool hasPrefix = ReadString(key, u"Prefix", &prefix);
    bool hasIndex = ReadDword(key, u"Index", &index);
    ReadFirstString(key, u"IClass", &iclass);
    RegCloseKey(key);
    // Adding "1:" lets IsDeviceName check the letters of the prefix. A Prefix that is present but
    // empty is refused, while an absent one makes a nameless driver. Index must be a single digit.
    if (!hasDll || (hasPrefix && (prefix.size() != 3 || !IsDeviceName((prefix + u"1:").c_str()))) ||
        (hasIndex && index > 9)) {
        *why = "bad Dll, Prefix or Index";
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto d = std::make_shared<Driver>();
    d->key = regPath;
    d->iclass = iclass;
    d->module = LoadLibraryW(dll.c_str());
    if (d->module == nullptr) {  // the loader's last error
        *why = "DLL " + platform::ToUtf8(dll) + " not found";
        return nullptr;
    }
    Entries& e = d->e;
    e.init = Entry<PFN_DEVICE_INIT>(d->module, prefix, u"Init");
    e.deinit = Entry<PFN_DEVICE_DEINIT>(d->module, prefix, u"Deinit");
    e.open = Entry<PFN_DEVICE_OPEN>(d->module, prefix, u"Open");
    e.close = Entry<PFN_DEVICE_CLOSE>(d->module, prefix, u"Close");
    e.read = Entry<PFN_DEVICE_READ>(d->module, prefix, u"Read");
    e.write = Entry<PFN_DEVICE_WRITE>(d->module, prefix, u"Write");
    e.seek = Entry<PFN_DEVICE_SEEK>(d->module, prefix, u"Seek");
    e.ioControl = Entry<PFN_DEVICE_IOCONTROL>(d->module, prefix, u"IOControl");
    e.powerUp = Entry<PFN_DEVICE_POWER>(d->module, prefix, u"PowerUp");
    e.powerDown = Entry<PFN_DEVICE_POWER>(d->module, prefix, u"PowerDown");
    if (e.init == nullptr || e.deinit == nullptr) {
        std::u16string missing = prefix.empty() ? u"" : prefix + u"_";
        missing += e.init == nullptr ? u"Init" : u"Deinit";
        *why = "entry " + platform::ToUtf8(missing) + " not found in " + platform::ToUtf8(dll);
        FreeLibrary(d->module);
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    Manager& m = Mgr();
    {
        std::lock_guard lock(m.mu);
        if (hasPrefix) {
            if (!hasIndex) {
                // The lowest free index, 1 to 9 and then 0.
                for (DWORD i : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 0u}) {
                    std::u16string name = prefix + char16_t(u'0' + i) + u":";
                    if (!ByName(name)) {
                        index = i;
                        hasIndex = true;
                        break;
                    }
                }
            }
            std::u16string name = prefix + char16_t(u'0' + index) + u":";
            if (!hasIndex || ByName(name)) {
                *why = "name " + platform::ToUtf8(name) + " taken";
                FreeLibrary(d->module);
                SetLastError(ERROR_ALREADY_EXISTS);
                return nullptr;
            }
            d->name = name;
        }
        char active[32];
        // The number is used up even if a later step fails, so a failed Init leaves a gap:
        // "Drivers\Active\01" may be followed by "Drivers\Active\03".
        std::snprintf(active, sizeof active, "Drivers\\Active\\%02u", m.nextActive++);
        d->activeKey = platform::FromUtf8(active);
        d->id = m.nextId;
        m.nextId += 4;
    }
    HKEY activeKey;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, d->activeKey.c_str(), 0, nullptr, 0, 0, nullptr, &activeKey,
                        nullptr) != ERROR_SUCCESS) {
        *why = "no active key";
        FreeLibrary(d->module);
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    auto setString = [&](const char16_t* value, const std::u16string& s) {
        RegSetValueExW(activeKey, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                       DWORD((s.size() + 1) * sizeof(WCHAR)));
    };
    setString(u"Key", d->key);
    if (!d->name.empty()) setString(u"Name", d->name);
    // Init receives the pointer itself, while the registry gets a token issued for it, which
    // Unload revokes. A clientToken of 0 means none was issued.
    if (clientInfo != nullptr) {
        d->clientToken = platform::tokens::Issue(clientInfo, kClientInfoToken);
        RegSetValueExW(activeKey, u"ClientInfo", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d->clientToken),
                       sizeof d->clientToken);
    }
    RegCloseKey(activeKey);
    // Registered before Init runs, so that a driver's Init may look up its
    // own device; calls are refused until Init has returned.
    {
        std::lock_guard lock(d->mu);
        d->gone = true;
    }
    {
        std::lock_guard lock(m.mu);
        m.drivers.push_back(d);
    }
    // Cleared so that an error left over from an earlier call is not taken for Init's. If Init
    // fails without setting one, the caller gets ERROR_GEN_FAILURE.
    SetLastError(ERROR_SUCCESS);
    d->context = e.init(d->activeKey.c_str(), clientInfo);
    if (d->context == 0) {
        // Saved before the cleanup below, whose own calls may change the last error.
        DWORD error = GetLastError();
        *why = "Init failed";
        Take(d->id);
        Unload(d, false);
        SetLastError(error != 0 ? error : ERROR_GEN_FAILURE);
        return nullptr;
    }
    {
        std::lock_guard lock(d->mu);
        d->gone = false;
    }
    // A block device is handed to the storage manager as a disk.
    platform::storage::DeviceActivated(d->key, d->name);
    return reinterpret_cast<HANDLE>(d->id);
}

}  // namespace
}  // namespace platform::devices

using namespace platform::devices;

HANDLE ActivateDeviceEx(LPCWSTR regPath, LPCVOID, DWORD, LPVOID clientInfo) {
    std::string why;
    return platform::devices::Activate(regPath, clientInfo, &why);
}

// Returns only after the driver's running calls have ended, so a driver that calls this from
// inside one of its own counted entries would wait for itself.
BOOL DeactivateDevice(HANDLE device) {
    auto d = Take(reinterpret_cast<uintptr_t>(device));
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Unload(d, true);
    return TRUE;
}

namespace platform::devices {

HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD shareMode) {
    std::u16string n(name);
    std::shared_ptr<Driver> d;
    {
        // The lock ends before NewJournal, which takes the same non-recursive mutex.
        std::lock_guard lock(Mgr().mu);
        d = ByName(n);
    }
    if (!d) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto journal = NewJournal(d->name);
    // An open has no buffers, so the entry's two size fields carry the access and share modes
    // instead.
    JournalEntry opened = Entry(Call::Open, 0, nullptr, access, shareMode);
    DWORD_PTR open = 0;
    {
        CallGuard call(*d);
        if (!call.ok() || d->e.open == nullptr) {
            // A live driver without an Open entry gives ERROR_INVALID_FUNCTION; one still in Init
            // or being deactivated looks as if its name did not exist.
            SetLastError(call.ok() ? ERROR_INVALID_FUNCTION : ERROR_FILE_NOT_FOUND);
        } else if (platform::faults::ShouldFail(platform::faults::Point::DeviceOpen)) {
            SetLastError(ERROR_GEN_FAILURE);
        } else {
            open = d->e.open(d->context, access, shareMode);
        }
    }
    opened.result = open != 0;
    opened.error = GetLastError();
    journal->Add(opened);
    if (open == 0) return INVALID_HANDLE_VALUE;  // the driver's last error
    SetLastError(opened.error);
    auto file = std::make_shared<DeviceFile>();
    file->driver = d;
    file->journal = journal;
    file->open = open;
    {
        std::lock_guard lock(d->mu);
        // Files closed since the last open leave expired references; dropping them here keeps the
        // list from growing with every open.
        std::erase_if(d->files, [](auto& w) { return w.expired(); });
        d->files.push_back(file);
    }
    {
        std::lock_guard lock(Mgr().mu);
        Mgr().openFiles++;
    }
    std::lock_guard lock(platform::internal::KernelMutex());
    return platform::internal::InsertHandle(file);
}

namespace {

// Runs `f` with the file's driver kept alive and marked busy; `fail` when the
// handle is not a device file or its driver is gone.
template <typename R, typename F>
R WithFile(HANDLE h, R fail, F f, JournalEntry entry) {
    auto file = FileOf(h);
    if (!file) return fail;
    R r = fail;
    {
        // The guard's scope ends before the journal is written, so deactivation waits for the
        // driver call alone. A call refused here is not journalled.
        CallGuard call(*file->driver);
        if (!call.ok()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return fail;
        }
        r = f(*file->driver, file->open, &entry.returned);
    }
    // Read at once and set again at the end, because journalling may change the last error the
    // driver left for the caller.
    const DWORD error = GetLastError();
    entry.result = r != fail;
    entry.error = error;
    file->journal->Add(std::move(entry));
    SetLastError(error);
    return r;
}

}  // namespace

BOOL ReadDevice(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read) {
    return WithFile<BOOL>(file, FALSE, [&](Driver& d, DWORD_PTR open, DWORD* got) -> BOOL {
        if (read != nullptr) *read = 0;
        if (d.e.read == nullptr) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        if (platform::faults::ShouldFail(platform::faults::Point::DeviceRead)) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        DWORD n = d.e.read(open, buffer, bytes);
        // The driver reports failure as 0xFFFFFFFF, and the caller's count then stays 0. A return
        // of 0 is a success with no data.
        if (n == 0xFFFFFFFFu) return FALSE;
        if (read != nullptr) *read = n;
        *got = n;
        return TRUE;
    }, Entry(Call::Read, 0, nullptr, bytes, 0));
}

BOOL WriteDevice(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written) {
    return WithFile<BOOL>(file, FALSE, [&](Driver& d, DWORD_PTR open, DWORD* put) -> BOOL {
        if (written != nullptr) *written = 0;
        if (d.e.write == nullptr) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        DWORD n = d.e.write(open, buffer, bytes);
        if (n == 0xFFFFFFFFu) return FALSE;
        if (written != nullptr) *written = n;
        *put = n;
        // The journal entry is an argument of WithFile, so the caller's bytes are copied before
        // the driver sees them.
        return TRUE;
    }, Entry(Call::Write, 0, buffer, bytes, 0));
}

// Seeks are not journalled.
DWORD SeekDevice(HANDLE file, LONG distance, DWORD method) {
    auto df = FileOf(file);
    if (!df) return INVALID_SET_FILE_POINTER;
    // Seek does without WithFile, so it takes the guard itself; the guard lasts until the driver's
    // Seek has returned.
    CallGuard call(*df->driver);
    if (!call.ok()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    if (df->driver->e.seek == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return INVALID_SET_FILE_POINTER;
    }
    return df->driver->e.seek(df->open, distance, method);
}

BOOL IoControlDevice(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned) {
    return WithFile<BOOL>(device, FALSE, [&](Driver& d, DWORD_PTR open, DWORD* got) -> BOOL {
        if (d.e.ioControl == nullptr) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        if (platform::faults::ShouldFailRange(platform::faults::Point::DeviceControl, code, 1)) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        BOOL ok = d.e.ioControl(open, code, static_cast<PBYTE>(in), inSize, static_cast<PBYTE>(out), outSize,
                                returned);
        if (returned != nullptr) *got = *returned;
        // The input was journalled before this call, so the entry shows what was sent even where
        // the caller uses one buffer for input and output.
        return ok;
    }, Entry(Call::Control, code, in, inSize, outSize));
}

}  // namespace platform::devices
