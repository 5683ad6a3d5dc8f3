// The C library's file opens (fopen, and zlib's gzopen) of device paths, as
// the storage manager routes CreateFileW: a name beginning with '\' outside
// every mounted volume is a file of the host folder that plays the device's
// root; inside a volume, fopen gives a stream over the volume's file. Other
// names (host paths) open as they are, unless confined. The link wraps the
// opens of every program (-Wl,--wrap).
#include <dirent.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/storage.h"
#include "platform/streams.h"
#include "windows.h"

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

std::atomic<bool> g_confined{false};

enum class Where { Host, Root, Volume, Nowhere };

// The host path of a device path under the root folder.
Where Map(const char* path, std::string* hostPath) {
    if (path == nullptr) return Where::Host;
    const bool confined = g_confined;
    if (path[0] != '\\' && !confined) return Where::Host;
    const std::string root = platform::storage::HostRoot();
    if (root.empty()) return confined ? Where::Nowhere : Where::Host;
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
                if (FoldAscii(platform::ToUtf8(m.name)) == FoldAscii(name)) return Where::Volume;
            first = false;
        }
        const std::string entry = EntryOf(folder, name);
        folder += '/';
        folder += entry;
    }
    *hostPath = folder;
    return Where::Root;
}

// ---- A stream over a file of a mounted volume, through the file calls ----

HANDLE HandleOf(void* cookie) { return static_cast<HANDLE>(cookie); }

ssize_t VolumeRead(void* cookie, char* buffer, size_t size) {
    DWORD read = 0;
    const DWORD want = size > 0x10000000u ? 0x10000000u : DWORD(size);
    if (!ReadFile(HandleOf(cookie), buffer, want, &read, nullptr)) {
        errno = EIO;
        return -1;
    }
    return ssize_t(read);
}

ssize_t VolumeWrite(void* cookie, const char* buffer, size_t size) {
    DWORD written = 0;
    const DWORD want = size > 0x10000000u ? 0x10000000u : DWORD(size);
    if (!WriteFile(HandleOf(cookie), buffer, want, &written, nullptr) || written == 0) {
        errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
        return -1;
    }
    return ssize_t(written);
}

int VolumeSeek(void* cookie, off64_t* offset, int whence) {
    const DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
    LONG high = LONG(*offset >> 32);
    SetLastError(0);
    const DWORD low = SetFilePointer(HandleOf(cookie), LONG(uint32_t(*offset)), &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != 0) {
        errno = EINVAL;
        return -1;
    }
    *offset = (off64_t(high) << 32) | low;
    return 0;
}

int VolumeClose(void* cookie) { return CloseHandle(HandleOf(cookie)) ? 0 : EOF; }

// `path` as the device path the storage manager takes ('\' first).
FILE* OpenOnVolume(const char* path, const char* mode) {
    std::u16string device = platform::FromUtf8(path);
    for (char16_t& c : device)
        if (c == u'/') c = u'\\';
    if (device.empty() || device[0] != u'\\') device.insert(device.begin(), u'\\');
    const bool plus = std::strchr(mode, '+') != nullptr;
    DWORD access = 0, disposition = 0;
    switch (mode[0]) {
        case 'r':
            access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
            disposition = OPEN_EXISTING;
            break;
        case 'w':
            access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            disposition = CREATE_ALWAYS;
            break;
        case 'a':
            access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            disposition = OPEN_ALWAYS;
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    HANDLE h = CreateFileW(device.c_str(), access, access == GENERIC_READ ? FILE_SHARE_READ : 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        errno = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? EACCES : ENOENT;
        return nullptr;
    }
    if (mode[0] == 'a') SetFilePointer(h, 0, nullptr, FILE_END);
    const cookie_io_functions_t io = {VolumeRead, VolumeWrite, VolumeSeek, VolumeClose};
    FILE* f = fopencookie(h, mode, io);
    if (f == nullptr) CloseHandle(h);
    return f;
}

template <typename R, typename Open>
R OpenMapped(const char* path, const char* mode, Open open, R (*onVolume)(const char*, const char*)) {
    std::string host;
    switch (Map(path, &host)) {
        case Where::Host:
            return open(path, mode);
        case Where::Root:
            return open(host.c_str(), mode);
        case Where::Volume:
            if (onVolume != nullptr) return onVolume(path, mode);
            break;
        case Where::Nowhere:
            break;
    }
    errno = ENOENT;
    return nullptr;
}

}  // namespace

namespace platform::streams {

void Confine(bool confined) { g_confined = confined; }
bool Confined() { return g_confined; }

}  // namespace platform::streams

extern "C" {

FILE* __wrap_fopen(const char* path, const char* mode) {
    return OpenMapped<FILE*>(path, mode, __real_fopen, OpenOnVolume);
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
    return OpenMapped<FILE*>(path, mode, __real_fopen64, OpenOnVolume);
}

gzFile __wrap_gzopen(const char* path, const char* mode) {
    return OpenMapped<gzFile>(path, mode, __real_gzopen, nullptr);
}

gzFile __wrap_gzopen64(const char* path, const char* mode) {
    return OpenMapped<gzFile>(path, mode, __real_gzopen64, nullptr);
}

}  // extern "C"

FILE* _wfopen(const WCHAR* path, const WCHAR* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The whole path, every character kept: host names are UTF-8.
    const std::string narrowPath = platform::ToUtf8(path);
    const std::string narrowMode = platform::ToUtf8(mode);
    return OpenMapped<FILE*>(narrowPath.c_str(), narrowMode.c_str(), __real_fopen, OpenOnVolume);
}
