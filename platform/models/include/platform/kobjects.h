// Queries on kernel objects for tests and platform models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::kobjects {

// True when the named mutex exists and the calling thread owns it.
bool MutexHeldByCaller(const char16_t* name);

// Each SetEvent on a live named event, oldest first, with the event data it
// carried: what a listener that never falls behind would see. The first
// kEventSetLimit are kept; the list goes with the event's last handle.
struct EventSet {
    uint64_t timeUs;  // platform clock
    uint32_t data;
};
constexpr size_t kEventSetLimit = 10000;
std::vector<EventSet> EventSets(const char16_t* name);

// Handles currently open (tests check that a driver closes what it opened).
size_t OpenHandles();

// Views MapViewOfFile made and not yet unmapped; RAM files still held by a
// handle or a mapping.
size_t LiveViews();
size_t LiveRamFiles();

// Threads started with CreateThread that have not returned yet.
size_t RunningThreads();

}  // namespace platform::kobjects
