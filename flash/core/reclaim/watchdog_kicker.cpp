// The format-time watchdog kicker thread.
#include "watchdog_kicker.h"

#include <board_io.h>

#include "fs_thread.h"

// Drives a GPIO pin from a background thread, one pulse per period, while a format runs. Start
// reads pin, interval and timeout from the registry into the caller's struct and launches the
// thread, which reads that same struct, so it must stay in place until Stop. The stop event
// doubles as the thread's timer: each half period is a timed wait on it.
static const WCHAR kRomvolKey[] = u"\\Drivers\\Builtin\\Romvol";

// A DWORD value; anything else (missing, another type, another size) leaves
// the caller's default.
static bool ReadDword(HKEY key, LPCWSTR name, DWORD* value) {
    BYTE buffer[256];
    DWORD type = REG_NONE, size = sizeof(buffer);
    if (RegQueryValueExW(key, name, nullptr, &type, buffer, &size) != ERROR_SUCCESS) return false;
    if (type != REG_DWORD || size != sizeof(DWORD)) return false;
    *value = DWORD(buffer[0]) | DWORD(buffer[1]) << 8 | DWORD(buffer[2]) << 16 |
             DWORD(buffer[3]) << 24;
    return true;
}

static void ReleaseGpioWindow(PVOID window) {
    // MEM_RELEASE needs the start of the reservation, so the offset within the 4 KB page is masked
    // off: 0x12345678 becomes 0x12345000.
    auto base = reinterpret_cast<ULONG_PTR>(window) & ~ULONG_PTR(0xFFF);
    VirtualFree(reinterpret_cast<PVOID>(base), 0, MEM_RELEASE);
}

// Waits one half period; false when the format has ended.
static bool HalfPeriod(const WatchdogKicker* k) {
    // A failed wait also gives false, which ends the pulses rather than letting them run without
    // delay.
    return WaitForSingleObject(k->stopEvent, k->intervalMs) == WAIT_TIMEOUT;
}

static DWORD WatchdogKickerThread(LPVOID param) {
    const auto* k = static_cast<const WatchdogKicker*>(param);
    PVOID regs = VirtualAllocCopy(WATCHDOG_GPIO_WINDOW_SIZE, "[XQOR] VirtualAllocCopy failed GPIOReg",
                                  WATCHDOG_GPIO_ADDRESS);
    if (regs == nullptr) return 0;
    SetGpioModeLocked(regs, k->pin, 1, 0);
    // floor(timeout / (2 x interval)) periods, fewer when the format ends first.
    unsigned long long periods =
        k->timeoutMs < 0 ? 0 : (unsigned long long)k->timeoutMs / (2ull * k->intervalMs);
    // A timeout of 10500 with an interval of 1000 gives 10500 / 2000 = 5 pulses; a negative
    // timeout gives none.
    for (unsigned long long p = 0; p < periods; p++) {
        if (!HalfPeriod(k)) break;
        SetGpioLevel(regs, k->pin, 1);
        bool going = HalfPeriod(k);
        // Runs before the stop check, so a stop during the high half still leaves the pin low.
        SetGpioLevel(regs, k->pin, 0);
        if (!going) break;
    }
    ReleaseGpioWindow(regs);
    return 0;
}

void StartWatchdogKicker(WatchdogKicker* kicker) {
    *kicker = WatchdogKicker{nullptr, nullptr, 0, WATCHDOG_DEFAULT_INTERVAL_MS, -1};
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRomvolKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD gpio = 0, interval = WATCHDOG_DEFAULT_INTERVAL_MS, timeout = 0xFFFFFFFFu;
    bool kick = ReadDword(key, u"WatchdogGPIO", &gpio);
    ReadDword(key, u"WatchdogInterval", &interval);
    ReadDword(key, u"WatchdogTimeout", &timeout);
    RegCloseKey(key);
    if (!kick) return;
    // Only the low byte counts: 0x105 selects pin 5.
    kicker->pin = int(gpio & 0xFFu);
    // A half period of 0 would toggle as fast as the thread runs.
    kicker->intervalMs = interval != 0 ? interval : WATCHDOG_DEFAULT_INTERVAL_MS;
    kicker->timeoutMs = LONG(timeout);
    // Manual reset keeps the event signalled, so a stop set between two waits is not lost.
    kicker->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (kicker->stopEvent == nullptr) return;
    if (!StartFsThread(&kicker->thread, WatchdogKickerThread, kicker)) {
        kicker->thread = nullptr;
        CloseHandle(kicker->stopEvent);
        kicker->stopEvent = nullptr;
        return;
    }
    CeSetThreadPriority(kicker->thread, WATCHDOG_KICKER_PRIORITY);
}

// Accepts a kicker whose start gave up early, and a repeated call, because null handles are
// skipped. The event is closed last, as the thread waits on it.
void StopWatchdogKicker(WatchdogKicker* kicker) {
    if (kicker->thread != nullptr) {
        SetEvent(kicker->stopEvent);
        StopFsThread(kicker->thread);
        kicker->thread = nullptr;
    }
    if (kicker->stopEvent != nullptr) CloseHandle(kicker->stopEvent);
    kicker->stopEvent = nullptr;
}
