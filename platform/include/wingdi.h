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
