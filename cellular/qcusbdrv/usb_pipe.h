// One USB pipe that runs one transfer at a time, with time-outs, stall
// recovery and cancellation. The default-pipe object (no endpoint) serves
// the class requests on endpoint 0.
#pragma once

#include <windows.h>
#include <usbdi.h>

#include "idle_suspend.h"

// Set when the transfer could not be issued because the device is gone.
#define ERROR_END_OF_MEDIA_DEVICE 1003L

class UsbPipe {
public:
    // The events; FALSE when one cannot be made.
    BOOL Create();
    void Destroy();

    // With a descriptor: opens the pipe and clears the endpoint's halt.
    // Without: becomes the default-pipe object. 1 or 0.
    int Open(USB_HANDLE usb, LPCUSB_FUNCS funcs, const USB_ENDPOINT_DESCRIPTOR* endpoint, IdleSuspend* idle);
    void Close();
    BOOL IsOpen();
    bool IsIn() const { return (address_ & USB_ENDPOINT_DIRECTION_MASK) != 0 && address_ != 0xFF; }
    BYTE Type() const { return type_; }

    // Octets moved, 0 on a time-out or a stall, -1 with the last error.
    int Transfer(void* buffer, DWORD length, DWORD waitMs);
    // A class request on endpoint 0 (default pipe): octets moved or -1.
    int Request(BYTE requestType, BYTE request, WORD value, WORD index, void* buffer, WORD length, DWORD waitMs);
    BOOL Cancel();
    BOOL Reset(bool clearFeature);
    void ResetCancel();
    // A transfer's wait also ends when this event is set (the port stops).
    void SetStopEvent(HANDLE stop) { stop_ = stop; }

private:
    static DWORD Completed(LPVOID self);
    int Finish(USB_TRANSFER t, DWORD waitMs, bool in);

    CRITICAL_SECTION lock_{};
    bool created_ = false;
    USB_HANDLE usb_ = nullptr;
    LPCUSB_FUNCS funcs_ = nullptr;
    USB_PIPE pipe_ = nullptr;
    USB_TRANSFER inProgress_ = nullptr;
    bool busy_ = false;
    HANDLE completion_ = nullptr;  // manual reset
    HANDLE serial_ = nullptr;      // default pipe: one class request at a time
    HANDLE cancel_ = nullptr;      // auto reset
    BYTE type_ = 0xFF;
    BYTE address_ = 0xFF;
    bool default_ = false;
    IdleSuspend* idle_ = nullptr;
    HANDLE stop_ = nullptr;
};
