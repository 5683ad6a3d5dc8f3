// Oculon: the camera plug-in whose sensor's lines are on the write-only
// I2C port expander, loaded by the camera driver as "Oculon.dll".
#pragma once

#include "camera_plugin.h"

namespace oculon {

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);
DWORD InitCamera();
BOOL IoctlCamera(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
DWORD DeInitCamera();

// Puts "Oculon.dll" with its exports into the module table (oculon_module).
void InstallModule();

}  // namespace oculon
