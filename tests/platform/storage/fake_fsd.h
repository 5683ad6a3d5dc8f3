// A small file-system driver for the storage manager's tests: "Fakefs.dll"
// with the prefix fakefs_, keeping files in memory and logging every entry
// it is called at. Records carry a magic word, so that a value the storage
// manager should never have passed on shows up in the log as "BAD".
#pragma once

#include <fsdmgr.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fakefs {

constexpr const char16_t* kDll = u"Fakefs.dll";

struct Volume {
    uint32_t magic = 0;
    HVOL handle = 0;
    std::u16string fullName;
};

struct State {
    std::vector<std::string> log;
    std::deque<std::u16string> names{u"Fake Vol"};  // the name each next mount registers
    std::map<std::u16string, std::string> files;    // by folded path inside the volume
    std::set<std::u16string> directories;
    std::vector<Volume*> volumes;
    std::set<void*> records;  // open file and search records
    PFN_FILE_CHANGE changeFunction = nullptr;
    DWORD failMount = 0;          // non-zero: FSD_MountDisk fails with it
    DWORD createLastError = 0;    // set by a successful CreateFileW
    DWORD writeLastError = 0;     // set by a successful WriteFile
    int attaches = 0, detaches = 0;
    bool cleanOnFlash = false;  // what a clean shutdown leaves on the medium
};

State& S();
// A fresh state and the module in the table.
void Install();
// Calls the storage manager's change function with temporary paths that are
// scribbled over before returning; the function's result.
BOOL ReportChange(DWORD event, const std::u16string& path1, const std::u16string* path2);
// Entries logged, with the FSD's own labels ("CreateFileW \\a.txt").
bool Logged(const std::string& entry);

}  // namespace fakefs
