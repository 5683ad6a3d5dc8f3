// The name hash and the path-component helpers. Every character is folded
// with the platform's one upper-case table, so the hash of a stored name and
// the key of a lookup always agree.
#include "meta_io.h"
#include "names.h"

namespace {

struct CrcTable {
    DWORD v[256];
    constexpr CrcTable() : v() {
        for (DWORD i = 0; i < 256; i++) {
            DWORD c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }

// CRC of the folded characters and a terminator.
DWORD HashFolded(const WCHAR* text, DWORD length) {
    DWORD value = 0xFFFFFFFFu;
    auto feed = [&value](BYTE b) { value = (value >> 8) ^ kCrc.v[(value ^ b) & 0xFF]; };
    for (DWORD i = 0; i < length; i++) {
        WCHAR c = towupper(text[i]);
        feed(BYTE(c));
        feed(BYTE(c >> 8));
    }
    feed(0);
    feed(0);
    return value ^ 0xFFFFFFFFu;
}

}  // namespace

DWORD NameCrc32(const void* bytes, DWORD length) {
    const BYTE* p = static_cast<const BYTE*>(bytes);
    DWORD value = 0xFFFFFFFFu;
    for (DWORD i = 0; i < length; i++) value = (value >> 8) ^ kCrc.v[(value ^ p[i]) & 0xFF];
    return value ^ 0xFFFFFFFFu;
}

bool IsComponentEnd(WCHAR c) { return c == 0 || IsSeparator(c); }

WORD GetComponentLength(const WCHAR* text) {
    if (text == nullptr) return 0;
    DWORD n = 0;
    while (n < 0xFFFF && !IsComponentEnd(text[n])) n++;
    return WORD(n);
}

bool HasWildcard(const WCHAR* text) {
    if (text == nullptr) return false;
    for (; *text != 0; text++)
        if (*text == u'*' || *text == u'?') return true;
    return false;
}

FsStatus HashName(const WCHAR* name, DWORD length, DWORD* hash) {
    if (name == nullptr || hash == nullptr) return STATUS_INVALID_ARGUMENT;
    DWORD n = length;
    if (n > MAX_NAME_CHARACTERS) n = MAX_NAME_CHARACTERS;
    // The component ends at its first separator or terminator.
    DWORD m = 0;
    while (m < n && !IsComponentEnd(name[m])) m++;
    *hash = HashFolded(name, m);
    return STATUS_SUCCESS;
}

FsStatus HashPathComponent(const WCHAR* component, DWORD* hash) {
    if (component == nullptr || hash == nullptr) return STATUS_INVALID_ARGUMENT;
    WORD length = GetComponentLength(component);
    if (length == 0) {
        *hash = NAME_HASH_WILDCARD;
        return STATUS_SUCCESS;
    }
    WCHAR* copy = static_cast<WCHAR*>(MetaAlloc((length + 1u) * sizeof(WCHAR)));
    if (copy == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(copy, component, length * sizeof(WCHAR));
    copy[length] = 0;
    *hash = HasWildcard(copy) ? NAME_HASH_WILDCARD : HashFolded(copy, length);
    MetaFree(copy);
    return STATUS_SUCCESS;
}

// Advances past the next run of separators at or after p; null when the
// path has no further separator.
static const WCHAR* SkipRun(const WCHAR* p) {
    while (*p != 0 && !IsSeparator(*p)) p++;
    if (*p == 0) return nullptr;
    while (IsSeparator(*p)) p++;
    return p;
}

FsStatus FindPathComponent(const WCHAR* path, const WCHAR** position, DWORD n, DWORD mode) {
    if (path == nullptr || position == nullptr || n > 255) return STATUS_INVALID_ARGUMENT;
    if (mode != PATH_FROM_START && mode != PATH_FROM_END) return STATUS_INVALID_ARGUMENT;
    if (mode == PATH_FROM_END) {
        DWORD runs = 0;
        for (const WCHAR* p = SkipRun(path); p != nullptr; p = SkipRun(p)) runs++;
        if (n > runs) return STATUS_INVALID_ARGUMENT;
        n = runs - n;
    }
    const WCHAR* p = path;
    for (DWORD i = 0; i < n; i++) {
        p = SkipRun(p);
        if (p == nullptr) return STATUS_INVALID_ARGUMENT;
    }
    *position = p;
    return STATUS_SUCCESS;
}
