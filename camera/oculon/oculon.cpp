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

BOOL IoctlCamera(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    CameraControlRecord record;
    if (code == IOCTL_CAMERA_GET) {
        if (!GetRequest(in, inSize, out, outSize, &record)) return FALSE;
        SensorBus bus;
        BYTE value = 0;
        if (!bus.ReadReg(kSensorByte, record.param1 & 0xFF, &value)) return FALSE;
        return AnswerGet(in, record, value, returned);
    }
    if (code != IOCTL_CAMERA_SET || !SetRequest(in, inSize, &record)) return FALSE;
    if (record.type == CAMERA_TYPE_RESOLUTION) {
        BYTE value;
        if (record.param1 == 640 && record.param2 == 480)
            value = 0x04;
        else if (record.param1 == 320 && record.param2 == 240)
            value = 0x24;
        else
            return FALSE;
        SensorBus bus;
        return bus.WriteReg(kSensorByte, kResolutionRegister, value);
    }
    if (record.type != CAMERA_TYPE_REGISTER) return FALSE;
    SensorBus bus;
    return bus.WriteReg(kSensorByte, record.param1 & 0xFF, record.param2 & 0xFF);
}

DWORD DeInitCamera() {
    i2c_Close();
    return 1;
}

}  // namespace oculon
