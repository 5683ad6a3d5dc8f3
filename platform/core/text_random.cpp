// CeGenRandom on the host's random source, and the ANSI code page.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/random.h"
#include "windows.h"
#include "winerror.h"

namespace platform::random {
namespace {
// Supplies random bytes and converts text between UTF-16 and code page 1252. CeGenRandom serves a
// list set by UseBytes while one is chosen, and otherwise the host's getrandom; the list, its
// position and the flag share this lock. The two text conversions use one table for bytes
// 0x80-0x9F, and report failure as 0 with the last error set.
std::mutex gLock;
std::vector<BYTE> gBytes;
size_t gNext = 0;
// Separate from the list's position, so a used-up list makes requests fail instead of falling back
// to the host's source.
bool gChosen = false;
}  // namespace

// Starts again at the first byte; an empty list returns to the host's source.
void UseBytes(const std::vector<BYTE>& bytes) {
    std::lock_guard<std::mutex> hold(gLock);
    gBytes = bytes;
    gNext = 0;
    gChosen = !bytes.empty();
}

void Reset() { UseBytes({}); }

}  // namespace platform::random

BOOL CeGenRandom(DWORD length, PBYTE buffer) {
    if (buffer == nullptr && length != 0) return FALSE;
    {
        namespace r = platform::random;
        std::lock_guard<std::mutex> hold(r::gLock);
        if (r::gChosen) {
            // A request is met whole or not at all. With 3 bytes left, asking for 4 fails and uses
            // none, and asking for 3 still works.
            if (r::gBytes.size() - r::gNext < length) return FALSE;
            for (DWORD i = 0; i < length; ++i) buffer[i] = r::gBytes[r::gNext++];
            return TRUE;
        }
    }
    DWORD done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from `done`.
        ssize_t got = getrandom(buffer + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return FALSE;
        }
        done += static_cast<DWORD>(got);
    }
    return TRUE;
}

namespace {

// Code page 1252's bytes 0x80-0x9F (0 where the page has none).
const char16_t k1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

int ToAnsi(char16_t c, bool* mapped) {
    *mapped = true;
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int i = 0; i < 32; ++i) {
        // Zero entries are skipped, as they mark holes. U+20AC sits at index 0 and so becomes byte
        // 0x80.
        if (k1252High[i] != 0 && k1252High[i] == c) return 0x80 + i;
    }
    *mapped = false;
    return -1;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR text, int chars, char* out, int outSize,
                        const char* defaultChar, BOOL* usedDefault) {
    if (codePage != CP_ACP && codePage != 1252) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (text == nullptr || outSize < 0 || (outSize > 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (chars < 0) {
        chars = 0;
        while (text[chars] != 0) ++chars;
        ++chars;  // the terminator is converted too
    }
    if (usedDefault != nullptr) *usedDefault = FALSE;
    const char fallback = defaultChar != nullptr ? *defaultChar : '?';
    for (int i = 0; i < chars; ++i) {
        bool mapped = false;
        int byte = ToAnsi(text[i], &mapped);
        // Each UTF-16 unit is looked up alone, so a surrogate pair turns into two fallback
        // characters.
        if (!mapped) {
            byte = static_cast<unsigned char>(fallback);
            if (usedDefault != nullptr) *usedDefault = TRUE;
        }
        // A size query still walks the whole text, so `usedDefault` is right for it as well.
        if (outSize == 0) continue;
        // Found only on reaching the first character that does not fit: 5 characters into 3 bytes
        // fail after 3 are written.
        if (i >= outSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        out[i] = static_cast<char>(byte);
    }
    return chars;
}

int MultiByteToWideChar(UINT codePage, DWORD, const char* text, int bytes, LPWSTR out, int outChars) {
    if (codePage != CP_ACP && codePage != 1252) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (text == nullptr || outChars < 0 || (outChars > 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (bytes < 0) bytes = int(strlen(text)) + 1;  // the terminator is converted too
    // Each byte gives exactly one UTF-16 unit, so the needed size is the byte count.
    if (outChars == 0) return bytes;
    // Tested before the loop, so a buffer that is too small is left untouched.
    if (bytes > outChars) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (int i = 0; i < bytes; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // The page's holes stand for themselves, as the system's table maps them.
        out[i] = b >= 0x80 && b < 0xA0 && k1252High[b - 0x80] != 0 ? k1252High[b - 0x80] : char16_t(b);
    }
    return bytes;
}
