// The simulated module: boots the platform from a board state folder (its
// registry file, flash image and root folder) and reports what it brought up.
#include <cstdio>
#include <string>

#include "platform/devices.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "windows.h"

namespace {

// The device manager activates the built-in drivers the registry names.
void LoadBuiltInDrivers() {
    auto results = platform::devices::LoadBuiltInDrivers();
    if (results.empty()) std::printf("module: no built-in drivers in the registry\n");
    for (const auto& r : results) {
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
    std::string registryFile = state + "/registry.reg";
    std::string error;
    if (!platform::registry::LoadFile(registryFile, &error)) {
        std::fprintf(stderr, "module: registry %s: %s\n", registryFile.c_str(), error.c_str());
        return 1;
    }
    std::printf("module: booted from %s\n", state.c_str());
    std::printf("module: registry %s: %zu keys\n", registryFile.c_str(), platform::registry::KeyCount());
    LoadBuiltInDrivers();
    std::printf("module: up\n");
    platform::devices::Reset();  // unload the drivers before the process ends
    std::printf("module: down\n");
    return 0;
}
