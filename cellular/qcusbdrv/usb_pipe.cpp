// The pipe wrapper of a port.
#include "usb_pipe.h"

#include "cdc_acm_regs.h"

// Turns the USB stack's asynchronous transfers into blocking calls with time-out, cancellation and
// stall recovery. Transfer issues a bulk or interrupt transfer, Completed signals completion_, and
// Finish waits, collects the count and resets the pipe where needed; Request does its own issue
// and wait for class requests on the default pipe. busy_ admits one transfer at a time, while
// lock_ covers the fields and is given up around the waits and around idle_->Activity(). Create
// comes before Open, and Destroy undoes it even after a partial failure.
BOOL UsbPipe::Create() {
    InitializeCriticalSection(&lock_);
    created_ = true;
    completion_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    cancel_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return completion_ != nullptr && cancel_ != nullptr;
}

void UsbPipe::Destroy() {
    if (!created_) return;
    Close();
    if (completion_ != nullptr) CloseHandle(completion_);
    if (cancel_ != nullptr) CloseHandle(cancel_);
    completion_ = cancel_ = nullptr;
    DeleteCriticalSection(&lock_);
    created_ = false;
}

// Returns 0 on a pipe that is already open, so a rebind has to Close first. A failure after the
// fields are set goes through Close, which puts them back to the closed state.
int UsbPipe::Open(USB_HANDLE usb, LPCUSB_FUNCS funcs, const USB_ENDPOINT_DESCRIPTOR* endpoint, IdleSuspend* idle) {
    EnterCriticalSection(&lock_);
    if (IsOpen() || completion_ == nullptr || usb == nullptr || funcs == nullptr) {
        LeaveCriticalSection(&lock_);
        return 0;
    }
    usb_ = usb;
    funcs_ = funcs;
    idle_ = idle;
    if (endpoint == nullptr) {
        // Manual reset and initially set: signalled means that no class request is running.
        serial_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        type_ = 0;
        address_ = 0;
        default_ = true;
        if (serial_ == nullptr) {
            LeaveCriticalSection(&lock_);
            Close();
            return 0;
        }
        LeaveCriticalSection(&lock_);
        return 1;
    }
    pipe_ = funcs->lpOpenPipe(usb, endpoint);
    if (pipe_ == nullptr) {
        LeaveCriticalSection(&lock_);
        Close();
        return 0;
    }
    type_ = endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    address_ = endpoint->bEndpointAddress;
    USB_TRANSFER t = funcs->lpClearFeature(usb, nullptr, nullptr, USB_SEND_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                                           address_);
    if (t != nullptr) funcs->lpCloseTransfer(t);
    LeaveCriticalSection(&lock_);
    return 1;
}

BOOL UsbPipe::IsOpen() {
    EnterCriticalSection(&lock_);
    const BOOL open = pipe_ != nullptr || default_;
    LeaveCriticalSection(&lock_);
    return open;
}

// Cancels first so that a running transfer is aborted before its pipe closes. 0xFF marks type and
// address as unset, which is why IsIn excludes it although its direction bit is set.
void UsbPipe::Close() {
    if (!created_) return;
    Cancel();
    EnterCriticalSection(&lock_);
    if (pipe_ != nullptr && funcs_ != nullptr) funcs_->lpClosePipe(pipe_);
    pipe_ = nullptr;
    if (serial_ != nullptr) CloseHandle(serial_);
    serial_ = nullptr;
    default_ = false;
    usb_ = nullptr;
    funcs_ = nullptr;
    type_ = 0xFF;
    address_ = 0xFF;
    LeaveCriticalSection(&lock_);
}

DWORD UsbPipe::Completed(LPVOID self) {
    SetEvent(static_cast<UsbPipe*>(self)->completion_);
    return 0;
}

void UsbPipe::ResetCancel() {
    if (cancel_ != nullptr) ResetEvent(cancel_);
}

// Waits for the transfer issued last and closes it.
int UsbPipe::Finish(USB_TRANSFER t, DWORD waitMs, bool in) {
    // completion_ stands first, so a transfer that has ended wins over a stop signalled at the
    // same moment.
    const HANDLE waits[2] = {completion_, stop_};
    DWORD w = WaitForMultipleObjects(stop_ != nullptr ? 2 : 1, waits, FALSE, waitMs);
    DWORD bytes = 0, error = USB_NO_ERROR;
    int result;
    if (w == WAIT_OBJECT_0 + 1) {
        // The port stops: the transfer is taken back and the call fails.
        funcs_->lpAbortTransfer(t, 0);
        WaitForSingleObject(completion_, 2000);
        w = WAIT_FAILED;
    }
    // A time-out is not reported as an error: the octets moved before the abort are returned, so
    // 512 received out of 2048 gives 512, and none gives 0.
    if (w == WAIT_TIMEOUT) {
        funcs_->lpAbortTransfer(t, 0);
        WaitForSingleObject(completion_, 2000);
        funcs_->lpGetTransferStatus(t, &bytes, &error);
        result = static_cast<int>(bytes);
    } else if (w != WAIT_OBJECT_0) {
        funcs_->lpGetTransferStatus(t, &bytes, &error);
        result = -1;
    } else {
        funcs_->lpGetTransferStatus(t, &bytes, &error);
        result = static_cast<int>(bytes);
    }
    funcs_->lpCloseTransfer(t);
    EnterCriticalSection(&lock_);
    // Cleared before Reset runs, because Reset aborts whatever inProgress_ holds and this transfer
    // is already closed.
    inProgress_ = nullptr;
    LeaveCriticalSection(&lock_);
    if (w == WAIT_TIMEOUT) {
        Reset(false);
        return result;
    }
    if (w != WAIT_OBJECT_0) {
        Reset(false);
        SetLastError(ERROR_GEN_FAILURE);
        return -1;
    }
    if (bytes == 0) {
        // After a stall the endpoint's halt has to be cleared before data can flow again; a
        // suspended device is left alone. The caller sees 0 and may try again.
        if (error == USB_STALL_ERROR && (idle_ == nullptr || !idle_->Suspended())) Reset(true);
        return 0;
    }
    if (in && idle_ != nullptr) idle_->Activity();
    return result;
}

int UsbPipe::Transfer(void* buffer, DWORD length, DWORD waitMs) {
    if (length == 0) return 0;
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    EnterCriticalSection(&lock_);
    if (pipe_ == nullptr || funcs_ == nullptr) {
        LeaveCriticalSection(&lock_);
        SetLastError(ERROR_INVALID_ACCESS);
        return -1;
    }
    // A second caller is turned away at once instead of waiting. Once busy_ is set, each exit goes
    // through done, which clears it.
    if (busy_) {
        LeaveCriticalSection(&lock_);
        SetLastError(ERROR_SHARING_VIOLATION);
        return -1;
    }
    busy_ = true;
    const bool in = IsIn();
    LeaveCriticalSection(&lock_);

    int result = -1;
    DWORD flags = USB_OUT_TRANSFER;
    if (in && idle_ != nullptr) {
        // A read on a sleeping device first waits up to 1000 ms for it to wake. The idle stop or a
        // cancel ends the call, while a time-out carries on to the reset below.
        if (WaitForSingleObject(idle_->AwakeEvent(), 0) != WAIT_OBJECT_0) {
            const HANDLE waits[3] = {idle_->AwakeEvent(), idle_->StopEvent(), cancel_};
            const DWORD w = WaitForMultipleObjects(3, waits, FALSE, 1000);
            if (w == WAIT_OBJECT_0 + 1 || w == WAIT_OBJECT_0 + 2 || w == WAIT_FAILED) {
                ResetEvent(cancel_);
                goto done;
            }
        }
        if (WaitForSingleObject(cancel_, 0) == WAIT_OBJECT_0) goto done;
        if (idle_->Suspended()) {
            if (!Reset(false)) goto done;
            idle_->Activity();
        }
        // Marked only when the reset worked, so a failed one is tried again by the next read.
        if (!idle_->EndpointReset(address_) && Reset(false)) idle_->MarkEndpointReset(address_);
        flags = USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK;
    } else if (idle_ != nullptr) {
        idle_->Activity();
    }
    {
        // The block keeps t out of scope at done, as a goto may not jump past its initialisation.
        // completion_ is reset before the issue, because Completed may run before the issuing call
        // returns.
        EnterCriticalSection(&lock_);
        ResetEvent(completion_);
        USB_TRANSFER t = nullptr;
        if (type_ == USB_ENDPOINT_TYPE_BULK)
            t = funcs_->lpIssueBulkTransfer(pipe_, Completed, this, flags, length, buffer, 0);
        else if (type_ == USB_ENDPOINT_TYPE_INTERRUPT)
            t = funcs_->lpIssueInterruptTransfer(pipe_, Completed, this, flags, length, buffer, 0);
        else
            SetLastError(ERROR_INVALID_ACCESS);
        inProgress_ = t;
        LeaveCriticalSection(&lock_);
        if (t == nullptr) {
            // Saved first, because Reset can change the last error. A failed recovery or an
            // invalid handle becomes ERROR_END_OF_MEDIA_DEVICE, on which ReaderVdu and
            // StatusThread end.
            DWORD error = GetLastError();
            const bool awake = idle_ == nullptr || !idle_->Suspended();
            if (type_ == USB_ENDPOINT_TYPE_BULK || type_ == USB_ENDPOINT_TYPE_INTERRUPT) {
                if (awake && !Reset(true)) error = ERROR_END_OF_MEDIA_DEVICE;
                if (error == ERROR_INVALID_HANDLE) error = ERROR_END_OF_MEDIA_DEVICE;
            }
            SetLastError(error);
            goto done;
        }
        result = Finish(t, waitMs, in);
    }
done:
    EnterCriticalSection(&lock_);
    busy_ = false;
    LeaveCriticalSection(&lock_);
    return result;
}

int UsbPipe::Request(BYTE requestType, BYTE request, WORD value, WORD index, void* buffer, WORD length,
                     DWORD waitMs) {
    EnterCriticalSection(&lock_);
    if (!default_ || funcs_ == nullptr) {
        LeaveCriticalSection(&lock_);
        SetLastError(ERROR_INVALID_ACCESS);
        return -1;
    }
    HANDLE serial = serial_;
    LeaveCriticalSection(&lock_);
    // One class request at a time: the others wait their turn.
    for (;;) {
        if (WaitForSingleObject(serial, waitMs) != WAIT_OBJECT_0) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return -1;
        }
        EnterCriticalSection(&lock_);
        // serial_ is manual reset and can release several waiters at once, so busy_ decides: the
        // first to find it clear leaves the loop with lock_ still held, and the others wait again,
        // each time for up to waitMs.
        if (!busy_) break;
        LeaveCriticalSection(&lock_);
    }
    busy_ = true;
    ResetEvent(serial_);
    ResetEvent(completion_);
    if (idle_ != nullptr) {
        // busy_ is already set, so no other request gets in while the lock is open.
        LeaveCriticalSection(&lock_);
        idle_->Activity();
        EnterCriticalSection(&lock_);
    }
    const USB_DEVICE_REQUEST r{requestType, request, value, index, length};
    const DWORD flags =
        (requestType & cdc::kRequestTypeIn) != 0 ? USB_IN_TRANSFER | USB_SHORT_TRANSFER_OK : USB_OUT_TRANSFER;
    USB_TRANSFER t = funcs_->lpIssueVendorTransfer(usb_, Completed, this, flags, &r, length > 0 ? buffer : nullptr,
                                                   0);
    inProgress_ = t;
    LeaveCriticalSection(&lock_);
    int result = -1;
    if (t == nullptr) {
        if (GetLastError() == ERROR_INVALID_HANDLE) SetLastError(ERROR_END_OF_MEDIA_DEVICE);
    } else {
        DWORD bytes = 0, error = USB_NO_ERROR;
        // Unlike Finish, this wait does not watch stop_; a stopping port ends it through Cancel. A
        // request that times out returns -1, not a partial count.
        const DWORD w = WaitForSingleObject(completion_, waitMs);
        if (w != WAIT_OBJECT_0) {
            funcs_->lpAbortTransfer(t, 0);
            WaitForSingleObject(completion_, 2000);
        }
        funcs_->lpGetTransferStatus(t, &bytes, &error);
        funcs_->lpCloseTransfer(t);
        if (w == WAIT_OBJECT_0 && error == USB_NO_ERROR) result = static_cast<int>(bytes);
        else SetLastError(w == WAIT_TIMEOUT ? ERROR_SEM_TIMEOUT : ERROR_GEN_FAILURE);
    }
    EnterCriticalSection(&lock_);
    inProgress_ = nullptr;
    busy_ = false;
    if (serial_ != nullptr) SetEvent(serial_);
    LeaveCriticalSection(&lock_);
    return result;
}

BOOL UsbPipe::Cancel() {
    EnterCriticalSection(&lock_);
    if (pipe_ == nullptr && !default_) {
        LeaveCriticalSection(&lock_);
        SetLastError(ERROR_INVALID_ACCESS);
        return FALSE;
    }
    // Set only while the device sleeps, when a read may be waiting with no transfer to abort. At
    // other times the signal would stay behind and fail the next read.
    if (idle_ != nullptr && IsIn() && idle_->Suspended()) SetEvent(cancel_);
    BOOL result = TRUE;
    if (inProgress_ != nullptr) {
        LeaveCriticalSection(&lock_);
        if (idle_ != nullptr) idle_->Activity();
        EnterCriticalSection(&lock_);
        // Tested again, since the transfer may have ended while the lock was open.
        if (inProgress_ != nullptr) result = funcs_->lpAbortTransfer(inProgress_, 0);
    }
    LeaveCriticalSection(&lock_);
    return result;
}

// Resets the host's side of the pipe; clearFeature also clears the halt in the device, as a stall
// needs. It works on copies of the fields so that lock_ is not held during the USB calls.
BOOL UsbPipe::Reset(bool clearFeature) {
    EnterCriticalSection(&lock_);
    if ((pipe_ == nullptr && !default_) || funcs_ == nullptr) {
        LeaveCriticalSection(&lock_);
        SetLastError(ERROR_INVALID_ACCESS);
        return FALSE;
    }
    USB_HANDLE usb = usb_;
    LPCUSB_FUNCS funcs = funcs_;
    USB_PIPE pipe = pipe_;
    const bool isDefault = default_;
    const BYTE address = address_;
    USB_TRANSFER running = inProgress_;
    LeaveCriticalSection(&lock_);
    if (idle_ != nullptr) idle_->Activity();
    if (isDefault) return funcs->lpResetDefaultPipe(usb);
    if (running != nullptr) funcs->lpAbortTransfer(running, 0);  // one that has just closed needs none
    if (!funcs->lpResetPipe(pipe)) return FALSE;
    if (!clearFeature) return TRUE;
    USB_TRANSFER t = funcs->lpClearFeature(usb, nullptr, nullptr, USB_SEND_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                                           address);
    if (t == nullptr) return FALSE;
    DWORD bytes = 0, error = USB_NO_ERROR;
    funcs->lpGetTransferStatus(t, &bytes, &error);
    funcs->lpCloseTransfer(t);
    return error == USB_NO_ERROR;
}
