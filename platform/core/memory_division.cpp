// The division of RAM between the object store and programs, as a model.
#include <mutex>

#include "platform/system.h"

namespace platform::system {
namespace {

struct Division {
    std::mutex mu;
    DWORD storePages = 4096, ramPages = 4096, pageSize = 4096;
    // In bytes, unlike the page counts above.
    DWORD used = 0;
    // The answer to a request that passes the checks. Any value other than SYSMEM_CHANGED leaves
    // the division as it was.
    DWORD result = SYSMEM_CHANGED;
    DWORD requested = 0;
};

Division& M() {
    static Division* m = new Division;
    return *m;
}

}  // namespace

void SetMemoryDivision(DWORD storePages, DWORD ramPages, DWORD pageSize) {
    std::lock_guard lock(M().mu);
    M().storePages = storePages;
    M().ramPages = ramPages;
    M().pageSize = pageSize == 0 ? 4096 : pageSize;
}

void SetStoreUsedBytes(DWORD used) {
    std::lock_guard lock(M().mu);
    M().used = used;
}

void SetMemoryDivisionResult(DWORD result) {
    std::lock_guard lock(M().mu);
    M().result = result;
}

DWORD RequestedStorePages() {
    std::lock_guard lock(M().mu);
    return M().requested;
}

// Assigns the fields one by one because the mutex, held here, cannot be replaced along with them.
void ResetMemoryDivision() {
    std::lock_guard lock(M().mu);
    M().storePages = 4096;
    M().ramPages = 4096;
    M().pageSize = 4096;
    M().used = 0;
    M().result = SYSMEM_CHANGED;
    M().requested = 0;
}

}  // namespace platform::system

namespace ps = platform::system;

BOOL GetSystemMemoryDivision(LPDWORD storePages, LPDWORD ramPages, LPDWORD pageSize) {
    if (storePages == nullptr || ramPages == nullptr || pageSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(ps::M().mu);
    *storePages = ps::M().storePages;
    *ramPages = ps::M().ramPages;
    *pageSize = ps::M().pageSize;
    return TRUE;
}

DWORD SetSystemMemoryDivision(DWORD storePages) {
    std::lock_guard lock(ps::M().mu);
    // Recorded before the checks, so RequestedStorePages() also reports a request that was
    // refused.
    ps::M().requested = storePages;
    const uint64_t total = uint64_t(ps::M().storePages) + ps::M().ramPages;
    // Both sides must keep at least one page, and the store must still hold its used bytes. With
    // the default 8192 pages in total and 8192000 bytes used, 2000 pages of 4096 bytes just
    // suffice and 1999 fail.
    if (storePages == 0 || storePages >= total || uint64_t(storePages) * ps::M().pageSize < ps::M().used)
        return SYSMEM_FAILED;
    if (ps::M().result == SYSMEM_CHANGED) {
        // Uses the total taken before either field changes, so the sum stays the same: asking for
        // 5000 of 8192 leaves 3192 for programs.
        ps::M().ramPages = DWORD(total - storePages);
        ps::M().storePages = storePages;
    }
    return ps::M().result;
}

BOOL GetStoreInformation(LPSTORE_INFORMATION information) {
    if (information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(ps::M().mu);
    const uint64_t size = uint64_t(ps::M().storePages) * ps::M().pageSize;
    information->dwStoreSize = DWORD(size);
    // SetStoreUsedBytes accepts any figure, so used may exceed the store's size; the comparison
    // keeps the unsigned subtraction from wrapping.
    information->dwFreeSize = size > ps::M().used ? DWORD(size - ps::M().used) : 0;
    return TRUE;
}
