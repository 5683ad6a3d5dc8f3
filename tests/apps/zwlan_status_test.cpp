// The Status page: stations from the module's BSSID list merged into the
// tree, the association in bold, the selected station's details, and BSSID
// lists that lie about their lengths.
#include <algorithm>

#include "zwlan_fixture.h"

namespace {

using namespace zwlan_test;

// The tests script what the simulated module answers, let the Status page poll through Tick, and
// read back the tree, the controls, the message boxes and the counts of scans and list queries.
// Station builds one entry with a fixed MAC prefix, so its last octet tells stations apart.
// ZwlanStatus opens the sheet and keeps the page handle that Tree, Heads and Branch read from, so
// page_ must be set before they are used. The later part builds raw list bytes whose counts or
// lengths disagree with their content and runs them through a single parameterized test.
wlan::Station Station(const std::string& ssid, uint8_t last, int32_t rssi = -60, uint32_t frequency = 2437000) {
    wlan::Station s;
    s.ssid = ssid;
    s.mac = {0x00, 0x11, 0x22, 0x33, 0x44, last};
    s.rssi = rssi;
    s.frequencyKhz = frequency;
    return s;
}

class ZwlanStatus : public Zwlan {
protected:
    // Power goes on before the first tick; without it the page would ask for power instead of
    // listing stations. A null return means the sheet or its page was not there, so tests assert
    // on it before ticking.
    HWND Start() {
        if (Open() == nullptr) return nullptr;
        PowerOn();
        page_ = ui::SheetPage(sheet_, kStatus);
        return page_;
    }
    std::vector<ui::TreeLine> Tree() { return ui::TreeItems(page_, IDC_STATUS_TREE); }
    // The tree arrives flattened in display order. Depth 0 marks a station and the deeper lines
    // after it are its details.
    std::vector<ui::TreeLine> Heads() {
        std::vector<ui::TreeLine> heads;
        for (const auto& l : Tree())
            if (l.depth == 0) heads.push_back(l);
        return heads;
    }
    // The branch of the station whose head is `ssid` (bold suffix included).
    std::vector<std::u16string> Branch(const std::u16string& head) {
        std::vector<std::u16string> lines;
        bool in = false;
        for (const auto& l : Tree()) {
            // Decided anew at each depth 0 line and kept for the details below it. Heads with
            // equal text therefore all match, and their branches come back joined in tree order; a
            // head that is not found gives an empty result.
            if (l.depth == 0) in = l.text == head;
            if (in) lines.push_back(l.text);
        }
        return lines;
    }
    HWND page_ = nullptr;
};

TEST_F(ZwlanStatus, NewKnownAndVanishedStations) {
    ASSERT_NE(Start(), nullptr);
    // 2484000 kHz is the centre of channel 14, while the 2400000 kHz of the other station is no
    // channel's centre and must read as unknown.
    auto home = Station("home", 1, -48, 2484000);
    home.privacy = 1;
    // The low seven bits count units of 500 kbps and the top bit marks a basic rate: 0x8B is 11
    // units, or 5.5, and 0x6C is 108 units, or 54. The zero in the middle is skipped and does not
    // end the list.
    home.rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0, 0x6C};
    auto cafe = Station("cafe", 2, -70, 2400000);
    cafe.networkType = 3;
    cafe.infrastructure = 0;
    wlan::SetStations({home, cafe});
    wlan::SetAssociation(home);
    Tick(page_);
    EXPECT_EQ(Branch(u"home (associated)"),
              (std::vector<std::u16string>{u"home (associated)", u"MAC: [00:11:22:33:44:01]", u"Encryption on",
                                           u"RSSI:  -48 dBm", u"Direct Sequence Spread Spectrum Radio",
                                           u"Infrastructure Mode", u"Supported Rates (MBps): 1, 2, 5.5, 11, 6, 54",
                                           u"Channel: 14", u"Frequency: 2484000 kHz"}));
    EXPECT_EQ(Branch(u"cafe"),
              (std::vector<std::u16string>{u"cafe", u"MAC: [00:11:22:33:44:02]", u"Encryption off", u"RSSI:  -70 dBm",
                                           u"2.4GHz OFDM radio (802.11b/g)", u"AdHoc Mode",
                                           u"Supported Rates (MBps): 1, 2, 5.5, 11", u"Channel: unknown",
                                           u"Frequency: 2400000 kHz"}));
    auto heads = Heads();
    ASSERT_EQ(heads.size(), 2u);
    // Masked to the two bits of interest, so other state bits such as expansion cannot fail the
    // comparison.
    EXPECT_EQ(heads[0].state & (TVIS_BOLD | TVIS_SELECTED), UINT(TVIS_BOLD | TVIS_SELECTED));
    EXPECT_EQ(heads[1].state & TVIS_BOLD, 0u);
    // The associated station became the selected one, with its details.
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_STATION), u"home [00:11:22:33:44:01]");
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_CHANNEL), u"Channel 14: 2484000 kHz");
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_RSSI), u"-48 dBm");
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_STATUS_RSSI_BAR), -48);
    EXPECT_EQ(wlan::Scans(), 1u);

    // Known: updated; vanished: out of range; the selection follows.
    home.rssi = -52;
    // The second station is missing from this list, but its branch has to stay in the tree with a
    // changed RSSI line.
    wlan::SetStations({home});
    Tick(page_);
    // Index 3 is the RSSI line, after the head, the MAC and the encryption line. The line is
    // updated in place, so the index holds across ticks.
    EXPECT_EQ(Branch(u"home (associated)")[3], u"RSSI:  -52 dBm");
    EXPECT_EQ(Branch(u"cafe")[3], u"RSSI: device out of range.");
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_RSSI), u"-52 dBm");
    ui::SelectTreeItem(page_, IDC_STATUS_TREE, Heads()[1].item);
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_STATION), u"cafe [00:11:22:33:44:02]");
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_CHANNEL), u"Channel unknown: 2400000 kHz");
    // Selecting an out of range station by hand shows -200 in both bar and text; the tick that
    // follows replaces the text with a single space.
    EXPECT_EQ(ui::ProgressPosition(page_, IDC_STATUS_RSSI_BAR), -200);
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_RSSI), u"-200 dBm");
    Tick(page_);
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_RSSI), u" ");
    // It comes back.
    cafe.rssi = -66;
    wlan::SetStations({home, cafe});
    // Dropping the association takes the suffix and the bold from the head, hence the plain name
    // looked up below. The selection stays on the other station, whose RSSI is the one shown.
    wlan::SetAssociation(std::nullopt);
    Tick(page_);
    EXPECT_EQ(Branch(u"cafe")[3], u"RSSI:  -66 dBm");
    EXPECT_EQ(Heads()[0].text, u"home");
    EXPECT_EQ(Heads()[0].state & TVIS_BOLD, 0u);
    EXPECT_EQ(ui::ControlText(page_, IDC_STATUS_RSSI), u"-66 dBm");
    EXPECT_EQ(wlan::Scans(), 4u);  // one per tick
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ZwlanStatus, OneSsidWithTwoMacsIsTwoStationsAndThe51stIsNotShown) {
    ASSERT_NE(Start(), nullptr);
    // Lists of 2032 bytes hold 15 stations: they come in batches.
    for (int batch = 0; batch < 4; ++batch) {
        // Four batches of 13 give 52 MACs with last octets 0 to 51. Stations from earlier batches
        // stay in the tree although the newer list lacks them, which is how the total gets past
        // what one list can hold.
        std::vector<wlan::Station> stations;
        for (int i = 0; i < 13; ++i) stations.push_back(Station("same", uint8_t(batch * 13 + i)));
        wlan::SetStations(stations);
        Tick(page_);
    }
    const auto heads = Heads();
    ASSERT_EQ(heads.size(), 50u);
    for (const auto& h : heads) EXPECT_EQ(h.text, u"same");
    // All 50 heads match, so the branches are joined and index 1 is the MAC of the first station.
    EXPECT_EQ(Branch(u"same").at(1), u"MAC: [00:11:22:33:44:00]");
    // A frequency line closes a branch, so the 50th station was added whole.
    EXPECT_EQ(Tree().back().text, u"Frequency: 2437000 kHz");
    // The 51st to 52nd stayed out.
    for (const auto& l : Tree()) {
        // The last octets 0x32 and 0x33 are 50 and 51, counted from zero.
        EXPECT_NE(l.text, u"MAC: [00:11:22:33:44:32]");
        EXPECT_NE(l.text, u"MAC: [00:11:22:33:44:33]");
    }
}

TEST_F(ZwlanStatus, AFailedListClearsThePowerAndStopsTheWork) {
    ASSERT_NE(Start(), nullptr);
    wlan::SetStations({Station("home", 1)});
    wlan::FailOid(OID_802_11_BSSID_LIST, 1);
    Tick(page_);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Failed to receive BSSID-List! BGW211 enabled?", u"ERROR"}}));
    // Taken after the failing tick, so equality after two more ticks proves that no further query
    // was made.
    const uint32_t queries = wlan::ListQueries();
    Tick(page_);
    Tick(page_);
    EXPECT_EQ(wlan::ListQueries(), queries);
    EXPECT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(wlan::Scans(), 1u);  // the failing tick's own, none after
}

TEST_F(ZwlanStatus, OpenedWhileOffItAsksForPowerOnceAndWaits) {
    ASSERT_NE(Open(), nullptr);
    wlan::SetStations({Station("home", 1)});
    wlan::PowerOnAndBind();  // the module would answer; the applet's flag is clear
    // The page is fetched directly because Start would also switch the power on.
    page_ = ui::SheetPage(sheet_, kStatus);
    Tick(page_);
    Tick(page_);
    Tick(page_);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Power on BGW211!", u"ERROR"}}));
    const auto debug = platform::debug_output::Lines();
    // Three ticks leave one debug line and one box, so the request is not repeated while the page
    // waits.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), u"Get BSSIDLIST\r\n"), 1);
    EXPECT_EQ(wlan::ListQueries(), 0u);
    EXPECT_EQ(wlan::Scans(), 0u);
    EXPECT_TRUE(Tree().empty());
    // Switched on from the Advanced page, the next tick lists the station.
    PowerOn();
    Tick(page_);
    EXPECT_EQ(Heads().size(), 1u);
    EXPECT_EQ(wlan::Scans(), 1u);
}

// ---- BSSID lists that lie ------------------------------------------------------

struct BadList {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    // Called by the running test, so the bytes are not built while the table is initialized.
    std::function<std::vector<uint8_t>()> bytes;
    std::vector<std::u16string> heads;  // shown after the walk stopped
};

// Writes the count as four little-endian bytes and does not compare it with the stations given:
// 1000 becomes E8 03 00 00 even with two items behind it.
std::vector<uint8_t> List(uint32_t count, const std::vector<wlan::Station>& stations) {
    std::vector<uint8_t> list = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    for (const auto& s : stations) {
        const auto item = wlan::BssidItem(s);
        list.insert(list.end(), item.begin(), item.end());
    }
    return list;
}

// Works on its own copy and changes just the claimed length, so the claim can disagree with the
// item's real size.
wlan::Station WithLength(wlan::Station s, uint32_t length) {
    s.itemLength = length;
    return s;
}

wlan::Station WithSsidLength(wlan::Station s, uint32_t length) {
    s.ssidLength = length;
    return s;
}

// Stations before the faulty item are kept, and the walk ends there: with a zero length on the
// second item, the third is not shown either. A length of 119 is one below the accepted minimum,
// and 129 is one more than the last item has left. An SSID length over 32 is cut to 32 and does
// not drop the station, so the 36 characters end at "012345".
const BadList kBadLists[] = {
    {"CountBeyondTheItems", [] { return List(1000, {Station("a", 1), Station("b", 2)}); }, {u"a", u"b"}},
    {"ItemLengthZero", [] { return List(3, {Station("a", 1), WithLength(Station("b", 2), 0), Station("c", 3)}); },
     {u"a"}},
    {"ItemPastTheEnd", [] { return List(2, {Station("a", 1), WithLength(Station("b", 2), 4000)}); }, {u"a"}},
    {"ItemJustPastTheEnd", [] { return List(2, {Station("a", 1), WithLength(Station("b", 2), 129)}); }, {u"a"}},
    {"ItemUnder120", [] { return List(2, {Station("a", 1), WithLength(Station("b", 2), 119)}); }, {u"a"}},
    {"TheLastItemCut",
     [] {
         // Twenty bytes go from the end while the last item still claims its full length, so it no
         // longer fits.
         auto l = List(2, {Station("a", 1), Station("b", 2)});
         l.resize(l.size() - 20);
         return l;
     },
     {u"a"}},
    {"CountCut", [] { return std::vector<uint8_t>{2, 0}; }, {}},
    {"SsidLength33",
     [] { return List(1, {WithSsidLength(Station("abcdefghijklmnopqrstuvwxyz0123456789", 1), 33)}); },
     {u"abcdefghijklmnopqrstuvwxyz012345"}},
    {"SsidLength255", [] { return List(1, {WithSsidLength(Station("x", 1), 255)}); },
     {u"x"}},
};

class ZwlanBadList : public ZwlanStatus, public ::testing::WithParamInterface<BadList> {};

TEST_P(ZwlanBadList, TheWalkStopsInsideTheBytesAndPollingGoesOn) {
    ASSERT_NE(Start(), nullptr);
    const auto bytes = GetParam().bytes();
    // At the end of the buffer: a read past the bytes returned is one past the list.
    wlan::SetRawList(bytes);
    Tick(page_);
    std::vector<std::u16string> heads;
    for (const auto& h : Heads()) heads.push_back(h.text);
    EXPECT_EQ(heads, GetParam().heads);
    // Unlike a failed query, a malformed list raises no box and leaves the power flag set, which
    // the next tick relies on.
    EXPECT_TRUE(Boxes().empty());
    // Polling goes on: a good list next.
    wlan::SetRawList(std::nullopt);
    wlan::SetStations({Station("later", 9)});
    Tick(page_);
    // New stations are appended after those kept from the bad list, so the last head is the one to
    // check.
    EXPECT_EQ(Heads().back().text, u"later");
    EXPECT_EQ(wlan::Scans(), 2u);
}

// Without the name function the cases would be numbered by their position in the table.
INSTANTIATE_TEST_SUITE_P(Lists, ZwlanBadList, ::testing::ValuesIn(kBadLists),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
