// The chip object for a detected chip id.
#include "fgs_device.h"

namespace {

SensorChipFactory g_factory = nullptr;

SensorChip* BoardChip(DWORD, HostLinkBase*) { return nullptr; }

}  // namespace

SensorChip* CreateSensorChip(DWORD id, HostLinkBase* link) {
    return g_factory != nullptr ? g_factory(id, link) : BoardChip(id, link);
}

void SetSensorChipFactory(SensorChipFactory factory) { g_factory = factory; }
