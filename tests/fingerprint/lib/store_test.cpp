// The template store through the library's exports, found with LoadLibraryW
// and GetProcAddressW: listing, deleting and appending on empty, small,
// full, over-counted, truncated and forged stores.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "platform/platform.h"
#include "ridgemx_api.h"
#include "session.h"
#include "support/leftovers.h"

namespace {

using namespace ridgemx;

// The application's store, reached by the callbacks.
std::vector<uint8_t> g_store;
// A copy of each store handed to Write, in order, so a test can check both the bytes and the
// number of writes.
std::vector<std::vector<uint8_t>> g_written;
// What Write returns: 1 for success, 0 to play an application that fails to save.
uint32_t g_writeResult = 1;
int g_reads = 0;

// Serves both steps of a read: a null buffer asks for the size, any other buffer for the bytes. It
// copies no more than the store holds but returns the size asked for, and both kinds of call count
// in g_reads.
uint32_t Read(void* buffer, uint32_t size) {
    g_reads++;
    if (buffer == nullptr) return static_cast<uint32_t>(g_store.size());
    std::memcpy(buffer, g_store.data(), std::min<size_t>(size, g_store.size()));
    return size;
}

// Records the store before returning the chosen result, so even a write that is told to fail
// leaves an entry in g_written.
uint32_t Write(const void* store, uint32_t size) {
    const auto* b = static_cast<const uint8_t*>(store);
    g_written.emplace_back(b, b + size);
    return g_writeResult;
}

// Copies four bytes in the machine's own order. The caller must make sure that at + 4 lies within
// the vector.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
    uint32_t x;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}

// The 88-byte store header: magic at 0, total size at 4, entry count at 8, zeros after that. The
// count is taken as given, so a test can claim more entries than it adds.
std::vector<uint8_t> Header(uint32_t count) {
    std::vector<uint8_t> v(88, 0);
    Put32(v, 0, kStoreMagic);
    Put32(v, 4, 88);
    Put32(v, 8, count);
    return v;
}

// An entry: name, then L template bytes of value `fill`.
void AddEntry(std::vector<uint8_t>& v, const std::u16string& name, uint16_t length, uint8_t fill) {
    // Layout from the entry's start: 72 as a 32-bit value at 0, the name's 31 UTF-16 units at 4 to
    // 65, the template length at 66 and 67, the template from 72 on. The resize fills with zeros,
    // which terminates names shorter than 31 units.
    const size_t at = v.size();
    v.resize(at + 72 + length, 0);
    Put32(v, at, 72);
    for (size_t i = 0; i < name.size() && i < 31; i++) {
        v[at + 4 + 2 * i] = static_cast<uint8_t>(name[i]);
        v[at + 5 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
    }
    v[at + 66] = static_cast<uint8_t>(length);
    v[at + 67] = static_cast<uint8_t>(length >> 8);
    std::memset(v.data() + at + 72, fill, length);
    // The header's total size follows each added entry, but its count does not: that stays as
    // Header set it.
    Put32(v, 4, static_cast<uint32_t>(v.size()));
}

// Entry i is named "finger" plus a letter from A on and holds 40 + i bytes of value i + 1, so
// entries differ in name, length and content. MakeStore(2, 2) has 88 + 112 + 113 = 313 bytes. The
// count in the header is independent of the entries added.
std::vector<uint8_t> MakeStore(int entries, uint32_t count) {
    std::vector<uint8_t> v = Header(count);
    for (int i = 0; i < entries; i++) AddEntry(v, u"finger" + std::u16string(1, char16_t(u'A' + i)), uint16_t(40 + i), uint8_t(i + 1));
    return v;
}

// Names as listed: each NUL-terminated, one after the other.
std::vector<std::u16string> Names(const char16_t* area, size_t units) {
    std::vector<std::u16string> out;
    std::u16string cur;
    for (size_t i = 0; i < units; i++) {
        if (area[i] == 0) {
            // A terminator with no name before it ends the list. A name still open when the area
            // runs out is dropped, so a cut name is not counted.
            if (cur.empty()) break;
            out.push_back(cur);
            cur.clear();
        } else {
            cur += area[i];
        }
    }
    return out;
}

// Loads the library for each test and reaches the store through the exports it looks up. The
// callbacks' globals are reset each time, because they outlive the fixture.
class StoreExports : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        // The snapshot has to come before the library is loaded, so that whatever loading creates
        // counts as left over unless unloading releases it.
        before_ = support::Leftovers::Now();
        module_ = LoadLibraryW(u"Ridgemx.dll");
        ASSERT_NE(module_, nullptr);
        list_ = reinterpret_cast<FQListTemplateProc>(GetProcAddressW(module_, u"FQListTemplate"));
        delete_ = reinterpret_cast<FQDeleteTemplateProc>(GetProcAddressW(module_, u"FQDeleteTemplate"));
        cancel_ = reinterpret_cast<FQCancelOperationProc>(GetProcAddressW(module_, u"FQCancelOperation"));
        ASSERT_NE(list_, nullptr);
        ASSERT_NE(delete_, nullptr);
        ASSERT_NE(cancel_, nullptr);
        g_store.clear();
        g_written.clear();
        g_writeResult = 1;
        g_reads = 0;
    }
    void TearDown() override {
        // The order matters: unload first, then compare with the snapshot, and reset the platform
        // only after that, so the comparison sees what unloading left behind.
        FreeLibrary(module_);
        EXPECT_EQ(support::Leftovers::Now(), before_);
        platform::Reset();
    }
    uint32_t List(std::vector<std::u16string>* names = nullptr, uint32_t maxChars = 400) {
        // The filler is not 0, so each terminator that Names finds was written by the export. With
        // nothing listed the area holds no terminator and Names returns an empty list.
        std::vector<char16_t> area(400, 0xEEEE);
        uint32_t n = list_(Read, area.data(), maxChars);
        if (names != nullptr) *names = Names(area.data(), area.size());
        return n;
    }

    HMODULE module_ = nullptr;
    FQListTemplateProc list_ = nullptr;
    FQDeleteTemplateProc delete_ = nullptr;
    FQCancelOperationProc cancel_ = nullptr;
    support::Leftovers before_;
};

TEST_F(StoreExports, ListCountsAndNamesTheEntriesItCanWalk) {
    struct Case {
        const char* what;
        std::vector<uint8_t> store;
        uint32_t listed;
    };
    std::vector<uint8_t> truncated = MakeStore(3, 3);
    // One byte less cuts into the third template, so the walk stops after two entries.
    truncated.resize(truncated.size() - 1);
    std::vector<uint8_t> forged = MakeStore(2, 2);
    // The first entry starts at 88, so these bytes make its length 65535. The second entry is
    // intact, but its start is found through the first one's length, so nothing is listed.
    forged[88 + 66] = 0xFF;  // the first entry's length runs past the store
    forged[88 + 67] = 0xFF;
    std::vector<uint8_t> badMagic = MakeStore(1, 1);
    badMagic[0] ^= 1;
    std::vector<uint8_t> shortHeader = Header(1);
    shortHeader.resize(87);
    const Case cases[] = {
        {"one", MakeStore(1, 1), 1},
        {"ten", MakeStore(10, 10), 10},
        {"twelve said, twelve there", MakeStore(12, 12), 10},
        {"twelve said, three there", MakeStore(3, 12), 3},
        {"last entry cut", truncated, 2},
        {"forged length", forged, 0},
        {"wrong magic", badMagic, 0},
        {"count 0", MakeStore(0, 0), 0},
        {"shorter than the header", shortHeader, 0},
    };
    for (const Case& c : cases) {
        g_store = c.store;
        std::vector<std::u16string> names;
        EXPECT_EQ(List(&names), c.listed) << c.what;
        ASSERT_EQ(names.size(), c.listed) << c.what;
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_EQ(names[i], u"finger" + std::u16string(1, char16_t(u'A' + i))) << c.what;
    }
}

TEST_F(StoreExports, ListEdgeCases) {
    // No store: 0, the buffer untouched.
    std::vector<char16_t> area(400, 0xEEEE);
    EXPECT_EQ(list_(Read, area.data(), 400), 0u);
    EXPECT_EQ(area[0], 0xEEEE);
    EXPECT_EQ(list_(nullptr, area.data(), 400), 0u);
    // A 40-character name is stored as 31 units and listed as 30.
    const std::u16string forty(40, u'n');
    g_store = Header(1);
    AddEntry(g_store, forty, 40, 7);
    std::vector<std::u16string> names;
    EXPECT_EQ(List(&names), 1u);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], std::u16string(30, u'n'));
    // A name of all 31 units without a terminator stays inside its 62 bytes.
    g_store = MakeStore(2, 2);
    // With the terminator gone, the next bytes are the template length, 40, which would show up as
    // a "(" if the name were read on.
    for (int i = 0; i < 31; i++) g_store[88 + 4 + 2 * i] = 'x';
    EXPECT_EQ(List(&names), 2u);
    EXPECT_EQ(names[0], std::u16string(30, u'x'));
    EXPECT_EQ(names[1], u"fingerB");
    // maxChars 5 copies 10 bytes: the first name cut, no terminator.
    g_store = MakeStore(2, 2);
    std::fill(area.begin(), area.end(), 0xEEEE);
    // The return value counts the entries walked, not the names that fitted: it is 2 although the
    // buffer has room for only part of the first name.
    EXPECT_EQ(list_(Read, area.data(), 5), 2u);
    EXPECT_EQ(std::u16string(area.data(), 5), u"finge");
    EXPECT_EQ(area[5], 0xEEEE);
    // maxChars 1000 copies 720 bytes (360 units).
    std::vector<char16_t> big(1000, 0xEEEE);
    EXPECT_EQ(list_(Read, big.data(), 1000), 2u);
    // The two names fill only the start of the 360 units; the last of them comes out as 0, and the
    // caller's filler begins right after it.
    EXPECT_EQ(big[359], 0);
    EXPECT_EQ(big[360], 0xEEEE);
    // The size and the bytes are asked under one hold: two reads a listing.
    g_reads = 0;
    List();
    EXPECT_EQ(g_reads, 2);
}

TEST_F(StoreExports, DeleteMovesTheRestForwardWithinTheCopy) {
    g_store = MakeStore(3, 3);
    ASSERT_TRUE(delete_(1, Read, Write));
    ASSERT_EQ(g_written.size(), 1u);
    // Expected is a store built afresh from the two entries that remain. Removing the 113 bytes of
    // fingerB takes the store from 427 to 314 bytes, and the header's size and count have to
    // follow.
    std::vector<uint8_t> expected = Header(2);
    AddEntry(expected, u"fingerA", 40, 1);
    AddEntry(expected, u"fingerC", 42, 3);
    EXPECT_EQ(g_written[0], expected);
    // The only entry: an 88-byte store of count 0, listed as 0.
    g_store = MakeStore(1, 1);
    ASSERT_TRUE(delete_(0, Read, Write));
    EXPECT_EQ(g_written.back(), Header(0));
    g_store = g_written.back();
    EXPECT_EQ(List(), 0u);
    // An index at the count, a store without entries, a failed write.
    g_written.clear();
    g_store = MakeStore(2, 2);
    EXPECT_FALSE(delete_(2, Read, Write));
    EXPECT_TRUE(g_written.empty());
    g_store = Header(0);
    EXPECT_FALSE(delete_(0, Read, Write));
    g_store = MakeStore(2, 2);
    g_writeResult = 0;
    EXPECT_FALSE(delete_(0, Read, Write));
    // The single write is that of the failed save: the two deletions refused before it never got
    // as far as Write.
    EXPECT_EQ(g_written.size(), 1u);
    EXPECT_FALSE(delete_(0, nullptr, Write));
    EXPECT_FALSE(delete_(0, Read, nullptr));
    // A truncated store: entries that run past the end cannot be deleted,
    // the moved bytes stay inside the copy.
    g_writeResult = 1;
    g_written.clear();
    g_store = MakeStore(3, 3);
    // Ten bytes less leave the third entry's 114 bytes incomplete, while the first two can still
    // be walked.
    g_store.resize(g_store.size() - 10);
    EXPECT_FALSE(delete_(2, Read, Write));
    ASSERT_TRUE(delete_(0, Read, Write));
    // The first entry takes 72 + 40 = 112 bytes, so the 417 bytes of the cut store become 305.
    EXPECT_EQ(g_written[0].size(), g_store.size() - 112);
    // Twelve said: the header's count drops by one.
    g_store = MakeStore(12, 12);
    // Index 9 is the last one a listing can show. The count goes from 12 to 11 and is not cut down
    // to the ten entries that a listing stops at.
    ASSERT_TRUE(delete_(9, Read, Write));
    EXPECT_EQ(Get32(g_written.back(), 8), 11u);
}

// Appends from nothing, then to what the last append wrote: the stores equal
// a fixed vector byte for byte.
TEST_F(StoreExports, AppendsBuildTheExpectedBytes) {
    const uint8_t templateA[5] = {1, 2, 3, 4, 5};
    const uint8_t templateB[2] = {0xAA, 0xBB};
    // The store is empty here, so the first append has to create the header as well as the entry.
    ASSERT_TRUE(AppendStoreEntry(u"ab", Read, Write, templateA, sizeof templateA));
    g_store = g_written.back();
    ASSERT_TRUE(AppendStoreEntry(u"c", Read, Write, templateB, sizeof templateB));
    // The header plus two entries: 72 + 5 = 77 and 72 + 2 = 74 bytes, 239 in all. The bytes are
    // written out by hand rather than with AddEntry, so a mistake in that helper cannot hide one
    // in the append.
    std::vector<uint8_t> expected(88 + 77 + 74, 0);
    const uint8_t header[] = {0x78, 0x56, 0x34, 0x12, 239, 0, 0, 0, 2, 0, 0, 0};
    std::memcpy(expected.data(), header, sizeof header);
    const uint8_t first[] = {72, 0, 0, 0, 'a', 0, 'b', 0};
    std::memcpy(expected.data() + 88, first, sizeof first);
    expected[88 + 66] = 5;
    std::memcpy(expected.data() + 88 + 72, templateA, 5);
    const uint8_t second[] = {72, 0, 0, 0, 'c', 0};
    // The second entry follows the first without padding, at 88 + 77 = 165, which is an odd
    // offset.
    std::memcpy(expected.data() + 165, second, sizeof second);
    expected[165 + 66] = 2;
    std::memcpy(expected.data() + 165 + 72, templateB, 2);
    EXPECT_EQ(g_written.back(), expected);
    g_store = g_written.back();
    std::vector<std::u16string> names;
    EXPECT_EQ(List(&names), 2u);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"ab", u"c"}));
}

TEST_F(StoreExports, AppendRefusesDamagedAndFullStores) {
    const uint8_t t[3] = {9, 9, 9};
    struct Case {
        const char* what;
        std::vector<uint8_t> store;
    };
    std::vector<uint8_t> badMagic = MakeStore(1, 1);
    badMagic[3] = 0;
    // The header's count alone can refuse an append: the store that says twelve holds only three
    // entries. Only an entirely empty store counts as new; a single byte is already damaged.
    const Case cases[] = {
        {"ten entries", MakeStore(10, 10)},
        {"twelve said", MakeStore(3, 12)},
        {"wrong magic", badMagic},
        {"shorter than its header", std::vector<uint8_t>(40, 0x78)},
        {"one byte", std::vector<uint8_t>(1, 0)},
    };
    for (const Case& c : cases) {
        g_store = c.store;
        g_written.clear();
        EXPECT_FALSE(AppendStoreEntry(u"x", Read, Write, t, 3)) << c.what;
        EXPECT_TRUE(g_written.empty()) << c.what;
    }
    // A failed write fails the append.
    g_store.clear();
    g_writeResult = 0;
    EXPECT_FALSE(AppendStoreEntry(u"x", Read, Write, t, 3));
    // A name of 40 units keeps its first 31.
    g_writeResult = 1;
    g_written.clear();
    ASSERT_TRUE(AppendStoreEntry(std::u16string(40, u'q').c_str(), Read, Write, t, 3));
    const std::vector<uint8_t>& w = g_written.back();
    // Unit 30, the last of the 31 kept, sits at offset 4 + 60 of the entry. The length right
    // behind the name still reads 3, so the longer name did not run into it.
    EXPECT_EQ(w[88 + 4 + 60], 'q');
    EXPECT_EQ(w[88 + 66], 3);
}

// Seeded mutations of valid stores: no listing or deletion reads or writes
// outside the copy (the sanitizers watch), every result stays in range.
TEST_F(StoreExports, MutatedStoresAreWalkedSafely) {
    // The fixed seed gives the same sequence of numbers in each run, so a failing round can be
    // repeated.
    std::mt19937 random(20261216);
    for (int round = 0; round < 3000; round++) {
        // Up to 11 entries with a count from 0 to 13, drawn separately, so many stores are over-
        // or under-counted before a byte is changed.
        std::vector<uint8_t> s = MakeStore(int(random() % 12), uint32_t(random() % 14));
        const int flips = 1 + int(random() % 6);
        for (int f = 0; f < flips && !s.empty(); f++) {
            // The four mutations are a random byte anywhere, a cut at any length, a changed length
            // byte in the first entry and a new count of up to 39. A cut can leave nothing, which
            // ends the loop before the next remainder by s.size() would divide by zero.
            switch (random() % 4) {
            case 0: s[random() % s.size()] = uint8_t(random()); break;
            case 1: s.resize(random() % (s.size() + 1)); break;
            case 2: if (s.size() > 88 + 67) s[88 + 66 + (random() % 2)] = uint8_t(random()); break;
            default: if (s.size() >= 12) Put32(s, 8, uint32_t(random() % 40)); break;
            }
        }
        g_store = s;
        g_written.clear();
        const uint32_t n = List();
        ASSERT_LE(n, 10u);
        const uint32_t index = uint32_t(random() % 12);
        const BOOL deleted = delete_(index, Read, Write);
        if (deleted) {
            ASSERT_EQ(g_written.size(), 1u);
            // Deletion and listing have to agree on what can be walked: only an index that the
            // listing counted may be deleted. The result is strictly smaller because an entry
            // takes at least 72 bytes.
            ASSERT_LT(index, n);
            ASSERT_LT(g_written[0].size(), s.size());
        } else {
            // A refusal normally writes nothing; if Write was called all the same, the index must
            // at least be one that the listing reached.
            ASSERT_TRUE(g_written.empty() || index < n);
        }
    }
}

TEST_F(StoreExports, CancelWithNothingRunningIsForgotten) {
    cancel_();
    EXPECT_TRUE(IsCancelled()) << "no session: every loop would stop";
    g_store = MakeStore(1, 1);
    // The listing still finds its entry, so a cancel made earlier does not carry over into store
    // calls.
    EXPECT_EQ(List(), 1u);
}

// Without the library loaded (no lock) the exports fail.
TEST(StoreWithoutLibrary, ExportsFailWithoutTheLock) {
    platform::Reset();
    g_store = MakeStore(1, 1);
    // The exports are called by their linked names here, since no module is loaded to look them up
    // in. The store itself is valid, so the failure cannot come from its content.
    EXPECT_EQ(FQListTemplate(Read, nullptr, 0), 0u);
    EXPECT_FALSE(FQDeleteTemplate(0, Read, Write));
    // There is no result to check: the call only has to return when no library is loaded.
    FQCancelOperation();
}

}  // namespace

namespace {

// The built-in message table: every event by its name, its code and its
// text, in the table's order.
struct NamedEvent {
    uint32_t name;
    uint32_t code;
    const char16_t* text;
};
// Codes are written as numbers beside the constants, so a constant whose value changes is noticed.
// They have gaps, such as 4 to 7 and 28 to 35, so a code is not an index. Three events share the
// text "Please press OK...", so the text does not identify an event either.
const NamedEvent kEvents[] = {
    {FQ_EVENT_TOUCH_SENSOR, 1, u"Please touch sensor..."},
    {FQ_EVENT_FINGER_FOUND, 2, u"Found finger..."},
    {FQ_EVENT_REMOVE_FINGER, 3, u"Please remove finger..."},
    {FQ_EVENT_FINGER_REMOVED, 4, u"Finger removed..."},
    {FQ_EVENT_IMAGE_CAPTURED, 7, u"Image Captured..."},
    {FQ_EVENT_ENROL_START, 8, u"Please press OK..."},
    {FQ_EVENT_ENROL_SWIPE, 9, u"Begin Enroll..."},
    {FQ_EVENT_ENROL_END, 10, u"End Enroll..."},
    {FQ_EVENT_VERIFY_START, 11, u"Please press OK..."},
    {FQ_EVENT_VERIFY_END, 12, u"End Verify..."},
    {FQ_EVENT_IDENTIFY_START, 13, u"Please press OK..."},
    {FQ_EVENT_IDENTIFY_END, 14, u"End Identify..."},
    {FQ_EVENT_SENSOR_TIMEOUT, 15, u"Sensor Timeout..."},
    {FQ_EVENT_FINGER_ON_CHECK, 17, u"Finger on check..."},
    {FQ_EVENT_MATCH_DID_MATCH, 18, u"Match did match..."},
    {FQ_EVENT_MATCH_DID_NOT_MATCH, 19, u"Match did not match..."},
    {FQ_EVENT_MATCH_BEGIN, 20, u"Begin match..."},
    {FQ_EVENT_MATCH_END, 21, u"End Match..."},
    {FQ_EVENT_CAPTURE_CHECK, 22, u"Capture check..."},
    {FQ_EVENT_CAPTURE_BEGIN, 23, u"Begin Capture..."},
    {FQ_EVENT_FINGER_OFF_CHECK, 24, u"Finger off check..."},
    {FQ_EVENT_FINGER_REMOVED_EARLY, 25, u"Finger removed early..."},
    {FQ_EVENT_NOT_ENOUGH_DATA, 28, u"Not enough data..."},
    {FQ_EVENT_SWIPE_GOOD, 35, u"Swipe good..."},
    {FQ_EVENT_SWIPE_TOO_FAST, 36, u"Swipe too fast..."},
    {FQ_EVENT_SWIPE_TOO_SLOW, 37, u"Swipe too slow..."},
    {FQ_EVENT_SENSOR_DIRTY, 38, u"Sensor dirty..."},
    {FQ_EVENT_SWIPE_TOO_SHORT, 39, u"Swipe too short..."},
    {FQ_EVENT_SWIPE_TOO_SKEWED, 40, u"Swipe too skewed..."},
    {FQ_EVENT_SWIPE_FAR_LEFT, 41, u"Swipe too far left..."},
    {FQ_EVENT_SWIPE_FAR_RIGHT, 42, u"Swipe too far right..."},
    {FQ_EVENT_SWIPE_LOW_PRESSURE, 43, u"Swipe too little pressure..."},
};

TEST(StatusEvents, EachNameIsItsCodeInTheBuiltInTable) {
    // The built-in table has one row more, its terminator. This is an ASSERT because the loop
    // below reads both tables with the same index.
    ASSERT_EQ(std::size(kEvents) + 1, std::size(kBuiltInMessages));
    for (size_t i = 0; i < std::size(kEvents); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kEvents[i].name, kEvents[i].code);
        EXPECT_EQ(kBuiltInMessages[i].code, kEvents[i].code);
        EXPECT_EQ(kBuiltInMessages[i].reserved, 0u);
        EXPECT_EQ(std::u16string(kBuiltInMessages[i].text), std::u16string(kEvents[i].text));
    }
    // The terminator is a row with code 0 and a null text; 0 is therefore not available as an
    // event code.
    EXPECT_EQ(kBuiltInMessages[std::size(kEvents)].code, 0u);
    EXPECT_EQ(kBuiltInMessages[std::size(kEvents)].text, nullptr);
}

}  // namespace
