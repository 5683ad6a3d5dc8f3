// Faults on purpose: the one place that makes platform calls fail for a test.
// Every switch is off by default and costs one relaxed load when off.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::faults {

enum class Point : int {
    Alloc,            // LocalAlloc returns 0
    EventCreate,      // CreateEventW returns 0
    MutexCreate,      // CreateMutexW returns 0
    SemaphoreCreate,  // CreateSemaphoreW returns 0
    ThreadCreate,     // CreateThread returns 0
    Wait,             // WaitForSingle/MultipleObjects return WAIT_FAILED
    ReleaseMutex,     // ReleaseMutex fails
    RegOpen,          // RegOpenKeyExW / RegCreateKeyExW fail
    RegQuery,         // RegQueryValueExW fails
    KernelIoControl,  // KernelIoControl returns FALSE (ArmAddress: the control code)
    VirtualCopy,      // VirtualCopy fails
    InterruptInitialize,  // InterruptInitialize returns FALSE
    InterruptDone,        // InterruptDone leaves the interrupt masked
    InterruptDisable,     // InterruptDisable leaves the interrupt bound
    SetInterruptEvent,    // SetInterruptEvent returns FALSE
    PhysicalMap,      // a physical VirtualCopy holding an armed address fails (ArmAddress)
    TimeConversion,   // SystemTimeToFileTime fails
    CloseHandle,      // CloseHandle fails (the handle stays open)
    WsaStartup,       // WSAStartup fails
    SocketCreate,     // socket returns INVALID_SOCKET
    SocketBind,       // bind fails
    SocketAccept,     // accept fails
    TranslateBus,     // HalTranslateBusAddress / TransBusAddrToStatic fail
    MapIoSpace,       // MmMapIoSpace returns 0
    AllocPhysMem,     // AllocPhysMem returns 0
    GdiCreate,        // GetDC(NULL), CreateCompatibleDC or CreateDIBSection returns 0
    TrayAdd,          // Shell_NotifyIconW NIM_ADD fails
    MsgQueueCreate,   // CreateMsgQueue returns 0
    MsgQueueWrite,    // WriteMsgQueue fails with ERROR_TIMEOUT at once
    RamFileCreate,    // CreateFileForMappingW returns INVALID_HANDLE_VALUE
    MappingCreate,    // CreateFileMappingW returns 0
    MapView,          // MapViewOfFile returns 0
    MapPtr,           // MapPtrToProcess returns 0
    VolumeRegister,   // FSDMGR_RegisterVolume returns 0
    VolumeName,       // FSDMGR_GetVolumeName returns -1
    FsdHandle,        // FSDMGR_CreateFileHandle / FSDMGR_CreateSearchHandle refuse
    ThreadLibraryCalls,  // DisableThreadLibraryCalls fails (a module's DLL entry then fails)
    RegSet,           // RegSetValueExW fails
    RegFlush,         // RegFlushKey fails (nothing is saved)
    WindowCreate,     // CreateWindowExW returns 0
    DeviceOpen,       // CreateFileW of a device name fails before the driver's Open
    DeviceControl,    // DeviceIoControl of an armed control code fails (ArmAddress: the code)
    DeviceRead,       // ReadFile of a device file fails before the driver's Read
    Count
};

// After `skip` calls that pass, the next `times` calls at this point fail
// (times < 0: every call from then on).
void Arm(Point point, uint32_t skip = 0, int32_t times = 1);
void Disarm(Point point);
void DisarmAll();

// How many calls have failed at this point since it was armed, and of them
// those made on another thread than the one that armed it (a background
// thread of the system met the fault, not the call under test).
uint32_t Hits(Point point);
uint32_t HitsOnOtherThreads(Point point);

namespace detail {
// Per point, read inline on every call: whether the count switch is armed,
// whether address switches are armed.
extern std::atomic<bool> g_armed[static_cast<int>(Point::Count)];
extern std::atomic<bool> g_hasAddresses[static_cast<int>(Point::Count)];
bool ArmedShouldFail(Point point);
bool AddressesShouldFail(Point point, uint32_t first, uint32_t length);
}  // namespace detail

// Called by the platform at each point: true when this call must fail.
inline bool ShouldFail(Point point) {
    return detail::g_armed[static_cast<int>(point)].load(std::memory_order_relaxed) && detail::ArmedShouldFail(point);
}

// Address switches: every call at the point whose range holds the address
// fails until the point is disarmed.
void ArmAddress(Point point, uint32_t address);
// Whether [first, first + length) holds an armed address; the range wraps at 4 GB.
inline bool ShouldFailRange(Point point, uint32_t first, uint32_t length) {
    return detail::g_hasAddresses[static_cast<int>(point)].load(std::memory_order_relaxed) &&
           detail::AddressesShouldFail(point, first, length);
}

}  // namespace platform::faults
