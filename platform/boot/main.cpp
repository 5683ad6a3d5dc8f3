// The simulated module: boots the platform from a board state folder (its
// registry file, flash regions and images) and reports what it brought up.
#include <cstdio>
#include <string>

#include "platform/boot.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "windows.h"

namespace {

void Report(const platform::boot::BootReport& report) {
    if (report.drivers.empty()) std::printf("module: no built-in drivers in the registry\n");
    for (const auto& r : report.drivers) {
        if (r.activated)
            std::printf("module: driver %s: %s active\n", platform::ToUtf8(r.key).c_str(),
                        r.name.empty() ? "(no name)" : platform::ToUtf8(r.name).c_str());
        else
            std::printf("module: %s\n", r.log.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string state = argc > 1 ? argv[1] : "boardstate";
    platform::Reset();
    platform::boot::BootReport report;
    std::string error;
    if (!platform::boot::BootFolder(state, &report, &error)) {
        std::fprintf(stderr, "module: board state %s: %s\n", state.c_str(), error.c_str());
        return 1;
    }
    std::printf("module: booted from %s\n", state.c_str());
    std::printf("module: registry: %zu keys\n", platform::registry::KeyCount());
    Report(report);
    std::printf("module: up\n");
    platform::devices::Reset();  // unload the drivers before the process ends
    std::printf("module: down\n");
    return 0;
}
