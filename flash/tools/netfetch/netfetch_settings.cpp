// The download tool's settings and its bounded strings.
#include "netfetch.h"

NetfetchState g_net;

BOOL CopyBounded(WCHAR* out, const WCHAR* text) {
    const size_t n = wcsnlen(text, NETFETCH_STRING);
    if (n >= NETFETCH_STRING) return FALSE;
    for (size_t i = 0; i <= n; ++i) out[i] = text[i];
    return TRUE;
}

BOOL JoinBounded(WCHAR* out, const WCHAR* first, const WCHAR* second, const WCHAR* third) {
    const size_t a = wcsnlen(first, NETFETCH_STRING), b = wcsnlen(second, NETFETCH_STRING),
                 c = wcsnlen(third, NETFETCH_STRING);
    if (a + b + c >= NETFETCH_STRING) return FALSE;
    WCHAR joined[NETFETCH_STRING];
    for (size_t i = 0; i < a; ++i) joined[i] = first[i];
    for (size_t i = 0; i < b; ++i) joined[a + i] = second[i];
    for (size_t i = 0; i < c; ++i) joined[a + b + i] = third[i];
    joined[a + b + c] = 0;
    return CopyBounded(out, joined);
}

namespace {

// A string value into `out`; a missing, mistyped or too long value keeps
// what `out` holds.
void ReadString(HKEY key, LPCWSTR name, WCHAR* out) {
    WCHAR value[NETFETCH_STRING + 1];
    DWORD type = 0, bytes = NETFETCH_STRING * sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value), &bytes) != ERROR_SUCCESS)
        return;
    if (type != REG_SZ || bytes % sizeof(WCHAR) != 0) return;
    value[bytes / sizeof(WCHAR)] = 0;  // the stored string need not end in one
    CopyBounded(out, value);
}

}  // namespace

void ReadSettings() {
    NetfetchSettings& s = g_net.settings;
    CopyBounded(s.User, u"mx274");
    CopyBounded(s.Passwd, u"mx274");
    CopyBounded(s.FTPServer, u"");
    CopyBounded(s.PathSpec, u"test/*.*");
    CopyBounded(s.SrcName, u"nk.tft");
    CopyBounded(s.DestName, u"\\nk.tft");
    CopyBounded(s.UpdateTool, u"\\Windows\\Romburn.exe");
    CopyBounded(s.UpdateCmdLine, u"/UO /F%s /Y /RC /Q");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, NETFETCH_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    ReadString(key, u"User", s.User);
    ReadString(key, u"Passwd", s.Passwd);
    ReadString(key, u"FTPServer", s.FTPServer);
    ReadString(key, u"PathSpec", s.PathSpec);
    ReadString(key, u"SrcName", s.SrcName);
    ReadString(key, u"DestName", s.DestName);
    ReadString(key, u"UpdateTool", s.UpdateTool);
    ReadString(key, u"UpdateCmdLine", s.UpdateCmdLine);
    RegCloseKey(key);
}

BOOL BuildUpdateCommandLine(const WCHAR* pattern, const WCHAR* destName, WCHAR* out, size_t size) {
    // The name goes in quoted, its backslashes and quotes escaped as the
    // update tool's command line splitter reads them back; the rest of the
    // pattern is copied as it stands.
    size_t n = 0;
    bool inserted = false;
    auto put = [&](WCHAR c) {
        if (n + 1 >= size) return false;
        out[n++] = c;
        return true;
    };
    for (const WCHAR* p = pattern; *p != 0; ++p) {
        if (!inserted && p[0] == u'%' && p[1] == u's') {
            inserted = true;
            ++p;
            if (!put(u'"')) return FALSE;
            for (const WCHAR* d = destName; *d != 0; ++d) {
                if ((*d == u'\\' || *d == u'"') && !put(u'\\')) return FALSE;
                if (!put(*d)) return FALSE;
            }
            if (!put(u'"')) return FALSE;
            continue;
        }
        if (!put(*p)) return FALSE;
    }
    if (size == 0) return FALSE;
    out[n] = 0;
    return TRUE;
}
