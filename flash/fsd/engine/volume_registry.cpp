// Registry readers of the flash volumes' settings.
#include "volume_registry.h"

#include <cstring>

namespace {

// Reads the driver's volume count from one registry key, and a volume's name, settings and format
// settings from a numbered key below it. OpenVolumeKey builds the path, QueryValue fetches raw
// bytes and QueryNumber turns them into a number. The readers open a key, query it and close it
// again, and share no state. A setting that is missing or unreadable leaves the caller's variable
// as it was, so defaults must be in place before the call.
const WCHAR kDriverKey[] = u"\\Drivers\\BuiltIn\\Romvol";

// "\Drivers\BuiltIn\Romvol\QOR<n>" in a 256-character buffer.
void VolumeKeyPath(DWORD volume, WCHAR* path, size_t capacity) {
    wcsncpy(path, kDriverKey, capacity - 1);
    path[capacity - 1] = 0;
    WCHAR digits[12];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: volume 12 gives '2', '1' and
    // ends the path in "QOR12". The do-while makes volume 0 yield one digit.
    do {
        digits[n++] = WCHAR(u'0' + volume % 10);
        volume /= 10;
    } while (volume != 0 && n < 11);
    size_t at = wcslen(path);
    for (const WCHAR* p = u"\\QOR"; *p != 0 && at + 1 < capacity; p++) path[at++] = *p;
    while (n > 0 && at + 1 < capacity) path[at++] = digits[--n];
    path[at] = 0;
}

LONG OpenVolumeKey(DWORD volume, HKEY* key) {
    WCHAR path[256];
    VolumeKeyPath(volume, path, 256);
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key);
}

// A value into a zeroed buffer of `capacity` bytes; `size` gets the bytes
// returned.
LONG QueryValue(HKEY key, LPCWSTR name, BYTE* buffer, DWORD capacity, DWORD* size) {
    std::memset(buffer, 0, capacity);
    DWORD type = 0;
    *size = capacity;
    LONG result = RegQueryValueExW(key, name, nullptr, &type, buffer, size);
    // A value too long for the buffer reports the size it needs; zeroing it keeps callers from
    // reading past the buffer.
    if (result != ERROR_SUCCESS || *size > capacity) *size = 0;
    return result;
}

// The low bytes of a value's first four bytes, of those returned.
bool QueryNumber(HKEY key, LPCWSTR name, DWORD capacity, DWORD* value) {
    BYTE buffer[VOLUME_NAME_BUFFER_BYTES];
    DWORD size = 0;
    // `capacity` must not exceed the local buffer. A value that is present but empty counts as
    // absent.
    if (QueryValue(key, name, buffer, capacity, &size) != ERROR_SUCCESS || size == 0) return false;
    DWORD v = 0;
    // Lowest byte first, so the two bytes 10 02 (hex) give 0x0210, or 528.
    for (DWORD i = 0; i < 4 && i < size; i++) v |= DWORD(buffer[i]) << (8 * i);
    *value = v;
    return true;
}

// With the whole buffer as capacity, a value longer than four bytes is accepted and its first four
// bytes count.
bool QueryNumber(HKEY key, LPCWSTR name, DWORD* value) {
    return QueryNumber(key, name, VOLUME_NAME_BUFFER_BYTES, value);
}

}  // namespace

LONG ReadVolumeCount(DWORD* count) {
    if (count == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_READ, &key);
    if (result != ERROR_SUCCESS) return result;
    BYTE buffer[VOLUME_NAME_BUFFER_BYTES];
    DWORD size = 0;
    result = QueryValue(key, u"VolumeNumber", buffer, sizeof(buffer), &size);
    if (result == ERROR_SUCCESS) {
        DWORD v = 0;
        for (DWORD i = 0; i < 4 && i < size; i++) v |= DWORD(buffer[i]) << (8 * i);
        *count = v;
    }
    LONG closed = RegCloseKey(key);
    // A failed query outranks a failed close, and leaves the count untouched.
    return result != ERROR_SUCCESS ? result : closed;
}

// On success the caller owns the LocalAlloc copy and must release it with LocalFree. An empty
// value gives an empty string; on failure the pointer stays null.
LONG ReadVolumeName(DWORD volume, WCHAR** name) {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    *name = nullptr;
    HKEY key = nullptr;
    LONG result = OpenVolumeKey(volume, &key);
    if (result != ERROR_SUCCESS) return result;
    BYTE buffer[VOLUME_NAME_BUFFER_BYTES];
    DWORD size = 0;
    result = QueryValue(key, u"VolumeName", buffer, sizeof(buffer), &size);
    LONG closed = RegCloseKey(key);
    if (result == ERROR_SUCCESS) result = closed;
    if (result != ERROR_SUCCESS) return result;
    // The characters returned, up to the first terminator.
    DWORD characters = 0;
    WCHAR text[VOLUME_NAME_BUFFER_BYTES / 2];
    std::memcpy(text, buffer, sizeof(text));
    while (characters < size / 2 && text[characters] != 0) characters++;
    auto* copy = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (characters + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(copy, text, characters * sizeof(WCHAR));
    copy[characters] = 0;
    *name = copy;
    return ERROR_SUCCESS;
}

LONG ReadVolumeSettings(DWORD volume, VolumeSettings* settings, DWORD* autoFormat,
                        DWORD* renameOpenFile) {
    if (settings == nullptr || autoFormat == nullptr || renameOpenFile == nullptr)
        return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    LONG result = OpenVolumeKey(volume, &key);
    if (result != ERROR_SUCCESS) return result;
    DWORD v = 0;
    // A capacity of 4 makes a longer RenameOpenFile value fail the query, so the caller's default
    // stands. The settings below take their first four bytes instead.
    if (QueryNumber(key, u"RenameOpenFile", 4, &v)) *renameOpenFile = v;
    if (QueryNumber(key, u"MaxOpenFiles", &v)) settings->MaxOpenFiles = WORD(v);
    if (QueryNumber(key, u"MaxPathLength", &v)) settings->MaxPathLength = WORD(v);
    if (QueryNumber(key, u"TimeStampEnabled", &v)) settings->TimeStampEnabled = BYTE(v);
    if (QueryNumber(key, u"UserReclaimThreshold", &v)) settings->UserReclaimThreshold = BYTE(v);
    if (QueryNumber(key, u"AutoFormatEnabled", &v)) *autoFormat = v;
    return RegCloseKey(key);
}

LONG ReadFormatSettings(DWORD volume, FormatSettings* settings) {
    if (settings == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    LONG result = OpenVolumeKey(volume, &key);
    if (result != ERROR_SUCCESS) return result;
    DWORD v = 0;
    if (QueryNumber(key, u"FragmentGranularity", &v)) settings->FragmentGranularity = WORD(v);
    if (QueryNumber(key, u"FragmentOverheadPerBlock", &v)) settings->FragmentOverheadPerBlock = WORD(v);
    return RegCloseKey(key);
}
