// Bus window values of a device key.
#include <ddkreg.h>

#include <cstring>
#include <vector>

namespace {

// -1: absent; 0: malformed; 1: read.
int ReadList(HKEY key, LPCWSTR name, std::vector<DWORD>* out) {
    // A value longer than 512 bytes fails the query with ERROR_MORE_DATA and so counts as
    // malformed, not as absent.
    BYTE data[512];
    DWORD size = sizeof data, type = 0;
    LONG r = RegQueryValueExW(key, name, nullptr, &type, data, &size);
    if (r == ERROR_FILE_NOT_FOUND) return -1;
    if (r != ERROR_SUCCESS) return 0;
    if (type == REG_DWORD) {
        if (size != sizeof(DWORD)) return 0;
        DWORD v;
        memcpy(&v, data, sizeof v);
        out->push_back(v);
        return 1;
    }
    if (type != REG_MULTI_SZ || size % 2 != 0) return 0;
    const size_t chars = size / 2;
    // The extra zero ends the text even if the stored value has no terminator, and keeps the look
    // at text[i + 1] inside the vector.
    std::vector<char16_t> text(chars + 1, 0);
    memcpy(text.data(), data, size);
    size_t i = 0;
    // Strings are read as hexadecimal with or without "0x": "10" gives 16, and so does "0x10". An
    // empty string ends the list.
    while (i < chars && text[i] != 0) {
        uint64_t v = 0;
        int digits = 0;
        if (text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) i += 2;
        for (; text[i] != 0; i++, digits++) {
            char16_t c = text[i];
            int d = c >= u'0' && c <= u'9' ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
            // Leading zeros count towards the eight digits, a limit that keeps the value within a
            // DWORD.
            if (d < 0 || digits >= 8) return 0;
            v = v * 16 + static_cast<uint64_t>(d);
        }
        if (digits == 0) return 0;
        out->push_back(static_cast<DWORD>(v));
        i++;
    }
    return 1;
}

DWORD ReadWindows(HKEY key, LPCWSTR baseName, LPCWSTR lengthName, DWORD* count, DEVICEWINDOW* windows) {
    std::vector<DWORD> bases, lengths;
    int b = ReadList(key, baseName, &bases);
    int l = ReadList(key, lengthName, &lengths);
    if (b == 0 || l == 0) return ERROR_INVALID_DATA;
    // Both lists absent means no windows. With one list absent, the size check below fails unless
    // the other is empty.
    if (b < 0 && l < 0) {
        *count = 0;
        return ERROR_SUCCESS;
    }
    if (bases.size() != lengths.size() || bases.size() > MAX_DEVICE_WINDOWS) return ERROR_INVALID_DATA;
    *count = static_cast<DWORD>(bases.size());
    for (size_t i = 0; i < bases.size(); i++) windows[i] = DEVICEWINDOW{bases[i], lengths[i]};
    return ERROR_SUCCESS;
}

// Writes out only on success, so a default set by the caller survives a missing or mistyped value.
bool ReadDword(HKEY key, LPCWSTR name, DWORD* out) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
        return false;
    *out = v;
    return true;
}

}  // namespace

DWORD DDKReg_GetWindowInfo(HKEY key, PDDKWINDOWINFO info) {
    if (info == nullptr || info->cbSize != sizeof(DDKWINDOWINFO)) return ERROR_INVALID_PARAMETER;
    info->dwInterfaceType = static_cast<DWORD>(-1);
    info->dwBusNumber = 0;
    ReadDword(key, u"InterfaceType", &info->dwInterfaceType);
    ReadDword(key, u"BusNumber", &info->dwBusNumber);
    // Memory windows come first; if they are malformed, the I/O fields stay as the caller left
    // them.
    DWORD r = ReadWindows(key, u"MemBase", u"MemLen", &info->dwNumMemWindows, info->memWindows);
    if (r != ERROR_SUCCESS) return r;
    return ReadWindows(key, u"IoBase", u"IoLen", &info->dwNumIoWindows, info->ioWindows);
}
