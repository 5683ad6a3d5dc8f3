// The last component of a path, as the open and the path walk take it.
#pragma once

#include <windows.h>

#include "names.h"

// Trailing separators skipped; `length` 0 when the path names the root or
// ends with a separator.
inline const WCHAR* LastPathComponent(const WCHAR* path, DWORD* length) {
    DWORD end = DWORD(wcslen(path));
    while (end > 0 && IsComponentEnd(path[end - 1])) end--;
    DWORD start = end;
    while (start > 0 && !IsComponentEnd(path[start - 1])) start--;
    *length = end - start;
    return path + start;
}

inline bool EndsWithSeparator(const WCHAR* path) {
    size_t n = wcslen(path);
    return n > 0 && IsComponentEnd(path[n - 1]);
}
