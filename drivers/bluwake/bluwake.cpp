// Bluwake: settings, the power handler, the stream entries and the thread
// that has the Bluetooth stack stop and start its card.
#include "bluwake.h"

#include <board_io.h>
#include <ceddk.h>
#include <sysintr.h>

namespace {

constexpr DWORD kSysIntr = 40;  // the software interrupt that wakes the thread
constexpr int kThreadPriority = 100;
// Limits for the two answers PowerThread waits for, after the stop request and after acting on its
// answer. One round can thus spend up to 8 seconds waiting.
constexpr DWORD kStopAnswerMs = 5000;
constexpr DWORD kStartAnswerMs = 3000;
constexpr DWORD kStartCard = 0x01040004u;
constexpr DWORD kStopCard = 0x01040008u;
// Tested in the data of the "Bluetooth_Status" event, not sent to the stack as codes.
constexpr DWORD kStartBit = 0x80000000u;
constexpr DWORD kStopBit = 0x40000000u;

// State shared by the stream entries, the power handler and the thread. A zero address or pin
// means not configured, and a null pointer or handle means not mapped or not open, which the
// helpers test before use.
struct Driver {
    DWORD latchAddress = 0;
    BYTE powerMask = 0, resetMask = 0, resetPin = 0;
    volatile UCHAR* latch = nullptr;
    PVOID gpio = nullptr;
    HANDLE stop = nullptr;
    HANDLE status = nullptr;
    HANDLE interrupt = nullptr;
    HANDLE thread = nullptr;
};

Driver g_driver;

// A REG_DWORD gives its low byte; a 1-byte REG_BINARY is taken as it is.
bool ReadByteSetting(HKEY key, LPCWSTR name, BYTE* value) {
    // Zeroed first, so a one-byte value leaves the upper bytes 0 and the low byte is the value
    // itself.
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        size == 0 || size > sizeof v)
        return false;
    *value = BYTE(v & 0xFF);
    return true;
}

// A value that is absent or unusable leaves its field at the zero set by PWR_Init. FALSE means
// that the key itself could not be opened.
bool ReadSettings() {
    Driver& d = g_driver;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Software\\Microsoft\\Bluetooth\\bcsp", 0, 0, &key) != ERROR_SUCCESS)
        return false;
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(key, u"Pwr_Rst_Address", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) ==
            ERROR_SUCCESS &&
        size == sizeof v)
        d.latchAddress = v;
    ReadByteSetting(key, u"Power_Mask", &d.powerMask);
    ReadByteSetting(key, u"Reset_Mask", &d.resetMask);
    ReadByteSetting(key, u"ResetPin", &d.resetPin);
    RegCloseKey(key);
    return true;
}

// Does nothing without a mapped latch, so the power handler can call it whatever the settings
// gave.
void WriteLatch(BYTE value) {
    if (g_driver.latch != nullptr) WRITE_REGISTER_UCHAR(g_driver.latch, value);
}

void SetPin(int level) {
    if (g_driver.gpio != nullptr) SetGpioLevel(g_driver.gpio, g_driver.resetPin, level);
}

// Nothing is returned: a failed open or call shows up in PowerThread as a missing answer, which
// its time-outs handle.
void CallStack(DWORD code) {
    HANDLE h = CreateFileW(u"BTD0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    static const WCHAR card[] = u"card";
    // The size counts the terminating zero: 5 characters of 2 bytes, 10 bytes.
    DeviceIoControl(h, code, const_cast<WCHAR*>(card), sizeof card, nullptr, 0, nullptr, nullptr);
    CloseHandle(h);
}

// Waits for "Bluetooth_Status"; 1 set, 0 timed out, -1 stopping or failed.
int WaitStatus(DWORD ms) {
    // The stop event comes first because the lowest signalled index is reported, so unloading wins
    // over a status that is set at the same time.
    HANDLE waits[2] = {g_driver.stop, g_driver.status};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, ms);
    if (r == WAIT_OBJECT_0 + 1) return 1;
    return r == WAIT_TIMEOUT ? 0 : -1;
}

// The start bit wins if both are set; with neither, the stack is not called.
void Act(DWORD data) {
    if (data & kStartBit)
        CallStack(kStartCard);
    else if (data & kStopBit)
        CallStack(kStopCard);
}

// Each resume runs one round: ask the stack to stop its card, do what its answer asks for, then
// wait for a second answer and act on that too. A missing answer leads to a start request. The
// stop event ends the thread at whichever wait it has reached.
DWORD PowerThread(LPVOID) {
    Driver& d = g_driver;
    HANDLE waits[2] = {d.stop, d.interrupt};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
        // Acknowledged before the slow exchange with the stack. The event resets itself, so
        // further resumes during a round merge into one more round.
        InterruptDone(kSysIntr);
        // Data counts only with a setting: what an earlier one left says nothing.
        int pending = WaitStatus(0);
        if (pending < 0) return 0;
        // The stack has already asked for a start, so this round ends without a stop request. A
        // pending status without the start bit is consumed and dropped.
        if (pending == 1 && (GetEventData(d.status) & kStartBit)) continue;
        CallStack(kStopCard);
        int answer = WaitStatus(kStopAnswerMs);
        if (answer < 0) return 0;
        if (answer == 0) {
            // No answer: the card must not stay off until the next boot.
            CallStack(kStartCard);
            continue;
        }
        Act(GetEventData(d.status));
        answer = WaitStatus(kStartAnswerMs);
        if (answer < 0) return 0;
        if (answer == 0)
            CallStack(kStartCard);
        else
            Act(GetEventData(d.status));
    }
}

void CloseIf(HANDLE& h) {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
}

}  // namespace

extern "C" {

BOOL PWR_DllEntry(HANDLE, DWORD, LPVOID) { return TRUE; }

// Returns 0 while a thread is already running, since all state is global. Otherwise it returns 1,
// even if the settings or the thread are unavailable.
DWORD_PTR PWR_Init(LPCWSTR, LPCVOID) {
    Driver& d = g_driver;
    if (d.thread != nullptr) return 0;
    d = Driver{};
    if (ReadSettings()) {
        if (d.latchAddress != 0)
            d.latch = static_cast<volatile UCHAR*>(VirtualAllocCopy(1, "Bluetooth latch", d.latchAddress));
        if (d.resetPin != 0) d.gpio = MapGpioRegs();
    }
    // Manual reset, so the request stays visible to whichever wait the thread reaches next. The
    // other two events reset themselves and wake one wait per signal.
    d.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    d.status = CreateEventW(nullptr, FALSE, FALSE, u"Bluetooth_Status");
    d.interrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The event is bound to the interrupt before the thread starts waiting on it; if the thread
    // cannot be created, the binding is undone.
    if (d.stop != nullptr && d.status != nullptr && d.interrupt != nullptr &&
        InterruptInitialize(kSysIntr, d.interrupt, nullptr, 0)) {
        d.thread = CreateThread(nullptr, 0, PowerThread, nullptr, 0, nullptr);
        if (d.thread != nullptr) CeSetThreadPriority(d.thread, kThreadPriority);
        else InterruptDisable(kSysIntr);
    }
    if (d.thread == nullptr) {
        // Without the thread the power handler still drives the module.
        CloseIf(d.interrupt);
        CloseIf(d.status);
        CloseIf(d.stop);
    }
    return 1;
}

BOOL PWR_Deinit(DWORD_PTR) {
    Driver& d = g_driver;
    if (d.thread != nullptr) {
        SetEvent(d.stop);
        // The thread uses the event handles until it returns, so they are closed only after this
        // wait.
        WaitForSingleObject(d.thread, INFINITE);
        CloseIf(d.thread);
        InterruptDisable(kSysIntr);
    }
    CloseIf(d.interrupt);
    CloseIf(d.status);
    CloseIf(d.stop);
    if (d.latch != nullptr) {
        // MEM_RELEASE needs the start of the region, while the mapped pointer may lie inside a
        // page: 0x00051234 becomes 0x00051000.
        auto base = reinterpret_cast<ULONG_PTR>(d.latch) & ~ULONG_PTR(0xFFF);
        VirtualFree(reinterpret_cast<PVOID>(base), 0, MEM_RELEASE);
    }
    d.latch = nullptr;
    UnmapBoardRegs();
    d.gpio = nullptr;
    return 1;
}

// With powerMask 0x01 and resetMask 0x02, switching off writes 0x02; switching on writes 0x03,
// holds reset for 8 ms, then writes 0x01 and drops the pin. Power is therefore applied while reset
// is still active.
void PWR_PowerHandler(BOOL off) {
    Driver& d = g_driver;
    if (off) {
        WriteLatch(d.resetMask);
        SetPin(1);
        return;
    }
    SetPin(1);
    WriteLatch(BYTE(d.powerMask | d.resetMask));
    DelayLoopMs(8);  // no sleeping in the power handler
    WriteLatch(d.powerMask);
    SetPin(0);
    // The stack cannot be called from here, so the exchange is left to PowerThread.
    SetInterruptEvent(kSysIntr);
}

void PWR_PowerDown(DWORD_PTR) { PWR_PowerHandler(TRUE); }
void PWR_PowerUp(DWORD_PTR) { PWR_PowerHandler(FALSE); }

// Any nonzero value makes the open succeed; no state is kept per open.
DWORD_PTR PWR_Open(DWORD_PTR, DWORD, DWORD) { return 255; }
BOOL PWR_Close(DWORD_PTR) { return 1; }
DWORD PWR_Read(DWORD_PTR, LPVOID, DWORD) { return 0; }
// Claims every byte as written and discards the data.
DWORD PWR_Write(DWORD_PTR, LPCVOID, DWORD bytes) { return bytes; }
DWORD PWR_Seek(DWORD_PTR, LONG, DWORD) { return DWORD(-1); }
BOOL PWR_IOControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) { return FALSE; }

}  // extern "C"
