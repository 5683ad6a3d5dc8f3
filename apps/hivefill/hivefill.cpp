// Hivefill's work: the command line, the import of an INI file into the
// registry and the flush of the roots.
#include "hivefill.h"

#include <cstdio>
#include <cstring>

#include "ini.h"

namespace {

constexpr size_t kByteListMax = 260;
constexpr size_t kPieceMax = 14;  // characters of one byte-list piece
constexpr int kValueNameMax = 259;

struct RootName {
    const char* name;
    HKEY key;
};
// In the order they are tried.
const RootName kRoots[] = {
    {"HKEY_USERS", HKEY_USERS},
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

bool IsLetter(WCHAR c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The first root whose name begins with `part` (its `length` bytes, any case);
// an empty part names none.
HKEY RootOf(const char* part, size_t length) {
    if (length == 0) return nullptr;
    for (const RootName& r : kRoots) {
        if (length > strlen(r.name)) continue;
        size_t i = 0;
        while (i < length && toupper(static_cast<unsigned char>(part[i])) == r.name[i]) i++;
        if (i == length) return r.key;
    }
    return nullptr;
}

// A "%x," list split at commas: each piece one byte; a piece that does not
// read as a number repeats the byte before it (0 for the first).
size_t ByteList(const char* text, BYTE* out) {
    size_t count = 0;
    BYTE last = 0;
    const char* piece = text;
    while (count < kByteListMax) {
        const char* end = strchr(piece, ',');
        const size_t length = end == nullptr ? strlen(piece) : size_t(end - piece);
        unsigned int v = 0;
        char buffer[kPieceMax + 1];
        if (length <= kPieceMax) {
            memcpy(buffer, piece, length);
            buffer[length] = 0;
            if (sscanf(buffer, "%x", &v) == 1) last = BYTE(v & 0xFF);
        }
        out[count++] = last;
        if (end == nullptr) break;
        piece = end + 1;
    }
    return count;
}

// 8-bit text to 16-bit, at most `max` characters, always terminated.
void Widen(const char* text, WCHAR* out, int max) {
    int n = 0;
    while (n < max && text[n] != 0) n++;
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, n, out, n);
    out[n] = 0;
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Imports the keys of one section; false when anything could not be written.
bool ImportSection(const IniDict* dict, const char* section) {
    const char* slash = strchr(section, '\\');
    if (slash == nullptr) return true;  // names no key
    HKEY root = RootOf(section, size_t(slash - section));
    if (root == nullptr) return true;
    WCHAR subKey[kIniLineMax + 1];
    Widen(slash + 1, subKey, kIniLineMax);
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    const size_t length = strlen(section);
    for (int32_t i = 0; i < dict->capacity; i++) {
        const char* entry = dict->keys[i];
        if (entry == nullptr || dict->values[i] == nullptr) continue;
        if (strncmp(entry, section, length) != 0 || entry[length] != ':') continue;
        if (!WriteIniValue(key, entry + length + 1, dict->values[i])) ok = false;
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace

void ParseHivefillCommandLine(LPCWSTR line, HivefillOptions* options, void (*help)(void*), void* context) {
    if (line == nullptr) return;
    for (const WCHAR* p = line; *p != 0; p++) {
        if (p[0] != u'/' || !IsLetter(p[1])) continue;
        const WCHAR option = p[1] | 0x20;
        p++;
        if (option == u's') {
            options->silent = true;
        } else if (option == u'b') {
            options->flush = true;
        } else if (option == u'f') {
            if (p[1] != u':') continue;
            p += 2;
            size_t n = 0;
            options->nameTooLong = false;
            for (; *p != 0 && *p != u' '; p++) {
                if (n < size_t(kHivefillNameMax)) options->fileName[n++] = *p;
                else options->nameTooLong = true;
            }
            options->fileName[n] = 0;
            if (*p == 0) break;
        } else if (help != nullptr) {
            help(context);
        }
    }
}

bool WriteIniValue(HKEY key, const char* name, const char* text) {
    if (text == nullptr || text[0] == 0) return true;  // nothing asked for
    WCHAR wideName[kValueNameMax + 1];
    Widen(name, wideName, kValueNameMax);
    DWORD type;
    BYTE bytes[kByteListMax];
    DWORD size;
    WCHAR wide[kIniLineMax + 2];
    const BYTE* data = bytes;
    if (StartsWith(text, "hex(7):")) {
        type = REG_MULTI_SZ;
        size = DWORD(ByteList(text + 7, bytes));
    } else if (StartsWith(text, "dword:")) {
        unsigned long v = 0;
        if (sscanf(text, "dword:%lx", &v) != 1 || v > 0xFFFFFFFFul) return false;
        type = REG_DWORD;
        const DWORD d = DWORD(v);
        memcpy(bytes, &d, sizeof d);
        size = sizeof d;
    } else if (StartsWith(text, "hex:")) {
        type = REG_BINARY;
        size = DWORD(ByteList(text + 4, bytes));
    } else {
        type = REG_SZ;
        Widen(text, wide, kIniLineMax + 1);
        size = DWORD((wcslen(wide) + 1) * sizeof(WCHAR));
        data = reinterpret_cast<const BYTE*>(wide);
        if (strcmp(name, "@") == 0) memcpy(wideName, u"Default", sizeof u"Default");
    }
    return RegSetValueExW(key, wideName, 0, type, data, size) == ERROR_SUCCESS;
}

int ImportRegistryFile(LPCWSTR fileName) {
    if (fileName == nullptr || fileName[0] == 0) return 0;
    // The device has no current folder: a bare name lies in the root.
    WCHAR path[kHivefillNameMax + 2];
    size_t n = 0;
    if (fileName[0] != u'\\') path[n++] = u'\\';
    for (const WCHAR* p = fileName; *p != 0; p++) {
        if (n >= size_t(kHivefillNameMax + 1)) return 0;
        path[n++] = *p;
    }
    path[n] = 0;
    char ansi[kHivefillAnsiMax + 1];
    BOOL lossy = FALSE;
    // Neither cut nor changed: that would open another file.
    if (WideCharToMultiByte(CP_ACP, 0, path, -1, ansi, int(sizeof ansi), nullptr, &lossy) == 0 || lossy) return 0;
    IniDict* dict = IniLoadFile(ansi);
    if (dict == nullptr) return 0;
    bool ok = true;
    for (int32_t i = 0; i < dict->capacity; i++) {
        const char* entry = dict->keys[i];
        if (entry == nullptr || dict->values[i] != nullptr) continue;
        // A section whose name holds ':' cannot be told from a key.
        if (strchr(entry, ':') != nullptr) ok = false;
        else if (!ImportSection(dict, entry)) ok = false;
    }
    DictDestroy(dict);
    return ok ? 1 : 0;
}

int FlushRegistryRoots() {
    static const HKEY kOrder[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS};
    for (HKEY root : kOrder) {
        if (RegFlushKey(root) != ERROR_SUCCESS) return 0;
        Sleep(500);
    }
    return 1;
}
