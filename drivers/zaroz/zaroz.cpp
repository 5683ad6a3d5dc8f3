// Zaroz: settings, the stream entries, initialisation and the power-fail
// thread with its phases.
#include "zaroz.h"

#include <atomic>

#include <board_io.h>
#include <pwrmgr.h>
#include <oal_ioctl.h>
#include <sysintr.h>

namespace {

constexpr DWORD kPinRequest = 0x01000500u;  // GPIO pin, rising edge
constexpr int kThreadPriority = 5;
constexpr DWORD kFinalSleepMs = 250;
constexpr DWORD kFinalPollUs = 2000;
constexpr DWORD kResetDelay = 1000;
constexpr DWORD kResetKind = 1;

// Whole 32-bit values: the stream entries re-read them while the thread
// runs, without a lock.
struct Settings {
    std::atomic<DWORD> pin{102};
    std::atomic<DWORD> suppressGlitch{500};
    std::atomic<DWORD> bufferTime{2000};
    std::atomic<DWORD> rebootWarm{0};
    std::atomic<DWORD> suspend{0};
    std::atomic<DWORD> displayOff{1};
    std::atomic<DWORD> setEventAtPhase{2};
};

struct Driver {
    Settings settings;
    PVOID gpio = nullptr;
    PVOID ost = nullptr;
    int pin = 102;  // fixed at initialisation
    DWORD sysIntr = 0;
    bool bound = false;
    HANDLE interrupt = nullptr;
    HANDLE stop = nullptr;
    HANDLE powerFail = nullptr;
    HANDLE thread = nullptr;
};

Driver g_driver;

// Queried into a local and stored whole, already in range: the thread reads
// these while the stream entries re-read them, and must never see a part of
// a value or one not yet corrected.
void ReadDword(HKEY key, LPCWSTR name, std::atomic<DWORD>& value, DWORD (*fix)(DWORD) = nullptr) {
    DWORD v = value.load();
    DWORD type = 0;
    DWORD size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        size != sizeof v)
        return;
    value.store(fix != nullptr ? fix(v) : v);
}

DWORD PinOf(DWORD v) { return v & 0x7F; }
DWORD EventPhaseOf(DWORD v) { return v < 1 || v > 4 ? 2 : v; }

void ReadSettings() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Zov_PF", 0, 0, &key) != ERROR_SUCCESS) return;
    Settings& s = g_driver.settings;
    ReadDword(key, u"PowerfailGPIO", s.pin, PinOf);
    ReadDword(key, u"SuppressGlitch", s.suppressGlitch);
    ReadDword(key, u"BufferTime", s.bufferTime);
    ReadDword(key, u"RebootWarm", s.rebootWarm);
    ReadDword(key, u"Suspend", s.suspend);
    ReadDword(key, u"DisplayOff", s.displayOff);
    ReadDword(key, u"SetEventAtPhase", s.setEventAtPhase, EventPhaseOf);
    RegCloseKey(key);
}

void SetPhase(DWORD phase) {
    SetEventData(g_driver.powerFail, phase);
    if (phase == 0 || phase >= g_driver.settings.setEventAtPhase.load()) SetEvent(g_driver.powerFail);
}

// Sleeps, or returns false at once when the driver is stopping.
bool Pause(DWORD ms) { return WaitForSingleObject(g_driver.stop, ms) == WAIT_TIMEOUT; }

bool Stopping() { return WaitForSingleObject(g_driver.stop, 0) != WAIT_TIMEOUT; }

void Display(DWORD request) {
    DWORD result = 0;
    KernelIoControl(IOCTL_BOARD_DISPLAY_POWER, &request, sizeof request, &result, sizeof result, nullptr);
}

bool PinHigh() { return GetGpioLevel(g_driver.gpio, g_driver.pin) != 0; }

// Ends a cycle. A cycle that found the pin already high skipped the wait, so
// the edge that began it may still sit in the event; the source stays masked
// until interrupt done, so whatever the event holds now is that edge, and
// the next phase 0 must not take it for a new pulse.
void Acknowledge() {
    ResetEvent(g_driver.interrupt);
    InterruptDone(g_driver.sysIntr);
}

// Phases 0 to 4; true when a confirmed failure without suspend goes on to
// the final stage, false when the driver stops.
bool WatchCycles() {
    Driver& d = g_driver;
    for (;;) {
        SetPhase(0);
        if (!PinHigh()) {
            HANDLE waits[2] = {d.stop, d.interrupt};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
        }
        SetPhase(1);
        if (!Pause(d.settings.suppressGlitch.load())) return false;
        if (!PinHigh()) {
            Acknowledge();
            continue;
        }
        SetPhase(2);
        if (d.settings.displayOff.load() & 1) Display(DISPLAY_POWER_OFF);
        SetPhase(3);
        if (!Pause(d.settings.bufferTime.load())) return false;
        SetPhase(4);
        if (d.settings.suspend.load() == 0) return true;
        PowerOffSystem();
        Acknowledge();
    }
}

// The supply failed for good: wait for the end, and reset the board should
// the supply come back first.
void FinalStage() {
    Driver& d = g_driver;
    SetGpioModeLocked(d.gpio, d.pin, 0, 1);
    PinHigh();
    PowerFailStage(2);
    if (d.settings.displayOff.load() & 3) Display(DISPLAY_POWER_ON);
    while (!Stopping()) {
        if (!PinHigh()) {
            SetPhase(5);
            if (!Pause(kFinalSleepMs)) return;
            if (d.settings.rebootWarm.load() == 0) {
                DWORD request[2] = {kResetDelay, kResetKind};
                KernelIoControl(IOCTL_BOARD_RESET_REQUEST, request, sizeof request, nullptr, 0, nullptr);
            } else {
                KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
            }
        }
        udelay(kFinalPollUs);
    }
}

DWORD PowerFailThread(LPVOID) {
    CeSetThreadPriority(GetCurrentThread(), kThreadPriority);
    if (WatchCycles()) FinalStage();
    return 0;
}

void CloseIf(HANDLE& h) {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
}

// Stops the thread and releases everything initialisation made.
void Release() {
    Driver& d = g_driver;
    if (d.thread != nullptr) {
        SetEvent(d.stop);
        WaitForSingleObject(d.thread, INFINITE);
        CloseIf(d.thread);
    }
    if (d.bound) InterruptDisable(d.sysIntr);
    d.bound = false;
    d.sysIntr = 0;
    CloseIf(d.interrupt);
    CloseIf(d.powerFail);
    CloseIf(d.stop);
    UnmapBoardRegs();
    d.gpio = nullptr;
    if (d.ost != nullptr) i2c_Close();  // releases the OS-timer window too
    d.ost = nullptr;
}

}  // namespace

extern "C" {

BOOL ZPF_DllEntry(HANDLE, DWORD, LPVOID) { return TRUE; }

DWORD_PTR ZPF_Init(LPCWSTR, LPCVOID) {
    Driver& d = g_driver;
    if (d.thread != nullptr) return 0;  // one power-fail pin, one instance
    // Each activation starts from the built-in defaults, as a fresh load does.
    d.settings.pin.store(102);
    d.settings.suppressGlitch.store(500);
    d.settings.bufferTime.store(2000);
    d.settings.rebootWarm.store(0);
    d.settings.suspend.store(0);
    d.settings.displayOff.store(1);
    d.settings.setEventAtPhase.store(2);
    ReadSettings();
    d.pin = int(d.settings.pin.load());
    d.gpio = MapGpioRegs();
    if (d.gpio == nullptr) return 0;
    d.ost = AllocOSTimer();
    SetGpioModeLocked(d.gpio, d.pin, 0, 1);
    DWORD source = DWORD(d.pin) | kPinRequest;
    DWORD sysIntr = 0;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &source, sizeof source, &sysIntr, sizeof sysIntr, nullptr)) {
        Release();
        return 0;
    }
    d.sysIntr = sysIntr;
    if (d.settings.suspend.load() != 0)
        KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &sysIntr, sizeof sysIntr, nullptr, 0, nullptr);
    d.interrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    d.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (d.interrupt == nullptr || d.stop == nullptr || !InterruptInitialize(sysIntr, d.interrupt, nullptr, 0)) {
        Release();
        return 0;
    }
    d.bound = true;
    // Automatic reset: a listener waits, reads the data and waits again, so
    // one listener sees each setting (a manual-reset event would spin it).
    d.powerFail = CreateEventW(nullptr, FALSE, FALSE, u"Power-Fail-Event");
    if (d.powerFail == nullptr) {
        Release();
        return 0;
    }
    d.thread = CreateThread(nullptr, 0, PowerFailThread, nullptr, 0, nullptr);
    if (d.thread == nullptr) {
        Release();
        return 0;
    }
    return 1;
}

BOOL ZPF_Deinit(DWORD_PTR) {
    Release();
    return 1;
}

DWORD_PTR ZPF_Open(DWORD_PTR, DWORD, DWORD) {
    ReadSettings();
    return 4;
}

BOOL ZPF_Close(DWORD_PTR) { return 1; }

DWORD ZPF_Read(DWORD_PTR, LPVOID, DWORD) {
    ReadSettings();
    return DWORD(-1);
}

DWORD ZPF_Write(DWORD_PTR, LPCVOID, DWORD) {
    ReadSettings();
    return DWORD(-1);
}

DWORD ZPF_Seek(DWORD_PTR, LONG, DWORD) { return DWORD(-1); }

BOOL ZPF_IOControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) {
    ReadSettings();
    return TRUE;
}

DWORD_PTR ZPF_PowerUp(DWORD_PTR context) { return context; }
DWORD ZPF_PowerDown(DWORD_PTR) { return 1; }
DWORD ZPF_PowerHandler(DWORD off) { return off; }

}  // extern "C"
