// Driver-wide state of the flash file system: one record for the whole
// loaded driver, shared by all volumes. A power cycle drops it and starts
// again from a fresh record.
#pragma once

#include <atomic>

#include <windows.h>

#include "fs_status.h"

#define POWER_FAIL_REGION_FLAGS 10u

// Makes counted flash writes and erases fail after a given number. The
// fields are atomics: writers of every volume count at once.
struct PowerFailSimulation {
    std::atomic<DWORD> enabled{0};        // 1 = on
    std::atomic<DWORD> tripped{0};        // set once the counter reached the limit
    std::atomic<DWORD> limit{0};          // N
    std::atomic<DWORD> counter{0};
    std::atomic<DWORD> failureStatus{0};  // STATUS_POWER_FAIL_SIMULATED while on
    std::atomic<DWORD> regionFlags[POWER_FAIL_REGION_FLAGS];  // by region handle, zero at start
};

struct DriverState {
    HANDLE flashControl = nullptr;  // "Flash Control", opened by the first mount
    PowerFailSimulation powerFail;
};

DriverState* GetDriverState();

// Puts the record back to its first state, as after loading (the handle is
// forgotten, not closed: after a power cut nothing is cleaned up).
void DriverStateReset();

// Switching on stores the limit, zeroes the counter and clears every region
// flag; the regions that count are then flagged one by one.
void PowerFailSimulationStart(PowerFailSimulation* sim, DWORD limit);
void PowerFailSimulationFlagRegion(PowerFailSimulation* sim, DWORD regionHandle);
void PowerFailSimulationClear(PowerFailSimulation* sim);

// Counts a write of `logicalLength` bytes (erase: isErase) on a region.
// Returns STATUS_SUCCESS when the request may go to the service, else the
// stored failure status.
FsStatus PowerFailSimulationCount(PowerFailSimulation* sim, DWORD regionHandle, BOOL isErase,
                                  DWORD logicalLength);
