// The Advanced page: the report's 64 counters in the tree, the signal and
// noise bars, the custom bar in and out of delta mode, and a failed report.
#include "zwlan_fixture.h"

namespace {

using namespace zwlan_test;

// The tree's order of the counters, and their names (the report's index order).
const std::vector<std::u16string> kNames = {
    u"RSSI", u"Rate", u"Noise", u"TKIP Remote MIC Fail", u"TKIP ICV Error", u"TKIP Counter Measure",
    u"TKIP Replays", u"CCMP Format Error", u"CCMP Replays", u"CCMP Decrypt Error", u"RX Data Rate",
    u"WEP Undecryptable", u"WEP ICV Error", u"Decrypt Success", u"Decrypt Fail", u"Fcs-Error", u"Failed",
    u"Retry", u"Multiple Retry", u"Frame Duplicate", u"RTS Success", u"RTS Fail", u"ACK Fail", u"TX Fragment",
    u"Multicast TX Frames", u"RX Fragment", u"Multicast RX Frames", u"TX Frames", u"Directed RX Bytes",
    u"Directed TX Bytes", u"Multicast RX Bytes", u"Multicast TX Bytes", u"A1 RX Frame CRC OK",
    u"A1 RX Bytes CRC OK", u"A1 RX CRC Error", u"A1 RX CRC corrected", u"A1 RSSI CRC OK low", u"A1 Freq CRC OK",
    u"A1 AGC CRC OK", u"A1 RX CRC OK high", u"A1 RSSI CRC Err low", u"A1 Freq CRC Err", u"A1 AGC CRC Err",
    u"A1 RX CRC Err high", u"A1 Sync Error Time", u"A1 Sync Error All", u"A1 CRC Errors", u"A1 CRC OK",
    u"A2 RX Frame CRC OK", u"A2 RX Bytes CRC OK", u"A2 RX CRC Error", u"A2 RX CRC corrected",
    u"A2 RSSI CRC OK low", u"A2 Freq CRC OK", u"A2 AGC CRC OK", u"A2 RSSI CRC OK high", u"A2 RSSI CRC Err",
    u"A2 Freq CRC Err", u"A2 AGC CRC Err", u"A2 RSSI CRC Err high", u"A2 Sync Error Time", u"A2 Sync Error All",
    u"A2 CRC Errors", u"A2 CRC OK"};

// The tree leads with RSSI, Noise, Fcs-Error and Rate; the other counters follow in index order.
// Counters 3 to 14 therefore land at positions 4 to 15, and from 16 on position and index agree
// again.
std::vector<int> TreeOrder() {
    std::vector<int> order = {0, 2, 15, 1};
    // Counter 15 already stands at position 2, so the loop leaves it out; pushing it again would
    // give 65 entries.
    for (int i = 3; i < 64; ++i)
        if (i != 15) order.push_back(i);
    return order;
}

// Each counter gets base plus its own index, so a line that shows a neighbour's value fails the
// comparison. The two dB values go in as the bit pattern of a signed number, and Expected casts
// them back.
std::array<uint32_t, 64> Report(uint32_t rate, int32_t rssi, int32_t noise, uint32_t base) {
    std::array<uint32_t, 64> r{};
    for (int i = 0; i < 64; ++i) r[size_t(i)] = base + uint32_t(i);
    r[0] = uint32_t(rssi);
    r[1] = rate;
    r[2] = uint32_t(noise);
    return r;
}

// Builds the line the tree should show for one counter. Rate counts in half Mbps: 11 gives 11 / 2
// = 5 and a remainder, so "5.5", while 108 gives "54.0".
std::u16string Expected(int counter, const std::array<uint32_t, 64>& r) {
    const int v = int(r[size_t(counter)]);
    std::string text;
    if (counter == 0) text = "RSSI: " + std::to_string(v) + " dB";
    else if (counter == 2) text = "Noise: " + std::to_string(v) + " dB";
    else if (counter == 1) text = "Rate: " + std::to_string(v / 2) + "." + (v % 2 != 0 ? "5" : "0") + " Mbps";
    else text = platform::ToUtf8(kNames[size_t(counter)]) + ": " + std::to_string(v);
    return platform::FromUtf8(text);
}

class ZwlanAdvanced : public Zwlan {
protected:
    // PowerOn ends on the Status page with the message boxes cleared, so the Advanced page has to
    // be chosen again afterwards. Null means that no sheet came up, and the tests assert on that.
    HWND Start() {
        if (Open() == nullptr) return nullptr;
        PowerOn();
        page_ = Page(kAdvanced);
        return page_;
    }
    // Finds a counter's tree handle through its position in TreeOrder. The tree must be filled by
    // a tick first: at() throws on an empty tree. A counter outside 0..63 gives null.
    HTREEITEM ItemOf(int counter) {
        const auto order = TreeOrder();
        const auto lines = ui::TreeItems(page_, IDC_ADV_TREE);
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == counter) return lines.at(i).item;
        return nullptr;
    }
    std::pair<int, int> Custom() { return ui::ProgressRange(page_, IDC_ADV_CUSTOM); }
    HWND page_ = nullptr;
};

// The first tick inserts the lines and the second must rewrite them in place, so the count has to
// stay 64 while the texts change.
TEST_F(ZwlanAdvanced, TicksFillTheTreeThenUpdateIt) {
    ASSERT_NE(Start(), nullptr);
    EXPECT_EQ(ui::ProgressRange(page_, IDC_ADV_SIGNAL), (std::pair<int, int>{-200, -10}));
    // Before the first report the bar rests at the lower end of its range.
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_SIGNAL), -200);
    EXPECT_EQ(Custom(), (std::pair<int, int>{0, 100}));
    // The 2000 ms period matches the 2000000 microseconds by which the fixture's Tick advances the
    // clock, so one Tick is one poll.
    EXPECT_EQ(ui::Timers(page_), (std::vector<std::pair<UINT_PTR, UINT>>{{ZWLAN_ADVANCED_TIMER, 2000}}));

    auto report = Report(11, -55, -92, 1000);
    wlan::SetReport(report);
    Tick(page_);
    auto lines = ui::TreeItems(page_, IDC_ADV_TREE);
    ASSERT_EQ(lines.size(), 64u);
    const auto order = TreeOrder();
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(lines[i].text, Expected(order[i], report)) << i;
    EXPECT_EQ(lines[3].text, u"Rate: 5.5 Mbps");
    // Nobody has selected anything here: the page itself selects Fcs-Error, which the custom bar
    // then follows.
    EXPECT_EQ(lines[2].state & TVIS_SELECTED, UINT(TVIS_SELECTED));  // Fcs-Error
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_SIGNAL), -55);
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_NOISE), -92);

    report = Report(108, -40, -95, 2000);
    wlan::SetReport(report);
    Tick(page_);
    lines = ui::TreeItems(page_, IDC_ADV_TREE);
    ASSERT_EQ(lines.size(), 64u);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(lines[i].text, Expected(order[i], report)) << i;
    EXPECT_EQ(lines[3].text, u"Rate: 54.0 Mbps");
    EXPECT_EQ(lines[63].text, u"A2 CRC OK: 2063");
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_SIGNAL), -40);
    // The selected Fcs-Error on the custom bar: its value 2015 in 0..4030.
    EXPECT_EQ(Custom(), (std::pair<int, int>{0, 4030}));
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_CUSTOM), 2015);
    EXPECT_EQ(ui::ControlText(page_, IDC_ADV_CAPTION), u"Error");
    // One query for each of the two ticks; opening the sheet and switching the power on add none.
    EXPECT_EQ(wlan::ReportQueries(), 2u);
}

// A new selection reaches the caption, range and position of the custom bar with the next poll,
// not with the click.
TEST_F(ZwlanAdvanced, TheCustomBarFollowsTheSelectionAtTheNextTick) {
    ASSERT_NE(Start(), nullptr);
    wlan::SetReport(Report(22, -50, -90, 5));
    Tick(page_);
    Tick(page_);
    ui::SelectTreeItem(page_, IDC_ADV_TREE, ItemOf(1));  // Rate
    EXPECT_EQ(ui::ControlText(page_, IDC_ADV_CAPTION), u"Error");  // not at once
    Tick(page_);
    EXPECT_EQ(ui::ControlText(page_, IDC_ADV_CAPTION), u"Rate");
    // Rate has a fixed range up to 108, which is 54 Mbps in half steps. The doubling used for
    // Fcs-Error would give 0..44 here.
    EXPECT_EQ(Custom(), (std::pair<int, int>{0, 108}));
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_CUSTOM), 22);

    ui::SelectTreeItem(page_, IDC_ADV_TREE, ItemOf(0));  // RSSI
    Tick(page_);
    EXPECT_EQ(ui::ControlText(page_, IDC_ADV_CAPTION), u"RSSI");
    EXPECT_EQ(Custom(), (std::pair<int, int>{-200, -10}));
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_CUSTOM), -50);

    // Delta mode: RSSI as a change in -10..10.
    ui::Tick(page_, IDC_ADV_DELTA, true);
    // The change is -47 - (-50) = 3, which the bar must show in place of the value itself.
    wlan::SetReport(Report(22, -47, -90, 5));
    Tick(page_);
    EXPECT_EQ(Custom(), (std::pair<int, int>{-10, 10}));
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_CUSTOM), 3);
}

TEST_F(ZwlanAdvanced, DeltaModePutsAnUnchangedCounterAtZeroAndGrowsWithChange) {
    ASSERT_NE(Start(), nullptr);
    wlan::SetReport(Report(22, -50, -90, 100));
    Tick(page_);
    // This ui::Tick sets the check box; the fixture's Tick with one argument lets a poll period
    // pass.
    ui::Tick(page_, IDC_ADV_DELTA, true);
    Tick(page_);  // Fcs-Error unchanged
    // Twice a change of 0 would leave a range without width, so its upper end is expected to be 1.
    EXPECT_EQ(Custom(), (std::pair<int, int>{0, 1}));
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_CUSTOM), 0);
    auto report = Report(22, -50, -90, 100);
    // Fcs-Error goes from 115 to 122: a change of 7, shown in the middle of 0..14.
    report[15] += 7;
    wlan::SetReport(report);
    Tick(page_);
    EXPECT_EQ(Custom(), (std::pair<int, int>{0, 14}));
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_CUSTOM), 7);
    // Out of delta mode: the value itself again, in 0..2v.
    ui::Tick(page_, IDC_ADV_DELTA, false);
    Tick(page_);
    EXPECT_EQ(Custom(), (std::pair<int, int>{0, 244}));
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_ADV_CUSTOM), 122);
}

// One way for a report to go wrong. The byte count matters just when fail is false, since the test
// then sets a length instead of failing the query.
struct BadReport {
    const char* name;
    bool fail;
    uint32_t bytes;
};

class ZwlanBadReport : public ZwlanAdvanced, public ::testing::WithParamInterface<BadReport> {};

TEST_P(ZwlanBadReport, StopsThePollingWithItsMessage) {
    ASSERT_NE(Start(), nullptr);
    // A good report comes first, so that the tree has lines whose survival can be checked at the
    // end.
    wlan::SetReport(Report(22, -50, -90, 1));
    Tick(page_);
    if (GetParam().fail)
        wlan::FailOid(0xFF010230u, 1);
    else
        wlan::SetReportLength(GetParam().bytes);
    Tick(page_);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Failed to query advanced reportx!", u"ERROR"}}));
    EXPECT_TRUE(ui::Timers(page_).empty());
    // The count is taken after the failed poll. The module answers properly again from here on, so
    // an unchanged count shows that polling has stopped, not that queries keep failing.
    const uint32_t queries = wlan::ReportQueries();
    wlan::SetReportLength(std::nullopt);
    Tick(page_);
    Tick(page_);
    EXPECT_EQ(wlan::ReportQueries(), queries);
    // What the tree showed stays.
    EXPECT_EQ(ui::TreeItems(page_, IDC_ADV_TREE).size(), 64u);
}

// A full report is 64 counters of 4 bytes, 256 in all, so 255 is one byte short. The lambda turns
// the name into the test's suffix, which googletest wants unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Reports, ZwlanBadReport,
                         ::testing::Values(BadReport{"Failed", true, 0}, BadReport{"Short", false, 255},
                                           BadReport{"Empty", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
