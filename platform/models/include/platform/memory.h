// The local heap as tests see it.
#pragma once

#include <cstddef>

namespace platform::memory {

// Blocks from LocalAlloc not yet given back to LocalFree.
size_t LiveAllocations();

}  // namespace platform::memory
