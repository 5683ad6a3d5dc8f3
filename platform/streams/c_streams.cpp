// The C library's file opens (fopen, and zlib's gzopen) of device paths:
// a name beginning with '\' outside every mounted volume is a file of the
// host folder that plays the device's root, as the storage manager routes
// CreateFileW. Other names (host paths) open as they are. The link wraps the
// opens of every program (-Wl,--wrap).
#include <dirent.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/storage.h"

extern "C" {
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);
gzFile __real_gzopen(const char* path, const char* mode);
gzFile __real_gzopen64(const char* path, const char* mode);
}

namespace {

std::string FoldAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return out;
}

// An existing entry of `folder` named `name` without regard to case, else `name`.
std::string EntryOf(const std::string& folder, const std::string& name) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return name;
    std::string found = name;
    const std::string wanted = FoldAscii(name);
    while (dirent* e = ::readdir(d)) {
        if (FoldAscii(e->d_name) == wanted) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

enum class Where { Host, Root, Nowhere };

// The host path of a device path under the root folder.
Where Map(const char* path, std::string* hostPath) {
    if (path == nullptr || path[0] != '\\') return Where::Host;
    const std::string root = platform::storage::HostRoot();
    if (root.empty()) return Where::Host;
    std::string folder = root;
    std::string_view rest(path);
    bool first = true;
    while (!rest.empty()) {
        while (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) rest.remove_prefix(1);
        const size_t end = rest.find_first_of("\\/");
        const std::string name(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (name.empty()) continue;
        if (name == "..") return Where::Nowhere;
        if (first) {
            for (const auto& m : platform::storage::Mounts())
                if (FoldAscii(platform::ToUtf8(m.name)) == FoldAscii(name)) return Where::Nowhere;
            first = false;
        }
        const std::string entry = EntryOf(folder, name);
        folder += '/';
        folder += entry;
    }
    *hostPath = folder;
    return Where::Root;
}

template <typename R, typename Open>
R OpenMapped(const char* path, const char* mode, Open open) {
    std::string host;
    switch (Map(path, &host)) {
        case Where::Host:
            return open(path, mode);
        case Where::Root:
            return open(host.c_str(), mode);
        case Where::Nowhere:
            break;
    }
    errno = ENOENT;
    return nullptr;
}

}  // namespace

extern "C" {

FILE* __wrap_fopen(const char* path, const char* mode) {
    return OpenMapped<FILE*>(path, mode, __real_fopen);
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
    return OpenMapped<FILE*>(path, mode, __real_fopen64);
}

gzFile __wrap_gzopen(const char* path, const char* mode) {
    return OpenMapped<gzFile>(path, mode, __real_gzopen);
}

gzFile __wrap_gzopen64(const char* path, const char* mode) {
    return OpenMapped<gzFile>(path, mode, __real_gzopen64);
}

}  // extern "C"
