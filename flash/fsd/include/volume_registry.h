// The flash volumes' registry settings under "\Drivers\BuiltIn\Romvol":
// the volume count, and per volume n the subkey "QOR<n>". Each value is read
// into a zeroed buffer and only the bytes the registry returned count; a
// string is terminated; a number takes the low bits of its first four bytes.
// Callers fill the defaults first: a missing or unreadable value keeps it.
#pragma once

#include <windows.h>

#include "medium_settings.h"

#define VOLUME_COUNT_MAX 10u
#define VOLUME_NAME_BUFFER_BYTES 256u

// Each returns ERROR_SUCCESS or the registry's error.
LONG ReadVolumeCount(DWORD* count);
// The name is a heap copy (LocalAlloc) the caller frees;
// ERROR_NOT_ENOUGH_MEMORY when it cannot be allocated.
LONG ReadVolumeName(DWORD volume, WCHAR** name);
// Only a failure to open or close the key is returned.
LONG ReadVolumeSettings(DWORD volume, VolumeSettings* settings, DWORD* autoFormat,
                        DWORD* renameOpenFile);
LONG ReadFormatSettings(DWORD volume, FormatSettings* settings);
