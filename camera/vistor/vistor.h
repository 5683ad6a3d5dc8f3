// Vistor: the camera plug-in for the sensor with 16-bit registers from 0x80
// on and a reset pulse on GPIO 106, loaded by the camera driver as
// "Vistor.dll".
#pragma once

#include "camera_plugin.h"

namespace vistor {

BOOL ATM_DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);
DWORD InitCamera();
BOOL IoctlCamera(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
DWORD DeInitCamera();

// Puts "Vistor.dll" with its exports into the module table (vistor_module).
void InstallModule();

}  // namespace vistor
