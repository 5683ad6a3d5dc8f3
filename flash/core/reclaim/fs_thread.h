// Threads of the file system: started on a function and its argument, ended
// by the thread's own stop signal and then joined, never terminated.
#pragma once

#include <windows.h>

// Creates a thread that runs function(argument); 1 or 0.
BOOL StartFsThread(HANDLE* handle, LPTHREAD_START_ROUTINE function, LPVOID argument);
// Waits for a thread that has been told to stop and closes its handle; 1, or
// 0 when its end cannot be seen or the close fails (the handle then stays
// open). Returns only once the thread has ended, unless its end cannot be
// seen at all.
BOOL StopFsThread(HANDLE handle);
