// The registry's contents: filled from a text file in the .reg style that a
// board-support package ships with its driver keys.
//
//   [HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol]     ; a key
//   "Dll"="Romvol.dll"                               ; REG_SZ
//   "Index"=dword:00000001                           ; REG_DWORD
//   "Data"=hex:01,02,ff                              ; REG_BINARY
//   "List"=multi_sz:"one","two"                      ; REG_MULTI_SZ
//   @="default value"
//   [-HKEY_LOCAL_MACHINE\Old]                        ; delete a key
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

namespace platform::registry {

// The registry's limits, which the text is held to: a key's or value's name
// (each part of a key path) of at most 255 characters, keys at most 512
// levels below their root and a value of at most 64 KiB.
constexpr size_t kMaxNameChars = 255;
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kMaxValueBytes = 64 * 1024;

// Adds the text's keys and values to the registry. On a syntax error or a
// name, depth or value beyond the limits returns false with `error` naming
// the line, and nothing of the text is loaded.
bool LoadText(std::string_view text, std::string* error);
// What LoadText would refuse, found without writing anything.
bool CheckText(std::string_view text, std::string* error);
bool LoadFile(const std::string& path, std::string* error);

// Empties the registry (open key handles become invalid); the flush counts
// start again and no saved registry is kept (SetSaveFile("")).
void Clear();
// Empties one root.
void ClearRoot(HKEY root);

// The persistent registry. RegFlushKey writes the key's root, whole, into
// the save file (a board state's "registry.saved", in the text above; the
// other roots saved there stay); without a save file it only counts.
constexpr char kSavedFile[] = "registry.saved";
void SetSaveFile(const std::string& path);
std::string SaveFile();
// Writes `root` into the save file (replaced as a whole, so a cut leaves the
// old one); true without a save file.
bool SaveRoot(HKEY root);
// Every root: what the board library's registry store does.
bool SaveAllRoots();
// Removes the save file: the next boot takes the registry file's roots.
bool DropSaved();
// Flushes that succeeded on `root` since the last Clear.
int Flushes(HKEY root);
// The root's keys and values as text (what SaveRoot writes for it).
std::string RootText(HKEY root);
// Each root the text holds replaces that root of the registry.
bool ApplySaved(std::string_view text, std::string* error);
// A board state folder's registry: its "registry.reg" (when there is one)
// with the roots of "registry.saved" in place; the save file is set to it.
bool LoadFolder(const std::string& folder, std::string* error);

// Number of keys below the roots (for the boot report).
size_t KeyCount();

// Key handles from RegOpenKeyExW / RegCreateKeyExW not yet closed (tests
// check that a driver closes the keys it opened).
size_t OpenKeys();

}  // namespace platform::registry
