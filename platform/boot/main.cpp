// The simulated module: boots the platform from a board state folder (its
// registry file, flash image and root folder) and reports what it brought up.
#include <cstdio>
#include <string>

#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "windows.h"

namespace {

// Lists the built-in drivers the registry names, and whether each one's
// library is present in this build.
void ReportBuiltInDrivers() {
    HKEY builtIn;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, 0, &builtIn) != ERROR_SUCCESS) {
        std::printf("module: no built-in drivers in the registry\n");
        return;
    }
    int drivers = 0;
    for (DWORD i = 0;; i++) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(builtIn, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key;
        if (RegOpenKeyExW(builtIn, name, 0, 0, &key) != ERROR_SUCCESS) continue;
        WCHAR dll[256] = {0};
        DWORD size = sizeof(dll) - sizeof(WCHAR);
        DWORD type = 0;
        bool named = RegQueryValueExW(key, u"Dll", nullptr, &type, reinterpret_cast<BYTE*>(dll), &size) ==
                         ERROR_SUCCESS && type == REG_SZ;
        RegCloseKey(key);
        drivers++;
        if (!named) {
            std::printf("module: driver %s: no Dll value\n", platform::ToUtf8(name).c_str());
            continue;
        }
        HMODULE m = LoadLibraryW(dll);
        std::printf("module: driver %s (%s): %s\n", platform::ToUtf8(name).c_str(),
                    platform::ToUtf8(dll).c_str(), m ? "loaded" : "not in this build");
        if (m) FreeLibrary(m);
    }
    RegCloseKey(builtIn);
    if (drivers == 0) std::printf("module: no built-in drivers in the registry\n");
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
    ReportBuiltInDrivers();
    std::printf("module: up\n");
    return 0;
}
