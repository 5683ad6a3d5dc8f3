// Name hashes, path components, the name cache table and wildcard matching.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "meta_status.h"
#include "names.h"
#include "platform/faults.h"

namespace faults = platform::faults;

namespace {

// Checks the name functions on their own, with no volume mounted. Hash and ComponentHash wrap the
// two hash functions under test, and ZlibHash works out the expected value independently. The
// cache tests work on a bare table that is new for each test and look at its raw bucket words as
// well as at lookup results. The wildcard cases are rows of data that run through one
// parameterised test.
DWORD Hash(const std::u16string& s) {
    DWORD h = 0;
    EXPECT_EQ(HashName(s.c_str(), DWORD(s.size()), &h), STATUS_SUCCESS);
    return h;
}

DWORD ComponentHash(const std::u16string& s) {
    DWORD h = 0;
    EXPECT_EQ(HashPathComponent(s.c_str(), &h), STATUS_SUCCESS);
    return h;
}

// zlib's crc32 of the folded UTF-16LE characters and a terminator.
DWORD ZlibHash(const std::u16string& s) {
    std::vector<Bytef> bytes;
    for (char16_t c : s) {
        // Folds one UTF-16 unit at a time and stores the low byte first, so "abc" becomes 41 00 42
        // 00 43 00 and, with the terminator, eight bytes.
        WCHAR u = towupper(c);
        bytes.push_back(Bytef(u & 0xFF));
        bytes.push_back(Bytef(u >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return DWORD(crc32(0L, bytes.data(), uInt(bytes.size())));
}

TEST(NameHash, CaseVariantsGiveTheKnownValue) {
    for (const char16_t* name : {u"abc", u"ABC", u"aBc"}) {
        EXPECT_EQ(Hash(name), 0x4B2441AEu);
        EXPECT_EQ(ComponentHash(name), 0x4B2441AEu);
        EXPECT_EQ(ZlibHash(name), 0x4B2441AEu);
    }
    const BYTE folded[8] = {0x41, 0, 0x42, 0, 0x43, 0, 0, 0};
    // NameCrc32 takes bytes that are already folded, and the length of 8 includes the two
    // terminator bytes.
    EXPECT_EQ(NameCrc32(folded, 8), 0x4B2441AEu);
}

TEST(NameHash, BothHashesAgreeWithZlibOnRandomNames) {
    // Letters the platform folds beyond ASCII (Latin-1, Greek, Cyrillic) and
    // characters with no case.
    const std::u16string alphabet =
        u"abcxyzABCXYZ019 ._-~()àéîõüÿÀÉÎÕÜßαβγωΑΒΓΩабвяАБВЯ€中";
    // The fixed seed gives the same names on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        // Lengths run from 1 to 256. Length 0 is left out because HashPathComponent answers an
        // empty name with the wildcard marker, not with a hash. The alphabet has no separator and
        // no wildcard for the same reason.
        size_t length = 1 + rng() % 256;
        std::u16string name;
        for (size_t i = 0; i < length; i++) name += alphabet[rng() % alphabet.size()];
        DWORD expected = ZlibHash(name);
        ASSERT_EQ(Hash(name), expected) << "length " << length;
        ASSERT_EQ(ComponentHash(name), expected) << "length " << length;
    }
}

TEST(NameHash, StopsAtSeparatorAndMarksPatterns) {
    // The length passed covers all seven characters, yet the hash ends at the separator and equals
    // that of "abc".
    EXPECT_EQ(Hash(u"abc\\def"), 0x4B2441AEu);
    DWORD h = 0;
    EXPECT_EQ(HashName(u"abc/def", NAME_LENGTH_WHOLE, &h), STATUS_SUCCESS);
    EXPECT_EQ(h, 0x4B2441AEu);
    EXPECT_EQ(ComponentHash(u"abc\\x"), 0x4B2441AEu);
    // An empty component, also one caused by a leading separator, gets the same marker as a
    // pattern, and the call still reports success.
    for (const char16_t* pattern : {u"a*", u"?", u"*.*", u"", u"\\abc"})
        EXPECT_EQ(ComponentHash(pattern), NAME_HASH_WILDCARD) << "pattern";
    EXPECT_EQ(HashName(nullptr, 3, &h), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(HashPathComponent(u"abc", nullptr), STATUS_INVALID_ARGUMENT);
}

TEST(NameHash, ComponentCopyFailureIsOutOfMemory) {
    // HashPathComponent needs memory for its copy of the component; failing that allocation must
    // show as a status, not as a hash.
    faults::Arm(faults::Point::Alloc);
    DWORD h = 0;
    EXPECT_EQ(HashPathComponent(u"abc", &h), STATUS_NO_MEMORY);
    faults::DisarmAll();
}

TEST(PathComponents, FindsRunsFromStartAndEnd) {
    const WCHAR* path = u"\\a\\\\bb/c";
    const WCHAR* p = nullptr;
    // The path splits into four components, numbered from 0: the empty one before the leading
    // separator, "a" at 1, "bb" at 4 and "c" at 7. The doubled separator counts once, and a slash
    // separates like a backslash.
    ASSERT_EQ(FindPathComponent(path, &p, 0, PATH_FROM_START), STATUS_SUCCESS);
    EXPECT_EQ(p, path);
    ASSERT_EQ(FindPathComponent(path, &p, 1, PATH_FROM_START), STATUS_SUCCESS);
    EXPECT_EQ(p, path + 1);
    ASSERT_EQ(FindPathComponent(path, &p, 2, PATH_FROM_START), STATUS_SUCCESS);
    EXPECT_EQ(p, path + 4);
    EXPECT_EQ(GetComponentLength(p), 2);
    ASSERT_EQ(FindPathComponent(path, &p, 0, PATH_FROM_END), STATUS_SUCCESS);
    EXPECT_EQ(p, path + 7);
    // Counted from the end, "c" is 0 and the empty first component is 3, so index 4 is out of
    // range in both directions.
    ASSERT_EQ(FindPathComponent(path, &p, 3, PATH_FROM_END), STATUS_SUCCESS);
    EXPECT_EQ(p, path);
    EXPECT_EQ(FindPathComponent(path, &p, 4, PATH_FROM_END), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FindPathComponent(path, &p, 4, PATH_FROM_START), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(FindPathComponent(path, &p, 0, 1), STATUS_INVALID_ARGUMENT);
    // Cut down to a byte, 256 would be 0 and wrongly find the first component.
    EXPECT_EQ(FindPathComponent(path, &p, 256, PATH_FROM_START), STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(IsComponentEnd(u'/'));
    EXPECT_TRUE(IsComponentEnd(u'\\'));
    EXPECT_TRUE(IsComponentEnd(0));
    EXPECT_FALSE(IsComponentEnd(u'a'));
    EXPECT_TRUE(HasWildcard(u"a\\b?"));
    EXPECT_FALSE(HasWildcard(u"a\\b"));
}

// ---- The name cache as a table ---------------------------------------------

struct CacheTable : ::testing::Test {
    void SetUp() override { ASSERT_EQ(NameCacheInit(&cache, NAME_CACHE_BUCKETS), STATUS_SUCCESS); }
    void TearDown() override {
        NameCacheFree(&cache);
        faults::DisarmAll();
    }
    // The low ten bits of the key choose the bucket. Its word is 0 when empty; otherwise the two
    // lowest bits are 2 for a single entry held inline and 3 for a chain.
    uintptr_t Bucket(DWORD key) const { return cache.buckets[key & 1023]; }
    NameCache cache;
};

// Picks the entry to remove by its value, since entries with equal keys cannot be told apart
// otherwise.
bool AcceptValue(VolumeContext*, DWORD, DWORD value, const void* record) {
    return value == *static_cast<const DWORD*>(record);
}

TEST_F(CacheTable, EntryWordLayout) {
    ASSERT_EQ(NameCacheInsert(&cache, 0x4B2441AEu, 0x1ABCD), STATUS_SUCCESS);
    // Bucket 0x1AE; key bits 10-22 at 19, the value at 2, occupied bit 1.
    DWORD expected = (((0x4B2441AEu >> 10) & 0x1FFF) << 19) | (0x1ABCDu << 2) | 2;
    EXPECT_EQ(Bucket(0x4B2441AEu), expected);
    EXPECT_TRUE(NameCacheKeyMatches(&cache, 0x4B2441AEu, expected));
    // Bit 31 is not kept in the word, so a key that differs only there still matches; bit 22 is
    // the highest one kept, so the next check fails. A match alone therefore does not prove that
    // the keys are equal.
    EXPECT_TRUE(NameCacheKeyMatches(&cache, 0x4B2441AEu ^ 0x80000000u, expected));
    EXPECT_FALSE(NameCacheKeyMatches(&cache, 0x4B2441AEu ^ 0x00400000u, expected));
    DWORD value = 0;
    EXPECT_EQ(NameCacheLookup(&cache, 0x4B2441AEu, nullptr, nullptr, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1ABCDu);
}

TEST_F(CacheTable, ValueAboveSeventeenBitsChangesNothing) {
    // 0x20000 is the first value that needs 18 bits; shifted by two it would reach bit 19, where
    // the key bits begin.
    EXPECT_EQ(NameCacheInsert(&cache, 5, 0x20000), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Bucket(5), 0u);
    EXPECT_EQ(NameCacheInit(&cache, 1000), STATUS_INVALID_ARGUMENT);
}

TEST_F(CacheTable, ChainsGrowNewestFirstAndShrinkBack) {
    const DWORD key = 0x12345;  // all three in one bucket with equal key bits
    for (DWORD v = 1; v <= 3; v++) ASSERT_EQ(NameCacheInsert(&cache, key, v), STATUS_SUCCESS);
    EXPECT_EQ(Bucket(key) & 3, 3u);
    DWORD value = 0;
    ASSERT_EQ(NameCacheLookup(&cache, key, nullptr, nullptr, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 3u) << "the newest entry is found first";

    DWORD first = 3;
    ASSERT_EQ(NameCacheRemove(&cache, key, AcceptValue, &first), STATUS_SUCCESS);
    EXPECT_EQ(Bucket(key) & 3, 3u) << "two left: still a chain";
    // Value 1 is the oldest entry, so this removes from the far end of the chain and leaves 2.
    DWORD second = 1;
    ASSERT_EQ(NameCacheRemove(&cache, key, AcceptValue, &second), STATUS_SUCCESS);
    EXPECT_EQ(Bucket(key) & 3, 2u) << "one left: an inline word";
    ASSERT_EQ(NameCacheLookup(&cache, key, nullptr, nullptr, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 2u);
    DWORD last = 2;
    // Value 3 is already gone; the failed removal must leave the inline entry for 2 alone.
    EXPECT_EQ(NameCacheRemove(&cache, key, AcceptValue, &first), STATUS_NO_SUCH_ENTRY);
    ASSERT_EQ(NameCacheRemove(&cache, key, AcceptValue, &last), STATUS_SUCCESS);
    EXPECT_EQ(Bucket(key), 0u);
    EXPECT_EQ(NameCacheLookup(&cache, key, nullptr, nullptr, &value), STATUS_NO_SUCH_ENTRY);
}

TEST_F(CacheTable, FailedChainAllocationLeavesBucketAsItWas) {
    ASSERT_EQ(NameCacheInsert(&cache, 7, 1), STATUS_SUCCESS);
    uintptr_t before = Bucket(7);
    // Fails the first and then the second allocation of the step from an inline word to a chain.
    // After either, the bucket must still hold the old word.
    for (uint32_t skip : {0u, 1u}) {
        faults::Arm(faults::Point::Alloc, skip);
        EXPECT_EQ(NameCacheInsert(&cache, 7, 2), STATUS_NO_MEMORY);
        faults::DisarmAll();
        EXPECT_EQ(Bucket(7), before);
    }
}

// ---- Wildcards -------------------------------------------------------------------

struct WildcardCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* label;
    std::u16string pattern;
    std::u16string name;
    bool match;
};

class Wildcard : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(Wildcard, Matches) {
    const WildcardCase& c = GetParam();
    EXPECT_EQ(MatchNamePattern(c.name.c_str(), DWORD(c.name.size()), c.pattern.c_str()), c.match);
}

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// The backtracking rows fail if the star settles for the first fit: with "*a?" on "aab" the
// literal must take the second a, so that the question mark gets b. "*ab?" on "abab" fits nowhere,
// as the first ab leaves one character too many and the last leaves none. In the long miss, trying
// every split between the stars would practically never finish.
INSTANTIATE_TEST_SUITE_P(
    Table, Wildcard,
    ::testing::Values(
        WildcardCase{"StarAnyName", u"*", u"abc", true},
        WildcardCase{"StarEmptyName", u"*", u"", true},
        WildcardCase{"StarDotStarWithDot", u"*.*", u"a.b", true},
        WildcardCase{"StarDotStarWithoutDot", u"*.*", u"noext", true},
        WildcardCase{"SuffixOtherCase", u"*.txt", u"a.TXT", true},
        WildcardCase{"SuffixTooShort", u"*.txt", u"a.tx", false},
        WildcardCase{"QuestionMiddle", u"a?c", u"ABC", true},
        WildcardCase{"QuestionNameShort", u"a?c", u"ab", false},
        WildcardCase{"StarLiteralOnce", u"*ab", u"xab", true},
        WildcardCase{"StarLiteralLastOccurrence", u"*ab", u"abab", true},
        WildcardCase{"StarLiteralMissing", u"*ab", u"xa", false},
        WildcardCase{"StarQuestionLiteral", u"*?b", u"abb", true},
        WildcardCase{"TwoQuestionsOneChar", u"??", u"a", false},
        WildcardCase{"StarLiteralQuestionBacktracks", u"*a?", u"aab", true},
        WildcardCase{"StarLiteralTwoQuestionsBacktracks", u"*a??", u"aaxx", true},
        WildcardCase{"StarDotQuestionBacktracks", u"*.?", u"x.y.z", true},
        WildcardCase{"PrefixStarDotStar", u"a*.*", u"abc", true},
        WildcardCase{"StarLiteralQuestionTooShort", u"*ab?", u"abab", false},
        WildcardCase{"PatternEndsAtSeparator", u"ab\\cd", u"ab", true},
        WildcardCase{"LiteralExact", u"name", u"NAME", true},
        WildcardCase{"LiteralLonger", u"name", u"names", false},
        WildcardCase{"PathologicalMatch", u"*a*a*a*a*a*a*a*a*b", Repeat(u'a', 200) + u"b", true},
        WildcardCase{"PathologicalMiss", u"*a*a*a*a*a*a*a*a*b", Repeat(u'a', 256), false}),
    [](const ::testing::TestParamInfo<WildcardCase>& info) { return info.param.label; });

}  // namespace
