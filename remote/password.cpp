// The viewer password from the settings key, in clear (REG_SZ) or
// scrambled (REG_BINARY) form.
#include "rfbsrv.h"

namespace rfbsrv {
namespace {

// Reads the viewer password from the registry into the caller's buffer. ReadPassword first asks
// for the value's type and size, then fetches it into a temporary block, and either unscrambles
// the bytes or converts the text. The block is wiped before it is freed, and a failed read clears
// the caller's buffer too.
const BYTE kScrambleTable[8] = {0x5C, 0xA3, 0x17, 0xE9, 0x3B, 0x86, 0xD4, 0x61};
const BYTE kScrambleConstant = 0x2B;
// Longer values are refused rather than read in part.
const DWORD kMostValueBytes = 1024;

}  // namespace

BYTE UnscramblePasswordByte(BYTE stored, int index) {
    return static_cast<BYTE>((stored ^ kScrambleTable[index % 8]) + kScrambleConstant);
}

// Subtracts, then XORs; unscrambling undoes the steps in reverse, modulo 256. At index 0, 0x41
// becomes 0x16 and then 0x4A; back again, 0x4A gives 0x16 and then 0x41.
BYTE ScramblePasswordByte(BYTE clear, int index) {
    return static_cast<BYTE>(static_cast<BYTE>(clear - kScrambleConstant) ^ kScrambleTable[index % 8]);
}

void Wipe(void* buffer, int size) {
    // volatile keeps the compiler from dropping these stores as useless when the memory is not
    // read again.
    volatile BYTE* bytes = static_cast<volatile BYTE*>(buffer);
    for (int i = 0; i < size; ++i) bytes[i] = 0;
}

int ReadPassword(char* buffer, int size) {
    if (buffer == nullptr || size < kPasswordBytes + 1) return -1;
    Wipe(buffer, size);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    DWORD type = 0;
    DWORD bytes = 0;
    LONG status = RegQueryValueExW(key, u"Password", nullptr, &type, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND) {
        RegCloseKey(key);
        return 0;
    }
    if (status != ERROR_SUCCESS || bytes > kMostValueBytes || (type != REG_BINARY && type != REG_SZ)) {
        RegCloseKey(key);
        return -1;
    }
    if (bytes == 0) {
        RegCloseKey(key);
        return 0;
    }
    // The extra zeroed WCHAR ends the text even if it was stored without a terminator.
    BYTE* value = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, bytes + sizeof(WCHAR)));
    if (value == nullptr) {
        RegCloseKey(key);
        return -1;
    }
    DWORD got = bytes;
    status = RegQueryValueExW(key, u"Password", nullptr, &type, value, &got);
    RegCloseKey(key);
    int length = 0;
    if (status == ERROR_SUCCESS && got <= bytes) {
        if (type == REG_BINARY) {
            length = got < static_cast<DWORD>(kPasswordBytes) ? static_cast<int>(got) : kPasswordBytes;
            for (int i = 0; i < length; ++i) buffer[i] = static_cast<char>(UnscramblePasswordByte(value[i], i));
        } else {
            const WCHAR* text = reinterpret_cast<const WCHAR*>(value);
            // Counts a character only if both its bytes were read: with got = 5, two characters
            // pass and the odd byte is left out.
            int chars = 0;
            while (chars < kPasswordBytes && chars * 2 + 1 < static_cast<int>(got) && text[chars] != 0) ++chars;
            length = chars == 0 ? 0
                                : WideCharToMultiByte(CP_ACP, 0, text, chars, buffer, kPasswordBytes, nullptr, nullptr);
            // The conversion gives 0 when the result does not fit in 20 bytes; that becomes an
            // error, not an empty password.
            if (chars > 0 && length == 0) status = ERROR_INVALID_DATA;
        }
    }
    Wipe(value, static_cast<int>(bytes + sizeof(WCHAR)));
    LocalFree(value);
    if (status != ERROR_SUCCESS) {
        Wipe(buffer, size);
        return -1;
    }
    buffer[length] = 0;
    // A binary value may hold a zero byte: the password ends there.
    return buffer[0] != 0 ? 1 : 0;
}

}  // namespace rfbsrv
