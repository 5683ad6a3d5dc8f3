// What the pages share: the "UIO1:" handle, the adapter name and the
// powered flag, and the OID requests through NDIS user-mode I/O.
#pragma once

#include <commctrl.h>
#include <nuiouser.h>
#include <windows.h>

#include <cstdarg>

struct WlanShared {
    HANDLE uio = INVALID_HANDLE_VALUE;
    WCHAR* adapter = nullptr;  // a heap copy of "BGW1"
    BOOL powered = FALSE;
};

// The running applet's; only in the control panel's window thread.
extern WlanShared* g_wlan;
extern HINSTANCE g_zwlanInstance;

bool WlanHandleValid();
bool WlanPowered();

// A query of `oid` into `buffer` (`size` bytes with the request head);
// `returned` gets the bytes returned, head included.
BOOL QueryOid(NDIS_OID oid, BYTE* buffer, DWORD size, DWORD* returned);
// A set of `oid` with `dataSize` bytes of data; without data the input
// carries 8 bytes of its own after the head.
BOOL SetOid(NDIS_OID oid, const void* data, DWORD dataSize);

// printf into 16-bit text (the bytes of %s widened as code page 1252).
void FormatText(WCHAR* out, size_t max, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Message(HWND owner, const char* text, const char* caption);
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Little-endian fields of driver data.
inline DWORD GetU32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
inline WORD GetU16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }
inline void PutU32(BYTE* p, DWORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    p[2] = BYTE(v >> 16);
    p[3] = BYTE(v >> 24);
}

// Tree view helpers.
HTREEITEM InsertTreeItem(HWND tree, HTREEITEM parent, const WCHAR* text, UINT state, LPARAM data);
void SetTreeText(HWND tree, HTREEITEM item, const WCHAR* text);
