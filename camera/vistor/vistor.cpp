// Vistor: a reset pulse on GPIO 106 through a window of its own onto the
// GPIO block, then its register sequence; registers from 0x80 on hold 16
// bits, sent high byte first.
#include "vistor.h"

#include "plugin_common.h"

namespace vistor {
namespace {

constexpr int kVistorByte = 0x24;
constexpr int kWideFrom = 0x80;
constexpr DWORD kWideMask = 0xFFFF;
constexpr int kResolutionRegister = 0x02;

constexpr DWORD kGpioAddress = 0xA7000000;
constexpr unsigned kGpioWindow = 332;  // up to the fourth bank's registers
constexpr int kResetPin = 106;

struct Step {
    BYTE reg;
    WORD value;
    DWORD pauseMs;  // after the write
};
constexpr Step kSequence[] = {
    {0x0D, 0x01, 0},   {0x0E, 0x19, 0},   {0x01, 0x00, 0},   {0x01, 0x18, 0},
    {0x02, 0x04, 0},   {0x00, 0x04, 0},   {0x01, 0x31, 0},   {0xD4, 0x2132, 0},
    {0xC1, 0x6E03, 0}, {0x10, 0xFF, 0},   {0x11, 0x7F, 3000}, {0xC1, 0x6E00, 0},
    {0x10, 0x6E, 0},   {0x11, 0x10, 100},
};

struct Resolution {
    DWORD width, height;
    BYTE value;  // of the resolution register
};
constexpr Resolution kResolutions[] = {
    {640, 480, 4}, {320, 240, 5}, {160, 120, 6}, {352, 288, 7}, {176, 144, 8}, {128, 96, 9},
};

// One transfer: the register, then its value (16 bits: high byte first).
bool WriteRegister(SensorBus& bus, int reg, DWORD value) {
    if (reg < kWideFrom) return bus.WriteReg(kVistorByte, reg, int(value & kByteValueMask));
    const BYTE bytes[3] = {BYTE(reg), BYTE(value >> 8), BYTE(value)};
    return bus.Write(kVistorByte, bytes, 3);
}

bool ReadRegister(SensorBus& bus, int reg, DWORD* value) {
    BYTE bytes[2] = {0, 0};
    int count = reg < kWideFrom ? 1 : 2;
    if (!bus.Read(kVistorByte, reg, bytes, count)) return false;
    *value = count == 1 ? bytes[0] : DWORD(bytes[0]) << 8 | bytes[1];
    return true;
}

// Output, plain GPIO function, low (the function and direction under
// "GPIO--MUTEX", shared with every other deliverable); 500 ms; high. The
// window goes when the pulse is done.
bool PulseReset() {
    PVOID gpio = VirtualAllocCopy(kGpioWindow, "CAMERA : v_pGPIORegs", kGpioAddress);
    if (gpio == nullptr) return false;
    SetGpioModeLocked(gpio, kResetPin, 1, 0);
    Sleep(500);
    SetGpioLevel(gpio, kResetPin, 1);
    VirtualFree(gpio, 0, MEM_RELEASE);  // the block's address is page-aligned: the window is the reservation
    return true;
}

}  // namespace

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

// The sequence under one hold of the lock, its pauses included; a NAK lets
// it run on, a time-out stops it.
DWORD InitCamera() {
    if (!PulseReset()) return 0;
    SensorBus bus;
    if (!bus.Reset()) return 0;
    for (const Step& step : kSequence) {
        if (bus.TimedOut()) break;
        WriteRegister(bus, step.reg, step.value);
        if (step.pauseMs != 0) Sleep(step.pauseMs);
    }
    return bus.Ok() ? 1 : 0;
}

namespace {

bool WriteRequested(SensorBus& bus, int reg, DWORD value) { return WriteRegister(bus, reg, value & kWideMask); }

BOOL SetResolution(const CameraControlRecord& record) {
    if (record.type != CAMERA_TYPE_RESOLUTION) return FALSE;
    for (const Resolution& r : kResolutions) {
        if (r.width != record.param1 || r.height != record.param2) continue;
        SensorBus bus;
        return bus.WriteReg(kVistorByte, kResolutionRegister, r.value);
    }
    return FALSE;
}

}  // namespace

const SensorAccess kSensorAccess = {ReadRegister, WriteRequested, SetResolution};

DWORD DeInitCamera() {
    i2c_Close();
    return 1;
}

}  // namespace vistor
