// The names of the host folder that plays the device's root: the rules a
// device path must keep, and the opens beneath the root folder that no
// symbolic link leads out of.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "storage_internal.h"

namespace platform::storage::host {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDot(const std::u16string& name) { return name == u"." || name == u".."; }

// '*' and '?' are missing here because CheckPath allows them in the last name of a search.
bool NeverInAName(char16_t c) {
    return c == u'"' || c == u':' || c == u'<' || c == u'>' || c == u'|' || c == 0xFEFF || c == 0xFFFE ||
           c == 0xFFFF;
}

}  // namespace

// The first rule broken decides the error, so the order of the tests matters. The limit includes a
// leading separator.
DWORD CheckPath(const std::u16string& path, size_t maximum, bool wildcards) {
    if (path.size() > maximum) return ERROR_FILENAME_EXCED_RANGE;
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    size_t s = std::u16string::npos;
    // Looks for the last separator but stops before index 0, so a leading one is not counted:
    // "\a\b" gives s = 2 and the last name "b", while "\a" leaves s unset.
    for (size_t i = path.size(); i-- > 1;)
        if (IsSeparator(path[i])) {
            s = i;
            break;
        }
    const std::u16string final =
        s != std::u16string::npos ? path.substr(s + 1) : IsSeparator(path[0]) ? path.substr(1) : path;
    if (s != std::u16string::npos) {
        if (IsDot(final)) return ERROR_DIRECTORY;
        for (size_t i = 0; i < s; i++) {
            const char16_t c = path[i];
            // Refuses folder names that end in a dot, which covers "." and ".." as well. i + 1 is
            // at most s, so it stays in range.
            if (c == u'.' && IsSeparator(path[i + 1])) return ERROR_INVALID_PARAMETER;
            if (NeverInAName(c) || c == u'*' || c == u'?') return ERROR_PATH_NOT_FOUND;
        }
    }
    if (IsDot(final)) return ERROR_DIRECTORY;
    for (char16_t c : final)
        if (NeverInAName(c) || (!wildcards && (c == u'*' || c == u'?'))) return ERROR_INVALID_NAME;
    // The root alone is refused as access denied, while "\a\" with its empty last name falls to
    // the next test.
    if (path.size() == 1 && IsSeparator(path[0])) return ERROR_ACCESS_DENIED;
    if (final.empty()) return ERROR_DIRECTORY;
    return ERROR_SUCCESS;
}

int OpenBeneath(int base, const std::string& relative, int flags, mode_t mode) {
    const std::string path = relative.empty() ? "." : relative;
    open_how how{};
    how.flags = uint64_t(unsigned(flags | O_CLOEXEC));
    // openat2 fails with EINVAL if a mode is given without O_CREAT.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    // EPERM is included because a system call filter can answer that way; other failures are
    // final.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return int(fd);
    // A kernel without openat2: name by name, no symbolic link followed.
    int dir = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    size_t at = 0;
    while (dir >= 0) {
        const size_t slash = path.find('/', at);
        const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // Folders on the way are opened with O_PATH, and only the last name gets the caller's
        // flags and mode.
        const int next = slash == std::string::npos
                             ? ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                             : ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The close must not hide why the open failed, as callers read errno.
        const int error = errno;
        ::close(dir);
        errno = error;
        if (slash == std::string::npos || next < 0) return next;
        dir = next;
        at = slash + 1;
    }
    // Reached only when the base descriptor could not be duplicated.
    return -1;
}

}  // namespace platform::storage::host
