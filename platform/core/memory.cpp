// Local heap allocation with its fault switch and a count of the blocks
// still allocated, for the leak checks of the tests.
#include <atomic>
#include <cstdlib>

#include "platform/faults.h"
#include "platform/memory.h"
#include "windows.h"

namespace {
std::atomic<size_t> g_live{0};
}  // namespace

size_t platform::memory::LiveAllocations() {
    return g_live.load();
}

HLOCAL LocalAlloc(UINT flags, UINT bytes) {
    if (platform::faults::ShouldFail(platform::faults::Point::Alloc)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (p == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    else
        g_live.fetch_add(1);
    return p;
}

HLOCAL LocalFree(HLOCAL mem) {
    if (mem != nullptr) g_live.fetch_sub(1);
    std::free(mem);
    return nullptr;
}
