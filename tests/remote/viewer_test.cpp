// A real viewer (libvncclient) against the server thread on loopback: its
// picture must be the screen with the cursor, its input must be injected, and
// the password forms must admit exactly the right answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "support/real_viewer.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/gdi.h"
#include "screen_pattern.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "platform/winsock.h"
#include "rfbsrv.h"

namespace {

namespace gdi = platform::gdi;
using platform::input::InputEvent;

using screen::Arrow;
using screen::PaintPattern;

using real_viewer::Viewer;

// Pixels where the viewer's picture differs from the screen with the cursor.
int Differences(const Viewer& viewer, int cursorX, int cursorY) {
    // The loops take the viewer's own size, so a viewer with no picture yet (0 by 0) would count 0
    // differences; some tests therefore also ask for updates() > 0.
    int differ = 0;
    for (int y = 0; y < viewer.height(); ++y)
        for (int x = 0; x < viewer.width(); ++x)
            if (viewer.Rgb(x, y) != gdi::ScreenWithCursor(x, y, cursorX, cursorY)) ++differ;
    return differ;
}

// Waits (real time, 30 s at most) until `done` holds.
template <typename Done>
bool WaitFor(Done done) {
    // Polls up to 30000 times with a real 1 ms sleep between tries, so it still ends when the
    // platform clock is virtual. `done` runs on the test's thread and may be called many times, so
    // it must not change anything.
    for (int i = 0; i < 30000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Each test gets a reset platform, the server's registry key and a known cursor. The test then
// sets any further values and calls StartServer, which hands back the host port to connect to.
class RealViewer : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // A REG_DWORD is stored low byte first, so these four bytes are the value 6.
        SetValue(u"Verbosity", REG_DWORD, {6, 0, 0, 0});
        // The server still asks for port 5900. Tests must connect to the port that
        // WaitForListening or BoundHostPort gives for it, not to 5900 itself.
        platform::winsock::RedirectPort(5900, 0);
        gdi::SetCursorSize(8, 12);
        gdi::SetCursorShape(Arrow());
    }
    void TearDown() override {
        // The server must be stopped and destroyed, and the report box waited for, before the
        // sockets are counted; a running server still holds its listener.
        if (server_ != nullptr) server_->Stop();
        server_.reset();
        rfbsrv::WaitForReportBox();
        EXPECT_EQ(platform::winsock::OpenSockets(), 0);
        // The connect state outlives the server object. Left at kConnected, it would satisfy the
        // next test's wait before its viewer had connected.
        rfbsrv::SetConnectState(rfbsrv::kIdle);
        platform::Reset();
    }
    // Needs the key that SetUp created, since it opens it and doesn't create it. Values a server
    // should start with must be set before StartServer.
    void SetValue(const char16_t* name, DWORD type, const std::vector<uint8_t>& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, 0, &key), ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, type, value.data(), static_cast<DWORD>(value.size()));
        RegCloseKey(key);
    }

    // The screen is set first: the server takes its depth when built.
    uint16_t StartServer(int width, int height, int bitsPerPixel) {
        gdi::SetScreen(width, height, bitsPerPixel);
        server_ = std::make_unique<rfbsrv::VncServer>();
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(server_->Start(nullptr));
        return platform::winsock::WaitForListening(5900, 30000);
    }

    std::unique_ptr<rfbsrv::VncServer> server_;
};

// One row of the format table: the screen's depth, the encoding the viewer asks for, and whether
// the viewer is built with its depth-zero flag.
struct Format {
    const char* name;
    int bitsPerPixel;  // the screen's
    const char* encodings;
    bool depthZero;
};

// gtest finds this by its name and argument type, and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const Format& f, std::ostream* out) { *out << f.name; }

// The fixture already derives from Test, so only the parameter interface is added here, not
// TestWithParam, which would bring in a second Test base.
class RealViewerFormats : public RealViewer, public ::testing::WithParamInterface<Format> {};

const Format kFormats[] = {
    {"Raw16", 16, "raw", false},         {"Hextile16", 16, "hextile", false}, {"Raw24", 24, "raw", false},
    {"Hextile24", 24, "hextile", false}, {"Raw32", 32, "raw", false},         {"Hextile32", 32, "hextile", false},
    {"DepthZero16", 16, "raw", true},    {"DepthZero32", 32, "raw", true},
};

// One connection goes through every stage in turn: full picture, changes, rebuilt picture, input.
// Each stage starts from the state the one before left, so their order matters.
TEST_P(RealViewerFormats, PictureIsTheScreenWithTheCursorAndInputArrives) {
    const Format f = GetParam();
    // Edge tiles narrower and lower than whole ones.
    const int width = 245, height = 130;
    // With hextile's 16-pixel tiles, 245 is 15 tiles and 5 columns over, and 130 is 8 tiles and 2
    // rows over.
    gdi::SetScreen(width, height, f.bitsPerPixel);
    PaintPattern(width, height, 3);
    gdi::SetCursorPos(100, 50);
    Viewer viewer(f.encodings, f.depthZero, std::nullopt);
    ASSERT_TRUE(viewer.Connect(StartServer(width, height, f.bitsPerPixel)));
    ASSERT_TRUE(WaitFor([] { return rfbsrv::ConnectState() == rfbsrv::kConnected; }));
    // A 24-bit screen reaches the viewer as 32 bits per pixel with depth 24, so the 24 and 32-bit
    // cases expect the same numbers.
    EXPECT_EQ(viewer.bitsPerPixel(), f.bitsPerPixel == 16 ? 16 : 32);
    EXPECT_EQ(viewer.depth(), f.depthZero ? 0 : (f.bitsPerPixel == 16 ? 16 : 24));

    // The full update: the whole screen and the cursor over it.
    EXPECT_TRUE(viewer.Until([&] { return Differences(viewer, 100, 50) == 0; })) << Differences(viewer, 100, 50) << " pixels differ";
    EXPECT_GT(viewer.updates(), 0);

    // Changes on the screen and a moved pointer come as updates.
    gdi::FillScreen(30, 40, 91, 77, 0x123456);
    // The last pixel of the 245 by 130 screen, apart from the filled area, so a change in the
    // bottom right corner must be sent too.
    gdi::SetScreenPixel(244, 129, 0xF0F0F0);
    // The match needs the cursor gone from (100, 50), with the screen's pixels back in its place,
    // as well as drawn at (150, 80).
    gdi::SetCursorPos(150, 80);
    EXPECT_TRUE(viewer.Until([&] { return Differences(viewer, 150, 80) == 0; })) << Differences(viewer, 150, 80) << " pixels differ";

    // A picture the viewer lost is rebuilt by its own full request.
    viewer.Scribble();
    // Nothing was drawn since the last match, so an update that carries only changes would leave
    // the scribbled pixels wrong.
    ASSERT_TRUE(viewer.RequestUpdate(0, 0, width, height, false));
    EXPECT_TRUE(viewer.Until([&] { return Differences(viewer, 150, 80) == 0; })) << Differences(viewer, 150, 80) << " pixels differ";

    // Keys and the pointer reach the injection.
    platform::input::ClearEvents();
    ASSERT_TRUE(viewer.Key('a', true));
    ASSERT_TRUE(viewer.Key('a', false));
    // The last argument is the button mask: 1 holds the left button, and 0 in the next message
    // releases it at another position.
    ASSERT_TRUE(viewer.Pointer(120, 65, 1));
    ASSERT_TRUE(viewer.Pointer(30, 20, 0));
    // Reads the event list afresh on each call, so it serves both the wait and the final check.
    auto mice = [] {
        std::vector<InputEvent> out;
        for (const InputEvent& e : platform::input::Events())
            if (e.kind == InputEvent::kMouse) out.push_back(e);
        return out;
    };
    // The keys were sent before the pointer on the same connection, so waiting for the second
    // mouse event covers them as well.
    EXPECT_TRUE(viewer.Until([&] { return mice().size() >= 2; }));
    std::vector<InputEvent> keys;
    for (const InputEvent& e : platform::input::Events())
        if (e.kind == InputEvent::kKey && e.vk == 'A') keys.push_back(e);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].flags & KEYEVENTF_KEYUP, 0u);
    EXPECT_NE(keys[1].flags & KEYEVENTF_KEYUP, 0u);
    std::vector<InputEvent> pointer = mice();
    // The wait accepts two or more; a surplus mouse event fails here.
    ASSERT_EQ(pointer.size(), 2u);
    const DWORD move = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
    EXPECT_EQ(pointer[0].flags, move | MOUSEEVENTF_LEFTDOWN);
    // Absolute mouse coordinates run from 0 to 65535 over the screen, and the division rounds
    // down: x is 120 * 65535 / 245 = 32098, y is 65 * 65535 / 130 = 32767.
    EXPECT_EQ(pointer[0].x, 120u * 65535 / width);
    EXPECT_EQ(pointer[0].y, 65u * 65535 / height);
    EXPECT_EQ(pointer[1].flags, move | MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(pointer[1].x, 30u * 65535 / width);
    EXPECT_EQ(pointer[1].y, 20u * 65535 / height);
}

// The names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Formats, RealViewerFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

// Gives the string's bytes with its terminator, as REG_SZ data is stored: 8 characters make 9 * 2
// = 18 bytes.
std::vector<uint8_t> Text(const std::u16string& text) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text.c_str()),
                                reinterpret_cast<const uint8_t*>(text.c_str() + text.size() + 1));
}

// The scrambling depends on the byte's position, so the index goes in with each character. No
// terminator is added: 8 characters give 8 bytes.
std::vector<uint8_t> Scrambled(const std::string& clear) {
    std::vector<uint8_t> stored;
    for (size_t i = 0; i < clear.size(); ++i)
        stored.push_back(rfbsrv::ScramblePasswordByte(static_cast<BYTE>(clear[i]), static_cast<int>(i)));
    return stored;
}

// Pairs the form in which the server's password is stored with what the viewer answers; an empty
// `given` is a viewer without a password.
struct PasswordCase {
    const char* name;
    DWORD type;  // REG_NONE: no password set
    std::optional<std::string> given;
    bool admitted;
};

void PrintTo(const PasswordCase& c, std::ostream* out) { *out << c.name; }

class RealViewerPasswords : public RealViewer, public ::testing::WithParamInterface<PasswordCase> {};

// The wrong answers are near misses: "secret13" differs only in the eighth character, "Secret12"
// only in the case of the first. A check that stopped early or ignored case would admit them.
const PasswordCase kPasswords[] = {
    {"NoneSet", REG_NONE, std::nullopt, true},
    {"TextRight", REG_SZ, "secret12", true},
    {"TextWrong", REG_SZ, "secret13", false},
    {"TextNoneGiven", REG_SZ, std::nullopt, false},
    {"BinaryRight", REG_BINARY, "secret12", true},
    {"BinaryWrong", REG_BINARY, "Secret12", false},
    {"BinaryNoneGiven", REG_BINARY, std::nullopt, false},
};

TEST_P(RealViewerPasswords, OnlyTheRightAnswerIsAdmitted) {
    const PasswordCase c = GetParam();
    // Written before the server starts, so that the value is there whenever the server reads it.
    if (c.type == REG_SZ) SetValue(u"Password", REG_SZ, Text(u"secret12"));
    if (c.type == REG_BINARY) SetValue(u"Password", REG_BINARY, Scrambled("secret12"));
    const uint16_t port = StartServer(240, 320, 16);
    PaintPattern(240, 320, 5);
    gdi::SetCursorPos(10, 10);
    {
        // The inner block ends this viewer before the wait below; an admitted viewer still
        // connected would keep the server from returning to idle.
        Viewer viewer("raw", false, c.given);
        ASSERT_EQ(viewer.Connect(port), c.admitted);
        if (c.admitted) {
            ASSERT_TRUE(WaitFor([] { return rfbsrv::ConnectState() == rfbsrv::kConnected; }));
            EXPECT_TRUE(viewer.Until([&] { return viewer.updates() > 0 && Differences(viewer, 10, 10) == 0; }));
        }
    }
    // Refused or ended, the server serves the next viewer: its one socket
    // is a new listener (the last connection held two), and it has left the
    // connection's state.
    ASSERT_TRUE(WaitFor([] {
        return platform::winsock::OpenSockets() == 1 && platform::winsock::WaitForListening(5900, 0) != 0 &&
               rfbsrv::ConnectState() == rfbsrv::kIdle;
    }));
    EXPECT_EQ(rfbsrv::ConnectState(), rfbsrv::kIdle);
    Viewer next("raw", false, std::string("secret12"));
    // The port is asked for again because the listener is a new one and may be bound to another
    // host port.
    EXPECT_TRUE(next.Connect(platform::winsock::BoundHostPort(5900)));
    // Only a wrong answer must leave the "Auth failed" box; a viewer that gave none is not checked
    // for it. The wait comes first so that the box is on record before the list is read.
    if (c.given && !c.admitted) {
        rfbsrv::WaitForReportBox();
        bool failed = false;
        for (const auto& box : platform::system::MessageBoxes()) failed = failed || box.text == u"Auth failed\r\n";
        EXPECT_TRUE(failed);
    }
}

INSTANTIATE_TEST_SUITE_P(Passwords, RealViewerPasswords, ::testing::ValuesIn(kPasswords),
                         [](const ::testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });

// A viewer that reads the version and says nothing is dropped at the
// handshake's time-out (virtual time, moved by the server's own waits); the
// viewer that comes next is served.
TEST_F(RealViewer, ASilentViewerIsDroppedAndTheNextIsServed) {
    const uint16_t port = StartServer(240, 320, 16);
    PaintPattern(240, 320, 5);
    gdi::SetCursorPos(10, 10);
    // Entered only once the server listens, so the measured span starts just before the
    // connection.
    platform::clock::EnterVirtualTime();
    const uint64_t start = platform::clock::NowMicroseconds();
    const int silent = peer::Connect(port);
    const std::string version = "RFB 003.005\n";
    EXPECT_EQ(peer::Recv(silent, 12), std::vector<uint8_t>(version.begin(), version.end()));
    // The result must be empty: the server sends nothing after its 12-byte version before it
    // closes the connection.
    EXPECT_TRUE(peer::RecvAll(silent).empty());  // until the server drops it
    // The result is kept and asserted only after the peer's socket is closed, so a failure here
    // doesn't leave that socket open.
    const bool listening = WaitFor([] {
        return platform::winsock::OpenSockets() == 1 && platform::winsock::WaitForListening(5900, 0) != 0 &&
               rfbsrv::ConnectState() == rfbsrv::kIdle;
    });
    peer::Close(silent);
    ASSERT_TRUE(listening);
    // The clock counts microseconds and the time-out is in milliseconds, hence the factor of 1000.
    EXPECT_GE(platform::clock::NowMicroseconds() - start, uint64_t{rfbsrv::kHandshakeTimeoutMs} * 1000);
    platform::clock::LeaveVirtualTime();
    Viewer viewer("raw", false, std::nullopt);
    ASSERT_TRUE(viewer.Connect(platform::winsock::BoundHostPort(5900)));
    ASSERT_TRUE(WaitFor([] { return rfbsrv::ConnectState() == rfbsrv::kConnected; }));
    EXPECT_TRUE(viewer.Until([&] { return viewer.updates() > 0 && Differences(viewer, 10, 10) == 0; }));
}

}  // namespace
