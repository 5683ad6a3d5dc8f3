// The host folder that plays the device's root: device paths outside every
// volume map onto it, their names found without regard to case, and the file
// calls run on the host's own files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/storage.h"
#include "storage_internal.h"

namespace platform::storage {
namespace {

std::mutex g_rootLock;
std::string g_root;

std::string Root() {
    std::lock_guard lock(g_rootLock);
    return g_root;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string Fold(std::u16string s) {
    for (auto& c : s) c = towupper(c);
    return s;
}

// The names of a device path below the root. ".." would leave the root, and
// some characters are in no device name: both refused.
bool SplitNames(const std::u16string& path, bool wildcardLast, std::vector<std::u16string>* names) {
    std::u16string name;
    std::vector<std::u16string> out;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i < path.size() && !IsSeparator(path[i])) {
            name += path[i];
            continue;
        }
        if (name == u"..") {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        if (!name.empty() && name != u".") out.push_back(name);
        name.clear();
    }
    for (size_t n = 0; n < out.size(); n++) {
        bool last = n + 1 == out.size();
        for (char16_t c : out[n]) {
            bool wild = c == u'*' || c == u'?';
            if (c < 0x20 || c == u':' || c == u'"' || c == u'<' || c == u'>' || c == u'|' ||
                (wild && !(last && wildcardLast))) {
                SetLastError(last ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
                return false;
            }
        }
    }
    *names = std::move(out);
    return true;
}

// The entry of `dir` named `name`: itself when it exists, else one that
// differs only in case, else the name as given (a new entry).
std::string Entry(const std::string& dir, const std::u16string& name) {
    std::string exact = ToUtf8(name);
    struct stat st;
    if (lstat((dir + "/" + exact).c_str(), &st) == 0) return exact;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return exact;
    std::u16string wanted = Fold(name);
    std::string found = exact;
    while (dirent* e = readdir(d)) {
        if (Fold(FromUtf8(e->d_name)) == wanted) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// The host folder that holds the path's last name, and that name; false
// (last error set) when the path reaches no host folder.
bool ParentOf(const std::u16string& path, bool wildcardLast, std::string* dir, std::u16string* last) {
    std::string root = Root();
    if (root.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::vector<std::u16string> names;
    if (!SplitNames(path, wildcardLast, &names)) return false;
    std::string d = root;
    for (size_t i = 0; i + 1 < names.size(); i++) {
        const std::string entry = Entry(d, names[i]);
        d += '/';
        d += entry;
    }
    *dir = d;
    *last = names.empty() ? u"" : names.back();
    return true;
}

bool HostPathOf(const std::u16string& path, std::string* out) {
    std::string dir;
    std::u16string last;
    if (!ParentOf(path, false, &dir, &last)) return false;
    *out = last.empty() ? dir : dir + "/" + Entry(dir, last);
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A host failure as the Win32 error a device caller expects.
DWORD ErrorOf(int error, const std::string& path) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: {
            size_t slash = path.find_last_of('/');
            return slash != std::string::npos && IsDirectory(path.substr(0, slash)) ? ERROR_FILE_NOT_FOUND
                                                                                    : ERROR_PATH_NOT_FOUND;
        }
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENOSPC: return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        default: return ERROR_GEN_FAILURE;
    }
}

template <typename R>
R Fail(DWORD error, R result) {
    SetLastError(error);
    return result;
}

// 100 ns units since 1601.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

FILETIME FileTimeOf(const timespec& t) {
    uint64_t v = kUnixEpoch + uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100;
    return FILETIME{DWORD(v), DWORD(v >> 32)};
}

timespec TimespecOf(const FILETIME* ft) {
    if (ft == nullptr) return timespec{0, UTIME_OMIT};
    uint64_t v = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    v = v > kUnixEpoch ? v - kUnixEpoch : 0;
    return timespec{time_t(v / 10000000ull), long(v % 10000000ull) * 100};
}

DWORD AttributesOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

void FillFindData(const struct stat& st, const std::u16string& name, LPWIN32_FIND_DATAW data) {
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = AttributesOf(st);
    data->ftCreationTime = FileTimeOf(st.st_mtim);
    data->ftLastAccessTime = FileTimeOf(st.st_atim);
    data->ftLastWriteTime = FileTimeOf(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    data->nFileSizeHigh = DWORD(size >> 32);
    data->nFileSizeLow = DWORD(size);
    data->dwOID = 0xFFFFFFFFu;
    std::copy(name.begin(), name.end(), data->cFileName);
}

// '*' any run of characters, '?' one; without regard to case.
bool Matches(const std::u16string& pattern, const std::u16string& name) {
    size_t p = 0, n = 0, star = std::u16string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || towupper(pattern[p]) == towupper(name[n]))) {
            p++;
            n++;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = n;
        } else if (star != std::u16string::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') p++;
    return p == pattern.size();
}

struct HostFile : StorageObject {
    HostFile(int f, bool r, bool w) : StorageObject(Tag::HostFile), fd(f), canRead(r), canWrite(w) {}
    ~HostFile() override { ::close(fd); }
    const int fd;
    const bool canRead, canWrite;
};

struct HostSearch : StorageObject {
    HostSearch() : StorageObject(Tag::HostSearch) {}
    std::vector<WIN32_FIND_DATAW> found;
    size_t next = 0;
};

HostFile& AsFile(StorageObject& o) { return static_cast<HostFile&>(o); }

}  // namespace

void SetHostRoot(const std::string& folder) {
    std::lock_guard lock(g_rootLock);
    g_root = folder;
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

std::string HostRoot() { return Root(); }

bool UseBoardState(const std::string& folder) {
    std::string root = folder + "/root";
    if (mkdir(root.c_str(), 0777) != 0 && !IsDirectory(root)) return false;
    SetHostRoot(root);
    return true;
}

namespace host {

HANDLE CreateFile(const std::u16string& path, DWORD access, DWORD disposition, DWORD) {
    std::string file;
    if (!HostPathOf(path, &file)) return INVALID_HANDLE_VALUE;
    const bool r = (access & GENERIC_READ) != 0, w = (access & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | (r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY);
    bool truncate = false;
    switch (disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!w) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
            truncate = true;
            break;
        default: return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    struct stat st;
    const bool existed = stat(file.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    int fd = ::open(file.c_str(), flags, 0666);
    if (fd < 0) {
        DWORD error = errno == EEXIST ? DWORD(ERROR_FILE_EXISTS) : ErrorOf(errno, file);
        return Fail(error, INVALID_HANDLE_VALUE);
    }
    // A truncation asked without write access still empties the file.
    if (truncate && (w ? ftruncate(fd, 0) : ::truncate(file.c_str(), 0)) != 0) {
        DWORD error = ErrorOf(errno, file);
        ::close(fd);
        return Fail(error, INVALID_HANDLE_VALUE);
    }
    HANDLE h = Insert(std::make_shared<HostFile>(fd, r, w));
    bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE FindFirst(const std::u16string& pattern, LPWIN32_FIND_DATAW data) {
    std::string dir;
    std::u16string last;
    if (!ParentOf(pattern, true, &dir, &last)) return INVALID_HANDLE_VALUE;
    if (last.empty()) return Fail(ERROR_DIRECTORY, INVALID_HANDLE_VALUE);
    if (last == u"*.*") last = u"*";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    auto search = std::make_shared<HostSearch>();
    std::vector<std::pair<std::u16string, struct stat>> entries;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::u16string name = FromUtf8(n);
        struct stat st;
        if (name.size() >= MAX_PATH || !Matches(last, name) || stat((dir + "/" + n).c_str(), &st) != 0) continue;
        entries.emplace_back(name, st);
    }
    closedir(d);
    if (entries.empty()) return Fail(ERROR_NO_MORE_FILES, INVALID_HANDLE_VALUE);
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [name, st] : entries) {
        WIN32_FIND_DATAW fd;
        FillFindData(st, name, &fd);
        search->found.push_back(fd);
    }
    *data = search->found[0];
    search->next = 1;
    return Insert(search);
}

BOOL FindNext(StorageObject& object, LPWIN32_FIND_DATAW data) {
    auto& search = static_cast<HostSearch&>(object);
    if (search.next >= search.found.size()) return Fail(ERROR_NO_MORE_FILES, FALSE);
    *data = search.found[search.next++];
    return TRUE;
}

BOOL CreateDirectory(const std::u16string& path) {
    std::string dir;
    if (!HostPathOf(path, &dir)) return FALSE;
    if (mkdir(dir.c_str(), 0777) != 0) return Fail(ErrorOf(errno, dir), FALSE);
    return TRUE;
}

BOOL RemoveDirectory(const std::u16string& path) {
    std::string dir;
    if (!HostPathOf(path, &dir)) return FALSE;
    if (dir == Root()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (rmdir(dir.c_str()) != 0) {
        int e = errno;
        return Fail(e == ENOTDIR ? DWORD(ERROR_DIRECTORY) : e == EEXIST ? DWORD(ERROR_DIR_NOT_EMPTY) : ErrorOf(e, dir),
                    FALSE);
    }
    return TRUE;
}

BOOL DeleteFile(const std::u16string& path) {
    std::string file;
    if (!HostPathOf(path, &file)) return FALSE;
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) return Fail(ErrorOf(errno, file), FALSE);
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (unlink(file.c_str()) != 0) return Fail(ErrorOf(errno, file), FALSE);
    return TRUE;
}

BOOL Move(const std::u16string& from, const std::u16string& to, bool replace) {
    std::string source, dir;
    std::u16string last;
    if (!HostPathOf(from, &source) || !ParentOf(to, false, &dir, &last)) return FALSE;
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) return Fail(ErrorOf(errno, source), FALSE);
    if (last.empty() || source == Root()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (replace && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::string existing = dir + "/" + Entry(dir, last);
    struct stat target;
    bool exists = lstat(existing.c_str(), &target) == 0;
    bool same = exists && target.st_dev == st.st_dev && target.st_ino == st.st_ino;
    std::string destination = dir + "/" + ToUtf8(last);
    if (exists && !same) {
        if (!replace) return Fail(ERROR_ALREADY_EXISTS, FALSE);
        if (S_ISDIR(target.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
        destination = existing;
    } else if (replace) {
        return Fail(same ? DWORD(ERROR_INVALID_PARAMETER) : DWORD(ERROR_FILE_NOT_FOUND), FALSE);
    }
    if (rename(source.c_str(), destination.c_str()) != 0) return Fail(ErrorOf(errno, destination), FALSE);
    return TRUE;
}

DWORD GetAttributes(const std::u16string& path) {
    std::string file;
    if (!HostPathOf(path, &file)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return Fail(ErrorOf(errno, file), INVALID_FILE_ATTRIBUTES);
    return AttributesOf(st);
}

BOOL SetAttributes(const std::u16string& path, DWORD attributes) {
    std::string file;
    if (!HostPathOf(path, &file)) return FALSE;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return Fail(ErrorOf(errno, file), FALSE);
    if (S_ISDIR(st.st_mode)) return TRUE;  // only a file's read-only bit has a host form
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~mode_t(0222) : mode | S_IWUSR;
    if (chmod(file.c_str(), mode) != 0) return Fail(ErrorOf(errno, file), FALSE);
    return TRUE;
}

BOOL GetFreeSpace(PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
    std::string root = Root();
    struct statvfs vfs;
    if (root.empty() || statvfs(root.c_str(), &vfs) != 0) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    if (freeToCaller != nullptr) freeToCaller->QuadPart = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    if (total != nullptr) total->QuadPart = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    if (totalFree != nullptr) totalFree->QuadPart = uint64_t(vfs.f_bfree) * vfs.f_frsize;
    return TRUE;
}

BOOL Read(StorageObject& object, LPVOID buffer, DWORD bytes, LPDWORD read) {
    HostFile& f = AsFile(object);
    if (read != nullptr) *read = 0;
    if (!f.canRead) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (buffer == nullptr && bytes > 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    while (done < bytes) {
        ssize_t n = ::read(f.fd, static_cast<BYTE*>(buffer) + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(ERROR_READ_FAULT, FALSE);
        if (n == 0) break;
        done += DWORD(n);
        if (read != nullptr) *read = done;
    }
    return TRUE;
}

BOOL Write(StorageObject& object, LPCVOID buffer, DWORD bytes, LPDWORD written) {
    HostFile& f = AsFile(object);
    if (written != nullptr) *written = 0;
    if (!f.canWrite) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (buffer == nullptr && bytes > 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    while (done < bytes) {
        ssize_t n = ::write(f.fd, static_cast<const BYTE*>(buffer) + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(n < 0 && errno == ENOSPC ? DWORD(ERROR_DISK_FULL) : DWORD(ERROR_WRITE_FAULT), FALSE);
        done += DWORD(n);
        if (written != nullptr) *written = done;
    }
    return TRUE;
}

BOOL Seek(StorageObject& object, LONGLONG offset) {
    if (lseek(AsFile(object).fd, off_t(offset), SEEK_SET) < 0) return Fail(ERROR_NEGATIVE_SEEK, FALSE);
    return TRUE;
}

DWORD SetPointer(StorageObject& object, LONG distance, PLONG distanceHigh, DWORD method) {
    if (method > FILE_END) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    int64_t move = distanceHigh != nullptr
                       ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                       : int64_t(distance);
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    off_t at = lseek(AsFile(object).fd, off_t(move), whence);
    if (at < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
    if (distanceHigh != nullptr) *distanceHigh = LONG(uint64_t(at) >> 32);
    SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(at));
}

BOOL SetEnd(StorageObject& object) {
    HostFile& f = AsFile(object);
    if (!f.canWrite) return Fail(ERROR_ACCESS_DENIED, FALSE);
    off_t at = lseek(f.fd, 0, SEEK_CUR);
    if (at < 0 || ftruncate(f.fd, at) != 0) return Fail(errno == ENOSPC ? DWORD(ERROR_DISK_FULL) : DWORD(ERROR_WRITE_FAULT), FALSE);
    return TRUE;
}

BOOL Flush(StorageObject& object) {
    HostFile& f = AsFile(object);
    if (!f.canWrite) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (fdatasync(f.fd) != 0 && errno != EINVAL) return Fail(ERROR_WRITE_FAULT, FALSE);
    return TRUE;
}

DWORD GetSize(StorageObject& object, LPDWORD high) {
    struct stat st;
    if (fstat(AsFile(object).fd, &st) != 0) return Fail(ERROR_GEN_FAILURE, INVALID_FILE_SIZE);
    if (high != nullptr) *high = DWORD(uint64_t(st.st_size) >> 32);
    SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(st.st_size));
}

BOOL GetTimes(StorageObject& object, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
    struct stat st;
    if (fstat(AsFile(object).fd, &st) != 0) return Fail(ERROR_GEN_FAILURE, FALSE);
    if (creation != nullptr) *creation = FileTimeOf(st.st_mtim);
    if (access != nullptr) *access = FileTimeOf(st.st_atim);
    if (write != nullptr) *write = FileTimeOf(st.st_mtim);
    return TRUE;
}

BOOL SetTimes(StorageObject& object, const FILETIME*, const FILETIME* access, const FILETIME* write) {
    HostFile& f = AsFile(object);
    if (!f.canWrite) return Fail(ERROR_ACCESS_DENIED, FALSE);
    timespec times[2] = {TimespecOf(access), TimespecOf(write)};
    if (futimens(f.fd, times) != 0) return Fail(ERROR_GEN_FAILURE, FALSE);
    return TRUE;
}

BOOL GetInformation(StorageObject& object, LPBY_HANDLE_FILE_INFORMATION info) {
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    struct stat st;
    if (fstat(AsFile(object).fd, &st) != 0) return Fail(ERROR_GEN_FAILURE, FALSE);
    *info = BY_HANDLE_FILE_INFORMATION{};
    info->dwFileAttributes = AttributesOf(st);
    info->ftCreationTime = FileTimeOf(st.st_mtim);
    info->ftLastAccessTime = FileTimeOf(st.st_atim);
    info->ftLastWriteTime = FileTimeOf(st.st_mtim);
    info->dwVolumeSerialNumber = DWORD(st.st_dev);
    info->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    info->nFileSizeLow = DWORD(uint64_t(st.st_size));
    info->nNumberOfLinks = DWORD(st.st_nlink);
    info->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
    info->nFileIndexLow = DWORD(uint64_t(st.st_ino));
    info->dwOID = 0xFFFFFFFFu;
    return TRUE;
}

}  // namespace host
}  // namespace platform::storage
