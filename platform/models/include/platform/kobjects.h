// Queries on kernel objects for tests and platform models.
#pragma once

#include <cstddef>

namespace platform::kobjects {

// True when the named mutex exists and the calling thread owns it.
bool MutexHeldByCaller(const char16_t* name);

// Handles currently open (tests check that a driver closes what it opened).
size_t OpenHandles();

// Threads started with CreateThread that have not returned yet.
size_t RunningThreads();

}  // namespace platform::kobjects
