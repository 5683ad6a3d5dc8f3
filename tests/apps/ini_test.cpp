// The INI reader: its hash, the dictionary's growth, the line patterns and
// the enumeration, as one table of files and what they hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ini.h"
#include "platform/platform.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"

namespace {

// Loads small INI texts through temporary files and compares the dictionary they give, entry by
// entry and in file order. A section is stored as its name with a null value and a key as
// section:key, both in lower case. The colon is what tells the two apart, which is why names that
// hold one themselves have tests of their own. Tests that load a file delete it and hand the
// dictionary to DictDestroy; the last one repeats a load while allocations are refused.
std::string TempFile(const std::string& text) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info->name();
    for (char& c : test)
        if (c == '/') c = '_';
    const std::string name = ::testing::TempDir() + "ini_" + std::to_string(::getpid()) + "_" + test + ".ini";
    std::ofstream(name, std::ios::binary) << text;
    return name;
}

TEST(IniHash, EmptyIsZeroAndAIsTheKnownValue) {
    EXPECT_EQ(DictHash(""), 0u);
    EXPECT_EQ(DictHash("a"), 0xCA2E9442u);
    // Bytes from 0x80 count as negative: not the same as their unsigned value.
    EXPECT_NE(DictHash("\xE9"), DictHash("\x69"));
}

TEST(IniDictTest, The129thEntryDoublesAndKeepsEverySlot) {
    // Asking for 5 slots still gives 128.
    IniDict* d = IniDictCreate(5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->capacity, 128);
    for (int i = 0; i < 129; i++) {
        const std::string key = "k" + std::to_string(i), value = "v" + std::to_string(i);
        ASSERT_EQ(DictStore(d, key.c_str(), value.c_str()), 0);
        // The 128th store (i = 127) fills the last slot; the 129th finds none free and doubles the
        // capacity to 256.
        EXPECT_EQ(d->capacity, i < 128 ? 128 : 256) << i;
    }
    EXPECT_EQ(d->count, 129);
    for (int i = 0; i < 129; i++) {
        // Slot i still holds the key stored as number i, so growth keeps the order of storing.
        EXPECT_STREQ(d->keys[i], ("k" + std::to_string(i)).c_str());
        EXPECT_STREQ(DictLookup(d, d->keys[i], nullptr), ("v" + std::to_string(i)).c_str());
    }
    // A second store replaces in place; null stays null.
    ASSERT_EQ(DictStore(d, "k3", nullptr), 0);
    EXPECT_EQ(d->count, 129);
    // The key is there and its value is null, so null comes back and not the default. The default
    // is for keys that are missing, as the next check shows.
    EXPECT_EQ(DictLookup(d, "k3", "none"), nullptr);
    EXPECT_STREQ(DictLookup(d, "missing", "none"), "none");
    DictDestroy(d);
    DictDestroy(nullptr);
}

struct IniCase {
    const char* name;
    std::string text;
    // The pairs hold pointers and no copies, so a computed value has to live in a global such as
    // kLongValue.
    std::vector<std::pair<const char*, const char*>> entries;  // key, value (null: a section)
};

class IniLoad : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniLoad, HoldsExactlyTheEntries) {
    const IniCase& c = GetParam();
    const std::string path = TempFile(c.text);
    IniDict* d = IniLoadFile(path.c_str());
    std::remove(path.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::pair<std::string, std::string>> got, want;
    // Unused slots are passed over and a null value shows as <section>. Comparing whole lists
    // makes an extra or misplaced entry fail as well as a missing one.
    for (int i = 0; i < d->capacity; i++)
        if (d->keys[i] != nullptr) got.push_back({d->keys[i], d->values[i] ? d->values[i] : "<section>"});
    for (auto& [k, v] : c.entries) want.push_back({k, v ? v : "<section>"});
    EXPECT_EQ(got, want);
    for (auto& [k, v] : c.entries) {
        if (v != nullptr) {
        // The same values once more, this time found by name through IniGetString.
        EXPECT_STREQ(IniGetString(d, k, "none"), v) << k;
    }
    }
    DictDestroy(d);
}

const std::string kLongValue(253, 'b');  // "k=" and it: 255 characters
const std::string kLong = "x = " + std::string(296, 'a') + "\n";  // 300 characters and the line feed

// The length limit is 255 characters without the line feed: k= with 253 letters is kept, with 254
// it is dropped, and nothing of a dropped line is read as a line of its own. ; and # start a
// comment outside quotes but belong to the value inside them. Empty quotes give an empty value,
// while nothing after = gives no entry. A key above the first section is stored as :top, with an
// empty section name. A quoted name with more text before the = counts as a bare key and keeps its
// quotes.
INSTANTIATE_TEST_SUITE_P(
    Lines, IniLoad,
    ::testing::Values(
        IniCase{"Section", "[HKEY_LOCAL_MACHINE\\Comm]\n", {{"hkey_local_machine\\comm", nullptr}}},
        IniCase{"QuotedKeyQuotedValue", "[s]\n\"Name\" = \"a=b\"\n", {{"s", nullptr}, {"s:name", "a=b"}}},
        IniCase{"QuotedKeySingleQuoted", "[s]\n\"Name\"='it'\n", {{"s", nullptr}, {"s:name", "it"}}},
        IniCase{"QuotedKeyBare", "[s]\n\"Name\" = 5 # c\n", {{"s", nullptr}, {"s:name", "5"}}},
        IniCase{"BareKeyQuoted", "[s]\nName = \"a;b\"\n", {{"s", nullptr}, {"s:name", "a;b"}}},
        IniCase{"BareKeySingleQuoted", "[s]\nName= 'a#b'\n", {{"s", nullptr}, {"s:name", "a#b"}}},
        IniCase{"BareKeyBare", "[s]\nName = 5 ; note\n", {{"s", nullptr}, {"s:name", "5"}}},
        IniCase{"EmptyQuotes", "[s]\n\"Empty\" = \"\"\nE2 = ''\n", {{"s", nullptr}, {"s:empty", ""}, {"s:e2", ""}}},
        IniCase{"CommentsAndBlanks", "  # comment\n\n; other\n[s]\n   \nk=v\n", {{"s", nullptr}, {"s:k", "v"}}},
        IniCase{"KeyBeforeAnySection", "Top = 1\n[s]\n", {{":top", "1"}, {"s", nullptr}}},
        IniCase{"LaterLineReplaces", "[s]\nk=1\nK = 2\n", {{"s", nullptr}, {"s:k", "2"}}},
        IniCase{"NoEqualsIgnored", "[s]\njust words\n[]\n", {{"s", nullptr}}},
        IniCase{"LastLineWithoutFeed", "[s]\nk = v  ", {{"s", nullptr}, {"s:k", "v"}}},
        IniCase{"LongLineSkippedWhole", "[s]\n" + kLong + "k=1\n", {{"s", nullptr}, {"s:k", "1"}}},
        IniCase{"LongestLineKept", "[s]\nk=" + std::string(253, 'b') + "\n",
                {{"s", nullptr}, {"s:k", kLongValue.c_str()}}},
        IniCase{"LineOf256Skipped", "[s]\nk=" + std::string(254, 'b') + "\n", {{"s", nullptr}}},
        // A key holding ':', a key with nothing after '=' (no pattern takes it) and a
        // section holding ':' after the section its name begins with.
        IniCase{"ColonsInKeysAndSections",
                "# c\n[A]\nk = 2 ; note hex(\n[B]\n\"Name\" hkeco$:i[h=.c]\n\"q\"=\n[B:c]\n\"q\"='s'\n",
                {{"a", nullptr},
                 {"a:k", "2"},
                 {"b", nullptr},
                 {"b:\"name\" hkeco$:i[h", ".c]"},
                 {"b:c", nullptr},
                 {"b:c:q", "s"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniEnumeration, SectionsDifferingInTheLastCharacterAreApart) {
    // ab and ac differ in their last character and a begins them both, so a comparison of too few
    // characters would mix up their keys.
    const std::string path = TempFile("[Ab]\nx=1\ny=2\n[Ac]\nz=3\n[A]\nw=4\n");
    IniDict* d = IniLoadFile(path.c_str());
    std::remove(path.c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(IniCountSections(d), 3);
    EXPECT_STREQ(IniSectionAt(d, 0), "ab");
    EXPECT_STREQ(IniSectionAt(d, 1), "ac");
    EXPECT_STREQ(IniSectionAt(d, 2), "a");
    // One past the last index gives null, for sections here and for keys below.
    EXPECT_EQ(IniSectionAt(d, 3), nullptr);
    EXPECT_EQ(IniCountKeys(d, "ab"), 2);
    EXPECT_EQ(IniCountKeys(d, "ac"), 1);
    EXPECT_EQ(IniCountKeys(d, "a"), 1);  // "ab:x" is not a key of "a"
    EXPECT_STREQ(IniKeyAt(d, "ab", 1), "y");
    EXPECT_STREQ(IniKeyAt(d, "a", 0), "w");
    EXPECT_EQ(IniKeyAt(d, "a", 1), nullptr);
    DictDestroy(d);
}

// A section whose name holds ':' is no section of its own but a key, without
// value, of the section its name begins with; every enumerated key is found.
TEST(IniEnumeration, SectionHoldingAColonIsAKeyWithoutValue) {
    // Stored as b, b:x, b:c with a null value, and b:c:q. The three that begin with b: are the
    // keys of b, so c:q is listed there although it was written under B:c.
    const std::string path = TempFile("[B]\nx=1\n[B:c]\nq='s'\n");
    IniDict* d = IniLoadFile(path.c_str());
    std::remove(path.c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(IniCountSections(d), 1);
    EXPECT_STREQ(IniSectionAt(d, 0), "b");
    // With null as the default, a stored null and a missing key would look alike. This default has
    // an address of its own, and EXPECT_NE compares the pointers.
    const char* const kMissing = "missing";
    const std::vector<std::pair<std::string, const char*>> want = {{"x", "1"}, {"c", nullptr}, {"c:q", "s"}};
    ASSERT_EQ(IniCountKeys(d, "b"), int(want.size()));
    for (int k = 0; k < int(want.size()); k++) {
        ASSERT_NE(IniKeyAt(d, "b", k), nullptr);
        EXPECT_EQ(IniKeyAt(d, "b", k), want[k].first);
        const char* value = DictLookup(d, ("b:" + want[k].first).c_str(), kMissing);
        EXPECT_NE(value, kMissing) << want[k].first;
        if (want[k].second == nullptr) {
            EXPECT_EQ(value, nullptr) << want[k].first;
        } else {
            EXPECT_STREQ(value, want[k].second) << want[k].first;
        }
    }
    // The longer name still works when it is asked for directly, though it is not listed as a
    // section.
    EXPECT_EQ(IniCountKeys(d, "b:c"), 1);
    EXPECT_STREQ(IniKeyAt(d, "b:c", 0), "q");
    DictDestroy(d);
}

TEST(IniHelpers, EachKeepsItsOwnBuffer) {
    // Both results are read after both calls; with one shared buffer, lower would hold the trimmed
    // text.
    const char* lower = IniLowerCase("MiXeD");
    const char* trimmed = IniTrimEnd("tail \t ");
    EXPECT_STREQ(lower, "mixed");
    EXPECT_STREQ(trimmed, "tail");
    const char* in = "  \tx";
    // The result points into the given text, past two spaces and a tab, and is no copy.
    EXPECT_EQ(IniSkipSpace(in), in + 3);
    // 300 letters come back as 256: a longer text is cut and not refused.
    EXPECT_EQ(std::string(IniLowerCase(std::string(300, 'A').c_str())), std::string(256, 'a'));
}

TEST(IniLoadFault, MissingFileAndEveryAllocationFailure) {
    EXPECT_EQ(IniLoadFile("/nonexistent/none.ini"), nullptr);
    std::string text = "[s]\n";
    // 140 keys and their section make 141 entries, so the growth beyond 128 slots is among the
    // allocations refused.
    for (int i = 0; i < 140; i++) text += "k" + std::to_string(i) + "=v\n";  // past one doubling
    const std::string path = TempFile(text);
    IniDict* d = nullptr;
    support::FaultLoop loop;
    loop.point = platform::faults::Point::Alloc;
    loop.body = [&] { return (d = IniLoadFile(path.c_str())) != nullptr; };
    loop.check = [&](const support::FaultRun&) {
        // A load that gives a dictionary must have all the keys. One that ran out of memory half
        // way has to give null and not a shorter list.
        if (d != nullptr) {
        EXPECT_EQ(IniCountKeys(d, "s"), 140);
    }
        // Takes the null of a failed run as well. Clearing d afterwards keeps a later run from
        // destroying the same dictionary again.
        DictDestroy(d);
        d = nullptr;
    };
    for (auto kind : support::kFaultKinds) {
        loop.kind = kind;
        const auto result = support::RunFaultLoop(loop);
        EXPECT_TRUE(result.Clean()) << result;
        // With 141 entries to store, a small number would mean that the loop ended too early.
        EXPECT_GT(result.refused, 100u);
    }
    // The file stays until the loops for all kinds are done, since each run opens it again.
    std::remove(path.c_str());
}

}  // namespace
