// The PCTI page: the production firmware with its retries and answers, the
// antennas, stop, and the EEPROM's customer write and section files, with
// answers that come short, long or lying.
#include "zwlan_fixture.h"

namespace {

using namespace zwlan_test;

// Makes test data whose bytes step by 7 modulo 256: seed 1 gives 1, 8, 15 and so on. The pattern
// repeats only after 256 bytes, and two different seeds differ at every position, so shifted or
// swapped sections do not compare equal.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Shorthand for one scripted answer. A length given here counts the whole answer: the cases below
// write it as 14 plus the bytes that follow, and 13 is already too short to hold the status byte.
wlan::Answer A(uint8_t status = 0, std::optional<uint32_t> length = std::nullopt) {
    wlan::Answer a;
    a.status = status;
    a.length = length;
    return a;
}

// The request codes in the order they were sent. A retry appears as a repeated code, which is how
// the tests count the tries.
std::vector<uint8_t> Codes() {
    std::vector<uint8_t> codes;
    for (const auto& r : wlan::PctiRequests()) codes.push_back(r.code);
    return codes;
}

class ZwlanPcti : public Zwlan {
protected:
    // PowerOn leaves the sheet on the Status page, so the PCTI page is chosen after it. Without
    // the power every button here would just ask for it.
    HWND Start() {
        if (Open() == nullptr) return nullptr;
        PowerOn();
        page_ = Page(kPcti);
        return page_;
    }
    // Puts a file below root_, which the fixture made the host root of the program's storage:
    // "conf.bin" here is "\conf.bin" in the open dialog. Binary mode keeps the bytes as they are.
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(root_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // An absent file gives nullopt and an empty one an empty vector, so a test can tell a section
    // that was skipped from one written with no bytes.
    std::optional<std::vector<uint8_t>> Read(const std::string& name) {
        std::ifstream in(root_ / name, std::ios::binary);
        if (!in) return std::nullopt;
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // A successful load leaves three requests in the record (codes 1, 32 and 13). The tests that
    // call this therefore find their own requests from index 3 on.
    void LoadFirmware() {
        Press(page_, IDC_PCTI_LOAD);
        sys::ClearMessageBoxes();
    }
    HWND page_ = nullptr;
};

// Follows one whole load: the hint lines of the first start, the three requests, the lines made
// from the answers, the debug output in order, and the way back to the driver firmware.
TEST_F(ZwlanPcti, FirstStartLinesThenLoadShowsVersionsAndMac) {
    ASSERT_NE(Start(), nullptr);
    EXPECT_EQ(Texts(ui::TreeItems(page_, IDC_PCTI_TREE)),
              (std::vector<std::u16string>{u"Use \"Load Production Firmware\" to", u"enable PCTI-Interface!",
                                           u"While Production-Firmware is loaded,",
                                           u"normal WLAN-operation is not possible."}));
    // The tree is disabled while it holds the hints, and a successful load enables it.
    EXPECT_FALSE(ui::ControlEnabled(page_, IDC_PCTI_TREE));
    // The byte order differs by line: 0x0201 is shown low byte first as 1.2, but the RF chip's
    // 0x0104 high byte first as 1.4. The BB chip splits its low byte too: 0x0312 becomes 2, 1 and
    // then 3.
    wlan::SetVersions({0x0201, 0x0312, 0x0104, 0x0203, 0x0405, 0x0607});
    wlan::SetMacAddress({0x00, 0x0B, 0x6C, 0xA1, 0xB2, 0xC3});
    const uint64_t start = clk::NowMicroseconds();
    Press(page_, IDC_PCTI_LOAD);
    // The load has to take at least 6 s of the platform's virtual clock, which Drive moves on
    // whenever the page's thread sleeps, so the test does not wait that long itself.
    EXPECT_GE(clk::NowMicroseconds() - start, 6000000u);
    EXPECT_TRUE(ui::ControlEnabled(page_, IDC_PCTI_TREE));
    EXPECT_EQ(wlan::Running(), wlan::Firmware::Pcti);
    // Start, versions and MAC address, one request each because every one succeeds at its first
    // try.
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{1, 32, 13}));
    EXPECT_EQ(Texts(ui::TreeItems(page_, IDC_PCTI_TREE)),
              (std::vector<std::u16string>{u"BGW211 Version", u"Software: 1.2", u"BB-Chip: 2.1.3", u"RF-Chip: 1.4",
                                           u"EEPROM (expected): 3.2", u"EEPROM (manufacturer): 5.4",
                                           u"EEPROM (customer): 7.6", u"MAC: 00.0b.6c.a1.b2.c3"}));
    EXPECT_TRUE(Boxes().empty());
    // The request layout: its length counts code, 0xFF and payload.
    EXPECT_EQ(wlan::PctiRequests()[0].length, 2u);
    const auto debug = platform::debug_output::Lines();
    const std::vector<std::u16string> steps = {u"PCTI_START\r\n", u"Send PCTI-Message 0x1\r\n", u"Query Answer\r\n",
                                               u"Evaluate Answer consumed:30\r\n", u"Query Answer done\r\n",
                                               u"Send PCTI-Message 0x20\r\n", u"PCTI Insert Version Items\r\n",
                                               u"PCTI Insert Version Items done\r\n", u"PCTI_GET_MAC_ADDRESS\r\n",
                                               u"PCTI Insert MAC\r\n", u"PCTI Insert MAC done\r\n"};
    // The search goes on from the last match, so the steps must come in this order, though other
    // lines may lie between them. Once a step is missing, the iterator stays at the end and the
    // later steps fail too.
    auto at = debug.begin();
    for (const auto& step : steps) {
        at = std::find(at, debug.end(), step);
        EXPECT_NE(at, debug.end()) << platform::ToUtf8(step);
    }
    // Driver firmware back, the tree emptied.
    Press(page_, IDC_PCTI_DRIVER);
    EXPECT_EQ(wlan::Running(), wlan::Firmware::Driver);
    EXPECT_TRUE(ui::TreeItems(page_, IDC_PCTI_TREE).empty());
}

// Once per load of the library: a second sheet starts with an empty tree,
// the next load with the lines again.
TEST_F(ZwlanPcti, TheFirstStartLinesComeOncePerLoad) {
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(ui::TreeItems(Page(kPcti), IDC_PCTI_TREE).size(), 4u);
    // This closes the sheet but keeps the library loaded, so the next Open gets the same load, and
    // with it the memory that the hints were already shown.
    Close();
    ASSERT_NE(Open(), nullptr);
    HWND again = Page(kPcti);
    EXPECT_TRUE(ui::TreeItems(again, IDC_PCTI_TREE).empty());
    // Without the hints the tree starts out enabled.
    EXPECT_TRUE(ui::ControlEnabled(again, IDC_PCTI_TREE));
    Close();
    panel_.Unload();
    // Open loads the library only while this flag is clear, and Unload on the panel does not touch
    // it. Left set, the next Open would try to open an applet that is no longer loaded.
    loaded_ = false;
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(ui::TreeItems(Page(kPcti), IDC_PCTI_TREE).size(), 4u);
}

// A status byte the module may answer with, and the text the page must show for it.
struct StatusCase {
    uint8_t status;
    const char16_t* message;
};

class ZwlanPctiStatus : public ZwlanPcti, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ZwlanPctiStatus, EachAnswerIsShownAndTriedThreeTimes) {
    ASSERT_NE(Start(), nullptr);
    const uint8_t s = GetParam().status;
    // One scripted answer for each try. Each brings up its own box, the give-up message follows as
    // the fourth, and neither the versions nor the MAC address are asked for.
    wlan::ScriptAnswers({A(s), A(s), A(s)});
    Press(page_, IDC_PCTI_LOAD);
    const Box answer{GetParam().message, u"ERROR"};
    EXPECT_EQ(Boxes(), (std::vector<Box>{answer, answer, answer, {u"Failed to start PCTI-Firmware", u"ERROR"}}));
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{1, 1, 1}));
}

// Statuses 1 to 4 have texts of their own; 9 stands for a code without one.
INSTANTIATE_TEST_SUITE_P(Statuses, ZwlanPctiStatus,
                         ::testing::Values(StatusCase{1, u"PCTI-Answer: Error has occured!"},
                                           StatusCase{2, u"PCTI-Answer: Request not supported!"},
                                           StatusCase{3, u"PCTI-Answer: Invalid Paramter!"},
                                           StatusCase{4, u"PCTI-Answer: Missing Parameter!"},
                                           StatusCase{9, u"PCTI-Answer: Unknown Status Code!"}));

// Every step of the load has its own tries: the firmware needs three, the start two, the versions
// two and the MAC address one.
TEST_F(ZwlanPcti, RetriesEndAtTheFirstSuccess) {
    ASSERT_NE(Start(), nullptr);
    wlan::FailOid(0xFF010220u, 2);
    // The six versions take 12 bytes, so an answer with 11 after the first 14 is one short and the
    // request is sent again. The answers go out in order: 2 and 0 to code 1, the short one and a
    // good one to code 32, the last to code 13.
    wlan::ScriptAnswers({A(2), A(0), A(0, 14 + 11), A(0), A(0)});  // start at the 2nd, a short version answer
    Press(page_, IDC_PCTI_LOAD);
    EXPECT_EQ(wlan::FirmwareLoads(wlan::Firmware::Pcti), 1u);
    EXPECT_EQ(Codes(), (std::vector<uint8_t>{1, 1, 32, 32, 13}));
    // Just the refused status shows a box; the two failed firmware loads and the short answer are
    // retried silently.
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"PCTI-Answer: Request not supported!", u"ERROR"}}));
    // A heading, six versions and the MAC address.
    EXPECT_EQ(ui::TreeItems(page_, IDC_PCTI_TREE).size(), 8u);
}

// A load that fails for good. An oid of 0 means that no query is made to fail and the scripted
// answers alone cause the failure.
struct FailCase {
    const char* name;
    NDIS_OID oid;
    std::vector<wlan::Answer> answers;
    Box message;
    // Lines left in the tree: 0 when the load ends before the versions are inserted, 7 when just
    // the MAC address is missing.
    size_t treeLines;
};

class ZwlanPctiFail : public ZwlanPcti, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ZwlanPctiFail, FailsWithItsMessage) {
    ASSERT_NE(Start(), nullptr);
    // The count of UINT32_MAX outlasts the retries, so no later try can succeed.
    if (GetParam().oid != 0) wlan::FailOid(GetParam().oid, UINT32_MAX);
    wlan::ScriptAnswers(GetParam().answers);
    Press(page_, IDC_PCTI_LOAD);
    // Calling back() on an empty vector is undefined, so the test has to stop here when no box
    // came.
    ASSERT_FALSE(Boxes().empty());
    EXPECT_EQ(Boxes().back(), GetParam().message);
    EXPECT_EQ(ui::TreeItems(page_, IDC_PCTI_TREE).size(), GetParam().treeLines);
}

// The lengths sit one byte below what a step needs: 13 leaves out the status, 14 + 11 cuts the 12
// bytes of versions, and 14 + 5 cuts the 6 bytes of the MAC address. Each is scripted three times
// to use up the tries. In ShortMac the start and the versions succeed first, hence its two plain
// answers.
INSTANTIATE_TEST_SUITE_P(
    Loads, ZwlanPctiFail,
    ::testing::Values(
        FailCase{"Firmware", 0xFF010220u, {}, {u"Failed to load PCTI-Firmware", u"ERROR"}, 0},
        FailCase{"Start", 0xFF010222u, {}, {u"Failed to start PCTI-Firmware", u"ERROR"}, 0},
        FailCase{"NoStatusByte", 0, {A(0, 13), A(0, 13), A(0, 13)}, {u"Failed to start PCTI-Firmware", u"ERROR"}, 0},
        FailCase{"ShortVersions", 0, {A(), A(0, 14 + 11), A(0, 14 + 11), A(0, 14 + 11)},
                 {u"Failed to get Firmware-Versions", u"ERROR"}, 0},
        FailCase{"ShortMac", 0, {A(), A(), A(0, 14 + 5), A(0, 14 + 5), A(0, 14 + 5)},
                 {u"Failed to get MAC-Address", u"ERROR"}, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZwlanPcti, AntennasAndStop) {
    ASSERT_NE(Start(), nullptr);
    LoadFirmware();
    Press(page_, IDC_PCTI_ANT_AUX);
    Press(page_, IDC_PCTI_ANT_MAIN);
    Press(page_, IDC_PCTI_STOP);
    const auto requests = wlan::PctiRequests();
    // Three requests from the load, then one for each button.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[3].code, 3);
    // Aux and Main send the same eight bytes except for the second, which is 1 for Aux and 2 for
    // Main.
    EXPECT_EQ(requests[3].payload, (std::vector<uint8_t>{0x01, 0x01, 0, 0, 0x00, 0x10, 0x02, 0x00}));
    // Eight bytes of payload and the two that the length also counts.
    EXPECT_EQ(requests[3].length, 10u);
    EXPECT_EQ(requests[4].payload, (std::vector<uint8_t>{0x01, 0x02, 0, 0, 0x00, 0x10, 0x02, 0x00}));
    EXPECT_EQ(requests[5].code, 18);
    EXPECT_TRUE(Boxes().empty());

    // Failing: Aux tries three times, Main once; both say so, as Stop does.
    wlan::FailOid(0xFF010222u, UINT32_MAX);
    Press(page_, IDC_PCTI_ANT_AUX);
    Press(page_, IDC_PCTI_ANT_MAIN);
    Press(page_, IDC_PCTI_STOP);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Failed to start PCTI-Firmware", u"ERROR"},
                                         {u"Failed to start PCTI-Firmware", u"ERROR"},
                                         {u"Failed to stop", u"ERROR"}}));
    const auto debug = platform::debug_output::Lines();
    // Two from the successful presses above, three from the failing Aux and one from the failing
    // Main. The boxes alone could not tell the three tries from the one, as both buttons show a
    // single message.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), u"PCTI_TX_CONTINOUS\r\n"), 2 + 3 + 1);
}

// ---- Store Configuration ---------------------------------------------------------

struct StoreCase {
    // A file size and the boxes it must lead to. The caption of the first box also tells the test
    // which branch to check.
    const char* name;
    size_t size;
    std::vector<Box> boxes;
};

class ZwlanStore : public ZwlanPcti, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(ZwlanStore, TheFileSizeDecides) {
    ASSERT_NE(Start(), nullptr);
    LoadFirmware();
    const auto bytes = Bytes(GetParam().size, 3);
    Write("conf.bin", bytes);
    ui::ScriptOpenFile({u"\\conf.bin"});
    Press(page_, IDC_PCTI_STORE);
    EXPECT_EQ(Boxes(), GetParam().boxes);
    const auto requests = wlan::PctiRequests();
    // The caption "BGW211" marks the case that is written; the others use "Error" and must stop
    // before a request is sent.
    if (GetParam().boxes[0].caption == u"BGW211") {
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[3].code, 11);
        EXPECT_EQ(wlan::CustomerSection(), bytes);
        // The payload opens with a 32-bit word, low byte first, with the size in its upper half
        // and 1 in its lower. For 1015, which is 0x03F7, the word is 0x03F70001 and the bytes are
        // 01 00 F7 03.
        const uint32_t word = uint32_t(GetParam().size) << 16 | 1;
        EXPECT_EQ(std::vector<uint8_t>(requests[3].payload.begin(), requests[3].payload.begin() + 4),
                  (std::vector<uint8_t>{uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)}));
    } else {
        // Still the three requests of the load: a refused size never reaches the module.
        EXPECT_EQ(requests.size(), 3u);
    }
    EXPECT_EQ(ui::OpenFileRequests().at(0).filter, u"All Documents (*.*)|*.*|");
    EXPECT_EQ(ui::OpenFileRequests().at(0).maxFile, 260u);
}

// 1015 bytes is the largest size accepted and 1016 the first one refused. An empty file is refused
// with the same message, not written as an empty section.
INSTANTIATE_TEST_SUITE_P(Sizes, ZwlanStore,
                         ::testing::Values(StoreCase{"Most", 1015, {{u"Written customer-section.", u"BGW211"}}},
                                           StoreCase{"OneTooMany", 1016, {{u"Invalid Size", u"Error"}}},
                                           StoreCase{"Empty", 0, {{u"Invalid Size", u"Error"}}},
                                           StoreCase{"BeyondTheRead", 1600, {{u"Invalid Size", u"Error"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZwlanPcti, StoreSucceedsAtTheThirdTryAndCancelIsSilent) {
    ASSERT_NE(Start(), nullptr);
    LoadFirmware();
    Write("conf.bin", Bytes(100, 1));
    // Three dialogs in turn: cancelled, a file that exists, and a name for which there is no file.
    ui::ScriptOpenFile({std::nullopt, u"\\conf.bin", u"\\nothing.bin"});
    Press(page_, IDC_PCTI_STORE);
    EXPECT_TRUE(Boxes().empty());
    // The two errors use up two tries. The script is then empty, and the third request gets the
    // module's ordinary answer.
    wlan::ScriptAnswers({A(1), A(1)});
    Press(page_, IDC_PCTI_STORE);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"PCTI-Answer: Error has occured!", u"ERROR"},
                                         {u"PCTI-Answer: Error has occured!", u"ERROR"},
                                         {u"Written customer-section.", u"BGW211"}}));
    EXPECT_EQ(wlan::CustomerSection(), Bytes(100, 1));
    sys::ClearMessageBoxes();
    Press(page_, IDC_PCTI_STORE);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Could not open file", u"Error"}}));
}

// The two files differ in size and seed, so the stored section tells which one was opened. U+00C4
// is the two bytes C3 84 in UTF-8; cutting the character down to its low byte C4 would open the
// 30-byte file instead of the 20-byte one.
TEST_F(ZwlanPcti, ANonAsciiPathOpensItsOwnFile) {
    ASSERT_NE(Start(), nullptr);
    LoadFirmware();
    Write("\xC3\x84rger.bin", Bytes(20, 5));  // its own name
    Write("\xC4rger.bin", Bytes(30, 9));      // the name of its characters' low bytes
    ui::ScriptOpenFile({u"\\\u00C4rger.bin"});
    Press(page_, IDC_PCTI_STORE);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Written customer-section.", u"BGW211"}}));
    EXPECT_EQ(wlan::CustomerSection(), Bytes(20, 5));
}

// ---- Read Configuration ----------------------------------------------------------

TEST_F(ZwlanPcti, ReadWritesFilesEqualToTheSections) {
    ASSERT_NE(Start(), nullptr);
    LoadFirmware();
    // Different sizes and seeds, so that swapped files or a wrong length would show.
    wlan::SetEeprom(Bytes(300, 1), Bytes(1000, 2));
    Press(page_, IDC_PCTI_READ);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"customer.bin and manufacturer.bin written.", u"BGW211"}}));
    EXPECT_EQ(Read("customer.bin"), Bytes(300, 1));
    EXPECT_EQ(Read("manufacturer.bin"), Bytes(1000, 2));
    const auto requests = wlan::PctiRequests();
    ASSERT_EQ(requests.size(), 6u);
    // The first byte chooses what is read: 0 the directory with the sizes, 1 the customer section,
    // 2 the manufacturer section. The other two bytes are the same in all three requests.
    EXPECT_EQ(requests[3].payload, (std::vector<uint8_t>{0x00, 0x40, 6}));
    EXPECT_EQ(requests[4].payload, (std::vector<uint8_t>{0x01, 0x40, 6}));
    EXPECT_EQ(requests[5].payload, (std::vector<uint8_t>{0x02, 0x40, 6}));
}

TEST_F(ZwlanPcti, ASectionOfSizeZeroIsSkipped) {
    ASSERT_NE(Start(), nullptr);
    LoadFirmware();
    wlan::SetEeprom({}, Bytes(40, 2));
    Press(page_, IDC_PCTI_READ);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"customer.bin and manufacturer.bin written.", u"BGW211"}}));
    // Skipped means that no file is made at all; an empty one would still count as present here.
    EXPECT_FALSE(Read("customer.bin"));
    EXPECT_EQ(Read("manufacturer.bin"), Bytes(40, 2));
    // Three from the load, the directory and the manufacturer section. The customer section is not
    // even asked for, though the closing message names both files.
    EXPECT_EQ(wlan::PctiRequests().size(), 5u);
}

// One reading of the EEPROM gone wrong or odd. The directory pair holds the customer and
// manufacturer sizes the module claims in place of the true 300 and 200; nullopt leaves the true
// ones.
struct ReadCase {
    const char* name;
    std::vector<wlan::Answer> answers;
    std::optional<std::pair<uint16_t, uint16_t>> directory;
    Box message;
    std::optional<size_t> customerFile;  // its size when written
};

class ZwlanRead : public ZwlanPcti, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ZwlanRead, AnAnswerShortOfItsFieldsFailsAndNoFileOfAWrongSizeIsWritten) {
    ASSERT_NE(Start(), nullptr);
    LoadFirmware();
    wlan::SetEeprom(Bytes(300, 1), Bytes(200, 2));
    wlan::SetDirectorySizes(GetParam().directory);
    wlan::ScriptAnswers(GetParam().answers);
    Press(page_, IDC_PCTI_READ);
    ASSERT_FALSE(Boxes().empty());
    // Just the last box is compared, as it is the one that tells how the reading ended.
    EXPECT_EQ(Boxes().back(), GetParam().message);
    const auto customer = Read("customer.bin");
    EXPECT_EQ(customer.has_value(), GetParam().customerFile.has_value());
    if (customer && GetParam().customerFile) {
        EXPECT_EQ(customer->size(), *GetParam().customerFile);
    }
    // After an error about reading, manufacturer.bin must not exist. The caption lets the
    // successful case through, where the file is rightly there.
    EXPECT_FALSE(Read("manufacturer.bin") && GetParam().message.caption == u"Error" &&
                 GetParam().message.text != u"Could not create manufacturer.bin");
}

const wlan::Answer kShortDirectory = A(0, 14 + 4);
// Three bytes stand between the first 14 and the section's data, so this answer carries 299 of the
// 300 bytes promised.
const wlan::Answer kShortCustomer = A(0, 14 + 3 + 299);
// Here 40 bytes follow the section; the file must still end after 300.
const wlan::Answer kLongCustomer = A(0, 14 + 3 + 300 + 40);

// A claimed size larger than the section fails like a short answer: 1200 against 300 ends at the
// customer section, before a file is made. With 900 against 200 for the manufacturer, the customer
// section was read and written first, so its file of 300 bytes stays.
INSTANTIATE_TEST_SUITE_P(
    Answers, ZwlanRead,
    ::testing::Values(
        ReadCase{"ShortDirectory", {kShortDirectory, kShortDirectory, kShortDirectory}, std::nullopt,
                 {u"Could not read EEPROM2", u"Error"}, std::nullopt},
        ReadCase{"ShortSection", {A(), kShortCustomer, kShortCustomer, kShortCustomer}, std::nullopt,
                 {u"Could not read customer section", u"Error"}, std::nullopt},
        ReadCase{"LyingDirectory", {}, std::pair<uint16_t, uint16_t>{1200, 200},
                 {u"Could not read customer section", u"Error"}, std::nullopt},
        ReadCase{"LyingManufacturer", {}, std::pair<uint16_t, uint16_t>{300, 900},
                 {u"Coudl not read manufacturer section.", u"Error"}, 300},
        ReadCase{"LongSection", {A(), kLongCustomer}, std::nullopt,
                 {u"customer.bin and manufacturer.bin written.", u"BGW211"}, 300},
        ReadCase{"SectionBeyondTheAnswer", {}, std::pair<uint16_t, uint16_t>{1576, 0},
                 {u"Could not read customer section", u"Error"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZwlanPcti, AFileThatCannotBeMadeIsSaid) {
    ASSERT_NE(Start(), nullptr);
    LoadFirmware();
    wlan::SetEeprom(Bytes(10, 1), Bytes(10, 2));
    // A directory of that name keeps the file from being created, while reading both sections
    // works.
    std::filesystem::create_directories(root_ / "manufacturer.bin");  // in the way
    Press(page_, IDC_PCTI_READ);
    EXPECT_EQ(Boxes(), (std::vector<Box>{{u"Could not create manufacturer.bin", u"Error"}}));
    // The customer file is written before the failure and is not taken back.
    EXPECT_EQ(Read("customer.bin"), Bytes(10, 1));
}

TEST_F(ZwlanPcti, EveryButtonAsksForPowerFirst) {
    ASSERT_NE(Open(), nullptr);
    page_ = Page(kPcti);
    // Opening the sheet without power already brings up the same message from the Status page,
    // which would make the count eight.
    sys::ClearMessageBoxes();
    for (int id : {IDC_PCTI_LOAD, IDC_PCTI_DRIVER, IDC_PCTI_ANT_AUX, IDC_PCTI_ANT_MAIN, IDC_PCTI_STOP, IDC_PCTI_STORE,
                   IDC_PCTI_READ})
        Press(page_, id);
    // One box for each of the seven buttons, so a press asks once and does not retry.
    EXPECT_EQ(Boxes(), std::vector<Box>(7, {u"Power on BGW211!", u"ERROR"}));
    EXPECT_TRUE(wlan::PctiRequests().empty());
    // Store has to check the power before it opens its dialog, not after a file was chosen.
    EXPECT_TRUE(ui::OpenFileRequests().empty());
}

}  // namespace
