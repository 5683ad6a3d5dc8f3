/*
 * Maps a chip id to a newly allocated chip object; a missing link, an unhandled id or a failed
 * allocation all yield null.
 */
#include "sensor_chip_factory.h"

#include <new>

#include "sensor_family_a.h"
#include "sensor_family_b.h"

SensorChipBase* CreateSensorChip(DWORD chipId, HostLinkBase* link) {
    if (link == nullptr) return nullptr;
    switch (chipId) {
    case 5: return new (std::nothrow) SensorChip5(link);
    case 6: return new (std::nothrow) SensorChip6(link);
    case 8: return new (std::nothrow) SensorChip8(link);
    default: return nullptr;
    }
}
