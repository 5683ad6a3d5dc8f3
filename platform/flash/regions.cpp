// Models the regions of the flash array: creation over memory or a mapped host
// image file, raw access for tests, and snapshots of every region at once.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "model_state.h"
#include "wstr.h"

namespace platform::flash {

namespace {

// Counted in UTF-16 units without the terminator. The service's open refuses longer names by a
// constant of its own, so raising only this one would allow regions that can be created but not
// opened.
constexpr size_t kMaxName = 259;

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

bool MapImage(Region* r, std::string* error) {
    if (!MapImageFile(r->config.imagePath, r->size, &r->bytes, error)) return false;
    r->mapped = true;
    return true;
}

// Only a mapped image is handed back to the system here. An in-memory array is freed by `memory`,
// and a region on the chips just forgets its pointer, since the cells belong to the chips' array.
void Unmap(Region* r) {
    if (r->mapped) munmap(r->bytes, r->size);
    r->bytes = nullptr;
    r->mapped = false;
}

// Needs the model's lock, and the caller keeps it until the slot is filled, so a name found free
// here cannot be taken in between. The unit count stops at 0xFFFF because the geometry reports it
// in a WORD.
bool CheckConfig(const Model& m, const RegionConfig& c, std::string* error) {
    if (c.name.empty() || c.name.size() > kMaxName || c.name.find(u'\0') != std::u16string::npos) {
        SetError(error, "a region name has 1 to 259 characters and no NUL");
        return false;
    }
    if (c.unitSize == 0 || c.unitCount == 0 || c.unitCount > 0xFFFF) {
        SetError(error, "a region has units of at least one byte and 1 to 65535 units");
        return false;
    }
    // Widened before multiplying: 0x20000 bytes times 0x8000 units is 0x100000000, which 32 bits
    // would cut to 0. CreateRegion relies on this check when it multiplies without widening.
    if (static_cast<uint64_t>(c.unitSize) * c.unitCount > 0xFFFFFFFFull) {
        SetError(error, "a region's bytes must be addressable in 32 bits");
        return false;
    }
    for (const auto& slot : m.slots) {
        if (slot && _wcsicmp(slot->config.name.c_str(), c.name.c_str()) == 0) {
            SetError(error, "a region of that name exists");
            return false;
        }
    }
    return true;
}

// Subtracting instead of adding keeps the test from wrapping. For a size of 0x1000 and address
// 0xFF0, length 0x10 passes and 0x11 fails; address 0x1000 passes only with length 0.
bool InRange(const Region* r, uint32_t address, uint32_t length) {
    return r != nullptr && address <= r->size && length <= r->size - address;
}

}  // namespace

// The mapping is shared, so every change is the file's.
bool MapImageFile(const std::string& path, uint32_t size, uint8_t** bytes, std::string* error) {
    // A missing file is created with length 0 and then takes the same path as an existing empty
    // one.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetError(error, "cannot open image " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool fresh = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetError(error, "image " + path + " is not a regular file");
        close(fd);
        return false;
    }
    // Only an empty file is resized. One that already holds data must match the size exactly, so
    // its contents are not cut or extended to fit.
    if (st.st_size == 0) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            SetError(error, "cannot size image " + path + ": " + std::strerror(errno));
            close(fd);
            return false;
        }
        fresh = true;
    } else if (static_cast<uint64_t>(st.st_size) != size) {
        SetError(error, "image " + path + " holds " + std::to_string(st.st_size) +
                            " bytes, the region " + std::to_string(size));
        close(fd);
        return false;
    }
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        SetError(error, "cannot map image " + path + ": " + std::strerror(errno));
        return false;
    }
    *bytes = static_cast<uint8_t*>(map);
    // Growing a file fills it with zeros, which would read as fully programmed cells, so a fresh
    // image is set to the erased state.
    if (fresh) std::memset(*bytes, 0xFF, size);
    return true;
}

// Null covers both a handle past the end and a slot emptied by a destroy. The pointer is good only
// while the lock is held, as another thread may drop the region afterwards.
Region* RegionAt(Model& m, uint32_t handle) {
    if (handle >= m.slots.size()) return nullptr;
    return m.slots[handle].get();
}

// Regions placed on the chips go first, because their `bytes` point into the storage released
// below. Other regions keep their handles: only empty slots at the end are trimmed.
void DropChipArray(Model& m) {
    for (auto& slot : m.slots) {
        if (slot && slot->onChips) {
            slot->bytes = nullptr;
            slot.reset();
        }
    }
    while (!m.slots.empty() && !m.slots.back()) m.slots.pop_back();
    if (m.chips.mapped) munmap(m.chips.bytes, m.chips.size);
    m.chips = ChipArray{};
}

// Region has no destructor that unmaps, so clearing the slots alone would leak the image mappings.
void DropAllRegions(Model& m) {
    for (auto& slot : m.slots) {
        if (slot) Unmap(slot.get());
    }
    m.slots.clear();
}

// The region is built completely before a slot is touched, so a failure leaves the table as it
// was.
uint32_t CreateRegion(const RegionConfig& config, std::string* error) {
    uint32_t handle = KFLASH_NO_REGION;
    {
        Model& m = TheModel();
        std::lock_guard<std::mutex> guard(m.lock);
        if (!CheckConfig(m, config, error)) return KFLASH_NO_REGION;
        auto r = std::make_unique<Region>();
        r->config = config;
        r->size = config.unitSize * config.unitCount;
        r->eraseCounts.assign(config.unitCount, 0);
        if (config.chipOffset) {
            // Summed in 64 bits: offset 0xFFFFF000 plus size 0x2000 gives 0x100001000 and is
            // refused, where a 32-bit sum would wrap to 0x1000. A placed region takes the cells as
            // they are and is not erased.
            const uint64_t end = uint64_t(*config.chipOffset) + r->size;
            if (m.chips.bytes == nullptr || end > m.chips.size) {
                SetError(error, "the region does not lie inside the chips' array");
                return KFLASH_NO_REGION;
            }
            r->bytes = m.chips.bytes + *config.chipOffset;
            r->onChips = true;
        } else if (config.imagePath.empty()) {
            // The nothrow form turns a failed allocation of the array into an error return instead
            // of an exception.
            r->memory.reset(new (std::nothrow) uint8_t[r->size]);
            if (!r->memory) {
                SetError(error, "no memory for a region of " + std::to_string(r->size) + " bytes");
                return KFLASH_NO_REGION;
            }
            r->bytes = r->memory.get();
            std::memset(r->bytes, 0xFF, r->size);
        } else if (!MapImage(r.get(), error)) {
            return KFLASH_NO_REGION;
        }
        // The lowest free handle is taken: with slots 0 and 2 in use the new region gets 1. A
        // handle kept after a destroy may therefore come to name another region.
        handle = 0;
        while (handle < m.slots.size() && m.slots[handle]) ++handle;
        if (handle == m.slots.size()) m.slots.emplace_back();
        m.slots[handle] = std::move(r);
    }
    Install();
    return handle;
}

// Destroys the region even while it is open. Its slot is emptied rather than removed from the
// middle, so the other handles stay valid.
bool DestroyRegion(uint32_t region) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    Region* r = RegionAt(m, region);
    if (r == nullptr) return false;
    Unmap(r);
    m.slots[region].reset();
    while (!m.slots.empty() && !m.slots.back()) m.slots.pop_back();
    return true;
}

// Compares names as CheckConfig does, ignoring case, so at most one region can match. Finding a
// region does not open it.
uint32_t FindRegion(const char16_t* name) {
    if (name == nullptr) return KFLASH_NO_REGION;
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    for (uint32_t i = 0; i < m.slots.size(); ++i) {
        if (m.slots[i] && _wcsicmp(m.slots[i]->config.name.c_str(), name) == 0) return i;
    }
    return KFLASH_NO_REGION;
}

// A live region has at least one byte, so 0 can only mean that the handle names none.
uint32_t RegionSize(uint32_t region) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    Region* r = RegionAt(m, region);
    return r == nullptr ? 0 : r->size;
}

// Goes straight to the array: no open handle or power is needed, and no counter, fault or log
// entry is involved.
bool Peek(uint32_t region, uint32_t address, void* out, uint32_t length) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    Region* r = RegionAt(m, region);
    if (!InRange(r, address, length) || (out == nullptr && length != 0)) return false;
    if (length != 0) std::memmove(out, r->bytes + address, length);
    return true;
}

// Overwrites the bytes, so unlike a program it can turn 0 bits back into 1. Erase counts do not
// change.
bool Poke(uint32_t region, uint32_t address, const void* data, uint32_t length) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    Region* r = RegionAt(m, region);
    if (!InRange(r, address, length) || (data == nullptr && length != 0)) return false;
    if (length != 0) std::memmove(r->bytes + address, data, length);
    return true;
}

uint32_t EraseCount(uint32_t region, uint32_t unit) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    Region* r = RegionAt(m, region);
    if (r == nullptr || unit >= r->eraseCounts.size()) return 0;
    return r->eraseCounts[unit];
}

// One hold of the lock covers all regions, so no service call falls between two copies.
void TakeSnapshot(Snapshot* out) {
    if (out == nullptr) return;
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    size_t n = 0;
    for (uint32_t i = 0; i < m.slots.size(); ++i) {
        if (m.slots[i]) ++n;
    }
    out->regions.resize(n);
    size_t k = 0;
    for (uint32_t i = 0; i < m.slots.size(); ++i) {
        const Region* r = m.slots[i].get();
        if (r == nullptr) continue;
        Snapshot::Region& s = out->regions[k++];
        s.handle = i;
        s.name = r->config.name;
        s.bytes.assign(r->bytes, r->bytes + r->size);
        s.eraseCounts = r->eraseCounts;
    }
}

// Everything is compared before anything is written, so a mismatch leaves all regions unchanged.
// Names must match exactly here, case included. Open counts, power and counters are not part of a
// snapshot.
bool RestoreSnapshot(const Snapshot& snapshot) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    size_t live = 0;
    for (const auto& slot : m.slots) {
        if (slot) ++live;
    }
    if (live != snapshot.regions.size()) return false;
    for (const Snapshot::Region& s : snapshot.regions) {
        const Region* r = RegionAt(m, s.handle);
        if (r == nullptr || r->config.name != s.name || s.bytes.size() != r->size ||
            s.eraseCounts.size() != r->eraseCounts.size()) {
            return false;
        }
    }
    for (const Snapshot::Region& s : snapshot.regions) {
        Region* r = RegionAt(m, s.handle);
        std::memcpy(r->bytes, s.bytes.data(), r->size);
        r->eraseCounts = s.eraseCounts;
    }
    return true;
}

}  // namespace platform::flash
