// Local heap allocation with its fault switch.
#include <cstdlib>

#include "platform/faults.h"
#include "windows.h"

HLOCAL LocalAlloc(UINT flags, UINT bytes) {
    if (platform::faults::ShouldFail(platform::faults::Point::Alloc)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL mem) {
    std::free(mem);
    return nullptr;
}
