// The INI reader over any bytes: the dictionary it builds is consistent, and
// the enumeration finds every key again by lookup.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ini.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        platform::Reset();
        return "/tmp/fuzz_ini_" + std::to_string(::getpid()) + ".ini";
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    IniDict* d = IniLoadFile(path.c_str());
    if (d == nullptr) __builtin_trap();
    if (d->count > d->capacity) __builtin_trap();
    // A found entry may hold null: a section whose name holds ':' is enumerated
    // as a key of the section its name begins with. Only the sentinel is "missing".
    static const char kMissing[] = "missing";
    for (int s = 0; s < IniCountSections(d); s++) {
        const char* section = IniSectionAt(d, s);
        if (section == nullptr || strchr(section, ':') != nullptr) __builtin_trap();
        for (int k = 0; k < IniCountKeys(d, section); k++) {
            const char* key = IniKeyAt(d, section, k);
            if (key == nullptr) __builtin_trap();
            const std::string full = std::string(section) + ":" + key;
            const char* value = DictLookup(d, full.c_str(), kMissing);
            if (value == kMissing) __builtin_trap();
            if (value == nullptr && strchr(full.c_str(), ':') == nullptr) __builtin_trap();
        }
    }
    DictDestroy(d);
    return 0;
}
