// The registry import over any bytes, into a scratch registry emptied for
// each input: it ends, and leaves no key handle open.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hivefill.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = [] {
        platform::Reset();
        std::string r = "/tmp/fuzz_import_" + std::to_string(::getpid());
        ::mkdir(r.c_str(), 0755);
        platform::storage::SetHostRoot(r);
        return r;
    }();
    FILE* f = fopen((root + "/r.ini").c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    platform::registry::Clear();
    ImportRegistryFile(u"\\r.ini");
    if (platform::registry::OpenKeys() != 0) __builtin_trap();
    return 0;
}
