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

namespace platform::registry {

// Adds the text's keys and values to the registry. On a syntax error returns
// false with `error` naming the line; what came before it stays loaded.
bool LoadText(std::string_view text, std::string* error);
bool LoadFile(const std::string& path, std::string* error);

// Empties the registry (open key handles become invalid).
void Clear();

// Number of keys below the roots (for the boot report).
size_t KeyCount();

// Key handles from RegOpenKeyExW / RegCreateKeyExW not yet closed (tests
// check that a driver closes the keys it opened).
size_t OpenKeys();

}  // namespace platform::registry
