// The dump's header as fixed byte vectors, the boot-bitmap table, and the
// board-parameter check of an update.
#include <unistd.h>

#include "image_file.h"
#include "image_header.h"
#include "image_test_util.h"
#include "platform/system.h"
#include "tools_fixture.h"

namespace {

using image_test::Bytes;
using image_test::Put32;

// Boots the PXA27x board before each test, so the parameter values expected below (32 MB flash, 64
// MB RAM, PXA270) come from that profile. A test that needs another board must boot it again
// itself.
class HeaderTest : public ToolsTest {
protected:
    // The base fixture is set up first, since Boot builds on it. A failed assertion here makes
    // googletest skip the test body.
    void SetUp() override {
        ToolsTest::SetUp();
        ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);  // 32 MB pair, 64 MB RAM, 604.5 MHz
    }
    // The header file goes before the base class tears down, so the next test in this process,
    // which uses the same name, starts without it.
    void TearDown() override {
        std::remove(path_.c_str());
        ToolsTest::TearDown();
    }
    // Writes the header into a file and returns the file's bytes.
    Bytes Write(DWORD* address, DWORD length, DWORD sum, DWORD* checksum, int* result) {
        IMAGEFILE f = ImageOpen(path_.c_str(), "wb");
        // This has to be EXPECT, because ASSERT needs a function that returns void. A failed open
        // is therefore reported but does not stop the helper.
        EXPECT_NE(f, nullptr);
        *checksum = WriteImageHeader(f, address, length, sum, result);
        // The file is closed before it is read back, so that everything written has reached it.
        ImageClose(f);
        return image_test::ReadFile(path_);
    }
    // One name serves all tests of the fixture; the process id inside TempPath keeps parallel test
    // processes apart.
    std::string path_ = image_test::TempPath("header");
};

// One header to write: the settings and arguments that go in, the parameter entries expected from
// them in written order, and the expected checksum. sum is the byte sum of the data, which the
// caller supplies.
struct VectorCase {
    const char* name;
    bool os;
    DWORD paramcheck, bootFlags, length, sum;
    std::vector<std::pair<uint32_t, uint32_t>> params;
    DWORD checksum;
};

// googletest finds this by overload and prints the case's name; without it a failure would show
// the struct's raw bytes.
void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

// The checksums can be worked out by hand. In Direct the header bytes sum to 0x103A with the
// checksum field at 0, and adding the data's 0x1234 gives 0x226E. A bit of paramcheck selects the
// entry whose id is the bit's number: 0x22 is bits 1 and 5, hence ids 1 and 5. Entries are written
// in the order 1, 2, 5, 6, 3, not by rising id.
const VectorCase kVectors[] = {
    {"Direct", false, 0, 0, 0x2000, 0x1234, {}, 0x226E},
    {"DirectAllParams", false, 0x6E, 0, 0x2000, 0x1234,
     {{1, 0x2000000}, {2, 0x4000000}, {5, 270}, {6, 604500000}, {3, 0x50000}}, 0x25DC},
    {"OsEraseFs", true, 0, 0x40, 0x9000, 0x55, {}, 0x155A},
    {"OsFlashAndProcessor", true, 0x22, 0x40, 0x9000, 0x55, {{1, 0x2000000}, {5, 270}}, 0x1773},
};

// Joins the booted board of HeaderTest with the table's cases, so each vector runs on a fresh
// fixture.
class VectorTest : public HeaderTest, public ::testing::WithParamInterface<VectorCase> {};

// Builds the expected 512 bytes independently of the writer and compares the whole header, so a
// stray byte in a field that is not listed here fails too.
TEST_P(VectorTest, HeaderBytesAndChecksum) {
    const VectorCase& c = GetParam();
    Settings().osImage = c.os;
    Settings().paramcheck = c.paramcheck;
    Settings().bootFlags = c.bootFlags;
    // Set for both kinds, though just the OS header may carry it: the direct header must leave
    // offset 32 at 0.
    Settings().osUnzippedLength = 0x3F00000;
    Bytes want = image_test::BareHeader();
    if (c.os) {
        Put32(want, 16, 0x1000);
        // An OS header holds all ones here instead of the flash address passed in.
        Put32(want, 24, 0xFFFFFFFFu);
        Put32(want, 32, 0x3F00000);
        Put32(want, 36, 1);
        // The low five bits are the kind, 3 for an OS, and the case's boot flag 0x40 is added to
        // them: 0x43.
        image_test::Put16(want, 284, 0x43);
    } else {
        // This word does not follow the flash address: the StrongARM test passes address 0 and
        // expects the same value. The address itself goes to offset 24.
        Put32(want, 16, 0xC0100000u);
        Put32(want, 24, 0x100000);
        image_test::Put16(want, 284, 8);
    }
    Put32(want, 28, c.length);
    if (!c.params.empty()) image_test::PutParams(want, c.params);
    Put32(want, 320, c.checksum);
    DWORD address = 0x100000, checksum = 0;
    // Starts at 1 so that the 0 expected below must have been stored by the call.
    int result = 1;
    Bytes got = Write(&address, c.length, c.sum, &checksum, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(checksum, c.checksum);
    EXPECT_EQ(got, want);
    // The caller goes on reading data from this address, and without a bitmap table nothing in
    // front of the data has been consumed.
    EXPECT_EQ(address, 0x100000u);
    // For these kinds the checksum is the byte sum of header and data.
    Put32(want, 320, 0);
    EXPECT_EQ(image_test::Sum(want) + c.sum, c.checksum);
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, VectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// The table lies in flash as a count followed by that many words, and the writer copies it into
// the header from offset 348. That is where the last eight characters of the id stand, so the
// table overwrites them.
TEST_F(HeaderTest, BootBitmapCarriesItsTableAndTheWordAfterIt) {
    const uint32_t table[3] = {2, 0xAABBCCDDu, 0x11223344u};
    ASSERT_TRUE(platform::flash::PokeChips(0x80014, table, sizeof table));
    Settings().bitmapImage = true;
    Settings().paramcheck = 0x6E;  // a bitmap carries no parameters
    Settings().bootFlags = 0x20;
    DWORD address = 0x80014, checksum = 0;
    int result = 1;
    Bytes got = Write(&address, 0x400, 0x777, &checksum, &result);
    EXPECT_EQ(result, 0);
    // 0x1834 is 0x10BD for the header plus 0x777 for the data. The 0x10BD still includes the id's
    // last eight characters, so the sum must be taken before the table replaces them.
    EXPECT_EQ(checksum, 0x1834u);  // over the header before its table
    Bytes want = image_test::BareHeader();
    Put32(want, 16, 0xA0100000u);
    Put32(want, 24, 0xA0100000u);
    Put32(want, 28, 0x400);
    // Kind 7 for a boot bitmap with the boot flag 0x20 added.
    image_test::Put16(want, 284, 0x27);
    Put32(want, 320, 0x1834);
    // Clears the end of the id and the whole parameter area, so the comparison also shows that
    // paramcheck 0x6E added no entries.
    std::fill(want.begin() + 348, want.end(), 0);
    Put32(want, 348, 2);
    Put32(want, 352, 0xAABBCCDDu);
    Put32(want, 356, 0x11223344u);
    // Four more bytes follow the 512, so a bitmap's data starts at offset 516 of the file.
    want.insert(want.end(), {0x42, 0x4D, 0x36, 0xE5});
    EXPECT_EQ(got, want);
    // The address moves past the count and its two words, 4 + 2 * 4 = 12 bytes, to where the data
    // begins.
    EXPECT_EQ(address, 0x80014u + 12);
}

// A count of 0 is still stored and stepped over: the address moves by 4, and the table area up to
// byte 511 is zero. Reading the header back must replace the 99 in n with 0.
TEST_F(HeaderTest, BootBitmapWithoutTableStoresZero) {
    const uint32_t none = 0;
    ASSERT_TRUE(platform::flash::PokeChips(0x80014, &none, 4));
    Settings().bitmapImage = true;
    DWORD address = 0x80014, checksum = 0;
    int result = 1;
    Bytes got = Write(&address, 0x400, 0, &checksum, &result);
    ASSERT_EQ(got.size(), 516u);
    EXPECT_EQ(image_test::Get32(got, 348), 0u);
    EXPECT_EQ(Bytes(got.begin() + 352, got.begin() + 512), Bytes(160, 0));
    EXPECT_EQ(address, 0x80018u);
    DWORD n = 99, words[40];
    EXPECT_EQ(ReadBitmapTable(got.data(), 0x40000, &n, words), 0);
    EXPECT_EQ(n, 0u);
}

// The words start at offset 352, and 512 - 352 leaves 160 bytes, room for 40 words. A count of 41
// fails before any header byte is written and leaves the address where it was.
TEST_F(HeaderTest, BootBitmapTableOverFortyWordsIsRefusedUnwritten) {
    const uint32_t many = 41;
    ASSERT_TRUE(platform::flash::PokeChips(0x80014, &many, 4));
    Settings().bitmapImage = true;
    DWORD address = 0x80014, checksum = 0;
    // Starts at 0 here, the success value, so the -1 has to come from the call.
    int result = 0;
    Bytes got = Write(&address, 0x400, 0, &checksum, &result);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(address, 0x80014u);
}

// Expects one line for each entry, in the order the entries are written. The frequency is cut to
// whole megahertz: 604500000 Hz is shown as 604.
TEST_F(HeaderTest, ParamsWithVerbosityAreAnnounced) {
    Settings().paramcheck = 0x6E;
    Settings().verbosity = VERB_PARAMS;
    DWORD address = 0, checksum = 0;
    int result = 1;
    testing::internal::CaptureStdout();
    Write(&address, 0, 0, &checksum, &result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Add to Header: FLASHSIZE = 32 MB\r\nAdd to Header: RAMSIZE = 64 MB\r\n"
              "Add to Header: PROCESSOR = PXA270\r\nAdd to Header: FREQUENCY = 604 MHz\r\n"
              "Add to Header: OS-Version = 5.0\r\n");
}

// Parameters that the board cannot supply are left out of the list instead of being written as 0.
// Although 0x6E selects five, just flash and RAM size remain, and the count is 2.
TEST_F(HeaderTest, StrongArmWritesNoProcessorAndUnreadableVersionNone) {
    ForgetTool();
    auto p = platform::hw::StrongArmProfile();
    ASSERT_NE(Boot(p), nullptr);
    platform::system::SetVersionUnreadable(true);
    Settings().paramcheck = 0x6E;
    DWORD address = 0, checksum = 0;
    int result = 1;
    Bytes got = Write(&address, 0, 0, &checksum, &result);
    Bytes want = image_test::BareHeader();
    Put32(want, 16, 0xC0100000u);
    image_test::Put16(want, 284, 8);
    image_test::PutParams(want, {{1, 0x2000000}, {2, 32u << 20}});
    // The argument is evaluated before the store, so the checksum field is still 0 in the sum. The
    // data sum passed in is 0, which leaves the header's own bytes.
    Put32(want, 320, image_test::Sum(want));
    EXPECT_EQ(got, want);
}

// Offset 348 holds either the end of the id or a table count, and the reader has to tell them
// apart. An id gives success with n = 0; a count is accepted up to 40 and if the table fits the
// block.
TEST_F(HeaderTest, BitmapTableReaderRefusesWhatCannotBeATable) {
    Bytes h = image_test::BareHeader();
    DWORD n = 0, words[40];
    EXPECT_EQ(ReadBitmapTable(h.data(), 0x40000, &n, words), 0);  // an older header: id still there
    EXPECT_EQ(n, 0u);
    // Just the word at 348 changes; the id's last four characters stay at 352. That is enough to
    // make it a count, so both words must match for an older header.
    Put32(h, 348, 40);
    EXPECT_EQ(ReadBitmapTable(h.data(), 0x40000, &n, words), 0);
    EXPECT_EQ(n, 40u);
    Put32(h, 348, 41);
    EXPECT_EQ(ReadBitmapTable(h.data(), 0x40000, &n, words), -1);
    Put32(h, 348, 0x2E332356u);  // "V#3." with the id's other characters after it: an older header
    EXPECT_EQ(ReadBitmapTable(h.data(), 0x40000, &n, words), 0);
    EXPECT_EQ(n, 0u);
    Put32(h, 352, 0);  // without them it is a count, and far too large
    EXPECT_EQ(ReadBitmapTable(h.data(), 0x40000, &n, words), -1);
    Put32(h, 348, 10);
    EXPECT_EQ(ReadBitmapTable(h.data(), 60, &n, words), -1);  // 24 + 40 past a 60-byte block
    // The limit is inclusive: 24 + 10 * 4 = 64 bytes just fit a block of 64.
    EXPECT_EQ(ReadBitmapTable(h.data(), 64, &n, words), 0);
}

// ---- The board-parameter check ----

struct ParamCase {
    const char* name;
    platform::hw::BoardKind board;
    DWORD paramcheck;
    std::vector<std::pair<uint32_t, uint32_t>> params;
    DWORD refused;
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

using platform::hw::BoardKind;

// Each refused bit is 1 shifted by the entry's id, the same bit that selects it. A later entry
// with the same id overrides an earlier one, as in FlashSizeWrongThenRight. A selected parameter
// with no entry is not refused: UnknownIdSteppedOver selects six bits and supplies just the flash
// size.
const ParamCase kParams[] = {
    {"FlashSizeOk", BoardKind::Pxa27x, 0x02, {{1, 0x2000000}}, 0},
    {"FlashSizeWrong", BoardKind::Pxa27x, 0x02, {{1, 0x1000000}}, 0x02},
    {"FlashSizeWrongThenRight", BoardKind::Pxa27x, 0x02, {{1, 0x1000000}, {1, 0x2000000}}, 0},
    {"FlashSizeNotSelected", BoardKind::Pxa27x, 0x04, {{1, 0x1000000}}, 0},
    {"RamOk", BoardKind::Pxa27x, 0x04, {{2, 64u << 20}}, 0},
    {"RamWrong", BoardKind::Pxa27x, 0x04, {{2, 32u << 20}}, 0x04},
    {"VersionOk", BoardKind::Pxa27x, 0x08, {{3, 0x50000}}, 0},
    {"VersionWrong", BoardKind::Pxa27x, 0x08, {{3, 0x40002}}, 0x08},
    {"Pxa27xTakes270", BoardKind::Pxa27x, 0x20, {{5, 270}}, 0},
    {"Pxa27xTakes255", BoardKind::Pxa27x, 0x20, {{5, 255}}, 0},
    {"Pxa27xRefuses320", BoardKind::Pxa27x, 0x20, {{5, 320}}, 0x20},
    {"Pxa3xxTakes320", BoardKind::Pxa3xx, 0x20, {{5, 320}}, 0},
    {"Pxa3xxRefuses270", BoardKind::Pxa3xx, 0x20, {{5, 270}}, 0x20},
    {"StrongArmTakesBelow255", BoardKind::StrongArm, 0x20, {{5, 110}}, 0},
    {"StrongArmRefuses255", BoardKind::StrongArm, 0x20, {{5, 255}}, 0x20},
    {"Pxa27xAnyFrequency", BoardKind::Pxa27x, 0x40, {{6, 1}}, 0},
    {"Pxa3xxExactFrequency", BoardKind::Pxa3xx, 0x40, {{6, 806000000}}, 0},
    {"Pxa3xxOtherFrequency", BoardKind::Pxa3xx, 0x40, {{6, 624000000}}, 0x40},
    {"UnknownIdSteppedOver", BoardKind::Pxa27x, 0x7E, {{9, 5}, {1, 0x2000000}}, 0},
    {"TwoFailures", BoardKind::Pxa27x, 0x06, {{1, 0}, {2, 0}}, 0x06},
};

class ParamTest : public ToolsTest, public ::testing::WithParamInterface<ParamCase> {};

// Kinds without a case of their own get the PXA27x profile.
platform::hw::BoardProfile ProfileOf(BoardKind kind) {
    switch (kind) {
        case BoardKind::Pxa3xx: return platform::hw::Pxa3xxProfile();
        case BoardKind::StrongArm: return platform::hw::StrongArmProfile();
        default: return platform::hw::Pxa27xProfile();
    }
}

// Runs the same header three ways: with the case's selection, with none, and as a boot bitmap,
// where even wrong parameters are ignored.
TEST_P(ParamTest, RefusedBits) {
    const ParamCase& c = GetParam();
    ASSERT_NE(Boot(ProfileOf(c.board)), nullptr);
    Bytes h = image_test::BareHeader();
    image_test::Put16(h, 284, 8);
    image_test::PutParams(h, c.params);
    EXPECT_EQ(ParamCheckRefused(h.data(), c.paramcheck), c.refused);
    EXPECT_EQ(ParamCheckRefused(h.data(), 0), 0u);  // nothing selected, nothing checked
    image_test::Put16(h, 284, 7);
    EXPECT_EQ(ParamCheckRefused(h.data(), c.paramcheck), 0u);  // a boot bitmap is not checked
}

INSTANTIATE_TEST_SUITE_P(Cases, ParamTest, ::testing::ValuesIn(kParams),
                         [](const auto& info) { return std::string(info.param.name); });

using ParamListTest = ToolsTest;

// A list that cannot be walked gives 1. Ids 1 to 6 use bits 1 to 6, so bit 0 cannot be mistaken
// for a refused parameter.
TEST_F(ParamListTest, WalkStaysInsideTheHeader) {
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    Bytes h = image_test::BareHeader();
    image_test::Put16(h, 284, 8);
    image_test::PutParams(h, {{1, 0x2000000}});
    // From offset 360 the header has 38 words left, and an entry takes at least one, so 100
    // entries cannot fit.
    Put32(h, 356, 100);  // more entries than the header holds
    EXPECT_EQ(ParamCheckRefused(h.data(), 0x02), 1u);
    // Rewrites the count as well as the entry, so the next check fails for its own reason and not
    // for the count of 100.
    image_test::PutParams(h, {{1, 0x2000000}});
    Put32(h, 360, (9u << 16) + 0xFFFF);  // an entry reaching past byte 511
    EXPECT_EQ(ParamCheckRefused(h.data(), 0x02), 1u);
    Put32(h, 360, 1u << 16);  // a selected entry without its value
    EXPECT_EQ(ParamCheckRefused(h.data(), 0x02), 1u);
    // The end word is not needed: the count decides.
    image_test::PutParams(h, {{1, 0x2000000}});
    // With one entry of two words at 360, the end word stands at 368.
    Put32(h, 368, 0x12345678);
    EXPECT_EQ(ParamCheckRefused(h.data(), 0x02), 0u);
}

TEST_F(ParamListTest, MessagesOfTheChecks) {
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    Settings().verbosity = VERB_PARAMS;
    Bytes h = image_test::BareHeader();
    image_test::Put16(h, 284, 8);
    image_test::PutParams(h, {{1, 0x1000000}, {2, 64u << 20}, {3, 0x40002}, {5, 320}, {6, 5000000}});
    testing::internal::CaptureStdout();
    // Flash size 0x02, version 0x08 and processor 0x20 fail, which makes 0x2A. A failure does not
    // end the walk: each later entry is still checked and reported. The size message names the
    // image's value first, the version message the board's.
    EXPECT_EQ(ParamCheckRefused(h.data(), 0x6E), 0x2Au);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Check FLASHSIZE failed (16 MB != 32 MB)\r\nCheck RAMSIZE = 64 MB is ok\r\n"
              "Check CEVERSION failed ( 5.0 != 4.2)\r\nCheck PROCESSOR failed! ( PXA320)\r\n"
              "Check FREQUENCY = 5 MHz is ok\r\n");
    // A board without a readable version refuses any version entry the check selects.
    platform::system::SetVersionUnreadable(true);
    image_test::PutParams(h, {{3, 0x50001}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(ParamCheckRefused(h.data(), 0x08), 0x08u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Check CEVERSION failed! none != 5.1\r\n");
}

TEST_F(ParamListTest, RefusalEndsTheProgramBeforeAnyChipCommand) {
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    Settings().paramcheck = 0x02;
    Settings().verbosity = VERB_ERROR | VERB_BOXES;
    // Created as owned by this thread, as it would be during an update, so that the refusal has
    // something to release.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Flash Control");
    ASSERT_NE(mutex, nullptr);
    Bytes h = image_test::BareHeader();
    image_test::Put16(h, 284, 8);
    image_test::PutParams(h, {{1, 0x1000000}});
    // Forgets earlier flash activity, so the write count below covers just the check.
    platform::hw::BoardFlash().ClearLog();
    testing::internal::CaptureStdout();
    const int code = platform::system::RunProgram([&] {
        CheckImageParameters(h.data(), mutex);
        // Reached just if the check returns; a refusal ends the program inside the call with exit
        // code 3.
        return 99;
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sorry Image Update not allowed (0x2)\r\n");
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(ReleaseMutex(mutex));  // already released
    auto boxes = platform::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Not allowed to update with this image!");
    EXPECT_EQ(boxes[0].caption, u"Romburn");
    EXPECT_EQ(platform::hw::BoardFlash().WriteCount(), 0u);
    CloseHandle(mutex);
    // An allowed header returns to the update.
    image_test::PutParams(h, {{1, 0x2000000}});
    // No mutex is needed here, since a header that passes does not take the path that releases it.
    EXPECT_EQ(platform::system::RunProgram([&] {
        CheckImageParameters(h.data(), nullptr);
        return 99;
    }), 99);
}

}  // namespace
