// The board: its one GPIO controller, OS timer and I2C unit, attached to the
// bus at their kernel addresses, and the reset that powers them on again.
#include <atomic>
#include <cstring>
#include <mutex>

#include <oal_ioctl.h>

#include "board.h"
#include "can_internal.h"
#include "platform/board_models.h"
#include "platform/board_profile.h"
#include "platform/kernel_ioctl.h"
#include "platform/system.h"

namespace platform::hw {
namespace {

struct Board {
    GpioModel gpio;
    OsTimerModel timer;
    I2cUnitModel i2c;
    MemoryPageModel globals;
    CanControllerModel can;
    CanBus canBus;
};

// Builds the models on first use without attaching them. EnsureBoard relies on this and calls it
// directly, since accessors such as Gpio would re-enter its call_once.
Board& TheBoard() {
    static Board* board = [] {
        auto* b = new Board;  // never destroyed: windows may be reached at exit
        b->gpio.PowerOn();
        b->timer.PowerOn();
        b->i2c.PowerOn();
        b->globals.PowerOn();
        b->can.ConnectGpio(b->gpio, kCanBoardPin);
        b->canBus.Join(&b->can);
        return b;
    }();
    return *board;
}

std::once_flag attached;
std::atomic<uint32_t> cpuId{kDefaultCpuId};

// Fails with ERROR_INSUFFICIENT_BUFFER when out is null or smaller than a DWORD; the returned
// count is optional.
BOOL ServeCpuId(LPVOID, DWORD, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (out == nullptr || outSize < sizeof(DWORD)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    DWORD id = cpuId.load(std::memory_order_relaxed);
    std::memcpy(out, &id, sizeof id);
    if (returned != nullptr) *returned = sizeof id;
    return TRUE;
}

// Attaches only what is not at its address already, so it serves both the first start and
// ResetBoard, which may find some windows gone.
void AttachMissing(Board& b) {
    if (!IsAttached(&b.gpio, kGpioBase)) Attach(kGpioBase, kGpioSize, &b.gpio);
    if (!IsAttached(&b.timer, kOsTimerBase)) Attach(kOsTimerBase, kOsTimerSize, &b.timer);
    if (!IsAttached(&b.i2c, kI2cBase)) Attach(kI2cBase, kI2cSize, &b.i2c);
    if (!IsAttached(&b.globals, kDriverGlobalsBase)) Attach(kDriverGlobalsBase, kDriverGlobalsSize, &b.globals);
    if (!IsAttached(&b.can, kCanBase)) Attach(kCanBase, kCanWindow, &b.can);
}

// The reboot is noted before the board is restarted, and the system is told only when the restart
// has returned.
BOOL ServeReboot(LPVOID, DWORD, LPVOID, DWORD, LPDWORD) {
    NoteReboot();
    RestartBoard();
    system::BoardWasReset();
    return TRUE;
}

void RegisterCodes() {
    kernel::RegisterIoControl(IOCTL_OAL_READ_CPU_ID, ServeCpuId);
    kernel::RegisterIoControl(IOCTL_HAL_REBOOT, ServeReboot);
}

}  // namespace

// The accessors below call this first, so the board appears on the bus at its first use, from
// whichever thread. The others wait in call_once until the setup has finished.
void EnsureBoard() {
    std::call_once(attached, [] {
        AttachMissing(TheBoard());
        SetCaptureGpio(&TheBoard().gpio);
        PowerOnCaptureHardware();
        AttachProfile(Pxa27xProfile());
        RegisterCodes();
    });
}


GpioModel& Gpio() {
    EnsureBoard();
    return TheBoard().gpio;
}

OsTimerModel& OsTimer() {
    EnsureBoard();
    return TheBoard().timer;
}

I2cUnitModel& I2cUnit() {
    EnsureBoard();
    return TheBoard().i2c;
}

MemoryPageModel& DriverGlobals() {
    EnsureBoard();
    return TheBoard().globals;
}

CanControllerModel& Can() {
    EnsureBoard();
    return TheBoard().can;
}

CanBus& BoardCanBus() {
    EnsureBoard();
    return TheBoard().canBus;
}

// Puts the existing models back to their power-on state without replacing them, so references
// handed out earlier stay valid.
void ResetBoard() {
    EnsureBoard();
    Board& b = TheBoard();
    // The models that belong to the board: its own, the profile's and the capture hardware's. Any
    // model missing from this list counts as foreign to DetachForeignModels.
    std::vector<RegisterModel*> keep = ProfileModels();
    keep.insert(keep.end(), {&b.gpio, &b.timer, &b.i2c, &b.globals, &b.can});
    for (RegisterModel* m : CaptureModels()) keep.push_back(m);
    DetachForeignModels(keep);
    b.gpio.PowerOn();
    b.timer.PowerOn();
    b.i2c.PowerOn();
    b.globals.PowerOn();
    PowerOnCaptureHardware();
    b.can.ConnectLine(nullptr);
    b.can.ConnectGpio(b.gpio, kCanBoardPin);
    b.can.PowerOn();  // after the GPIO: drives its idle line level onto the pin
    b.canBus.ResetTo(&b.can);
    // Windows come back only after the models behind them are powered on, so a driver does not
    // meet old register contents through a restored window.
    AttachMissing(b);
    AttachProfile(Pxa27xProfile());
    ResetProfileCounts();
    RegisterCodes();
    cpuId.store(kDefaultCpuId, std::memory_order_relaxed);
}

// Relaxed order is enough: the id is a single value that no other data depends on.
uint32_t CpuId() { return cpuId.load(std::memory_order_relaxed); }
void SetCpuId(uint32_t id) { cpuId.store(id, std::memory_order_relaxed); }

}  // namespace platform::hw
