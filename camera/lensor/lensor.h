// Lensor: the camera plug-in for the sensor with image controls, loaded by
// the camera driver as "Lensor.dll". No power or reset lines: the sensor is
// always on.
#pragma once

#include "camera_plugin.h"

namespace lensor {

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);
DWORD InitCamera();
BOOL IoctlCamera(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
DWORD DeInitCamera();

// Puts "Lensor.dll" with its exports into the module table (lensor_module).
void InstallModule();

}  // namespace lensor
