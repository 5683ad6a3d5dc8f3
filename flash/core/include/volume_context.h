// The per-volume context of the flash file system. Each layer keeps its own
// band here; a context is value-initialised (`VolumeContext ctx{}` or
// placement new) before its first use.
#pragma once

#include <atomic>

#include <windows.h>

#include "fs_status.h"
#include "unit_format.h"

struct VolumeContext;
struct MetadataState;
struct DriverBand;

#define FLASH_REGION_NONE 0xFFFFFFFFu

// ---- Flash region and fragment layout -----------------------------------

struct FlashRegion {
    WORD splitStride = 0;                     // used by the layout arithmetic; 0 when closed
    DWORD regionHandle = FLASH_REGION_NONE;   // handle of the kernel flash service
    DWORD unitSize = 0;
    WORD unitCount = 0;
    WORD writeGranule = 0;                    // low 16 bits of the service's value; 0 = 1024
    WORD reportedStride = 0;                  // split stride as the service reported it
    // Counts the programs and erases asked of the region, each once it has
    // ended: a copy of bytes read while it stood still is still the flash.
    std::atomic<DWORD> changes{0};
    // While a volume mounts, its thread (0: none) keeps what it read
    // (KeepRegionReads); only that thread touches the copy.
    std::atomic<DWORD> readCopyThread{0};
    struct RegionReadCopy* readCopy = nullptr;
};

// Set after format or mount to {F/2, F, F}; all zero while no medium is open.
struct FragmentLayout {
    DWORD statusOffset = 0;
    DWORD dataOffset = 0;
    DWORD fragmentSize = 0;
};

// ---- Unit table and its locks -------------------------------------------

// One entry per logical unit; the last one is the spare. Counters are read
// by readers while an allocation or a writer changes them, hence atomics.
struct UnitTableEntry {
    std::atomic<WORD> physicalUnit;  // UNIT_NONE while not yet placed by the mount scan
    std::atomic<WORD> freeCount;     // fragments still in state 0x3F
    std::atomic<WORD> dirtyCount;    // fragments in state 0x00
    std::atomic<WORD> nextFree;      // lowest free index above the last handed out; UNIT_NONE
};
static_assert(sizeof(UnitTableEntry) == 8);

struct UnitTableState {
    WORD spareIndex = 0;              // unit count - 1
    WORD fragmentsPerUnit = 0;        // n
    WORD overhead = 0;                // reserved fragments per unit
    UnitTableEntry* table = nullptr;
    HANDLE mutex = nullptr;           // orders allocations; first of the exclusive lock
    HANDLE readers = nullptr;         // 16 units
    HANDLE writers = nullptr;         // 8 units
    std::atomic<WORD> allocationStart{0};  // unit of the last allocation
    // The mount scan's status bytes (torn pairs completed), n per logical
    // unit, kept for the check of a clean mount; null once it is done.
    BYTE* scannedStatus = nullptr;
    // While the metadata mounts, its thread (0: none) keeps the status bytes
    // of the physical unit it read last, good while the region has not
    // changed since.
    std::atomic<DWORD> statusMemoThread{0};
    WORD statusMemoUnit = 0xFFFFu;
    DWORD statusMemoChanges = 0;
    BYTE* statusMemo = nullptr;
};

// ---- Reclaim and medium (filled by the medium and reclaim layer) ---------

#include "reclaim_state.h"
#include "store_geometry.h"

// What the unit transfer offers the unit table. A null entry means "nothing
// to reclaim" and "no transfer running".
struct TransferHooks {
    // Transfers the logical unit when it has dirty fragments.
    FsStatus (*reclaimUnit)(VolumeContext* ctx, WORD logicalUnit) = nullptr;
    // STATUS_COPIED_BY_RECLAIM when the unit is the source of a transfer in its
    // copy phase and the copy has reached the fragment; STATUS_SUCCESS when the
    // write needs no mirroring; any other status is a failure (lock).
    FsStatus (*checkFragmentCopied)(VolumeContext* ctx, WORD logicalUnit, WORD fragment) = nullptr;
};

struct VolumeContext {
    // Flash region and fragment layout.
    FlashRegion region;
    DWORD headerOffset = 0;  // offset of the unit header within a unit (always 0)
    FragmentLayout layout;

    // Unit table and its locks.
    UnitTableState units;

    // Reclaim and medium parameters. The medium layer keeps the mounted
    // medium's parameters here and fills the hooks when it opens the medium;
    // its reclaim state follows this band.
    MediumParameters medium{};
    TransferHooks transfer;
    ReclaimState reclaim;
    ObjectStoreBand store;  // tree geometry and tree callback (store_geometry.h)

    // The metadata layer's band, kept by that layer.
    MetadataState* metadata = nullptr;
    // The driver interface's band, kept by that layer.
    DriverBand* driver = nullptr;
};
