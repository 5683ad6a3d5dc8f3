// The sharing rules between handles, the handle checks, and the open by
// disposition code.
#include <cstring>

#include "engine_fixture.h"
#include "object_header.h"

namespace {

// Access classes and the code that opens an existing file with each.
const BYTE kAccessOpen[4] = {2, 8, 3, 13};  // read, write, read and write, none
// Indexed by access class, in the same order as the access field of an open file record: 0 read, 1
// write, 2 both, 3 none. The codes above open without creating or truncating, so the file survives
// every round.
const char* const kAccessName[4] = {"R", "W", "RW", "None"};
const char* const kShareName[4] = {"Both", "Excl", "ShareR", "ShareW"};

// What each class touches and each share code lets others touch: bit 0
// read, bit 1 write.
unsigned AccessSet(int access) { return access == 0 ? 1u : access == 1 ? 2u : access == 2 ? 3u : 0u; }
// The share codes are not bit masks themselves: 0 shares both and gives 3, 1 is exclusive and
// gives 0, 2 shares reading and gives 1, 3 shares writing and gives 2.
unsigned ShareSet(int share) { return share == 0 ? 3u : share == 1 ? 0u : share == 2 ? 1u : 2u; }

class Sharing : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        FormatVolume();
        MakeFile(u"\\f", Pattern(50, 1));
    }
};

// Every existing open (4 access x 4 share) against every new one: the new
// open is allowed exactly when each side's access is within what the other
// shares.
TEST_F(Sharing, EveryPairOfOpensFollowsTheRule) {
    // 4 * 4 * 4 * 4 = 256 pairs, each starting with no handle open.
    for (int a1 = 0; a1 < 4; a1++)
        for (int s1 = 0; s1 < 4; s1++)
            for (int a2 = 0; a2 < 4; a2++)
                for (int s2 = 0; s2 < 4; s2++) {
                    SCOPED_TRACE(std::string("existing ") + kAccessName[a1] + "/" + kShareName[s1] +
                                 ", new " + kAccessName[a2] + "/" + kShareName[s2]);
                    OpenFileRecord* first = nullptr;
                    ASSERT_EQ(OpenFile(u"\\f", kAccessOpen[a1], &first, BYTE(s1)), STATUS_OPENED_EXISTING);
                    // The test runs both ways. Existing R/ShareR against new W/Both: the new
                    // access 2 is outside the share set 1, so it is refused. A handle with no
                    // access fits every share mode, yet its own share mode still counts: None/Excl
                    // keeps out a reader.
                    bool allowed = (AccessSet(a2) & ~ShareSet(s1)) == 0 &&
                                   (AccessSet(a1) & ~ShareSet(s2)) == 0;
                    OpenFileRecord* second = nullptr;
                    FsStatus status = OpenFile(u"\\f", kAccessOpen[a2], &second, BYTE(s2));
                    EXPECT_EQ(status, allowed ? STATUS_OPENED_EXISTING : STATUS_SHARING_VIOLATION);
                    // Closed whatever the expected result was, so that one wrong round can't upset
                    // the rounds after it.
                    if (second != nullptr) {
                        EXPECT_EQ(CloseOpenFile(ctx(), second), STATUS_SUCCESS);
                    }
                    // The pointer must agree with the status: a refused open leaves it null, and
                    // an allowed one sets it.
                    EXPECT_EQ(status == STATUS_SHARING_VIOLATION, second == nullptr);
                    ASSERT_EQ(CloseOpenFile(ctx(), first), STATUS_SUCCESS);
                    // A handle still counted here would take part in the sharing check of the next
                    // pair.
                    ASSERT_EQ(meta()->openCount, 0u);
                }
}

TEST_F(Sharing, TwoReadersSharingReadKeepOutAWriter) {
    OpenFileRecord *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 2, &a, SHARE_READ), STATUS_OPENED_EXISTING);
    ASSERT_EQ(OpenFile(u"\\f", 2, &b, SHARE_READ), STATUS_OPENED_EXISTING);
    // The writer itself shares everything; it is refused because the two readers share reading
    // only.
    EXPECT_EQ(OpenFile(u"\\f", 8, &c, SHARE_READ_WRITE), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(meta()->openCount, 2u);
    // With a file id and no record the check asks about a newcomer: may one more handle have this
    // access, given those already open? Another reader may, a writer may not.
    EXPECT_EQ(CheckOpenSharing(ctx(), &a->file, nullptr, SHARING_T_READ, SHARING_NEW_ACCESS),
              STATUS_SUCCESS);
    EXPECT_EQ(CheckOpenSharing(ctx(), &a->file, nullptr, SHARING_T_WRITE, SHARING_NEW_ACCESS),
              STATUS_SHARING_VIOLATION);
    ASSERT_EQ(CloseOpenFile(ctx(), a), STATUS_SUCCESS);
    ASSERT_EQ(CloseOpenFile(ctx(), b), STATUS_SUCCESS);
    // The id is looked up again by path, since the record that held it has been closed and must
    // not be read.
    ObjectId f;
    ASSERT_EQ(PathToObject(ctx(), u"\\f", nullptr, &f), STATUS_SUCCESS);
    // With no handle left the answer is a status of its own and not success, so a caller can tell
    // "nobody has it open" from "everybody allows it".
    EXPECT_EQ(CheckOpenSharing(ctx(), &f, nullptr, SHARING_T_WRITE, SHARING_NEW_ACCESS), STATUS_NOT_OPEN);
}

// Each handle operation against each access class of the handle.
TEST_F(Sharing, HandleOperationsNeedTheirAccess) {
    // The file is not made anew between rounds. The first class that may write extends it from 50
    // to 54 bytes, and the next one overwrites the same four bytes.
    for (int access = 0; access < 4; access++) {
        SCOPED_TRACE(kAccessName[access]);
        OpenFileRecord* r = nullptr;
        ASSERT_EQ(OpenFile(u"\\f", kAccessOpen[access], &r), STATUS_OPENED_EXISTING);
        const bool reads = access == 0 || access == 2;
        const bool writes = access == 1 || access == 2;
        BYTE buffer[8];
        DWORD count = sizeof(buffer);
        EXPECT_EQ(ReadOpenFile(ctx(), buffer, r, &count, OPEN_FILE_SLOT),
                  reads ? STATUS_SUCCESS : STATUS_BAD_HANDLE);
        DWORD at = 0;
        // Seeking needs no access right, so it works even for the class that can neither read nor
        // write. 50 is the size of the file made in SetUp.
        EXPECT_EQ(SeekOpenFile(ctx(), r, 50, SEEK_FROM_BEGIN, OPEN_FILE_SLOT, &at), STATUS_SUCCESS);
        count = 4;
        EXPECT_EQ(WriteOpenFile(ctx(), r, "abcd", &count, OPEN_FILE_SLOT),
                  writes ? STATUS_SUCCESS : STATUS_BAD_HANDLE);
        DWORD size = 0;
        EXPECT_EQ(SetOpenFileEnd(ctx(), r, &size, OPEN_FILE_SLOT), writes ? STATUS_SUCCESS : STATUS_BAD_HANDLE);
        // Here a record is given and no file id: the check looks at the handle's own access.
        // Asking for both read and write passes for class 2 only; a handle with half of it is
        // refused.
        EXPECT_EQ(CheckOpenSharing(ctx(), nullptr, r, SHARING_T_READ_WRITE, SHARING_NEW_SHARE),
                  access == 2 ? STATUS_SUCCESS : STATUS_BAD_HANDLE);
        EXPECT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    }
}

// A closed handle's record is gone: every operation refuses it without
// reading it (the sanitizer would see a read of freed memory).
TEST_F(Sharing, AClosedRecordIsABadHandleForEveryOperation) {
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    BYTE buffer[8];
    DWORD count = sizeof(buffer), size = 0;
    EXPECT_EQ(ReadOpenFile(ctx(), buffer, r, &count, OPEN_FILE_SLOT), STATUS_BAD_HANDLE);
    count = 4;
    EXPECT_EQ(WriteOpenFile(ctx(), r, "abcd", &count, OPEN_FILE_SLOT), STATUS_BAD_HANDLE);
    EXPECT_EQ(SeekOpenFile(ctx(), r, 0, SEEK_FROM_BEGIN, OPEN_FILE_SLOT, nullptr), STATUS_BAD_HANDLE);
    EXPECT_EQ(SetOpenFileEnd(ctx(), r, &size, OPEN_FILE_SLOT), STATUS_BAD_HANDLE);
    // Even a request for no access at all is refused, so the record is looked up before the
    // requested access matters.
    EXPECT_EQ(CheckOpenSharing(ctx(), nullptr, r, SHARING_T_NONE, SHARING_NEW_SHARE), STATUS_BAD_HANDLE);
    EXPECT_EQ(CloseOpenFile(ctx(), r), STATUS_BAD_HANDLE);
    // A null record gets the same status as a closed one, and no crash.
    EXPECT_EQ(CloseOpenFile(ctx(), nullptr), STATUS_BAD_HANDLE);
}

TEST_F(Sharing, OtherSlotTypesAreRefused) {
    OpenFileRecord* r = nullptr;
    // Opened for both reading and writing, so that the slot type is the only reason left for a
    // refusal.
    ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
    BYTE buffer[8];
    DWORD count = sizeof(buffer), size = 0;
    for (BYTE slot : {BYTE(0), BYTE(2), BYTE(6), BYTE(255)}) {
        EXPECT_EQ(ReadOpenFile(ctx(), buffer, r, &count, slot), STATUS_BAD_SLOT_TYPE);
        EXPECT_EQ(WriteOpenFile(ctx(), r, buffer, &count, slot), STATUS_BAD_SLOT_TYPE);
        EXPECT_EQ(SeekOpenFile(ctx(), r, 0, SEEK_FROM_BEGIN, slot, nullptr), STATUS_BAD_SLOT_TYPE);
        EXPECT_EQ(SetOpenFileEnd(ctx(), r, &size, slot), STATUS_BAD_SLOT_TYPE);
    }
    // The refused calls did the handle no harm: it is still valid and closes normally.
    EXPECT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

// ---- Open by disposition code --------------------------------------------------

struct Disposition {
    BYTE code;
    bool present;
    FsStatus status;
    // The class numbers are those of kAccessName. Where the open fails there is no handle to
    // check, and the 0 in the row is not looked at.
    BYTE access;  // of the new handle
    DWORD size;   // of the file afterwards (the present file holds 100 bytes)
};

// For an open, plain success means that the file was created, and the other good status that it
// was already there. The test treats both as opened.
constexpr FsStatus kNew = STATUS_SUCCESS;
constexpr FsStatus kOld = STATUS_OPENED_EXISTING;
constexpr FsStatus kAbsent = STATUS_FILE_NOT_FOUND;
constexpr FsStatus kExists = STATUS_ALREADY_EXISTS;

// Each code appears twice, once per state of the file. Codes 0, 6, 10 and 11 only create; 2, 3, 8
// and 13 only open what exists; 4 and 7 do either and keep the 100 bytes; 1, 5, 9 and 12 do either
// and cut a present file to 0. Within each group the codes differ in the access they give.
const Disposition kDispositions[] = {
    {0, false, kNew, 2, 0},     {0, true, kExists, 0, 100},
    {1, false, kNew, 2, 0},     {1, true, kOld, 2, 0},
    {2, false, kAbsent, 0, 0},  {2, true, kOld, 0, 100},
    {3, false, kAbsent, 0, 0},  {3, true, kOld, 2, 100},
    {4, false, kNew, 2, 0},     {4, true, kOld, 2, 100},
    {5, false, kNew, 1, 0},     {5, true, kOld, 1, 0},
    {6, false, kNew, 1, 0},     {6, true, kExists, 0, 100},
    {7, false, kNew, 1, 0},     {7, true, kOld, 1, 100},
    {8, false, kAbsent, 0, 0},  {8, true, kOld, 1, 100},
    {9, false, kNew, 0, 0},     {9, true, kOld, 0, 0},
    {10, false, kNew, 0, 0},    {10, true, kExists, 0, 100},
    {11, false, kNew, 3, 0},    {11, true, kExists, 0, 100},
    {12, false, kNew, 3, 0},    {12, true, kOld, 3, 0},
    {13, false, kAbsent, 0, 0}, {13, true, kOld, 3, 100},
};

class OpenByCode : public EngineTest, public ::testing::WithParamInterface<Disposition> {};

TEST_P(OpenByCode, GivesItsStatusAccessAndSize) {
    const Disposition& d = GetParam();
    FormatVolume();
    OpenRequest dir = Request(0, SHARE_READ_WRITE, 0x10);
    dir.objectType = OBJECT_TYPE_DIRECTORY;
    // A directory is created through the same call but yields no handle, so the record pointer may
    // be null.
    ASSERT_EQ(OpenObject(ctx(), u"\\d", nullptr, &dir), STATUS_SUCCESS);
    // When the file is to be absent, another one takes its place, so the lookup has to reject a
    // neighbour and not just find an empty directory.
    if (d.present) MakeFile(u"\\d\\f", Pattern(100, 3));
    else MakeFile(u"\\d\\other", Pattern(1, 3));
    OpenRequest q = Request(d.code, SHARE_READ_WRITE, 0x21);
    OpenFileRecord* r = nullptr;
    FsStatus status = OpenObject(ctx(), u"\\d\\f", &r, &q);
    EXPECT_EQ(status, d.status);
    const bool opened = status == kNew || status == kOld;
    EXPECT_EQ(r != nullptr, opened);
    if (opened) {
        EXPECT_EQ(r->access, d.access);
        EXPECT_EQ(r->size, d.size);
        ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    }
    EXPECT_EQ(meta()->openCount, 0u);
    // A refused open must not create the file, nor may it remove one that was there.
    EXPECT_EQ(Exists(u"\\d\\f"), d.present || opened);
    // Closes and opens the volume again, so that what follows is read back from flash and not from
    // the state in memory.
    Reopen();
    const Bytes old = Pattern(100, 3);
    if (d.present || opened) {
        // The size in the row says how much of the old content is left: all 100 bytes, or none for
        // a file that was truncated or newly made.
        EXPECT_EQ(Content(u"\\d\\f"), Bytes(old.begin(), old.begin() + d.size));
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, OpenByCode, ::testing::ValuesIn(kDispositions),
                         [](const ::testing::TestParamInfo<Disposition>& info) {
                             return "Code" + std::to_string(info.param.code) +
                                    (info.param.present ? "Present" : "Absent");
                         });

class Opening : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        FormatVolume();
        MakeFile(u"\\f", Pattern(100, 1));
    }
};

TEST_F(Opening, CreateAlwaysOnAnOpenFileIsASharingViolationAndKeepsIt) {
    OpenFileRecord* reader = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 2, &reader, SHARE_READ), STATUS_OPENED_EXISTING);
    // These are the four codes that truncate. Code 9 asks only to read and the reader shares
    // reading, yet it is refused: cutting the file would take the data from under the open handle.
    for (BYTE code : {BYTE(1), BYTE(5), BYTE(9), BYTE(12)}) {
        SCOPED_TRACE(int(code));
        OpenFileRecord* r = nullptr;
        EXPECT_EQ(OpenFile(u"\\f", code, &r), STATUS_SHARING_VIOLATION);
        EXPECT_EQ(r, nullptr);
    }
    ASSERT_EQ(CloseOpenFile(ctx(), reader), STATUS_SUCCESS);
    // The refusal has to come before the truncation, so all 100 bytes are still there.
    EXPECT_EQ(Content(u"\\f"), Pattern(100, 1));
}

TEST_F(Opening, CreateAlwaysTakesTheRequestsAttributes) {
    OpenRequest q = Request(1, SHARE_READ_WRITE, 0x02);
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenObject(ctx(), u"\\f", &r, &q), STATUS_OPENED_EXISTING);
    DWORD attributes = 0;
    EXPECT_EQ(ReadAttributes(ctx(), &attributes, &r->file), STATUS_SUCCESS);
    // An exact match: the attributes of the request replace the old ones and are not merged with
    // them.
    EXPECT_EQ(attributes, 0x02u);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

TEST_F(Opening, PathsThatNameNothingOpenable) {
    OpenFileRecord* r = nullptr;
    // The parent directory is missing; in the next line the parent exists but is a file. Both
    // count as a path not found, even for a code that creates.
    EXPECT_EQ(OpenFile(u"\\missing\\f", 0, &r), STATUS_PATH_NOT_FOUND);
    EXPECT_EQ(OpenFile(u"\\f\\g", 0, &r), STATUS_PATH_NOT_FOUND);
    // A trailing backslash leaves no file name to create.
    EXPECT_EQ(OpenFile(u"\\g\\", 0, &r), STATUS_NOT_A_DIRECTORY);
    // Codes end at 13, so 14 is the first invalid one; it is refused although the file exists.
    EXPECT_EQ(OpenFile(u"\\f", 14, &r), STATUS_INVALID_ARGUMENT);
    OpenRequest q = Request(0);
    EXPECT_EQ(OpenObject(ctx(), nullptr, &r, &q), STATUS_MISSING_PATH);
    EXPECT_EQ(OpenObject(ctx(), u"\\g", nullptr, &q), STATUS_NO_HANDLE_POINTER);
    EXPECT_EQ(OpenObject(nullptr, u"\\g", &r, &q), STATUS_INVALID_ARGUMENT);
    // A type that is neither file nor directory is refused before anything is created.
    q.objectType = 2;
    EXPECT_EQ(OpenObject(ctx(), u"\\g", &r, &q), STATUS_INVALID_ARGUMENT);
    // None of the refusals may leave an open file counted.
    EXPECT_EQ(meta()->openCount, 0u);
}

TEST_F(Opening, DirectoriesAreCreatedOnceAndNeverOpenedAsFiles) {
    OpenRequest dir = Request(0, SHARE_READ_WRITE, 0x10);
    dir.objectType = OBJECT_TYPE_DIRECTORY;
    EXPECT_EQ(OpenObject(ctx(), u"\\d", nullptr, &dir), STATUS_SUCCESS);
    // Repeating the request reports the existing directory, while the next line names a file and
    // gets a type error instead. A caller can thus tell the two collisions apart.
    EXPECT_EQ(OpenObject(ctx(), u"\\d", nullptr, &dir), STATUS_ALREADY_EXISTS);
    EXPECT_EQ(OpenObject(ctx(), u"\\f", nullptr, &dir), STATUS_BAD_OBJECT_TYPE);
    EXPECT_EQ(OpenObject(ctx(), u"", nullptr, &dir), STATUS_NOT_A_DIRECTORY);
    OpenFileRecord* r = nullptr;
    EXPECT_EQ(OpenFile(u"\\d", 2, &r), STATUS_BAD_OBJECT_TYPE);
    EXPECT_EQ(r, nullptr);
    // The directory still works after the refused requests, and both it and the file in it survive
    // the reopening.
    MakeFile(u"\\d\\inner", Pattern(10, 4));
    Reopen();
    EXPECT_EQ(Content(u"\\d\\inner"), Pattern(10, 4));
}

TEST_F(Opening, TheOpenFileLimitHoldsAndZeroMeansNone) {
    // The limit is changed with the volume closed and is in force once it is opened again. The
    // file from SetUp is still there after Open(false).
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    settings_.MaxOpenFiles = 3;
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    std::vector<OpenFileRecord*> records(3, nullptr);
    // By reference, so that each handle lands in the vector and can be closed later.
    for (auto& r : records) ASSERT_EQ(OpenFile(u"\\f", 2, &r), STATUS_OPENED_EXISTING);
    OpenFileRecord* extra = nullptr;
    EXPECT_EQ(OpenFile(u"\\f", 2, &extra), STATUS_TOO_MANY_OPEN_FILES);
    // The limit must be checked before the file is created; otherwise the failed open would leave
    // an empty file behind, which the next line would find.
    EXPECT_EQ(OpenFile(u"\\new", 0, &extra), STATUS_TOO_MANY_OPEN_FILES);
    EXPECT_FALSE(Exists(u"\\new"));
    for (auto r : records) ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);

    ASSERT_EQ(Close(), STATUS_SUCCESS);
    // Zero turns the limit off and doesn't mean that no file may be opened: 300 handles are open
    // at once below.
    settings_.MaxOpenFiles = 0;
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    std::vector<OpenFileRecord*> many(300, nullptr);
    for (auto& r : many) ASSERT_EQ(OpenFile(u"\\f", 2, &r), STATUS_OPENED_EXISTING);
    for (auto r : many) ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

TEST_F(Opening, AKnownPathNeedsNoSecondLookUp) {
    ObjectId parent, object;
    ASSERT_EQ(PathToObject(ctx(), u"\\f", &parent, &object), STATUS_SUCCESS);
    OpenRequest q = Request(2);
    q.existence = EXISTENCE_PRESENT;
    // The request holds pointers, not copies, so both ids must live until OpenObject has returned.
    // They belong to the same path that is passed to it.
    q.parent = &parent;
    q.object = &object;
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenObject(ctx(), u"\\f", &r, &q), STATUS_OPENED_EXISTING);
    // Reading the whole content shows that the handle belongs to the file meant by the ids handed
    // in.
    EXPECT_EQ(ReadAll(r), Pattern(100, 1));
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

}  // namespace
