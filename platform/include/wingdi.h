// The drawing calls the system uses: the screen's context, memory contexts
// with device-independent bitmaps, block transfers, the cursor.
#pragma once

#include "wintypes.h"

typedef struct HDC__* HDC;
typedef struct HGDIOBJ__* HGDIOBJ;
typedef HGDIOBJ HBITMAP;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;

struct POINT {
    LONG x;
    LONG y;
};
typedef POINT* LPPOINT;

#pragma pack(push, 2)
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // positive: bottom-up rows
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

#define BI_RGB 0u
#define DIB_RGB_COLORS 0u
#define SRCCOPY 0x00CC0020u
#define SRCINVERT 0x00660046u

// GetDeviceCaps
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
// GetSystemMetrics
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14

// GetDC(NULL) is the screen; ReleaseDC gives it back.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// Only BI_RGB at 16 (5-5-5), 24 or 32 bits; rows are padded to 4 bytes.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// Selects a bitmap into a memory context; returns the one it held (a
// context starts with a stock 1-by-1 bitmap), or 0.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Fails for a bitmap still selected into a context.
BOOL DeleteObject(HGDIOBJ object);
// SRCCOPY and SRCINVERT between any two contexts, converting pixel layouts.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop);
int GetDeviceCaps(HDC dc, int index);
int GetSystemMetrics(int index);
BOOL GetCursorPos(LPPOINT point);
// The cursor's shape; 0 while no cursor is shown.
HCURSOR GetCursor();
// Draws the icon's AND and XOR masks with its top-left corner at x, y.
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);

// ---- Brushes, filled rectangles and text in the system's fixed font ----------
typedef DWORD COLORREF;
typedef struct HBRUSH__* HBRUSH;
#define RGB(r, g, b) (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<DWORD>(static_cast<BYTE>(g)) << 8) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(c) (static_cast<BYTE>(c))
#define GetGValue(c) (static_cast<BYTE>((c) >> 8))
#define GetBValue(c) (static_cast<BYTE>((c) >> 16))

struct RECT {
    LONG left;
    LONG top;
    LONG right;  // right and bottom exclusive
    LONG bottom;
};
typedef RECT* LPRECT;
struct SIZE {
    LONG cx;
    LONG cy;
};
typedef SIZE* LPSIZE;

#define TRANSPARENT 1
#define OPAQUE 2
#define ETO_OPAQUE 0x0002u
#define ETO_CLIPPED 0x0004u
#define CLR_INVALID 0xFFFFFFFFu

HBRUSH CreateSolidBrush(COLORREF color);
// Any context with a surface; the rectangle is clipped to it.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// The previous value; CLR_INVALID (or 0) for a context that is not one.
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
int SetBkMode(HDC dc, int mode);
// One fixed font, 6 by 10 pixels a character cell, with x, y its top-left
// corner. ETO_OPAQUE fills `rect` with the background colour first;
// ETO_CLIPPED draws only inside `rect`. Characters outside 32 to 126 are
// drawn as a box.
BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const int* dx);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, LPSIZE size);
#define ExtTextOut ExtTextOutW
#define GetTextExtentPoint32 GetTextExtentPoint32W
