// Files through the Win32 calls on a volume the storage manager mounted:
// dispositions, sharing, attributes, seeks, end of file, times, names,
// searches, the namespace, a full volume and power cycles.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>

#include <kflash.h>

#include "api_fixture.h"
#include "platform/clock.h"
#include "platform/flash_model.h"

namespace storage = platform::storage;

namespace {

// Exercises a mounted volume through the application's calls and checks both the immediate answer
// and what is left on it. Most tests boot a volume, prepare files with Put, make calls and read
// back with Get; the larger ones keep a VolumeModel in step and let ExpectModel compare the whole
// volume. Expected computes the answer for each open case apart from the volume, so the table does
// not lean on the code under test. Last errors are read straight after the call they belong to,
// since a later call may replace them. The clock, flash faults and power cycles are driven by the
// tests themselves.
const char* DispositionName(DWORD d) {
    switch (d) {
    case CREATE_NEW: return "CreateNew";
    case CREATE_ALWAYS: return "CreateAlways";
    case OPEN_EXISTING: return "OpenExisting";
    case OPEN_ALWAYS: return "OpenAlways";
    default: return "TruncateExisting";
    }
}
// Joined with the disposition and presence into a test name such as OpenAlwaysReadWritePresent.
// The result has letters only, because gtest accepts nothing but letters, digits and underscores
// there.
const char* AccessName(DWORD a) {
    return a == 0 ? "None" : a == GENERIC_READ ? "Read" : a == GENERIC_WRITE ? "Write" : "ReadWrite";
}

struct OpenCase {
    DWORD disposition;
    DWORD access;
    bool present;
};

// What Win32 promises for an open, by disposition, access and whether the
// file was there: handle or not, the last error, and the size after.
struct Outcome {
    bool opened;
    // Compared after successful opens too: CREATE_ALWAYS and OPEN_ALWAYS give a valid handle
    // together with 183 when the file was already there.
    DWORD error;
    // Also true for a file the open has just created, so the test can expect size 0; it is looked
    // at only when a handle came back.
    bool emptied;  // the old content is gone
};
// Works out the answer from the case alone. For example, OPEN_ALWAYS on a present file gives
// {true, 183, false}: opened, told that it existed, content kept.
Outcome Expected(const OpenCase& c) {
    const bool w = (c.access & GENERIC_WRITE) != 0;
    switch (c.disposition) {
    case CREATE_NEW: return c.present ? Outcome{false, 80, false} : Outcome{true, 0, true};
    case CREATE_ALWAYS: return c.present ? Outcome{true, 183, true} : Outcome{true, 0, true};
    case OPEN_EXISTING: return c.present ? Outcome{true, 0, false} : Outcome{false, 2, false};
    case OPEN_ALWAYS: return c.present ? Outcome{true, 183, false} : Outcome{true, 0, true};
    default:
        // Truncating without write access is refused before the file is looked for, so an absent
        // file gives 87 here and not 2.
        if (!w) return Outcome{false, 87, false};
        return c.present ? Outcome{true, 0, true} : Outcome{false, 2, false};
    }
}

// Builds every combination: 5 dispositions, 4 access values and 2 states of the file make 40
// cases. The access value 0 is included because an open without data access still follows the
// disposition.
std::vector<OpenCase> OpenCases() {
    std::vector<OpenCase> cases;
    for (DWORD d : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING})
        for (DWORD a : {0u, GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE})
            for (bool present : {false, true}) cases.push_back({d, a, present});
    return cases;
}

class Dispositions : public ApiTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Dispositions, OpenAsWin32SaysWithItsLastError) {
    Boot();
    const OpenCase c = GetParam();
    const Bytes old = Fill(3000, 9);
    VolumeModel model;
    if (c.present) {
        Put(P("\\f.txt"), old);
        model.File(u"\\f.txt", old);
    }
    // A successful open is expected to set the last error to 0 in most cases, so a nonzero value
    // is planted to show that the call really wrote it.
    SetLastError(12345);
    HANDLE h = Open(P("\\f.txt"), c.access, FILE_SHARE_READ, c.disposition);
    const Outcome want = Expected(c);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, want.opened);
    EXPECT_EQ(GetLastError(), want.error);
    if (h != INVALID_HANDLE_VALUE) {
        // The size is 3000 when the content survives and 0 when the file was emptied or newly
        // created.
        EXPECT_EQ(Size(h), want.emptied ? 0u : old.size());
        EXPECT_TRUE(CloseHandle(h));
        // Replaces or adds the entry only after a successful open. After a refused one the model
        // stays as it was, so the final comparison also shows that nothing was created or emptied.
        model.File(u"\\f.txt", want.emptied ? Bytes{} : old);
    }
    ExpectModel(model);
}

INSTANTIATE_TEST_SUITE_P(All, Dispositions, ::testing::ValuesIn(OpenCases()),
                         [](const ::testing::TestParamInfo<OpenCase>& i) {
                             return std::string(DispositionName(i.param.disposition)) +
                                    AccessName(i.param.access) +
                                    (i.param.present ? "Present" : "Absent");
                         });

TEST_F(ApiTest, ShareModesDecideTheSecondOpen) {
    Boot();
    Put(P("\\s"), Fill(10, 1));
    // This handle's share mode decides the opens below: it lets others read but not write.
    HANDLE reader = Open(P("\\s"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE second = Open(P("\\s"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(P("\\s"), GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // The access would be allowed, but a share mode of 0 asks that nobody else have the file open
    // for data, and two readers already do.
    EXPECT_EQ(Open(P("\\s"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    HANDLE none = Open(P("\\s"), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    EXPECT_NE(none, INVALID_HANDLE_VALUE) << "no data access conflicts with nothing";
    // A delete is refused as long as handles are open; once all three are closed below, the same
    // call succeeds.
    EXPECT_FALSE(DeleteFileW(P("\\s").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    for (HANDLE h : {reader, second, none}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(DeleteFileW(P("\\s").c_str()));
}

TEST_F(ApiTest, ReadOnlyRefusesWriteDeleteAndReplaceAndArchiveIsSetByAWrite) {
    Boot();
    Put(P("\\r"), Fill(5, 2));
    ASSERT_TRUE(SetFileAttributesW(P("\\r").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(P("\\r").c_str()), DWORD(FILE_ATTRIBUTE_READONLY));
    // CREATE_NEW is missing from the list because the file exists, and that disposition would fail
    // for that reason instead of the attribute.
    for (DWORD d : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_EQ(Open(P("\\r"), GENERIC_WRITE, 0, d), INVALID_HANDLE_VALUE) << d;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << d;
    }
    EXPECT_FALSE(DeleteFileW(P("\\r").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    Put(P("\\src"), Fill(3, 3));
    // The first argument is the file to be replaced, so the read-only attribute of \r protects it
    // although \src itself could be moved.
    EXPECT_FALSE(DeleteAndRenameFile(P("\\r").c_str(), P("\\src").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // Two of the refused dispositions would have emptied the file, so the content is checked as
    // well as the errors.
    EXPECT_EQ(Get(P("\\r")), Fill(5, 2));

    // Normal alone; any other attribute drops normal; archive comes with a write.
    ASSERT_TRUE(SetFileAttributesW(P("\\r").c_str(), 0));
    // Attributes of 0 read back as FILE_ATTRIBUTE_NORMAL: normal stands for having no other
    // attribute.
    EXPECT_EQ(GetFileAttributesW(P("\\r").c_str()), DWORD(FILE_ATTRIBUTE_NORMAL));
    HANDLE h = Open(P("\\r"), GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(GetFileAttributesW(P("\\r").c_str()), DWORD(FILE_ATTRIBUTE_NORMAL)) << "no write, no archive";
    h = Open(P("\\r"), GENERIC_WRITE, 0, OPEN_EXISTING);
    DWORD n = 0;
    // One byte is enough to set the archive attribute, and normal disappears in the same step; the
    // open for writing above did not do it.
    EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(GetFileAttributesW(P("\\r").c_str()), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    // Normal is given along with hidden and must be dropped, and the archive attribute goes too,
    // since the call sets the whole value and does not add to it.
    ASSERT_TRUE(SetFileAttributesW(P("\\r").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(P("\\r").c_str()), DWORD(FILE_ATTRIBUTE_HIDDEN));
}

TEST_F(ApiTest, SeeksPastTheEndLeaveAnErasedGapAndBackwardSeeksReadBack) {
    Boot();
    HANDLE h = Open(P("\\g"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 2000, nullptr, FILE_BEGIN), 2000u);
    // The position was moved to 2000 while the file held 3 bytes. Only this write makes it grow:
    // one byte at 2000 gives size 2001.
    ASSERT_TRUE(WriteFile(h, "z", 1, &n, nullptr));
    EXPECT_EQ(Size(h), 2001u);
    LONG high = -1;
    // The two halves form one 64-bit distance: high -1 with low -1998 is simply -1998. From
    // position 2001 that leads to 3, and the high half of the new position, 0, is written back.
    EXPECT_EQ(SetFilePointer(h, -1998, &high, FILE_CURRENT), 3u) << "a sign-extended high part";
    EXPECT_EQ(high, 0);
    // The gap runs from 3, after "abc", to 1999, before the "z": 1997 bytes, all of which must
    // read as 0xFF.
    uint8_t gap[1997];
    ASSERT_TRUE(ReadFile(h, gap, sizeof(gap), &n, nullptr));
    EXPECT_EQ(n, sizeof(gap));
    EXPECT_TRUE(std::all_of(gap, gap + sizeof(gap), [](uint8_t b) { return b == 0xFF; }));
    high = 1;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    // Method 3 is one past FILE_END, the last valid one. The failed seeks do not disturb what
    // follows, since the next one counts from the beginning.
    EXPECT_EQ(SetFilePointer(h, 5, nullptr, 3), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // The end moves to the position, both ways.
    EXPECT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 10u);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(Size(h), 10u);
    EXPECT_EQ(SetFilePointer(h, 5000, nullptr, FILE_BEGIN), 5000u);
    // Grows the file from 10 to 5000 bytes without writing any data.
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(Size(h), 5000u);
    EXPECT_TRUE(CloseHandle(h));
    // Only "abc" is left. The "z" at 2000 was cut off when the file shrank to 10 bytes, and
    // growing it again must show 0xFF there and not the old byte.
    Bytes want(5000, 0xFF);
    std::copy_n("abc", 3, want.begin());
    EXPECT_EQ(Get(P("\\g")), want);
}

TEST_F(ApiTest, ReadsAndWritesWithTheirOwnOffsets) {
    Boot();
    Put(P("\\o"), Fill(3000, 1));
    HANDLE h = Open(P("\\o"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    // The last two arguments are the low and high half of the offset, so this write covers bytes
    // 1000 to 1002 with no seek before it.
    ASSERT_TRUE(WriteFileWithSeek(h, "XYZ", 3, &n, nullptr, 1000, 0));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(WriteFileWithSeek(h, "end", 3, &n, nullptr, 4000, 0)) << "past the end";
    uint8_t b[8] = {};
    ASSERT_TRUE(ReadFileWithSeek(h, b, 5, &n, nullptr, 999, 0));
    EXPECT_EQ(n, 5u);
    Bytes want = Fill(3000, 1);
    // The read began one byte before the write and ended one after it, which shows that the
    // neighbours at 999 and 1003 kept their old values.
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{want[999], 'X', 'Y', 'Z', want[1003]}));
    // Eight bytes are asked for at 3998 but the file ends at 4003, so the read succeeds with 5:
    // two bytes of the gap between 3000 and 4000, then "end".
    ASSERT_TRUE(ReadFileWithSeek(h, b, 8, &n, nullptr, 3998, 0));
    EXPECT_EQ(Bytes(b, b + n), (Bytes{0xFF, 0xFF, 'e', 'n', 'd'}));
    EXPECT_EQ(Size(h), 4003u);
    CloseHandle(h);
}

class Times : public ApiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Times, FollowTheTimeStampSetting) {
    const bool stamps = GetParam();
    // On is what the volume does without the setting, so only the other case passes registry text
    // to Boot.
    Boot(stamps ? "" : "\"TimeStampEnabled\"=dword:00000000\n");
    // Later times are compared for exact equality with t0, so the test relies on this clock
    // standing still except when Advance is called.
    const uint64_t t0 = platform::clock::UtcFileTime();
    HANDLE h = Open(P("\\t"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The two advances before the close come to 10 seconds, which is 100,000,000 in the
    // 100-nanosecond units of a FILETIME; hence the t0 + 100'000'000 below.
    platform::clock::Advance(5'000'000);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    platform::clock::Advance(5'000'000);
    ASSERT_TRUE(WriteFile(h, "", 0, &n, nullptr)) << "a stamp only";
    EXPECT_EQ(Size(h), 3u);
    // The handle's times reach the file when it is closed.
    ASSERT_TRUE(CloseHandle(h));
    // Moves the clock on once more after the close, so a time taken at the reopening would differ
    // from the one expected and be noticed.
    platform::clock::Advance(5'000'000);
    h = Open(P("\\t"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME c{}, a{}, w{};
    ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
    // The creation time is kept in both settings; only the write and access times stay 0 when
    // stamps are off.
    EXPECT_EQ(Value(c), t0);
    EXPECT_EQ(Value(w), stamps ? t0 + 100'000'000 : 0u);
    EXPECT_EQ(Value(a), stamps ? t0 + 100'000'000 : 0u);

    // Three different distances from t0, so a time stored in the wrong field would show up.
    const FILETIME created = Time(t0 - 777), access = Time(t0 + 1), write = Time(t0 + 2);
    ASSERT_TRUE(SetFileTime(h, &created, nullptr, nullptr));
    ASSERT_TRUE(SetFileTime(h, nullptr, &access, nullptr));
    ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
    EXPECT_EQ(Value(c), t0 - 777) << "the creation time is written in either setting";
    EXPECT_EQ(Value(a), stamps ? t0 + 1 : 0u);
    EXPECT_EQ(Value(w), stamps ? t0 + 100'000'000 : 0u) << "an access time leaves the write time";
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &write));
    EXPECT_TRUE(CloseHandle(h));

    BY_HANDLE_FILE_INFORMATION info;
    // Opened again for reading only, so the record shows what the close saved and not what the
    // earlier handle remembered.
    h = Open(P("\\t"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(Value(info.ftCreationTime), t0 - 777);
    EXPECT_EQ(Value(info.ftLastWriteTime), stamps ? t0 + 2 : 0u);
    EXPECT_EQ(info.nFileSizeLow, 3u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.dwOID, 0xFFFFFFFFu);
    // The serial number is not a stored property here: it is expected to equal the handle of the
    // mounted volume.
    EXPECT_EQ(info.dwVolumeSerialNumber, Volume()->handle);
    EXPECT_EQ(info.dwFileAttributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(Setting, Times, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

TEST_F(ApiTest, LongNamesAndTheLongestPath) {
    Boot();
    const std::u16string longName = u"\\" + std::u16string(70, u'n') + u".txt";  // 148 bytes
    Put(P(longName), Fill(100, 4));
    EXPECT_EQ(Get(P(longName)), Fill(100, 4));
    const std::u16string renamed = u"\\" + std::u16string(200, u'm');
    // Goes from a long name to a longer one and then to a very short one, so the entry has to
    // change its size both ways while the content stays attached.
    ASSERT_TRUE(MoveFileW(P(longName).c_str(), P(renamed).c_str()));
    ASSERT_TRUE(MoveFileW(P(renamed).c_str(), P("\\short").c_str()));
    EXPECT_EQ(Get(P("\\short")), Fill(100, 4));

    // The longest path that fits the change paths after "\Flash Disk".
    const size_t room = 259 - std::u16string(u"\\Flash Disk").size();
    ASSERT_TRUE(CreateDirectoryW(P("\\d").c_str(), nullptr));
    // The prefix "\Flash Disk" takes 11 characters, so room is 259 - 11 = 248. "\d\" is 3 of them
    // and the name the other 245, giving a full path of exactly 259; the extra letter below makes
    // 260 and is refused.
    const std::u16string longest = u"\\d\\" + std::u16string(room - 3, u'x');
    HANDLE h = Open(P(longest), GENERIC_WRITE, 0, CREATE_NEW);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    EXPECT_EQ(Open(P(longest + u"y"), GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(ApiTest, WildcardsFindTheirNames) {
    Boot();
    for (const char* name : {"\\a.txt", "\\b.txt", "\\c.dat", "\\ab", "\\x.txt.bak"})
        Put(P(name), Fill(1, 1));
    ASSERT_TRUE(CreateDirectoryW(P("\\dir.txt").c_str(), nullptr));
    // Collects the matches of one pattern and checks on the way that the search ended for the
    // right reason, so each line below needs only the names.
    auto find = [&](const char* pattern) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW d;
        HANDLE s = FindFirstFileW(P(pattern).c_str(), &d);
        // A pattern without a match fails at the first call, with the same error that ends a
        // search that did find something.
        if (s == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
            return names;
        }
        // Copies each 16-bit character into a char, which is right only for the plain ASCII names
        // this test creates. The first match comes from FindFirstFileW, so it is stored before the
        // next is asked for.
        do names.emplace_back(d.cFileName, d.cFileName + wcslen(d.cFileName));
        while (FindNextFileW(s, &d));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(s));
        // Sorted so that the expectations do not depend on the order in which the volume lists its
        // entries.
        std::sort(names.begin(), names.end());
        return names;
    };
    using V = std::vector<std::string>;
    // The pattern has to match up to the end of the name, so x.txt.bak is left out; a directory is
    // found like a file.
    EXPECT_EQ(find("\\*.txt"), (V{"a.txt", "b.txt", "dir.txt"}));
    EXPECT_EQ(find("\\?.txt"), (V{"a.txt", "b.txt"}));
    // "*.*" matches every name, even "ab", which has no dot.
    EXPECT_EQ(find("\\*.*"), (V{"a.txt", "ab", "b.txt", "c.dat", "dir.txt", "x.txt.bak"}));
    EXPECT_EQ(find("\\a?"), (V{"ab"}));
    EXPECT_EQ(find("\\*.zip"), V{});
    EXPECT_EQ(find("\\dir.txt\\*"), V{});
}

TEST_F(ApiTest, NestedDirectoriesRenameMoveAndReplace) {
    Boot();
    VolumeModel model;
    for (const char* d : {"\\a", "\\a\\b", "\\a\\b\\c", "\\z"}) {
        ASSERT_TRUE(CreateDirectoryW(P(d).c_str(), nullptr)) << d;
        model.Dir(A(d));
    }
    EXPECT_FALSE(CreateDirectoryW(P("\\a").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    Put(P("\\a\\b\\c\\deep.bin"), Fill(2500, 5));
    Put(P("\\a\\one"), Fill(10, 6));
    Put(P("\\two"), Fill(20, 7));
    // A directory moves with what it holds.
    ASSERT_TRUE(MoveFileW(P("\\a\\b").c_str(), P("\\z\\B2").c_str()));
    // By now \z holds B2, and moving \z below it would cut the tree off from its root, so the move
    // is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(MoveFileW(P("\\z").c_str(), P("\\z\\B2\\inside").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(MoveFileW(P("\\two").c_str(), P("\\a\\one").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(MoveFileW(P("\\two").c_str(), P("\\TWO").c_str())) << "letter case only";
    ASSERT_TRUE(MoveFileW(P("\\TWO").c_str(), P("\\TWO").c_str()));
    // \a\one takes over the 20 bytes of \TWO, and \TWO is gone as a name; the model below expects
    // exactly that.
    ASSERT_TRUE(DeleteAndRenameFile(P("\\a\\one").c_str(), P("\\TWO").c_str()));
    EXPECT_FALSE(RemoveDirectoryW(P("\\z").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(RemoveDirectoryW(P("\\a\\one").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
    EXPECT_FALSE(DeleteFileW(P("\\z").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // The model is rebuilt by hand from the final state instead of following each move, so a
    // mistake in the steps cannot be copied into the expectation.
    model.entries.clear();
    for (const char* d : {"\\a", "\\z", "\\z\\B2", "\\z\\B2\\c"}) model.Dir(A(d));
    model.File(u"\\z\\B2\\c\\deep.bin", Fill(2500, 5));
    model.File(u"\\a\\one", Fill(20, 7));
    ExpectModel(model);
    WIN32_FIND_DATAW d;
    HANDLE s = FindFirstFileW(P("\\TW*").c_str(), &d);
    // The source name of the replace must no longer be found.
    EXPECT_EQ(s, INVALID_HANDLE_VALUE);
    s = FindFirstFileW(P("\\a\\o*").c_str(), &d);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(d.cFileName), u"one");
    FindClose(s);
}

TEST_F(ApiTest, TheMediumFillsToTheLastByteAndEmptiesAgain) {
    Boot();
    ULARGE_INTEGER freeBefore{}, total{}, totalFree{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(P("\\").c_str(), &freeBefore, &total, &totalFree));
    HANDLE h = Open(P("\\big"), GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Bytes chunk = Fill(4096, 8);
    Bytes all;
    for (;;) {
        DWORD n = 0;
        BOOL ok = WriteFile(h, chunk.data(), DWORD(chunk.size()), &n, nullptr);
        // The bytes are counted before the result is looked at, because the write that fails may
        // still have stored part of its chunk; those n bytes belong to the file.
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        if (!ok) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
            break;
        }
        ASSERT_EQ(n, chunk.size());
        // Ends the test if the volume keeps accepting data beyond its own total size; otherwise
        // the loop would never stop.
        ASSERT_LT(all.size(), size_t(total.QuadPart));
    }
    // Starts at 1 so that the 0 expected below must have been written by the failing call.
    DWORD n = 1;
    EXPECT_FALSE(WriteFile(h, chunk.data(), 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Size(h), all.size());
    CloseHandle(h);
    // Only a lower bound, because the file system needs some of the free space for itself.
    EXPECT_GT(all.size(), size_t(freeBefore.QuadPart) / 2);
    EXPECT_EQ(Get(P("\\big")), all);
    ASSERT_TRUE(DeleteFileW(P("\\big").c_str()));
    // Writing again after the delete shows that the space comes back for use and is not just
    // reported as free.
    Put(P("\\again"), Fill(50000, 3));
    EXPECT_EQ(Get(P("\\again")), Fill(50000, 3));
}

// A folder's files by name with their listed sizes.
std::map<std::u16string, DWORD> ListSizes(const std::u16string& folder) {
    std::map<std::u16string, DWORD> out;
    WIN32_FIND_DATAW data;
    HANDLE s = FindFirstFileW((u"\\Flash Disk" + folder + u"\\*").c_str(), &data);
    // With nothing found the map stays empty, and the caller's comparison with the names it wants
    // then fails.
    if (s == INVALID_HANDLE_VALUE) return out;
    do out[data.cFileName] = data.nFileSizeLow;
    while (FindNextFileW(s, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    FindClose(s);
    return out;
}

// A delete whose flash step fails part-way may have discarded part of the
// file already. The file stays listed with no bytes and an open of it is
// refused as one with a delete pending, across a remount, until the delete
// tried again finishes it; the files beside it read right throughout, also
// after a reclaim.
TEST_F(ApiTest, AFailedDeleteIsRefusedToOpensUntilADeleteFinishesIt) {
    namespace flash = platform::flash;
    Boot();
    const Bytes a = Fill(9000, 1), b = Fill(700, 2), c = Fill(1500, 3);
    ASSERT_TRUE(CreateDirectoryW(P("\\d").c_str(), nullptr));
    // Counts the rounds that left the file half deleted, the state this test is about; the check
    // at the end fails if no fault ever led there.
    int begun = 0;
    // Each round lets the delete's flash programs run until number at, which fails: first the
    // first, then the second, and so on. The loop ends with the round in which the delete
    // succeeds, and the limit of 200 stops it if that never happens.
    for (uint32_t at = 1;; at++) {
        ASSERT_LT(at, 200u);
        SCOPED_TRACE("program " + std::to_string(at) + " fails");
        // The files are written anew in each round; \d\a is gone by the end of the round before,
        // so every delete starts from a whole file.
        Put(P("\\d\\b"), b);
        Put(P("\\d\\a"), a);
        Put(P("\\d\\c"), c);
        flash::Knobs knobs = flash::CurrentKnobs();
        knobs.callFault = flash::CallFault::ReturnFalse;
        knobs.callFaultOp = KFLASH_OP_PROGRAM;
        knobs.callFaultAt = at;
        // The fault is armed directly before the delete and removed directly after it, so the
        // writes before and the checks after run on working flash.
        flash::Configure(knobs);
        const BOOL deleted = DeleteFileW(P("\\d\\a").c_str());
        knobs.callFault = flash::CallFault::None;
        flash::Configure(knobs);
        if (deleted) break;
        // Whole (the fault came before the mark), begun, or gone (the fault
        // came after its entry went).
        HANDLE h = Open(P("\\d\\a"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        const bool whole = h != INVALID_HANDLE_VALUE;
        const bool gone = !whole && GetLastError() == ERROR_FILE_NOT_FOUND;
        if (whole) CloseHandle(h);
        else if (!gone) EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        begun += whole || gone ? 0 : 1;
        // Step 0 looks at the state the fault left, step 1 at the same state after a remount, and
        // step 2 at the volume after a second delete and another remount. If the entry is already
        // gone there is nothing left to delete, so only step 2 runs.
        for (int step = gone ? 2 : 0; step < 3; step++) {
            if (step > 0) Cycle(storage::PowerCycle::CleanShutdown);
            std::map<std::u16string, DWORD> want{{u"b", DWORD(b.size())}, {u"c", DWORD(c.size())}};
            // A half-deleted file is still listed, but with size 0; one the fault never reached
            // keeps its 9000 bytes.
            if (step < 2) want[u"a"] = whole ? DWORD(a.size()) : 0u;
            EXPECT_EQ(ListSizes(u"\\d"), want);
            EXPECT_EQ(Get(P("\\d\\b")), b);
            EXPECT_EQ(Get(P("\\d\\c")), c);
            h = Open(P("\\d\\a"), GENERIC_WRITE, 0, OPEN_EXISTING);
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, whole && step < 2);
            // The last error tells the three states apart: 2 once the file is gone, 0 for a good
            // open of the whole file, and access denied while the delete is unfinished.
            EXPECT_EQ(GetLastError(), DWORD(step == 2 ? ERROR_FILE_NOT_FOUND : whole ? 0 : ERROR_ACCESS_DENIED));
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            // Comes after the checks of step 1, so the unfinished state has been seen on both
            // sides of a remount before the delete is tried again.
            if (step == 1) ASSERT_TRUE(DeleteFileW(P("\\d\\a").c_str())) << GetLastError();
        }
        HANDLE v = OpenVolume();
        // A reclaim moves live data out of the blocks it frees, so reading b and c again shows
        // that it did not mistake their data for the discarded file's.
        EXPECT_TRUE(DeviceIoControl(v, IOCTL_QORFSD_RECLAIM_NOW, nullptr, 0, nullptr, 0, nullptr, nullptr));
        CloseHandle(v);
        EXPECT_EQ(Get(P("\\d\\b")), b);
        EXPECT_EQ(Get(P("\\d\\c")), c);
    }
    EXPECT_GT(begun, 0);
}

class PowerCycles : public ApiTest, public ::testing::WithParamInterface<storage::PowerCycle> {};

TEST_P(PowerCycles, EverythingReadsBackAfterwards) {
    Boot();
    VolumeModel model;
    ASSERT_TRUE(CreateDirectoryW(P("\\keep").c_str(), nullptr));
    model.Dir(u"\\keep");
    for (int i = 0; i < 6; i++) {
        std::u16string path = u"\\keep\\f" + A(std::to_string(i));
        // The sizes are 1, 701, 1401, 2101, 2801 and 3501, and each file has its own fill, so a
        // mix-up between files shows in the content. The moved f1 is the one with 701 bytes and
        // fill 1.
        Put(P(path), Fill(700 * i + 1, uint8_t(i)));
        model.File(path, Fill(700 * i + 1, uint8_t(i)));
    }
    ASSERT_TRUE(MoveFileW(P("\\keep\\f1").c_str(), P("\\moved").c_str()));
    model.Remove(u"\\keep\\f1");
    model.File(u"\\moved", Fill(701, 1));
    ASSERT_TRUE(DeleteFileW(P("\\keep\\f2").c_str()));
    model.Remove(u"\\keep\\f2");
    // The move and the delete are the last changes before the cycle. With Cut there is no shutdown
    // to finish them, so both must already be on the flash.
    Cycle(GetParam());
    ExpectModel(model);
}

// The same expectations hold for both modes: a sudden loss of power may cost nothing that a
// completed call had reported as done.
INSTANTIATE_TEST_SUITE_P(Modes, PowerCycles,
                         ::testing::Values(storage::PowerCycle::Cut, storage::PowerCycle::CleanShutdown),
                         [](const ::testing::TestParamInfo<storage::PowerCycle>& i) {
                             return i.param == storage::PowerCycle::Cut ? "Cut" : "CleanShutdown";
                         });

}  // namespace
