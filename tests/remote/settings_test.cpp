// The settings key: DWORDs over their defaults, the key never created.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/registry.h"
#include "rfbsrv.h"

namespace {

// Runs the settings readers against registry text loaded into the simulated platform. Each test
// begins on an emptied platform, so a value exists once Load has put it there. The connection
// state case uses no registry at all.
class Settings : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
    void Load(const std::string& values) {
        std::string error;
        ASSERT_TRUE(platform::registry::LoadText("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Apps\\VNC]\n" + values, &error))
            << error;
    }
};

TEST_F(Settings, MissingKeyKeepsDefaultsAndIsNotCreated) {
    EXPECT_EQ(rfbsrv::ReadSettingDword(u"Active", 1), 1u);
    EXPECT_EQ(rfbsrv::ReadCapturePriority(), 250);
    HKEY key = nullptr;
    // The open would succeed if either read above had created the key.
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Apps\\VNC", 0, 0, &key), ERROR_SUCCESS);
}

TEST_F(Settings, DwordValuesAndWrongSizes) {
    // Timeout has two bytes and Big five, so both fall back to the caller's 7. Big starts with 01
    // 00 00 00, so a read cut to four bytes would give 1.
    Load("\"Active\"=dword:00000000\n\"Timeout\"=hex:01,02\n\"Big\"=hex:01,00,00,00,00\n");
    EXPECT_EQ(rfbsrv::ReadSettingDword(u"Active", 1), 0u);
    EXPECT_EQ(rfbsrv::ReadSettingDword(u"Timeout", 7), 7u);
    EXPECT_EQ(rfbsrv::ReadSettingDword(u"Big", 7), 7u);
    EXPECT_EQ(rfbsrv::ReadSettingDword(u"Missing", 3), 3u);
}

TEST_F(Settings, CapturePriorityRange) {
    const struct {
        const char* value;
        // Stored values 1 to 255 pass; 0 and anything larger give 250. 0x100 must not shrink to 0,
        // nor ffffffff to 255 or -1.
        int priority;
    } cases[] = {{"00000000", 250}, {"00000001", 1}, {"000000ff", 255}, {"00000100", 250}, {"ffffffff", 250},
                 {"00000080", 128}};
    for (const auto& c : cases) {
        platform::Reset();
        Load(std::string("\"Priority256\"=dword:") + c.value + "\n");
        EXPECT_EQ(rfbsrv::ReadCapturePriority(), c.priority) << c.value;
    }
}

TEST_F(Settings, ConnectStateIsKept) {
    EXPECT_EQ(rfbsrv::ConnectState(), rfbsrv::kIdle);
    rfbsrv::SetConnectState(rfbsrv::kRefused);
    EXPECT_EQ(rfbsrv::ConnectState(), rfbsrv::kRefused);
    // Leaves idle behind, which this test expects on entry when it is repeated in one process.
    rfbsrv::SetConnectState(rfbsrv::kIdle);
}

}  // namespace
