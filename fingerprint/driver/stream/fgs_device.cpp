// Init and Deinit of "FGS1:": the settings, the hardware, the chip, the
// shared frame memory and the capture thread; and the driver's debug zones.
#include "fgs_device.h"

#include <ddkreg.h>
#include <sysintr.h>

#include <cstring>
#include <new>

#include "fgs_queue.h"
#include "object_names.h"

namespace {

// The module's debug zones; the driver prints nothing.
struct DebugZones {
    const char16_t* module;
    const char16_t* zones[16];
    DWORD mask;
};
// Mask 0x7F has bits 0 to 6 set, one for each of the seven named zones, Errors to Activity; the
// nine empty names have their bits clear.
[[maybe_unused]] const DebugZones dpCurSettings = {
    u"FgsDev",
    {u"Errors", u"Warnings", u"Init", u"Function", u"Ioctl", u"Device", u"Activity", u"", u"", u"", u"", u"", u"",
     u"", u"", u""},
    0x7F};

// The one device record. A nonzero `instance` marks it as taken, which is what FGS_Init and
// FGS_Deinit test.
SensorDevice g_device{};
// Raised by FGS_Init and lowered by Release. As a second Init is refused before the increment, the
// number is 1 on every successful start, and the object names built from it stay the same.
DWORD g_instances = 0;

constexpr DWORD kNameBytes = 32;
constexpr DWORD kNavigationMinimum = 100;

// Leaves `*out` untouched on failure, so callers pick their default from the result. A value of
// another type or size counts as missing.
bool ReadDword(HKEY key, const char16_t* name, DWORD* out) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
        return false;
    *out = v;
    return true;
}

// `Name` of the active key: a string of at most 32 bytes.
bool ReadName(HKEY active) {
    // The text itself is dropped; the read only checks it. A value over 32 bytes does not fit the
    // buffer, so the query fails and so does Init.
    BYTE name[kNameBytes];
    DWORD size = sizeof name, type = 0;
    return RegQueryValueExW(active, u"Name", nullptr, &type, name, &size) == ERROR_SUCCESS && type == REG_SZ;
}

// The device key the active key names in "Key".
HKEY OpenDeviceKey(HKEY active) {
    WCHAR path[260] = {};
    // One unit is held back from the size, so the zeroed last element still ends the path when the
    // registry string comes without a terminator.
    DWORD size = sizeof(path) - sizeof(WCHAR), type = 0;
    if (RegQueryValueExW(active, u"Key", nullptr, &type, reinterpret_cast<BYTE*>(path), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return nullptr;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

bool ReadSettings(SensorDevice* d, HKEY deviceKey) {
    SensorBoard& board = TheSensorBoard();
    DWORD v = 0;
    d->navigationDelay = ReadDword(deviceKey, u"NaviEnableDelayMS", &v) ? v : 0;
    // Zero stays zero; any other delay is raised to at least 100, so 40 becomes 100 and 250 stays.
    if (d->navigationDelay != 0 && d->navigationDelay < kNavigationMinimum) d->navigationDelay = kNavigationMinimum;
    d->hardware->arrayIndex = ReadDword(deviceKey, u"DeviceArrayIndex", &v) ? v : 0;
    board.pausePowerOn = ReadDword(deviceKey, u"PausePowerOn", &v) ? v : 10;
    // The only number without a default: if it is absent, Init fails.
    if (!ReadDword(deviceKey, u"PausePowerOff", &v)) return false;
    board.pausePowerOff = v;
    // Only the low byte counts: 0x10D gives 13, the same as the default.
    board.powerGpio = (ReadDword(deviceKey, u"PowerGpio", &v) ? v : 13) & 0xFF;
    DDKWINDOWINFO info{};
    info.cbSize = sizeof info;
    // Exactly one memory window is accepted, since its base and length become the SSP register
    // window that FGS_Init maps.
    if (DDKReg_GetWindowInfo(deviceKey, &info) != ERROR_SUCCESS || info.dwNumMemWindows != 1) return false;
    d->hardware->interfaceType = info.dwInterfaceType;
    d->hardware->sspBase = info.memWindows[0].dwBase;
    d->hardware->sspLength = info.memWindows[0].dwLen;
    return true;
}

// Takes the pointer's address so that it can clear it; a window that was never mapped, or is
// already unmapped, is skipped.
void Unmap(volatile BYTE** window, DWORD length) {
    if (*window != nullptr) MmUnmapIoSpace(const_cast<BYTE*>(*window), length);
    *window = nullptr;
}

// Everything Init made, in reverse; each step only when it was reached. The
// record is freed last.
void Release(SensorDevice* d) {
    // The flag must be set before the event, because the thread tests it just after waking. The
    // wait also covers the worker, which the capture thread ends before it returns, so neither
    // uses the chip, the link or the registers freed below.
    if (d->captureThread != nullptr) {
        d->stopCapture = 1;
        if (d->dmaEvent != nullptr) SetEvent(d->dmaEvent);
        WaitForSingleObject(d->captureThread, INFINITE);
        CloseHandle(d->captureThread);
        d->captureThread = nullptr;
    }
    SensorBoard& board = TheSensorBoard();
    SensorHardware* hw = d->hardware;
    if (hw != nullptr) {
        if (hw->sspRegisters != nullptr) {
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(hw->sspRegisters + kSscr0), kSscr0Off);
            EnterCriticalSection(&d->lock);
            SensorPowerOff(d);
            LeaveCriticalSection(&d->lock);
        }
        if (board.clock != nullptr && hw->sspRegisters != nullptr) {
            // The clock enable bit follows from the port's base address. The read-modify-write
            // below keeps the clocks of the other units running.
            const DWORD bit = hw->sspBase == kSsp1Base ? 0x800000u : hw->sspBase == kSsp2Base ? 0x8u : 0x10u;
            auto* cken = reinterpret_cast<volatile ULONG*>(board.clock + 4);
            WRITE_REGISTER_ULONG(cken, READ_REGISTER_ULONG(cken) & ~bit);
        }
    }
    // The chip was built on the link, so it goes before the link does.
    delete d->chip;
    d->chip = nullptr;
    if (hw != nullptr) ReleaseCaptureDma(d);
    if (d->view != nullptr) UnmapViewOfFile(d->view);
    d->view = nullptr;
    if (d->mapping != nullptr) CloseHandle(d->mapping);
    d->mapping = nullptr;
    if (d->mappingFile != nullptr && d->mappingFile != INVALID_HANDLE_VALUE) CloseHandle(d->mappingFile);
    d->mappingFile = nullptr;
    if (d->memoryEvent != nullptr) CloseHandle(d->memoryEvent);
    d->memoryEvent = nullptr;
    if (d->captureReady != nullptr) CloseHandle(d->captureReady);
    d->captureReady = nullptr;
    delete d->link;
    d->link = nullptr;
    // The windows are unmapped only now, after the last register access above; the lengths come
    // from `hw`, which must therefore outlive this call.
    if (hw != nullptr) Unmap(&hw->sspRegisters, hw->sspLength);
    Unmap(&board.gpio, kGpioWindowLength);
    Unmap(&board.clock, kClockWindowLength);
    Unmap(&board.dma, kDmaWindowLength);
    if (hw != nullptr) LocalFree(hw);
    d->hardware = nullptr;
    DeleteCriticalSection(&d->lock);
    // From here on FGS_Init may take the record again and a second FGS_Deinit is refused.
    d->instance = 0;
    g_instances--;
}

}  // namespace

SensorDevice* TheSensorDevice() { return &g_device; }

// Power-cycles the sensor, asks for its register dump and decodes the chip id from it. Without a
// DMA event or a reply within 1500 ms the id is 0 and the dump all zeros. The two sleeps alone
// take two seconds, and the lock is not held during them. Must run before the capture thread
// exists, as both use the same DMA pages.
DWORD DetectSensorChip(SensorDevice* d, BYTE (&dump)[kProbeBlockBytes]) {
    std::memset(dump, 0, sizeof dump);
    SensorProbe probe(d->link);
    d->powerState = kPowerD4;
    ConfigureSspPins(d->hardware);
    EnterCriticalSection(&d->lock);
    SensorPowerOff(d);
    LeaveCriticalSection(&d->lock);
    Sleep(1000);
    EnterCriticalSection(&d->lock);
    SensorPowerOn(d);
    LeaveCriticalSection(&d->lock);
    Sleep(1000);
    DWORD id = 0;
    // DMA is armed before the request goes out, or the start of the reply could be missed.
    HANDLE event = StartDmaCapture(d, kProbeBlockBytes, 1);
    if (event != nullptr) {
        probe.RequestRegisterDump();
        if (WaitForSingleObject(event, 1500) == WAIT_OBJECT_0) {
            // Block data starts 16 bytes into a page, the same offset TakeCompletedPage adds.
            std::memcpy(dump, d->hardware->captureMemory + 16, sizeof dump);
            id = probe.DecodeChipId(dump, sizeof dump);
        }
        // The rest of the dump would spill into the other page.
        StartDmaCapture(d, 0, 1);
        // Needed after a timeout as well as a reply: the interrupt stays masked until it is
        // acknowledged, and the capture thread depends on it later.
        InterruptDone(TheSensorBoard().dmaSysIntr);
    }
    EnterCriticalSection(&d->lock);
    SensorPowerOff(d);
    LeaveCriticalSection(&d->lock);
    return id;
}

// Builds the device in stages chained through `ok`: a failed stage skips the rest and ends in the
// single Release call. The result is the record's address, which FGS_Deinit expects back; 0 means
// failure.
DWORD_PTR FGS_Init(LPCWSTR activeKey, LPCVOID) {
    HKEY active = nullptr;
    if (activeKey == nullptr || RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, KEY_READ, &active) != ERROR_SUCCESS)
        return 0;
    const bool named = ReadName(active);
    HKEY deviceKey = named ? OpenDeviceKey(active) : nullptr;
    RegCloseKey(active);
    if (!named || deviceKey == nullptr) {
        if (deviceKey != nullptr) RegCloseKey(deviceKey);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SensorDevice* d = &g_device;
    // Tested before the record is reset below, which would wipe the handles of a running device.
    if (d->instance != 0) {
        RegCloseKey(deviceKey);
        SetLastError(ERROR_BUSY);
        return 0;
    }
    *d = SensorDevice{};
    // Has to come before any path to Release, which deletes the lock unconditionally.
    InitializeCriticalSection(&d->lock);
    d->instance = ++g_instances;
    // The zero left by the reset would pass for a real channel, since TakeCompletedPage accepts
    // numbers below 32.
    d->dmaChannel = kNoDmaChannel;
    d->powerState = kPowerD4;

    SensorBoard& board = TheSensorBoard();
    bool ok = false;
    // Zero-filled, so Release can tell from null pointers what was never mapped.
    d->hardware = static_cast<SensorHardware*>(LocalAlloc(LPTR, sizeof(SensorHardware)));
    if (d->hardware != nullptr) {
        SensorHardware* hw = d->hardware;
        board.gpio = static_cast<volatile BYTE*>(
            MapRegisterWindow(Internal, kGpioPhysicalBase, kGpioWindowLength, &hw->gpioStatic));
        board.clock = static_cast<volatile BYTE*>(
            MapRegisterWindow(Internal, kClockPhysicalBase, kClockWindowLength, &hw->clockStatic));
        // ReadSettings also fills in the interface type, base and length that the next mapping
        // uses.
        ok = board.gpio != nullptr && board.clock != nullptr && ReadSettings(d, deviceKey);
        if (ok) {
            hw->sspRegisters =
                static_cast<volatile BYTE*>(MapRegisterWindow(hw->interfaceType, hw->sspBase, hw->sspLength, nullptr));
            ok = hw->sspRegisters != nullptr;
        }
    }
    RegCloseKey(deviceKey);
    if (ok) {
        d->link = new (std::nothrow) HostLink(d);
        ok = d->link != nullptr && SetupCaptureDma(d);
    }
    BYTE dump[kProbeBlockBytes];
    if (ok) {
        d->chipId = DetectSensorChip(d, dump);
        // An id of 0 is passed on too; it is a null chip that fails Init.
        d->chip = CreateDeviceChip(d->chipId, d->link);
        ok = d->chip != nullptr;
    }
    if (ok) {
        d->chip->TakeIdentity(dump, sizeof dump);
        d->sharedSize = kSharedFrameBytes;
        d->chip->SetSharedSize(d->sharedSize);
        // Comes before the thread starts, because SensorCaptureThread opens the mapping by this
        // name and size.
        ok = CreateSharedFrameMemory(d);
    }
    if (ok) {
        d->stopCapture = 0;
        d->captureReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (d->captureReady != nullptr)
            d->captureThread = CreateThread(nullptr, 0, SensorCaptureThread, d, 0, &d->captureThreadId);
        ok = d->captureThread != nullptr;
    }
    if (ok) {
        CeSetThreadPriority(d->captureThread, kCaptureThreadPriority);
        // Calls may post as soon as Init returns: the capture thread must have
        // its view and the worker queue by then, or have given up.
        HANDLE waits[2] = {d->captureReady, d->captureThread};
        // Index 0 is the ready event. If the thread gives up first, the wait returns index 1 and
        // Init fails.
        ok = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
    }
    if (!ok) {
        Release(d);
        // Set after Release, whose own calls could overwrite the error.
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    return reinterpret_cast<DWORD_PTR>(d);
}

BOOL FGS_Deinit(DWORD_PTR context) {
    SensorDevice* d = reinterpret_cast<SensorDevice*>(context);
    if (d != &g_device || d->instance == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Release(d);
    return TRUE;
}

// Creates the event, the file, the mapping and the view, each only if the one before succeeded. On
// failure it closes what it made and clears the handles, so that Release does not close them
// again.
BOOL CreateSharedFrameMemory(SensorDevice* d) {
    WCHAR eventName[32];
    FormatObjectName(u"FGS_", d->instance, u"_MEM_EVENT", eventName, 32);
    FormatObjectName(u"MFN_", d->instance, u"_ORV", d->fileName, 16);
    FormatObjectName(u"MSN_", d->instance, u"_ORV", d->mappingName, 16);
    d->memoryEvent = CreateEventW(nullptr, FALSE, FALSE, eventName);
    if (d->memoryEvent != nullptr) {
        d->mappingFile = CreateFileForMappingW(d->fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                               OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_RANDOM_ACCESS, nullptr);
        // Turned into null so that the tests below need only one failure value.
        if (d->mappingFile == INVALID_HANDLE_VALUE) d->mappingFile = nullptr;
    }
    if (d->mappingFile != nullptr)
        d->mapping = CreateFileMappingW(d->mappingFile, nullptr, PAGE_READWRITE, 0, d->sharedSize, d->mappingName);
    if (d->mapping != nullptr)
        d->view = static_cast<BYTE*>(MapViewOfFile(d->mapping, FILE_MAP_WRITE, 0, 0, d->sharedSize));
    // A null view stands for a failure at any earlier step.
    if (d->view == nullptr) {
        if (d->mapping != nullptr) CloseHandle(d->mapping);
        if (d->mappingFile != nullptr) CloseHandle(d->mappingFile);
        if (d->memoryEvent != nullptr) CloseHandle(d->memoryEvent);
        d->mapping = d->mappingFile = d->memoryEvent = nullptr;
        return FALSE;
    }
    // While this flag is nonzero the capture thread posts pages with a null view and size 0, so no
    // frame reaches the shared memory through those messages.
    InterlockedExchange(&d->frameFlag, 1);
    return TRUE;
}

// Thread notifications mean nothing to the driver.
BOOL DllEntry(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}

// Windows CE calls these two where blocking is not allowed, so code added here must not wait or
// take the device lock.
void FGS_PowerUp(DWORD_PTR) {}
void FGS_PowerDown(DWORD_PTR) {}
