// The control codes of "FGS1:".
#include <pwrmgr.h>
#include <serial.h>

#include <cstring>

#include "fgs_device.h"
#include "fgs_queue.h"

namespace {

constexpr DWORD kKindModeCommand = 1;
constexpr DWORD kKindStatusOnly = 2;
constexpr DWORD kKindTableLoad = 3;
// Three header bytes and at least two bytes of table data; the worker hands everything from offset
// 3 on to the chip as table data.
constexpr DWORD kTableLoadMinimum = 5;

// Sets the error and returns FALSE in one expression, so a check can end with `return Fail(...)`.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL Done(PDWORD returned, DWORD size) {
    if (returned != nullptr) *returned = size;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The reader's next wait is for a result made after this call.
void ReleaseFrame(SensorDevice* d) {
    // Flag and event are cleared together: a flag left set would make the worker go on treating
    // the memory as held, and an event left set would wake the next read with the old frame.
    InterlockedExchange(&d->frameFlag, 0);
    ResetEvent(d->memoryEvent);
}

// Checks both buffers before it changes anything, then posts the packet to the worker and fills
// the reply on the caller's thread. The reply does not wait for the posted command, so it may
// still describe the state before it.
BOOL Command(SensorDevice* d, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    if (d->chip == nullptr) return Fail(ERROR_NOT_READY);
    // A null input goes with size 0 and the reverse; a caller that wants just the status passes no
    // input at all.
    if ((in == nullptr) != (inSize == 0) || (out == nullptr && outSize != 0)) return Fail(ERROR_INVALID_PARAMETER);
    if (out != nullptr && outSize < sizeof(SensorStatusReply)) return Fail(ERROR_INVALID_PARAMETER);
    if (in != nullptr) {
        // The kind sits at offset 2, so three bytes must be there before it is read. The upper
        // bound is what the queue's command message takes.
        if (inSize < 3 || inSize > kMaxCommandPacket) return Fail(ERROR_INVALID_PARAMETER);
        const BYTE kind = in[2];
        if (kind == kKindModeCommand && inSize < sizeof(SensorCommandPacket)) return Fail(ERROR_INVALID_PARAMETER);
        if (kind == kKindTableLoad && inSize < kTableLoadMinimum) return Fail(ERROR_INVALID_PARAMETER);
        if (kind != kKindStatusOnly) {
            // Released before the posts: once the command is queued the worker may finish a frame
            // at any moment, and a later reset would wipe out its event.
            ReleaseFrame(d);
            // The view reset goes first, so the worker clears the old result before it sees the
            // command. A failed post has already set the last error, so FALSE is returned
            // directly.
            if (!PostViewReset(d->workerQueue, d->view) || !PostCommandBlock(d->workerQueue, in, inSize))
                return FALSE;
        }
    }
    DWORD size = 0;
    if (out != nullptr) {
        SensorStatusReply reply;
        // Exchanging 0 for 0 leaves the flag as it is and serves as an atomic read. While the
        // reader holds the frame, the chip gets no view to fill the reply from.
        const bool held = InterlockedCompareExchange(&d->frameFlag, 0, 0) != 0;
        d->chip->FillStatusReply(held ? nullptr : d->view, &reply);
        std::memcpy(out, &reply, sizeof reply);
        size = sizeof reply;
    }
    return Done(returned, size);
}

BOOL Power(SensorDevice* d, DWORD code, PBYTE out, DWORD outSize, PDWORD returned) {
    if (code == IOCTL_POWER_CAPABILITIES) {
        if (out == nullptr || outSize < sizeof(POWER_CAPABILITIES)) return Fail(ERROR_INVALID_PARAMETER);
        POWER_CAPABILITIES caps{};
        // Bits 0 and 4 are set, 0x11: the device offers full on and off and nothing between.
        caps.DeviceDx = static_cast<UCHAR>(DX_MASK(D0) | DX_MASK(D4));
        std::memcpy(out, &caps, sizeof caps);
        return Done(returned, sizeof caps);
    }
    // The power codes use `out` both ways: the wanted state comes in through it and the present
    // one goes back, so the size must be exactly one DWORD.
    if (out == nullptr || outSize != sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
    DWORD state = 0;
    std::memcpy(&state, out, sizeof state);
    if ((code == IOCTL_POWER_SET || code == IOCTL_POWER_QUERY) && state > D4) return Fail(ERROR_INVALID_PARAMETER);
    EnterCriticalSection(&d->lock);
    if (code == IOCTL_POWER_SET) {
        // Remembered apart from powerState, because the worker reads it to hold back finger
        // detection while the power manager wants the device off. D1 to D3 count as off, like D4.
        d->managerPowerState = state == D0 ? 0 : kPowerD4;
        if (state == D0)
            SensorPowerOn(d);
        else
            SensorPowerOff(d);
    }
    // Read back under the same lock, so the caller learns the state the device has now, which need
    // not be the one asked for.
    state = d->powerState;
    LeaveCriticalSection(&d->lock);
    std::memcpy(out, &state, sizeof state);
    return Done(returned, sizeof state);
}

}  // namespace

BOOL FGS_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    SensorDevice* d = reinterpret_cast<SensorDevice*>(open);
    if (returned != nullptr) *returned = 0;
    // The handle is compared with the one device record before anything behind it is read, so a
    // stale or foreign value is refused without being dereferenced.
    if (d != TheSensorDevice() || d->instance == 0 || d->hardware == nullptr || d->hardware->openCount == 0)
        return Fail(ERROR_INVALID_HANDLE);
    SensorHardware* hw = d->hardware;
    switch (code) {
    case IOCTL_SERIAL_SET_TIMEOUTS:
        if (in == nullptr || inSize < sizeof(COMMTIMEOUTS)) return Fail(ERROR_INVALID_PARAMETER);
        EnterCriticalSection(&d->lock);
        // Copied under the lock, so a read that starts meanwhile takes either the old set of
        // time-outs or the new one, not a mixture.
        std::memcpy(hw->readTimeouts, in, sizeof(COMMTIMEOUTS));
        LeaveCriticalSection(&d->lock);
        return Done(returned, 0);
    case IOCTL_SERIAL_GET_TIMEOUTS:
        if (out == nullptr || outSize < sizeof(COMMTIMEOUTS)) return Fail(ERROR_INVALID_PARAMETER);
        EnterCriticalSection(&d->lock);
        std::memcpy(out, hw->readTimeouts, sizeof(COMMTIMEOUTS));
        LeaveCriticalSection(&d->lock);
        return Done(returned, sizeof(COMMTIMEOUTS));
    case IOCTL_FGS_COMMAND:
        return Command(d, in, inSize, out, outSize, returned);
    case IOCTL_FGS_RELEASE:
        ReleaseFrame(d);
        [[fallthrough]];
    case IOCTL_FGS_ACQUIRE:
    case IOCTL_FGS_POWER_OFF:
    case IOCTL_FGS_POWER_ON:
        // Success means the code is queued; the worker carries it out later on its own thread.
        if (!PostIoctlForward(d->workerQueue, code)) return FALSE;
        return Done(returned, 0);
    case IOCTL_FGS_GET_SHARED_SIZE:
        if (out == nullptr || outSize < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
        std::memcpy(out, &d->sharedSize, sizeof(DWORD));
        return Done(returned, sizeof(DWORD));
    case IOCTL_FGS_GET_SHARED_NAME:
        if (out == nullptr || outSize < kSharedNameBytes) return Fail(ERROR_INVALID_PARAMETER);
        EnterCriticalSection(&d->lock);
        std::memcpy(out, d->mappingName, kSharedNameBytes);
        LeaveCriticalSection(&d->lock);
        return Done(returned, kSharedNameBytes);
    case IOCTL_FGS_GET_FRAME:
        // Carries no data: the return value itself tells whether a frame is ready or held.
        if (InterlockedCompareExchange(&d->frameFlag, 0, 0) == 0) return Fail(ERROR_INVALID_PARAMETER);
        return Done(returned, 0);
    case IOCTL_POWER_CAPABILITIES:
    case IOCTL_POWER_GET:
    case IOCTL_POWER_SET:
    case IOCTL_POWER_QUERY:
        return Power(d, code, out, outSize, returned);
    default:
        return Fail(ERROR_NOT_SUPPORTED);
    }
}
