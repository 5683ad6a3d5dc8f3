// What a desktop draws and hears through the platform: filled rectangles and
// text in the system font, absolute pointer moves that move the cursor, keys
// posted to the focus window, and the tray in the shell's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <shellapi.h>
#include <windows.h>

#include "platform/gdi.h"
#include "platform/input.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/shell.h"

namespace {

namespace gdi = platform::gdi;

// The tests assert absolute values, such as LiveObjects() being exactly 2, so the platform is
// reset at both ends to keep one test's leftovers out of the next one's counts.
class DesktopCalls : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

// The screen's pixels of a box as '#' (ink), '.' (paper) and '?' (other).
std::string Picture(int left, int top, int width, int height, uint32_t ink, uint32_t paper) {
    // Rows run top to bottom and each ends in a newline, so a 5 by 4 box gives 24 characters.
    // Colours are compared exactly as 0xRRGGBB, which is not the byte order of RGB(): RGB(0xFF, 0,
    // 0) is the number 0x0000FF but reads back from the screen as 0xFF0000.
    std::string out;
    for (int y = top; y < top + height; ++y) {
        for (int x = left; x < left + width; ++x) {
            const uint32_t p = gdi::ScreenPixel(x, y);
            out += p == ink ? '#' : p == paper ? '.' : '?';
        }
        out += '\n';
    }
    return out;
}

TEST_F(DesktopCalls, FillRectFillsItsRectangleClippedToTheSurface) {
    gdi::FillScreen(0, 0, 240, 320, 0x0000FF);
    HDC screen = GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    HBRUSH brush = CreateSolidBrush(RGB(0xFF, 0x00, 0x00));
    ASSERT_NE(brush, nullptr);
    // The right and bottom edges are exclusive: columns 10 to 12 and rows 20 and 21 are painted, 3
    // by 2 pixels. The picture starts one pixel outside at (9, 19), so its border shows that
    // nothing spills over.
    const RECT inside = {10, 20, 13, 22};
    EXPECT_EQ(FillRect(screen, &inside, brush), 1);
    EXPECT_EQ(Picture(9, 19, 5, 4, 0xFF0000, 0x0000FF), ".....\n.###.\n.###.\n.....\n");
    // Only columns 235 to 239 and rows 315 to 319 of this lie inside the 240 by 320 area, yet the
    // call still returns 1: clipping is not a failure.
    const RECT over = {235, 315, 400, 400};
    EXPECT_EQ(FillRect(screen, &over, brush), 1);
    EXPECT_EQ(gdi::ScreenPixel(239, 319), 0xFF0000u);
    // One column left of the rectangle, so it keeps the blue of the first fill.
    EXPECT_EQ(gdi::ScreenPixel(234, 319), 0x0000FFu);
    EXPECT_EQ(FillRect(screen, nullptr, brush), 0);
    EXPECT_EQ(FillRect(screen, &inside, nullptr), 0);
    EXPECT_EQ(gdi::LiveObjects(), 2) << "the screen's context and the brush";
    EXPECT_TRUE(DeleteObject(reinterpret_cast<HGDIOBJ>(brush)));
    // The first delete ended the handle, so the same value is refused and the live count is not
    // lowered twice.
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(brush)));
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(gdi::LiveObjects(), 0);
}

TEST_F(DesktopCalls, TextIsDrawnInTheFixedFontInTheTextColour) {
    HDC screen = GetDC(nullptr);
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32W(screen, u"Hi", 2, &size));
    // Two characters in cells 6 pixels wide give 12. The extent's height is 10, while the picture
    // below covers the first 8 rows: 7 of glyph and one blank.
    EXPECT_EQ(size.cx, 12);
    EXPECT_EQ(size.cy, 10);
    SetTextColor(screen, RGB(0xFF, 0xFF, 0xFF));
    // SetBkMode returns the mode it replaces, which is how the default shows here.
    EXPECT_EQ(SetBkMode(screen, TRANSPARENT), OPAQUE) << "opaque by default";
    ASSERT_TRUE(ExtTextOutW(screen, 5, 7, 0, nullptr, u"Hi", 2, nullptr));
    // In transparent mode only the glyphs' own pixels are written. The paper is what the screen
    // held before, 0, so this check needs a screen that nothing has painted since the reset.
    EXPECT_EQ(Picture(5, 7, 12, 8, 0xFFFFFF, 0),
              "#...#...#...\n"
              "#...#.......\n"
              "#...#..##...\n"
              "#####...#...\n"
              "#...#...#...\n"
              "#...#...#...\n"
              "#...#..###..\n"
              "............\n");
    // Opaque: the cells take the background colour; clipped: only the
    // rectangle is touched.
    gdi::FillScreen(40, 40, 70, 70, 0x0000FF);
    SetBkMode(screen, OPAQUE);
    // Green is the middle byte in both colour orders, so this reads back as 0x008400. Pixels that
    // stay blue from the fill above are neither ink nor paper and show as '?'.
    SetBkColor(screen, RGB(0x00, 0x84, 0x00));
    SetTextColor(screen, RGB(0, 0, 0));
    // The clip keeps columns 50 to 52 of the 6 pixel cell. The bar of the T is cut to three
    // pixels, and in the next row its stem at column 52 is the last pixel drawn, after two of
    // background.
    const RECT clip = {50, 50, 53, 60};
    ASSERT_TRUE(ExtTextOutW(screen, 50, 50, ETO_CLIPPED, &clip, u"T", 1, nullptr));
    EXPECT_EQ(Picture(49, 50, 7, 2, 0x000000, 0x008400), "?###???\n?..#???\n");
    // ETO_OPAQUE asks for a rectangle to be filled, so it is refused when none is given. The call
    // after it uses a context handle that GetDC never returned.
    EXPECT_FALSE(ExtTextOutW(screen, 0, 0, ETO_OPAQUE, nullptr, u"x", 1, nullptr));
    EXPECT_FALSE(ExtTextOutW(reinterpret_cast<HDC>(uintptr_t{0x1234}), 0, 0, 0, nullptr, u"x", 1, nullptr));
    ReleaseDC(nullptr, screen);
}

TEST_F(DesktopCalls, AnAbsolutePointerMoveMovesTheCursorToThatPixel) {
    struct Screen {
        int width, height;
    };
    // The scaling below rounds down, so turning it back must not round down again. At width 240, x
    // = 7 becomes 1911, and 1911 * 240 / 65535 is 6.998: truncating would land on pixel 6.
    for (const Screen s : {Screen{240, 320}, Screen{245, 130}, Screen{1024, 768}}) {
        gdi::SetScreen(s.width, s.height, 16);
        for (int x = 0; x < s.width; x += 7) {
            // Taking every seventh column with a row derived from it spreads the samples over the
            // screen without visiting each pixel.
            const int y = (x * 3) % s.height;
            // As a viewer's position is scaled to 0..65535.
            mouse_event(MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE, DWORD(int64_t{x} * 65535 / s.width),
                        DWORD(int64_t{y} * 65535 / s.height), 0, 0);
            POINT p{};
            ASSERT_TRUE(GetCursorPos(&p));
            ASSERT_EQ(p.x, x) << s.width << " by " << s.height;
            ASSERT_EQ(p.y, y) << s.width << " by " << s.height;
        }
    }
    // The screen is still 1024 by 768 from the last round. Full scale would come out as 1024 and
    // 768, one past the edge, so the cursor has to stop at the last pixel.
    mouse_event(MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE, 65535, 65535, 0, 0);
    POINT corner{};
    GetCursorPos(&corner);
    EXPECT_EQ(corner.x, 1023);
    EXPECT_EQ(corner.y, 767);
    // Buttons alone and relative moves leave it.
    mouse_event(MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
    mouse_event(MOUSEEVENTF_MOVE, 5, 5, 0, 0);
    POINT after{};
    GetCursorPos(&after);
    EXPECT_EQ(after.x, 1023);
    EXPECT_EQ(after.y, 767);
}

// Nothing is recorded here, because the test reads the window's queue through platform::messages
// and does not dispatch.
LRESULT Ignore(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeWindow() {
    WNDCLASSW c{};
    c.lpfnWndProc = Ignore;
    c.lpszClassName = u"Focus Test";
    RegisterClassW(&c);
    return CreateWindowExW(0, u"Focus Test", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

// A full press of a letter with the focus set posts three messages: WM_KEYDOWN, WM_CHAR and
// WM_KEYUP.
void Press(BYTE vk) {
    keybd_event(vk, platform::input::ScanCodeOf(vk), 0, 0);
    keybd_event(vk, platform::input::ScanCodeOf(vk), KEYEVENTF_KEYUP, 0);
}

TEST_F(DesktopCalls, KeysArePostedToTheFocusWindowWithTheirCharacters) {
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    Press('A');
    EXPECT_EQ(platform::messages::Pending(window), 0u) << "no focus: no messages";
    // SetFocus returns the window that had the focus before, and here there was none.
    EXPECT_EQ(SetFocus(window), nullptr);
    EXPECT_EQ(GetFocus(), window);
    Press('A');
    const std::vector<platform::messages::Message> got = platform::messages::Take(window);
    ASSERT_EQ(got.size(), 3u);
    // The scan code sits in lParam from bit 16 up and the low word is the repeat count, 1. The
    // key-up message also sets bits 30 and 31, for a key that was down and is being released.
    const LPARAM scan = LPARAM{platform::input::ScanCodeOf('A')} << 16;
    EXPECT_EQ(got[0].message, WM_KEYDOWN);
    EXPECT_EQ(got[0].wParam, WPARAM{'A'});
    EXPECT_EQ(got[0].lParam, scan | 1);
    EXPECT_EQ(got[1].message, WM_CHAR);
    // WM_KEYDOWN carries the virtual key, the same with or without Shift; only WM_CHAR depends on
    // the modifiers, hence the small letter.
    EXPECT_EQ(got[1].wParam, WPARAM{'a'});
    EXPECT_EQ(got[2].message, WM_KEYUP);
    EXPECT_EQ(got[2].lParam, LPARAM(scan | 1 | 0xC0000000u));

    struct Case {
        BYTE vk;
        bool shift, caps, ctrl;
        WCHAR typed;  // 0: no WM_CHAR
    };
    // Shift and Caps Lock cancel out for a letter. The last three rows, Ctrl held, Shift itself
    // and key 112, expect a WM_KEYDOWN alone.
    const Case cases[] = {
        {'A', true, false, false, u'A'}, {'A', false, true, false, u'A'}, {'A', true, true, false, u'a'},
        {'4', false, false, false, u'4'}, {'4', true, false, false, u'$'}, {'0', true, false, false, u')'},
        {186, false, false, false, u';'}, {186, true, false, false, u':'}, {222, true, false, false, u'"'},
        {220, false, false, false, u'\\'}, {VK_SPACE, false, false, false, u' '}, {VK_BACK, false, false, false, 8},
        {'A', false, false, true, 0},    {VK_SHIFT, false, false, false, 0}, {112, false, false, false, 0},
    };
    for (const Case& c : cases) {
        // All three keys are set in every round, to up as well as down, so no case inherits a
        // modifier from the one before it.
        platform::input::SetKeyDown(VK_SHIFT, c.shift);
        platform::input::SetKeyDown(VK_CAPITAL, c.caps);
        platform::input::SetKeyDown(VK_CONTROL, c.ctrl);
        // Only the press is sent, with no release, so the queue holds one message or two.
        keybd_event(c.vk, 0, 0, 0);
        const std::vector<platform::messages::Message> m = platform::messages::Take(window);
        ASSERT_GE(m.size(), 1u);
        EXPECT_EQ(m[0].message, WM_KEYDOWN);
        if (c.typed == 0) {
            EXPECT_EQ(m.size(), 1u) << "vk " << int(c.vk);
        } else {
            ASSERT_EQ(m.size(), 2u) << "vk " << int(c.vk);
            EXPECT_EQ(m[1].message, WM_CHAR);
            EXPECT_EQ(m[1].wParam, WPARAM{c.typed}) << "vk " << int(c.vk);
        }
    }
    // A window that does not read its queue loses keys beyond a bound.
    platform::input::SetKeyDown(VK_CONTROL, false);
    // 5000 presses would make 15000 messages. The accepted range leaves room for one press
    // crossing the mark: 1023 waiting plus its three messages is 1026.
    for (int i = 0; i < 5000; ++i) Press('C');
    EXPECT_LE(platform::messages::Pending(window), 1026u);
    EXPECT_GE(platform::messages::Pending(window), 1024u);
    platform::messages::Take(window);
    // A window that is gone cannot take the focus; a focus that went away
    // loses the keys.
    EXPECT_EQ(SetFocus(reinterpret_cast<HWND>(uintptr_t{0x7777})), nullptr);
    // The refused SetFocus left the focus where it was.
    EXPECT_EQ(GetFocus(), window);
    DestroyWindow(window);
    Press('B');
    EXPECT_EQ(platform::messages::Pending(window), 0u);
}

TEST_F(DesktopCalls, TheTrayKeepsItsIconsInOrderAndTellsOfEachChange) {
    int changes = 0;
    // The listener holds a reference to a local variable, so it has to be removed before the test
    // returns.
    platform::shell::SetTrayListener([&] { ++changes; });
    HICON one = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(102), IMAGE_ICON, 16, 16, 0));
    HICON two = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(103), IMAGE_ICON, 16, 16, 0));
    // Both records share one window value, so uID alone tells the two icons apart.
    auto record = [](UINT id, HICON icon) {
        NOTIFYICONDATAW d{};
        d.cbSize = NOTIFYICONDATAW_DEVICE_SIZE;
        d.hWnd = reinterpret_cast<HWND>(uintptr_t{0x10010});
        d.uID = id;
        d.uFlags = NIF_ICON;
        d.hIcon = icon;
        return d;
    };
    NOTIFYICONDATAW a = record(1, one), b = record(2, two);
    // The record with the higher id goes in first, so the expected list shows the order of adding,
    // not of ids.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &b));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &a));
    EXPECT_EQ(platform::shell::TrayIcons(), (std::vector<HICON>{two, one}));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &a)) << "already there";
    EXPECT_EQ(changes, 2) << "a call that fails changes nothing";
    // A modified icon keeps its place: the first entry changes from two to one and nothing moves.
    b.hIcon = one;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &b));
    EXPECT_EQ(platform::shell::TrayIcons(), (std::vector<HICON>{one, one}));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &b));
    EXPECT_EQ(platform::shell::TrayIcons(), (std::vector<HICON>{one}));
    // Two adds, one modify and one delete; the refused add is not among them.
    EXPECT_EQ(changes, 4);
    platform::shell::SetTrayListener(nullptr);
    // Removing the last icon works without a listener, and the count stays at 4.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &a));
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(platform::shell::TrayIcons().empty());
}

}  // namespace
