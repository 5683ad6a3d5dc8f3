// The program frame: one instance, the window's messages, the tray across
// a connection, the program's end; run many times in one process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "platform/faults.h"
#include "platform/gdi.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "platform/winsock.h"
#include "rfbsrv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the whole program by calling RfbMain on a thread of its own and watches it from the test
// thread through its window, its listening port, the tray and a named event. Start returns once
// the window exists and the port listens; viewers then connect through peer sockets. Stop posts
// WM_CLOSE and joins the thread, after which TearDown checks that no socket or window is left.
// State changes on other threads, so tests poll with WaitFor before they check it.
template <typename Done>
bool WaitFor(Done done) {
    // The condition is tried before the first sleep, so one that already holds costs nothing. A
    // failing wait gives up after at least 30 seconds.
    for (int i = 0; i < 30000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        HKEY key = nullptr;
        // Made here because SetDword opens the key and does not create it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // Viewers must use the port that WaitForListening(5900) returns, not 5900 itself.
        platform::winsock::RedirectPort(5900, 0);
        platform::gdi::SetScreen(240, 320, 16);
    }
    void TearDown() override {
        // The program must have ended before sockets and windows are counted. A test that has
        // already stopped it loses nothing, since Stop then returns at once.
        Stop();
        rfbsrv::WaitForReportBox();
        EXPECT_EQ(platform::winsock::OpenSockets(), 0);
        EXPECT_EQ(platform::messages::WindowCount(), 0u);
        platform::Reset();
    }
    void SetDword(const char16_t* name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, 0, &key), ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        RegCloseKey(key);
    }

    // Runs the program on a window thread of its own until its window is up.
    HWND Start(const std::u16string& commandLine) {
        commandLine_ = commandLine;
        // 99 differs from the 0 the tests expect, so a result that was never written shows up.
        result_ = 99;
        // The thread outlives this call, and the caller's string may be a temporary, so the text
        // is kept in a member until the join.
        thread_ = std::thread([this] { result_ = rfbsrv::RfbMain(nullptr, commandLine_.c_str()); });
        EXPECT_TRUE(WaitFor([] { return FindWindowW(u"RFB", nullptr) != nullptr; }));
        window_ = FindWindowW(u"RFB", u"RFB Server");
        EXPECT_NE(window_, nullptr);
        // Listening comes after the tray's start.
        EXPECT_NE(platform::winsock::WaitForListening(5900, 30000), 0);
        return window_;
    }
    // Closes the window; the program ends and returns.
    int Stop() {
        if (!thread_.joinable()) return result_;
        PostMessageW(window_, WM_CLOSE, 0, 0);
        // The join also makes result_ safe to read, since the program's thread writes it.
        thread_.join();
        return result_;
    }
    static int Icon() {
        return platform::shell::IconResource(platform::shell::Shown(FindWindowW(u"RFB", nullptr), rfbsrv::kTrayIconId));
    }
    static bool Connected() {
        // Opens the program's event if it exists, otherwise creates an unset one, so with no
        // program running the answer is false. The event is manual-reset, so the zero wait does
        // not clear it.
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"ZOV_VNC_CONNECT");
        bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        CloseHandle(event);
        return set;
    }
    // A viewer through the handshake, without a password.
    static int Viewer() {
        int fd = peer::Connect(platform::winsock::WaitForListening(5900, 30000));
        EXPECT_GE(fd, 0);
        // The reply to the version line and the shared flag (the final 1) go out together, because
        // in RFB 3.3 the server picks the security type and awaits no choice.
        Bytes hello = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n', 1};
        peer::Send(fd, hello);
        // 12 bytes of version, 4 of security type, 24 of fixed screen data and 11 of name make 51.
        // All are read here so that later reads start at the updates.
        EXPECT_EQ(peer::Recv(fd, 12 + 4 + 24 + 11).size(), 51u);
        // SetPixelFormat: 16 bits per pixel, little-endian true colour, 5 bits a channel at shifts
        // 10, 5 and 0.
        Bytes format = {0, 0, 0, 0, 16, 16, 0, 1, 0, 31, 0, 31, 0, 31, 10, 5, 0, 0, 0, 0};
        // SetEncodings with one entry, 0, which is raw.
        Bytes encodings = {2, 0, 0, 1, 0, 0, 0, 0};
        format.insert(format.end(), encodings.begin(), encodings.end());
        peer::Send(fd, format);
        return fd;
    }

    std::u16string commandLine_;
    std::thread thread_;
    int result_ = 99;
    HWND window_ = nullptr;
};

TEST_F(Program, OneInstanceAndTheCommandLineNumber) {
    const struct {
        std::u16string commandLine;
        // The number in the command line arrives as a signal: 5 gives 5, "12 /noicon" gives 12,
        // and /noicon without a number gives 0. An empty line signals nothing.
        std::vector<DWORD> signals;
    } cases[] = {{u"", {}}, {u"5", {5}}, {u"/noicon", {0}}, {u"12 /noicon", {12}}};
    for (const auto& c : cases) {
        platform::system::Reset();
        Start(c.commandLine);
        // A second instance returns at once and reports nothing.
        EXPECT_EQ(rfbsrv::RfbMain(nullptr, u"7"), 0);
        EXPECT_EQ(Stop(), 0);
        // The exact comparison also shows that the second instance's 7 was never signalled.
        EXPECT_EQ(platform::system::StartedSignals(), c.signals) << platform::ToUtf8(c.commandLine);
        EXPECT_EQ(FindWindowW(u"RFB", nullptr), nullptr);
    }
}

TEST_F(Program, TrayFollowsAConnection) {
    const struct {
        DWORD icons;
        std::u16string commandLine;
        // Bit 1 of Icons allows the idle icon 102 and bit 2 the connected icon 103. With 1 alone,
        // 102 stays through a connection; with 2 alone, nothing shows until one comes. /noicon
        // overrides both.
        int idle, connected;
    } cases[] = {{3, u"", 102, 103}, {1, u"", 102, 102}, {2, u"", 0, 103}, {0, u"", 0, 0}, {3, u"/noicon", 0, 0}};
    for (const auto& c : cases) {
        SetDword(u"Icons", c.icons);
        // Also empties the call history, so the check at the end of the round covers this round
        // alone.
        platform::shell::Reset();
        Start(c.commandLine);
        const std::string name = std::to_string(c.icons) + platform::ToUtf8(c.commandLine);
        EXPECT_EQ(Icon(), c.idle) << name;
        EXPECT_FALSE(Connected());
        int fd = Viewer();
        ASSERT_TRUE(WaitFor([] { return rfbsrv::ConnectState() == rfbsrv::kConnected; })) << name;
        // Icon and event are read with no further wait, so both must already be up to date when
        // the state reads kConnected.
        EXPECT_EQ(Icon(), c.connected) << name;
        EXPECT_TRUE(Connected()) << name;
        {
            peer::Reader reader(fd);
            // Closing just the sending side must be enough for the server to end the connection
            // and go back to idle.
            peer::CloseSending(fd);
            ASSERT_TRUE(WaitFor([] { return rfbsrv::ConnectState() == rfbsrv::kIdle; })) << name;
        }
        EXPECT_EQ(Icon(), c.idle) << name;
        EXPECT_FALSE(Connected());
        if (c.commandLine.empty()) {
            // A shell restart: the icon comes back on 0x7FFE.
            platform::shell::Reset();
            // SendMessageW returns after the window has handled the message, so the icon can be
            // checked at once.
            SendMessageW(window_, rfbsrv::kTrayRefreshMessage, 0, 0);
            EXPECT_EQ(Icon(), c.idle) << name;
        }
        Stop();
        EXPECT_EQ(platform::shell::ShownCount(), 0) << name;
        if (!c.commandLine.empty()) {
            // An empty history means the tray was never called, which is stricter than no icon
            // being shown.
            EXPECT_TRUE(platform::shell::History().empty()) << name;
        }
    }
}

TEST_F(Program, RefusedViewerRemovesTheIcon) {
    SetDword(u"Active", 0);
    Start(u"");
    EXPECT_EQ(Icon(), 102);
    int fd = peer::Connect(platform::winsock::WaitForListening(5900, 30000));
    // With Active at 0 the viewer gets no byte, not even the version line, before the connection
    // ends.
    EXPECT_TRUE(peer::RecvAll(fd).empty());
    peer::Close(fd);
    ASSERT_TRUE(WaitFor([] { return rfbsrv::ConnectState() == rfbsrv::kRefused; }));
    EXPECT_EQ(Icon(), 0);
    EXPECT_FALSE(Connected());
}

TEST_F(Program, DirtyRectangleNoticeIsPushed) {
    Start(u"");
    // Sent from this thread, run on the window's.
    EXPECT_EQ(SendMessageW(window_, rfbsrv::kDirtyRectMessage, 0x00100020u, static_cast<LPARAM>(0xFFFF0005u)), 0);
    rfbsrv::Rect r{};
    ASSERT_TRUE(rfbsrv::RunningServer()->tracker.PopUpdateRect(&r));
    // wParam 0x00100020 splits into left 16 and top 32, lParam 0xFFFF0005 into right -1 and bottom
    // 5. The rectangle is stored as sent, unclipped even though its right edge lies left of the
    // screen.
    EXPECT_EQ(r, (rfbsrv::Rect{16, 32, -1, 5}));
    EXPECT_FALSE(rfbsrv::RunningServer()->tracker.PopUpdateRect(&r));
}

TEST_F(Program, WinsockThatCannotStartEndsTheProgram) {
    platform::faults::Arm(platform::faults::Point::WsaStartup);
    // Called on the test's own thread, since a failed start must return without waiting for
    // messages.
    EXPECT_EQ(rfbsrv::RfbMain(nullptr, u""), 0);
    EXPECT_EQ(FindWindowW(u"RFB", nullptr), nullptr);
    // The box can outlast RfbMain, so it is waited for before the list is read.
    rfbsrv::WaitForReportBox();
    auto boxes = platform::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Socket init error");
    EXPECT_EQ(boxes[0].caption, u"VNCsvr");
    // The class is gone with it: the next run starts.
    Start(u"");
}

TEST_F(Program, EndStopsTheServerWhereverItIs) {
    // Three rounds each of no viewer, a connected viewer and one stuck in the handshake. Repeating
    // them shows that one end leaves nothing to spoil the next start.
    for (int round = 0; round < 9; ++round) {
        Start(u"");
        int fd = -1;
        if (round % 3 == 1) {
            fd = Viewer();
            ASSERT_TRUE(WaitFor([] { return rfbsrv::ConnectState() == rfbsrv::kConnected; }));
        } else if (round % 3 == 2) {
            // Connected, silent in the handshake.
            const uint64_t sent = platform::winsock::SentBytes();
            fd = peer::Connect(platform::winsock::WaitForListening(5900, 30000));
            // Twelve more bytes than before mean the version line has gone out, so the server is
            // now waiting for a reply that never comes.
            ASSERT_TRUE(WaitFor([&] { return platform::winsock::SentBytes() >= sent + 12; }));
        }
        {
            // Declared outside the condition so that the reader lives across Stop; rounds without
            // a viewer have none.
            std::unique_ptr<peer::Reader> reader;
            if (fd >= 0) reader = std::make_unique<peer::Reader>(fd);
            EXPECT_EQ(Stop(), 0);
        }
        EXPECT_EQ(rfbsrv::ConnectState(), rfbsrv::kIdle);
        EXPECT_EQ(platform::winsock::OpenSockets(), 0);
        EXPECT_EQ(platform::shell::ShownCount(), 0);
        EXPECT_FALSE(Connected());
    }
}

}  // namespace
