// The chip object for the chip the probe found.
#pragma once

#include "sensor_chip.h"

// SensorChip5, SensorChip6 or SensorChip8 for ids 5, 6 and 8; null for any
// other id (no class drives it) or when there is no memory. The caller owns
// the object.
SensorChipBase* CreateSensorChip(DWORD chipId, HostLinkBase* link);
