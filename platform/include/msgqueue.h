// Point-to-point message queues: a named queue with a read end and a write
// end, each opened by its own call and closed with CloseMsgQueue.
#pragma once

#include "windows.h"

#define MSGQUEUE_NOPRECOMMIT 0x00000001u
#define MSGQUEUE_ALLOW_BROKEN 0x00000002u
#define MSGQUEUE_MSGALERT 0x00000001u

struct MSGQUEUEOPTIONS {
    DWORD dwSize;  // sizeof(MSGQUEUEOPTIONS)
    DWORD dwFlags;
    DWORD dwMaxMessages;  // 0: no limit
    DWORD cbMaxMessage;
    BOOL bReadAccess;
};
typedef MSGQUEUEOPTIONS* LPMSGQUEUEOPTIONS;
static_assert(sizeof(MSGQUEUEOPTIONS) == 20, "queue options are 20 bytes");

// One end of the queue named `name` (unnamed: a queue of its own), made on
// first use with these options; a later end takes the queue's own options.
HANDLE CreateMsgQueue(LPCWSTR name, LPMSGQUEUEOPTIONS options);
// Fails with ERROR_TIMEOUT when no message comes in time, ERROR_INSUFFICIENT_BUFFER
// when the next message does not fit (it stays queued), ERROR_PIPE_NOT_CONNECTED
// once every write end has closed and the queue is empty.
BOOL ReadMsgQueue(HANDLE queue, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, DWORD timeoutMs,
                  DWORD* flags);
// Fails with ERROR_TIMEOUT when there is no room in time, ERROR_INSUFFICIENT_BUFFER
// for a message above the queue's maximum, ERROR_PIPE_NOT_CONNECTED when no
// read end is open (at once, unless the queue allows a broken state and no
// read end has ever been opened).
BOOL WriteMsgQueue(HANDLE queue, LPVOID data, DWORD size, DWORD timeoutMs, DWORD flags);
BOOL CloseMsgQueue(HANDLE queue);
