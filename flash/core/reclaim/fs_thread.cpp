// Thread start and join.
#include "fs_thread.h"

struct FsThreadStart {
    LPTHREAD_START_ROUTINE function;
    LPVOID argument;
};

static DWORD FsThreadEntry(LPVOID param) {
    FsThreadStart start = *static_cast<FsThreadStart*>(param);
    LocalFree(param);
    return start.function(start.argument);
}

BOOL StartFsThread(HANDLE* handle, LPTHREAD_START_ROUTINE function, LPVOID argument) {
    if (handle == nullptr || function == nullptr) return FALSE;
    auto* start = static_cast<FsThreadStart*>(LocalAlloc(LMEM_FIXED, sizeof(FsThreadStart)));
    if (start == nullptr) return FALSE;
    start->function = function;
    start->argument = argument;
    HANDLE thread = CreateThread(nullptr, 0, FsThreadEntry, start, 0, nullptr);
    if (thread == nullptr) {
        LocalFree(start);
        return FALSE;
    }
    *handle = thread;
    return TRUE;
}

BOOL StopFsThread(HANDLE handle) {
    if (handle == nullptr) return FALSE;
    if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
        // The caller frees what the thread uses as soon as this returns:
        // without the wait, the exit code tells when the thread has ended.
        DWORD code = STILL_ACTIVE;
        while (GetExitCodeThread(handle, &code) && code == STILL_ACTIVE) Sleep(0);
        if (code == STILL_ACTIVE) return FALSE;
    }
    return CloseHandle(handle) ? TRUE : FALSE;
}
