// The module table behind LoadLibraryW and GetProcAddressW.
#include "platform/modules.h"

#include <map>
#include <mutex>

#include "platform/faults.h"
#include <set>

namespace platform::modules {
namespace {

// An entry stays in the table when its load count falls to 0, so the module can be loaded again
// without a new Register.
struct Module {
    std::u16string name;
    std::vector<Export> exports;
    std::set<std::string> absentExports;  // folded
    bool absent = false;
    int loads = 0;
    uintptr_t handle = 0;
    PFN_DLL_ENTRY entry = nullptr;
};

// Guards the table and is not recursive. It is released before a DLL entry is called, since the
// entry may call LoadLibraryW or GetProcAddressW, which take it. Where both locks are needed,
// g_entryLock is taken first.
std::mutex g_lock;
// Held across a load or free that runs a DLL entry, so that no other thread
// sees the module half attached; the entry itself may load other modules.
std::recursive_mutex g_entryLock;
// Handles go up in steps of 0x1000 (0x10000, 0x11000 and so on). Clear() does not reset this, so a
// handle from before it does not match a module registered later.
uintptr_t g_nextHandle = 0x10000;

std::map<std::u16string, Module>& Table() {
    static std::map<std::u16string, Module> table;
    return table;
}

std::string FoldAscii(const std::string& s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// "\Windows\qorfsd.dll" and "QORFSD" both give "QORFSD.DLL".
std::u16string KeyOf(std::u16string_view path) {
    size_t slash = path.find_last_of(u"\\/");
    std::u16string base(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
    for (auto& c : base) c = towupper(c);
    if (base.find(u'.') == std::u16string::npos) base += u".DLL";
    return base;
}

// The caller holds g_lock, and the pointer is good only while it does. A module with no loads is
// not found, which makes a handle invalid after its last FreeLibrary.
Module* ByHandle(HMODULE h) {
    for (auto& [key, m] : Table())
        if (m.handle == reinterpret_cast<uintptr_t>(h) && m.loads > 0) return &m;
    return nullptr;
}

}  // namespace

// Registering a known name again replaces its exports and entry but keeps its handle, load count
// and absent marks, so handles already given out go on working.
void Register(const std::u16string& name, std::vector<Export> exports, PFN_DLL_ENTRY entry) {
    std::lock_guard<std::mutex> lock(g_lock);
    Module& m = Table()[KeyOf(name)];
    m.name = name;
    m.exports = std::move(exports);
    m.entry = entry;
    if (m.handle == 0) {
        m.handle = g_nextHandle;
        g_nextHandle += 0x1000;
    }
}

void Unregister(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(g_lock);
    Table().erase(KeyOf(name));
}

// Affects only later LoadLibraryW calls: a module already loaded keeps its handle and exports. A
// name that is not registered is ignored.
void SetAbsent(const std::u16string& name, bool absent) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Table().find(KeyOf(name));
    if (it != Table().end()) it->second.absent = absent;
}

void SetExportAbsent(const std::u16string& module, const std::string& exportName, bool absent) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Table().find(KeyOf(module));
    if (it == Table().end()) return;
    if (absent) it->second.absentExports.insert(FoldAscii(exportName));
    else it->second.absentExports.erase(FoldAscii(exportName));
}

int LoadCount(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Table().find(KeyOf(name));
    return it == Table().end() ? 0 : it->second.loads;
}

// Runs detach and then attach without touching the load count, so existing handles stay valid.
// False means the module is not loaded or its attach failed; a loaded module without an entry
// gives true.
bool RestartEntry(const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> entryLock(g_entryLock);
    PFN_DLL_ENTRY entry = nullptr;
    HMODULE handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = Table().find(KeyOf(name));
        if (it == Table().end() || it->second.loads == 0) return false;
        entry = it->second.entry;
        handle = reinterpret_cast<HMODULE>(it->second.handle);
    }
    // The entry and handle were copied under g_lock, because the table may change once that lock
    // is released.
    if (entry == nullptr) return true;
    entry(handle, DLL_PROCESS_DETACH, nullptr);
    return entry(handle, DLL_PROCESS_ATTACH, nullptr) != FALSE;
}

void Clear() {
    std::lock_guard<std::mutex> lock(g_lock);
    Table().clear();
}

namespace {

std::vector<void (*)()>& Installers() {
    // Built on first use, because a BuiltIn object in another source file may be constructed
    // before this file's own statics.
    static std::vector<void (*)()> installers;
    return installers;
}

}  // namespace

BuiltIn::BuiltIn(void (*install)()) {
    Installers().push_back(install);
    install();
}

// Runs the recorded installers again in the order they were added, so one that calls Register gets
// its module back after Clear().
void InstallBuiltIns() {
    for (auto install : Installers()) install();
}

}  // namespace platform::modules

using namespace platform::modules;

HMODULE LoadLibraryW(LPCWSTR name) {
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> entryLock(g_entryLock);
    PFN_DLL_ENTRY entry = nullptr;
    HMODULE handle = nullptr;
    std::u16string key = KeyOf(name);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = Table().find(key);
        if (it == Table().end() || it->second.absent) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        // Counted before the entry runs, so that the entry may use its own handle.
        if (it->second.loads++ == 0) entry = it->second.entry;
        handle = reinterpret_cast<HMODULE>(it->second.handle);
    }
    // Only the load that raises the count from 0 has an entry to run; later loads just count. If
    // attach fails, the count is taken back, after a fresh lookup because the entry ran without
    // g_lock and may have changed the table.
    if (entry != nullptr && !entry(handle, DLL_PROCESS_ATTACH, nullptr)) {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = Table().find(key);
        if (it != Table().end() && it->second.loads > 0) it->second.loads--;
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return handle;
}

BOOL FreeLibrary(HMODULE module) {
    std::lock_guard<std::recursive_mutex> entryLock(g_entryLock);
    PFN_DLL_ENTRY entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Module* m = ByHandle(module);
        if (m == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Two loads need two frees, and only the second runs detach. The count is already 0 by
        // then, so during detach the handle is no longer found by ByHandle.
        if (--m->loads == 0) entry = m->entry;
    }
    if (entry != nullptr) entry(module, DLL_PROCESS_DETACH, nullptr);
    return TRUE;
}

// Only checks the handle. Entries are called here for process attach and detach alone, so there
// are no thread calls to turn off.
BOOL DisableThreadLibraryCalls(HMODULE module) {
    if (platform::faults::ShouldFail(platform::faults::Point::ThreadLibraryCalls)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    if (ByHandle(module) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

FARPROC GetProcAddressW(HMODULE module, LPCWSTR name) {
    // Lookups by ordinal are not offered: no deliverable exports by number.
    if (name == nullptr || reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string wanted = FoldAscii(platform::ToUtf8(name));
    std::lock_guard<std::mutex> lock(g_lock);
    Module* m = ByHandle(module);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // An export marked absent fails just like one that was never registered. Both names are
    // folded, so "open" finds "Open".
    if (m->absentExports.count(wanted) == 0) {
        for (const Export& e : m->exports)
            if (FoldAscii(e.name) == wanted) return e.proc;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// Does not raise the load count, so the handle lasts only until the loads made elsewhere are
// freed.
HMODULE GetModuleHandleW(LPCWSTR name) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (name == nullptr) return reinterpret_cast<HMODULE>(uintptr_t{0x400000});  // the program itself
    auto it = Table().find(KeyOf(name));
    if (it == Table().end() || it->second.loads == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(it->second.handle);
}
