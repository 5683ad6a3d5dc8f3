// The storage manager against a small fake FSD: loading and mounting, the
// routing of paths, results and last errors as the FSD set them, handles it
// never lets reach the FSD wrongly, the change queue, refusals and power
// cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include <streamdrv.h>

#include "fake_fsd.h"
#include "platform/devices.h"
#include "platform/faults.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/storage.h"

namespace {

using platform::faults::Point;
namespace storage = platform::storage;

// Made-up handle values with no device behind them. The tests only need them to be non-null and
// different, so that a mount can be traced back to the disk it was loaded for.
const HDSK kDisk = reinterpret_cast<HDSK>(uintptr_t{0xD150});
const HDSK kOtherDisk = reinterpret_cast<HDSK>(uintptr_t{0xD154});

// Each test starts with a reset platform and a newly installed fake, and TearDown resets again so
// that mounts, armed faults and handles don't carry over into the next test.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        fakefs::Install();
    }
    void TearDown() override { platform::Reset(); }

    // Synchronous by default, so the volume is already mounted when this returns. A test that
    // passes LOADFSD_ASYNCH has to call storage::DrainLoads before it can use a path.
    static BOOL Load(HDSK disk = kDisk, DWORD flags = LOADFSD_SYNCH) { return LoadFSDEx(disk, u"fakefs.dll", flags); }
    // OPEN_ALWAYS lets a test open a name that it never put in the fake's file map. Tests that
    // need the file to be there beforehand add it under its upper-case key.
    static HANDLE Open(const char16_t* path, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD disposition = OPEN_ALWAYS) {
        return CreateFileW(path, access, 0, nullptr, disposition, 0, nullptr);
    }
    // Taken before and after a group of calls: an unchanged count proves that none of them reached
    // the FSD, whatever they returned.
    static size_t Logs() { return fakefs::S().log.size(); }
};

TEST_F(StorageTest, SynchronousLoadMountsTheVolumeUnderItsName) {
    ASSERT_TRUE(Load());
    auto mounts = storage::Mounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].name, u"Fake Vol");
    EXPECT_EQ(mounts[0].dll, u"fakefs.dll");
    EXPECT_EQ(mounts[0].disk, kDisk);
    EXPECT_NE(mounts[0].handle, 0u);
    ASSERT_EQ(fakefs::S().volumes.size(), 1u);
    EXPECT_EQ(fakefs::S().volumes[0]->fullName, u"\\Fake Vol");
    // The whole log is compared, so the order counts too: the mount comes first, then the
    // registration of the change function. With no clean shutdown before it, the mount is a
    // repairing one.
    EXPECT_EQ(fakefs::S().log, (std::vector<std::string>{"mount repair", "RegisterFileSystemFunction"}));
    EXPECT_EQ(fakefs::S().attaches, 1);
    EXPECT_EQ(platform::modules::LoadCount(fakefs::kDll), 1);

    // The name is held with its leading backslash: "\Fake Vol" is 9 characters, so it needs 10
    // with the terminator. A buffer of 9 is therefore one short and must be refused rather than
    // cut off.
    WCHAR shortBuffer[9];
    EXPECT_EQ(FSDMGR_GetVolumeName(mounts[0].handle, shortBuffer, 9), -1) << "no room for the terminator";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // A handle that was never given out fails even for a plain length query, where no buffer is
    // involved.
    EXPECT_EQ(FSDMGR_GetVolumeName(mounts[0].handle + 1000, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(StorageTest, RegistrationChecksTheNameAndGivesOneVolumeEach) {
    struct Case {
        const char16_t* name;
        DWORD error;
    };
    // A missing or empty name is a bad parameter. A name holding a separator or a colon is a bad
    // name, because such a name could not stand as a single folder at the front of a path.
    for (Case c : {Case{nullptr, ERROR_INVALID_PARAMETER}, Case{u"", ERROR_INVALID_PARAMETER},
                   Case{u"a\\b", ERROR_INVALID_NAME}, Case{u"a/b", ERROR_INVALID_NAME}, Case{u"VOL1:", ERROR_INVALID_NAME}}) {
        SCOPED_TRACE(c.name == nullptr ? "null" : platform::ToUtf8(c.name));
        EXPECT_EQ(FSDMGR_RegisterVolume(kDisk, c.name, 1), 0u);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Two mounts racing for one name: exactly one has it.
    for (int round = 0; round < 20; round++) {
        // The two names differ only in case, so the check for a taken name must ignore case, and
        // checking and claiming must be one step. Otherwise both threads could find the name free
        // and the sum below would be 2.
        HVOL got[2] = {};
        std::thread a([&] { got[0] = FSDMGR_RegisterVolume(kDisk, u"Race", 1); });
        std::thread b([&] { got[1] = FSDMGR_RegisterVolume(kOtherDisk, u"RACE", 2); });
        // Both threads are joined before got is read, since each of them writes its own element
        // without a lock.
        a.join();
        b.join();
        ASSERT_EQ((got[0] != 0) + (got[1] != 0), 1) << "round " << round;
        // The winner gives the name back, or both threads would lose in the next round and the sum
        // would be 0.
        FSDMGR_DeregisterVolume(got[0] != 0 ? got[0] : got[1]);
    }
    // One disk may carry several volumes, so the handle must identify the volume and not the disk.
    HVOL first = FSDMGR_RegisterVolume(kDisk, u"One", 1), second = FSDMGR_RegisterVolume(kDisk, u"Two", 2);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    FSDMGR_DeregisterVolume(first);
    EXPECT_EQ(FSDMGR_GetVolumeName(first, nullptr, 0), -1) << "a deregistered volume is gone";
    EXPECT_EQ(FSDMGR_CreateFileHandle(first, nullptr, 5), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // Removing the first volume leaves the second intact. A null buffer asks for the length
    // without the terminator: "\Two" gives 4.
    EXPECT_EQ(FSDMGR_GetVolumeName(second, nullptr, 0), 4);
}

struct RouteCase {
    const char* label;
    const char16_t* path;
    // The complete log entry: the name of the call and the path that is left once the volume's
    // folder is taken off.
    const char* fsdSaw;  // nullptr: the FSD is not called
    DWORD attributes;
    DWORD error;  // when the attributes are INVALID_FILE_ATTRIBUTES
};

// GoogleTest finds this by its name and prints the label when a case fails, instead of the bytes
// of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.label; }

class RoutingTest : public StorageTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RoutingTest, PathReachesWhatItNames) {
    ASSERT_TRUE(Load());
    // The fake keeps its files under upper-case names, while its log keeps the path as it was
    // passed in. The cases can thus ask for a.txt, find this file and still check the exact
    // spelling that was handed on.
    fakefs::S().files[u"\\A.TXT"] = "a";
    // Drops the entries written by the mount, so that the comparisons below see only the one call
    // under test.
    fakefs::S().log.clear();
    const RouteCase& c = GetParam();
    // Cleared so that an error left by an earlier call can't pass for the expected one.
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(c.path), c.attributes);
    if (c.attributes == INVALID_FILE_ATTRIBUTES) {
        EXPECT_EQ(GetLastError(), c.error);
    }
    if (c.fsdSaw == nullptr) {
        EXPECT_TRUE(fakefs::S().log.empty());
    } else {
        EXPECT_EQ(fakefs::S().log, std::vector<std::string>{c.fsdSaw});
    }
}

// The folder's name is matched as a whole component and without regard to case: "Fake Volume" and
// "Fake" both miss "Fake Vol" and end in ERROR_PATH_NOT_FOUND. What follows the name is passed on
// unchanged, so "/fake vol/a.txt" arrives as "/a.txt". The folder itself, with or without a
// closing separator, is answered without calling the FSD.
INSTANTIATE_TEST_SUITE_P(
    Paths, RoutingTest,
    ::testing::Values(
        RouteCase{"InVolume", u"\\Fake Vol\\a.txt", "GetFileAttributesW \\a.txt", FILE_ATTRIBUTE_ARCHIVE, 0},
        RouteCase{"FolderInOtherCase", u"\\FAKE vol\\dir\\b", "GetFileAttributesW \\dir\\b", INVALID_FILE_ATTRIBUTES,
                  ERROR_FILE_NOT_FOUND},
        RouteCase{"ForwardSlashes", u"/fake vol/a.txt", "GetFileAttributesW /a.txt", FILE_ATTRIBUTE_ARCHIVE, 0},
        RouteCase{"NoLeadingSeparator", u"Fake Vol\\a.txt", "GetFileAttributesW \\a.txt", FILE_ATTRIBUTE_ARCHIVE, 0},
        RouteCase{"TheFolder", u"\\Fake Vol", nullptr, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY, 0},
        RouteCase{"TheFolderAndSeparator", u"\\fake vol\\", nullptr,
                  FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY, 0},
        RouteCase{"LongerName", u"\\Fake Volume\\a.txt", nullptr, INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        RouteCase{"ShorterName", u"\\Fake\\a.txt", nullptr, INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StorageTest, CallsReachTheEntriesAndKeepTheirResultsAndLastErrors) {
    ASSERT_TRUE(Load());
    // A successful create can still set a last error, as CreateFileW does for a file that was
    // already there. The storage manager makes its own handle after the FSD returns, and that work
    // must not overwrite the value.
    fakefs::S().createLastError = ERROR_ALREADY_EXISTS;
    SetLastError(0);
    HANDLE h = Open(u"\\Fake Vol\\Notes.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS)) << "the FSD's last error survives the handle";
    EXPECT_TRUE(fakefs::Logged("CreateFileW \\Notes.txt"));

    // An arbitrary value that no other step here sets, so finding it after a successful write
    // shows that it came through from the FSD.
    fakefs::S().writeLastError = 1234;
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(GetLastError(), 1234u);
    // The fake refuses this 13-byte write with ERROR_DISK_FULL. The size checked below is still
    // the 5 bytes of "hello", so the failed write added nothing.
    EXPECT_FALSE(WriteFile(h, "thirteen byte", 13, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);

    // The sizes are counts of 1024-byte blocks. 0x500000 blocks make 5,368,709,120 bytes, which is
    // more than 32 bits can hold, so a multiplication done in a DWORD would show up in the total.
    ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"\\Fake Vol\\", &freeToCaller, &total, &totalFree));
    EXPECT_EQ(freeToCaller.QuadPart, 0x300000ull * 1024);
    EXPECT_EQ(totalFree.QuadPart, 0x300000ull * 1024);
    EXPECT_EQ(total.QuadPart, 0x500000ull * 1024);
    CE_VOLUME_INFO info{};
    ASSERT_TRUE(CeGetVolumeInfoW(u"\\Fake Vol", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(info.dwBlockSize, 1024u);

    // Both paths lose their volume folder, each by its own spelling, and the rest keeps the case
    // it was typed in.
    ASSERT_TRUE(MoveFileW(u"\\Fake Vol\\notes.txt", u"\\fake vol\\Kept.txt"));
    EXPECT_TRUE(fakefs::Logged("MoveFileW \\notes.txt \\Kept.txt"));
    // The order of the arguments matters: the file to be replaced comes first and the one that
    // takes its place second, and the FSD must see them in that order.
    ASSERT_TRUE(DeleteAndRenameFile(u"\\Fake Vol\\d", u"\\Fake Vol\\s"));
    EXPECT_TRUE(fakefs::Logged("DeleteAndRenameFileW \\d \\s"));

    // The volume handle serves control codes only.
    HANDLE volume = CreateFileW(u"\\Fake Vol\\VOL1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    // Different codes go to the two handles, so the log entries below can't be mixed up: 6 must
    // arrive as a call on the volume and 7 as a call on the file.
    EXPECT_TRUE(DeviceIoControl(volume, 6, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(DeviceIoControl(h, 7, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(fakefs::Logged("DeviceIoControl 6 volume"));
    EXPECT_TRUE(fakefs::Logged("DeviceIoControl 7 file"));

    WIN32_FIND_DATAW fd;
    HANDLE s = FindFirstFileW(u"\\Fake Vol\\*", &fd);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fakefs::Logged("FindFirstFileW \\*"));
    // The move above left a single file, listed under its upper-case name, so the next search step
    // must end with ERROR_NO_MORE_FILES.
    EXPECT_EQ(std::u16string(fd.cFileName), u"KEPT.TXT");
    EXPECT_FALSE(FindNextFileW(s, &fd));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(s));
    EXPECT_TRUE(CloseHandle(volume));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(fakefs::Logged("CloseFile volume"));
    // The entry shows the name under which the file was opened. The move to Kept.txt while the
    // handle was open did not change the FSD's record.
    EXPECT_TRUE(fakefs::Logged("CloseFile \\NOTES.TXT"));
    // Each record that the FSD handed out for a file, volume or search has been given back by now.
    EXPECT_TRUE(fakefs::S().records.empty());
    EXPECT_FALSE(fakefs::Logged("BAD record"));
}

TEST_F(StorageTest, AnEntryTheFsdLacksIsNotSupported) {
    // The export is taken away before the load, so the volume is mounted from an FSD that has no
    // such entry. Loading must still succeed, and only the call that needs the entry fails.
    platform::modules::SetExportAbsent(fakefs::kDll, "fakefs_ReadFile", true);
    ASSERT_TRUE(Load());
    HANDLE h = Open(u"\\Fake Vol\\a");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char c;
    DWORD n;
    FILETIME t{};
    // Wrapping the calls gives them one signature. SetFilePointer reports failure through a
    // special value rather than FALSE, so its wrapper turns that into a BOOL.
    const std::vector<std::pair<const char*, std::function<BOOL()>>> calls = {
        {"ReadFile", [&] { return ReadFile(h, &c, 1, &n, nullptr); }},
        {"SetEndOfFile", [&] { return SetEndOfFile(h); }},
        {"SetFileTime", [&] { return SetFileTime(h, &t, &t, &t); }},
        {"FlushFileBuffers", [&] { return FlushFileBuffers(h); }},
        {"SetFilePointer", [&] { return BOOL(SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER); }},
        {"RemoveDirectoryW", [&] { return RemoveDirectoryW(u"\\Fake Vol\\d"); }},
        {"SetFileAttributesW", [&] { return SetFileAttributesW(u"\\Fake Vol\\a", 0); }},
    };
    for (auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Without this, the ERROR_NOT_SUPPORTED of the previous call in the list would satisfy the
        // check for the next one.
        SetLastError(0);
        EXPECT_FALSE(call());
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    }
    CloseHandle(h);
}

// Closed, forged and wrong-kind handles get ERROR_INVALID_HANDLE and never
// reach the FSD; a file's close reaches it exactly once.
TEST_F(StorageTest, BadHandlesNeverReachTheFsd) {
    ASSERT_TRUE(Load());
    fakefs::S().files[u"\\B"] = "b";
    HANDLE file = Open(u"\\Fake Vol\\a");
    HANDLE closed = Open(u"\\Fake Vol\\b");
    HANDLE volume = CreateFileW(u"\\Fake Vol\\VOL1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    WIN32_FIND_DATAW fd;
    HANDLE search = FindFirstFileW(u"\\Fake Vol\\*", &fd);
    // A live handle of the platform that belongs to no volume: the storage manager must check the
    // kind of a handle and not just whether it exists.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE h : {file, closed, volume, search}) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    // A value that no call returned. It must be looked up and refused, never used as a pointer.
    const HANDLE forged = reinterpret_cast<HANDLE>(uintptr_t{0x7770});

    char c;
    DWORD n;
    FILETIME t;
    BY_HANDLE_FILE_INFORMATION info;
    using Call = std::function<BOOL(HANDLE)>;
    const std::vector<std::pair<const char*, Call>> fileCalls = {
        {"ReadFile", [&](HANDLE h) { return ReadFile(h, &c, 1, &n, nullptr); }},
        {"WriteFile", [&](HANDLE h) { return WriteFile(h, "x", 1, &n, nullptr); }},
        {"ReadFileWithSeek", [&](HANDLE h) { return ReadFileWithSeek(h, &c, 1, &n, nullptr, 0, 0); }},
        {"GetFileSize", [&](HANDLE h) { return BOOL(GetFileSize(h, nullptr) != INVALID_FILE_SIZE); }},
        {"SetFilePointer", [&](HANDLE h) { return BOOL(SetFilePointer(h, 0, nullptr, 0) != INVALID_SET_FILE_POINTER); }},
        {"GetFileTime", [&](HANDLE h) { return GetFileTime(h, &t, &t, &t); }},
        {"GetFileInformationByHandle", [&](HANDLE h) { return GetFileInformationByHandle(h, &info); }},
        {"FlushFileBuffers", [&](HANDLE h) { return FlushFileBuffers(h); }},
    };
    const std::vector<std::pair<const char*, Call>> searchCalls = {
        {"FindNextFileW", [&](HANDLE h) { return FindNextFileW(h, &fd); }},
        {"FindClose", [&](HANDLE h) { return FindClose(h); }},
    };
    // Kept apart from fileCalls because a volume handle accepts control codes although it refuses
    // reads, writes and the other file calls.
    const Call ioControl = [&](HANDLE h) { return DeviceIoControl(h, 6, nullptr, 0, nullptr, 0, &n, nullptr); };
    struct Bad {
        const char* label;
        HANDLE h;
        // True means that the handle must be refused by that group of calls. The groups a handle
        // does serve are false and are skipped, as those calls would reach the FSD and change the
        // log count.
        bool fileCalls, searchCalls, ioControl;
    };
    const Bad bad[] = {
        {"closed", closed, true, true, true},       {"forged", forged, true, true, true},
        {"volume", volume, true, true, false},      {"search", search, true, false, true},
        {"file", file, false, true, false},         {"event", event, true, true, true},
    };
    // Taken after the handles are opened and one is closed, so those entries are already counted
    // and any growth comes from the bad calls.
    const size_t logged = Logs();
    for (const Bad& b : bad) {
        auto check = [&](const char* name, const Call& call) {
            SCOPED_TRACE(std::string(b.label) + " " + name);
            SetLastError(0);
            EXPECT_FALSE(call(b.h));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        };
        if (b.fileCalls)
            for (auto& [name, call] : fileCalls) check(name, call);
        if (b.searchCalls)
            for (auto& [name, call] : searchCalls) check(name, call);
        if (b.ioControl) check("DeviceIoControl", ioControl);
    }
    EXPECT_EQ(Logs(), logged) << "nothing reached the FSD";
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The refused calls must not have harmed the good handles: each still closes once through its
    // proper call, and a second close of the file fails without reaching the FSD.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_TRUE(FindClose(search));
    EXPECT_TRUE(CloseHandle(volume));
    CloseHandle(event);
    auto count = [](const std::string& entry) {
        return std::count(fakefs::S().log.begin(), fakefs::S().log.end(), entry);
    };
    // The file was closed twice and "closed" once more after its first close, yet the FSD must see
    // one close for each, or it would release a record that is already gone.
    EXPECT_EQ(count("CloseFile \\A"), 1);
    EXPECT_EQ(count("CloseFile \\B"), 1);
    EXPECT_EQ(count("FindClose"), 1);
    EXPECT_FALSE(fakefs::Logged("BAD record"));
    EXPECT_TRUE(fakefs::S().records.empty());
}

TEST_F(StorageTest, MovesAndReplacesAcrossVolumesAreRefused) {
    // Each mount takes the next name from this list: the first load becomes "Fake Vol" and the
    // second "Other".
    fakefs::S().names = {u"Fake Vol", u"Other"};
    ASSERT_TRUE(Load(kDisk));
    ASSERT_TRUE(Load(kOtherDisk));
    ASSERT_EQ(storage::Mounts().size(), 2u);
    fakefs::S().files[u"\\A"] = "a";
    const size_t logged = Logs();
    struct Pair {
        const char16_t* from;
        const char16_t* to;
    };
    // Volume to volume, volume to root and root to volume. The last two show that a path outside
    // any mounted volume counts as another device too.
    for (Pair p : {Pair{u"\\Fake Vol\\a", u"\\Other\\a"}, Pair{u"\\Fake Vol\\a", u"\\a"}, Pair{u"\\a", u"\\Other\\a"}}) {
        SCOPED_TRACE(platform::ToUtf8(p.from) + " -> " + platform::ToUtf8(p.to));
        EXPECT_FALSE(MoveFileW(p.from, p.to));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SAME_DEVICE));
        // The arguments are swapped because DeleteAndRenameFile takes the file to be replaced
        // first, so the data would travel the same way as in the move above.
        EXPECT_FALSE(DeleteAndRenameFile(p.to, p.from));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SAME_DEVICE));
    }
    EXPECT_EQ(Logs(), logged);
    EXPECT_TRUE(MoveFileW(u"\\Other\\a", u"\\OTHER\\b")) << "one volume, either spelling";
}

TEST_F(StorageTest, ChangeRecordsAreQueuedAsCopies) {
    ASSERT_TRUE(Load());
    ASSERT_NE(fakefs::S().changeFunction, nullptr);
    const std::u16string to = u"\\Fake Vol\\b.txt";
    EXPECT_TRUE(fakefs::ReportChange(SHCNE_RENAMEITEM, u"\\Fake Vol\\a.txt", &to));
    // This sets the answer the FSD gets from its change function. The record is queued either way:
    // the CREATE below is answered FALSE and is still the second of the two changes taken.
    storage::SetChangeResult(FALSE);
    EXPECT_FALSE(fakefs::ReportChange(SHCNE_CREATE, u"\\Fake Vol\\c.txt", nullptr));
    // Read only after both reports have returned. The FSD's pointers need not be valid any longer
    // by then, so the queue has to own copies of the strings.
    auto changes = storage::TakeChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].size, DWORD(sizeof(FILECHANGEINFO)));
    EXPECT_EQ(changes[0].event, SHCNE_RENAMEITEM);
    EXPECT_EQ(changes[0].flags, 0x2001u);
    EXPECT_EQ(changes[0].path1, u"\\Fake Vol\\a.txt");
    EXPECT_TRUE(changes[0].hasPath2);
    EXPECT_EQ(changes[0].path2, to);
    EXPECT_EQ(changes[0].attributes, DWORD(FILE_ATTRIBUTE_ARCHIVE));
    // The two 32-bit halves differ, so a time with its halves swapped or one of them lost would
    // not match.
    EXPECT_EQ(changes[0].modified, 0x0123456789ABCDEFull);
    EXPECT_EQ(changes[0].fileSize, 77u);
    EXPECT_EQ(changes[1].event, SHCNE_CREATE);
    EXPECT_EQ(changes[1].path1, u"\\Fake Vol\\c.txt");
    EXPECT_FALSE(changes[1].hasPath2);
    // Taking the changes empties the queue, so each record is delivered once.
    EXPECT_TRUE(storage::TakeChanges().empty());
}

TEST_F(StorageTest, AsynchronousLoadMountsWhenTheQueueIsDrained) {
    ASSERT_TRUE(Load(kDisk, LOADFSD_ASYNCH));
    // An accepted asynchronous load only means that the request is queued: the module is attached,
    // but until the queue is drained there is no volume and the FSD has not been asked to mount.
    EXPECT_TRUE(storage::Mounts().empty());
    EXPECT_TRUE(fakefs::S().log.empty()) << "nothing mounted yet";
    EXPECT_EQ(storage::PendingLoads(), 1u);
    EXPECT_EQ(fakefs::S().attaches, 1) << "the module is loaded at once";
    // Returns how many loads it worked through, here the single one that was pending.
    EXPECT_EQ(storage::DrainLoads(), 1u);
    EXPECT_EQ(storage::PendingLoads(), 0u);
    EXPECT_EQ(storage::Mounts().size(), 1u);
    EXPECT_EQ(fakefs::S().log, (std::vector<std::string>{"mount repair", "RegisterFileSystemFunction"}));
    HANDLE h = Open(u"\\Fake Vol\\a");
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

struct Refusal {
    const char* label;
    Point fault;      // Point::Count: none
    bool failMount;   // the FSD's mount fails on its own
    bool nameClash;   // a volume of that name is already mounted
    DWORD error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

class RefusalTest : public StorageTest, public ::testing::WithParamInterface<Refusal> {};

// A refused load leaves nothing: no mount, no load of the module (detached).
TEST_P(RefusalTest, SynchronousLoadFailsWithTheFsdError) {
    const Refusal& r = GetParam();
    // The other disk takes "Fake Vol" first. The load under test then gets "FAKE VOL", which
    // differs only in case and so clashes.
    if (r.nameClash) {
        fakefs::S().names = {u"Fake Vol", u"FAKE VOL"};
        ASSERT_TRUE(Load(kOtherDisk));
    }
    // Compared as before and after instead of with zero, because in the clash case one mount and
    // one load of the module exist already and must survive the refusal.
    const size_t mountsBefore = storage::Mounts().size();
    const int loadsBefore = platform::modules::LoadCount(fakefs::kDll);
    if (r.fault != Point::Count) platform::faults::Arm(r.fault);
    if (r.failMount) fakefs::S().failMount = ERROR_UNRECOGNIZED_MEDIA;
    SetLastError(0);
    EXPECT_FALSE(Load());
    EXPECT_EQ(GetLastError(), r.error);
    EXPECT_EQ(storage::Mounts().size(), mountsBefore);
    EXPECT_EQ(platform::modules::LoadCount(fakefs::kDll), loadsBefore);
    // The refused load detaches the module only if it was the one that brought it in. In the clash
    // case the first mount still holds it, and where the entry point itself fails no detach is
    // counted, so both expect 0.
    EXPECT_EQ(fakefs::S().detaches, loadsBefore == 0 && r.fault != Point::ThreadLibraryCalls ? 1 : 0);
}

// Only an error that the FSD's own mount sets comes through as it is. A refusal around the
// volume's registration or name ends in ERROR_NOT_READY, and a failing entry point in
// ERROR_DLL_INIT_FAILED.
INSTANTIATE_TEST_SUITE_P(
    Loads, RefusalTest,
    ::testing::Values(Refusal{"MountFails", Point::Count, true, false, ERROR_UNRECOGNIZED_MEDIA},
                      Refusal{"RegistrationRefused", Point::VolumeRegister, false, false, ERROR_NOT_READY},
                      Refusal{"NameQueryRefused", Point::VolumeName, false, false, ERROR_NOT_READY},
                      Refusal{"NameAlreadyMounted", Point::Count, false, true, ERROR_NOT_READY},
                      Refusal{"DllEntryFails", Point::ThreadLibraryCalls, false, false, ERROR_DLL_INIT_FAILED}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StorageTest, RefusedHandlesAreUndoneByTheFsd) {
    ASSERT_TRUE(Load());
    fakefs::S().files[u"\\A"] = "a";
    // Armed for two failures: the open uses up the first and the search the second, so the third
    // request for a handle succeeds.
    platform::faults::Arm(Point::FsdHandle, 0, 2);
    EXPECT_EQ(Open(u"\\Fake Vol\\a"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    WIN32_FIND_DATAW fd;
    EXPECT_EQ(FindFirstFileW(u"\\Fake Vol\\*", &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    // The FSD had already made its records when the handles were refused. The storage manager must
    // have had them closed again, or they would stay here with no handle to reach them.
    EXPECT_TRUE(fakefs::S().records.empty());
    HANDLE h = Open(u"\\Fake Vol\\a");
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the switch is spent";
    CloseHandle(h);
}

struct Cycle {
    const char* label;
    storage::PowerCycle mode;
    bool heldElsewhere;  // another load keeps the module in memory
    // The log expected from the power cycle itself, in order. A clean shutdown closes the volumes
    // before it drops the driver, while a cut goes straight to the drop.
    std::vector<std::string> hooks;
    // The first entry logged by the next load: it shows whether the volume was left in order or
    // needs repair.
    const char* nextMount;
};

void PrintTo(const Cycle& c, std::ostream* os) { *os << c.label; }

class PowerCycleTest : public StorageTest, public ::testing::WithParamInterface<Cycle> {};

TEST_P(PowerCycleTest, DropsMountsAndHandlesThenBootsAgain) {
    const Cycle& c = GetParam();
    // A second load of the module, so that its count stays above zero when the volume's own load
    // is dropped.
    HMODULE held = c.heldElsewhere ? LoadLibraryW(fakefs::kDll) : nullptr;
    ASSERT_TRUE(Load());
    HANDLE file = Open(u"\\Fake Vol\\a");
    WIN32_FIND_DATAW fd;
    HANDLE search = FindFirstFileW(u"\\Fake Vol\\*", &fd);
    HANDLE volume = CreateFileW(u"\\Fake Vol\\VOL1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    for (HANDLE h : {file, search, volume}) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    fakefs::S().log.clear();

    storage::CyclePower(c.mode);
    EXPECT_EQ(fakefs::S().log, c.hooks);
    EXPECT_TRUE(fakefs::S().records.empty()) << "the driver record dropped its memory";
    EXPECT_TRUE(storage::Mounts().empty());
    EXPECT_EQ(fakefs::S().detaches, 1);
    // A module held elsewhere is detached and attached again within the cycle, which makes 2
    // attaches with its load count still 1. Otherwise it goes away entirely and the count falls to
    // 0.
    EXPECT_EQ(fakefs::S().attaches, c.heldElsewhere ? 2 : 1);
    EXPECT_EQ(platform::modules::LoadCount(fakefs::kDll), c.heldElsewhere ? 1 : 0);
    DWORD n;
    char ch;
    EXPECT_FALSE(ReadFile(file, &ch, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_FALSE(FindClose(search));
    EXPECT_FALSE(CloseHandle(volume));
    EXPECT_EQ(fakefs::S().log, c.hooks) << "the old handles never reach the FSD";

    fakefs::S().log.clear();
    ASSERT_TRUE(Load());
    EXPECT_EQ(fakefs::S().log.front(), c.nextMount);
    // Two either way: the held module had its second attach during the cycle and this load only
    // raises its count, while the other one is attached afresh here.
    EXPECT_EQ(fakefs::S().attaches, 2);
    EXPECT_EQ(storage::Mounts().size(), 1u);
    HANDLE again = Open(u"\\Fake Vol\\a");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    if (held != nullptr) FreeLibrary(held);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PowerCycleTest,
    ::testing::Values(Cycle{"Cut", storage::PowerCycle::Cut, false, {"dropDriver"}, "mount repair"},
                      Cycle{"CleanShutdown", storage::PowerCycle::CleanShutdown, false,
                            {"closeVolumes", "dropDriver"}, "mount clean"},
                      Cycle{"CutWhileLoadedElsewhere", storage::PowerCycle::Cut, true, {"dropDriver"},
                            "mount repair"}),
    [](const auto& info) { return std::string(info.param.label); });

// A block driver's device is opened as a disk as it is activated, asked for
// its information and name, and told to load its FSD with its own handle.
struct Disk {
    // Codes in the order in which they arrived, including those that FdkIoControl went on to
    // refuse.
    std::vector<DWORD> codes;
    // The disk handle passed in with code 15. It stays null if the driver was never told to load
    // its FSD.
    HANDLE loadedWith = nullptr;
} g_disk;

// The values only have to be non-zero, because a stream driver's Init or Open reports failure by
// returning zero.
DWORD_PTR FdkInit(LPCWSTR, LPCVOID) { return 0x51; }
BOOL FdkDeinit(DWORD_PTR) { return TRUE; }
DWORD_PTR FdkOpen(DWORD_PTR, DWORD, DWORD) { return 0x52; }
BOOL FdkClose(DWORD_PTR) { return TRUE; }
BOOL FdkIoControl(DWORD_PTR, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD) {
    g_disk.codes.push_back(code);
    // Code 9 succeeds only with room for at least 10 bytes of output. The buffer is left
    // unwritten.
    if (code == 9 && (out == nullptr || outSize < 10)) return FALSE;
    if (code != 15) return TRUE;
    if (in == nullptr || inSize < sizeof(HANDLE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The input is a plain byte buffer, so the handle is copied out instead of being read through
    // a cast that would assume its alignment.
    std::memcpy(&g_disk.loadedWith, in, sizeof(HANDLE));
    // The load runs inside the control call and is synchronous, so the volume is mounted before
    // the driver's activation returns.
    return LoadFSDEx(g_disk.loadedWith, u"fakefs.dll", LOADFSD_SYNCH);
}

class BlockDeviceTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // g_disk outlives the tests, so it is cleared by hand. The driver is registered after the
        // base SetUp, because that one resets the platform.
        g_disk = Disk{};
        using platform::modules::Proc;
        platform::modules::Register(u"Fakedisk.dll", {{"FDK_Init", Proc(FdkInit)}, {"FDK_Deinit", Proc(FdkDeinit)},
                                                      {"FDK_Open", Proc(FdkOpen)}, {"FDK_Close", Proc(FdkClose)},
                                                      {"FDK_IOControl", Proc(FdkIoControl)}});
    }
    void Key(const std::u16string& name, DWORD type, const std::u16string& iClass) {
        HKEY key;
        std::u16string path = u"Drivers\\BuiltIn\\" + name;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        auto set = [&](const char16_t* value, DWORD t, const std::u16string& s) {
            // The size is in bytes and counts the terminator: 2 for each UTF-16 unit, plus one
            // unit. For a REG_MULTI_SZ whose last string already ends in its own null, that extra
            // unit is the empty string that closes the list.
            RegSetValueExW(key, value, 0, t, reinterpret_cast<const BYTE*>(s.c_str()), DWORD((s.size() + 1) * 2));
        };
        set(u"Dll", REG_SZ, u"Fakedisk.dll");
        set(u"Prefix", REG_SZ, u"FDK");
        // An empty class leaves the value out altogether, which is not the same as storing an
        // empty string.
        if (!iClass.empty()) set(u"IClass", type, iClass);
        RegCloseKey(key);
    }
};

TEST_F(BlockDeviceTest, ABlockDriverIsMountedAsItIsActivated) {
    // The matching class comes second and carries a "=Block device" suffix, so the search must go
    // past the first entry and compare only the part before the equals sign. The nulls are
    // appended one by one because a literal converted to a string would end at the first of them.
    std::u16string classes = u"{00000000-1111-2222-3333-444444444444}";
    classes += u'\0';
    classes += u"{a4e7edda-e575-4252-9d6b-4195d48bb865}=Block device";
    classes += u'\0';
    Key(u"Disk", REG_MULTI_SZ, classes);
    HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Disk", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    // The exact sequence matters: the request to load the FSD comes last, once the other two have
    // been answered.
    EXPECT_EQ(g_disk.codes, (std::vector<DWORD>{1, 9, 15}));
    auto mounts = storage::Mounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].disk, g_disk.loadedWith) << "the disk is the device's open handle";
    auto disks = storage::Disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].device, u"FDK1:");
    EXPECT_TRUE(disks[0].loaded);
    EXPECT_EQ(platform::devices::OpenFiles(), 1u) << "the storage manager keeps the disk open";
}

TEST_F(BlockDeviceTest, OtherDriversAreLeftAlone) {
    Key(u"Plain", REG_SZ, u"");
    Key(u"Other", REG_SZ, u"{00000000-1111-2222-3333-444444444444}");
    // Both activations must succeed. That makes the empty lists below mean that the drivers run
    // but were not taken for disks, rather than that they failed to start.
    ASSERT_NE(ActivateDeviceEx(u"Drivers\\BuiltIn\\Plain", nullptr, 0, nullptr), nullptr);
    ASSERT_NE(ActivateDeviceEx(u"Drivers\\BuiltIn\\Other", nullptr, 0, nullptr), nullptr);
    EXPECT_TRUE(g_disk.codes.empty());
    EXPECT_TRUE(storage::Disks().empty());
    EXPECT_TRUE(storage::Mounts().empty());
}

}  // namespace
