// The address banner on the serial port behind "COMn:".
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/network.h"
#include "platform/platform.h"
#include "platform/serial_port.h"
#include "platform/winsock.h"
#include "rfbsrv.h"

namespace {

// The line ends in LF then CR, and the tests compare it byte for byte. The name and address in it
// are those the platform holds after a reset.
const std::string kBanner = "Host: Castrel.local IpAddr 192.168.1.20 VNC waiting for connection....\n\r";

class Banner : public ::testing::Test {
protected:
    // Each test starts with the key present but no port value in it, and with a device on port 3
    // alone.
    void SetUp() override {
        platform::Reset();
        HKEY key = nullptr;
        // SetPort opens this key without creating it, so it has to exist before a test runs.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_TRUE(platform::serial::Attach(3));
    }
    void TearDown() override { platform::Reset(); }
    void SetPort(DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, 0, &key), ERROR_SUCCESS);
        RegSetValueExW(key, u"IPAddrComPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        RegCloseKey(key);
    }
    // What the port holds once the banner call has returned (it wrote
    // synchronously, so nothing more is coming).
    static std::string Written() { return platform::serial::Read(3, 4096, 0); }
};

TEST_F(Banner, ComThreeGetsTheBannerAt38400Baud) {
    SetPort(3);
    rfbsrv::AnnounceAddress();
    EXPECT_EQ(Written(), kBanner);
    // One announcement sets the port up exactly once, so LastDcb below is the state that the
    // banner was sent with.
    ASSERT_EQ(platform::serial::DcbSets(3), 1);
    DCB dcb = platform::serial::LastDcb(3);
    EXPECT_EQ(dcb.BaudRate, 38400u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fBinary, 1u);
    // Flow control is in hardware both ways: CTS holds back output, and the RTS handshake holds
    // back the other end.
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
    EXPECT_EQ(dcb.fTXContinueOnXoff, 1u);
}

TEST_F(Banner, OtherPortNumbersWriteNothing) {
    // 13 ends in the digit 3 and 0x80000003 has 3 in its low byte, so a number cut short would
    // reach the attached port and show up here.
    for (DWORD port : {0u, 10u, 13u, 0x80000003u}) {
        SetPort(port);
        rfbsrv::AnnounceAddress();
        EXPECT_EQ(Written(), "") << port;
        EXPECT_EQ(platform::serial::DcbSets(3), 0) << port;
    }
    // A port with no device behind it: nothing, and no failure.
    SetPort(4);
    rfbsrv::AnnounceAddress();
    EXPECT_EQ(platform::serial::DcbSets(3), 0);
}

// Each case spoils one thing and leaves the others good, so the empty banner has a single cause.
TEST_F(Banner, UnknownNameOrAddressLeavesTheBannerEmpty) {
    const struct {
        const char* name;
        bool failParams;
        std::string host, address;
    } cases[] = {{"params fail", true, "Castrel", "192.168.1.20"},
                 {"no host", false, "", "192.168.1.20"},
                 {"does not resolve", false, "Castrel", ""}};
    SetPort(3);
    // The count of set-ups runs on across the cases, as only the network is reset between them: 1,
    // 2, then 3.
    int sets = 0;
    for (const auto& c : cases) {
        platform::network::FailNetworkParams(c.failParams);
        platform::network::SetIdentity(c.host, "local", c.address);
        rfbsrv::AnnounceAddress();
        EXPECT_EQ(Written(), "") << c.name;
        // The port is still set up.
        EXPECT_EQ(platform::serial::DcbSets(3), ++sets) << c.name;
        platform::network::Reset();
    }
}

TEST_F(Banner, TheProgramAnnouncesAtStart) {
    SetPort(3);
    platform::winsock::RedirectPort(5900, 0);
    // RfbMain keeps its thread until the window closes, so the test watches it from outside. The
    // port value and the redirect must be in place before it starts.
    std::thread program([] { rfbsrv::RfbMain(nullptr, u"/noicon"); });
    // The program writes from another thread, so this read waits for the banner's full length,
    // where Written() does not wait.
    EXPECT_EQ(platform::serial::Read(3, kBanner.size(), 30000), kBanner);
    HWND window = nullptr;
    while ((window = FindWindowW(u"RFB", nullptr)) == nullptr) std::this_thread::yield();
    // The close is posted only once the server listens, so the program ends from its running
    // state.
    EXPECT_NE(platform::winsock::WaitForListening(5900, 30000), 0);
    PostMessageW(window, WM_CLOSE, 0, 0);
    // The thread must be over before TearDown resets the platform it uses.
    program.join();
}

}  // namespace
