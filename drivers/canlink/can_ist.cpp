// The interrupt service thread: binds the controller's interrupt, drains
// the controller on each interrupt and hands frames to the ring, the reply
// slots, the notification window or the keyboard.
#include <sysintr.h>

#include "board_io.h"
#include "can_context.h"

namespace {

constexpr int kDrainPasses = 26;
constexpr int kInterruptRegister = 3;

bool Running(CanDeviceContext* ctx) {
    CanLock(ctx);
    bool running = ctx->running != 0;
    CanUnlock(ctx);
    return running;
}

// The board's interrupts 34 and 29 are the controller's line on GPIO 108
// and 85; values above 127 name a GPIO pin, smaller ones a system interrupt.
bool BindInterrupt(CanDeviceContext* ctx) {
    DWORD irq = ctx->irq;
    if (irq == 34) irq = 0x0100186Cu;
    else if (irq == 29) irq = 0x01001855u;
    DWORD sysIntr = irq;
    if (irq > 127) {
        PVOID gpio = MapGpioRegs();
        if (gpio == nullptr) return false;
        SetGpioModeLocked(gpio, int(irq & 0x7F), 0, 0);
        if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysIntr, sizeof sysIntr, nullptr))
            return false;
    }
    if (!InterruptInitialize(sysIntr, ctx->interruptEvent, nullptr, 0)) return false;
    ctx->sysIntr = sysIntr;
    return true;
}

}  // namespace

// Queued while open unless a reply slot answered it or it looks like a
// status frame; notified either way.
void CanDeliverFrame(CanDeviceContext* ctx, const CanFrame* frame) {
    CanLock(ctx);
    bool open = ctx->open != 0;
    HWND window = ctx->notifyWindow;
    CanUnlock(ctx);
    if (open && !CanAnswerRemoteFrame(ctx, frame) && frame->identifier < CAN_STATUS_IDENTIFIER)
        CanRingPut(ctx, frame);
    if (window != nullptr) PostMessageW(window, CAN_NOTIFY_MESSAGE, 0, 0);
}

namespace {

void ServeReceive(CanDeviceContext* ctx) {
    CanFrame frame;
    if (!CanReceiveFrame(ctx, &frame)) return;
    if (CanIsKeyboardFrame(ctx, &frame)) {
        CanKeyboardFrame(ctx, &frame);
        return;
    }
    CanDeliverFrame(ctx, &frame);
}

void Serve(CanDeviceContext* ctx, DWORD flags) {
    if (flags & 0x01) ServeReceive(ctx);
    if ((flags & 0x40) && ctx->arbLost) CanQueueStatusFrame(ctx, flags);
    if (flags & 0xAC) {
        CanQueueStatusFrame(ctx, flags & ~0x40u);
        CanLock(ctx);
        bool inProgress = ctx->txInProgress != nullptr;
        CanUnlock(ctx);
        if (inProgress) CanSendParkedFrame(ctx);
    }
    if (flags & 0x02) CanSendParkedFrame(ctx);
}

}  // namespace

DWORD CanIst(LPVOID param) {
    auto* ctx = static_cast<CanDeviceContext*>(param);
    bool bound = BindInterrupt(ctx);
    CanLock(ctx);
    ctx->istBound = bound ? 1 : 0;
    if (bound) ctx->running = 1;
    CanUnlock(ctx);
    SetEvent(ctx->istStarted);
    if (!bound) return 1;
    while (Running(ctx)) {
        // Any flag left after a pass gets another one, a lone arbitration
        // loss included; a storm ends after 26 passes.
        DWORD flags = CanReadReg(ctx, kInterruptRegister);
        for (int pass = 0; pass < kDrainPasses && flags != 0; pass++) {
            Serve(ctx, flags);
            flags = CanReadReg(ctx, kInterruptRegister);
        }
        InterruptDone(ctx->sysIntr);
        WaitForSingleObject(ctx->interruptEvent, INFINITE);
    }
    SetEvent(ctx->txEvent);
    SetEvent(ctx->rxEvent);
    SetEvent(ctx->interruptEvent);
    InterruptDisable(ctx->sysIntr);
    return 0;
}
