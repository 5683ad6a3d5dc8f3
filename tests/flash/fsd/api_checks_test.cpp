// The path check and the order of every entry's checks (each row breaks
// two rules; the earlier check must answer), and handle values of the
// wrong kind, closed or forged.
#include <gtest/gtest.h>

#include <functional>

#include <kflash.h>

#include "api_fixture.h"

namespace {

// Pins down which error a call answers with when several things are wrong with it at once. A table
// of paths goes straight to CheckPath, whose return value is the error. The CheckOrder fixture
// boots a volume, opens one file for reading and again for writing, and keeps the handle values
// that the QORFSD entries take, so they can be called directly. Tables of Row then pass through
// Check, which makes the calls in table order and compares the last error. Many answers rest on
// shared state: a row expecting 32, for instance, needs the fixture's handles to be open.
struct PathCase {
    const char* name;
    std::u16string path;
    // Passed to CheckPath unchanged. TRUE lets a star through in the last part of the path, but
    // not in a directory part (3) and not a pipe in the last part (123).
    BOOL wildcards;
    // A Win32 error code that CheckPath returns directly; 0 means the path is accepted.
    DWORD error;
};

class PathCheck : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathCheck, Answers) {
    const PathCase& c = GetParam();
    // The limit counts characters with the leading separator included. AtTheLimit is 1 + 19 = 20
    // characters and passes; OneOver is 1 + 20 = 21 and gets 206.
    EXPECT_EQ(CheckPath(c.path.c_str(), 20, c.wildcards), c.error);
}

// The same character gets a different answer by position: a colon or star gives 3 in a directory
// part and 123 in the last part. Two rows break two rules at once. In DirDotBeforeStar the first
// directory's trailing dot gives 87 before the star in the second could give 3, and in
// LengthBeforeContent 3 + 20 = 23 characters give 206 although the colon is wrong too.
INSTANTIATE_TEST_SUITE_P(
    Table, PathCheck,
    ::testing::Values(PathCase{"DotLast", u"\\a\\.", FALSE, 267}, PathCase{"DotDotLast", u"\\a\\..", FALSE, 267},
                      PathCase{"DirEndsInDot", u"\\a.\\b", FALSE, 87},
                      PathCase{"DotDir", u"\\.\\b", FALSE, 87},
                      PathCase{"StarInDir", u"\\a*\\b", FALSE, 3},
                      PathCase{"StarInDirWithWildcards", u"\\a*\\b", TRUE, 3},
                      PathCase{"ColonInDir", u"\\a:\\b", FALSE, 3},
                      PathCase{"DirDotBeforeStar", u"\\a.\\b*\\c", FALSE, 87},
                      PathCase{"StarLast", u"\\a\\b*", FALSE, 123},
                      PathCase{"StarLastInFind", u"\\a\\b*", TRUE, 0},
                      PathCase{"QuestionLast", u"\\b?", FALSE, 123},
                      PathCase{"ColonLast", u"\\a:b", FALSE, 123},
                      PathCase{"PipeLastInFind", u"\\a|b", TRUE, 123},
                      PathCase{"NonCharacter", u"\\a\xFFFE", FALSE, 123},
                      PathCase{"Root", u"\\", FALSE, 5}, PathCase{"SlashRoot", u"/", FALSE, 5},
                      PathCase{"OneLetter", u"a", FALSE, 0},
                      PathCase{"TrailingSeparator", u"\\a\\", FALSE, 267},
                      PathCase{"TwoLeadingSeparators", u"\\\\a", FALSE, 0},
                      PathCase{"SpacesAndControls", u"\\a b\x01", FALSE, 0},
                      PathCase{"Forward", u"/a/b", FALSE, 0},
                      PathCase{"Empty", u"", FALSE, 87},
                      PathCase{"AtTheLimit", u"\\" + std::u16string(19, u'x'), FALSE, 0},
                      PathCase{"OneOver", u"\\" + std::u16string(20, u'x'), FALSE, 206},
                      PathCase{"LengthBeforeContent", u"\\a:" + std::u16string(20, u'x'), FALSE, 206}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// A null pointer gets the same answer as the empty path in the table, so CheckPath can be handed a
// caller's pointer before anything else has looked at it.
TEST(PathCheckNull, Is87) { EXPECT_EQ(CheckPath(nullptr, 20, FALSE), 87u); }

// One row: a call that breaks two rules and the error the first gives
// (0: success).
struct Row {
    const char* name;
    // Run later by Check, not when the table is built. The lambdas capture by reference, which
    // works because Check is called within the test whose locals they use.
    std::function<BOOL()> call;
    DWORD error;
};

// Gives the order tests a volume with a plain file that is open twice, a closed read-only file and
// an empty directory, so that a row can pick the object that breaks just the rules it is about.
class CheckOrder : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        Boot();
        // Only \file is held open. \ro and \dir stay closed, so their answers (5, 80, 183) are not
        // hidden behind a sharing violation.
        Put(P("\\file"), Fill(100, 1));
        Put(P("\\ro"), Fill(10, 2));
        ASSERT_TRUE(SetFileAttributesW(P("\\ro").c_str(), FILE_ATTRIBUTE_READONLY));
        ASSERT_TRUE(CreateDirectoryW(P("\\dir").c_str(), nullptr));
        // Both opens share reading and writing. Without FILE_SHARE_WRITE here, the open for
        // writing below would be refused.
        reader_ = Open(P("\\file"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(reader_, INVALID_HANDLE_VALUE);
        // Reads the head of the volume's handle list, relying on the newest open being there. It
        // has to come before the next open, or both values would name the writer and the access
        // rows would no longer tell reading from writing.
        readValue_ = PFILE(Volume()->handles);
        writer_ = Open(P("\\file"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_NE(writer_, INVALID_HANDLE_VALUE);
        writeValue_ = PFILE(Volume()->handles);
        vol_ = PVOLUME(Volume());
    }
    // The handles are closed while the volume still exists; the base TearDown comes last, as SetUp
    // ran the base first.
    void TearDown() override {
        CloseHandle(reader_);
        CloseHandle(writer_);
        ApiTest::TearDown();
    }
    // Runs the rows in order against one shared state, so a row that succeeds leaves its effect
    // for those after it. The expectations do not stop the loop, and the row name in each message
    // tells which call went wrong.
    void Check(const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            // A value that no row expects, so a call that fails without setting an error cannot
            // pass on one left over from the row before.
            SetLastError(0xDEAD);
            BOOL ok = r.call();
            // For a row that must succeed only the result counts; the last error is printed to
            // help but not compared.
            if (r.error == 0) {
                EXPECT_TRUE(ok) << r.name << " " << GetLastError();
            } else {
                EXPECT_FALSE(ok) << r.name;
                EXPECT_EQ(GetLastError(), r.error) << r.name;
            }
        }
    }
    HANDLE reader_ = nullptr, writer_ = nullptr;
    // Two open values for the same file, one with read access and one with write access. Handing
    // an entry the wrong one is how the rows provoke 5 with a handle that is otherwise valid.
    PFILE readValue_ = 0, writeValue_ = 0;
    PVOLUME vol_ = 0;
    // Filled in only by the Namespace test, after it has opened a search; zero in the others.
    PSEARCH search_ = 0;
    uint8_t buffer_[16] = {};
    DWORD n_ = 0;
};

TEST_F(CheckOrder, ReadAndWrite) {
    // A row proves an order because its two faults have different answers.
    // ReadCountPointerBeforeHandle has a null count pointer (87) and a zero handle (6), and gets
    // 87. A zero count succeeds even with a null buffer, but only once the handle and access have
    // passed. SeekReadProbeBeforeHandle succeeds with every argument zero, while the same call for
    // writing gets 87.
    Check({
        {"ReadCountPointerBeforeHandle", [&] { return QORFSD_ReadFile(0, buffer_, 1, nullptr, nullptr); }, 87},
        {"ReadHandleBeforeAccess", [&] { return QORFSD_ReadFile(0, nullptr, 0, &n_, nullptr); }, 6},
        {"ReadAccessBeforeCountZero", [&] { return QORFSD_ReadFile(writeValue_, nullptr, 0, &n_, nullptr); }, 5},
        {"ReadCountZeroBeforeBuffer", [&] { return QORFSD_ReadFile(readValue_, nullptr, 0, &n_, nullptr); }, 0},
        {"ReadBuffer", [&] { return QORFSD_ReadFile(readValue_, nullptr, 1, &n_, nullptr); }, 87},
        {"WriteCountPointerBeforeHandle", [&] { return QORFSD_WriteFile(0, buffer_, 1, nullptr, nullptr); }, 87},
        {"WriteHandleBeforeAccess", [&] { return QORFSD_WriteFile(0, nullptr, 1, &n_, nullptr); }, 6},
        {"WriteAccessBeforeBuffer", [&] { return QORFSD_WriteFile(readValue_, nullptr, 1, &n_, nullptr); }, 5},
        {"WriteBuffer", [&] { return QORFSD_WriteFile(writeValue_, nullptr, 1, &n_, nullptr); }, 87},
        {"SeekReadProbeBeforeHandle",
         [&] { return QORFSD_ReadFileWithSeek(0, nullptr, 0, nullptr, nullptr, 0, 0); }, 0},
        {"SeekWriteHasNoProbe",
         [&] { return QORFSD_WriteFileWithSeek(0, nullptr, 0, nullptr, nullptr, 0, 0); }, 87},
        {"SeekReadHandleBeforeOffset",
         [&] { return QORFSD_ReadFileWithSeek(0, buffer_, 1, &n_, nullptr, 0x80000000u, 0); }, 6},
        {"SeekReadAccessBeforeOffset",
         [&] { return QORFSD_ReadFileWithSeek(writeValue_, buffer_, 1, &n_, nullptr, 0x80000000u, 0); }, 5},
        {"SeekReadNegativeOffset",
         [&] { return QORFSD_ReadFileWithSeek(readValue_, buffer_, 1, &n_, nullptr, 0x80000000u, 0); }, 87},
        {"SeekReadHighOffset",
         [&] { return QORFSD_ReadFileWithSeek(readValue_, buffer_, 1, &n_, nullptr, 0, 1); }, 87},
        {"SeekWriteAccessBeforeOffset",
         [&] { return QORFSD_WriteFileWithSeek(readValue_, buffer_, 1, &n_, nullptr, 0, 1); }, 5},
        {"SeekWriteOfNothingStamps",
         [&] { return QORFSD_WriteFileWithSeek(writeValue_, nullptr, 0, &n_, nullptr, 5, 0); }, 0},
        {"SeekReadOfNothing",
         [&] { return QORFSD_ReadFileWithSeek(readValue_, nullptr, 0, &n_, nullptr, 5, 0); }, 0},
        {"SetEndHandleBeforeAccess", [&] { return QORFSD_SetEndOfFile(0); }, 6},
        {"SetEndAccess", [&] { return QORFSD_SetEndOfFile(readValue_); }, 5},
        {"FlushAccess", [&] { return QORFSD_FlushFileBuffers(readValue_); }, 5},
        {"SetTimeAccessBeforeNothingToDo",
         [&] { return QORFSD_SetFileTime(readValue_, nullptr, nullptr, nullptr); }, 5},
        {"InformationHandleBeforeRecord", [&] { return QORFSD_GetFileInformationByHandle(0, nullptr); }, 6},
        {"InformationRecord", [&] { return QORFSD_GetFileInformationByHandle(readValue_, nullptr); }, 87},
        {"PointerHandleBeforeHigh",
         [&] {
             // SetFilePointer returns a position, not a BOOL, so the comparison turns it into the
             // success value Check expects. The high part 5 and the method 7 are both bad too, yet
             // the zero handle answers first.
             LONG high = 5;
             return QORFSD_SetFilePointer(0, 0, &high, 7) != INVALID_SET_FILE_POINTER;
         },
         6},
        {"PointerHighBeforeMethod",
         [&] {
             LONG high = 5;
             return QORFSD_SetFilePointer(readValue_, 0, &high, 7) != INVALID_SET_FILE_POINTER;
         },
         87},
        {"PointerForwardPastZero",
         [&] { return QORFSD_SetFilePointer(readValue_, -1000, nullptr, FILE_CURRENT) != INVALID_SET_FILE_POINTER; },
         131},
    });
}

TEST_F(CheckOrder, CreateFile) {
    // Reduces an open to the BOOL a Row needs. The handle itself is dropped, which leaks nothing
    // here because every row of this test expects a refusal; a row that succeeds would need to
    // close its handle.
    auto open = [&](PVOLUME v, const char16_t* path, DWORD access, DWORD share, DWORD disposition) {
        HANDLE h = QORFSD_CreateFileW(v, nullptr, path, access, share, nullptr, disposition, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return FALSE;
        return TRUE;
    };
    // Each refusal is told apart by its code. Share value 4 lies outside read (1) and write (2)
    // and gives 87, but a zero volume gives 6 first. Disposition 9 also gives 87, but a pipe in
    // the path gives 123 first. Opening \none for writing gives 2, whereas \ro, which exists,
    // gives 5.
    Check({
        {"VolumeBeforeShare", [&] { return open(0, u"\\n", GENERIC_READ, 4, CREATE_NEW); }, 6},
        {"ShareBeforeAccess", [&] { return open(vol_, u"\\n", 0x20000000u, 4, CREATE_NEW); }, 87},
        {"AccessWithAnotherBit", [&] { return open(vol_, u"\\n", GENERIC_READ | 1u, 0, CREATE_NEW); }, 87},
        {"PathBeforeDisposition", [&] { return open(vol_, u"\\a|b", GENERIC_READ, 0, 9); }, 123},
        {"PathBeforeTruncateWithoutWrite", [&] { return open(vol_, u"\\a\\", GENERIC_READ, 0, TRUNCATE_EXISTING); }, 267},
        {"Disposition", [&] { return open(vol_, u"\\n", GENERIC_READ, 0, 9); }, 87},
        {"TruncateWithoutWrite", [&] { return open(vol_, u"\\ro", GENERIC_READ, 0, TRUNCATE_EXISTING); }, 87},
        {"ReadOnlyWithWrite", [&] { return open(vol_, u"\\ro", GENERIC_WRITE, 0, OPEN_EXISTING); }, 5},
        {"MissingBeforeReadOnly", [&] { return open(vol_, u"\\none", GENERIC_WRITE, 0, OPEN_EXISTING); }, 2},
        {"ADirectory", [&] { return open(vol_, u"\\dir", GENERIC_READ, 3, OPEN_EXISTING); }, 5},
        {"CreateNewOverADirectory", [&] { return open(vol_, u"\\dir", GENERIC_READ, 3, CREATE_NEW); }, 5},
        {"CreateNewOverAFile", [&] { return open(vol_, u"\\ro", GENERIC_READ, 3, CREATE_NEW); }, 80},
    });
}

TEST_F(CheckOrder, Namespace) {
    Put(P("\\other"), Fill(3, 3));
    WIN32_FIND_DATAW found;
    // Opened before the table and kept open through it, since FindNextData needs a live search
    // value for its null data pointer to be the only thing wrong.
    HANDLE search = FindFirstFileW(P("\\*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Takes the head of the volume's search list, just as SetUp does with the handle list, and so
    // must follow the FindFirstFileW directly.
    search_ = PSEARCH(Volume()->bands.metadata.searches);
    // In the replace rows the first path is the destination and the second the source. Names
    // compare without letter case, so \FILE and \file are the same file: it is open, and 32 comes
    // before the 87 that \OTHER onto \other gets. The rows use \file wherever an open file is
    // needed and \other wherever a closed, writable one is.
    Check({
        {"CreateDirectoryVolumeBeforePath", [&] { return QORFSD_CreateDirectoryW(0, u"\\", nullptr); }, 6},
        {"CreateDirectoryRoot", [&] { return QORFSD_CreateDirectoryW(vol_, u"\\", nullptr); }, 183},
        {"CreateDirectoryOverAFile", [&] { return QORFSD_CreateDirectoryW(vol_, u"\\file", nullptr); }, 183},
        {"RemoveDirectoryRoot", [&] { return QORFSD_RemoveDirectoryW(vol_, u"\\"); }, 3},
        {"RemoveDirectoryMissing", [&] { return QORFSD_RemoveDirectoryW(vol_, u"\\none"); }, 3},
        {"RemoveDirectoryOfAFile", [&] { return QORFSD_RemoveDirectoryW(vol_, u"\\file"); }, 267},
        {"DeleteRoot", [&] { return QORFSD_DeleteFileW(vol_, u"\\"); }, 3},
        {"DeleteReadOnlyBeforeOpen", [&] { return QORFSD_DeleteFileW(vol_, u"\\ro"); }, 5},
        {"DeleteOpen", [&] { return QORFSD_DeleteFileW(vol_, u"\\file"); }, 32},
        {"AttributesRoot",
         [&] { return QORFSD_GetFileAttributesW(vol_, u"\\") != 0xFFFFFFFFu; }, 5},
        {"SetAttributesRoot", [&] { return QORFSD_SetFileAttributesW(vol_, u"/", 0); }, 5},
        {"MoveOldPathBeforeNewPath", [&] { return QORFSD_MoveFileW(vol_, u"\\a:b", u"\\a\\."); }, 123},
        {"MoveNewPathBeforeMissingOld", [&] { return QORFSD_MoveFileW(vol_, u"\\none", u"\\a\\."); }, 267},
        {"MoveMissingOldBeforeExistingNew", [&] { return QORFSD_MoveFileW(vol_, u"\\none", u"\\ro"); }, 2},
        {"MoveOpenBeforeExistingNew", [&] { return QORFSD_MoveFileW(vol_, u"\\file", u"\\ro"); }, 32},
        {"MoveOntoAnExistingName", [&] { return QORFSD_MoveFileW(vol_, u"\\other", u"\\ro"); }, 183},
        {"MoveIntoItself", [&] { return QORFSD_MoveFileW(vol_, u"\\dir", u"\\dir\\sub"); }, 87},
        {"MoveToItself", [&] { return QORFSD_MoveFileW(vol_, u"\\other", u"\\other"); }, 0},
        {"ReplaceDestinationPathBeforeSource",
         [&] { return QORFSD_DeleteAndRenameFileW(vol_, u"\\a|", u"\\b|"); }, 123},
        {"ReplaceMissingSourceBeforeSame",
         [&] { return QORFSD_DeleteAndRenameFileW(vol_, u"\\none", u"\\none"); }, 2},
        {"ReplaceSourceDirectory", [&] { return QORFSD_DeleteAndRenameFileW(vol_, u"\\other", u"\\dir"); }, 5},
        {"ReplaceOpenSourceBeforeSame", [&] { return QORFSD_DeleteAndRenameFileW(vol_, u"\\FILE", u"\\file"); }, 32},
        {"ReplaceSameBeforeDestination", [&] { return QORFSD_DeleteAndRenameFileW(vol_, u"\\OTHER", u"\\other"); }, 87},
        {"ReplaceMissingDestination", [&] { return QORFSD_DeleteAndRenameFileW(vol_, u"\\none", u"\\other"); }, 2},
        {"ReplaceReadOnlyBeforeOpen", [&] { return QORFSD_DeleteAndRenameFileW(vol_, u"\\ro", u"\\other"); }, 5},
        {"ReplaceOpenDestination", [&] { return QORFSD_DeleteAndRenameFileW(vol_, u"\\file", u"\\other"); }, 32},
        {"FindVolumeBeforePattern",
         [&] { return QORFSD_FindFirstFileW(0, nullptr, nullptr, nullptr) != INVALID_HANDLE_VALUE; }, 6},
        {"FindPatternBeforeData",
         [&] { return QORFSD_FindFirstFileW(vol_, nullptr, u"\\a|", nullptr) != INVALID_HANDLE_VALUE; }, 123},
        {"FindData",
         [&] { return QORFSD_FindFirstFileW(vol_, nullptr, u"\\*", nullptr) != INVALID_HANDLE_VALUE; }, 87},
        {"FindNoMatch",
         [&] {
             // The directory exists but is empty, so the star matches nothing and 18 is the
             // answer; no dot entries turn up to match it.
             WIN32_FIND_DATAW d;
             return QORFSD_FindFirstFileW(vol_, nullptr, u"\\dir\\*", &d) != INVALID_HANDLE_VALUE;
         },
         18},
        {"FindInAFile",
         [&] {
             // Here the directory before the pattern is missing, which gives 3 and not the 18 of a
             // search that merely finds nothing.
             WIN32_FIND_DATAW d;
             return QORFSD_FindFirstFileW(vol_, nullptr, u"\\none\\*", &d) != INVALID_HANDLE_VALUE;
         },
         3},
        {"FindNextHandleBeforeData", [&] { return QORFSD_FindNextFileW(0, nullptr); }, 6},
        {"FindNextData", [&] { return QORFSD_FindNextFileW(search_, nullptr); }, 87},
        {"FindCloseHandle", [&] { return QORFSD_FindClose(0); }, 6},
        {"RegisterVolumeBeforeFunction", [&] { return QORFSD_RegisterFileSystemFunction(0, nullptr); }, 6},
        {"RegisterFunction", [&] { return QORFSD_RegisterFileSystemFunction(vol_, nullptr); }, 87},
        {"UnknownControlCode",
         [&] { return QORFSD_DeviceIoControl(PFILE(vol_), 0x1234, nullptr, 0, nullptr, 0, nullptr, nullptr); }, 87},
    });
    // The search still closes normally, so the refused FindNextFileW on it did not end it.
    EXPECT_TRUE(FindClose(search));
    // \ro was the target of refused moves and a refused replace, and \other the source of several;
    // both must still hold their first bytes.
    EXPECT_EQ(Get(P("\\ro")), Fill(10, 2)) << "nothing changed";
    EXPECT_EQ(Get(P("\\other")), Fill(3, 3));
}

TEST_F(CheckOrder, ControlCodes) {
    // The control entry takes a file value, so the volume is passed through a cast; the rows use v
    // where the volume is meant and readValue_ where the kind must be wrong.
    PFILE v = PFILE(vol_);
    DWORD in = 0, out = 0, returned = 0;
    // Sized to the 48 bytes the statistics rows work around: 47 and 49 are each refused with 87,
    // and the row with a file handle passes 48 so that only the kind is wrong.
    BYTE stats[48];
    // A well-formed request of four bytes at offset 0. Rows spoil it from outside, by giving 4 as
    // the input size or by passing the wrong handle, so the record itself is never the reason for
    // a refusal.
    FlashOperationInput op{KFLASH_OP_READ, 0, 4, buffer_};
    // FormatWithHandlesOpen passes a valid volume and no input, and is held back with 32 only by
    // the fixture's open handles; without them the format would have nothing to stop it.
    // PowerFailInput differs from its neighbours: with a zero handle and an unwanted input it
    // gives 87, where the other codes give 6 for a zero handle.
    Check({
        {"FormatHandleBeforeSize",
         [&] { return QORFSD_DeviceIoControl(0, 6, &in, 4, nullptr, 0, nullptr, nullptr); }, 6},
        {"FormatSizeBeforeKind",
         [&] { return QORFSD_DeviceIoControl(readValue_, 6, &in, 4, nullptr, 0, nullptr, nullptr); }, 87},
        {"FormatOnAFileHandle",
         [&] { return QORFSD_DeviceIoControl(readValue_, 0x00079C14, nullptr, 0, nullptr, 0, nullptr, nullptr); }, 6},
        {"FormatWithHandlesOpen",
         [&] { return QORFSD_DeviceIoControl(v, 6, nullptr, 0, nullptr, 0, nullptr, nullptr); }, 32},
        {"ReclaimStatusHandleBeforeInput",
         [&] { return QORFSD_DeviceIoControl(0, 0x00093F8C, nullptr, 0, &out, 4, &returned, nullptr); }, 6},
        {"ReclaimStatusOutputSizeBeforeSelector",
         [&] {
             in = 2;
             // The selector is set inside the lambda because the rows share this one variable by
             // reference; a value set while the table was built would be overwritten by a later
             // row. The output is given as 3 bytes, one short of a DWORD.
             return QORFSD_DeviceIoControl(v, 0x00093F8C, &in, 4, &out, 3, &returned, nullptr);
         },
         87},
        {"ReclaimStatusSelector",
         [&] {
             in = 2;
             // Both sizes are right this time, which leaves the selector 2 as the only thing to
             // refuse.
             return QORFSD_DeviceIoControl(v, 0x00093F8C, &in, 4, &out, 4, &returned, nullptr);
         },
         87},
        {"ReclaimStatusVolumeSelectorOnAFile",
         [&] {
             in = 0;
             // Selector 0 with correct sizes on a file value: what is left to refuse is the kind
             // of handle, hence 6 and not 87.
             return QORFSD_DeviceIoControl(readValue_, 0x00093F8C, &in, 4, &out, 4, &returned, nullptr);
         },
         6},
        {"ReclaimNowOnAFile",
         [&] { return QORFSD_DeviceIoControl(readValue_, 0x00093F90, nullptr, 0, nullptr, 0, nullptr, nullptr); }, 6},
        {"StatisticsHandleBeforeSize",
         [&] { return QORFSD_DeviceIoControl(0, 0x00093F94, nullptr, 0, stats, 47, &returned, nullptr); }, 6},
        {"StatisticsOnAFile",
         [&] { return QORFSD_DeviceIoControl(readValue_, 0x00093F94, nullptr, 0, stats, 48, &returned, nullptr); }, 6},
        {"StatisticsShort",
         [&] { return QORFSD_DeviceIoControl(v, 0x00093F94, nullptr, 0, stats, 47, &returned, nullptr); }, 87},
        {"StatisticsLong",
         [&] { return QORFSD_DeviceIoControl(v, 0x00093F94, nullptr, 0, stats, 49, &returned, nullptr); }, 87},
        {"PassThroughHandleBeforeInput",
         [&] { return QORFSD_DeviceIoControl(0, 0x01013F88, &op, 4, nullptr, 0, nullptr, nullptr); }, 6},
        {"PassThroughInputBeforeKind",
         [&] { return QORFSD_DeviceIoControl(readValue_, 0x01013F88, &op, 4, nullptr, 0, nullptr, nullptr); }, 87},
        {"PassThroughOnAFile",
         [&] { return QORFSD_DeviceIoControl(readValue_, 0x01013F88, &op, sizeof(op), nullptr, 0, nullptr, nullptr); },
         6},
        {"PassThroughOperation3",
         [&] {
             // The record has its full size and the handle is the volume, so the 87 comes from the
             // operation number alone; the next row does the same with 11.
             FlashOperationInput bad{3, 0, 0, nullptr};
             return QORFSD_DeviceIoControl(v, 0x01013F88, &bad, sizeof(bad), nullptr, 0, nullptr, nullptr);
         },
         87},
        {"PassThroughOperation11",
         [&] {
             FlashOperationInput bad{11, 0, 0, nullptr};
             return QORFSD_DeviceIoControl(v, 0x01013F88, &bad, sizeof(bad), nullptr, 0, nullptr, nullptr);
         },
         87},
        {"PassThroughValueOutput",
         [&] {
             // The output is declared as 2 bytes, shorter than the DWORD behind it, and must be
             // refused instead of being filled in part.
             FlashOperationInput q{10, 0, 0, nullptr};
             return QORFSD_DeviceIoControl(v, 0x01013F88, &q, sizeof(q), &out, 2, &returned, nullptr);
         },
         87},
        {"PassThroughOutsideTheRegion",
         [&] {
             // The offset is 327680 - 2 = 327678, and four bytes from there end at 327682. The
             // start is still inside and only the end runs over, so a check of the offset alone
             // would let it pass.
             FlashOperationInput r{KFLASH_OP_READ, 10 * 32 * 1024 - 2, 4, buffer_};
             return QORFSD_DeviceIoControl(v, 0x01013F88, &r, sizeof(r), nullptr, 0, nullptr, nullptr);
         },
         87},
        {"PassThroughLengthWraps",
         [&] {
             // In 32 bits 16 + 0xFFFFFFF8 wraps to 8, which looks like an end well inside the
             // region. The row holds only if the bounds check does not trust that sum.
             FlashOperationInput r{KFLASH_OP_READ, 16, 0xFFFFFFF8u, buffer_};
             return QORFSD_DeviceIoControl(v, 0x01013F88, &r, sizeof(r), nullptr, 0, nullptr, nullptr);
         },
         87},
        {"PowerFailInput",
         [&] { return QORFSD_DeviceIoControl(0, 0x00093F9C, &in, 4, nullptr, 0, nullptr, nullptr); }, 87},
    });
}

TEST_F(CheckOrder, WrongKindsClosedAndForgedHandlesGet6) {
    // Real, readable memory with a fixed pattern: a call that looks into it finds bytes and no
    // fault, so it has to notice that they are not a handle.
    std::vector<uint8_t> forged(256, 0x5A);
    // Four ways to be wrong: a live object of another kind, memory that never was a handle, a
    // small number that is no usable address, and the volume's own handle number in place of its
    // value.
    const PFILE values[] = {PFILE(vol_), PFILE(forged.data()), PFILE(0x10), PFILE(uintptr_t(Volume()->handle))};
    for (PFILE f : values) {
        SCOPED_TRACE(f);
        uint8_t b[4];
        DWORD n = 0;
        // The buffer, count and count pointer are all valid, so the handle is the only possible
        // reason for the 6.
        EXPECT_FALSE(QORFSD_ReadFile(f, b, 4, &n, nullptr));
        EXPECT_EQ(GetLastError(), 6u);
        EXPECT_FALSE(QORFSD_WriteFile(f, b, 4, &n, nullptr));
        EXPECT_EQ(GetLastError(), 6u);
        EXPECT_EQ(QORFSD_GetFileSize(f, nullptr), 0xFFFFFFFFu);
        EXPECT_EQ(GetLastError(), 6u);
        FILETIME t;
        EXPECT_FALSE(QORFSD_GetFileTime(f, &t, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), 6u);
        // The same value is now cast to a search, so the search entries must reject wrong kinds as
        // the file entries do.
        EXPECT_FALSE(QORFSD_FindNextFileW(PSEARCH(f), nullptr));
        EXPECT_EQ(GetLastError(), 6u);
        EXPECT_FALSE(QORFSD_FindClose(PSEARCH(f)));
        EXPECT_EQ(GetLastError(), 6u);
        // The volume value is left out because it is the right kind for some of these calls: with
        // it the attributes of \file would be found, and the format would give 32 for the open
        // handles instead of 6.
        if (f != PFILE(vol_)) {
            EXPECT_FALSE(QORFSD_CloseFile(f));
            EXPECT_EQ(GetLastError(), 6u);
            EXPECT_FALSE(QORFSD_DeviceIoControl(f, 6, nullptr, 0, nullptr, 0, nullptr, nullptr));
            EXPECT_EQ(GetLastError(), 6u);
            EXPECT_EQ(QORFSD_GetFileAttributesW(PVOLUME(f), u"\\file"), 0xFFFFFFFFu);
            EXPECT_EQ(GetLastError(), 6u);
        }
    }
    // A handle closed through the storage manager is gone for QORFSD too.
    const PFILE closed = readValue_;
    // The value was copied before this close, so what follows uses a number that was valid a
    // moment ago.
    ASSERT_TRUE(CloseHandle(reader_));
    // Keeps TearDown from closing the old handle a second time and serves as the invalid handle
    // for the ReadFile at the end.
    reader_ = INVALID_HANDLE_VALUE;
    uint8_t b[4];
    EXPECT_FALSE(QORFSD_ReadFile(closed, b, 4, &n_, nullptr));
    EXPECT_EQ(GetLastError(), 6u);
    // Closing again must be refused as well, not treated as a harmless repeat.
    EXPECT_FALSE(QORFSD_CloseFile(closed));
    EXPECT_EQ(GetLastError(), 6u);

    // The same through the application's calls.
    HANDLE volume = OpenVolume();
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    // A volume handle is open and valid but not a file, so reading through it gives 6, as with the
    // direct call above.
    EXPECT_FALSE(ReadFile(volume, b, 4, &n_, nullptr));
    EXPECT_EQ(GetLastError(), 6u);
    // The reverse case: writer_ is a live file handle, and a format sent through it is refused for
    // its kind.
    EXPECT_FALSE(DeviceIoControl(writer_, 6, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_TRUE(CloseHandle(volume));
    EXPECT_FALSE(ReadFile(reader_, b, 4, &n_, nullptr));
    EXPECT_EQ(GetLastError(), 6u);
}

}  // namespace
