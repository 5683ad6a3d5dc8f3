// The 64-frame receive ring, the parked transmit frame, the waiting receive
// and transmit, and the flush.
#include "can_context.h"

namespace {

constexpr DWORD kTransmitPollMs = 100;  // waits look at releases this often
constexpr int kStatusRegister = 2, kInterruptEnableRegister = 4;
constexpr UCHAR kTransmitBufferFree = 0x04, kTransmitInterrupt = 0x02;

bool WaitMutex(HANDLE mutex) {
    if (mutex == nullptr) return false;
    DWORD w = WaitForSingleObject(mutex, INFINITE);
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

}  // namespace

void CanRingPut(CanDeviceContext* ctx, const CanFrame* frame) {
    if (!WaitMutex(ctx->rxMutex)) return;
    if (ctx->rxCount < CAN_RING_SIZE) {
        ctx->ring[ctx->rxWrite] = *frame;
        ctx->rxCount++;
        ctx->rxWrite = (ctx->rxWrite + 1) % CAN_RING_SIZE;
        if (ctx->rxWaiting > 0) {
            ctx->rxWaiting--;
            SetEvent(ctx->rxEvent);
        }
    }
    ReleaseMutex(ctx->rxMutex);
}

BOOL CanRingTake(CanDeviceContext* ctx, CanFrame* frame) {
    BOOL taken = FALSE;
    CanLock(ctx);
    if (WaitMutex(ctx->rxMutex)) {
        if (ctx->rxCount > 0) {
            *frame = ctx->ring[ctx->rxRead];
            ctx->rxCount--;
            ctx->rxRead = (ctx->rxRead + 1) % CAN_RING_SIZE;
            taken = TRUE;
        }
        ReleaseMutex(ctx->rxMutex);
    }
    CanUnlock(ctx);
    return taken;
}

namespace {

bool Released(CanDeviceContext* ctx, DWORD release) {
    CanLock(ctx);
    bool released = ctx->releaseCount != release || !ctx->running;
    CanUnlock(ctx);
    return released;
}

void StopWaiting(CanDeviceContext* ctx) {
    if (!WaitMutex(ctx->rxMutex)) return;
    if (ctx->rxWaiting > 0) ctx->rxWaiting--;
    ReleaseMutex(ctx->rxMutex);
}

}  // namespace

// Receive with a receive time-out. A release (release-waiters, close,
// unload) ends the wait without a frame; a time-out leaves the time-out
// answer in the caller's record. Either way the caller stops counting as a
// waiting receiver.
BOOL CanReceiveWaiting(CanDeviceContext* ctx, CanFrame* frame) {
    if (ctx->rxTimeout == 0) return CanRingTake(ctx, frame);
    DWORD held = 0;
    if (WaitMutex(ctx->rxMutex)) {
        held = ctx->rxCount;
        if (held == 0) ctx->rxWaiting++;
        ReleaseMutex(ctx->rxMutex);
    }
    if (held != 0) return CanRingTake(ctx, frame);
    CanLock(ctx);
    DWORD release = ctx->releaseCount;
    CanUnlock(ctx);
    DWORD start = GetTickCount();
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ctx->rxTimeout) break;
        DWORD left = ctx->rxTimeout - elapsed;
        if (WaitForSingleObject(ctx->rxEvent, left < kTransmitPollMs ? left : kTransmitPollMs) == WAIT_OBJECT_0 &&
            CanRingTake(ctx, frame))
            return TRUE;
        if (Released(ctx, release)) {
            StopWaiting(ctx);
            return FALSE;
        }
    }
    StopWaiting(ctx);
    frame->format = CAN_FORMAT_STATUS;
    frame->identifier = CAN_TIMEOUT_IDENTIFIER;
    return FALSE;
}

// Transmit with a transmit time-out: at once when the buffer is free, else
// parked for the next transmit interrupt while the caller waits. Returns the
// result code; on a time-out the caller's frame becomes the answer.
DWORD CanTransmitWaiting(CanDeviceContext* ctx, CanFrame* frame) {
    CanLock(ctx);
    if (CanReadReg(ctx, kStatusRegister) & kTransmitBufferFree) {
        CanWriteReg(ctx, kInterruptEnableRegister, UCHAR(CanReadReg(ctx, kInterruptEnableRegister) | kTransmitInterrupt));
        CanUnlock(ctx);
        CanTransmitFrame(ctx, frame);
        return GetLastError();
    }
    ctx->parked = *frame;
    ctx->parkedFlag = 1;
    DWORD release = ctx->releaseCount;
    CanUnlock(ctx);
    DWORD start = GetTickCount();
    for (;;) {
        CanLock(ctx);
        bool sent = !ctx->parkedFlag;
        CanUnlock(ctx);
        if (sent) return 0;
        bool released = Released(ctx, release);
        // Elapsed ticks count, so that other transmit events do not stretch the wait.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ctx->txTimeout || released) break;
        DWORD left = ctx->txTimeout - elapsed;
        WaitForSingleObject(ctx->txEvent, left < kTransmitPollMs ? left : kTransmitPollMs);
    }
    CanLock(ctx);
    ctx->statusCode = CAN_STATUS_TX_TIMEOUT;
    if (ctx->savedBusErrorValid) {
        *frame = ctx->savedBusError;
        ctx->savedBusErrorValid = 0;
    } else {
        CanMakeStatusFrame(ctx, frame, CAN_STATUS_TX_TIMEOUT);
    }
    CanUnlock(ctx);
    return CAN_ERROR_TX_TIMEOUT;
}

void CanSendParkedFrame(CanDeviceContext* ctx) {
    CanLock(ctx);
    ctx->txInProgress = nullptr;
    // The parked frame stays parked until the controller takes it.
    if (ctx->parkedFlag && CanTransmitFrame(ctx, &ctx->parked)) ctx->parkedFlag = 0;
    CanUnlock(ctx);
    SetEvent(ctx->txEvent);
}

void CanFlush(CanDeviceContext* ctx, DWORD value) {
    bool locks = !ctx->inPowerHandler;
    if (value & 0xFFFF) {
        bool held = locks && WaitMutex(ctx->rxMutex);
        ctx->rxCount = 0;
        ctx->rxRead = 0;
        ctx->rxWrite = 0;
        if (held) ReleaseMutex(ctx->rxMutex);
    }
    if (value >= 0x10000) {
        bool held = locks && WaitMutex(ctx->txMutex);
        ctx->parkedFlag = 0;
        ctx->txInProgress = nullptr;
        if (held) ReleaseMutex(ctx->txMutex);
    }
}

void CanReleaseWaiters(CanDeviceContext* ctx) {
    CanLock(ctx);
    ctx->releaseCount++;
    CanUnlock(ctx);
    SetEvent(ctx->rxEvent);
    SetEvent(ctx->txEvent);
}
