// The simulated module: boots the platform from a board state folder (its
// registry file, flash regions and images), reports what it brought up and
// the flash volume it mounted.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "cameras.h"
#include "fingerprint.h"
#include "usb_ethernet.h"
#include "pc_card_nic.h"
#include "usb_modem.h"
#include "zwlan_applet.h"
#include "platform/boot.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "windows.h"

namespace {

// One run boots a board state, checks the files that earlier runs left on the flash volume,
// removes the oldest folders, writes a new one, cuts the power during a large write, then boots
// again and checks everything once more. No record of the contents is needed, since each byte can
// be worked out from its file's path and its offset. A step that fails prints its reason and
// returns false, which ends the main job. The device reports follow only if that job succeeded,
// while the final platform reset happens either way.
constexpr char16_t kVolume[] = u"Flash Disk";

std::string U8(const std::u16string& s) { return platform::ToUtf8(s); }

// Returns false so that a caller can print its reason and fail in one statement; the text goes to
// stderr, apart from the report on stdout.
bool Fail(const std::string& what) {
    std::fprintf(stderr, "module: %s\n", what.c_str());
    return false;
}

// A driver that did not start is only reported, by its log line, and does not fail the boot.
void ReportDrivers(const platform::boot::BootReport& report) {
    if (report.drivers.empty()) std::printf("module: no built-in drivers in the registry\n");
    for (const auto& r : report.drivers) {
        if (r.activated)
            std::printf("module: driver %s: %s active\n", U8(r.key).c_str(),
                        r.name.empty() ? "(no name)" : U8(r.name).c_str());
        else
            std::printf("module: %s\n", r.log.c_str());
    }
}

// One line per boot: the volume mounted, and how its medium was found.
bool ReportMount(const platform::boot::BootReport& report, bool afterCut) {
    // One disk without a file system fails the boot, even if the wanted volume is mounted from
    // another.
    for (const auto& d : report.disks)
        if (!d.loaded)
            return Fail("disk " + U8(d.device) + ": the file system did not mount (error " +
                        std::to_string(d.error) + ")");
    bool mounted = false;
    for (const auto& v : report.volumes) mounted = mounted || _wcsicmp(v.name.c_str(), kVolume) == 0;
    if (!mounted) return Fail("no volume \"" + U8(kVolume) + "\" mounted");
    bool blank = false;
    for (const auto& r : report.blankRegions) blank = blank || _wcsicmp(r.c_str(), kVolume) == 0;
    // Blank is tested first, so a medium found blank after a cut is reported as formatted and not
    // as repaired.
    const char* how = blank      ? "a blank medium, formatted"
                      : afterCut ? "after a power cut: checked and repaired"
                                 : "its volume found and checked";
    std::printf("module: %s mounted (%s)\n", U8(kVolume).c_str(), how);
    return true;
}

bool ReportSpace() {
    ULARGE_INTEGER free{}, total{};
    if (!GetDiskFreeSpaceExW(u"\\Flash Disk", &free, &total, nullptr))
        return Fail("free space of \\" + U8(kVolume) + ": error " + std::to_string(GetLastError()));
    std::printf("module: %s: %llu bytes free of %llu\n", U8(kVolume).c_str(),
                static_cast<unsigned long long>(free.QuadPart), static_cast<unsigned long long>(total.QuadPart));
    return true;
}

// MainJob calls this before and after the power cut; `afterCut` changes only the wording of the
// mount line.
bool BootOnce(const std::string& state, bool afterCut) {
    platform::boot::BootReport report;
    std::string error;
    if (!platform::boot::BootFolder(state, &report, &error)) return Fail("board state " + state + ": " + error);
    std::printf("module: booted from %s\n", state.c_str());
    std::printf("module: registry: %zu keys\n", platform::registry::KeyCount());
    ReportDrivers(report);
    return ReportMount(report, afterCut);
}


// ---- The main job: files on the volume, a power cut, the boot after it ----
//
// Each run writes its files into a folder of its own, "\Flash Disk\runN":
// every file's bytes are a pattern of its path, so any later run can check
// what it finds; the large write that the power cut interrupts may keep any
// leading part of its bytes, the other files must be whole. The oldest runs'
// folders are removed so that the volume never fills.

constexpr char16_t kRoot[] = u"\\Flash Disk";
// Counts the run about to be written, so at most three older ones stay beside it.
constexpr int kRunsKept = 4;
// This size also marks the large file: Planned and WriteRun know it by its length alone, so no
// other planned file may have the same one.
constexpr DWORD kBigFileBytes = 256 * 1024;
constexpr uint32_t kCutAfterOps = 120;  // well inside the large write's operations

struct PlannedFile {
    const char16_t* name;  // within the run's folder
    DWORD size;
};
// The large write comes last.
constexpr PlannedFile kFiles[] = {
    {u"notes.txt", 700}, {u"table.bin", 8192}, {u"logs\\boot.log", 2300}, {u"big.bin", kBigFileBytes}};
// Must match the folder part of the "logs\\" name above, as creating a file does not create its
// folder.
constexpr char16_t kSubfolder[] = u"logs";

// The path is hashed with a-z folded to capitals, so a listing that returns names in another case
// still gives the same bytes. The offset times 7 repeats every 256 bytes; the last term adds 1 for
// each 512, so a block that lands one place off is noticed. Offset 512, for instance, adds 3584,
// which is 0 in a byte, plus 1.
uint8_t PatternByte(const std::u16string& path, DWORD offset) {
    uint32_t h = 2166136261u;
    for (char16_t c : path) h = (h ^ uint32_t(c >= u'a' && c <= u'z' ? c - 32 : c)) * 16777619u;
    return uint8_t((h >> 8) + offset * 7u + (offset >> 9));
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) { return folder + u"\\" + name; }

// Zero means the name is not planned, and `isBig` is then left as it was, so callers set it
// beforehand. For the same reason no planned file may be empty.
DWORD Planned(const std::u16string& name, bool* isBig) {
    for (const auto& f : kFiles)
        if (_wcsicmp(f.name, name.c_str()) == 0) {
            *isBig = f.size == kBigFileBytes;
            return f.size;
        }
    return 0;
}

// `done` receives the count the write reported even when the write fails, which the power cut's
// message uses.
bool WriteFileOf(const std::u16string& path, DWORD size, DWORD* done) {
    *done = 0;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::vector<uint8_t> bytes(size);
    for (DWORD i = 0; i < size; i++) bytes[i] = PatternByte(path, i);
    DWORD written = 0;
    bool ok = WriteFile(h, bytes.data(), size, &written, nullptr) && written == size;
    *done = written;
    // The close stands first so that it happens even after a failed write, and its own failure
    // makes the whole write a failure.
    ok = CloseHandle(h) && ok;
    return ok;
}

struct Entry {
    std::u16string path;
    bool directory;
    DWORD size;
};

// Every entry under `folder`, depth first; false with the reason on a failed search.
bool List(const std::u16string& folder, std::vector<Entry>* out, std::string* why) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(Join(folder, u"*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_NO_MORE_FILES || GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        *why = "search of " + U8(folder) + ": error " + std::to_string(GetLastError());
        return false;
    }
    // The folder is read to its end before any subfolder is entered, so just one search is open at
    // a time however deep the tree goes.
    std::vector<Entry> here;
    do {
        Entry e{Join(folder, data.cFileName), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                data.nFileSizeLow};
        here.push_back(e);
    } while (FindNextFileW(search, &data));
    // Taken before FindClose, which could replace the error that ended the search.
    DWORD last = GetLastError();
    FindClose(search);
    if (last != ERROR_NO_MORE_FILES) {
        *why = "search of " + U8(folder) + ": error " + std::to_string(last);
        return false;
    }
    for (const auto& e : here) {
        // A folder goes in ahead of its contents; RemoveTree relies on this order.
        out->push_back(e);
        if (e.directory && !List(e.path, out, why)) return false;
    }
    return true;
}

// The run folders there are, by number.
std::vector<int> Runs(const std::vector<Entry>& entries) {
    std::vector<int> runs;
    const std::u16string prefix = std::u16string(kRoot) + u"\\run";
    for (const auto& e : entries) {
        // Only folders directly under the root count: "\\Flash Disk\\run12" leaves "12", while
        // "\\Flash Disk\\run12\\logs" leaves a backslash in the rest and is dropped below.
        if (!e.directory || e.path.size() <= prefix.size() || e.path.compare(0, prefix.size(), prefix) != 0) continue;
        std::u16string rest = e.path.substr(prefix.size());
        if (rest.find(u'\\') != std::u16string::npos) continue;
        int n = 0;
        // Six digits at most, so the highest run number recognised is 999999.
        bool digits = !rest.empty() && rest.size() < 7;
        for (char16_t c : rest) {
            digits = digits && c >= u'0' && c <= u'9';
            n = n * 10 + (c - u'0');
        }
        if (digits) runs.push_back(n);
    }
    // Sorted by value, since MainJob takes the last as the newest and removes from the front; by
    // name, run10 would come before run9.
    std::sort(runs.begin(), runs.end());
    return runs;
}

// A file is whole (its planned size) and holds its pattern; the large one may
// hold any leading part of it.
bool CheckFile(const std::u16string& path, DWORD size, std::string* why) {
    // The search starts just past the backslash after the root. In "\\Flash
    // Disk\\run3\\logs\\boot.log" it begins at index 12 and stops at 16, which leaves
    // "logs\\boot.log" as the name to look up.
    const size_t end = path.find(u'\\', std::u16string(kRoot).size() + 1);
    if (end == std::u16string::npos) return true;  // outside the runs' folders
    const std::u16string runFolder = path.substr(0, end);
    bool big = false;
    const DWORD planned = Planned(path.substr(runFolder.size() + 1), &big);
    if (planned == 0) return true;  // not one of the job's files
    // A big.bin of 100000 bytes passes and one of 262145 does not, while table.bin must have
    // exactly 8192.
    if (big ? size > planned : size != planned) {
        *why = U8(path) + ": " + std::to_string(size) + " bytes, " + std::to_string(planned) + " were written";
        return false;
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = U8(path) + ": cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // One byte more than the listed size is asked for, so a file that runs on past it shows up as
    // a wrong count. It also keeps the buffer from being empty when the size is 0.
    std::vector<uint8_t> bytes(size + 1);
    DWORD read = 0;
    bool ok = ReadFile(h, bytes.data(), size + 1, &read, nullptr) != FALSE;
    CloseHandle(h);
    if (!ok || read != size) {
        *why = U8(path) + ": read " + std::to_string(read) + " of " + std::to_string(size) + " bytes";
        return false;
    }
    for (DWORD i = 0; i < size; i++)
        if (bytes[i] != PatternByte(path, i)) {
            *why = U8(path) + ": byte " + std::to_string(i) + " is not what was written";
            return false;
        }
    return true;
}

// Lists the volume with sizes and checks every file of every run.
bool ListAndCheck(int thisRun, std::vector<int>* runs) {
    std::vector<Entry> entries;
    std::string why;
    if (!List(kRoot, &entries, &why)) return Fail(why);
    int earlier = 0, current = 0;
    for (const auto& e : entries) {
        std::printf("module:   %-36s %s\n", U8(e.path).c_str(),
                    e.directory ? "<dir>" : (std::to_string(e.size) + " bytes").c_str());
        if (e.directory) continue;
        if (!CheckFile(e.path, e.size, &why)) return Fail(why);
        // The closing backslash keeps run 1 from claiming the files of run10, and rfind from
        // position 0 tests only the start of the path.
        const bool mine = e.path.rfind(std::u16string(kRoot) + u"\\run" + platform::FromUtf8(std::to_string(thisRun)) + u"\\", 0) == 0;
        (mine ? current : earlier)++;
    }
    std::printf("module: %d files of this run and %d of earlier runs, each as it was written\n", current, earlier);
    if (runs != nullptr) *runs = Runs(entries);
    return true;
}

bool RemoveTree(const std::u16string& folder) {
    std::vector<Entry> entries;
    std::string why;
    if (!List(folder, &entries, &why)) return Fail(why);
    // Walked backwards so that a folder's contents go before the folder itself, which must be
    // empty to be removed. The top folder is not in its own listing and is removed last.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        BOOL ok = it->directory ? RemoveDirectoryW(it->path.c_str()) : DeleteFileW(it->path.c_str());
        if (!ok) return Fail("cannot remove " + U8(it->path) + " (error " + std::to_string(GetLastError()) + ")");
    }
    if (!RemoveDirectoryW(folder.c_str()))
        return Fail("cannot remove " + U8(folder) + " (error " + std::to_string(GetLastError()) + ")");
    return true;
}

// The files of this run, then the large write with the power cut in it.
bool WriteRun(int run) {
    const std::u16string folder = std::u16string(kRoot) + u"\\run" + platform::FromUtf8(std::to_string(run));
    // The run's folder has to exist before the subfolder can be made in it. One that is already
    // there fails the run, so the number must be new.
    if (!CreateDirectoryW(folder.c_str(), nullptr) || !CreateDirectoryW(Join(folder, kSubfolder).c_str(), nullptr))
        return Fail("cannot make " + U8(folder) + " (error " + std::to_string(GetLastError()) + ")");
    for (const auto& f : kFiles) {
        // Left for CutDuringBigWrite, hence the 3 of 4 planned files in the message below.
        if (f.size == kBigFileBytes) continue;
        DWORD done = 0;
        if (!WriteFileOf(Join(folder, f.name), f.size, &done))
            return Fail("cannot write " + U8(Join(folder, f.name)) + " (error " + std::to_string(GetLastError()) + ")");
    }
    std::printf("module: wrote %s with a folder and %zu files\n", U8(folder).c_str(), std::size(kFiles) - 1);
    return true;
}

bool CutDuringBigWrite(int run) {
    const std::u16string path =
        Join(std::u16string(kRoot) + u"\\run" + platform::FromUtf8(std::to_string(run)), u"big.bin");
    // Starts from the settings in force, so only those of the cut change.
    platform::flash::Knobs knobs = platform::flash::CurrentKnobs();
    knobs.cutMode = platform::flash::CutMode::Tear;
    knobs.cutAt = kCutAfterOps;
    // The seed follows the run number: it differs between runs, but is the same whenever that
    // number is used.
    knobs.tearSeed = uint32_t(run);
    platform::flash::Configure(knobs);
    DWORD done = 0;
    bool completed = WriteFileOf(path, kBigFileBytes, &done);
    // The power state decides whether the cut came, not the result of the write, which may be
    // either. It must be read before PowerOn below.
    const bool cut = !platform::flash::PowerIsOn();
    // Changed only in the local copy here; both ways out pass it to Configure, or the cut would
    // remain set for later writes.
    knobs.cutMode = platform::flash::CutMode::None;
    if (!cut) {
        platform::flash::Configure(knobs);
        return Fail("the power cut did not come during the write of " + U8(path));
    }
    std::printf("module: power cut during the %lu-byte write of %s (%s, %lu bytes reported)\n",
                static_cast<unsigned long>(kBigFileBytes), U8(path).c_str(), completed ? "it ended" : "it failed",
                static_cast<unsigned long>(done));
    // The storage side goes through its cut while the flash is still without power. Power returns
    // afterwards, so the next boot finds a medium it can read.
    platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
    platform::flash::PowerOn();
    platform::flash::Configure(knobs);
    return true;
}

int MainJob(const std::string& state) {
    if (!BootOnce(state, false) || !ReportSpace()) return 1;
    std::vector<int> runs;
    std::printf("module: the volume holds:\n");
    if (!ListAndCheck(-1, &runs)) return 1;
    // Counting on from the newest run keeps the name free; an empty volume starts at 1.
    const int run = runs.empty() ? 1 : runs.back() + 1;
    // With runs 1 to 5 present, i + 3 < 5 holds for 0 and 1, so runs 1 and 2 go. Runs 3, 4 and 5
    // stay, and the new run 6 makes four.
    for (size_t i = 0; i + kRunsKept - 1 < runs.size(); i++) {
        const std::u16string old = std::u16string(kRoot) + u"\\run" + platform::FromUtf8(std::to_string(runs[i]));
        if (!RemoveTree(old)) return 1;
        std::printf("module: removed %s\n", U8(old).c_str());
    }
    if (!WriteRun(run)) return 1;
    std::printf("module: the volume holds:\n");
    // Checked before the cut as well, so damage found after it cannot have come from the ordinary
    // writes.
    if (!ListAndCheck(run, nullptr) || !ReportSpace()) return 1;
    if (!CutDuringBigWrite(run)) return 1;
    if (!BootOnce(state, true)) return 1;
    std::printf("module: the volume holds:\n");
    if (!ListAndCheck(run, nullptr) || !ReportSpace()) return 1;
    return 0;
}

constexpr char kUsage[] =
    "usage: module BOARDSTATE\n"
    "Boots the simulated module from the board state folder BOARDSTATE, writes and checks files on\n"
    "its flash volume across a power cut, and ends.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string state;
    const int refused = platform::program::ParseBoardStateOnly("module", kUsage, argc, argv, &state);
    // A value of zero or more is an exit code to end with at once; a negative one means the folder
    // was given and the run goes on.
    if (refused >= 0) return refused;
    platform::Reset();
    platform::flash::Knobs knobs;
    knobs.log = false;
    platform::flash::Configure(knobs);
    // Sensors are put in place before MainJob boots the platform. As locals of main they also
    // outlast the reset below, so they are still there while the drivers unload.
    platform::boot::SensorOnBoard sensor;
    platform::boot::CamerasOnBoard cameras;
    bool ok = MainJob(state) == 0;
    // Each report prints its own findings and returns nothing, so from here on none of them can
    // change the exit code.
    if (ok) platform::boot::ReportSensor();
    if (ok) platform::boot::ReportFingerprint(sensor);
    if (ok) platform::boot::ReportCameras();
    if (ok) platform::boot::ReportUsbModem();
    if (ok) platform::boot::ReportUsbEthernet();
    if (ok) platform::boot::ReportBusNic();
    if (ok) platform::boot::ReportPcCardNic();
    if (ok) platform::boot::ReportZwlan();
    if (ok) std::printf("module: up\n");
    platform::Reset();  // the volumes lose their power and the drivers unload before the process ends
    if (ok) std::printf("module: down\n");
    return ok ? 0 : 1;
}
