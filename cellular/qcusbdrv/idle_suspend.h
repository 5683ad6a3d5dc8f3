// The idle timer of one device: after "SuspendDelay" ms without traffic the
// device is marked suspended; the next activity resumes it first.
#pragma once

#include <windows.h>
#include <usbdi.h>

class IdleSuspend {
public:
    static constexpr DWORD kAwake = 0;
    static constexpr DWORD kSuspended = 2;
    static constexpr DWORD kNever = 0xFFFFFFFFu;

    // The events; FALSE when one cannot be made.
    BOOL Create();
    void Destroy();
    // Resets the stop event, sets the awake event.
    void Configure(USB_HANDLE usb, LPCUSB_FUNCS funcs, DWORD interfaces, DWORD delayMs);
    // Traffic: resumes a suspended device and moves the deadline (or starts the timer).
    void Activity();
    BOOL Resume();
    void Suspend();
    // Teardown: the timer ends (waited for at most 5000 ms); the device is forgotten.
    void Stop();

    BOOL Suspended();
    HANDLE AwakeEvent() const { return awake_; }
    HANDLE StopEvent() const { return stop_; }
    // The IN endpoints reset since the last suspend (bit = address AND 0x0F).
    BOOL EndpointReset(BYTE address);
    void MarkEndpointReset(BYTE address);

private:
    static DWORD TimerThread(LPVOID self);
    BOOL StartTimerLocked();

    CRITICAL_SECTION lock_{};
    bool created_ = false;
    HANDLE stop_ = nullptr;
    HANDLE awake_ = nullptr;
    HANDLE thread_ = nullptr;
    USB_HANDLE usb_ = nullptr;
    LPCUSB_FUNCS funcs_ = nullptr;
    DWORD interfaces_ = 0;
    DWORD delay_ = kNever;
    DWORD deadline_ = 0xFFFFFFFFu;
    DWORD state_ = kAwake;
    DWORD resetEndpoints_ = 0xFFFFFFFFu;
};
