// Oculon: the sensor's lines on the port expander, written whole (the
// expander is not read), then seven register writes.
#include "oculon.h"

#include "plugin_common.h"

namespace oculon {
namespace {

constexpr BYTE kExpanderInReset = 0xF4;  // powered, reset held
constexpr BYTE kExpanderRunning = 0xE4;  // reset released

struct RegisterWrite {
    BYTE reg;
    BYTE value;
};
constexpr RegisterWrite kSequence[] = {
    {0x10, 0x41}, {0x11, 0x40}, {0x12, 0x5C}, {0x14, 0x00}, {0x1F, 0x11}, {0x71, 0x40}, {0x75, 0x82},
};

constexpr BYTE kResolutionRegister = 0x14;
struct Resolution {
    DWORD width, height;
    BYTE value;  // of the resolution register
};
constexpr Resolution kResolutions[] = {{640, 480, 0x04}, {320, 240, 0x24}};

}  // namespace

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

// Under one hold of the lock; a NAK lets the writes run on, a time-out
// stops them.
DWORD InitCamera() {
    SensorBus bus;
    if (!bus.Reset()) return 0;
    bus.Write(kExpanderByte, &kExpanderInReset, 1);
    if (bus.TimedOut()) return 0;
    Sleep(100);
    bus.Write(kExpanderByte, &kExpanderRunning, 1);
    for (const RegisterWrite& w : kSequence) {
        if (bus.TimedOut()) break;
        bus.WriteReg(kSensorByte, w.reg, w.value);
    }
    return bus.Ok() ? 1 : 0;
}

namespace {

BOOL SetResolution(const CameraControlRecord& record) {
    if (record.type != CAMERA_TYPE_RESOLUTION) return FALSE;
    for (const Resolution& r : kResolutions) {
        if (r.width != record.param1 || r.height != record.param2) continue;
        SensorBus bus;
        return bus.WriteReg(kSensorByte, kResolutionRegister, r.value);
    }
    return FALSE;
}

}  // namespace

const SensorAccess kSensorAccess = {nullptr, nullptr, SetResolution};

DWORD DeInitCamera() {
    i2c_Close();
    return 1;
}

}  // namespace oculon
