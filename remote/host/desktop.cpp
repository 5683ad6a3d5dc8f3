// The stand-in desktop: drawn once at start, the tray again whenever the
// shell's tray changes, the field whenever a character arrives.
#include "desktop.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <iphlpapi.h>

#include "desktop_layout.h"
#include "platform/gdi.h"
#include "platform/shell.h"
#include "rfbsrv.h"

namespace rfbsrv::desktop {
namespace {

// Paints a small desktop straight onto the screen DC and repaints parts of it as window messages
// come in, all on one thread. Start launches Main and waits until it has drawn the desktop or
// failed; Stop posts WM_CLOSE and joins. In between, WindowProc edits the typed text and redraws
// the field or the tray through gRun, which is set only while Main's Run is alive. The mutex in
// gThread guards the window handle that Main hands to Start and Stop.
const WCHAR kClassName[] = u"RFB Desktop";
const WCHAR kTitle[] = u"rfbsrv";
const WCHAR kFieldLabel[] = u"Keys typed:";
const UINT kTrayChanged = 0x8001;  // WM_APP + 1
const size_t kMostKept = 256;      // characters of the field kept

// RGB keeps the low byte of each argument and COLORREF holds red lowest, so 0x000084 turns into
// 0x840000, still blue.
COLORREF RefOf(uint32_t rgb) { return RGB(rgb >> 16, rgb >> 8, rgb); }

struct Screen {
    HDC dc = nullptr;
    int width = 0;
    int height = 0;
};

void Fill(const Screen& s, const Box& b, uint32_t rgb) {
    HBRUSH brush = CreateSolidBrush(RefOf(rgb));
    if (brush == nullptr) return;
    const RECT r = {b.left, b.top, b.right, b.bottom};
    FillRect(s.dc, &r, brush);
    DeleteObject(reinterpret_cast<HGDIOBJ>(brush));
}

// The lines lie inside the box, whose right and bottom edges are exclusive; hence the - 1 on those
// sides.
void Frame(const Screen& s, const Box& b, uint32_t rgb) {
    Fill(s, {b.left, b.top, b.right, b.top + 1}, rgb);
    Fill(s, {b.left, b.bottom - 1, b.right, b.bottom}, rgb);
    Fill(s, {b.left, b.top, b.left + 1, b.bottom}, rgb);
    Fill(s, {b.right - 1, b.top, b.right, b.bottom}, rgb);
}

void Text(const Screen& s, int x, int y, const std::u16string& text, uint32_t rgb) {
    SetBkMode(s.dc, TRANSPARENT);
    SetTextColor(s.dc, RefOf(rgb));
    ExtTextOutW(s.dc, x, y, 0, nullptr, text.c_str(), static_cast<UINT>(text.size()), nullptr);
}

int CentredLeft(const Screen& s, const std::u16string& text) {
    SIZE size{};
    GetTextExtentPoint32W(s.dc, text.c_str(), static_cast<int>(text.size()), &size);
    // A 60-pixel text on a 240-pixel screen starts at 90. Text wider than the screen gives a
    // negative value and starts at 0.
    const int left = (s.width - size.cx) / 2;
    return left > 0 ? left : 0;
}

// An image of '.', 'k', 'd', 'g', 'w' through a bitmap onto the screen.
void DrawImage(const Screen& s, const Box& at, const char* const* rows) {
    HDC memory = CreateCompatibleDC(s.dc);
    if (memory == nullptr) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kIconSize;
    info.bmiHeader.biHeight = -kIconSize;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(s.dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap != nullptr) {
        // A 32-bit BI_RGB pixel read as an integer is 0xRRGGBB, so IconColor's values go in
        // without RefOf. Rows of 32-bit pixels need no padding.
        auto* pixels = static_cast<uint32_t*>(bits);
        for (int y = 0; y < kIconSize; ++y)
            for (int x = 0; x < kIconSize; ++x) pixels[y * kIconSize + x] = IconColor(rows[y][x]);
        HGDIOBJ before = SelectObject(memory, bitmap);
        if (before != nullptr) {
            BitBlt(s.dc, at.left, at.top, kIconSize, kIconSize, memory, 0, 0, SRCCOPY);
            SelectObject(memory, before);
        }
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
}

std::u16string ModuleName() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Ident", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    WCHAR name[64] = {};
    // Counted in bytes and one character short: the last of the 64 stays zero, so a value stored
    // without its terminator still ends.
    DWORD size = sizeof name - sizeof(WCHAR);
    DWORD type = 0;
    const bool ok = RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                        ERROR_SUCCESS && type == REG_SZ;
    RegCloseKey(key);
    return ok ? std::u16string(name) : std::u16string();
}

// The banner's printable text, wrapped at spaces into lines of at most
// `columns` characters (a longer word is cut).
std::u16string BannerText() {
    char banner[2 * MAX_HOSTNAME_LEN + 96];
    BuildBanner(banner, sizeof banner);
    std::u16string text;
    for (const char* p = banner; *p != 0; ++p)
        if (*p >= 32 && *p < 127) text += static_cast<char16_t>(*p);
    while (!text.empty() && text.back() == u' ') text.pop_back();
    return text;
}

// Words are added to a line while they fit. With 8 columns, "Host: ab IpAddr" gives "Host: ab",
// exactly 8, then "IpAddr". The column count must not be 0, or the cutting loop would never
// shorten a word.
std::vector<std::u16string> Wrap(const std::u16string& text, size_t columns) {
    std::vector<std::u16string> lines;
    std::u16string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(u' ', at);
        if (end == std::u16string::npos) end = text.size();
        std::u16string word = text.substr(at, end - at);
        at = end + 1;
        // A 20-letter word at 8 columns leaves two lines of 8; its last 4 letters go on as an
        // ordinary word.
        while (word.size() > columns) {
            if (!line.empty()) lines.push_back(line);
            line.clear();
            lines.push_back(word.substr(0, columns));
            word.erase(0, columns);
        }
        if (!line.empty() && line.size() + 1 + word.size() > columns) {
            lines.push_back(line);
            line.clear();
        }
        if (!line.empty()) line += u' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Repaints the whole bar, which also wipes icons that have gone.
void DrawTray(const Screen& s) {
    Fill(s, Taskbar(s.width, s.height), kTaskbar);
    Fill(s, {0, s.height - kTaskbarHeight, s.width, s.height - kTaskbarHeight + 1}, 0xFFFFFF);
    // The first icon added sits at the right end, later ones to its left.
    const std::vector<HICON> icons = platform::shell::TrayIcons();
    for (size_t i = 0; i < icons.size(); ++i) {
        const Box at = TrayIcon(s.width, s.height, static_cast<int>(i));
        // Icons run leftwards, so the first that would cross the left edge ends the row.
        if (at.left < 0) break;
        DrawImage(s, at, IconImage(platform::shell::IconResource(icons[i])));
    }
}

void DrawField(const Screen& s, const std::u16string& typed) {
    const Box field = Field(HostWindow(s.width, s.height));
    Fill(s, field, kFieldFace);
    Frame(s, field, kFrame);
    const size_t capacity = static_cast<size_t>(FieldCapacity(field));
    // Shows the tail, so the newest keys stay visible: the 184-pixel field holds (184 - 6) / 6 =
    // 29 characters, and of 30 the first is left out.
    const std::u16string shown = typed.size() > capacity ? typed.substr(typed.size() - capacity) : typed;
    Text(s, FieldTextLeft(field), FieldTextTop(field), shown, kFieldText);
}

void DrawWindow(const Screen& s, const std::u16string& typed) {
    const Box window = HostWindow(s.width, s.height);
    Fill(s, window, kWindowFace);
    Frame(s, window, kFrame);
    const Box title = TitleBar(window);
    Fill(s, title, kTitleBar);
    Text(s, title.left + 3, title.top + 2, kTitle, kTitleText);
    Text(s, window.left + 8, title.bottom + 4, kFieldLabel, kFieldText);
    DrawField(s, typed);
}

void DrawDesktop(const Screen& s) {
    Fill(s, {0, 0, s.width, s.height}, kBackground);
    const std::u16string name = ModuleName();
    Text(s, CentredLeft(s, name), kNameTop, name, kDesktopText);
    // A 240-pixel screen gives (240 - 16) / 6 = 37 columns. A result of 0 becomes 1 below, as Wrap
    // needs.
    const size_t columns = static_cast<size_t>((s.width - 2 * kBannerMargin) / kCellWidth);
    int top = kBannerTop;
    for (const std::u16string& line : Wrap(BannerText(), columns > 0 ? columns : 1)) {
        Text(s, CentredLeft(s, line), top, line, kDesktopText);
        top += kLineHeight;
    }
    DrawWindow(s, u"");
    DrawTray(s);
}

void SetPointer(const Screen& s) {
    platform::gdi::CursorShape shape;
    shape.width = kPointerWidth;
    shape.height = kPointerHeight;
    for (int y = 0; y < kPointerHeight; ++y) {
        for (int x = 0; x < kPointerWidth; ++x) {
            const char c = kPointer[y][x];
            // The screen is ANDed with the first mask and XORed with the second: '.' keeps the
            // pixel, 'k' clears it to black, 'w' turns it white.
            shape.andMask.push_back(c == '.' ? 0xFFFFFFu : 0u);
            shape.xorMask.push_back(c == 'w' ? 0xFFFFFFu : 0u);
        }
    }
    platform::gdi::SetCursorSize(kPointerWidth, kPointerHeight);
    platform::gdi::SetCursorShape(shape);
    platform::gdi::SetCursorPos(PointerStartX(s.width), PointerStartY(s.height));
}

struct Run {
    Screen screen;
    std::u16string typed;
};
// Points at a local of Main; null before the drawing is set up and after the message loop, so
// WindowProc tests it.
Run* gRun = nullptr;  // the window thread's

LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CHAR:
            if (gRun == nullptr) return 0;
            if (wParam == VK_BACK) {
                if (!gRun->typed.empty()) gRun->typed.pop_back();
            } else if (wParam >= 32 && wParam < 127) {
                gRun->typed += static_cast<char16_t>(wParam);
                // Keeps the newest 256: the 257th character pushes out the first.
                if (gRun->typed.size() > kMostKept) gRun->typed.erase(0, gRun->typed.size() - kMostKept);
            } else {
                return 0;
            }
            DrawField(gRun->screen, gRun->typed);
            return 0;
        case kTrayChanged:
            if (gRun != nullptr) DrawTray(gRun->screen);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The mutex covers window and ready, which Main sets and Start waits for through cv.
struct Thread {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    HWND window = nullptr;
    std::thread thread;
};
Thread gThread;

void Main() {
    Run run;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, kClassName, kTitle, 0, 0, 0, kWindowWidth, kWindowHeight, nullptr, nullptr,
                                  nullptr, nullptr);
    run.screen.dc = window == nullptr ? nullptr : GetDC(nullptr);
    if (run.screen.dc != nullptr) {
        run.screen.width = GetSystemMetrics(SM_CXSCREEN);
        run.screen.height = GetSystemMetrics(SM_CYSCREEN);
        gRun = &run;
        DrawDesktop(run.screen);
        SetPointer(run.screen);
        SetFocus(window);
        // The listener only posts, so the drawing happens on this thread whichever thread reports
        // the change.
        platform::shell::SetTrayListener([window] { PostMessageW(window, kTrayChanged, 0, 0); });
        // A tray that changed before the listener was there.
        PostMessageW(window, kTrayChanged, 0, 0);
    } else if (window != nullptr) {
        DestroyWindow(window);
        window = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(gThread.mu);
        gThread.window = window;
        // Set on failure too, with a null window; otherwise Start would wait forever.
        gThread.ready = true;
    }
    gThread.cv.notify_all();
    if (window != nullptr) {
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // The listener goes first, so that it posts no more to the closed window; gRun is cleared
        // before run goes out of scope.
        platform::shell::SetTrayListener(nullptr);
        if (GetFocus() == window) SetFocus(nullptr);
        gRun = nullptr;
        ReleaseDC(nullptr, run.screen.dc);
    }
    UnregisterClassW(kClassName, nullptr);
}

}  // namespace

// A call while the earlier thread is still unjoined starts no second one. The wait releases the
// mutex, so Main can publish its window.
bool Start() {
    std::unique_lock<std::mutex> hold(gThread.mu);
    if (gThread.thread.joinable()) return gThread.window != nullptr;
    gThread.ready = false;
    gThread.thread = std::thread(Main);
    gThread.cv.wait(hold, [] { return gThread.ready; });
    if (gThread.window != nullptr) return true;
    hold.unlock();
    // Joining makes the thread object non-joinable again, so a later Start can retry.
    gThread.thread.join();
    return false;
}

void Stop() {
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> hold(gThread.mu);
        if (!gThread.thread.joinable()) return;
        window = gThread.window;
    }
    // Default handling of WM_CLOSE destroys the window; WM_DESTROY then posts the quit message
    // that ends Main's loop.
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    gThread.thread.join();
    std::lock_guard<std::mutex> hold(gThread.mu);
    gThread.window = nullptr;
    gThread.ready = false;
}

}  // namespace rfbsrv::desktop
