// The module table behind LoadLibraryW and GetProcAddressW. Each deliverable
// (and each platform module such as WININET.DLL) adds itself with its exports
// by name; a module that is not in the table fails to load, as a missing file
// would. Names of modules and exports compare without regard to case.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace platform::modules {

struct Export {
    std::string name;
    FARPROC proc;
};

template <typename F>
FARPROC Proc(F* f) {
    return reinterpret_cast<FARPROC>(f);
}

// Adds or replaces a module. `name` is the file name ("QORFSD.dll"); a load
// by any path that ends in that file name finds it. A DLL entry, when given,
// runs with DLL_PROCESS_ATTACH at the first load (FALSE fails that load with
// ERROR_DLL_INIT_FAILED) and with DLL_PROCESS_DETACH at the last free.
void Register(const std::u16string& name, std::vector<Export> exports, PFN_DLL_ENTRY entry = nullptr);
void Unregister(const std::u16string& name);

// A test may hide a module or one export; the lookup then fails as if the
// file or the export did not exist.
void SetAbsent(const std::u16string& name, bool absent);
void SetExportAbsent(const std::u16string& module, const std::string& exportName, bool absent);

// Loads still holding a reference.
int LoadCount(const std::u16string& name);

// A restart of a module that stays loaded: its DLL entry runs with detach,
// then attach (a power cycle of the module under the loads that remain).
// False when the module is not loaded or its attach failed.
bool RestartEntry(const std::u16string& name);

void Clear();

// A deliverable linked into a program puts itself into the table at start:
// a static BuiltIn records its installer, and platform::Reset (after it has
// emptied the table) runs every installer again.
struct BuiltIn {
    explicit BuiltIn(void (*install)());
};
void InstallBuiltIns();

}  // namespace platform::modules
