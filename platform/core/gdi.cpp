// GDI over in-memory surfaces: the screen (top-down, in its own depth) and
// device-independent bitmaps (rows padded to 4 bytes, bottom-up unless the
// height is negative). Block transfers convert through 8-8-8 colour.
#include "platform/gdi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <windows.h>

#include "gdi_font.h"
#include "platform/faults.h"

namespace platform::gdi {
namespace {

// Emulates a small part of GDI in memory. Contexts, bitmaps and brushes are entries in one map,
// and the handles given out are the map's keys. A drawing call takes the state's mutex, looks up
// its handles, gets a Surface view of the screen or of the selected bitmap, and reads and writes
// pixels through it as 0xRRGGBB. The mutex is not recursive and Surface views point into live
// storage, so helpers run under the caller's lock and views must not outlive it.
enum class Kind { ScreenDc, MemoryDc, Bitmap, Stock, Brush };

// One record serves all kinds, and which fields mean something depends on kind. Links between
// objects are stored as handles rather than pointers, so a stale link is found by a failed lookup.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
    // Bitmaps.
    int width = 0, height = 0, bpp = 0, stride = 0;
    bool bottomUp = true;
    std::vector<BYTE> bits;
    // The handle of the context holding this bitmap, or 0. It mirrors that context's selected
    // field, and SelectObject and DeleteDC keep the two in step.
    uintptr_t selectedInto = 0;
    // Memory contexts.
    uintptr_t selected = 0;
    // The placeholder made together with a memory context; it is what the context holds when no
    // bitmap is selected.
    uintptr_t stock = 0;
    // Contexts' text colours (0xRRGGBB) and background mode; brushes' colour.
    uint32_t textColor = 0;
    uint32_t backColor = 0xFFFFFF;
    int backMode = OPAQUE;
    uint32_t color = 0;
};

// A view that does not own its pixels. Its methods check no bounds, so coordinates have to be
// clipped first.
struct Surface {
    BYTE* bits;
    int width, height, bpp, stride;
    bool bottomUp;
    BYTE* At(int x, int y) const {
        // In a bottom-up bitmap the last visible row is stored first: with height 4, y 0 is stored
        // row 3.
        int row = bottomUp ? height - 1 - y : y;
        return bits + static_cast<ptrdiff_t>(row) * stride + x * (bpp / 8);
    }
    uint32_t Get(int x, int y) const {
        const BYTE* p = At(x, y);
        if (bpp == 16) {
            // 16-bit pixels are 5-5-5, low byte first. Each channel's top bits are repeated in its
            // low bits so the range stays full: 31 becomes 255 and 16 becomes 132.
            unsigned v = p[0] | (p[1] << 8);
            unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
            return ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
        }
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
    void Set(int x, int y, uint32_t rgb) const {
        BYTE* p = At(x, y);
        if (bpp == 16) {
            // Keeps the top five bits of each channel. This undoes the widening in Get exactly, so
            // reading a pixel and writing it back does not change it.
            unsigned v = ((rgb >> 19) & 31) << 10 | ((rgb >> 11) & 31) << 5 | ((rgb >> 3) & 31);
            p[0] = static_cast<BYTE>(v);
            p[1] = static_cast<BYTE>(v >> 8);
            return;
        }
        // At 24 and 32 bits the bytes are stored blue, green, red; the fourth byte is cleared.
        p[0] = static_cast<BYTE>(rgb);
        p[1] = static_cast<BYTE>(rgb >> 8);
        p[2] = static_cast<BYTE>(rgb >> 16);
        if (bpp == 32) p[3] = 0;
    }
};

struct State {
    std::mutex mu;
    int width = 240, height = 320, bpp = 16;
    std::vector<BYTE> screen;
    int cursorWidth = 32, cursorHeight = 32;
    bool cursorShown = false;
    CursorShape cursor;
    POINT cursorPos{0, 0};
    std::map<uintptr_t, Object> objects;
    // Grows with each Add and is not rewound by Reset, so a handle kept from before a reset cannot
    // match a newer object.
    uintptr_t next = 0x6D000;

    int Stride() const { return width * (bpp / 8); }
    Surface Screen() { return {screen.data(), width, height, bpp, Stride(), false}; }
    void Clear() {
        // Allocates as well as blanks the screen, so it must run after any change of size or
        // depth.
        screen.assign(static_cast<size_t>(Stride()) * height, 0);
    }
};

// Created on first use with a cleared screen, and not destroyed at exit.
State& S() {
    static State* s = [] {
        auto* state = new State;
        state->Clear();
        return state;
    }();
    return *s;
}

// The single handle that stands for the current cursor. It has no entry in the object map.
const uintptr_t kCursorHandle = 0xC0C0;

uintptr_t Add(State& s, Object object) {
    uintptr_t h = s.next;
    s.next += 0x10;
    s.objects.emplace(h, std::move(object));
    return h;
}

// A handle of the wrong kind is treated like an unknown one. The pointer stays valid until that
// entry is erased, since adding to a std::map does not move its elements.
Object* Find(State& s, const void* handle, Kind kind) {
    auto it = s.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.objects.end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

// The surface a context draws on; false for a context without a bitmap.
bool SurfaceOf(State& s, HDC dc, Surface* out) {
    auto it = s.objects.find(reinterpret_cast<uintptr_t>(dc));
    if (it == s.objects.end()) return false;
    if (it->second.kind == Kind::ScreenDc) {
        *out = s.Screen();
        return true;
    }
    if (it->second.kind != Kind::MemoryDc) return false;
    // A new memory context has its placeholder selected, which is not a Bitmap, so drawing fails
    // until a real bitmap is selected.
    auto bm = s.objects.find(it->second.selected);
    if (bm == s.objects.end() || bm->second.kind != Kind::Bitmap) return false;
    Object& b = bm->second;
    *out = {b.bits.data(), b.width, b.height, b.bpp, b.stride, b.bottomUp};
    return true;
}

// Quantize followed by Expand gives what Set followed by Get would return at that depth: at 16
// bits 0x80 becomes 0x84.
uint32_t Quantize(uint32_t rgb, int bpp) { return bpp == 16 ? rgb & 0xF8F8F8u : rgb & 0xFFFFFFu; }
uint32_t Expand(uint32_t rgb, int bpp) {
    if (bpp != 16) return rgb;
    uint32_t q = rgb & 0xF8F8F8u;
    return q | ((q >> 5) & 0x070707u);
}

}  // namespace

void SetScreen(int width, int height, int bitsPerPixel) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Sizes below 1 become 1 and unsupported depths become 16. Open screen contexts follow the
    // change, since their surface is looked up at each use.
    s.width = width > 0 ? width : 1;
    s.height = height > 0 ? height : 1;
    s.bpp = (bitsPerPixel == 24 || bitsPerPixel == 32) ? bitsPerPixel : 16;
    s.Clear();
}

void SetScreenPixel(int x, int y, uint32_t rgb) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (x >= 0 && y >= 0 && x < s.width && y < s.height) s.Screen().Set(x, y, rgb);
}

// Returns the colour as stored, not as written: on a 16-bit screen 0x808080 reads back as
// 0x848484. Points off the screen give 0.
uint32_t ScreenPixel(int x, int y) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (x < 0 || y < 0 || x >= s.width || y >= s.height) return 0;
    return s.Screen().Get(x, y);
}

void FillScreen(int left, int top, int right, int bottom, uint32_t rgb) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Surface screen = s.Screen();
    // Right and bottom are exclusive, and the rectangle is clipped to the screen.
    for (int y = top < 0 ? 0 : top; y < bottom && y < s.height; ++y)
        for (int x = left < 0 ? 0 : left; x < right && x < s.width; ++x) screen.Set(x, y, rgb);
}

// Sets only the size reported by GetSystemMetrics; drawing uses the size in the cursor's shape.
void SetCursorSize(int width, int height) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().cursorWidth = width;
    S().cursorHeight = height;
}

void SetCursorShape(const CursorShape& shape) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().cursor = shape;
    S().cursorShown = true;
}

void HideCursor() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().cursorShown = false;
}

void SetCursorPos(int x, int y) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().cursorPos = {x, y};
}

// Computes one pixel as it would look with the cursor's top-left at the given position, without
// changing the screen. The position set by SetCursorPos is not used.
uint32_t ScreenWithCursor(int px, int py, int cursorX, int cursorY) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (px < 0 || py < 0 || px >= s.width || py >= s.height) return 0;
    uint32_t v = s.Screen().Get(px, py);
    const CursorShape& c = s.cursor;
    int cx = px - cursorX, cy = py - cursorY;
    if (!s.cursorShown || cx < 0 || cy < 0 || cx >= c.width || cy >= c.height) return v;
    size_t i = static_cast<size_t>(cy) * c.width + cx;
    // The AND mask chooses what is kept of the screen and the XOR mask is applied on top: 0 with a
    // colour paints it, all ones with 0 is transparent, all ones with all ones inverts. Entries
    // missing from a short mask count as transparent.
    uint32_t drawn = (v & (i < c.andMask.size() ? c.andMask[i] : 0xFFFFFFu)) ^ (i < c.xorMask.size() ? c.xorMask[i] : 0);
    return Expand(Quantize(drawn, s.bpp), s.bpp);
}

int LiveObjects() {
    std::lock_guard<std::mutex> lock(S().mu);
    int live = 0;
    for (const auto& [h, o] : S().objects)
        if (o.kind != Kind::Stock) ++live;
    return live;
}

void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.width = 240;
    s.height = 320;
    s.bpp = 16;
    s.Clear();
    s.cursorWidth = 32;
    s.cursorHeight = 32;
    s.cursorShown = false;
    s.cursor = CursorShape{};
    s.cursorPos = {0, 0};
    // Erases the objects without regard to selection, which also ends the life of pixel pointers
    // handed out by CreateDIBSection.
    s.objects.clear();
}

}  // namespace platform::gdi

namespace gdi = platform::gdi;
using platform::faults::Point;
using platform::faults::ShouldFail;

HDC GetDC(HWND window) {
    // Only the whole screen is supported, so a window handle fails. The fault check runs before
    // the state lock is taken, so the two locks are not nested.
    if (window != nullptr || ShouldFail(Point::GdiCreate)) return nullptr;
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    return reinterpret_cast<HDC>(gdi::Add(s, gdi::Object(gdi::Kind::ScreenDc)));
}

int ReleaseDC(HWND, HDC dc) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (gdi::Find(s, dc, gdi::Kind::ScreenDc) == nullptr) return 0;
    s.objects.erase(reinterpret_cast<uintptr_t>(dc));
    return 1;
}

HDC CreateCompatibleDC(HDC) {
    if (ShouldFail(Point::GdiCreate)) return nullptr;
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    // The placeholder gives the first SelectObject a handle to return, and selecting it again
    // later releases the bitmap.
    uintptr_t stock = gdi::Add(s, gdi::Object(gdi::Kind::Stock));
    gdi::Object dc(gdi::Kind::MemoryDc);
    dc.selected = stock;
    dc.stock = stock;
    return reinterpret_cast<HDC>(gdi::Add(s, std::move(dc)));
}

BOOL DeleteDC(HDC dc) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    gdi::Object* o = gdi::Find(s, dc, gdi::Kind::MemoryDc);
    if (o == nullptr) return FALSE;
    auto bm = s.objects.find(o->selected);
    // Releases the selected bitmap; otherwise it would stay marked as in use and DeleteObject
    // would refuse it.
    if (bm != s.objects.end() && bm->second.kind == gdi::Kind::Bitmap) bm->second.selectedInto = 0;
    // The context must be erased last, because o points into its entry and is still read here.
    s.objects.erase(o->stock);
    s.objects.erase(reinterpret_cast<uintptr_t>(dc));
    return TRUE;
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
    // Cleared first so that the caller sees null after any failure.
    if (bits != nullptr) *bits = nullptr;
    if (info == nullptr || bits == nullptr || usage != DIB_RGB_COLORS || section != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const BITMAPINFOHEADER& h = info->bmiHeader;
    const int bpp = h.biBitCount;
    // The size limits keep the arithmetic below in range, and the most negative height is refused
    // because it cannot be negated.
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN ||
        h.biPlanes != 1 || h.biCompression != BI_RGB || (bpp != 16 && bpp != 24 && bpp != 32) ||
        h.biWidth > 8192 || h.biHeight > 8192 || h.biHeight < -8192) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (ShouldFail(Point::GdiCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    gdi::Object bm(gdi::Kind::Bitmap);
    bm.width = h.biWidth;
    bm.bottomUp = h.biHeight > 0;
    bm.height = bm.bottomUp ? h.biHeight : -h.biHeight;
    bm.bpp = bpp;
    // Rounds a row up to a multiple of 4 bytes: 3 pixels of 24 bits take 9 bytes and get a stride
    // of 12.
    bm.stride = (bm.width * bpp / 8 + 3) & ~3;
    bm.bits.assign(static_cast<size_t>(bm.stride) * bm.height, 0);
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    // The pixel pointer is taken from the stored object after the move. Later additions do not
    // disturb it, so it holds until the bitmap is deleted or the state is reset.
    uintptr_t handle = gdi::Add(s, std::move(bm));
    *bits = s.objects.at(handle).bits.data();
    return reinterpret_cast<HBITMAP>(handle);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Only memory contexts accept a selection. Of the other objects, just the context's own
    // placeholder may be chosen, so brushes fail; FillRect takes its brush directly.
    gdi::Object* context = gdi::Find(s, dc, gdi::Kind::MemoryDc);
    if (context == nullptr) return nullptr;
    auto it = s.objects.find(reinterpret_cast<uintptr_t>(object));
    if (it == s.objects.end()) return nullptr;
    if (it->second.kind == gdi::Kind::Bitmap) {
        // A bitmap lives in one context at a time.
        if (it->second.selectedInto != 0 && it->second.selectedInto != reinterpret_cast<uintptr_t>(dc)) return nullptr;
        it->second.selectedInto = reinterpret_cast<uintptr_t>(dc);
    } else if (it->first != context->stock) {
        return nullptr;
    }
    uintptr_t previous = context->selected;
    // The old bitmap is released unless it is the one being selected again; without that test,
    // reselecting would clear the mark just set and allow its deletion while in use.
    auto old = s.objects.find(previous);
    if (old != s.objects.end() && old->second.kind == gdi::Kind::Bitmap && previous != it->first)
        old->second.selectedInto = 0;
    context->selected = it->first;
    return reinterpret_cast<HGDIOBJ>(previous);
}

BOOL DeleteObject(HGDIOBJ object) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (gdi::Find(s, object, gdi::Kind::Brush) != nullptr) {
        s.objects.erase(reinterpret_cast<uintptr_t>(object));
        return TRUE;
    }
    gdi::Object* bm = gdi::Find(s, object, gdi::Kind::Bitmap);
    // Refusing a selected bitmap keeps a context's selection from pointing at freed pixels.
    // Contexts and placeholders are not found under either kind, so they fail here too.
    if (bm == nullptr || bm->selectedInto != 0) return FALSE;
    s.objects.erase(reinterpret_cast<uintptr_t>(object));
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
    if (rop != SRCCOPY && rop != SRCINVERT) return FALSE;
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    gdi::Surface to, from;
    if (!gdi::SurfaceOf(s, dest, &to) || !gdi::SurfaceOf(s, source, &from)) return FALSE;
    for (int row = 0; row < height; ++row) {
        int dy = y + row, sy = sourceY + row;
        // Pixels outside either surface are skipped one by one, so source and destination stay
        // aligned when a block hangs over an edge. An empty size draws nothing and still succeeds.
        if (dy < 0 || sy < 0 || dy >= to.height || sy >= from.height) continue;
        for (int col = 0; col < width; ++col) {
            int dx = x + col, sx = sourceX + col;
            if (dx < 0 || sx < 0 || dx >= to.width || sx >= from.width) continue;
            uint32_t v = from.Get(sx, sy);
            // Both colours are in 8-8-8 form, so surfaces of different depths can be combined.
            // Applying SRCINVERT twice with the same separate source restores the destination.
            to.Set(dx, dy, rop == SRCCOPY ? v : to.Get(dx, dy) ^ v);
        }
    }
    return TRUE;
}

int GetDeviceCaps(HDC dc, int index) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.objects.count(reinterpret_cast<uintptr_t>(dc)) == 0) return 0;
    switch (index) {
        // The values describe the screen even for a memory context, whatever bitmap it holds.
        case BITSPIXEL: return s.bpp;
        case HORZRES: return s.width;
        case VERTRES: return s.height;
        default: return 0;
    }
}

int GetSystemMetrics(int index) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    switch (index) {
        case SM_CXSCREEN: return s.width;
        case SM_CYSCREEN: return s.height;
        case SM_CXCURSOR: return s.cursorWidth;
        case SM_CYCURSOR: return s.cursorHeight;
        default: return 0;
    }
}

BOOL GetCursorPos(LPPOINT point) {
    if (point == nullptr) return FALSE;
    std::lock_guard<std::mutex> lock(gdi::S().mu);
    *point = gdi::S().cursorPos;
    return TRUE;
}

HCURSOR GetCursor() {
    std::lock_guard<std::mutex> lock(gdi::S().mu);
    return gdi::S().cursorShown ? reinterpret_cast<HCURSOR>(gdi::kCursorHandle) : nullptr;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    // The handle names the current cursor, not a saved shape: one obtained earlier draws whatever
    // shape is set now, and fails while the cursor is hidden.
    if (reinterpret_cast<uintptr_t>(icon) != gdi::kCursorHandle || !s.cursorShown) return FALSE;
    gdi::Surface to;
    if (!gdi::SurfaceOf(s, dc, &to)) return FALSE;
    const gdi::CursorShape& c = s.cursor;
    for (int row = 0; row < c.height; ++row) {
        for (int col = 0; col < c.width; ++col) {
            int dx = x + col, dy = y + row;
            if (dx < 0 || dy < 0 || dx >= to.width || dy >= to.height) continue;
            size_t i = static_cast<size_t>(row) * c.width + col;
            uint32_t andMask = i < c.andMask.size() ? c.andMask[i] : 0xFFFFFFu;
            uint32_t xorMask = i < c.xorMask.size() ? c.xorMask[i] : 0;
            // Uses the same mask rule as ScreenWithCursor but writes the result, with the shape's
            // top-left at x, y.
            to.Set(dx, dy, (to.Get(dx, dy) & andMask) ^ xorMask);
        }
    }
    return TRUE;
}

namespace platform::gdi {
namespace {

// Accepts a memory context without a bitmap, so colours and modes can be set before one is
// selected.
Object* ContextOf(State& s, HDC dc) {
    auto it = s.objects.find(reinterpret_cast<uintptr_t>(dc));
    if (it == s.objects.end()) return nullptr;
    if (it->second.kind != Kind::ScreenDc && it->second.kind != Kind::MemoryDc) return nullptr;
    return &it->second;
}

// COLORREF keeps red in the low byte, surfaces keep it in the high one: 0x0000FF becomes 0xFF0000.
// ColorRefOf turns it back.
uint32_t RgbOf(COLORREF c) { return uint32_t{GetRValue(c)} << 16 | uint32_t{GetGValue(c)} << 8 | GetBValue(c); }
COLORREF ColorRefOf(uint32_t rgb) { return RGB(rgb >> 16, rgb >> 8, rgb); }

// Fills the part of [left, right) x [top, bottom) that lies on the surface
// and inside `clip` (when given).
void Fill(const Surface& to, LONG left, LONG top, LONG right, LONG bottom, uint32_t rgb, const RECT* clip) {
    if (clip != nullptr) {
        left = std::max(left, clip->left);
        top = std::max(top, clip->top);
        right = std::min(right, clip->right);
        bottom = std::min(bottom, clip->bottom);
    }
    // Clamping to the surface is what makes the unchecked Set valid. An empty or reversed
    // rectangle leaves the loops with nothing to do.
    left = std::max<LONG>(left, 0);
    top = std::max<LONG>(top, 0);
    right = std::min<LONG>(right, to.width);
    bottom = std::min<LONG>(bottom, to.height);
    for (LONG y = top; y < bottom; ++y)
        for (LONG x = left; x < right; ++x) to.Set(x, y, rgb);
}

}  // namespace
}  // namespace platform::gdi

HBRUSH CreateSolidBrush(COLORREF color) {
    if (ShouldFail(Point::GdiCreate)) return nullptr;
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    gdi::Object brush(gdi::Kind::Brush);
    brush.color = gdi::RgbOf(color);
    return reinterpret_cast<HBRUSH>(gdi::Add(s, std::move(brush)));
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (rect == nullptr) return 0;
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    // The brush is looked up only for this call, so deleting it afterwards affects nothing already
    // drawn.
    gdi::Object* b = gdi::Find(s, brush, gdi::Kind::Brush);
    gdi::Surface to;
    if (b == nullptr || !gdi::SurfaceOf(s, dc, &to)) return 0;
    gdi::Fill(to, rect->left, rect->top, rect->right, rect->bottom, b->color, nullptr);
    return 1;
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    gdi::Object* context = gdi::ContextOf(s, dc);
    if (context == nullptr) return CLR_INVALID;
    // Colours are stored at full precision whatever the surface's depth, so the returned value is
    // exactly what was set before. A new context starts with black text on white.
    const COLORREF previous = gdi::ColorRefOf(context->textColor);
    context->textColor = gdi::RgbOf(color);
    return previous;
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    gdi::Object* context = gdi::ContextOf(s, dc);
    if (context == nullptr) return CLR_INVALID;
    const COLORREF previous = gdi::ColorRefOf(context->backColor);
    context->backColor = gdi::RgbOf(color);
    return previous;
}

int SetBkMode(HDC dc, int mode) {
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    gdi::Object* context = gdi::ContextOf(s, dc);
    // Zero can mean failure because both valid modes are nonzero.
    if (context == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    const int previous = context->backMode;
    context->backMode = mode;
    return previous;
}

BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const int*) {
    namespace font = platform::gdi::font;
    // Null text is allowed with a count of zero, which together with ETO_OPAQUE makes the call a
    // plain rectangle fill.
    if (text == nullptr && count != 0) return FALSE;
    if ((options & (ETO_OPAQUE | ETO_CLIPPED)) != 0 && rect == nullptr) return FALSE;
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    gdi::Object* context = gdi::ContextOf(s, dc);
    gdi::Surface to;
    if (context == nullptr || !gdi::SurfaceOf(s, dc, &to)) return FALSE;
    if ((options & ETO_OPAQUE) != 0)
        gdi::Fill(to, rect->left, rect->top, rect->right, rect->bottom, context->backColor, nullptr);
    const RECT* clip = (options & ETO_CLIPPED) != 0 ? rect : nullptr;
    for (UINT i = 0; i < count; ++i) {
        // Characters advance by a fixed cell, and the caller's spacing array is not read: with x
        // 10, the third character starts at 22.
        const LONG left = x + LONG(i) * font::kCellWidth;
        // The cell background must be painted before the glyph, or it would cover it. In
        // transparent mode the existing pixels show between the strokes.
        if (context->backMode == OPAQUE)
            gdi::Fill(to, left, y, left + font::kCellWidth, y + font::kCellHeight, context->backColor, clip);
        const uint8_t* rows = font::Glyph(text[i]);
        // Column 0 is tested at bit 4, the leftmost pixel. Each lit pixel goes through Fill as a 1
        // by 1 rectangle, which applies both the clip and the surface bounds.
        for (int row = 0; row < font::kGlyphRows; ++row)
            for (int col = 0; col < font::kGlyphWidth; ++col)
                if ((rows[row] >> (font::kGlyphWidth - 1 - col)) & 1)
                    gdi::Fill(to, left + col, y + row, left + col + 1, y + row + 1, context->textColor, clip);
    }
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, LPSIZE size) {
    if (size == nullptr || count < 0 || (text == nullptr && count != 0)) return FALSE;
    gdi::State& s = gdi::S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (gdi::ContextOf(s, dc) == nullptr) return FALSE;
    // Depends only on the count, since the cells are fixed: four characters measure 24 by 10, and
    // none measure 0 by 10.
    size->cx = count * platform::gdi::font::kCellWidth;
    size->cy = platform::gdi::font::kCellHeight;
    return TRUE;
}
