// Lensor: register tables per resolution and the image controls, kept in
// five shadow bytes so that each control changes only its own bits.
#include "lensor.h"

#include "plugin_common.h"

namespace lensor {
namespace {

struct TableRow {
    BYTE deviceByte;  // 0 ends the table
    BYTE reg;
    BYTE value;
};

const TableRow kTable640x480[] = {
#include "640x480.inc"
    {0, 0, 0}};
const TableRow kTable320x240[] = {
#include "320x240.inc"
    {0, 0, 0}};
// 352x288 and 176x144 share one table.
const TableRow kTable352x288[] = {
#include "352x288.inc"
    {0, 0, 0}};

struct Resolution {
    DWORD width, height;
    const TableRow* table;
};
const Resolution kResolutions[] = {
    {640, 480, kTable640x480},
    {320, 240, kTable320x240},
    {352, 288, kTable352x288},
    {176, 144, kTable352x288},
};

// The shadows: S0 to S4, their registers and reset values (which every
// table also writes).
constexpr int kShadows = 5;
constexpr BYTE kShadowRegister[kShadows] = {0x41, 0x13, 0x74, 0x3B, 0x1E};
constexpr BYTE kShadowReset[kShadows] = {0x38, 0xE7, 0x19, 0x02, 0x01};

BYTE shadows[kShadows] = {0x38, 0xE7, 0x19, 0x02, 0x01};

void ResetShadows() {
    for (int i = 0; i < kShadows; ++i) shadows[i] = kShadowReset[i];
}

// One hold of the lock for the unit's reset and the whole table. A NAK
// lets the table run on (the call fails at its end); a time-out stops it.
// The table sets the shadows' registers to their reset values: the shadows
// follow once the sensor took all of it.
bool WriteTable(const TableRow* table) {
    SensorBus bus;
    if (!bus.Reset()) return false;
    for (const TableRow* row = table; row->deviceByte != 0 && !bus.TimedOut(); ++row)
        bus.WriteReg(row->deviceByte, row->reg, row->value);
    if (!bus.Ok()) return false;
    ResetShadows();
    return true;
}

// Types 7 to 15: a shadow, the bits the option sets.
struct ShadowControl {
    int shadow;
    BYTE mask;
};
constexpr ShadowControl kShadowControls[] = {
    {4, 0x10},  // 7
    {4, 0x20},  // 8
    {3, 0x80},  // 9
    {2, 0x03},  // 10: options 0, 1, 2, 4
    {3, 0x10},  // 11
    {1, 0x02},  // 12
    {1, 0x04},  // 13
    {1, 0x01},  // 14
    {0, 0x02},  // 15
};

// The shadow's new value; any option not listed keeps it.
BYTE ControlledValue(DWORD type, DWORD option, BYTE value, BYTE mask) {
    if (type == 10) {
        static constexpr int kField[] = {0, 1, 2, -1, 3};
        if (option < 5 && kField[option] >= 0) return BYTE((value & ~mask) | kField[option]);
        return value;
    }
    if (option == 1) return BYTE(value | mask);
    if (option == 0) return BYTE(value & ~mask);
    return value;
}

// The shadow changes only once the sensor took the byte.
BOOL SetShadowControl(DWORD type, DWORD option) {
    const ShadowControl& c = kShadowControls[type - 7];
    BYTE value = ControlledValue(type, option, shadows[c.shadow], c.mask);
    SensorBus bus;
    if (!bus.WriteReg(kSensorByte, kShadowRegister[c.shadow], value)) return FALSE;
    shadows[c.shadow] = value;
    return TRUE;
}

// Type 4, the output format: bits 0 and 2 of 0x12, bits 4 and 5 of 0x40.
BOOL SetOutputFormat(DWORD option) {
    static constexpr BYTE kBits12[] = {0x00, 0x01, 0x04, 0x04, 0x04};
    static constexpr BYTE kBits40[] = {0x00, 0x00, 0x10, 0x30, 0x00};
    if (option > 4) return FALSE;
    SensorBus bus;
    BYTE r12 = 0, r40 = 0;
    if (!bus.ReadReg(kSensorByte, 0x12, &r12) || !bus.ReadReg(kSensorByte, 0x40, &r40)) return FALSE;
    r12 = BYTE((r12 & ~0x05) | kBits12[option]);
    r40 = BYTE((r40 & ~0x30) | kBits40[option]);
    bus.WriteReg(kSensorByte, 0x12, r12);
    bus.WriteReg(kSensorByte, 0x40, r40);
    return bus.Ok();
}

// Type 6: one bit of 0x12 set, none cleared.
BOOL SetMode(DWORD option) {
    static constexpr BYTE kBit[] = {0x20, 0x08, 0x10};
    if (option > 2) return FALSE;
    SensorBus bus;
    BYTE r12 = 0;
    if (!bus.ReadReg(kSensorByte, 0x12, &r12)) return FALSE;
    return bus.WriteReg(kSensorByte, 0x12, r12 | kBit[option]);
}

BOOL SetResolution(DWORD width, DWORD height) {
    for (const Resolution& r : kResolutions)
        if (r.width == width && r.height == height) return WriteTable(r.table);
    return FALSE;  // nothing written: the shadows still match the sensor
}

}  // namespace

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

DWORD InitCamera() { return WriteTable(kTable640x480) ? 1 : 0; }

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
    switch (record.type) {
    case CAMERA_TYPE_RESOLUTION: return SetResolution(record.param1, record.param2);
    case CAMERA_TYPE_REGISTER: {
        SensorBus bus;
        return bus.WriteReg(kSensorByte, record.param1 & 0xFF, record.param2 & 0xFF);
    }
    case 4: return SetOutputFormat(record.param1);
    case 6: return SetMode(record.param1);
    default:
        if (record.type >= 7 && record.type <= 15) return SetShadowControl(record.type, record.param1);
        return FALSE;
    }
}

DWORD DeInitCamera() {
    i2c_Close();
    return 1;
}

}  // namespace lensor
