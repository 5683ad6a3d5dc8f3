// Names of the driver's kernel objects: a prefix, a decimal number and a
// suffix ("FGS_1_MEM_EVENT").
#pragma once

#include <windows.h>

// Writes at most `capacity` characters with the terminating 0; a name that
// does not fit is cut.
void FormatObjectName(const char16_t* prefix, DWORD number, const char16_t* suffix, WCHAR* out, size_t capacity);
