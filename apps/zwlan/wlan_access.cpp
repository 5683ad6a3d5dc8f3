// NDIS OID requests on "UIO1:" and the small helpers of the pages.
#include "wlan_access.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>

// Sends NDIS OID requests through the one shared driver handle and gives the pages their text,
// message box and tree helpers. QueryOid and SetOid take the handle and adapter name from g_wlan
// and refuse to run until both the pointer and the handle are usable. The pages pass plain char
// text, which is widened here for the wide-character system calls.
WlanShared* g_wlan = nullptr;
HINSTANCE g_zwlanInstance = nullptr;

bool WlanHandleValid() { return g_wlan != nullptr && g_wlan->uio != INVALID_HANDLE_VALUE && g_wlan->uio != nullptr; }

bool WlanPowered() { return g_wlan != nullptr && g_wlan->powered; }

BOOL QueryOid(NDIS_OID oid, BYTE* buffer, DWORD size, DWORD* returned) {
    *returned = 0;
    // The buffer serves as both request and answer, so it must hold at least the head and one
    // ULONG.
    if (!WlanHandleValid() || size < NDISUIO_OID_HEAD + sizeof(ULONG)) return FALSE;
    std::memset(buffer, 0, size);
    auto* request = reinterpret_cast<NDISUIO_QUERY_OID*>(buffer);
    request->Oid = oid;
    request->ptcDeviceName = g_wlan->adapter;
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(g_wlan->uio, IOCTL_NDISUIO_QUERY_OID_VALUE, buffer,
                                    DWORD(NDISUIO_OID_HEAD + sizeof(ULONG)), buffer, size, &got, nullptr);
    // A count past the buffer is the driver's error, never ours to read.
    *returned = got > size ? size : got;
    return ok;
}

BOOL SetOid(NDIS_OID oid, const void* data, DWORD dataSize) {
    if (!WlanHandleValid()) return FALSE;
    // A request without data still carries 8 bytes, which LPTR has zeroed; `data` may then be
    // null.
    const DWORD carried = dataSize == 0 ? 8 : dataSize;
    const DWORD size = DWORD(NDISUIO_OID_HEAD) + carried;
    BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LPTR, size));
    if (buffer == nullptr) return FALSE;
    auto* request = reinterpret_cast<NDISUIO_SET_OID*>(buffer);
    request->Oid = oid;
    request->ptcDeviceName = g_wlan->adapter;
    if (dataSize != 0) std::memcpy(buffer + NDISUIO_OID_HEAD, data, dataSize);
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(g_wlan->uio, IOCTL_NDISUIO_SET_OID_VALUE, buffer, size, nullptr, 0, &got, nullptr);
    LocalFree(buffer);
    return ok;
}

namespace {

void Widen(const char* in, WCHAR* out, size_t max) {
    size_t n = 0;
    // The unsigned cast keeps bytes above 0x7F positive: 0xE9 becomes 0x00E9, not 0xFFE9. One
    // place is kept for the terminator, so `max` must be at least 1.
    for (; in[n] != 0 && n + 1 < max; n++) out[n] = WCHAR(static_cast<unsigned char>(in[n]));
    out[n] = 0;
}

}  // namespace

void FormatText(WCHAR* out, size_t max, const char* format, ...) {
    // Text is cut at 511 characters here, then again to fit `max`.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Widen(text, out, max);
}

void Message(HWND owner, const char* text, const char* caption) {
    WCHAR wideText[256], wideCaption[32];
    Widen(text, wideText, 256);
    Widen(caption, wideCaption, 32);
    MessageBoxW(owner, wideText, wideCaption, MB_OK);
}

void Debug(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WCHAR wide[256];
    Widen(text, wide, 256);
    OutputDebugStringW(wide);
}

HTREEITEM InsertTreeItem(HWND tree, HTREEITEM parent, const WCHAR* text, UINT state, LPARAM data) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    insert.item.pszText = const_cast<WCHAR*>(text);
    insert.item.state = state;
    // Only the given state bits are touched; 0 leaves the item's state alone.
    insert.item.stateMask = state;
    insert.item.lParam = data;
    return TreeView_InsertItem(tree, &insert);
}

void SetTreeText(HWND tree, HTREEITEM item, const WCHAR* text) {
    TVITEMW set{};
    // Only the text is named, so the item's data and bold state survive.
    set.mask = TVIF_HANDLE | TVIF_TEXT;
    set.hItem = item;
    set.pszText = const_cast<WCHAR*>(text);
    TreeView_SetItem(tree, &set);
}
