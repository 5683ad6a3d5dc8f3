// The worker queue and its posters.
#include "fgs_queue.h"

#include <msgqueue.h>

#include <cstring>

#include "object_names.h"

namespace {

// The common end of the posters. A missing queue, a full one and a failed write all become
// ERROR_TIMEOUT, so callers have one error to handle.
BOOL Post(HANDLE queue, void* message, DWORD size) {
    if (queue == nullptr || !WriteMsgQueue(queue, message, size, kPostWaitMs, 0)) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

HANDLE OpenWorkerQueue(DWORD instance, BOOL readEnd) {
    // Nine characters of prefix, at most ten digits and the terminator make 20, which fits in 24.
    WCHAR name[24];
    FormatObjectName(u"FPS_MSGQ_", instance, nullptr, name, 24);
    // The queue holds one message, so a second post waits until the worker has read the first.
    // MSGQUEUE_ALLOW_BROKEN lets one end work while the other is not open.
    MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), MSGQUEUE_NOPRECOMMIT | MSGQUEUE_ALLOW_BROKEN, 1,
                            kQueueMessageBytes, readEnd ? TRUE : FALSE};
    return CreateMsgQueue(name, &options);
}

void CloseWorkerQueue(HANDLE queue) {
    if (queue != nullptr) CloseMsgQueue(queue);
}

BOOL PostFrameReady(HANDLE queue, DWORD bytesPerBlock, DWORD blocks, BYTE* data, BYTE* view, DWORD size,
                    DWORD generation) {
    FrameMessage m{kMsgFrameReady, bytesPerBlock, blocks, data, view, size, generation};
    return Post(queue, &m, sizeof m);
}

BOOL PostCommandBlock(HANDLE queue, const BYTE* packet, DWORD size) {
    if (size > kMaxCommandPacket || (packet == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The whole zeroed record is sent whatever the packet's size, because the worker drops a
    // command message shorter than the full structure.
    CommandMessage m{};
    m.type = kMsgCommand;
    if (size != 0) std::memcpy(m.packet, packet, size);
    return Post(queue, &m, sizeof m);
}

BOOL PostViewReset(HANDLE queue, BYTE* view) {
    // Generation 0 does no harm here: the worker compares generations for finished pages, not for
    // view resets.
    FrameMessage m{kMsgViewReset, 0, 0, nullptr, view, 0, 0};
    return Post(queue, &m, sizeof m);
}

BOOL PostIoctlForward(HANDLE queue, DWORD code) {
    ControlMessage m{kMsgControl, code};
    return Post(queue, &m, sizeof m);
}

BOOL PostWorkerStop(HANDLE queue) {
    ControlMessage m{kMsgStop, 0};
    return Post(queue, &m, sizeof m);
}
