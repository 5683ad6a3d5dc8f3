// The worker queue: one message at a time from the capture thread and the
// entry points to the worker thread. Messages carry the driver's own
// pointers (capture pages, views), so their records keep pointer-sized
// fields in the order of the device's 32-bit layout.
#pragma once

#include <windows.h>

constexpr DWORD kMsgFrameReady = 1;
constexpr DWORD kMsgCommand = 2;
constexpr DWORD kMsgViewReset = 3;
constexpr DWORD kMsgControl = 4;
constexpr DWORD kMsgStop = 5;

constexpr DWORD kQueueMessageBytes = 1024;
constexpr DWORD kCommandAreaBytes = 520;
constexpr DWORD kMaxCommandPacket = 518;
// A post waits this long for room; a worker that takes nothing for so long
// is gone, and the caller is told so.
constexpr DWORD kPostWaitMs = 1000;

// Types 1 (frame ready) and 3 (view reset: only the view).
struct FrameMessage {
    DWORD type;
    DWORD bytesPerBlock;
    DWORD blocks;
    BYTE* data;
    BYTE* view;  // 0 while the reader holds the shared frame memory
    DWORD size;
    DWORD generation;  // the capture the page was taken from (captureGeneration)
};

struct CommandMessage {
    DWORD type;
    BYTE packet[kCommandAreaBytes];  // the packet, zero behind it
};
static_assert(sizeof(CommandMessage) == 524, "command message is 524 bytes");

// Types 4 (the control code) and 5 (stop, 0).
struct ControlMessage {
    DWORD type;
    DWORD code;
};
static_assert(sizeof(ControlMessage) == 8, "control message is 8 bytes");

// "FPS_MSGQ_%.1u" of the instance: the read end for the worker, else the
// write end. 0 on failure.
HANDLE OpenWorkerQueue(DWORD instance, BOOL readEnd);
void CloseWorkerQueue(HANDLE queue);

// Each returns FALSE with ERROR_TIMEOUT when the message could not be posted
// (no queue, no room in time, or the worker gone), ERROR_INVALID_PARAMETER
// for a command above 518 bytes.
BOOL PostFrameReady(HANDLE queue, DWORD bytesPerBlock, DWORD blocks, BYTE* data, BYTE* view, DWORD size,
                    DWORD generation);
BOOL PostCommandBlock(HANDLE queue, const BYTE* packet, DWORD size);
BOOL PostViewReset(HANDLE queue, BYTE* view);
BOOL PostIoctlForward(HANDLE queue, DWORD code);
BOOL PostWorkerStop(HANDLE queue);
