// The import of registry.ini files: the value table, the roots, the round
// trip of each type, and the failures it reports.
#include <string>
#include <vector>

#include "hivefill.h"
#include "hivefill_fixture.h"
#include "platform/faults.h"
#include "support/fault_loop.h"

namespace {

using namespace hivefill_test;
namespace faults = platform::faults;

// Writes a short INI text to r.ini, runs ImportRegistryFile on it and checks both its return value
// and the raw bytes in the registry. Tables of cases cover the value texts, the choice of root and
// the failures; the last tests refuse key creations, value writes or allocations one after
// another. A return of 1 means that nothing failed, while 0 can still leave behind the values that
// could be written. BoardFixture gives each test its own folder, so the file name can be used
// again.
class HivefillImport : public BoardFixture {};

struct ValueCase {
    const char* name;
    const char* line;           // under [HKEY_LOCAL_MACHINE\t]
    const char16_t* valueName;  // as written
    Value want;                 // REG_NONE: nothing written
    // 1 even when an empty value leaves nothing to write; a dword that cannot be read gives 0.
    int result;
};

class HivefillValue : public BoardFixture, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(HivefillValue, WritesWhatItsTextGives) {
    const ValueCase& c = GetParam();
    RootFile("r.ini", std::string("[HKEY_LOCAL_MACHINE\\t]\n") + c.line + "\n");
    EXPECT_EQ(ImportRegistryFile(u"\\r.ini"), c.result);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"t", c.valueName), c.want);
}

std::vector<BYTE> Repeat(size_t n, BYTE b) { return std::vector<BYTE>(n, b); }

// List(3) gives hex:7,7,7. No comma follows the last piece, since it would add another, empty
// piece.
std::string List(size_t n) {
    std::string s = "hex:";
    for (size_t i = 0; i < n; i++) s += (i ? ",7" : "7");
    return s;
}

// A list has one piece more than it has commas, and each piece gives its low byte: 1ff becomes FF.
// An unreadable piece repeats the byte before it, starting from 0, so 05,zz,06 gives 5, 5, 6 and
// an empty list a single 0. A piece of 14 characters is read, one of 15 is not. A dword has to be
// hexadecimal and fit 32 bits, so the nine digits of 123456789 are refused. Text under @ goes to
// Default, but a dword keeps the name @. hex(2) is stored as plain text, prefix included.
INSTANTIATE_TEST_SUITE_P(
    Values, HivefillValue,
    ::testing::Values(
        ValueCase{"Text", "Name = hello world", u"name", Sz(u"hello world"), 1},
        ValueCase{"DwordAllOnes", "v = dword:ffffffff", u"v", Dword(0xFFFFFFFFu), 1},
        ValueCase{"DwordSmall", "v = dword:1A", u"v", Dword(0x1A), 1},
        ValueCase{"DwordNotHex", "v = dword:zz", u"v", Value{}, 0},
        ValueCase{"DwordEmpty", "v = dword:", u"v", Value{}, 0},
        ValueCase{"DwordOver32Bits", "v = dword:123456789", u"v", Value{}, 0},
        ValueCase{"Binary", "v = hex:01,ff", u"v", Bytes(REG_BINARY, {0x01, 0xFF}), 1},
        ValueCase{"BinaryLowByte", "v = hex:1ff,2", u"v", Bytes(REG_BINARY, {0xFF, 0x02}), 1},
        ValueCase{"BadPieceRepeats", "v = hex:05,zz,06", u"v", Bytes(REG_BINARY, {5, 5, 6}), 1},
        ValueCase{"BadFirstPieceIsZero", "v = hex:zz,06", u"v", Bytes(REG_BINARY, {0, 6}), 1},
        ValueCase{"EmptyListIsOneZero", "v = hex:", u"v", Bytes(REG_BINARY, {0}), 1},
        ValueCase{"PieceOver14Unreadable", "v = hex:09,000000000000001", u"v", Bytes(REG_BINARY, {9, 9}), 1},
        ValueCase{"Piece14Read", "v = hex:09,0000000000000a", u"v", Bytes(REG_BINARY, {9, 0x0A}), 1},
        ValueCase{"MultiSz", "v = hex(7):61,00,00,00", u"v", Bytes(REG_MULTI_SZ, {0x61, 0, 0, 0}), 1},
        ValueCase{"AtIsDefault", "@ = plain", u"Default", Sz(u"plain"), 1},
        ValueCase{"AtDwordKeepsItsName", "@ = dword:2", u"@", Dword(2), 1},
        ValueCase{"EmptyNotWritten", "\"e\" = \"\"", u"e", Value{}, 1},
        ValueCase{"OtherTypeAsText", "v = hex(2):41,00", u"v", Sz(u"hex(2):41,00"), 1},
        ValueCase{"Latin1Text", "v = caf\xE9", u"v", Sz(u"caf\u00E9"), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HivefillImport, AListLongerThanALineIsSkippedWithIt) {
    RootFile("r.ini", "[HKEY_LOCAL_MACHINE\\t]\nv = " + List(300) + "\n");  // 1199 characters: skipped whole
    // Skipping a line is no failure, so the result stays 1 although v is missing.
    EXPECT_EQ(ImportRegistryFile(u"\\r.ini"), 1);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"t", u"v"), Value{});
    // 126 pieces of ",7" fit a line; the hex stops at 260 bytes.
    std::string commas = "v = hex:" + std::string(246, ',') + "\n";  // 247 pieces of 0
    // Eight characters and 246 commas make a line of 254, which is still read. All pieces are
    // empty, and there is no earlier byte to repeat, so each gives 0. Writing r.ini again replaces
    // the first text.
    RootFile("r.ini", "[HKEY_LOCAL_MACHINE\\t]\n" + commas);
    EXPECT_EQ(ImportRegistryFile(u"\\r.ini"), 1);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"t", u"v"), Bytes(REG_BINARY, Repeat(247, 0)));
}

struct RootCase {
    const char* section;
    HKEY root;  // null: skipped
};

class HivefillRoot : public BoardFixture, public ::testing::WithParamInterface<RootCase> {};

// The part before the first backslash is matched, in any case, as the beginning of a root's name,
// and the first root that fits is taken.
TEST_P(HivefillRoot, ThePrefixChoosesTheFirstRoot) {
    RootFile("r.ini", std::string("[") + GetParam().section + "]\nv = 1\n");
    EXPECT_EQ(ImportRegistryFile(u"r.ini"), 1);  // a bare name lies in the root folder
    // All four roots are read, so a value that also lands under a second root fails the test. With
    // a null root none of them may hold it.
    for (HKEY root : {HKEY_USERS, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT})
        EXPECT_EQ(Read(root, u"software\\x", u"v") == Sz(u"1"), root == GetParam().root) << GetParam().section;
}

// HKEY_ begins all four names and goes to HKEY_USERS. HKEY_C still fits two and goes to
// HKEY_CURRENT_USER, while HKEY_CL fits HKEY_CLASSES_ROOT alone. An empty first part, a part
// longer than the name it begins with, or a section without a backslash chooses no root; the
// section is skipped and the result stays 1.
INSTANTIATE_TEST_SUITE_P(Roots, HivefillRoot,
                         ::testing::Values(RootCase{"HKEY_LOCAL_MACHINE\\Software\\X", HKEY_LOCAL_MACHINE},
                                           RootCase{"hkey_local\\software\\x", HKEY_LOCAL_MACHINE},
                                           RootCase{"HKEY_\\software\\x", HKEY_USERS},
                                           RootCase{"HKEY_C\\software\\x", HKEY_CURRENT_USER},
                                           RootCase{"HKEY_CL\\software\\x", HKEY_CLASSES_ROOT},
                                           RootCase{"\\software\\x", nullptr},
                                           RootCase{"HKEY_LOCAL_MACHINEX\\software\\x", nullptr},
                                           RootCase{"HKEY_LOCAL_MACHINE", nullptr}));

TEST_F(HivefillImport, RoundTripOfEveryTypeIntoAnEmptyRegistry) {
    std::string hex260 = "hex:";
    std::vector<BYTE> b260;
    for (int i = 0; i < 80; i++) {  // 80 bytes of "xx,": 239 characters
        // The high digit is i % 16 and the low one f: 0 gives 0f and 17 gives 1f. With "Data =
        // hex:" in front the line has 250 characters, few enough to be read.
        hex260 += (i ? "," : "") + std::string(1, "0123456789abcdef"[i % 16]) + "f";
        b260.push_back(BYTE((i % 16) << 4 | 0xF));
    }
    RootFile("r.ini",
             "[HKEY_LOCAL_MACHINE\\Comm\\BGW1]\n"
             "Dll = bgw.dll\n"
             "Index = dword:00000001\n"
             "Data = " + hex260 + "\n"
             "List = hex(7):6f,00,6e,00,65,00,00,00,00,00\n"
             "[HKEY_CURRENT_USER\\a]\n"
             "\"quoted\" = 'single'\n");
    EXPECT_EQ(ImportRegistryFile(u"\\r.ini"), 1);
    // The names are asked for in another case than the file's, as the registry compares key and
    // value names without case.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"comm\\bgw1", u"dll"), Sz(u"bgw.dll"));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"comm\\bgw1", u"index"), Dword(1));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"comm\\bgw1", u"data"), Bytes(REG_BINARY, b260));
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"comm\\bgw1", u"list"),
              Bytes(REG_MULTI_SZ, {0x6f, 0, 0x6e, 0, 0x65, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Read(HKEY_CURRENT_USER, u"a", u"quoted"), Sz(u"single"));
}

TEST_F(HivefillImport, TheLongestListImportsWhole) {
    // 260 bytes do not fit a line; the most one holds: a byte and 249 repeats.
    const std::string text = "v=hex(7):a" + std::string(245, ',');
    // Ten characters and 245 commas. The commas make 246 pieces: the a, read as 0x0A, and 245
    // empty ones that repeat it.
    ASSERT_EQ(text.size(), 255u);
    RootFile("r.ini", "[HKEY_LOCAL_MACHINE\\t]\n" + text + "\n");
    EXPECT_EQ(ImportRegistryFile(u"\\r.ini"), 1);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"t", u"v"), Bytes(REG_MULTI_SZ, Repeat(246, 0x0A)));
}

struct FailCase {
    const char* name;
    std::u16string file;
    std::string text;
};

class HivefillFails : public BoardFixture, public ::testing::WithParamInterface<FailCase> {};

// r.ini is written in each case, but three cases import another name, so the text counts just
// where the file is \r.ini.
TEST_P(HivefillFails, ReportsFailureAndImportsTheRest) {
    RootFile("r.ini", GetParam().text);
    EXPECT_EQ(ImportRegistryFile(GetParam().file.c_str()), 0);
    if (GetParam().file == u"\\r.ini") {
        EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"after", u"v"), Sz(u"1"));  // the sections after it still come
    }
}

// The long name is a backslash and 255 letters, 256 bytes, one more than the longest name
// accepted. U+4E2D has no byte in code page 1252, so the name cannot be converted. The last two
// cases put a good section after the bad one; its value has to arrive although the result is 0.
INSTANTIATE_TEST_SUITE_P(
    Failures, HivefillFails,
    ::testing::Values(FailCase{"MissingFile", u"\\none.ini", ""},
                      FailCase{"NameOver255Bytes", u"\\" + std::u16string(255, u'a'), ""},
                      FailCase{"NameNotInTheCodePage", u"\\\u4E2D.ini", ""},
                      FailCase{"SectionWithColon", u"\\r.ini",
                               "[HKEY_LOCAL_MACHINE\\a:b]\nv = 1\n[HKEY_LOCAL_MACHINE\\after]\nv = 1\n"},
                      FailCase{"BadDword", u"\\r.ini",
                               "[HKEY_LOCAL_MACHINE\\a]\nv = dword:x\n[HKEY_LOCAL_MACHINE\\after]\nv = 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HivefillImport, A255ByteNameIsNotCut) {
    const std::string name(254, 'n');  // with the backslash: 255 bytes
    RootFile(name, "[HKEY_LOCAL_MACHINE\\t]\nv = 1\n");
    // The letters are ASCII, so each char widens to one UTF-16 unit with the same value.
    EXPECT_EQ(ImportRegistryFile((u"\\" + std::u16string(name.begin(), name.end())).c_str()), 1);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"t", u"v"), Sz(u"1"));
}

// Each refused key creation or value write is a failure; the others land.
TEST_F(HivefillImport, EveryRefusedCreationOrWriteIsReported) {
    // One key creation for each of the two sections and one write for each of the three values;
    // the refused counts checked at the end rest on this.
    RootFile("r.ini", "[HKEY_LOCAL_MACHINE\\a]\nx = 1\ny = 2\n[HKEY_LOCAL_MACHINE\\b]\nz = 3\n");
    for (faults::Point point : {faults::Point::RegOpen, faults::Point::RegSet}) {
        support::FaultLoop loop;
        loop.point = point;
        // Both keys go before a run, or values left by an earlier run would be counted as present.
        loop.prep = [] { RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"a"), RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"b"); };
        loop.body = [] { return ImportRegistryFile(u"\\r.ini") == 1; };
        loop.check = [&](const support::FaultRun& run) {
            if (run.met) {
        EXPECT_FALSE(run.ok);
    }
            int present = 0;
            for (auto [k, n] : {std::pair{u"a", u"x"}, std::pair{u"a", u"y"}, std::pair{u"b", u"z"}})
                present += Read(HKEY_LOCAL_MACHINE, k, n).type != REG_NONE;
            // A refused write loses its own value. A refused creation loses its whole section: the
            // first is a with x and y, which leaves 1 of 3, the second is b with z, which leaves
            // 2.
            const int lost = point == faults::Point::RegSet ? 1 : (run.n == 1 ? 2 : 1);
            EXPECT_EQ(present, run.met ? 3 - lost : 3);
        };
        const auto result = support::RunFaultLoop(loop);
        EXPECT_TRUE(result.Clean()) << result;
        EXPECT_EQ(result.refused, point == faults::Point::RegSet ? 3u : 2u);
    }
}

TEST_F(HivefillImport, EveryAllocationFailureIsReportedAndLeavesNothing) {
    RootFile("r.ini", "[HKEY_LOCAL_MACHINE\\a]\nx = 1\n");
    support::FaultLoop loop;
    loop.point = faults::Point::Alloc;
    loop.body = [] { return ImportRegistryFile(u"\\r.ini") == 1; };
    loop.check = [](const support::FaultRun& run) {
        // A refused allocation has to show in the result; a 1 with part of the file missing would
        // hide the loss.
        if (run.met) {
        EXPECT_FALSE(run.ok);
    }
    };
    const auto result = support::RunFaultLoop(loop);
    EXPECT_TRUE(result.Clean()) << result;
    // A lower bound, so that a loop which hardly meets an allocation does not pass; the exact
    // number is left open.
    EXPECT_GT(result.refused, 3u);
}

}  // namespace
