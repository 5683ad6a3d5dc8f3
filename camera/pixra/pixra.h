// Pixra: the camera plug-in whose sensor's power-down and reset lines are
// bits 3 and 4 of the I2C port expander, loaded by the camera driver as
// "Pixra.dll".
#pragma once

#include "camera_plugin.h"

namespace pixra {

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);
DWORD InitCamera();
BOOL IoctlCamera(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
DWORD DeInitCamera();

// Puts "Pixra.dll" with its exports into the module table (pixra_module).
void InstallModule();

}  // namespace pixra
