// File times and the engine's mutexes.
#include "meta_io.h"
#include "object_header.h"

// Takes the time from the UTC system clock; a failed conversion leaves a zero time in `out`.
FsStatus GetCurrentFileTime(FILETIME* out) {
    if (out == nullptr) return STATUS_INVALID_ARGUMENT;
    SYSTEMTIME now;
    GetSystemTime(&now);
    if (!SystemTimeToFileTime(&now, out)) {
        *out = FILETIME{0, 0};
        return STATUS_FAILURE;
    }
    return STATUS_SUCCESS;
}

// `out` may be null, as the time is also returned by value.
FILETIME SetFileTimeParts(FILETIME* out, DWORD low, DWORD high) {
    FILETIME t{low, high};
    if (out != nullptr) *out = t;
    return t;
}

FILETIME CopyFileTime(FILETIME* out, FILETIME time) {
    if (out != nullptr) *out = time;
    return time;
}

FsStatus CloseEngineMutexes(VolumeContext* ctx) {
    if (ctx == nullptr || ctx->metadata == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    bool failed = false;
    for (HANDLE* h : {&m->openFilesMutex, &m->searchMutex, &m->reservationMutex}) {
        // A failed close is only remembered, so the remaining handles still get closed; a null
        // handle is skipped, which lets a second call succeed.
        if (*h != nullptr && !CloseHandle(*h)) failed = true;
        *h = nullptr;
    }
    // Cleared even after a failed close, since no handle is kept.
    m->engineOpen = 0;
    return failed ? STATUS_MUTEX_CLOSE_FAILED : STATUS_SUCCESS;
}
