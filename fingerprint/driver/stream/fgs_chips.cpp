// The chip object for a detected chip id: the board's chips, or a test's.
#include "fgs_device.h"
#include "sensor_chip_factory.h"

namespace {

SensorChipFactory g_factory = nullptr;

}  // namespace

SensorChip* CreateDeviceChip(DWORD id, HostLinkBase* link) {
    return g_factory != nullptr ? g_factory(id, link) : CreateSensorChip(id, link);
}

void SetSensorChipFactory(SensorChipFactory factory) { g_factory = factory; }
