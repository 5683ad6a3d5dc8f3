// The registry keys of the multiplexer device "MPX1:" and its virtual COM
// ports "VCA1:" .. "VCAn:" (DLCI n), for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace chanplex_test {

inline void SetDword(HKEY key, const char16_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}
// The size is in bytes and includes the terminator: "MPX" is stored as (3 + 1) * 2 = 8 bytes.
inline void SetString(HKEY key, const char16_t* name, const std::u16string& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
}
// Digits are put in front, lowest first: 70 gives "0", then "70". The loop body runs once even for
// 0, so the result is "0" and not empty.
inline std::u16string Number(DWORD n) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + n % 10));
        n /= 10;
    } while (n != 0);
    return s;
}

// The tests fill this by position, as in {0, 3, {}, 1} for enableShutdown, so a field added or
// moved in the middle changes what they set.
struct Settings {
    DWORD enableInitialization = 0;
    DWORD channels = 3;  // VCA ports with DLCI 1 .. channels
    // The position in the list is the number in the value's name.
    std::vector<std::u16string> init;
    DWORD enableShutdown = 0;
    DWORD basePortReopen = 0;
    DWORD maxMuxVersion = 0xFFFFFFFF;
    DWORD baudRate = 115200;
};

// "Drivers\BuiltIn\Chanplex" and "Drivers\BuiltIn\VCAn"; false when a key cannot be made.
inline bool WriteChanplexKeys(const Settings& s, const std::u16string& parentPort) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Chanplex", 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    SetString(key, u"Dll", u"Chanplex.dll");
    SetString(key, u"Prefix", u"MPX");
    SetDword(key, u"Index", 1);
    SetString(key, u"ParentPort", parentPort);
    SetDword(key, u"BaudRate", s.baudRate);
    SetDword(key, u"EnableInitialization", s.enableInitialization);
    SetDword(key, u"EnableShutdown", s.enableShutdown);
    SetDword(key, u"BasePortReopen", s.basePortReopen);
    SetDword(key, u"MaxMuxVersion", s.maxMuxVersion);
    for (size_t i = 0; i < s.init.size(); i++) {
        const std::u16string name = u"InitCommand" + Number(static_cast<DWORD>(i));
        // An empty entry writes no value but keeps its number: {u"", u"AT+CREG=1"} yields
        // InitCommand1 alone. This is how a test makes a gap.
        if (!s.init[i].empty()) SetString(key, name.c_str(), s.init[i]);
    }
    RegCloseKey(key);
    // The port's index and its DLCI are the same number, so "VCA2:" is DLCI 2. A failure here
    // returns false with the earlier keys already written.
    for (DWORD d = 1; d <= s.channels; d++) {
        const std::u16string path = u"Drivers\\BuiltIn\\VCA" + Number(d);
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        SetString(key, u"Dll", u"Chanplex.dll");
        SetString(key, u"Prefix", u"VCA");
        SetDword(key, u"Index", d);
        SetString(key, u"MuxInstance", u"MPX1:");
        SetDword(key, u"DLCI", d);
        RegCloseKey(key);
    }
    return true;
}

}  // namespace chanplex_test
