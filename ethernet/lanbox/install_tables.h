// The install entry's registry rows and the routines that write them.
#pragma once

#include <windows.h>

namespace lanbox {

// One value: name (0 ends a table), type (REG_SZ, REG_DWORD, REG_MULTI_SZ
// holding one string), the text or the number.
struct RegRow {
    LPCWSTR name;
    DWORD type;
    LPCWSTR text;
    DWORD number;
};

// "Drivers\\PCMCIA\\Detect\\NN" for the first NN from 40 to 98 whose key
// this call creates; FALSE when every one existed or could not be made.
BOOL FindFreeDetectKey(LPWSTR path, DWORD pathChars);
// Creates or opens the key and sets every row; FALSE at the first failure.
BOOL WriteInstallValues(LPCWSTR keyPath, const RegRow* rows);

}  // namespace lanbox
