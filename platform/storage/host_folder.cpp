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

// Guards g_root: Root copies it and SetHostRoot replaces it while holding this lock.
std::mutex g_rootLock;
std::string g_root;

// Hands out a copy, so a caller keeps working with one folder name after the lock is released,
// even if SetHostRoot changes it meanwhile.
std::string Root() {
    std::lock_guard lock(g_rootLock);
    return g_root;
}

// Maps each UTF-16 unit to one unit in place, so the length stays the same and names of different
// length never compare equal.
std::u16string Fold(std::u16string s) {
    for (auto& c : s) c = towupper(c);
    return s;
}

// An empty `dir` stands for the root. Putting a slash after it would turn "a.txt" into the
// absolute "/a.txt", which no longer names something below the root descriptor.
std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The root folder, opened; every host name below it is reached from here.
class RootFolder {
public:
    // Each path call builds its own RootFolder, so all its lookups and changes start from the same
    // opened folder even if the root is replaced halfway. fd_ stays -1 when no root is set or it
    // cannot be opened, and ok() tells.
    RootFolder() {
        const std::string root = Root();
        if (!root.empty()) fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~RootFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    RootFolder(const RootFolder&) = delete;
    RootFolder& operator=(const RootFolder&) = delete;
    bool ok() const { return fd_ >= 0; }
    // `relative` below the root, no symbolic link leading out of it.
    int Open(const std::string& relative, int flags, mode_t mode = 0) const {
        return host::OpenBeneath(fd_, relative, flags, mode);
    }
    // fstat works on an O_PATH descriptor, so a file can be examined without read permission on
    // it. When the open fails, errno still holds the reason, which GetAttributes passes on to
    // ErrorOf.
    bool Stat(const std::string& relative, struct stat* st) const {
        const int fd = Open(relative, O_PATH);
        if (fd < 0) return false;
        const bool ok = ::fstat(fd, st) == 0;
        ::close(fd);
        return ok;
    }

private:
    int fd_ = -1;
};

// The names of a device path below the root, checked by the device's name
// rules first: a name the rules refuse reaches no host file.
bool SplitNames(const std::u16string& path, bool wildcardLast, std::vector<std::u16string>* names) {
    names->clear();
    if (path.empty()) return true;  // the root itself
    // The separator put in front counts toward the limit: with MAX_PATH at 260, the path itself
    // may have 259 units.
    const DWORD refused = host::CheckPath(u"\\" + path, MAX_PATH, wildcardLast);
    if (refused != ERROR_SUCCESS) {
        SetLastError(refused);
        return false;
    }
    std::u16string name;
    // Runs one step past the end so that the last name is pushed like the others. Empty names are
    // dropped: "Docs\a//b.txt" gives "Docs", "a" and "b.txt".
    for (size_t i = 0; i <= path.size(); i++) {
        if (i < path.size() && path[i] != u'\\' && path[i] != u'/') {
            name += path[i];
            continue;
        }
        if (!name.empty()) names->push_back(name);
        name.clear();
    }
    return true;
}

// The entry of the folder `dir` named `name`: itself when it exists, else
// one that differs only in case, else the name as given (a new entry).
std::string Entry(const RootFolder& root, const std::string& dir, const std::u16string& name) {
    const std::string exact = ToUtf8(name);
    const int fd = root.Open(dir, O_RDONLY | O_DIRECTORY);
    // A folder that cannot be opened is no error here. The name goes on as given and the caller's
    // own host call then reports the failure.
    if (fd < 0) return exact;
    struct stat st;
    // The exact spelling is tried first, so it wins in a folder that holds both "A.txt" and
    // "a.txt". Links are not followed, so one whose target is gone still counts as an existing
    // entry.
    if (::fstatat(fd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ::close(fd);
        return exact;
    }
    // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
    // here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return exact;
    }
    const std::u16string wanted = Fold(name);
    std::string found = exact;
    while (dirent* e = ::readdir(d)) {
        // With several spellings that differ only in case, the first one readdir returns is taken,
        // and that order is up to the host file system.
        if (Fold(FromUtf8(e->d_name)) == wanted) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The host folder (below the root) that holds the path's last name, and
// that name; false (last error set) when the path reaches no host folder.
bool ParentOf(const RootFolder& root, const std::u16string& path, bool wildcardLast, std::string* dir,
              std::u16string* last) {
    if (!root.ok()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::vector<std::u16string> names;
    if (!SplitNames(path, wildcardLast, &names)) return false;
    std::string d;
    // Each folder is looked up inside the one just resolved, so the order matters. With "Docs/sub"
    // on the host, "docs\SUB\x.txt" makes d "Docs", then "Docs/sub", and leaves "x.txt" as the
    // last name, which is not looked up.
    for (size_t i = 0; i + 1 < names.size(); i++) d = Join(d, Entry(root, d, names[i]));
    *dir = d;
    *last = names.empty() ? u"" : names.back();
    return true;
}

// A device path as the host folder and the name in it ("" and "" for the root).
bool HostPathOf(const RootFolder& root, const std::u16string& path, std::string* dir, std::string* name) {
    std::u16string last;
    if (!ParentOf(root, path, false, dir, &last)) return false;
    *name = last.empty() ? std::string() : Entry(root, *dir, last);
    return true;
}

bool IsDirectory(const RootFolder& root, const std::string& relative) {
    struct stat st;
    return root.Stat(relative, &st) && S_ISDIR(st.st_mode);
}

// A host failure as the Win32 error a device caller expects.
DWORD ErrorOf(int error, const RootFolder& root, const std::string& dir) {
    switch (error) {
        case ENOENT:
        // The host gives one code for both cases, so the folder is checked: if it exists only the
        // last name is missing, otherwise the path to it is.
        case ENOTDIR: return IsDirectory(root, dir) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EXDEV:   // a symbolic link that leads out of the root
        case ELOOP:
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

// Sets the last error and returns the caller's own failure value, so one return statement does
// both for BOOL, DWORD, HANDLE and int results.
template <typename R>
R Fail(DWORD error, R result) {
    SetLastError(error);
    return result;
}

// 100 ns units since 1601.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

FILETIME FileTimeOf(const timespec& t) {
    // One second is 10000000 units, so 1 s and 500 ns after 1970 give kUnixEpoch + 10000005. For
    // times before 1970 the unsigned product wraps, and the sum wraps back to the right value.
    uint64_t v = kUnixEpoch + uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100;
    return FILETIME{DWORD(v), DWORD(v >> 32)};
}

timespec TimespecOf(const FILETIME* ft) {
    // UTIME_OMIT makes futimens leave that time as it is, so a null pointer means "do not change".
    if (ft == nullptr) return timespec{0, UTIME_OMIT};
    uint64_t v = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    // Times before 1970 become 1970 exactly; without the test the unsigned subtraction would wrap
    // to a far future date.
    v = v > kUnixEpoch ? v - kUnixEpoch : 0;
    return timespec{time_t(v / 10000000ull), long(v % 10000000ull) * 100};
}

DWORD AttributesOf(const struct stat& st) {
    // A folder is reported as a folder only, whatever its permission bits. For the rest the
    // owner's write bit decides, the same bit SetAttributes puts back.
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

void FillFindData(const struct stat& st, const std::u16string& name, LPWIN32_FIND_DATAW data) {
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = AttributesOf(st);
    // The stat structure has no creation time, so the last write time stands in for it here, as it
    // does in GetTimes and GetInformation.
    data->ftCreationTime = FileTimeOf(st.st_mtim);
    data->ftLastAccessTime = FileTimeOf(st.st_atim);
    data->ftLastWriteTime = FileTimeOf(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    data->nFileSizeHigh = DWORD(size >> 32);
    data->nFileSizeLow = DWORD(size);
    data->dwOID = 0xFFFFFFFFu;
    // The terminating zero comes from the cleared structure, so the name must be shorter than
    // cFileName. FindFirst skips names of MAX_PATH units or more before they get here.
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
            // The '*' takes one more character and the rest of the pattern starts over. For
            // "*.txt" and "a.b.txt" the try at the first dot fails on 'b', mark moves on to 3, and
            // ".txt" then matches to the end.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') p++;
    // The name is used up, so the match holds only if nothing but '*' was left in the pattern.
    return p == pattern.size();
}

// Owns the descriptor, which is closed when the last reference to the object goes. The access
// rights are kept apart because a file opened with neither right still has a descriptor open for
// reading.
struct HostFile : StorageObject {
    HostFile(int f, bool r, bool w) : StorageObject(Tag::HostFile), fd(f), canRead(r), canWrite(w) {}
    ~HostFile() override { ::close(fd); }
    const int fd;
    const bool canRead, canWrite;
};

// A finished listing taken by FindFirst; later changes in the folder do not show in it. `next` is
// the index of the entry FindNext hands out next.
struct HostSearch : StorageObject {
    HostSearch() : StorageObject(Tag::HostSearch) {}
    std::vector<WIN32_FIND_DATAW> found;
    size_t next = 0;
};

// The cast is unchecked: the caller must already know that the object is a HostFile.
HostFile& AsFile(StorageObject& o) { return static_cast<HostFile&>(o); }

}  // namespace

// Trailing slashes are cut, but a lone "/" is kept, since an empty g_root means that no root is
// set: "/data//" becomes "/data".
void SetHostRoot(const std::string& folder) {
    std::lock_guard lock(g_rootLock);
    g_root = folder;
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

std::string HostRoot() { return Root(); }

bool UseBoardState(const std::string& folder) {
    std::string root = folder + "/root";
    struct stat st;
    // A failed mkdir is accepted when the folder is already there. `folder` itself must exist,
    // because mkdir makes one level only, and the root stays unchanged on failure.
    if (mkdir(root.c_str(), 0777) != 0 && !(stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return false;
    SetHostRoot(root);
    return true;
}

// Returns a bare descriptor that the caller must close, or -1 with the last error set. Only paths
// that route to the host folder are opened.
int OpenHostFile(const char16_t* path, DWORD access, DWORD disposition) {
    const Route r = RoutePath(path);
    if (r.kind != Route::Kind::Host) return Fail(ERROR_PATH_NOT_FOUND, -1);
    bool existed = false;
    return host::OpenFile(r.hostPath, access, disposition, &existed);
}

namespace host {

// Shared by CreateFile and OpenHostFile. The caller owns the descriptor; `existed` tells whether
// the name was there before the open and is left untouched if the path is refused.
int OpenFile(const std::u16string& path, DWORD access, DWORD disposition, bool* existed) {
    RootFolder root;
    std::string dir, name;
    if (!HostPathOf(root, path, &dir, &name)) return -1;
    const std::string file = Join(dir, name);
    const bool r = (access & GENERIC_READ) != 0, w = (access & GENERIC_WRITE) != 0;
    // With neither right asked the file is opened for reading, and CreateFile's HostFile then
    // refuses both Read and Write.
    int flags = r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
    bool truncate = false;
    switch (disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!w) return Fail(ERROR_INVALID_PARAMETER, -1);
            truncate = true;
            break;
        default: return Fail(ERROR_INVALID_PARAMETER, -1);
    }
    struct stat st;
    *existed = root.Stat(file, &st);
    // This also catches the root, whose empty name opens as the folder itself.
    if (*existed && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, -1);
    const int fd = root.Open(file, flags, 0666);
    // ErrorOf would give ERROR_ALREADY_EXISTS, while a CREATE_NEW on an existing file has to
    // report ERROR_FILE_EXISTS.
    if (fd < 0) return Fail(errno == EEXIST ? DWORD(ERROR_FILE_EXISTS) : ErrorOf(errno, root, dir), -1);
    // A truncation asked without write access still empties the file.
    int emptied = w ? 0 : -1;
    // Reached by CREATE_ALWAYS without GENERIC_WRITE. fd is open for reading only and ftruncate
    // would refuse it, so a second descriptor does the emptying.
    if (truncate && !w) {
        const int writer = root.Open(file, O_WRONLY);
        emptied = writer >= 0 && ::ftruncate(writer, 0) == 0 ? 0 : -1;
        if (writer >= 0) ::close(writer);
    } else if (truncate) {
        emptied = ::ftruncate(fd, 0);
    }
    if (truncate && emptied != 0) {
        // The error is worked out before the close, which could change errno.
        const DWORD error = ErrorOf(errno, root, dir);
        ::close(fd);
        return Fail(error, -1);
    }
    return fd;
}

HANDLE CreateFile(const std::u16string& path, DWORD access, DWORD disposition, DWORD) {
    bool existed = false;
    const int fd = OpenFile(path, access, disposition, &existed);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    HANDLE h = Insert(std::make_shared<HostFile>(fd, (access & GENERIC_READ) != 0, (access & GENERIC_WRITE) != 0));
    // For these two dispositions a caller learns from the last error, on a valid handle, whether
    // the file was there before. The others report plain success.
    bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Reads the whole folder at once, hands out the first match and keeps the rest in a HostSearch for
// FindNext.
HANDLE FindFirst(const std::u16string& pattern, LPWIN32_FIND_DATAW data) {
    RootFolder root;
    std::string dir;
    std::u16string last;
    if (!ParentOf(root, pattern, true, &dir, &last)) return INVALID_HANDLE_VALUE;
    if (last.empty()) return Fail(ERROR_DIRECTORY, INVALID_HANDLE_VALUE);
    // Taken literally, "*.*" would ask for a dot and miss a name such as "README".
    if (last == u"*.*") last = u"*";
    const int fd = root.Open(dir, O_RDONLY | O_DIRECTORY);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
        if (fd >= 0) ::close(fd);
        return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    auto search = std::make_shared<HostSearch>();
    std::vector<std::pair<std::u16string, struct stat>> entries;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::u16string name = FromUtf8(n);
        struct stat st;
        // An entry reached only through a link out of the root is not listed.
        if (name.size() >= MAX_PATH || !Matches(last, name) || !root.Stat(Join(dir, n), &st)) continue;
        entries.emplace_back(name, st);
    }
    closedir(d);
    if (entries.empty()) return Fail(ERROR_NO_MORE_FILES, INVALID_HANDLE_VALUE);
    // readdir has no fixed order, so sorting makes the listing repeatable. It compares code units,
    // which puts "B" before "a".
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
    // The position stays at the end, so further calls keep failing the same way.
    if (search.next >= search.found.size()) return Fail(ERROR_NO_MORE_FILES, FALSE);
    *data = search.found[search.next++];
    return TRUE;
}

namespace {

// The folder that holds a path's last name, opened beneath the root.
class Parent {
public:
    Parent(const RootFolder& root, const std::string& dir) : fd_(root.Open(dir, O_PATH | O_DIRECTORY)) {}
    ~Parent() {
        if (fd_ >= 0) ::close(fd_);
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};

}  // namespace

BOOL CreateDirectory(const std::u16string& path) {
    RootFolder root;
    std::string dir, name;
    if (!HostPathOf(root, path, &dir, &name)) return FALSE;
    // An empty name is the root, which is there already.
    if (name.empty()) return Fail(ERROR_ALREADY_EXISTS, FALSE);
    Parent parent(root, dir);
    if (parent.fd() < 0 || ::mkdirat(parent.fd(), name.c_str(), 0777) != 0) return Fail(ErrorOf(errno, root, dir), FALSE);
    return TRUE;
}

BOOL RemoveDirectory(const std::u16string& path) {
    RootFolder root;
    std::string dir, name;
    if (!HostPathOf(root, path, &dir, &name)) return FALSE;
    if (name.empty()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    Parent parent(root, dir);
    struct stat st;
    if (parent.fd() < 0 || ::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(ErrorOf(errno, root, dir), FALSE);
    // The entry itself is examined, so a link to a folder counts as no folder here, and DeleteFile
    // removes the link, not its target.
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY, FALSE);
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0) {
        int e = errno;
        // The host may report a folder that is not empty as EEXIST, which ErrorOf would turn into
        // ERROR_ALREADY_EXISTS.
        return Fail(e == EEXIST ? DWORD(ERROR_DIR_NOT_EMPTY) : ErrorOf(e, root, dir), FALSE);
    }
    return TRUE;
}

BOOL DeleteFile(const std::u16string& path) {
    RootFolder root;
    std::string dir, name;
    if (!HostPathOf(root, path, &dir, &name)) return FALSE;
    if (name.empty()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    Parent parent(root, dir);
    struct stat st;
    if (parent.fd() < 0 || ::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(ErrorOf(errno, root, dir), FALSE);
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (::unlinkat(parent.fd(), name.c_str(), 0) != 0) return Fail(ErrorOf(errno, root, dir), FALSE);
    return TRUE;
}

// With `replace` false this is a rename, and a different file at the target stops it. With
// `replace` true the target must already exist as another file, and neither side may be a folder.
BOOL Move(const std::u16string& from, const std::u16string& to, bool replace) {
    RootFolder root;
    std::string sourceDir, sourceName, dir;
    std::u16string last;
    // The target keeps its name as the caller spelled it, since a rename may be meant to change
    // just the case.
    if (!HostPathOf(root, from, &sourceDir, &sourceName) || !ParentOf(root, to, false, &dir, &last)) return FALSE;
    Parent sourceParent(root, sourceDir), parent(root, dir);
    struct stat st;
    if (sourceParent.fd() < 0 || ::fstatat(sourceParent.fd(), sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(ErrorOf(errno, root, sourceDir), FALSE);
    if (last.empty() || sourceName.empty()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (parent.fd() < 0) return Fail(ErrorOf(errno, root, dir), FALSE);
    if (replace && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    const std::string existing = Entry(root, dir, last);
    struct stat target;
    bool exists = ::fstatat(parent.fd(), existing.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    // Device and inode together identify a file. Renaming "Foo.txt" to "FOO.TXT" finds "Foo.txt"
    // as the existing entry, sees that it is the source, and goes on with the new spelling.
    bool same = exists && target.st_dev == st.st_dev && target.st_ino == st.st_ino;
    std::string destination = ToUtf8(last);
    if (exists && !same) {
        if (!replace) return Fail(ERROR_ALREADY_EXISTS, FALSE);
        if (S_ISDIR(target.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
        // Replacing takes the host's spelling of the target; the caller's spelling could leave the
        // old file beside a new one that differs in case.
        destination = existing;
    } else if (replace) {
        return Fail(same ? DWORD(ERROR_INVALID_PARAMETER) : DWORD(ERROR_FILE_NOT_FOUND), FALSE);
    }
    if (::renameat(sourceParent.fd(), sourceName.c_str(), parent.fd(), destination.c_str()) != 0)
        return Fail(ErrorOf(errno, root, dir), FALSE);
    return TRUE;
}

DWORD GetAttributes(const std::u16string& path) {
    RootFolder root;
    std::string dir, name;
    if (!HostPathOf(root, path, &dir, &name)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (!root.Stat(Join(dir, name), &st)) return Fail(ErrorOf(errno, root, dir), INVALID_FILE_ATTRIBUTES);
    return AttributesOf(st);
}

BOOL SetAttributes(const std::u16string& path, DWORD attributes) {
    RootFolder root;
    std::string dir, name;
    if (!HostPathOf(root, path, &dir, &name)) return FALSE;
    const int fd = root.Open(Join(dir, name), O_PATH);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const DWORD error = ErrorOf(errno, root, dir);
        if (fd >= 0) ::close(fd);
        return Fail(error, FALSE);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return TRUE;  // only a file's read-only bit has a host form
    }
    mode_t mode = st.st_mode & 07777;
    // Read-only clears the write bits of all three classes, but taking it off gives back the
    // owner's only: 0666 becomes 0444, then 0644.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~mode_t(0222) : mode | S_IWUSR;
    // The file as opened beneath the root, not its name again.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // fchmod refuses an O_PATH descriptor, so the change goes through its /proc entry, which leads
    // to the file already opened.
    const int changed = ::chmod(self.c_str(), mode);
    const int error = errno;
    ::close(fd);
    if (changed != 0) return Fail(ErrorOf(error, root, dir), FALSE);
    return TRUE;
}

BOOL GetFreeSpace(PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
    std::string root = Root();
    struct statvfs vfs;
    if (root.empty() || statvfs(root.c_str(), &vfs) != 0) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    // f_bavail leaves out the blocks kept for privileged users, which f_bfree counts, so this can
    // be less than totalFree. The counts are in units of f_frsize.
    if (freeToCaller != nullptr) freeToCaller->QuadPart = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    if (total != nullptr) total->QuadPart = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    if (totalFree != nullptr) totalFree->QuadPart = uint64_t(vfs.f_bfree) * vfs.f_frsize;
    return TRUE;
}

// Loops until the buffer is full or the file ends. Reaching the end is success with a smaller
// count, and after a failure `read` holds what had arrived before it.
BOOL Read(StorageObject& object, LPVOID buffer, DWORD bytes, LPDWORD read) {
    HostFile& f = AsFile(object);
    if (read != nullptr) *read = 0;
    if (!f.canRead) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (buffer == nullptr && bytes > 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    while (done < bytes) {
        ssize_t n = ::read(f.fd, static_cast<BYTE*>(buffer) + done, bytes - done);
        // A signal broke in before any data was moved, so the same piece is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(ERROR_READ_FAULT, FALSE);
        if (n == 0) break;
        done += DWORD(n);
        if (read != nullptr) *read = done;
    }
    return TRUE;
}

// The host may take only part of the data at a time, so the loop goes on from there. On failure
// `written` holds the bytes already accepted.
BOOL Write(StorageObject& object, LPCVOID buffer, DWORD bytes, LPDWORD written) {
    HostFile& f = AsFile(object);
    if (written != nullptr) *written = 0;
    if (!f.canWrite) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (buffer == nullptr && bytes > 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD done = 0;
    while (done < bytes) {
        ssize_t n = ::write(f.fd, static_cast<const BYTE*>(buffer) + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure too, or the loop would never end.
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
    // With a high half the two form one 64-bit distance, so a low half of 0xFFFFFFFF with high 0
    // moves 4294967295 bytes forward. Without it the low half is signed and the same bits move one
    // byte back.
    int64_t move = distanceHigh != nullptr
                       ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                       : int64_t(distance);
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    off_t at = lseek(AsFile(object).fd, off_t(move), whence);
    if (at < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
    if (distanceHigh != nullptr) *distanceHigh = LONG(uint64_t(at) >> 32);
    // The low half of a valid position can equal INVALID_SET_FILE_POINTER, so a caller tells the
    // two apart by the last error, which must be cleared here.
    SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(at));
}

// Cuts or extends the file to the current position, so a caller moves the pointer first.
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
    // EINVAL means the descriptor's file does not support syncing, which is no failed write.
    if (fdatasync(f.fd) != 0 && errno != EINVAL) return Fail(ERROR_WRITE_FAULT, FALSE);
    return TRUE;
}

DWORD GetSize(StorageObject& object, LPDWORD high) {
    struct stat st;
    if (fstat(AsFile(object).fd, &st) != 0) return Fail(ERROR_GEN_FAILURE, INVALID_FILE_SIZE);
    if (high != nullptr) *high = DWORD(uint64_t(st.st_size) >> 32);
    // Cleared for the same reason as in SetPointer: a low half of 0xFFFFFFFF may be a real size.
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

// The creation time is ignored, as the host call has no place for it. futimens wants the access
// time first, then the write time.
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
    // The inode number split in two; with the device number above, two handles on the same file
    // give the same values.
    info->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
    info->nFileIndexLow = DWORD(uint64_t(st.st_ino));
    info->dwOID = 0xFFFFFFFFu;
    return TRUE;
}

}  // namespace host
}  // namespace platform::storage
