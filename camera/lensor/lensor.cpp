// Lensor: register tables per resolution and the image controls, kept in
// five shadow bytes so that each control changes only its own bits.
#include "lensor.h"

#include <iterator>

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

// The SET types of Lensor's own image controls.
constexpr DWORD kTypeOutputFormat = 4;
constexpr DWORD kTypeMode = 6;
constexpr DWORD kTypeFirstShadow = 7, kTypeShadowField = 10, kTypeLastShadow = 15;

// The two registers the output format and the mode change, and their bits.
constexpr int kFormatRegister = 0x12;   // output format bits 0 and 2, mode bits 3 to 5
constexpr int kFormatRegister2 = 0x40;  // output format bits 4 and 5
constexpr BYTE kFormatBits = 0x05, kFormatBits2 = 0x30;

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
    {4, 0x10},  // 7, the first shadow type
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
    if (type == kTypeShadowField) {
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
    const ShadowControl& c = kShadowControls[type - kTypeFirstShadow];
    BYTE value = ControlledValue(type, option, shadows[c.shadow], c.mask);
    SensorBus bus;
    if (!bus.WriteReg(kSensorByte, kShadowRegister[c.shadow], value)) return FALSE;
    shadows[c.shadow] = value;
    return TRUE;
}

// The output format: its bits of both format registers, per option.
BOOL SetOutputFormat(DWORD option) {
    static constexpr BYTE kBits[] = {0x00, 0x01, 0x04, 0x04, 0x04};
    static constexpr BYTE kBits2[] = {0x00, 0x00, 0x10, 0x30, 0x00};
    if (option >= std::size(kBits)) return FALSE;
    SensorBus bus;
    BYTE r = 0, r2 = 0;
    if (!bus.ReadReg(kSensorByte, kFormatRegister, &r) || !bus.ReadReg(kSensorByte, kFormatRegister2, &r2))
        return FALSE;
    r = BYTE((r & ~kFormatBits) | kBits[option]);
    r2 = BYTE((r2 & ~kFormatBits2) | kBits2[option]);
    bus.WriteReg(kSensorByte, kFormatRegister, r);
    bus.WriteReg(kSensorByte, kFormatRegister2, r2);
    return bus.Ok();
}

// The mode: one bit of the format register set, none cleared.
BOOL SetMode(DWORD option) {
    static constexpr BYTE kBit[] = {0x20, 0x08, 0x10};
    if (option >= std::size(kBit)) return FALSE;
    SensorBus bus;
    BYTE r = 0;
    if (!bus.ReadReg(kSensorByte, kFormatRegister, &r)) return FALSE;
    return bus.WriteReg(kSensorByte, kFormatRegister, r | kBit[option]);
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

namespace {

// The SET types beyond register access.
BOOL SetControl(const CameraControlRecord& record) {
    switch (record.type) {
    case CAMERA_TYPE_RESOLUTION: return SetResolution(record.param1, record.param2);
    case kTypeOutputFormat: return SetOutputFormat(record.param1);
    case kTypeMode: return SetMode(record.param1);
    default:
        if (record.type >= kTypeFirstShadow && record.type <= kTypeLastShadow)
            return SetShadowControl(record.type, record.param1);
        return FALSE;
    }
}

}  // namespace

const SensorAccess kSensorAccess = {nullptr, nullptr, SetControl};

DWORD DeInitCamera() {
    i2c_Close();
    return 1;
}

}  // namespace lensor
