// Files in RAM and the named mappings made on them. Each mapping's bytes live
// in a host memory file, and every view maps it anew, so two views of one
// mapping share their bytes at different addresses, as two processes' views
// do on the device.
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "kobjects_internal.h"
#include "platform/faults.h"
#include "platform/kobjects.h"

namespace platform::internal {
namespace {

// The bytes of a RAM file or of a mapping without one.
struct Backing {
    int fd = -1;
    uint64_t size = 0;
    // Runs when the last holder lets go, be it a RAM file handle, a mapping or a view. RamFiles()
    // holds only weak references and so does not keep the descriptor open.
    ~Backing() {
        if (fd >= 0) close(fd);
    }
    // Only ever extends: with size 8192, Grow(100) returns true and changes nothing, while
    // Grow(20000) lengthens the memory file with zero bytes. size moves only after ftruncate
    // succeeds, so a failed call leaves the old value in force.
    bool Grow(uint64_t bytes) {
        if (bytes <= size) return true;
        if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) return false;
        size = bytes;
        return true;
    }
};

// Returns nullptr if the memory file cannot be made or sized; the Backing's destructor then closes
// a descriptor that was already open. With bytes 0, Grow returns at once and the file starts
// empty.
std::shared_ptr<Backing> NewBacking(uint64_t bytes) {
    auto b = std::make_shared<Backing>();
    b->fd = memfd_create("ramfile", MFD_CLOEXEC);
    if (b->fd < 0 || !b->Grow(bytes)) return nullptr;
    return b;
}

struct RamFile : KObject {
    RamFile() : KObject(Kind::RamFile) {}
    std::shared_ptr<Backing> bytes;
};

struct Mapping : KObject {
    Mapping() : KObject(Kind::Mapping) {}
    std::shared_ptr<Backing> bytes;
    // The mapping's own length, which can be shorter than its backing; MapViewOfFile checks
    // offsets and lengths against this value, not against the file's.
    uint64_t size = 0;
    bool writable = false;
};

// A RAM file lasts while a handle or a mapping holds it.
std::map<std::u16string, std::weak_ptr<Backing>>& RamFiles() {
    // Allocated once and not deleted, so the map stays usable while other static objects are
    // destroyed at exit. Callers hold the kernel lock.
    static auto* files = new std::map<std::u16string, std::weak_ptr<Backing>>;
    return *files;
}

// Kept for each mapped address because UnmapViewOfFile gets only the pointer, while munmap needs
// the length. The reference keeps the backing alive after the mapping's handle and the file's
// handle are closed.
struct View {
    size_t length;
    std::shared_ptr<Backing> bytes;
};

std::map<uintptr_t, View>& Views() {
    static auto* views = new std::map<uintptr_t, View>;
    return *views;
}

}  // namespace
}  // namespace platform::internal

using namespace platform::internal;

namespace platform::kobjects {

size_t LiveViews() {
    std::lock_guard<std::mutex> lock(KernelMutex());
    return Views().size();
}

size_t LiveRamFiles() {
    std::lock_guard<std::mutex> lock(KernelMutex());
    size_t n = 0;
    // An entry whose backing is gone stays in the map until its name is created again, so expired
    // ones have to be left out of the count.
    for (auto& [name, file] : RamFiles()) n += file.expired() ? 0 : 1;
    return n;
}

}  // namespace platform::kobjects

// The disposition decides between opening and creating, and handles opened on one name share one
// Backing. The access, sharing, security, attribute and template arguments are ignored.
HANDLE CreateFileForMappingW(LPCWSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
    if (name == nullptr || name[0] == 0 || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (platform::faults::ShouldFail(platform::faults::Point::RamFileCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lock(KernelMutex());
    std::u16string key(name);
    auto it = RamFiles().find(key);
    // An expired entry counts as no file. The strong reference taken here also keeps the backing
    // from vanishing before the new handle owns it.
    std::shared_ptr<Backing> bytes = it == RamFiles().end() ? nullptr : it->second.lock();
    const bool existed = bytes != nullptr;
    if (existed && disposition == CREATE_NEW) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    if (!existed && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        if (ftruncate(bytes->fd, 0) != 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return INVALID_HANDLE_VALUE;
        }
        bytes->size = 0;
    }
    if (!existed) {
        bytes = NewBacking(0);
        if (!bytes) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        // Replaces an expired entry of the same name, if there is one.
        RamFiles()[key] = bytes;
    }
    auto file = std::make_shared<RamFile>();
    file->bytes = bytes;
    // The last error is set on success too, and is how a caller tells an opened file from a new
    // one.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return InsertHandle(file);
}

namespace {

// Under the kernel lock: the live mapping of that name, or nullptr.
std::shared_ptr<Mapping> NamedMapping(const std::u16string& name, bool* wrongKind);

}  // namespace

// The name is looked up before the file and size are examined: if it already belongs to a mapping,
// the caller gets another handle to that object with ERROR_ALREADY_EXISTS, and its own file, size
// and protection are ignored.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name) {
    if (platform::faults::ShouldFail(platform::faults::Point::MappingCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The mask drops section flags held in the higher bits, so PAGE_READWRITE combined with
    // SEC_COMMIT still counts as writable. Any other protection gives a mapping that refuses write
    // views.
    const bool writable = (protect & 0xFF) == PAGE_READWRITE;
    // Widened before the shift, so that a high half of 1 gives 4294967296 instead of being lost;
    // the 0x7FFFFFFF limit below then refuses it.
    const uint64_t size = (uint64_t{sizeHigh} << 32) | sizeLow;
    std::lock_guard<std::mutex> lock(KernelMutex());
    if (name != nullptr && name[0] != 0) {
        bool wrongKind = false;
        auto existing = NamedMapping(name, &wrongKind);
        if (wrongKind) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (existing) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return InsertHandle(existing);
        }
    }
    std::shared_ptr<Backing> bytes;
    uint64_t mapped = size;
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        if (size == 0 || size > 0x7FFFFFFFu) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        bytes = NewBacking(size);
    } else {
        auto object = LookupHandle(file);
        if (!object || object->kind != KObject::Kind::RamFile) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        bytes = static_cast<RamFile*>(object.get())->bytes;
        // Size 0 means the file's present length. For a file of 8192 bytes, 0 maps 8192, 4096 maps
        // the first half, and 20000 first grows the file to 20000. An empty file with size 0 has
        // nothing to map and is refused.
        if (mapped == 0) mapped = bytes->size;
        if (mapped == 0 || mapped > 0x7FFFFFFFu || !bytes->Grow(mapped)) {
            SetLastError(mapped == 0 ? ERROR_INVALID_PARAMETER : ERROR_DISK_FULL);
            return nullptr;
        }
    }
    if (!bytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto m = std::make_shared<Mapping>();
    m->bytes = bytes;
    m->size = mapped;
    m->writable = writable;
    if (name != nullptr && name[0] != 0) {
        m->name = name;
        RegisterName(m);
    }
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(m);
}

namespace {

// Names are shared by all kinds of object, so a nullptr result has two meanings: with wrongKind
// false the name is free, with wrongKind true another kind of object holds it. The kind check is
// also what permits the static cast.
std::shared_ptr<Mapping> NamedMapping(const std::u16string& name, bool* wrongKind) {
    auto object = LookupName(name);
    *wrongKind = object && object->kind != KObject::Kind::Mapping;
    if (!object || *wrongKind) return nullptr;
    return std::static_pointer_cast<Mapping>(object);
}

}  // namespace

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, DWORD bytes) {
    if (platform::faults::ShouldFail(platform::faults::Point::MapView)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto object = LookupHandle(mapping);
    if (!object || object->kind != KObject::Kind::Mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* m = static_cast<Mapping*>(object.get());
    const bool write = (access & FILE_MAP_WRITE) != 0;
    const uint64_t offset = (uint64_t{offsetHigh} << 32) | offsetLow;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // The test of offset against size comes before the subtraction, which therefore cannot wrap.
    // With 4096-byte pages and a mapping of 10000 bytes, offset 8192 leaves 1808: a request for
    // 2000 is refused, and one for 0 maps the 1808. mmap itself requires the page-aligned offset.
    if ((write && !m->writable) || offset % page != 0 || offset >= m->size || bytes > m->size - offset) {
        SetLastError(write && !m->writable ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t length = static_cast<size_t>(bytes == 0 ? m->size - offset : bytes);
    // MAP_SHARED carries writes through to the memory file, and so to the other views of it; a
    // private mapping would keep them to itself.
    void* view = mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, m->bytes->fd,
                      static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Views()[reinterpret_cast<uintptr_t>(view)] = View{length, m->bytes};
    SetLastError(ERROR_SUCCESS);
    return view;
}

// Takes only the exact address MapViewOfFile returned. A pointer into the middle of a view, or one
// already unmapped, is not a key of the table and fails with ERROR_INVALID_PARAMETER.
BOOL UnmapViewOfFile(LPCVOID view) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto it = Views().find(reinterpret_cast<uintptr_t>(view));
    if (it == Views().end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    munmap(const_cast<void*>(view), it->second.length);
    // May drop the last reference to the backing and so close its descriptor. The length had to be
    // read from the entry before this.
    Views().erase(it);
    return TRUE;
}
