// Canlink's control codes.
#include <cstring>

#include "can_context.h"
#include "canlink.h"

namespace {

// An exclusive limit: index 31 is accepted, 32 is refused.
constexpr DWORD kRegisterCount = 32;  // the controller's registers 0 to 31

// The index counts 32-bit words, so index 2 reads bytes 8 to 11. Copying avoids any alignment
// demand on the caller's buffer; the size must have been checked before.
DWORD GetU32(const BYTE* p, int index) {
    DWORD v;
    std::memcpy(&v, p + 4 * index, sizeof v);
    return v;
}

void PutU32(BYTE* p, int index, DWORD v) { std::memcpy(p + 4 * index, &v, sizeof v); }

// The returned byte count stays 0, as CAN_IOControl set it before dispatching.
BOOL SizeError(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Clears the last error, which CAN_IOControl preset to "not supported".
BOOL Done(PDWORD returned, DWORD bytes) {
    *returned = bytes;
    SetLastError(0);
    return TRUE;
}

// A buffer the code needs: present and of a size it accepts. A missing
// buffer is a size error too.
bool Has(const BYTE* buffer, bool sizeOk) { return buffer != nullptr && sizeOk; }

// Writes eight bytes, statusCode in 0 to 3 and statusCopy in 4 to 7, so callers check for room
// first.
void ResetAnswer(CanDeviceContext* ctx, BYTE* out) {
    PutU32(out, 0, ctx->statusCode);
    PutU32(out, 1, ctx->statusCopy);
}

// Each case checks its buffers before touching them. Has comes first in those conditions, so a
// null or short buffer is refused before GetU32 reads from it.
BOOL Dispatch(CanDeviceContext* ctx, DWORD code, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
              PDWORD returned) {
    switch (code) {
    case IOCTL_CAN_TRANSMIT: {
        if (!(Has(in, inSize == sizeof(CanFrame)) && Has(out, outSize >= 4)))
            return SizeError(CAN_ERROR_BUFFER_SIZE);
        CanFrame frame;
        std::memcpy(&frame, in, sizeof frame);
        DWORD result;
        // A transmit time-out of 0 means not waiting: the frame is tried once and the outcome is
        // taken from the last error. Any other value goes through the waiting path, which returns
        // its result.
        if (ctx->txTimeout == 0) {
            CanTransmitFrame(ctx, &frame);
            result = GetLastError();
        } else {
            result = CanTransmitWaiting(ctx, &frame);
        }
        std::memcpy(in, &frame, sizeof frame);  // a time-out answers in the caller's record
        // The call itself succeeds even when the transmission did not; the caller finds the
        // outcome in the output word and in the last error.
        PutU32(out, 0, result);
        *returned = 4;
        SetLastError(result);
        return TRUE;
    }
    case IOCTL_CAN_GET_STATUS_BLOCK: {
        if (!Has(out, outSize == 36)) return SizeError(CAN_ERROR_BUFFER_SIZE);
        // The lock spans the status update and the register reads, so the nine words describe one
        // state of the controller. They take 9 * 4 = 36 bytes, hence the exact size check.
        CanLock(ctx);
        CanReadStatus(ctx);
        DWORD block[9] = {ctx->statusCode, ctx->statusCopy, ctx->statusZero, CanReadReg(ctx, 11), 0,
                          ctx->statusOne, CanReadReg(ctx, 14), CanReadReg(ctx, 15), CanReadReg(ctx, 12)};
        CanUnlock(ctx);
        std::memcpy(out, block, sizeof block);
        return Done(returned, 36);
    }
    case IOCTL_CAN_RESET:
        if (!Has(out, outSize >= 8)) return SizeError(CAN_ERROR_BUFFER_SIZE);
        CanChipInit(ctx);
        // Read after the initialisation, so the answer carries the status it left behind.
        ResetAnswer(ctx, out);
        return Done(returned, 8);
    case IOCTL_CAN_SET_BITRATE:
        if (!(Has(in, inSize >= 4) && Has(out, outSize >= 8)))
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        // The new rate is recorded first and the chip initialised afterwards, so that the
        // initialisation runs with it.
        CanSetBitRate(ctx, GetU32(in, 0));
        CanChipInit(ctx);
        ResetAnswer(ctx, out);
        return Done(returned, 8);
    case IOCTL_CAN_WRITE_REGISTER:
        // Only the controller's own registers: the index must not reach past them.
        if (!Has(in, inSize == 8) || GetU32(in, 0) >= kRegisterCount)
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        CanWriteRegister(ctx, GetU32(in, 0), GetU32(in, 1));
        return Done(returned, 0);
    case IOCTL_CAN_READ_REGISTER:
        if (!(Has(in, inSize == 4) && Has(out, outSize == 4)) || GetU32(in, 0) >= kRegisterCount)
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        PutU32(out, 0, CanReadRegister(ctx, GetU32(in, 0)));
        return Done(returned, 0);
    case IOCTL_CAN_SET_ACCEPTANCE:
        if (!Has(in, inSize == 12))
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        // The record has three words, and the first (bytes 0 to 3) is not used: the code and mask
        // come from bytes 4 to 7 and 8 to 11.
        CanSetAcceptance(ctx, GetU32(in, 1), GetU32(in, 2));
        return Done(returned, 0);
    case IOCTL_CAN_GET_ACCEPTANCE:
        if (!Has(out, outSize == 4))
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        PutU32(out, 0, CanGetAcceptance(ctx));
        return Done(returned, 4);
    case IOCTL_CAN_SET_REPLY_SLOT: {
        if (!Has(in, inSize == sizeof(CanFrame)))
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        CanFrame frame;
        std::memcpy(&frame, in, sizeof frame);
        // The slot number comes from the caller and indexes an array, so one beyond the end
        // changes nothing, though the call still reports success.
        if (frame.slot < CAN_REPLY_SLOTS) {
            // The interrupt thread may be answering a remote frame meanwhile; the lock keeps
            // identifier, length and data changing together. The remaining fields of the slot are
            // left as they were.
            CanLock(ctx);
            CanFrame& slot = ctx->replySlots[frame.slot];
            slot.format = frame.format;
            slot.identifier = frame.identifier;
            slot.length = frame.length;
            std::memcpy(slot.data, frame.data, sizeof slot.data);
            CanUnlock(ctx);
        }
        return Done(returned, 0);
    }
    case IOCTL_CAN_GET_BITRATE:
        if (!Has(out, outSize == 4))
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        PutU32(out, 0, ctx->bitRate);
        return Done(returned, 4);
    case IOCTL_CAN_RECEIVE: {
        if (!Has(out, outSize == sizeof(CanFrame)))
            return SizeError(CAN_ERROR_BUFFER_SIZE);
        CanFrame frame;
        // The output buffer is also input: its contents are loaded first, so fields the receive
        // doesn't set return to the caller unchanged.
        std::memcpy(&frame, out, sizeof frame);
        BOOL taken = CanReceiveWaiting(ctx, &frame);
        std::memcpy(out, &frame, sizeof frame);
        // An unsuccessful receive still returns TRUE; a byte count of 0 instead of 32 tells it
        // apart, and the record is copied back in both cases.
        return Done(returned, taken ? sizeof(CanFrame) : 0);
    }
    case IOCTL_CAN_SET_NOTIFY_WINDOW:
        if (!Has(in, inSize == 4))
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        // CanDeliverFrame reads the window under the same lock before posting to it.
        CanLock(ctx);
        ctx->notifyWindow = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(GetU32(in, 0)));
        CanUnlock(ctx);
        return Done(returned, 0);
    case IOCTL_CAN_CLEAR_NOTIFY_WINDOW:
        CanLock(ctx);
        ctx->notifyWindow = nullptr;
        CanUnlock(ctx);
        return Done(returned, 0);
    case IOCTL_CAN_SET_TIMEOUTS:
        if (!Has(in, inSize == 8))
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        // Both time-outs change together under the lock; word 0 is for receiving, word 1 for
        // transmitting, where 0 selects the path without waiting.
        CanLock(ctx);
        ctx->rxTimeout = GetU32(in, 0);
        ctx->txTimeout = GetU32(in, 1);
        CanSetInterruptEnable(ctx);  // with the arbitration-lost setting, as the full initialisation
        CanUnlock(ctx);
        return Done(returned, 0);
    case IOCTL_CAN_RELEASE_WAITERS:
        // Lets another thread free callers blocked in a receive or transmit; CAN_Close and
        // CAN_Deinit use the same call.
        CanReleaseWaiters(ctx);
        return Done(returned, 0);
    case IOCTL_CAN_FLUSH:
        if (!(Has(in, inSize == 4) && Has(out, outSize == 4)))
            return SizeError(CAN_ERROR_INVALID_PARAMETER);
        CanFlush(ctx, GetU32(in, 0));
        PutU32(out, 0, 1);
        return Done(returned, 0);
    default:
        // Done is not reached, so the preset ERROR_NOT_SUPPORTED remains the last error.
        return FALSE;  // last error 50
    }
}

}  // namespace

// Wraps Dispatch in the caller count that CAN_Deinit waits on. A null count pointer is refused
// first, because the count is written before anything else.
BOOL CAN_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    if (returned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    auto* ctx = reinterpret_cast<CanDeviceContext*>(open);
    if (ctx == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    SetLastError(ERROR_NOT_SUPPORTED);
    // Counted before the context is used any further, so an unload running alongside waits until
    // this call has left.
    EnterCriticalSection(&ctx->cs[1]);
    ctx->callers++;
    LeaveCriticalSection(&ctx->cs[1]);
    BOOL ok = Dispatch(ctx, code, in, inSize, out, outSize, returned);
    // Saved because the critical section calls that follow may change the thread's last error,
    // which is part of the answer.
    DWORD error = GetLastError();
    EnterCriticalSection(&ctx->cs[1]);
    ctx->callers--;
    LeaveCriticalSection(&ctx->cs[1]);
    SetLastError(error);
    return ok;
}
