// The "hwsvc_app.dll" stand-in: a platform module whose seven entries a test
// installs in any subset. Map and unmap go through the physical bus; the reset
// is recorded and restarts the board; udelay runs on the platform clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::hwsvc {

enum Entry : unsigned {
    kResetAfterUs = 1u << 0,
    kMapIoSpace = 1u << 1,
    kUnmapIoSpace = 1u << 2,
    kKernelIoControl = 1u << 3,
    kErasePersistantRegistry = 1u << 4,
    kAllocOSTimer = 1u << 5,
    kUdelay = 1u << 6,
    kVirtualAllocCopy = 1u << 7,
    kWriteRegistry = 1u << 8,
    kSoftReset = 1u << 9,
    kGetImageId = 1u << 10,
    kGetDeviceID = 1u << 11,
    kGsmIgnition = 1u << 12,
    kAllEntries = 0x1FFFu,
};

// Registers "hwsvc_app.dll" with the entries in `entries` (replacing an
// earlier install); the state below starts afresh.
void Install(unsigned entries = kAllEntries);
void Remove();

struct ResetRequest {
    uint32_t microseconds;
    uint32_t cold;
};
std::vector<ResetRequest> Resets();

// ErasePersistantRegistry answers this (default 0: done, and the saved
// registry is dropped, platform/registry.h) and counts its calls.
void SetRegistryEraseResult(int result);
int RegistryErases();

// WriteRegistry answers this (default 0: every root saved; above 0 nothing
// is saved) and counts its calls.
void SetRegistryWriteResult(int result);
int RegistryWrites();

// SoftReset(clean) is recorded in Resets() as {0, clean} and restarts the
// board, as ResetAfter_us does.

// GetImageId answers `result` (default 0: not found); other than 0, -1 and
// -2 it fills mode 0's 16 bytes from `raw` and mode 1's record after its
// size field from `record` (36 bytes, the first four ignored), when the
// record's size field says 36. The modes asked for are recorded.
void SetImageId(int result, const std::vector<uint8_t>& raw, const std::vector<uint8_t>& record);
std::vector<uint32_t> ImageIdModes();
// The 36 bytes of the last mode-1 record as the caller handed it over.
std::vector<uint8_t> ImageIdRecordGiven();
// GetDeviceID answers `result` (default 0) and fills the 64-byte buffer from
// `text` (at most 64 bytes, no terminator added).
void SetDeviceId(int result, const std::vector<uint8_t>& text);

// GsmIgnition is bound by programs but never to be called: a call aborts the
// run.

int TimerAllocations();
uint64_t DelayedMicroseconds();  // sum of udelay arguments

struct Mapping {
    uint32_t physical;
    uint32_t size;
    void* address;
};
std::vector<Mapping> LiveMappings();
int MapCalls();
// Unmaps whose address or size did not match a live mapping (refused).
int BadUnmaps();

// VirtualAllocCopy: a reservation copied onto the kernel address (what the
// bus holds there), released with VirtualFree; each call is recorded.
struct AllocCopy {
    uint32_t size;
    std::string label;
    uint32_t kernelAddress;
    void* result;
};
std::vector<AllocCopy> AllocCopies();

}  // namespace platform::hwsvc
