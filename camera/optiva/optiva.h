// Optiva: the camera plug-in for the newer sensor, powered through GPIO 55
// and 104, loaded by the camera driver as "Lensor.dll" (it ships in
// Lensor's place).
#pragma once

#include "camera_plugin.h"

namespace optiva {

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);
DWORD InitCamera();
BOOL IoctlCamera(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
DWORD DeInitCamera();

// Puts "Lensor.dll" (Optiva) with its exports into the module table (optiva_module).
void InstallModule();

}  // namespace optiva
