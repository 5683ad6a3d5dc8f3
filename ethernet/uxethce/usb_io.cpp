// The device's USB traffic: vendor requests and PHY accesses on the default
// pipe, bulk frames on the OUT and IN endpoints with their completions and stall
// recovery.
#include "uxethce.h"

namespace uxethce {
using namespace regs;
namespace {

constexpr DWORD kWaitMs = 20;
constexpr DWORD kStallWaitMs = 40;
constexpr int kPhyDoneReads = 10;
constexpr DWORD kFaultBits = USB_STALL_ERROR | USB_CRC_ERROR | USB_CANCELED_ERROR;

// Completion routine for the requests on the default pipe. Its parameter is the event that
// AwaitTransfer waits on, so whoever issues the transfer must pass that same event.
DWORD VendorComplete(LPVOID param) {
    if (param == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return ERROR_INVALID_HANDLE;
    }
    SetEvent(static_cast<HANDLE>(param));
    return 0;
}

// Waits for a transfer with a completion routine that signals `event`: 0
// when it completed, else the wait's error after the transfer was aborted
// and its completion awaited.
DWORD AwaitTransfer(LPCUSB_FUNCS funcs, USB_TRANSFER t, HANDLE event, DWORD waitMs) {
    // A transfer that has completed needs no signal (the routine may be queued behind this very thread).
    while (!funcs->lpIsTransferComplete(t)) {
        // The limit applies to one wait, not to the whole call: after a stale signal the loop
        // starts again with the full waitMs.
        const DWORD w = WaitForSingleObject(event, waitMs);
        if (w == WAIT_OBJECT_0) {
            ResetEvent(event);  // a late signal of an earlier request: look again
            continue;
        }
        // The transfer may have finished just as the wait gave up; it then counts as completed and
        // is not aborted.
        if (funcs->lpIsTransferComplete(t)) break;
        // After the abort the code still waits for completion, without a limit, so that the
        // transfer no longer uses the caller's buffer and setup packet once this returns.
        funcs->lpAbortTransfer(t, 0);
        while (!funcs->lpIsTransferComplete(t)) WaitForSingleObject(event, INFINITE);
        return w == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_GEN_FAILURE;
    }
    return 0;
}

// Clears an endpoint's halt: 0, or the error.
DWORD ClearStall(UsbNicDevice* d, USB_PIPE pipe, UCHAR address) {
    BOOL halted = FALSE;
    // A halt exists at both ends. This resets the pipe on the host; the clear-feature request
    // below clears the endpoint in the device.
    if (d->funcs->lpIsPipeHalted(pipe, &halted) && halted) d->funcs->lpResetPipe(pipe);
    // The stall has its own event because this runs from a completion without vendorLock, while
    // another thread may be waiting on d->event for a register request.
    ResetEvent(d->stallEvent);
    USB_TRANSFER t = d->funcs->lpClearFeature(d->usb, VendorComplete, d->stallEvent, USB_SEND_TO_ENDPOINT,
                                              USB_FEATURE_ENDPOINT_STALL, address);
    DWORD error = t == nullptr ? GetLastError() : AwaitTransfer(d->funcs, t, d->stallEvent, kStallWaitMs);
    if (t != nullptr) {
        DWORD bytes = 0, usbError = 0;
        // The status is looked at when the wait succeeded; after a timeout the wait's error
        // stands. The transfer is closed either way.
        if (error == 0 && (!d->funcs->lpGetTransferStatus(t, &bytes, &usbError) || usbError != USB_NO_ERROR))
            error = ERROR_GEN_FAILURE;
        d->funcs->lpCloseTransfer(t);
    }
    // A failed issue can leave the last error at 0, which would otherwise be returned as success.
    if (t == nullptr && error == 0) error = ERROR_GEN_FAILURE;
    if (error != 0) SetLastError(error);
    return error;
}

// Ends one transmit: takes the handle from the slot, reads the result, closes the transfer,
// recovers from a fault and reports the frame. A transfer that moved no bytes is reported as
// failed even without a USB error.
DWORD BulkOutComplete(LPVOID param) {
    auto* slot = static_cast<UsbNicTxDescriptor*>(param);
    UsbNicAdapter* a = slot->adapter;
    UsbNicDevice* d = slot->device;
    // The completion can run before UsbNicBulkOut has stored the handle. Waiting for the slot's
    // event makes sure the handle is there; without it the transfer might never be closed. The
    // reset prepares the slot for its next frame.
    WaitForSingleObject(slot->event, INFINITE);
    ResetEvent(slot->event);
    NdisAcquireSpinLock(&a->lock);
    USB_TRANSFER t = slot->transfer;
    slot->transfer = nullptr;
    NdisReleaseSpinLock(&a->lock);
    // Starts as an error, so a missing handle or an unreadable status ends the frame as failed.
    DWORD bytes = 0, error = USB_NOT_COMPLETE_ERROR;
    if (t != nullptr) {
        if (!d->funcs->lpGetTransferStatus(t, &bytes, &error)) error = USB_NOT_COMPLETE_ERROR;
        d->funcs->lpCloseTransfer(t);
    }
    if ((error & kFaultBits) != 0) {
        // Marks the device busy while the fault is handled. The mark is taken off again unless
        // clearing a stall fails.
        InterlockedExchange(&d->busy, 1);
        if ((error & USB_STALL_ERROR) != 0 && ClearStall(d, d->outPipe, d->outAddress) != 0) {
            d->stall = 1;  // for good: the device stays busy
        } else {
            InterlockedExchange(&d->busy, 0);
        }
    }
    // Every frame ends once, a failed one with a failure.
    UsbNicTransmitComplete(slot, error == USB_NO_ERROR && bytes > 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE);
    return 0;
}

// Ends one receive: takes the handle, sorts the result into a descriptor state, indicates a good
// frame and recycles the descriptor. All paths reach UsbNicRecycle, so a failed receive does not
// cost the pool a descriptor.
DWORD BulkInComplete(LPVOID param) {
    auto* desc = static_cast<UsbNicRxDescriptor*>(param);
    UsbNicAdapter* a = desc->adapter;
    UsbNicDevice* d = desc->device;
    NdisAcquireSpinLock(&a->rxLock);  // the poster stores the handle under it
    USB_TRANSFER t = desc->transfer;
    desc->transfer = nullptr;
    // The cancel flag is read and cleared under the same lock as the handle, so the descriptor
    // carries no old cancellation into its next post.
    const BOOL cancelled = desc->cancel;
    desc->cancel = FALSE;
    NdisReleaseSpinLock(&a->rxLock);
    DWORD bytes = 0, error = USB_NOT_COMPLETE_ERROR;
    if (t != nullptr) {
        if (!d->funcs->lpGetTransferStatus(t, &bytes, &error)) error = USB_NOT_COMPLETE_ERROR;
        d->funcs->lpCloseTransfer(t);
    }
    bool indicate = false;
    // A cancelled receive, or one that ends after the device has stalled, is not examined further,
    // even if data arrived.
    if (cancelled || d->stall) {
        desc->state = cancelled ? kRxDone : kRxFailed;
    } else if ((error & kFaultBits) != 0) {
        InterlockedExchange(&d->busy, 1);
        UsbNicCancelAll(a);
        desc->state = kRxFailed;
        if ((error & USB_STALL_ERROR) != 0) {
            // Unlike on the OUT side, the halt is not cleared here: busy stays 1, and later
            // receive completions take the branch above.
            d->stall = 1;
        } else {
            InterlockedExchange(&d->busy, 0);
            // Busy is cleared before the sender is woken, so it does not wake to find the mark of
            // this fault still set.
            SetEvent(a->txEvent);
        }
    } else if (error != USB_NO_ERROR || bytes < kMinReceive) {
        desc->state = kRxFailed;  // nothing to indicate: no header, or not even the status byte
    } else {
        desc->state = kRxReceived;
        // Drops the chip's trailing status byte: a full transfer of 1515 bytes is a frame of 1514,
        // and the minimum of 15 leaves a bare 14-byte header.
        desc->length = bytes - 1;
        indicate = !a->halting;
    }
    // Indication comes before recycling, because a recycled descriptor may be posted again and its
    // buffer overwritten.
    if (indicate) UsbNicReceiveIndicate(desc);
    UsbNicRecycle(desc);
    return 0;
}

}  // namespace

DWORD UsbNicVendorTransfer(LPCUSB_FUNCS funcs, USB_HANDLE usb, LPTRANSFER_NOTIFY_ROUTINE routine, HANDLE event,
                           DWORD flags, USB_DEVICE_REQUEST* setup, PVOID buffer, ULONG physical, LPDWORD bytes,
                           DWORD waitMs, LPDWORD usbError) {
    if (funcs == nullptr || usb == nullptr || setup == nullptr || bytes == nullptr || usbError == nullptr)
        return ERROR_INVALID_PARAMETER;
    *bytes = 0;
    *usbError = 0;
    // Waiting needs an event, a routine and a time limit. If one is missing, the status is read
    // directly after the issue.
    const bool notified = event != nullptr && routine != nullptr && waitMs != 0;
    if (notified) ResetEvent(event);
    USB_TRANSFER t = funcs->lpIssueVendorTransfer(usb, routine, event, flags, setup, buffer, physical);
    if (t == nullptr) {
        const DWORD e = GetLastError();
        return e != 0 ? e : ERROR_GEN_FAILURE;
    }
    DWORD error = notified ? AwaitTransfer(funcs, t, event, waitMs) : 0;
    // Read even after a timeout, so the caller gets the USB error along with the wait's error. It
    // has to come before the close, which ends the handle.
    if (!funcs->lpGetTransferStatus(t, bytes, usbError)) *usbError = USB_NOT_COMPLETE_ERROR;
    funcs->lpCloseTransfer(t);
    if (error == 0 && *usbError != USB_NO_ERROR) error = ERROR_GEN_FAILURE;
    if (error != 0) SetLastError(error);
    // A stall still fails this request; resetting the halted default pipe lets the next one
    // through.
    if (*usbError == USB_STALL_ERROR) {
        BOOL halted = FALSE;
        if (funcs->lpIsDefaultPipeHalted(usb, &halted) && halted) funcs->lpResetDefaultPipe(usb);
    }
    return error;
}

// Writes consecutive chip registers from index on. One byte to kPhyCommand1 becomes the setup
// 0x40, 0x0D, 0, 0x0C, 1. The lock protects d->setup and d->event, which all register requests
// share; a thread that already holds it may enter again, as the PHY routines do.
NDIS_STATUS UsbNicRegWrite(UsbNicDevice* d, USHORT index, const void* data, USHORT length) {
    EnterCriticalSection(&d->vendorLock);
    d->setup = {kRequestTypeOut, kRequestWriteRegister, 0, index, length};
    DWORD bytes = 0, usbError = 0;
    const DWORD e = UsbNicVendorTransfer(d->funcs, d->usb, VendorComplete, d->event, USB_OUT_TRANSFER, &d->setup,
                                         const_cast<void*>(data), 0, &bytes, kWaitMs, &usbError);
    LeaveCriticalSection(&d->vendorLock);
    return e == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS UsbNicRegRead(UsbNicDevice* d, USHORT index, void* data, USHORT length) {
    EnterCriticalSection(&d->vendorLock);
    d->setup = {kRequestTypeIn, kRequestReadRegister, 0, index, length};
    DWORD bytes = 0, usbError = 0;
    const DWORD e = UsbNicVendorTransfer(d->funcs, d->usb, VendorComplete, d->event, USB_IN_TRANSFER, &d->setup, data,
                                         0, &bytes, kWaitMs, &usbError);
    LeaveCriticalSection(&d->vendorLock);
    // A short read counts as a failure, so callers never take a partly filled buffer for a
    // register value.
    return e == 0 && bytes == length ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

namespace {

// Starts a PHY access and waits for its done bit: at most 10 reads.
NDIS_STATUS PhyAccess(UsbNicDevice* d, UCHAR command, UCHAR reg) {
    // d->reg is the one-byte buffer for all steps of the access, so the caller must hold
    // vendorLock throughout.
    d->reg = command;
    if (UsbNicRegWrite(d, kPhyCommand1, &d->reg, 1) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    // The mask keeps the register number within 5 bits and clear of the start bit: register 4
    // gives 0x80 | 0x04 = 0x84.
    d->reg = static_cast<UCHAR>(kPhyStart | (reg & kPhyRegisterMask));
    if (UsbNicRegWrite(d, kPhyCommand2, &d->reg, 1) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    for (int i = 0; i < kPhyDoneReads; i++) {
        if (UsbNicRegRead(d, kPhyCommand2, &d->reg, 1) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
        if ((d->reg & kPhyDone) != 0) return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_FAILURE;
}

}  // namespace

// Clears the data register, runs the read command and fetches the result. The lock spans the whole
// sequence, so another PHY access cannot replace the data in between. The value is stored on
// success alone.
NDIS_STATUS UsbNicPhyRead(UsbNicDevice* d, UCHAR reg, USHORT* value) {
    EnterCriticalSection(&d->vendorLock);
    d->phyData[0] = d->phyData[1] = 0;
    NDIS_STATUS s = UsbNicRegWrite(d, kPhyData, d->phyData, kPhyDataBytes);
    if (s == NDIS_STATUS_SUCCESS) s = PhyAccess(d, kPhyCommandRead, reg);
    if (s == NDIS_STATUS_SUCCESS) s = UsbNicRegRead(d, kPhyData, d->phyData, kPhyDataBytes);
    // The low byte comes first: bytes 0x04 and 0x78 give 0x7804.
    if (s == NDIS_STATUS_SUCCESS) *value = static_cast<USHORT>(d->phyData[0] | (d->phyData[1] << 8));
    LeaveCriticalSection(&d->vendorLock);
    return s;
}

NDIS_STATUS UsbNicPhyWrite(UsbNicDevice* d, UCHAR reg, USHORT value) {
    EnterCriticalSection(&d->vendorLock);
    d->phyData[0] = static_cast<UCHAR>(value);
    d->phyData[1] = static_cast<UCHAR>(value >> 8);
    // The data must be in the chip before PhyAccess sets the start bit. For 0x1300 the bytes sent
    // are 0x00, 0x13.
    NDIS_STATUS s = UsbNicRegWrite(d, kPhyData, d->phyData, kPhyDataBytes);
    if (s == NDIS_STATUS_SUCCESS) s = PhyAccess(d, kPhyCommandWrite, reg);
    LeaveCriticalSection(&d->vendorLock);
    return s;
}

BOOL UsbNicBulkOut(UsbNicTxDescriptor* slot, UCHAR* buffer, UINT length) {
    UsbNicDevice* d = slot->device;
    USB_TRANSFER t = d->funcs->lpIssueBulkTransfer(d->outPipe, BulkOutComplete, slot,
                                                   USB_NO_WAIT | USB_SHORT_TRANSFER_OK, length, buffer, 0);
    // Nothing was issued, so no completion will run and the slot remains the caller's to finish.
    if (t == nullptr) return FALSE;
    NdisAcquireSpinLock(&slot->adapter->lock);
    slot->transfer = t;
    NdisReleaseSpinLock(&slot->adapter->lock);
    // Set after the handle is stored, since this releases BulkOutComplete. From here the slot may
    // already be finished and reused, so it is not touched again.
    SetEvent(slot->event);
    return TRUE;
}

NDIS_STATUS UsbNicBulkIn(UsbNicRxDescriptor* desc, UCHAR* buffer) {
    UsbNicDevice* d = desc->device;
    USB_TRANSFER t = d->funcs->lpIssueBulkTransfer(d->inPipe, BulkInComplete, desc,
                                                   USB_IN_TRANSFER | USB_NO_WAIT | USB_SHORT_TRANSFER_OK,
                                                   kRxBufferBytes, buffer, 0);
    // Stored without taking a lock here; BulkInComplete reads it under rxLock, so the caller has
    // to hold that lock across this call.
    desc->transfer = t;
    if (t == nullptr) {
        desc->state = kRxDone;
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// Does not wait, unlike the abort in AwaitTransfer. The transfer's completion routine still takes
// the handle and closes it.
void UsbNicAbort(UsbNicDevice* d, USB_TRANSFER transfer) { d->funcs->lpAbortTransfer(transfer, USB_NO_WAIT); }

}  // namespace uxethce
