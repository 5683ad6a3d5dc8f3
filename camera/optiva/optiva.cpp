// Optiva: the sensor's supply on GPIO 55 (high: on) and its power-down on
// GPIO 104 (high: down), changed under "GPIO--MUTEX"; then its register
// table.
#include "optiva.h"

#include "plugin_common.h"

namespace optiva {
namespace {

struct TableRow {
    DWORD reg;  // 0 ends the table
    DWORD value;
};
constexpr TableRow kTable[] = {
#include "init.inc"
    {0, 0}};

// The sensor's registers and values are bytes.
constexpr bool RowsAreBytes() {
    for (const TableRow& row : kTable)
        if (row.reg > 0xFF || row.value > 0xFF) return false;
    return true;
}
static_assert(RowsAreBytes(), "a register table row beyond a byte");

constexpr DWORD kRefusedWidths[] = {176, 320, 352};

constexpr int kSupplyPin = 55;
constexpr int kPowerDownPin = 104;

bool SetPower(bool on) {
    PVOID gpio = MapGpioRegs();
    if (gpio == nullptr) return false;
    SetGpioModeLocked(gpio, kSupplyPin, 1, on ? 1 : 0);
    SetGpioModeLocked(gpio, kPowerDownPin, 1, on ? 0 : 1);
    UnmapBoardRegs();
    return true;
}

// The whole table under one hold of the lock; a NAK lets it run on, a
// time-out stops it.
bool WriteTable(SensorBus& bus) {
    for (const TableRow* row = kTable; row->reg != 0 && !bus.TimedOut(); ++row)
        bus.WriteReg(kSensorByte, int(row->reg), int(row->value));
    return bus.Ok();
}

}  // namespace

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

DWORD InitCamera() {
    Sleep(100);
    if (!SetPower(true)) return 0;
    Sleep(100);
    SensorBus bus;
    return bus.Reset() && WriteTable(bus) ? 1 : 0;
}

namespace {

// The table is the sensor's one size; the smaller sizes are not set.
BOOL SetResolution(const CameraControlRecord& record) {
    if (record.type != CAMERA_TYPE_RESOLUTION) return FALSE;
    for (DWORD width : kRefusedWidths)
        if (record.param1 == width) return FALSE;
    SensorBus bus;
    return WriteTable(bus);
}

}  // namespace

const SensorAccess kSensorAccess = {nullptr, nullptr, SetResolution};

DWORD DeInitCamera() {
    SetPower(false);
    i2c_Close();
    return 1;
}

}  // namespace optiva
