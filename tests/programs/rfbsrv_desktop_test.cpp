// rfbsrv run as a process, seen through a real viewer (libvncclient): the
// desktop on its screen, the tray icon the shell shows, the pointer the
// viewer moves and the keys it types, each judged by the updates received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "desktop_layout.h"
#include "gdi_font.h"
#include "process.h"
#include "support/real_viewer.h"

namespace {

namespace fs = std::filesystem;
namespace desk = rfbsrv::desktop;
using programs::Process;
using real_viewer::Viewer;

const int kWidth = 240, kHeight = 320;  // the board state's screen

int Count(const Viewer& v, const desk::Box& b, uint32_t rgb) {
    int n = 0;
    for (int y = b.top; y < b.bottom; ++y)
        for (int x = b.left; x < b.right; ++x) n += v.Rgb(x, y) == rgb;
    return n;
}
int Area(const desk::Box& b) { return (b.right - b.left) * (b.bottom - b.top); }
bool All(const Viewer& v, const desk::Box& b, uint32_t rgb) { return Count(v, b, rgb) == Area(b); }

// The viewer's pixels at `at` are the image (its '.' showing `under`).
bool ShowsImage(const Viewer& v, int left, int top, const char* const* rows, int width, int height, uint32_t under,
                uint32_t (*color)(char)) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (v.Rgb(left + x, top + y) != (rows[y][x] == '.' ? under : color(rows[y][x]))) return false;
    return true;
}
uint32_t PointerColor(char c) { return c == 'w' ? 0xFFFFFF : 0x000000; }
bool ShowsPointer(const Viewer& v, int x, int y) {
    return ShowsImage(v, x, y, desk::kPointer, desk::kPointerWidth, desk::kPointerHeight, desk::kBackground,
                      PointerColor);
}
bool ShowsIcon(const Viewer& v, const desk::Box& at, int resource) {
    return ShowsImage(v, at.left, at.top, desk::IconImage(resource), desk::kIconSize, desk::kIconSize, desk::kTaskbar,
                      desk::IconColor);
}

// The text as the system font draws it at left, top: each character's cell
// (its glyph and the spacing right of and below it) in `ink` over `paper`.
bool ShowsText(const Viewer& v, int left, int top, const std::string& text, uint32_t ink, uint32_t paper) {
    namespace font = platform::gdi::font;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* rows = font::Glyph(static_cast<char16_t>(text[i]));
        for (int y = 0; y <= font::kGlyphRows; ++y) {
            for (int x = 0; x < font::kCellWidth; ++x) {
                const bool set = y < font::kGlyphRows && x < font::kGlyphWidth &&
                                 ((rows[y] >> (font::kGlyphWidth - 1 - x)) & 1) != 0;
                if (v.Rgb(left + int(i) * font::kCellWidth + x, top + y) != (set ? ink : paper)) return false;
            }
        }
    }
    return true;
}
int Centred(const std::string& text) { return (kWidth - int(text.size()) * desk::kCellWidth) / 2; }

// The field shows exactly `text` (and nothing after it).
bool FieldShows(const Viewer& v, const std::string& text) {
    const desk::Box field = desk::Field(desk::HostWindow(kWidth, kHeight));
    const int left = desk::FieldTextLeft(field), top = desk::FieldTextTop(field);
    const int end = left + int(text.size()) * desk::kCellWidth;
    return ShowsText(v, left, top, text, desk::kFieldText, desk::kFieldFace) &&
           All(v, {end, field.top + 1, field.right - 1, field.bottom - 1}, desk::kFieldFace);
}

class RfbsrvDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::path(::testing::TempDir()) / ("rfbsrv_desktop_" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_ / "state");
        fs::create_directories(base_ / "cwd");
        fs::copy_file(fs::path(BOARDSTATE_DIR) / "registry.reg", base_ / "state" / "registry.reg");
        fs::copy_file(fs::path(BOARDSTATE_DIR) / "regions.txt", base_ / "state" / "regions.txt");
        server_ = std::make_unique<Process>(
            std::vector<std::string>{RFBSRV_PROGRAM, "--port", "0", (base_ / "state").string()}, Process::Input::Null,
            (base_ / "cwd").string());
        const std::string head = "rfbsrv: listening on 127.0.0.1:";
        ASSERT_NE(server_->WaitForOutput(" (Ctrl-C stops it)\n"), std::string::npos) << server_->out << server_->err;
        ASSERT_EQ(server_->out.rfind(head, 0), 0u) << server_->out;
        port_ = std::stoi(server_->out.substr(head.size()));
        viewer_ = std::make_unique<Viewer>("raw", false, std::nullopt);
        ASSERT_TRUE(viewer_->Connect(uint16_t(port_)));
        ASSERT_EQ(viewer_->width(), kWidth);
        ASSERT_EQ(viewer_->height(), kHeight);
    }
    void TearDown() override {
        viewer_.reset();
        if (server_ != nullptr) {
            server_->Signal(SIGINT);
            server_->Wait();
            EXPECT_EQ(server_->err, "");
        }
        fs::remove_all(base_);
    }
    // Reads updates until `done` holds of the viewer's picture.
    bool Until(const std::function<bool(const Viewer&)>& done) {
        return viewer_->Until([&] { return done(*viewer_); });
    }

    fs::path base_;
    int port_ = 0;
    std::unique_ptr<Process> server_;
    std::unique_ptr<Viewer> viewer_;
};

TEST_F(RfbsrvDesktop, AViewerSeesTheDesktopWithTheModulesNameTheBannerAndTheTrayIcon) {
    const desk::Box tray = desk::TrayIcon(kWidth, kHeight, 0);
    // Connected, the shell shows rfbsrv's connected icon.
    ASSERT_TRUE(Until([&](const Viewer& v) { return ShowsIcon(v, tray, desk::kConnectedIconResource); }));
    const Viewer& v = *viewer_;

    // The plain background, where the hidden window lies too.
    EXPECT_TRUE(All(v, {0, 0, 20, 20}, desk::kBackground)) << "the hidden window stays hidden";
    EXPECT_TRUE(All(v, {0, 90, kWidth, 130}, desk::kBackground));

    // The module's name centred on its line, and nothing else there.
    EXPECT_TRUE(ShowsText(v, Centred("Castrel"), desk::kNameTop, "Castrel", desk::kDesktopText, desk::kBackground));
    const int nameInk = Count(v, {0, desk::kNameTop - 4, kWidth, desk::kNameTop + 10}, desk::kDesktopText);
    EXPECT_EQ(nameInk, Count(v, {Centred("Castrel"), desk::kNameTop, kWidth - Centred("Castrel"), desk::kNameTop + 8},
                             desk::kDesktopText));
    EXPECT_GT(nameInk, 40);
    // The address banner, wrapped at spaces over three centred lines.
    const std::string banner[] = {"Host: Castrel.local IpAddr", "192.168.1.20 VNC waiting for", "connection...."};
    for (int line = 0; line < 3; ++line) {
        EXPECT_TRUE(ShowsText(v, Centred(banner[line]), desk::kBannerTop + line * desk::kLineHeight, banner[line],
                              desk::kDesktopText, desk::kBackground))
            << banner[line];
    }
    EXPECT_EQ(Count(v, {0, desk::kBannerTop + 3 * desk::kLineHeight, kWidth, 90}, desk::kDesktopText), 0);

    // The taskbar with that one icon at its right end.
    const desk::Box bar = desk::Taskbar(kWidth, kHeight);
    EXPECT_TRUE(All(v, {bar.left, bar.top + 1, tray.left, bar.bottom}, desk::kTaskbar));
    EXPECT_TRUE(All(v, {tray.right, bar.top + 1, bar.right, bar.bottom}, desk::kTaskbar));

    // The program's own window: its title bar and an empty field.
    const desk::Box window = desk::HostWindow(kWidth, kHeight);
    const desk::Box title = desk::TitleBar(window);
    EXPECT_GT(Count(v, title, desk::kTitleBar), Area(title) / 2);
    EXPECT_TRUE(ShowsText(v, title.left + 3, title.top + 2, "rfbsrv", desk::kTitleText, desk::kTitleBar));
    EXPECT_TRUE(FieldShows(v, ""));
}

TEST_F(RfbsrvDesktop, ThePointerIsDrawnWhereTheViewerMovesIt) {
    const int startX = desk::PointerStartX(kWidth), startY = desk::PointerStartY(kHeight);
    ASSERT_TRUE(Until([&](const Viewer& v) { return ShowsPointer(v, startX, startY); }));
    const desk::Box start = {startX, startY, startX + desk::kPointerWidth, startY + desk::kPointerHeight};
    struct Move {
        int x, y;
    };
    const Move moves[] = {{40, 100}, {180, 130}, {7, 95}};
    desk::Box was = start;
    for (const Move& m : moves) {
        ASSERT_TRUE(viewer_->Pointer(m.x, m.y, 0));
        EXPECT_TRUE(Until([&](const Viewer& v) { return ShowsPointer(v, m.x, m.y) && All(v, was, desk::kBackground); }))
            << "the pointer at " << m.x << "," << m.y << " and gone from where it was";
        was = {m.x, m.y, m.x + desk::kPointerWidth, m.y + desk::kPointerHeight};
    }
}

TEST_F(RfbsrvDesktop, AKeyTypedByTheViewerShowsInTheField) {
    ASSERT_TRUE(Until([&](const Viewer& v) { return FieldShows(v, "") && ShowsPointer(v, desk::PointerStartX(kWidth),
                                                                                     desk::PointerStartY(kHeight)); }));
    const auto type = [&](uint32_t keysym) {
        ASSERT_TRUE(viewer_->Key(keysym, true));
        ASSERT_TRUE(viewer_->Key(keysym, false));
    };
    struct Step {
        uint32_t keysym;
        const char* shows;
    };
    // Shifted and plain characters, digits and punctuation (the server
    // presses Shift around those that need it), Backspace and a space.
    const Step steps[] = {
        {'H', "H"}, {'i', "Hi"}, {'!', "Hi!"}, {0xFF08, "Hi"}, {' ', "Hi "}, {'4', "Hi 4"}, {'$', "Hi 4$"},
        {'q', "Hi 4$q"}, {'Q', "Hi 4$qQ"}, {':', "Hi 4$qQ:"},
    };
    for (const Step& step : steps) {
        type(step.keysym);
        ASSERT_TRUE(Until([&](const Viewer& v) { return FieldShows(v, step.shows); })) << "after " << step.shows;
    }
    // A line longer than the field shows its end.
    const desk::Box field = desk::Field(desk::HostWindow(kWidth, kHeight));
    std::string all = "Hi 4$qQ:";
    for (char c = 'a'; c <= 'z'; ++c) {
        type(uint32_t(c));
        all += c;
    }
    const std::string tail = all.substr(all.size() - size_t(desk::FieldCapacity(field)));
    EXPECT_TRUE(Until([&](const Viewer& v) { return FieldShows(v, tail); })) << tail;
}

}  // namespace
