// The NOR flash array behind the kernel flash service (kflash.h): named regions
// in memory or in host image files, NOR program and erase, counters, an
// operation log, faults on purpose, power cuts and snapshots.
//
// Every function is thread-safe. Region handles are the service's handles: the
// lowest free slot, so the first ten regions get 0 to 9.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kflash.h>

namespace platform::flash {

// ---- Regions ----------------------------------------------------------------

struct RegionConfig {
    std::u16string name;         // found by this name, without regard to case (1 to 259 chars)
    uint32_t unitSize = 0x8000;  // erase-unit size in bytes, > 0
    uint32_t unitCount = 4;      // 1 to 65535 units; unitSize * unitCount below 2^32
    uint32_t writeGranule = 1;   // reported at +0 of the geometry; the array programs any byte
    uint32_t splitStride = 0;    // reported at +4 and +8 (0 = plain); the array does not use it
    std::string imagePath;       // host image file mapped as the array; empty: in memory.
                                 // A missing or empty file starts erased; an existing one
                                 // must be exactly unitSize * unitCount bytes.
                                 // Every change reaches the file at once.
    // Broken geometry reports, for tests of the reader's checks.
    std::optional<uint32_t> reportedSecondStride;  // reported at +8 instead of splitStride
    uint8_t reportedLayout = 1;                    // reported at +36
    // Set: the region is a window onto the chips' array at this byte offset
    // (imagePath is then not used); the array must hold the whole region.
    std::optional<uint32_t> chipOffset;
};

// Returns the new region's handle, or KFLASH_NO_REGION with the reason in
// `error` (a duplicate name, a bad geometry, an image file that cannot be used).
// Also installs the service.
uint32_t CreateRegion(const RegionConfig& config, std::string* error = nullptr);
// Drops the region (an image file keeps its bytes) and frees its handle.
bool DestroyRegion(uint32_t region);
// Handle of the region of that name, or KFLASH_NO_REGION.
uint32_t FindRegion(const char16_t* name);
// Bytes in the region; 0 when there is no such region.
uint32_t RegionSize(uint32_t region);

// Raw access for tests: no NOR rules, not counted, not logged, served even
// with the power off. False when the range is outside the region.
bool Peek(uint32_t region, uint32_t address, void* out, uint32_t length);
bool Poke(uint32_t region, uint32_t address, const void* data, uint32_t length);

// Erases of a unit that were started (completed or torn). Kept in memory only.
uint32_t EraseCount(uint32_t region, uint32_t unit);

// ---- Behaviour and faults -------------------------------------------------------

constexpr uint32_t kAnyOp = 0xFFFFFFFFu;

enum class CallFault {
    None,          // no call is faulted
    ReturnFalse,   // the faulted call returns FALSE (ERROR_GEN_FAILURE), the array untouched
    DeviceStatus,  // the faulted call answers callFaultStatus, the array untouched
};

enum class CutMode {
    None,      // no power cut armed
    Drop,      // the cut op changes nothing
    Complete,  // the cut op is carried out in full
    Tear,      // program: each bit it would clear is cleared with odds 1/2;
               // erase: each bit it would set is set with odds 1/2 (tearSeed picks them)
    Prefix,    // the op is done on a leading part of its bytes and the rest stay as they
               // were, as parts that work in address order leave it (tearSeed picks the
               // length: fewer bytes than the op has, at least one of two or more)
};

struct Knobs {
    bool strict = true;                // count (and report on stderr) programs that try to set
                                       // a bit from 0 to 1; they still AND
    bool requireFlashControl = false;  // programs and erases need "Flash Control" held by the
                                       // calling thread, else KFLASH_STATUS_NOT_LOCKED
    bool log = true;                   // keep the operation log
    uint32_t logCap = 1u << 16;        // entries kept; later ones only count in logDropped

    CallFault callFault = CallFault::None;  // what happens to the faulted call
    uint32_t callFaultAt = 1;               // the Nth matching call from now is faulted (once)
    uint32_t callFaultOp = kAnyOp;          // only calls of this op match
    uint32_t callFaultStatus = 0;           // answer for CallFault::DeviceStatus

    CutMode cutMode = CutMode::None;  // what the cut does to the op it cuts
    uint32_t cutAt = 1;               // the Nth counted op from now is cut; counted ops are the
                                      // programs and erases that pass their checks. The cut op
                                      // returns FALSE, and so does every call until PowerOn.
                                      // Reads do not count but fail once the power is off.
    uint32_t tearSeed = 0;            // same seed, same torn bits
};

// Replaces every knob and restarts the counts toward callFaultAt and cutAt.
void Configure(const Knobs& knobs);
Knobs CurrentKnobs();
// Sets the Flash Control knob alone; the fault counts go on.
void RequireFlashControl(bool required);

// ---- Power ----------------------------------------------------------------------

bool PowerIsOn();
// Ends a power cut: the cut is disarmed and every region is closed, as after a
// reboot; the array keeps what the cut left.
void PowerOn();

// ---- Counters and log -----------------------------------------------------------

struct Counters {
    uint64_t calls = 0;                  // service calls with a well-formed input and output
    uint64_t failedCalls = 0;            // of them, returned FALSE (power off, faults, the cut)
    uint64_t reads = 0;                  // reads served
    uint64_t bytesRead = 0;
    uint64_t programs = 0;               // programs that reached the array (the cut one too)
    uint64_t bytesProgrammed = 0;
    uint64_t erases = 0;                 // erases that reached the array (the cut one too)
    uint64_t countedOps = 0;             // programs + erases: what cutAt counts
    uint64_t bitSetAttempts = 0;         // strict: programs that tried to set a bit 0 -> 1
    uint32_t firstBitSetRegion = KFLASH_NO_REGION;  // region and byte address of the first
    uint32_t firstBitSetAddress = 0;                // such byte of the first such program
    uint64_t flashControlViolations = 0; // programs and erases refused for "Flash Control"
    uint64_t logDropped = 0;             // entries not kept past logCap
};

Counters GetCounters();
void ClearCounters();

constexpr uint32_t kStatusFalse = 0xFFFFFFFFu;  // LogEntry::status of a call that returned FALSE

struct LogEntry {
    uint64_t seq;           // 1, 2, ... since the log was cleared
    uint32_t op;
    uint32_t region;        // KFLASH_NO_REGION for ops without one
    uint32_t address;
    uint32_t length;        // bytes read or programmed; unit size for an erase
    uint32_t status;        // device status answered, or kStatusFalse
    uint32_t dataHash;      // FNV-1a of the bytes a program asked for
    uint32_t thread;        // GetCurrentThreadId of the caller
    bool flashControlHeld;  // programs and erases: the caller held "Flash Control"
    bool bitSet;            // strict: the program tried to set a bit 0 -> 1
    CutMode cut;            // how this op was cut, CutMode::None if it was not
};

std::vector<LogEntry> Log();
void ClearLog();

// ---- Snapshots ------------------------------------------------------------------

// The bytes and erase counts of every region.
struct Snapshot {
    struct Region {
        uint32_t handle;
        std::u16string name;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> eraseCounts;
    };
    std::vector<Region> regions;
};

// Fills `out`, reusing its buffers when the regions are the same.
void TakeSnapshot(Snapshot* out);
// Puts back the bytes and erase counts; false, and nothing changed, unless the
// same regions (handle, name, size) exist now. Power, knobs and counters stay.
bool RestoreSnapshot(const Snapshot& snapshot);

// ---- Service --------------------------------------------------------------------

// Registers the service's KernelIoControl handler (idempotent).
void Install();
// Back to the first state: no regions, default knobs, power on, counters and
// log empty; the service stays installed.
void Reset();

}  // namespace platform::flash

namespace platform::flash {

// ---- The chips' array -------------------------------------------------------------
// One flash: the board's NOR chips keep their cells in this array, and a region
// created with `chipOffset` set is a window onto it, so the service and the
// chips see the same bytes. One power: a cut counted on either side (service
// programs and erases, chip program and erase commands) cuts both; while the
// power is off the chips read all ones and ignore commands.

struct ChipArrayConfig {
    uint32_t size = 0;      // bytes, > 0
    std::string imagePath;  // host image file (as for regions); empty: in memory
};

// Replaces the chips' array (regions placed on the old one are dropped).
bool CreateChipArray(const ChipArrayConfig& config, std::string* error = nullptr);
// Creates an erased in-memory array of `size` bytes unless there is one.
bool EnsureChipArray(uint32_t size);
uint32_t ChipArraySize();  // 0: none
bool PeekChips(uint32_t offset, void* out, uint32_t length);
bool PokeChips(uint32_t offset, const void* data, uint32_t length);

// Chip side (the chip models). A 16-bit cell at a byte offset of the array.
struct ChipCell {
    uint32_t offset;
    uint16_t value;
};
// One program command: the cells AND with the values. Counted as one op;
// false when the power is off or this op was cut (the cut mode decides what
// reached the cells).
bool ChipProgram(const ChipCell* cells, size_t count);
// One erase command: `count` cells, `stride` bytes apart from `offset`, become
// 0xFFFF. Counted and cut as a program.
bool ChipErase(uint32_t offset, uint32_t stride, uint32_t count);
// False (and *out untouched) without power or outside the array.
bool ChipRead(uint32_t offset, uint16_t* out);
// The chips tell whether one of them is out of read-array mode (in a command
// or its status or id mode). Meanwhile the service refuses programs and
// erases of placed regions (KFLASH_STATUS_BUSY) and counts its reads of them.
void SetChipsOutOfReadArray(bool out);
bool ChipsOutOfReadArray();

struct ChipCounters {
    uint64_t programs = 0;              // chip program commands that reached the array
    uint64_t erases = 0;                // chip erase commands that reached the array
    uint64_t serviceReadsDuringCommand = 0;
    uint64_t serviceWritesRefused = 0;  // programs and erases refused as busy
};
ChipCounters GetChipCounters();

}  // namespace platform::flash
