// The idle timer of a device.
#include "idle_suspend.h"

#include "cdc_acm_regs.h"

// Marks a device suspended once it has been idle for a set delay, and resumes it on the next
// activity. Create comes first, then Configure, which arms the object by clearing stop_; until
// then Activity does nothing. Activity moves the deadline or starts the timer thread, and that
// thread sets the suspended state when the deadline passes. The state is guarded by lock_, and
// awake_ is signalled while the device is awake or after Stop.
BOOL IdleSuspend::Create() {
    InitializeCriticalSection(&lock_);
    created_ = true;
    stop_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    awake_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    return stop_ != nullptr && awake_ != nullptr;
}

void IdleSuspend::Destroy() {
    if (!created_) return;
    // Stop uses the lock and both events, so it must run before they are released.
    Stop();
    if (stop_ != nullptr) CloseHandle(stop_);
    if (awake_ != nullptr) CloseHandle(awake_);
    stop_ = awake_ = nullptr;
    DeleteCriticalSection(&lock_);
    created_ = false;
}

void IdleSuspend::Configure(USB_HANDLE usb, LPCUSB_FUNCS funcs, DWORD interfaces, DWORD delayMs) {
    EnterCriticalSection(&lock_);
    usb_ = usb;
    funcs_ = funcs;
    interfaces_ = interfaces;
    delay_ = delayMs;
    deadline_ = 0xFFFFFFFFu;
    state_ = kAwake;
    ResetEvent(stop_);
    SetEvent(awake_);
    LeaveCriticalSection(&lock_);
}

// The caller holds lock_. The deadline is set before the thread exists, as the thread measures
// against it.
BOOL IdleSuspend::StartTimerLocked() {
    if (thread_ != nullptr) {
        // A timer that has ended is replaced.
        if (WaitForSingleObject(thread_, 0) != WAIT_OBJECT_0) return TRUE;
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    deadline_ = GetTickCount() + delay_;
    thread_ = CreateThread(nullptr, 0, TimerThread, this, 0, nullptr);
    return thread_ != nullptr;
}

void IdleSuspend::Activity() {
    EnterCriticalSection(&lock_);
    if (usb_ == nullptr || delay_ == kNever || WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
        LeaveCriticalSection(&lock_);
        return;
    }
    if (state_ == kSuspended) {
        LeaveCriticalSection(&lock_);
        Resume();
        EnterCriticalSection(&lock_);
    }
    const bool running = thread_ != nullptr && WaitForSingleObject(thread_, 0) != WAIT_OBJECT_0;
    if (running) deadline_ = GetTickCount() + delay_;
    else StartTimerLocked();
    LeaveCriticalSection(&lock_);
}

DWORD IdleSuspend::TimerThread(LPVOID param) {
    auto* self = static_cast<IdleSuspend*>(param);
    EnterCriticalSection(&self->lock_);
    DWORD wait = self->delay_;
    LeaveCriticalSection(&self->lock_);
    // Activity does not wake the thread; it only moves the deadline. With a delay of 5000 and
    // activity at 3000, the thread wakes at 5000, finds 3000 left and sleeps again.
    for (;;) {
        if (WaitForSingleObject(self->stop_, wait) != WAIT_TIMEOUT) return 0;
        EnterCriticalSection(&self->lock_);
        const DWORD now = GetTickCount();
        // The signed difference stays right when the tick count wraps: deadline 0x10 and now
        // 0xFFFFFFF0 give 32.
        const LONG left = static_cast<LONG>(self->deadline_ - now);
        if (left <= 0) {
            // Stop may have signalled between the timeout and the taking of the lock; the state is
            // then left alone.
            if (WaitForSingleObject(self->stop_, 0) != WAIT_OBJECT_0) {
                ResetEvent(self->awake_);
                self->resetEndpoints_ = 0;
                self->state_ = kSuspended;
            }
            LeaveCriticalSection(&self->lock_);
            return 0;
        }
        wait = static_cast<DWORD>(left);
        LeaveCriticalSection(&self->lock_);
    }
}

void IdleSuspend::Suspend() {
    EnterCriticalSection(&lock_);
    ResetEvent(awake_);
    resetEndpoints_ = 0;
    state_ = kSuspended;
    LeaveCriticalSection(&lock_);
}

// On failure the state stays suspended and awake_ unsignalled, so a later call tries again. A
// device already awake gives TRUE.
BOOL IdleSuspend::Resume() {
    EnterCriticalSection(&lock_);
    BOOL ok = TRUE;
    if (state_ == kSuspended) {
        ok = usb_ != nullptr && funcs_ != nullptr && funcs_->lpResumeDevice(usb_, 0);
        if (ok) {
            state_ = kAwake;
            SetEvent(awake_);
        }
    }
    LeaveCriticalSection(&lock_);
    return ok;
}

void IdleSuspend::Stop() {
    if (!created_) return;
    SetEvent(stop_);
    EnterCriticalSection(&lock_);
    HANDLE thread = thread_;
    thread_ = nullptr;
    LeaveCriticalSection(&lock_);
    // Waited for outside the lock, because the thread needs the lock to finish.
    if (thread != nullptr) {
        WaitForSingleObject(thread, 5000);
        CloseHandle(thread);
    }
    EnterCriticalSection(&lock_);
    usb_ = nullptr;
    funcs_ = nullptr;
    SetEvent(awake_);  // nothing waits for a wake-up that cannot come
    LeaveCriticalSection(&lock_);
}

BOOL IdleSuspend::Suspended() {
    EnterCriticalSection(&lock_);
    const BOOL s = state_ == kSuspended;
    LeaveCriticalSection(&lock_);
    return s;
}

// Bits go by endpoint number without direction, so 0x81 and 0x01 share bit 1. Each suspend clears
// them all.
BOOL IdleSuspend::EndpointReset(BYTE address) {
    EnterCriticalSection(&lock_);
    const BOOL set = (resetEndpoints_ >> (address & cdc::kEndpointNumberMask)) & 1u;
    LeaveCriticalSection(&lock_);
    return set;
}

void IdleSuspend::MarkEndpointReset(BYTE address) {
    EnterCriticalSection(&lock_);
    resetEndpoints_ |= 1u << (address & cdc::kEndpointNumberMask);
    LeaveCriticalSection(&lock_);
}
