// Change reports: what each entry reports, the record as the registered
// function sees it, the filters, and a function that calls back into the
// volume.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "platform/clock.h"

namespace storage = platform::storage;

namespace {

// One delivered report cut down to the fields that the tests compare. Equality covers each field,
// so an expected value has to state them all, with an empty path2 and zeros where the report
// carries nothing.
struct Seen {
    DWORD event;
    std::u16string path1, path2;
    DWORD attributes, size;
    uint64_t time;
};
bool operator==(const Seen& a, const Seen& b) {
    return a.event == b.event && a.path1 == b.path1 && a.path2 == b.path2 && a.attributes == b.attributes &&
           a.size == b.size && a.time == b.time;
}
// GoogleTest prints a failed comparison through this operator. Each UTF-16 unit is narrowed to one
// char, which is enough for the ASCII paths used here.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << std::hex << "{0x" << s.event << " " << std::string(s.path1.begin(), s.path1.end()) << " "
             << std::string(s.path2.begin(), s.path2.end()) << " attr 0x" << s.attributes << std::dec
             << " size " << s.size << " time " << s.time << "}";
}

class Reports : public ApiTest {
protected:
    // Turns the fixture's recorded changes into Seen values and checks on the way what holds for
    // every record: its size, its flags, and that a second path is marked present exactly when it
    // isn't empty. The tests rely on each call returning just the reports made since the call
    // before.
    std::vector<Seen> Taken() {
        std::vector<Seen> out;
        for (const auto& c : Changes()) {
            EXPECT_EQ(c.size, sizeof(FILECHANGEINFO));
            EXPECT_EQ(c.flags, 0x2001u);
            EXPECT_EQ(c.hasPath2, !c.path2.empty());
            out.push_back({c.event, c.path1, c.path2, c.attributes, c.fileSize, c.modified});
        }
        return out;
    }
    static std::u16string F(const char* path) { return P(path); }
};

TEST_F(Reports, EachEntryReportsItsChange) {
    Boot();
    // Read once after the boot. The expected times below are exact sums on this value, so the
    // clock may move only through Advance.
    const uint64_t t0 = platform::clock::UtcFileTime();
    using V = std::vector<Seen>;
    ASSERT_TRUE(CreateDirectoryW(P("\\d").c_str(), nullptr));
    EXPECT_EQ(Taken(), (V{{0x8, F("\\d"), u"", 0x10, 0, 0}}));

    HANDLE h = Open(P("\\d\\f"), GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Taken(), (V{{0x2, F("\\d\\f"), u"", 0x20, 0, t0}}));
    // One second in microseconds, which is 10'000'000 in the 100 ns units of a file time. Without
    // this step the old and the new time could not be told apart in the reports below.
    platform::clock::Advance(1'000'000);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
    EXPECT_TRUE(Taken().empty()) << "a write reports at the close";
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(Taken(), (V{{0x2000, F("\\d\\f"), u"", 0x20, 5, t0}}))
        << "the times reach the file with the close";

    h = Open(P("\\d\\f"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_TRUE(Taken().empty()) << "a handle that could not write reports nothing";

    h = Open(P("\\d\\f"), GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Replacing an existing file succeeds and still leaves ERROR_ALREADY_EXISTS, so the error has
    // to be read before another call can change it.
    EXPECT_EQ(GetLastError(), 183u);
    std::vector<Seen> replaced = Taken();
    ASSERT_EQ(replaced.size(), 1u);
    // Emptying an existing file counts as modified (0x2000), not as added (0x2).
    EXPECT_EQ(replaced[0].event, 0x2000u);
    EXPECT_EQ(replaced[0].size, 0u);
    EXPECT_EQ(replaced[0].time, t0 + 10'000'000) << "create always stamps both times";
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(Taken().size(), 1u) << "its close reports too";

    ASSERT_TRUE(SetFileAttributesW(P("\\d\\f").c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(Taken(), (V{{0x2000, F("\\d\\f"), u"", 0x2, 0, t0 + 10'000'000}}));
    ASSERT_TRUE(SetFileAttributesW(P("\\d\\f").c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_TRUE(Taken().empty()) << "no change, no report";

    ASSERT_TRUE(MoveFileW(P("\\d\\f").c_str(), P("\\g").c_str()));
    // The move sets the archive bit beside the hidden one: 0x2 | 0x20 = 0x22. The folder moved
    // next keeps plain 0x10 and has its own event value, 0x20000.
    EXPECT_EQ(Taken(), (V{{0x1, F("\\d\\f"), F("\\g"), 0x22, 0, t0 + 10'000'000}}));
    ASSERT_TRUE(MoveFileW(P("\\d").c_str(), P("\\e").c_str()));
    EXPECT_EQ(Taken(), (V{{0x20000, F("\\d"), F("\\e"), 0x10, 0, 0}}));

    Put(P("\\src"), Fill(7, 1));
    // Drops the reports of the preparation, so that the next batch holds only those of the
    // exchange.
    Taken();
    ASSERT_TRUE(SetFileAttributesW(P("\\g").c_str(), 0));
    Taken();
    ASSERT_TRUE(DeleteAndRenameFile(P("\\g").c_str(), P("\\src").c_str()));
    // One call gives two reports, and their order matters: first the old target goes, then the
    // source takes its name.
    V both = Taken();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], (Seen{0x4, F("\\g"), u"", 0, 0, 0}));
    EXPECT_EQ(both[1].event, 0x1u);
    EXPECT_EQ(both[1].path1, F("\\src"));
    EXPECT_EQ(both[1].path2, F("\\g"));
    EXPECT_EQ(both[1].size, 7u);

    ASSERT_TRUE(DeleteFileW(P("\\g").c_str()));
    EXPECT_EQ(Taken(), (V{{0x4, F("\\g"), u"", 0, 0, 0}}));
    ASSERT_TRUE(RemoveDirectoryW(P("\\e").c_str()));
    EXPECT_EQ(Taken(), (V{{0x10, F("\\e"), u"", 0, 0, 0}}));

    // Refused calls report nothing.
    EXPECT_FALSE(DeleteFileW(P("\\none").c_str()));
    EXPECT_FALSE(CreateDirectoryW(P("\\").c_str(), nullptr));
    EXPECT_TRUE(Taken().empty());
}

TEST_F(Reports, WithoutTimeStampsTheTimeIsZero) {
    Boot("\"TimeStampEnabled\"=dword:00000000\n");
    Put(P("\\f"), Fill(3, 1));
    for (const Seen& s : Taken()) EXPECT_EQ(s.time, 0u) << s;
}

TEST_F(Reports, AFailingFunctionChangesNoResult) {
    Boot();
    // The receiver now answers FALSE to each report. The count of two below also shows that the
    // first refusal does not stop later deliveries.
    storage::SetChangeResult(FALSE);
    EXPECT_TRUE(CreateDirectoryW(P("\\d").c_str(), nullptr));
    EXPECT_TRUE(RemoveDirectoryW(P("\\d").c_str()));
    EXPECT_EQ(Taken().size(), 2u);
}

TEST_F(Reports, TheLongestAcceptedPathArrivesWhole) {
    Boot();
    // The volume name takes 11 characters, so 248 remain: a backslash and 247 letters. The full
    // path is then 259 characters, and one letter more is refused.
    const size_t room = 259 - std::u16string(u"\\Flash Disk").size();
    const std::u16string longest = u"\\" + std::u16string(room - 1, u'q');
    ASSERT_TRUE(CreateDirectoryW(P(longest).c_str(), nullptr)) << GetLastError();
    std::vector<Seen> seen = Taken();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path1, P(longest));
    EXPECT_EQ(seen[0].path1.size(), 259u);
    EXPECT_FALSE(CreateDirectoryW(P(longest + u"q").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(Taken().empty());
}

// A function of the test's own, registered with a filter.
std::vector<FILECHANGEINFO> g_seen;
// The registered function is handed nothing but the record, so results leave it through globals.
// Tests that read them clear them first.
std::vector<DWORD> g_attributesInside;
// Keeps a copy of the record without its path pointers, because the strings belong to the sender
// and the copy is read after the call has returned.
BOOL Capture(PFILECHANGEINFO info) {
    g_seen.push_back(*info);
    g_seen.back().pszPath1 = nullptr;
    g_seen.back().pszPath2 = nullptr;
    return TRUE;
}
// Calls into the volume while the report is delivered.
BOOL CallsBack(PFILECHANGEINFO info) {
    // This query enters the volume again on the delivering thread, so it would hang if the report
    // were sent with the volume's lock held.
    g_attributesInside.push_back(GetFileAttributesW(info->pszPath1));
    return Capture(info);
}

// A filter value and which of the two 0x2000 reports it lets through: the one at the close after a
// write, and the one for changed attributes.
struct FilterCase {
    DWORD filter;
    bool modified, attributes;
};

class Filters : public Reports, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filters, DecideWhatIsSent) {
    Boot();
    g_seen.clear();
    ASSERT_EQ(RegisterNotification(Capture, GetParam().filter), 0u);
    Put(P("\\f"), Fill(3, 1));  // added, then modified at the close
    ASSERT_TRUE(SetFileAttributesW(P("\\f").c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(DeleteFileW(P("\\f").c_str()));
    std::vector<DWORD> events;
    for (const auto& i : g_seen) events.push_back(i.dwEvent);
    // Both optional reports carry the same event value, so their number tells the filters apart:
    // filter 1 gives 2, 4; filter 2 gives 2, 2000, 4; filter 4 gives 2, 2000, 2000, 4 (hex).
    std::vector<DWORD> want{0x2};
    if (GetParam().modified) want.push_back(0x2000);
    if (GetParam().attributes) want.push_back(0x2000);
    want.push_back(0x4);
    EXPECT_EQ(events, want);
}

INSTANTIATE_TEST_SUITE_P(Each, Filters,
                         ::testing::Values(FilterCase{1, false, false}, FilterCase{2, true, false},
                                           FilterCase{4, true, true}),
                         [](const ::testing::TestParamInfo<FilterCase>& i) {
                             return "Filter" + std::to_string(i.param.filter);
                         });

TEST_F(Reports, RegistrationChecksItsArguments) {
    Boot();
    EXPECT_EQ(RegisterNotification(nullptr, 4), 87u);
    // The filter is one value out of a set, not a mask: 1 and 2 are accepted alone, but 3 is an
    // invalid parameter (87).
    EXPECT_EQ(RegisterNotification(Capture, 3), 87u);
    EXPECT_EQ(RegisterNotification(Capture, 0x104), 0u) << "only the low byte counts";
    // No event has the value 32. Sending the record directly returns FALSE, while the notifying
    // call still returns 0, and Capture, registered just above, is reached by neither.
    ChangeRecord unknown{32, CHANGE_KIND_FILE, u"\\Flash Disk", u"\\x", nullptr, 0, 0, nullptr};
    g_seen.clear();
    EXPECT_FALSE(SendFileChangeInfo(Capture, &unknown));
    EXPECT_EQ(NotifyFileChange(&unknown), 0u);
    EXPECT_TRUE(g_seen.empty());
    ChangeRecord none{CHANGE_ADDED, CHANGE_KIND_FILE, nullptr, nullptr, u"\\x", 0, 0, nullptr};
    EXPECT_TRUE(SendFileChangeInfo(Capture, &none)) << "no full name yet: an empty prefix";
}

TEST_F(Reports, AFunctionThatCallsIntoTheVolumeDoesNotDeadlock) {
    Boot();
    g_seen.clear();
    g_attributesInside.clear();
    ASSERT_EQ(RegisterNotification(CallsBack, 4), 0u);
    ASSERT_TRUE(CreateDirectoryW(P("\\d").c_str(), nullptr));
    Put(P("\\d\\f"), Fill(3, 1));
    // The folder's creation gives 0x10, then the file's creation and its close give 0x20 each. The
    // entry can therefore already be queried while its own report is being delivered.
    EXPECT_EQ(g_attributesInside, (std::vector<DWORD>{0x10, 0x20, 0x20}));
}

}  // namespace
