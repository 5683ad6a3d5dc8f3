// The simulated module: boots the platform from a board state folder (its
// registry file, flash regions and images), reports what it brought up and
// the flash volume it mounted.
#include <cstdio>
#include <string>

#include "platform/boot.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "windows.h"

namespace {

// Boots the platform from one folder and turns the resulting report into lines of text. Progress
// goes to standard output; a failed step goes to standard error and makes the exit code 1. The
// steps run in a fixed order, boot, driver list, mount check, free space, and stop at the first
// failure. The platform is reset before and after, on failure too.
constexpr char16_t kVolume[] = u"Flash Disk";

std::string U8(const std::u16string& s) { return platform::ToUtf8(s); }

// Returns false so that a caller can print its reason and give up in one return statement.
bool Fail(const std::string& what) {
    std::fprintf(stderr, "module: %s\n", what.c_str());
    return false;
}

// A driver that did not activate shows its log line instead, and does not fail the boot.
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
    // One disk without a file system is enough to fail, even when the wanted volume did mount.
    for (const auto& d : report.disks)
        if (!d.loaded)
            return Fail("disk " + U8(d.device) + ": the file system did not mount (error " +
                        std::to_string(d.error) + ")");
    bool mounted = false;
    for (const auto& v : report.volumes) mounted = mounted || _wcsicmp(v.name.c_str(), kVolume) == 0;
    if (!mounted) return Fail("no volume \"" + U8(kVolume) + "\" mounted");
    // A medium formatted in this boot is reported as blank, whatever afterCut says.
    bool blank = false;
    for (const auto& r : report.blankRegions) blank = blank || _wcsicmp(r.c_str(), kVolume) == 0;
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

bool BootOnce(const std::string& state, bool afterCut) {
    platform::boot::BootReport report;
    std::string error;
    if (!platform::boot::BootFolder(state, &report, &error)) return Fail("board state " + state + ": " + error);
    std::printf("module: booted from %s\n", state.c_str());
    std::printf("module: registry: %zu keys\n", platform::registry::KeyCount());
    ReportDrivers(report);
    return ReportMount(report, afterCut);
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument the folder is "boardstate", relative to the working directory.
    std::string state = argc > 1 ? argv[1] : "boardstate";
    platform::Reset();
    // Free space is asked for only once ReportMount has found the volume, as && stops at the first
    // false.
    bool ok = BootOnce(state, false) && ReportSpace();
    if (ok) std::printf("module: up\n");
    platform::Reset();  // the volumes lose their power and the drivers unload before the process ends
    if (ok) std::printf("module: down\n");
    return ok ? 0 : 1;
}
