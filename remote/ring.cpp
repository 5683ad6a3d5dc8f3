// The display driver's ring of dirty rectangles. The ring is memory the
// driver writes, so its capacity and indices are checked on every read.
#include <ceddk.h>
#include <hwsvc_app.h>

#include "map_physical.h"
#include "rfbsrv.h"

namespace rfbsrv {
namespace {

// Attached once in the program's life; only the capture thread reaches it.
DirtyRectRing* gRing = nullptr;

const DWORD kBoardWordBlock = 0x48000000u;
const DWORD kPxa3xxMarker = 0xDEADDEADu;
const DWORD kRingAtPxa3xx = 0xA5282000u;
const DWORD kRingAt = 0xAC082000u;

// Goes to the mapped memory on each call, since the driver may change a word between two reads.
ULONG Read(volatile ULONG* word) { return READ_REGISTER_ULONG(word); }

void UnmapPhysicalEntry(PVOID address, DWORD size) { UnmapPhysical(address, size); }

// MEM_RELEASE needs the start of the allocation and size 0, so the offset within the page is
// masked off first.
void ReleaseMapping(PVOID ring) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const ULONG_PTR page = info.dwPageSize != 0 ? info.dwPageSize : 4096;
    VirtualFree(reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(ring) & ~(page - 1)), 0, MEM_RELEASE);
}

}  // namespace

int AttachDirtyRectRing(DWORD control) {
    if (gRing != nullptr) return 1;
    HMODULE library = LoadLibraryW(u"HWSVC_APP.DLL");
    if (library == nullptr) return 0;
    auto allocCopy = reinterpret_cast<PFN_VirtualAllocCopy>(GetProcAddressW(library, u"VirtualAllocCopy"));
    if (allocCopy == nullptr) {
        FreeLibrary(library);
        return 0;
    }
    auto map = reinterpret_cast<PFN_OEM_MmMapIoSpace>(GetProcAddressW(library, u"OEM_MmMapIoSpace"));
    auto unmap = reinterpret_cast<PFN_OEM_MmUnmapIoSpace>(GetProcAddressW(library, u"OEM_MmUnmapIoSpace"));
    if (map == nullptr || unmap == nullptr) {
        // A mapping is given back by the one that made it: both or neither.
        map = MapPhysical;
        unmap = UnmapPhysicalEntry;
    }
    DWORD ringAt = kRingAt;
    // The word at byte 8 of this block selects the ring's address; if the block cannot be mapped,
    // kRingAt stays in use.
    if (PVOID block = map(kBoardWordBlock, 0, 0x1000, 0)) {
        auto* words = static_cast<volatile ULONG*>(block);
        if (Read(words + 2) == kPxa3xxMarker) ringAt = kRingAtPxa3xx;
        unmap(block, 0x1000);
    }
    PVOID mapped = allocCopy(kRingBytes, "DispDrvrInitialize:v_pRectList",
                             reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ringAt)));
    // Only now may the library go: the function pointers taken from it are no longer needed.
    FreeLibrary(library);
    if (mapped == nullptr) return 0;
    auto* ring = static_cast<DirtyRectRing*>(mapped);
    // Checked before the control word is written, so memory without the magic value is left
    // unchanged.
    if (Read(&ring->magic) != kRingMagic) {
        // Not kept: a later capture start tries again.
        ReleaseMapping(mapped);
        return 0;
    }
    WRITE_REGISTER_ULONG(&ring->control, control);
    gRing = ring;
    return 1;
}

RingRead ReadDriverRect(Rect* out) {
    DirtyRectRing* ring = gRing;
    if (ring == nullptr) return RingRead::kEmpty;
    const ULONG capacity = Read(&ring->capacity);
    ULONG readIndex = Read(&ring->readIndex);
    const ULONG writeIndex = Read(&ring->writeIndex);
    // Tests the local copies, which are also the values used below, so a later change by the
    // driver cannot get past the check. kRingMostEntries is (8192 - 36) / 16 = 509, which keeps
    // each entry inside the mapping.
    if (capacity == 0 || capacity > kRingMostEntries || readIndex >= capacity || writeIndex >= capacity) {
        return RingRead::kBroken;
    }
    if (readIndex == writeIndex) return RingRead::kEmpty;
    // readIndex names the entry taken last, so it moves on before the read. With capacity 4,
    // readIndex 3 and writeIndex 1, the calls return entries 0 and 1 and then kEmpty.
    if (++readIndex == capacity) readIndex = 0;
    WRITE_REGISTER_ULONG(&ring->readIndex, readIndex);
    auto* entry = reinterpret_cast<volatile ULONG*>(reinterpret_cast<BYTE*>(ring) + offsetof(DirtyRectRing, entries) +
                                                     16 * static_cast<size_t>(readIndex));
    out->left = static_cast<LONG>(Read(entry));
    out->top = static_cast<LONG>(Read(entry + 1));
    out->right = static_cast<LONG>(Read(entry + 2));
    out->bottom = static_cast<LONG>(Read(entry + 3));
    return RingRead::kEntry;
}

bool NextDriverRect(Rect* out) { return ReadDriverRect(out) == RingRead::kEntry; }

// Clearing the pointer makes a second call do nothing and later reads return kEmpty; a new attach
// would map the ring again.
void ReleaseDirtyRectRing() {
    if (gRing == nullptr) return;
    ReleaseMapping(gRing);
    gRing = nullptr;
}

}  // namespace rfbsrv
