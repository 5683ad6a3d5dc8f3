// The download tool's pieces without a server: the update's command line as
// the update tool splits it, the growth of the object store, the settings,
// the check of a downloaded image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "netfetch.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "platform/system.h"
#include "romburn.h"
#include "tool_settings.h"

namespace {

using image_test::Bytes;

// The tested functions share state across calls: g_net for the download tool, Settings() for the
// update tool, and the platform's registry and memory figures. All of it is put back around each
// test, so no order of tests matters.
class NetfetchUnit : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        ResetSettings();
        g_net = NetfetchState{};
    }
    void TearDown() override {
        // The split arguments hang on the update tool's settings, so they are freed before those
        // are reset.
        FreeArgs();
        ResetSettings();
        platform::Reset();
    }
};

// ---- The command line -------------------------------------------------------------

struct Line {
    const char* name;
    const char16_t* pattern;
    const char16_t* dest;
    std::vector<std::string> args;  // as the update tool splits the result
};

class NetfetchCommandLine : public NetfetchUnit, public ::testing::WithParamInterface<Line> {};

// A round trip through both tools: the line built by the download tool is split by the update
// tool's own function. The test thus holds whatever way of quoting is used, as long as both sides
// agree.
TEST_P(NetfetchCommandLine, TheNameIsOneArgumentWhateverItHolds) {
    const Line& t = GetParam();
    WCHAR out[3 * NETFETCH_STRING];
    ASSERT_TRUE(BuildUpdateCommandLine(t.pattern, t.dest, out, 3 * NETFETCH_STRING));
    ASSERT_EQ(SplitCommandLine(platform::ToUtf8(out).c_str()), 1);
    std::vector<std::string> args;
    // Starts at 1, because the expected lists leave out the entry at index 0.
    for (int i = 1; i < Settings().argCount; ++i) args.push_back(Settings().args[i]);
    EXPECT_EQ(args, t.args) << platform::ToUtf8(out);
}

// Options holds a blank and /EA inside the name, which must not turn into an option of its own.
// Backslashes ends in one, which would escape the closing quote if it were not doubled. Only the
// first %s is replaced, and other percent signs pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, NetfetchCommandLine,
    ::testing::Values(
        Line{"Default", u"/UO /F%s /Y /RC /Q", u"\\nk.tft", {"/UO", "/F\\nk.tft", "/Y", "/RC", "/Q"}},
        Line{"Blank", u"/UO /F%s /Q", u"\\My Files\\nk.tft", {"/UO", "/F\\My Files\\nk.tft", "/Q"}},
        Line{"Options", u"/UO /F%s /Q", u"\\x /EA", {"/UO", "/F\\x /EA", "/Q"}},
        Line{"Quote", u"/F%s", u"\\a\"b /EA\"", {"/F\\a\"b /EA\""}},
        Line{"Backslashes", u"/F%s", u"\\\\srv\\share\\", {"/F\\\\srv\\share\\"}},
        Line{"OnlyTheFirst", u"/F%s %s %n %d%%", u"\\a", {"/F\\a", "%s", "%n", "%d%%"}},
        Line{"NoPlace", u"/UO /Q", u"\\a", {"/UO", "/Q"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetfetchUnit, ACommandLineThatDoesNotFitIsRefused) {
    // The quotes and the doubled backslash count too: 5 characters up to the name's letters, 9
    // letters and the closing quote make 15, and the terminator fills the buffer. One more letter
    // is refused, not cut off.
    WCHAR out[16];
    EXPECT_TRUE(BuildUpdateCommandLine(u"/F%s", u"\\abcdefghi", out, 16));  // 15 characters and the end
    EXPECT_EQ(std::u16string(out), u"/F\"\\\\abcdefghi\"");
    EXPECT_FALSE(BuildUpdateCommandLine(u"/F%s", u"\\abcdefghij", out, 16));
}

// ---- The object store's growth ----------------------------------------------------

struct Growth {
    const char* name;
    DWORD storePages, ramPages, usedPages;
    ULONGLONG bytes;
    DWORD answer;  // of the division's change
    BOOL result;
    // The new total size of the store, not the increase.
    DWORD requested;  // store pages asked for (0: none)
};

class NetfetchGrowth : public NetfetchUnit, public ::testing::WithParamInterface<Growth> {};

// In Grown, 900 of 1000 pages are used and 100 are needed. None are lacking, but none would be
// left over, so the request is 1000 + 0 + 250 = 1250. In AfterReboot the extra 4095 bytes do not
// add a page.
TEST_P(NetfetchGrowth, AsksForTheFreePagesItLacksAnd250More) {
    const Growth& t = GetParam();
    platform::system::SetMemoryDivision(t.storePages, t.ramPages, 4096);
    platform::system::SetStoreUsedBytes(t.usedPages * 4096);
    platform::system::SetMemoryDivisionResult(t.answer);
    EXPECT_EQ(GrowStorage(t.bytes), t.result);
    EXPECT_EQ(platform::system::RequestedStorePages(), t.requested);
}

// TooMuch asks for 250 pages more than the store has while RAM has only 200. Huge needs 2^40
// pages, a number that does not fit a DWORD, and must fail without any request. A change that
// takes effect only after a reboot counts as a failure.
INSTANTIATE_TEST_SUITE_P(
    Divisions, NetfetchGrowth,
    ::testing::Values(Growth{"Room", 1000, 3000, 0, 100 * 4096, SYSMEM_CHANGED, TRUE, 0},
                      Growth{"Grown", 1000, 3000, 900, 100 * 4096, SYSMEM_CHANGED, TRUE, 1250},
                      Growth{"AfterReboot", 1000, 3000, 900, 100 * 4096 + 4095, SYSMEM_MUSTREBOOT, FALSE, 1250},
                      Growth{"TooMuch", 1000, 200, 900, 100 * 4096, SYSMEM_CHANGED, FALSE, 1250},
                      Growth{"Huge", 1000, 3000, 900, 1ull << 52, SYSMEM_CHANGED, FALSE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Settings --------------------------------------------------------------------------

void SetValue(const char16_t* name, DWORD type, const void* data, DWORD bytes) {
    // Stores type and byte count exactly as given, so a test can write values that are no proper
    // strings.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, NETFETCH_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(NetfetchUnit, SettingsKeepTheirDefaultsWithoutTheKey) {
    // Fills g_net.settings, which is where the tests look for the result.
    ReadSettings();
    const NetfetchSettings& s = g_net.settings;
    EXPECT_EQ(std::u16string(s.User), u"mx274");
    EXPECT_EQ(std::u16string(s.Passwd), u"mx274");
    EXPECT_EQ(std::u16string(s.FTPServer), u"");
    EXPECT_EQ(std::u16string(s.PathSpec), u"test/*.*");
    EXPECT_EQ(std::u16string(s.SrcName), u"nk.tft");
    EXPECT_EQ(std::u16string(s.DestName), u"\\nk.tft");
    EXPECT_EQ(std::u16string(s.UpdateTool), u"\\Windows\\Romburn.exe");
    EXPECT_EQ(std::u16string(s.UpdateCmdLine), u"/UO /F%s /Y /RC /Q");
}

TEST_F(NetfetchUnit, ASettingTooLongOrOfAnotherTypeKeepsTheDefault) {
    // With its terminator this needs one character more than the array holds. It must be dropped
    // whole, since a shortened path would name another file.
    const std::u16string longName(NETFETCH_STRING, u'a');  // one character too many
    SetValue(u"DestName", REG_SZ, longName.c_str(), DWORD((longName.size() + 1) * 2));
    const DWORD number = 5;
    SetValue(u"SrcName", REG_DWORD, &number, 4);
    // The reader has to add the end itself, or the comparison below would run on past the three
    // characters.
    const char16_t server[3] = {u'h', u'o', u's'};  // stored without its terminator
    SetValue(u"FTPServer", REG_SZ, server, 6);
    // The longest value that fits: the terminator takes the last place.
    const std::u16string justFits(NETFETCH_STRING - 1, u'b');
    SetValue(u"PathSpec", REG_SZ, justFits.c_str(), DWORD((justFits.size() + 1) * 2));
    ReadSettings();
    EXPECT_EQ(std::u16string(g_net.settings.DestName), u"\\nk.tft");
    EXPECT_EQ(std::u16string(g_net.settings.SrcName), u"nk.tft");
    EXPECT_EQ(std::u16string(g_net.settings.FTPServer), u"hos");
    EXPECT_EQ(std::u16string(g_net.settings.PathSpec), justFits);
}

TEST_F(NetfetchUnit, JoinedNamesAreBounded) {
    WCHAR out[NETFETCH_STRING] = u"kept";
    // Two halves and the slash leave no room for the terminator. A refused join must not touch the
    // output.
    const std::u16string half(NETFETCH_STRING / 2, u'c');
    EXPECT_FALSE(JoinBounded(out, half.c_str(), u"/", half.c_str()));
    EXPECT_EQ(std::u16string(out), u"kept");
    EXPECT_TRUE(JoinBounded(out, u"test", u"/", u"nk.tft"));
    EXPECT_EQ(std::u16string(out), u"test/nk.tft");
}

// ---- The check of a download --------------------------------------------------------

struct Download {
    const char* name;
    Bytes bytes;
    BOOL valid;
};

// A direct image with `data` bytes after the header. The sum is stored last, and breakSum changes
// a byte only after that, so field and content disagree.
Bytes Direct(size_t data, bool breakSum = false) {
    Bytes f = image_test::BareHeader();
    for (size_t i = 0; i < data; ++i) f.push_back(uint8_t(i * 7 + 1));
    image_test::Put16(f, 284, 8);
    image_test::Put32(f, 28, uint32_t(data));
    image_test::Put32(f, 320, image_test::Sum(f));
    if (breakSum) f.back() ^= 1;
    return f;
}

// A boot bitmap as the dump writes it: the header's sum leaves the table
// and the word after the header out, and takes the table from flash.
Bytes Bitmap(uint32_t n, uint32_t length, bool breakSum = false) {
    Bytes f = image_test::BareHeader();
    image_test::Put16(f, 284, 7);
    // The length covers the count word, the table and the data: for n = 3 and 100000 bytes it is 4
    // + 12 + 100000 = 100016.
    image_test::Put32(f, 28, 4 + 4 * n + length);
    uint32_t sum = image_test::Sum(f);  // before the table goes in
    Bytes table(4 + 4 * n);
    image_test::Put32(table, 0, n);
    for (uint32_t i = 0; i < n; ++i) image_test::Put32(table, 4 + 4 * i, 0x100 + i);
    // The parts are summed one by one, because the table must count although the header was summed
    // without it.
    sum += image_test::Sum(table);
    // The header has 164 bytes left from offset 348, enough for the count and 40 words. With n =
    // 41 the table needs 168, so its last word is cut off and the check must refuse the file.
    std::copy(table.begin(), table.begin() + std::min<size_t>(table.size(), 512 - 348), f.begin() + 348);
    Bytes data(length);
    for (uint32_t i = 0; i < length; ++i) data[i] = uint8_t(i * 3);
    sum += image_test::Sum(data);
    image_test::Put32(f, 320, sum);
    const Bytes word = {0x42, 0x4D, 0x36, 0xE5};
    f.insert(f.end(), word.begin(), word.end());
    f.insert(f.end(), data.begin(), data.end());
    // Changes a data byte, not the word after the header, since the sum would not notice a change
    // there.
    if (breakSum) f[f.size() - 2] ^= 4;
    return f;
}

// Works on its own copy, so the caller's image stays whole.
Bytes Cut(Bytes b, size_t length) {
    b.resize(length);
    return b;
}

class NetfetchCheck : public NetfetchUnit, public ::testing::WithParamInterface<Download> {};

// Writes the bytes as a device file and checks it by its device path. The folder is shared by the
// cases of one process, so each removes it at the end.
TEST_P(NetfetchCheck, OnlyAHeaderWithItsChecksumPasses) {
    const std::string root = ::testing::TempDir() + "netfetch_check_" + std::to_string(::getpid());
    std::filesystem::create_directories(root);
    platform::storage::SetHostRoot(root);
    image_test::WriteFile(root + "/d.bin", GetParam().bytes);
    EXPECT_EQ(CheckDownloadedImage(u"\\d.bin"), GetParam().valid);
    std::filesystem::remove_all(root);
}

// The edge lies at the header's 512 bytes: HeaderOnly passes without any data, while Short lacks a
// single byte and fails.
INSTANTIATE_TEST_SUITE_P(
    Files, NetfetchCheck,
    ::testing::Values(Download{"Direct", Direct(300000), TRUE}, Download{"DirectBroken", Direct(300000, true), FALSE},
                      Download{"HeaderOnly", Direct(0), TRUE}, Download{"Short", Cut(Direct(0), 511), FALSE},
                      Download{"NoHeader", Bytes(70000, 0x11), FALSE}, Download{"Empty", Bytes{}, FALSE},
                      Download{"Bitmap", Bitmap(3, 100000), TRUE}, Download{"BitmapBroken", Bitmap(3, 100000, true), FALSE},
                      Download{"BitmapTooManyWords", Bitmap(41, 1000), FALSE}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be opened gives the same answer as an invalid one.
TEST_F(NetfetchUnit, AMissingFileIsNoImage) { EXPECT_FALSE(CheckDownloadedImage(u"\\none.bin")); }

}  // namespace
