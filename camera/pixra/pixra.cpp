// Pixra: the sensor's power-down (bit 3) and reset (bit 4) lines on the I2C
// port expander, read and written back whole; then its register sequence.
#include "pixra.h"

#include "plugin_common.h"

namespace pixra {
namespace {

struct SequenceRow {
    BYTE reg;
    BYTE value;
};
const SequenceRow kSequence[] = {
#include "init.inc"
};

constexpr BYTE kPowerDown = 0x08;
constexpr BYTE kReset = 0x10;
constexpr BYTE kLines = kPowerDown | kReset;

bool ReadExpander(SensorBus& bus, BYTE* latch) { return bus.Read(kExpanderByte, -1, latch, 1); }
bool WriteExpander(SensorBus& bus, BYTE latch) { return bus.Write(kExpanderByte, &latch, 1); }

}  // namespace

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

// Powered with reset held for 100 ms, then released; the sequence under the
// same hold of the lock. An expander that cannot be read is not written:
// its other lines belong to the board.
DWORD InitCamera() {
    SensorBus bus;
    BYTE latch = 0;
    if (!bus.Reset() || !ReadExpander(bus, &latch)) return 0;
    WriteExpander(bus, BYTE((latch & ~kLines) | kReset));
    if (bus.TimedOut()) return 0;
    Sleep(100);
    WriteExpander(bus, BYTE(latch & ~kLines));
    for (const SequenceRow& row : kSequence) {
        if (bus.TimedOut()) break;
        bus.WriteReg(kSensorByte, row.reg, row.value);
    }
    return bus.Ok() ? 1 : 0;
}

// Byte registers; no resolutions, nothing else to set.
const SensorAccess kSensorAccess = {nullptr, nullptr, nullptr};

DWORD DeInitCamera() {
    {
        SensorBus bus;
        BYTE latch = 0;
        if (bus.Reset() && ReadExpander(bus, &latch)) WriteExpander(bus, BYTE(latch | kPowerDown));
    }
    i2c_Close();
    return 1;
}

}  // namespace pixra
