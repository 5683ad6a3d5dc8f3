// Where the host's stand-in desktop puts things on the screen, its colours
// (0xRRGGBB, all exact in 5-5-5 pixels) and the images of rfbsrv's tray
// icons and of the pointer. Plain data: the viewer tests read it too.
#pragma once

#include <cstdint>

namespace rfbsrv::desktop {

// Rectangles with exclusive right and bottom edges.
struct Box {
    int left, top, right, bottom;
    bool Holds(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

constexpr uint32_t kBackground = 0x008484;
constexpr uint32_t kDesktopText = 0xFFFFFF;
constexpr uint32_t kTaskbar = 0xC6C6C6;
constexpr uint32_t kWindowFace = 0xC6C6C6;
constexpr uint32_t kTitleBar = 0x000084;
constexpr uint32_t kTitleText = 0xFFFFFF;
constexpr uint32_t kFieldFace = 0xFFFFFF;
constexpr uint32_t kFieldText = 0x000000;
constexpr uint32_t kFrame = 0x000000;

constexpr int kCellWidth = 6;    // the system font's character cell
constexpr int kLineHeight = 12;  // a text line on the desktop

// The module's name (centred), then the address banner wrapped over lines.
constexpr int kNameTop = 24;
constexpr int kBannerTop = 44;
constexpr int kBannerMargin = 8;

constexpr int kTaskbarHeight = 20;
constexpr int kIconSize = 16;
constexpr int kTrayMargin = 2;  // around and between the icons
inline Box Taskbar(int width, int height) { return {0, height - kTaskbarHeight, width, height}; }
// Icon `index` of the tray, the first at the right end.
inline Box TrayIcon(int width, int height, int index) {
    const int right = width - kTrayMargin - index * (kIconSize + kTrayMargin);
    const int top = height - kTaskbarHeight + (kTaskbarHeight - kIconSize) / 2;
    return {right - kIconSize, top, right, top + kIconSize};
}

// The host program's own window: a title bar, a label and the field that
// shows the keys typed.
constexpr int kWindowWidth = 200;
constexpr int kWindowHeight = 56;
constexpr int kWindowBottomGap = 44;  // above the taskbar
inline Box HostWindow(int width, int height) {
    const int left = (width - kWindowWidth) / 2;
    const int bottom = height - kTaskbarHeight - kWindowBottomGap;
    return {left, bottom - kWindowHeight, left + kWindowWidth, bottom};
}
inline Box TitleBar(const Box& window) { return {window.left + 1, window.top + 1, window.right - 1, window.top + 13}; }
inline Box Field(const Box& window) {
    return {window.left + 8, window.bottom - 22, window.right - 8, window.bottom - 6};
}
// The field's text starts here; it shows the last characters that fit.
inline int FieldTextLeft(const Box& field) { return field.left + 3; }
inline int FieldTextTop(const Box& field) { return field.top + 4; }
inline int FieldCapacity(const Box& field) { return (field.right - 3 - FieldTextLeft(field)) / kCellWidth; }

// Where the pointer starts, on plain background.
inline int PointerStartX(int width) { return width / 2; }
inline int PointerStartY(int height) { return (height * 15) / 32; }

// Icon images, rows top first: '.' the taskbar, 'k' black, 'd' dark grey,
// 'g' green, 'w' white.
constexpr int kIdleIconResource = 102;
constexpr int kConnectedIconResource = 103;
inline constexpr const char* kIdleIcon[kIconSize] = {
    "................", ".kkkkkkkkkkkkkk.", ".kddddddddddddk.", ".kddddddddddddk.",
    ".kddddddddddddk.", ".kddddddddddddk.", ".kddddddddddddk.", ".kddddddddddddk.",
    ".kddddddddddddk.", ".kddddddddddddk.", ".kkkkkkkkkkkkkk.", "......kkkk......",
    "......kkkk......", "...kkkkkkkkkk...", "...kkkkkkkkkk...", "................",
};
inline constexpr const char* kConnectedIcon[kIconSize] = {
    "................", ".kkkkkkkkkkkkkk.", ".kggggggggggggk.", ".kggggggwgggggk.",
    ".kggggggwwggggk.", ".kggggggwwwgggk.", ".kggggggwwwwggk.", ".kggggggwwggggk.",
    ".kggggggwgwgggk.", ".kggggggggggggk.", ".kkkkkkkkkkkkkk.", "......kkkk......",
    "......kkkk......", "...kkkkkkkkkk...", "...kkkkkkkkkk...", "................",
};
// An icon of another program: a framed square.
inline constexpr const char* kOtherIcon[kIconSize] = {
    "................", ".kkkkkkkkkkkkkk.", ".kwwwwwwwwwwwwk.", ".kwwwwwwwwwwwwk.",
    ".kwwwwwwwwwwwwk.", ".kwwwwwwwwwwwwk.", ".kwwwwwwwwwwwwk.", ".kwwwwwwwwwwwwk.",
    ".kwwwwwwwwwwwwk.", ".kwwwwwwwwwwwwk.", ".kwwwwwwwwwwwwk.", ".kwwwwwwwwwwwwk.",
    ".kwwwwwwwwwwwwk.", ".kwwwwwwwwwwwwk.", ".kkkkkkkkkkkkkk.", "................",
};
inline const char* const* IconImage(int resource) {
    if (resource == kIdleIconResource) return kIdleIcon;
    if (resource == kConnectedIconResource) return kConnectedIcon;
    return kOtherIcon;
}
inline uint32_t IconColor(char c) {
    switch (c) {
        case 'k': return 0x000000;
        case 'd': return 0x424242;
        case 'g': return 0x00FF00;
        case 'w': return 0xFFFFFF;
        default: return kTaskbar;
    }
}

// The pointer: 'k' black, 'w' white, '.' the screen shows through; its hot
// spot is the top-left pixel.
constexpr int kPointerWidth = 11;
constexpr int kPointerHeight = 16;
inline constexpr const char* kPointer[kPointerHeight] = {
    "k..........", "kk.........", "kwk........", "kwwk.......", "kwwwk......", "kwwwwk.....",
    "kwwwwwk....", "kwwwwwwk...", "kwwwwwwwk..", "kwwwwwwwwk.", "kwwwwwkkkkk", "kwwkwwk....",
    "kwk.kwwk...", "kk..kwwk...", "k....kwwk..", ".....kkkk..",
};

}  // namespace rfbsrv::desktop
