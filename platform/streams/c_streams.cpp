// The C library's file opens (fopen, and zlib's gzopen) of device paths, as
// the storage manager routes CreateFileW: a name beginning with '\' outside
// every mounted volume is a file of the host folder that plays the device's
// root; inside a volume, fopen gives a stream over the volume's file. Other
// names (host paths) open as they are, unless confined. The link wraps the
// opens of every program (-Wl,--wrap).
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/storage.h"
#include "platform/streams.h"
#include "windows.h"

extern "C" {
// Sends each open through one decision: Map sorts the path into host, device or nowhere, and
// OpenMapped acts on the answer. A host path goes unchanged to the real function. A device path,
// rewritten with backslashes, is opened as a descriptor in the root folder or, for FILE streams,
// as a handle on a mounted volume. Such a volume stream serves stdio through callbacks whose
// cookie is that handle. The only state kept here is the confined flag, read at each open.
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);
gzFile __real_gzopen(const char* path, const char* mode);
gzFile __real_gzopen64(const char* path, const char* mode);
}

namespace {

std::atomic<bool> g_confined{false};

// Folds the letters a to z only; other characters must match exactly.
std::u16string Fold(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    return s;
}

// A narrow device path is in the device's code page; host names are UTF-8.
std::u16string DevicePath(const char* path) {
    // With length -1 the count includes the terminator, which pop_back removes: "\a.txt" gives 7,
    // then 6 characters. A failed conversion leaves an empty string, which ends up as "\".
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::u16string wide(n > 0 ? size_t(n) : 0, u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), n);
    if (!wide.empty()) wide.pop_back();
    for (char16_t& c : wide)
        if (c == u'/') c = u'\\';
    if (wide.empty() || wide[0] != u'\\') wide.insert(wide.begin(), u'\\');
    return wide;
}

enum class Where { Host, Device, Nowhere };

// A device path (the root folder's or a volume's) or a host path as it stands.
Where Map(const char* path) {
    if (path == nullptr) return Where::Host;
    // Read once, so both tests below use the same value even if Confine runs meanwhile.
    const bool confined = g_confined;
    if (path[0] != '\\' && !confined) return Where::Host;
    // With a host root set, a confined "/tmp/x" is a device path; without one it is Nowhere. An
    // unconfined "\a.txt" without a root falls back to the host.
    if (platform::storage::HostRoot().empty()) return confined ? Where::Nowhere : Where::Host;
    return Where::Device;
}

// Looks only at the first letter and a '+' anywhere, so "rb+" and "r+b" both mean read and write
// on an existing file. Other letters are ignored here.
bool ParseMode(const char* mode, DWORD* access, DWORD* disposition) {
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r':
            *access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
            *disposition = OPEN_EXISTING;
            return true;
        case 'w':
            *access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            *disposition = CREATE_ALWAYS;
            return true;
        case 'a':
            *access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            *disposition = OPEN_ALWAYS;
            return true;
        default:
            errno = EINVAL;
            return false;
    }
}

void SetErrno(DWORD error) {
    errno = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
            : error == ERROR_INVALID_NAME || error == ERROR_INVALID_PARAMETER || error == ERROR_DIRECTORY
                ? EINVAL
                : ENOENT;
}

// Whether the device path's first name is a mounted volume's.
bool OnVolume(const std::u16string& device) {
    size_t start = 0;
    while (start < device.size() && device[start] == u'\\') start++;
    // In "\Flash Disk\a.txt" start is 1 and the next separator is at 11, which gives "Flash Disk".
    // Without a second separator the count is huge and substr stops at the end. A bare "\" gives
    // an empty name, which no volume can have.
    const std::u16string first = Fold(device.substr(start, device.find(u'\\', start) - start));
    for (const auto& m : platform::storage::Mounts())
        if (Fold(m.name) == first) return true;
    return false;
}

// ---- A stream over a file of a mounted volume, through the file calls ----

HANDLE HandleOf(void* cookie) { return static_cast<HANDLE>(cookie); }

ssize_t VolumeRead(void* cookie, char* buffer, size_t size) {
    DWORD read = 0;
    // Keeps the request within a DWORD. A larger read comes back short, which stdio accepts; 0
    // bytes mean end of file.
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
    // 0xFFFFFFFF is both the failure value and a possible low half of a position, so the last
    // error is cleared first and only a nonzero one afterwards means failure.
    SetLastError(0);
    // The offset travels in two halves: 0x100000010 goes as high 1 and low 0x10. The new position
    // comes back the same way and is joined again for stdio.
    const DWORD low = SetFilePointer(HandleOf(cookie), LONG(uint32_t(*offset)), &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != 0) {
        errno = EINVAL;
        return -1;
    }
    *offset = (off64_t(high) << 32) | low;
    return 0;
}

// The stream owns the handle, so fclose ends here.
int VolumeClose(void* cookie) { return CloseHandle(HandleOf(cookie)) ? 0 : EOF; }

FILE* OpenOnVolume(const std::u16string& device, const char* mode) {
    DWORD access = 0, disposition = 0;
    if (!ParseMode(mode, &access, &disposition)) return nullptr;
    // A stream opened only for reading lets others read the file; one that can write shares it
    // with nobody.
    HANDLE h = CreateFileW(device.c_str(), access, access == GENERIC_READ ? FILE_SHARE_READ : 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrno(GetLastError());
        return nullptr;
    }
    // OPEN_ALWAYS leaves the pointer at the start of an existing file, so appending has to move it
    // to the end.
    if (mode[0] == 'a') SetFilePointer(h, 0, nullptr, FILE_END);
    const cookie_io_functions_t io = {VolumeRead, VolumeWrite, VolumeSeek, VolumeClose};
    FILE* f = fopencookie(h, mode, io);
    // Without a stream nothing else would close the handle.
    if (f == nullptr) CloseHandle(h);
    return f;
}

// A file of the root folder, opened as CreateFileW opens it.
int OpenInRoot(const std::u16string& device, const char* mode) {
    DWORD access = 0, disposition = 0;
    if (!ParseMode(mode, &access, &disposition)) return -1;
    const int fd = platform::storage::OpenHostFile(device.c_str(), access, disposition);
    if (fd < 0) SetErrno(GetLastError());
    return fd;
}

// `open` gets the caller's own path, `fromFd` a descriptor from the root folder. A null result has
// errno set.
template <typename R, typename Open, typename FromFd>
R OpenMapped(const char* path, const std::u16string& device, const char* mode, Open open, FromFd fromFd,
             bool volumes) {
    switch (Map(path)) {
        case Where::Host:
            return open(path, mode);
        case Where::Device: {
            if (OnVolume(device)) {
                // OpenOnVolume yields a FILE*, so this branch must not be compiled for gzFile. A
                // gzopen inside a volume therefore leaves the switch and fails with ENOENT.
                if constexpr (std::is_same_v<R, FILE*>) {
                    if (volumes) return OpenOnVolume(device, mode);
                }
                break;
            }
            const int fd = OpenInRoot(device, mode);
            if (fd < 0) return nullptr;
            R stream = fromFd(fd, mode);
            // The descriptor passes to the stream only on success; otherwise it is still ours to
            // close.
            if (stream == nullptr) ::close(fd);
            return stream;
        }
        case Where::Nowhere:
            break;
    }
    errno = ENOENT;
    return nullptr;
}

// A null path skips the conversion, and Map then hands it to the real function.
FILE* OpenNarrow(const char* path, const char* mode, FILE* (*open)(const char*, const char*)) {
    const std::u16string device = path != nullptr ? DevicePath(path) : std::u16string();
    return OpenMapped<FILE*>(path, device, mode, open, ::fdopen, true);
}

gzFile OpenGz(const char* path, const char* mode, gzFile (*open)(const char*, const char*)) {
    const std::u16string device = path != nullptr ? DevicePath(path) : std::u16string();
    return OpenMapped<gzFile>(path, device, mode, open, ::gzdopen, false);
}

}  // namespace

namespace platform::streams {

// Affects later opens only; streams already open stay as they are.
void Confine(bool confined) { g_confined = confined; }
bool Confined() { return g_confined; }

}  // namespace platform::streams

extern "C" {

// With --wrap the linker sends calls of fopen here, and __real_fopen names the library's own
// function.
FILE* __wrap_fopen(const char* path, const char* mode) { return OpenNarrow(path, mode, __real_fopen); }

FILE* __wrap_fopen64(const char* path, const char* mode) { return OpenNarrow(path, mode, __real_fopen64); }

gzFile __wrap_gzopen(const char* path, const char* mode) { return OpenGz(path, mode, __real_gzopen); }

gzFile __wrap_gzopen64(const char* path, const char* mode) { return OpenGz(path, mode, __real_gzopen64); }

}  // extern "C"

FILE* _wfopen(const WCHAR* path, const WCHAR* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The whole path, every character kept: host names are UTF-8.
    const std::string narrowPath = platform::ToUtf8(path);
    const std::string narrowMode = platform::ToUtf8(mode);
    // Built from the wide path, not from narrowPath, so no character passes through the device's
    // code page. narrowPath serves Map and the host open.
    std::u16string device(path);
    for (char16_t& c : device)
        if (c == u'/') c = u'\\';
    if (device.empty() || device[0] != u'\\') device.insert(device.begin(), u'\\');
    return OpenMapped<FILE*>(narrowPath.c_str(), device, narrowMode.c_str(), __real_fopen, ::fdopen, true);
}
