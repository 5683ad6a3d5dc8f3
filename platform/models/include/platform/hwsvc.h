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
    kAllEntries = 0xFFu,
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

// ErasePersistantRegistry answers this (default 1) and counts its calls.
void SetRegistryEraseResult(int result);
int RegistryErases();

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
