// The system's random source: the host's, or bytes a test chooses.
#pragma once

#include <vector>

#include <windows.h>

namespace platform::random {

// CeGenRandom hands out these bytes in turn, then fails; an empty list goes
// back to the host's source.
void UseBytes(const std::vector<BYTE>& bytes);
void Reset();

}  // namespace platform::random
