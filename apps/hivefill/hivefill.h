// Hivefill: registry settings imported from an INI file ("\registry.ini" by
// default) and the registry roots flushed, silently from the command line or
// from a small dialog.
#pragma once

#include <windows.h>

// Resources.
#define IDD_HIVEFILL 102
#define IDD_HIVEFILL_HELP 129
#define IDC_HIVEFILL_IMPORT 1000
#define IDC_HIVEFILL_FILE 1001
#define IDC_HIVEFILL_OPEN 1002
#define IDC_HIVEFILL_SAVE 1003

constexpr int kHivefillNameMax = 256;  // the edit field's characters
constexpr int kHivefillAnsiMax = 255;  // bytes of the name in the ANSI code page

struct HivefillOptions {
    WCHAR fileName[kHivefillNameMax + 1];
    bool nameTooLong;  // /f: gave more than the field holds (never cut)
    bool silent;       // /s
    bool flush;        // /b
};

// Parses the command line; `help` runs once for each unknown option letter.
void ParseHivefillCommandLine(LPCWSTR line, HivefillOptions* options, void (*help)(void* context), void* context);

// The name as a path on the device: a bare name is a file of the root folder.
// 1 when the whole file could be read and every key and value was written;
// 0 when it could not be read, its name passes kHivefillAnsiMax bytes, a
// section name holds ':', or a key or value could not be written (the rest
// is still imported).
int ImportRegistryFile(LPCWSTR fileName);
// Flushes HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and
// HKEY_USERS in this order, 500 ms after each; 0 at the first failure, else 1.
int FlushRegistryRoots();

// One value of a section by its INI text: false when nothing could be
// written for a text that asks for a value.
bool WriteIniValue(HKEY key, const char* name, const char* text);

// The program: silent (exit code 0, or 1 when the import or flush failed)
// or the dialog (exit code 0).
int HivefillMain(HINSTANCE instance, LPCWSTR commandLine);
const MODULE_RESOURCES* HivefillResources();
