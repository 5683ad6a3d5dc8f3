// Canlink's stream entries: initialisation from the registry, unload, open,
// close and the power handlers.
#include <sysintr.h>

#include "board_io.h"
#include "can_context.h"
#include "canlink.h"

namespace {

// Limit in bytes, not characters: 512 bytes hold 256 WCHARs of key name.
constexpr DWORD kKeyBytes = 512;
// Upper bound on the discard loop, so steady bus traffic can't hold up initialisation or open.
constexpr int kPendingFramesDropped = 20;

// A missing value, another type or a size other than four bytes yields the fallback, so a damaged
// setting never stops the driver from loading.
DWORD ReadSetting(HKEY key, const WCHAR* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return fallback;
    return value;
}

// The driver's own key is named by the active key's "Key".
BOOL ReadSettings(CanDeviceContext* ctx, LPCWSTR activeKey) {
    HKEY active;
    if (activeKey == nullptr || RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &active) != ERROR_SUCCESS)
        return FALSE;
    // One zeroed WCHAR more than the query may fill: a registry string can be stored without its
    // terminator, and 256 characters still end at element 256.
    WCHAR keyName[kKeyBytes / sizeof(WCHAR) + 1] = {};
    DWORD size = kKeyBytes, type = 0;
    LONG rc = RegQueryValueExW(active, u"Key", nullptr, &type, reinterpret_cast<BYTE*>(keyName), &size);
    RegCloseKey(active);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return FALSE;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, 0, &key) != ERROR_SUCCESS) return FALSE;
    ctx->baseAddress = ReadSetting(key, u"CanBaseAddress", 0xABF00000u);
    ctx->irq = ReadSetting(key, u"Irq", 34);
    ctx->defaultBitRate = ReadSetting(key, u"BaudDefault", 125);
    ctx->priority = ReadSetting(key, u"Priority256", 105);
    ctx->defaultAccept = ReadSetting(key, u"DefaultAccept", 0xFFFFFFF8u);
    ctx->defaultMask = ReadSetting(key, u"DefaultMask", 0);
    ctx->rxTimeout = ReadSetting(key, u"DefaultRxTimeout", 0);
    ctx->txTimeout = ReadSetting(key, u"DefaultTxTimeout", 0xFFFFFFFFu);
    ctx->arbLost = ReadSetting(key, u"ArbLostMessage", 0xFFFFFFFFu);
    ctx->warningLimit = ReadSetting(key, u"WarningLimit", 0xFFFFFFFFu);
    DWORD keyboardId = ReadSetting(key, u"KeyBoardID", 0);
    DWORD keyboardMask = ReadSetting(key, u"KeyBoardMask", 0);
    RegCloseKey(key);
    // Mask bits set in the registry are "don't care", so the inverse holds the bits to compare.
    // With ID 0x123 and mask 0x00F, the inverse is 0xFFFFFFF0 and the stored ID 0x120, which
    // matches identifiers 0x120 to 0x12F.
    ctx->keyboardMaskNot = ~keyboardMask;
    // The ID is reduced to the compared bits because the keyboard test masks the frame's
    // identifier the same way; unreduced bits could never match. A result of zero turns the
    // keyboard off.
    ctx->keyboardId = keyboardId & ctx->keyboardMaskNot;
    return TRUE;
}

// On a partial failure the handles already made stay in the context, and the caller's FreeContext
// closes them. The events are auto-reset, so one signal releases one waiter.
BOOL CreateObjects(CanDeviceContext* ctx) {
    ctx->interruptEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ctx->txEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ctx->rxEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ctx->istStarted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ctx->rxMutex = CreateMutexW(nullptr, TRUE, u"RxWarteSchlange");
    // Created as owned, so it is given up at once; otherwise this thread would keep later waiters
    // in other threads out.
    if (ctx->rxMutex != nullptr) ReleaseMutex(ctx->rxMutex);
    ctx->txMutex = CreateMutexW(nullptr, TRUE, u"TxWarteSchlange");
    if (ctx->txMutex != nullptr) ReleaseMutex(ctx->txMutex);
    return ctx->interruptEvent && ctx->txEvent && ctx->rxEvent && ctx->istStarted && ctx->rxMutex && ctx->txMutex;
}

void CloseIf(HANDLE h) {
    if (h != nullptr) CloseHandle(h);
}

void ReleaseWindow(volatile UCHAR* window) {
    if (window == nullptr) return;
    // VirtualFree with MEM_RELEASE wants the start of the region and size 0, so the offset within
    // the 4 KB page is cleared: 0x00051364 becomes 0x00051000.
    auto page = reinterpret_cast<ULONG_PTR>(window) & ~ULONG_PTR{0xFFF};
    VirtualFree(reinterpret_cast<LPVOID>(page), 0, MEM_RELEASE);
}

// Everything the context holds; the interrupt thread has ended.
void FreeContext(CanDeviceContext* ctx) {
    CanUnmapController(ctx);
    CloseIf(ctx->interruptEvent);
    CloseIf(ctx->txEvent);
    CloseIf(ctx->rxEvent);
    CloseIf(ctx->istStarted);
    CloseIf(ctx->rxMutex);
    CloseIf(ctx->txMutex);
    CloseIf(ctx->keyLostEvent);
    CloseIf(ctx->oemKeyEvent);
    ReleaseWindow(ctx->globalsPage);
    UnmapBoardRegs();  // the GPIO window the interrupt thread mapped
    LocalFree(ctx);
}

// Takes frames from the controller and discards them, ending at the first failed receive.
void DropPendingFrames(CanDeviceContext* ctx) {
    CanFrame frame;
    for (int i = 0; i < kPendingFramesDropped; i++)
        if (!CanReceiveFrame(ctx, &frame)) break;
}

// Starts CanIst and waits for it to bind its interrupt (or fail doing so).
BOOL StartIst(CanDeviceContext* ctx) {
    // Suspended at first, so that the thread has its configured priority before it runs its first
    // instruction.
    HANDLE thread = CreateThread(nullptr, 0, CanIst, ctx, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) return FALSE;
    CeSetThreadPriority(thread, int(ctx->priority));
    ResumeThread(thread);
    while (WaitForSingleObject(ctx->istStarted, INFINITE) == WAIT_FAILED) Sleep(1);
    // CanIst writes istBound before it signals istStarted, so the value is final here. On failure
    // the thread's end is awaited too, because the caller then frees the context it was given.
    if (!ctx->istBound) {
        while (WaitForSingleObject(thread, INFINITE) == WAIT_FAILED) Sleep(1);
        CloseHandle(thread);
        return FALSE;
    }
    // Kept open for CAN_Deinit, which waits on it before releasing anything.
    ctx->istThread = thread;
    return TRUE;
}

}  // namespace

// Returns the context's address as the handle for the other entries, or 0 on failure. The
// controller is mapped, tested and configured before the interrupt thread starts, and each failure
// path frees what was built so far.
DWORD_PTR CAN_Init(LPCWSTR activeKey, LPCVOID) {
    // LPTR zeroes the block; the cleanup and the lazily created keyboard objects rely on null
    // meaning "not made yet".
    auto* ctx = static_cast<CanDeviceContext*>(LocalAlloc(LPTR, sizeof(CanDeviceContext)));
    if (ctx == nullptr) return 0;
    // The events and mutexes exist before anything can use them.
    if (!ReadSettings(ctx, activeKey) || !CreateObjects(ctx) || !CanMapController(ctx)) {
        FreeContext(ctx);
        return 0;
    }
    if (!CanTestRegisters(ctx)) {
        FreeContext(ctx);
        return 0;
    }
    // The rate and acceptance filter in use start from the registry defaults, which stay separate
    // so that control codes can change the current ones.
    ctx->bitRate = ctx->defaultBitRate;
    ctx->acceptCode = ctx->defaultAccept;
    ctx->acceptMask = ctx->defaultMask;
    ctx->jumpWidth = 3;
    ctx->clockDivider = 0;
    ctx->statusZero = 0;
    ctx->statusOne = 1;
    // The first power-up restores the saved timing: make it the default
    // rate's, never values that were never set.
    BOOL fromOverride;
    CanLoadBitTiming(ctx, ctx->bitRate, &fromOverride);
    CanPowerUp(reinterpret_cast<DWORD_PTR>(ctx));
    if (!StartIst(ctx)) {
        FreeContext(ctx);
        return 0;
    }
    CanQueueStatusFrame(ctx, 0);
    DropPendingFrames(ctx);
    ctx->inPowerHandler = 0;
    return reinterpret_cast<DWORD_PTR>(ctx);
}

BOOL CAN_Deinit(DWORD_PTR context) {
    auto* ctx = reinterpret_cast<CanDeviceContext*>(context);
    if (ctx == nullptr) return TRUE;
    // Both flags change under the lock that the interrupt thread takes when it reads them: running
    // ends its loop, open stops further queueing.
    CanLock(ctx);
    ctx->running = 0;
    ctx->open = 0;
    CanUnlock(ctx);
    // The thread waits on its event without a time limit, so it must be woken to see running
    // cleared. If the system interrupt can't be raised, the event is set directly.
    if (!SetInterruptEvent(ctx->sysIntr)) SetEvent(ctx->interruptEvent);
    while (WaitForSingleObject(ctx->istThread, INFINITE) == WAIT_FAILED) Sleep(1);
    CloseHandle(ctx->istThread);
    // Callers still inside the control codes are released and waited for.
    for (;;) {
        // cs[1] guards the count that CAN_IOControl raises on entry and lowers on exit; the
        // context may not be freed while it is above zero.
        EnterCriticalSection(&ctx->cs[1]);
        DWORD callers = ctx->callers;
        LeaveCriticalSection(&ctx->cs[1]);
        if (callers == 0) break;
        // Repeated on each round, since a caller may begin to wait after the previous release.
        // Sleep(0) then lets it run and leave.
        CanReleaseWaiters(ctx);
        Sleep(0);
    }
    FreeContext(ctx);
    return TRUE;
}

DWORD_PTR CAN_Open(DWORD_PTR context, DWORD, DWORD) {
    auto* ctx = reinterpret_cast<CanDeviceContext*>(context);
    if (ctx == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Test and set happen under one lock, so of two simultaneous opens one succeeds and the other
    // gets CAN_ERROR_ALREADY_OPEN.
    CanLock(ctx);
    bool already = ctx->open != 0;
    if (!already) ctx->open = 1;
    CanUnlock(ctx);
    if (already) {
        SetLastError(CAN_ERROR_ALREADY_OPEN);
        return 0;
    }
    SetLastError(0);
    CanPowerUp(context);
    // CanPowerUp has initialised the chip with inPowerHandler set; this second initialisation runs
    // with it clear.
    CanChipInit(ctx);
    CanQueueStatusFrame(ctx, 0);
    DropPendingFrames(ctx);
    SetLastError(0);
    return context;
}

BOOL CAN_Close(DWORD_PTR open) {
    auto* ctx = reinterpret_cast<CanDeviceContext*>(open);
    if (ctx == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Cleared before waiters are woken, so that frames arriving from now on are no longer queued
    // for the closed handle.
    CanLock(ctx);
    ctx->open = 0;
    CanUnlock(ctx);
    SetInterruptEvent(ctx->sysIntr);
    CanReleaseWaiters(ctx);
    // A configured keyboard needs the controller awake even when no application has the device
    // open.
    if (ctx->keyboardId == 0) CanSetSleep(ctx, TRUE);
    // rxWaiting is reset under the receive mutex, and the mutex is released only if this wait
    // obtained it.
    if (WaitForSingleObject(ctx->rxMutex, INFINITE) == WAIT_OBJECT_0) {
        ctx->rxWaiting = 0;
        ReleaseMutex(ctx->rxMutex);
    }
    SetLastError(0);
    return TRUE;
}

DWORD CanPowerUp(DWORD_PTR context) {
    auto* ctx = reinterpret_cast<CanDeviceContext*>(context);
    if (ctx == nullptr) return 0;
    // The controller leaves sleep before it is initialised; inPowerHandler is set just for that
    // initialisation, which tells it apart from one requested by open or a control code.
    CanSetSleep(ctx, FALSE);
    ctx->inPowerHandler = 1;
    DWORD result = CanChipInit(ctx);
    ctx->inPowerHandler = 0;
    return result;
}

void CAN_PowerUp(DWORD_PTR context) { CanPowerUp(context); }

void CAN_PowerDown(DWORD_PTR context) {
    auto* ctx = reinterpret_cast<CanDeviceContext*>(context);
    if (ctx != nullptr) CanSetSleep(ctx, TRUE);
}

// The stream transfers move no data and return 0; frames travel through CAN_IOControl.
DWORD CAN_Read(DWORD_PTR, LPVOID, DWORD) { return 0; }
DWORD CAN_Write(DWORD_PTR, LPCVOID, DWORD) { return 0; }
DWORD CAN_Seek(DWORD_PTR, LONG, DWORD) { return 0; }
