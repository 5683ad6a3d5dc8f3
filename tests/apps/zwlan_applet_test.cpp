// The applet in the control panel: its entry's messages, its sheet, and its
// start without the module's driver.
#include <pwrmgr.h>

#include <algorithm>
#include <cstring>

#include "platform/devices.h"
#include "platform/modules.h"
#include "platform/ndis.h"
#include "platform/power.h"
#include "platform/shell.h"
#include "zwlan_fixture.h"

namespace {

using namespace zwlan_test;

TEST_F(Zwlan, CountInquireAndTheRecordOfABadIndex) {
    Load();
    EXPECT_EQ(panel_.Count(), 1);
    NEWCPLINFOW info;
    std::memset(&info, 0x5A, sizeof info);
    info.dwFlags = 0x11;
    info.dwHelpContext = 0x22;
    EXPECT_EQ(panel_.Inquire(0, &info), 0);
    EXPECT_EQ(info.dwSize, sizeof(NEWCPLINFOW));
    EXPECT_EQ(info.lData, 0);
    EXPECT_EQ(info.dwFlags, 0x11u);  // left as given
    EXPECT_EQ(info.dwHelpContext, 0x22u);
    EXPECT_EQ(std::u16string(info.szName), u"ZWLAN");
    EXPECT_EQ(std::u16string(info.szInfo), u"WLAN Tool for Varnhold GmbH Castrel-Modules.");
    EXPECT_EQ(platform::shell::IconResource(info.hIcon), IDI_ZWLAN);

    NEWCPLINFOW untouched, before;
    std::memset(&untouched, 0x5A, sizeof untouched);
    before = untouched;
    EXPECT_EQ(panel_.Inquire(1, &untouched), 0);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
    EXPECT_EQ(panel_.Send(CPL_STOP, 0, 0), 0);
    EXPECT_EQ(panel_.Send(CPL_EXIT, 0, 0), 0);
    EXPECT_EQ(panel_.Send(99, 0, 0), 0);
    EXPECT_EQ(panel_.Count(), 1);  // the applet outlives stop and exit
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(Zwlan, DoubleClickOpensStatusAdvancedAndPctiInOrder) {
    ASSERT_NE(Open(), nullptr);
    ASSERT_EQ(ui::SheetPageCount(sheet_), 3);
    EXPECT_EQ(ui::SheetCurrentPage(sheet_), kStatus);
    const std::u16string titles[] = {u"Status", u"Advanced", u"PCTI"};
    const int templates[] = {IDD_ZWLAN_STATUS, IDD_ZWLAN_ADVANCED, IDD_ZWLAN_PCTI};
    for (int i = 0; i < 3; ++i) {
        HWND page = Page(i);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(ui::FindDialog(templates[i]), page);
        WCHAR caption[32];
        GetWindowTextW(page, caption, 32);
        EXPECT_EQ(std::u16string(caption), titles[i]);
    }
    // Opened while the module is off: the first refresh asks for power, once.
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Power on BGW211!", u"ERROR"}}));
    // The stop-and-exit of the panel's unload frees the applet: "UIO1:" is closed.
    Close();
    panel_.Unload();
    EXPECT_EQ(platform::modules::LoadCount(u"ZWLAN.cpl"), 0);
    const auto journals = platform::devices::Journals(u"UIO1:");
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_TRUE(journals[0].closed);
}

TEST_F(Zwlan, WithoutTheDriverItSaysSoAndNoPagePolls) {
    wlan::RemoveDevice(u"UIO");
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Could not open BGW211-driver", u"ERROR"}}));
    HWND status = ui::SheetPage(sheet_, kStatus);
    HWND advanced = Page(kAdvanced);
    EXPECT_TRUE(ui::Timers(status).empty());
    EXPECT_TRUE(ui::Timers(advanced).empty());
    wlan::PowerOnAndBind();
    Tick(advanced);
    Tick(advanced);
    EXPECT_EQ(wlan::ListQueries(), 0u);
    EXPECT_EQ(wlan::ReportQueries(), 0u);
    // PCTI asks for power first: the flag is the applet's, still clear.
    HWND pcti = Page(kPcti);
    sys::ClearMessageBoxes();
    Press(pcti, IDC_PCTI_STOP);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Power on BGW211!", u"ERROR"}}));
}

// ---- The power switch ----------------------------------------------------------

TEST_F(Zwlan, PowerOnAndOffGoThroughTheModuleThePowerManagerAndNdis) {
    ASSERT_NE(Open(), nullptr);
    sys::ClearMessageBoxes();
    HWND advanced = Page(kAdvanced);
    Press(advanced, IDC_ADV_POWER_ON);
    Press(advanced, IDC_ADV_POWER_OFF);
    const auto power = wlan::PowerCalls();
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[0].code, 0x120800u);
    EXPECT_EQ(power[0].adapter, u"BGW1");
    EXPECT_EQ(power[0].state, 0xFFFFFFFFu);
    EXPECT_EQ(power[1].state, 4u);
    const auto manager = platform::power::DevicePowerCalls();
    ASSERT_EQ(manager.size(), 2u);
    EXPECT_EQ(manager[0].device, u"{98C5250D-C29A-4985-AE5F-AFE5367E5006}\\BGW1");
    EXPECT_EQ(manager[0].state, PwrDeviceUnspecified);
    EXPECT_EQ(manager[0].result, 0u);
    EXPECT_EQ(manager[1].state, D4);
    const auto binds = platform::ndis::BindCalls();  // of "NDS0:"
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].code, 0x170032u);
    EXPECT_EQ(binds[0].names, std::vector<std::u16string>{u"BGW1"});
    EXPECT_TRUE(binds[0].result);
    EXPECT_EQ(binds[1].code, 0x170036u);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"WLAN enabled!", u"ZWLAN"}, {u"WLAN disabled!", u"ZWLAN"}}));
    EXPECT_FALSE(wlan::Bound());
    EXPECT_EQ(wlan::DevicePower(), 4);  // NDIS's D3, for the power manager's D4
    const auto debug = platform::debug_output::Lines();
    EXPECT_NE(std::find(debug.begin(), debug.end(), u"OnPoweron\r\n"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), u"OnPoweroff\r\n"), debug.end());
}

TEST_F(Zwlan, OnWithoutNdisDeviceFailsAndLeavesTheFlagClear) {
    wlan::RemoveDevice(u"NDS");
    ASSERT_NE(Open(), nullptr);
    sys::ClearMessageBoxes();
    HWND advanced = Page(kAdvanced);
    Press(advanced, IDC_ADV_POWER_ON);
    Press(advanced, IDC_ADV_POWER_OFF);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Could not enable WLAN!", u"ZWLAN"}, {u"Could not disable WLAN!", u"ZWLAN"}}));
    EXPECT_EQ(wlan::PowerCalls().size(), 2u);  // the module's power line went on and off all the same
    // Powered 0: the pages do nothing, and PCTI says why.
    wlan::PowerOnAndBind();
    Tick(advanced);
    EXPECT_EQ(wlan::ReportQueries(), 0u);
    sys::ClearMessageBoxes();
    Press(Page(kPcti), IDC_PCTI_STOP);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Power on BGW211!", u"ERROR"}}));
}

TEST_F(Zwlan, AFailedPowerRequestIsShownAndTheSwitchGoesOn) {
    ASSERT_NE(Open(), nullptr);
    sys::ClearMessageBoxes();
    platform::power::FailDevicePower(1);
    HWND advanced = Page(kAdvanced);
    Press(advanced, IDC_ADV_POWER_ON);
    EXPECT_EQ(platform::power::DevicePowerCalls().at(0).result, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"WLAN enabled!", u"ZWLAN"}}));  // the bind decides
    EXPECT_TRUE(wlan::Bound());
}

// The module's power line refuses: the message, then the power manager and
// the bind go on and decide; the pages then find the module as it is.
struct RefusedPower {
    const char* name;
    bool on;  // switching on (else: off, after a switch-on)
};

class ZwlanRefusedPower : public Zwlan, public ::testing::WithParamInterface<RefusedPower> {};

TEST_P(ZwlanRefusedPower, ShowsItsMessageAndTheBindDecides) {
    ASSERT_NE(Open(), nullptr);
    wlan::SetStations({wlan::Station{}});
    HWND advanced = Page(kAdvanced);
    if (!GetParam().on) Press(advanced, IDC_ADV_POWER_ON);
    sys::ClearMessageBoxes();
    wlan::RefusePowerRequests(1);
    Press(advanced, GetParam().on ? IDC_ADV_POWER_ON : IDC_ADV_POWER_OFF);
    const Box refused{u"Could not set Device PowerState!", u"Error"};
    const Box done = GetParam().on ? Box{u"WLAN enabled!", u"ZWLAN"} : Box{u"WLAN disabled!", u"ZWLAN"};
    EXPECT_EQ(Boxes(), (std::vector<Box>{refused, done}));
    const auto power = wlan::PowerCalls();
    ASSERT_FALSE(power.empty());
    EXPECT_TRUE(power.back().refused);
    EXPECT_EQ(power.back().state, GetParam().on ? 0xFFFFFFFFu : 4u);
    // The module's own power stays as it was; NDIS and the power manager followed the switch.
    EXPECT_EQ(wlan::Powered(), !GetParam().on);
    EXPECT_EQ(wlan::Bound(), GetParam().on);
    EXPECT_EQ(wlan::DevicePower(), GetParam().on ? 1 : 4);
    for (const auto& j : platform::devices::Journals(u"NPW1:")) EXPECT_TRUE(j.closed);

    // Switched on without power, the module does not answer: the list's
    // failure clears the flag and the pages stop asking.
    sys::ClearMessageBoxes();
    HWND status = Page(kStatus);
    Tick(status);
    const auto boxes = Boxes();
    const Box noList{u"Failed to receive BSSID-List! BGW211 enabled?", u"ERROR"};
    EXPECT_EQ(std::find(boxes.begin(), boxes.end(), noList) != boxes.end(), GetParam().on);
    EXPECT_TRUE(ui::TreeItems(status, IDC_STATUS_TREE).empty());
    const uint32_t lists = wlan::ListQueries();
    Tick(status);
    EXPECT_EQ(wlan::ListQueries(), lists);
    sys::ClearMessageBoxes();
    Press(Page(kPcti), IDC_PCTI_STOP);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Power on BGW211!", u"ERROR"}}));

    // Once the line takes the request, switching on works as ever.
    sys::ClearMessageBoxes();
    Press(Page(kAdvanced), IDC_ADV_POWER_ON);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"WLAN enabled!", u"ZWLAN"}}));
    EXPECT_TRUE(wlan::Powered());
    Tick(status = Page(kStatus));
    EXPECT_EQ(ui::TreeItems(status, IDC_STATUS_TREE).size(), 9u);  // one station, its eight lines
}

INSTANTIATE_TEST_SUITE_P(Switches, ZwlanRefusedPower,
                         ::testing::Values(RefusedPower{"On", true}, RefusedPower{"Off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
