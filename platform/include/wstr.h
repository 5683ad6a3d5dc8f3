// Routines for 16-bit text. They take char16_t, so they are distinct
// overloads from the C library's 32-bit wchar_t ones and never mix with them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "wintypes.h"

size_t wcslen(const WCHAR* s);
size_t wcsnlen(const WCHAR* s, size_t max);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n);
WCHAR* wcscat(WCHAR* dst, const WCHAR* src);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
unsigned long wcstoul(const WCHAR* s, WCHAR** end, int base);

// The one locale-independent case fold for 16-bit names (ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic basic letters).
WCHAR towupper(WCHAR c);
WCHAR towlower(WCHAR c);
int iswalpha(WCHAR c);

// The C library's open of a file by its 16-bit path (fopen's rules for
// device and host paths); the mode as fopen's.
FILE* _wfopen(const WCHAR* path, const WCHAR* mode);

namespace platform {
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);
}  // namespace platform
