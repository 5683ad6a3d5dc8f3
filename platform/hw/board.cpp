// The board: its one GPIO controller, OS timer and I2C unit, attached to the
// bus at their kernel addresses, and the reset that powers them on again.
#include <atomic>
#include <cstring>
#include <mutex>

#include <oal_ioctl.h>

#include "board.h"
#include "platform/board_models.h"
#include "platform/board_profile.h"
#include "platform/kernel_ioctl.h"

namespace platform::hw {
namespace {

struct Board {
    GpioModel gpio;
    OsTimerModel timer;
    I2cUnitModel i2c;
};

Board& TheBoard() {
    static Board* board = [] {
        auto* b = new Board;  // never destroyed: windows may be reached at exit
        b->gpio.PowerOn();
        b->timer.PowerOn();
        b->i2c.PowerOn();
        return b;
    }();
    return *board;
}

std::once_flag attached;
std::atomic<uint32_t> cpuId{kDefaultCpuId};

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

void AttachMissing(Board& b) {
    if (!IsAttached(&b.gpio, kGpioBase)) Attach(kGpioBase, kGpioSize, &b.gpio);
    if (!IsAttached(&b.timer, kOsTimerBase)) Attach(kOsTimerBase, kOsTimerSize, &b.timer);
    if (!IsAttached(&b.i2c, kI2cBase)) Attach(kI2cBase, kI2cSize, &b.i2c);
}

BOOL ServeReboot(LPVOID, DWORD, LPVOID, DWORD, LPDWORD) {
    NoteReboot();
    RestartBoard();
    return TRUE;
}

void RegisterCodes() {
    kernel::RegisterIoControl(IOCTL_OAL_READ_CPU_ID, ServeCpuId);
    kernel::RegisterIoControl(IOCTL_HAL_REBOOT, ServeReboot);
}

}  // namespace

void EnsureBoard() {
    std::call_once(attached, [] {
        AttachMissing(TheBoard());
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

void ResetBoard() {
    EnsureBoard();
    Board& b = TheBoard();
    std::vector<RegisterModel*> keep = ProfileModels();
    keep.insert(keep.end(), {&b.gpio, &b.timer, &b.i2c});
    DetachForeignModels(keep);
    b.gpio.PowerOn();
    b.timer.PowerOn();
    b.i2c.PowerOn();
    AttachMissing(b);
    AttachProfile(Pxa27xProfile());
    ResetProfileCounts();
    RegisterCodes();
    cpuId.store(kDefaultCpuId, std::memory_order_relaxed);
}

uint32_t CpuId() { return cpuId.load(std::memory_order_relaxed); }
void SetCpuId(uint32_t id) { cpuId.store(id, std::memory_order_relaxed); }

}  // namespace platform::hw
