// What goes wrong on the way: a close whose times cannot be written, the
// storage manager refusing a handle, a replace on a full volume, a rename
// under open handles, and a format racing the entries that take no volume
// lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_fixture.h"
#include "platform/faults.h"
#include "platform/registry.h"

namespace faults = platform::faults;

namespace {

// Arms the simulation on the first disk, so that its flash fails after limit operations. A limit
// of 0 passes a count of 0 names, which switches it off.
BOOL PowerFail(HANDLE volume, DWORD limit) {
    const char16_t* names[] = {u"Flash Disk"};
    PowerFailInput input{names, limit == 0 ? 0u : 1u, limit};
    return DeviceIoControl(volume, IOCTL_QORFSD_POWERFAIL_SIMULATION, &input, sizeof(input), nullptr, 0,
                           nullptr, nullptr);
}

// The data is written before the simulation is armed, so the failure falls on the close alone. The
// caller gets FALSE with 1359 (ERROR_INTERNAL_ERROR), yet must not close again, because the handle
// has already left the volume's list.
TEST_F(ApiTest, ACloseWhoseTimesFailIsFalseAndTheHandleIsGoneAllTheSame) {
    Boot();
    HANDLE v = OpenVolume();
    HANDLE h = Open(P("\\f"), GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    ASSERT_TRUE(PowerFail(v, 1));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), 1359u);
    // Switched off first, as the delete below has to write to flash.
    ASSERT_TRUE(PowerFail(v, 0));
    EXPECT_EQ(Volume()->handles, nullptr);
    EXPECT_EQ(Volume()->bands.metadata.openFiles, nullptr) << "no record keeps the file open";
    EXPECT_TRUE(DeleteFileW(P("\\f").c_str())) << GetLastError();
    CloseHandle(v);
}

// The fault strikes after the driver has done its part, when the handle is to be registered. The
// driver then has to take back its own records, or the file would stay open with no handle left to
// close it.
TEST_F(ApiTest, ARefusedHandleUndoesTheOpenAndTheSearch) {
    Boot();
    Put(P("\\f"), Fill(10, 1));
    faults::Arm(faults::Point::FsdHandle);
    EXPECT_EQ(Open(P("\\f"), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY)) << "the storage manager's error";
    EXPECT_EQ(Volume()->handles, nullptr);
    EXPECT_EQ(Volume()->bands.metadata.openFiles, nullptr);
    // Armed again, because one Arm covers one failure: the open at the end succeeds without a
    // disarm.
    faults::Arm(faults::Point::FsdHandle);
    WIN32_FIND_DATAW d;
    EXPECT_EQ(FindFirstFileW(P("\\*").c_str(), &d), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Volume()->bands.metadata.searches, nullptr);
    EXPECT_EQ(FindFirstFileW(P("\\*.none").c_str(), &d), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_EQ(Volume()->bands.metadata.searches, nullptr) << "nothing matched: no search kept";
    // Asks for reading and writing with no sharing, which would fail if a record of the refused
    // open were left.
    HANDLE h = Open(P("\\f"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "nothing else holds the file";
    CloseHandle(h);
}

// The open search does not keep its directory from being removed. The next step then fails with an
// invalid handle rather than an end of files, but the search record lives until FindClose, which
// still succeeds.
TEST_F(ApiTest, ASearchInARemovedDirectoryEndsAndClosesCleanly) {
    Boot();
    ASSERT_TRUE(CreateDirectoryW(P("\\d").c_str(), nullptr));
    Put(P("\\d\\a"), Fill(1, 1));
    Put(P("\\d\\b"), Fill(1, 1));
    WIN32_FIND_DATAW data;
    HANDLE s = FindFirstFileW(P("\\d\\*").c_str(), &data);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeleteFileW(P("\\d\\a").c_str()));
    ASSERT_TRUE(DeleteFileW(P("\\d\\b").c_str()));
    ASSERT_TRUE(RemoveDirectoryW(P("\\d").c_str()));
    EXPECT_FALSE(FindNextFileW(s, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FindClose(s));
    EXPECT_EQ(Volume()->bands.metadata.searches, nullptr) << "freed by its close";
}

// A replace that finds no room must fail before it gives up the destination. Both files are made
// first, while there is still space.
TEST_F(ApiTest, AReplaceOnAFullVolumeChangesNothing) {
    Boot();
    Put(P("\\dest"), Fill(100, 1));
    Put(P("\\src"), Fill(100, 2));
    HANDLE h = Open(P("\\fill"), GENERIC_WRITE, 0, CREATE_NEW);
    const Bytes chunk = Fill(1024, 3);
    DWORD n = 0;
    // Writes one fragment's worth at a time until a write fails. The check after the loop makes
    // sure that the cause was a full disk and nothing else.
    while (WriteFile(h, chunk.data(), DWORD(chunk.size()), &n, nullptr)) {
    }
    ASSERT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    CloseHandle(h);
    // Fill what the close left with empty files until no header fits.
    for (int i = 0; i < 100; i++) {
        HANDLE e = Open(P(u"\\e" + A(std::to_string(i))), GENERIC_WRITE, 0, CREATE_NEW);
        if (e == INVALID_HANDLE_VALUE) break;
        CloseHandle(e);
    }
    // The destination comes first in this call and the source second.
    EXPECT_FALSE(DeleteAndRenameFile(P("\\dest").c_str(), P("\\src").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(Get(P("\\dest")), Fill(100, 1)) << "the destination is still there";
    EXPECT_EQ(Get(P("\\src")), Fill(100, 2));
}

// The first half checks that a move is refused while a file is open, whether the move names the
// file or a directory two levels above it. The second half allows such moves and checks which path
// the handle reports afterwards.
TEST_F(ApiTest, ARenameUnderOpenHandlesGoesByTheObjects) {
    Boot();
    ASSERT_TRUE(CreateDirectoryW(P("\\d").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(P("\\d\\s").c_str(), nullptr));
    // Forward and doubled slashes on purpose: a comparison of path text would not find "\D" in
    // front of this spelling.
    HANDLE h = Open(P("/d//s/f"), GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // However the handle's path was spelled, its file is inside.
    EXPECT_FALSE(MoveFileW(P("\\D").c_str(), P("\\e").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileW(P("\\d\\s\\f").c_str(), P("\\g").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    CloseHandle(h);

    // With RenameOpenFile the handle's path follows the move.
    Cycle(platform::storage::PowerCycle::CleanShutdown);
    // Cycle mounts again by itself, so the power is cycled here without it. That leaves the volume
    // unloaded while the registry value is added, and the mount that follows finds it.
    platform::storage::CyclePower(platform::storage::PowerCycle::CleanShutdown);
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText(
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n\"RenameOpenFile\"=dword:00000001\n", &error));
    ASSERT_TRUE(LoadFSDEx(HANDLE(uintptr_t(1)), u"QORFSD.dll", LOADFSD_SYNCH));
    h = Open(P("/d//s/f"), GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MoveFileW(P("\\d").c_str(), P("\\e").c_str())) << GetLastError();
    // Discards the changes recorded so far, the move among them, so that the single one expected
    // below comes from the write and close.
    Changes();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "xy", 2, &n, nullptr));
    ASSERT_TRUE(CloseHandle(h));
    auto changes = Changes();
    ASSERT_EQ(changes.size(), 1u);
    // The handle was opened under \d, so the new path here shows that the move reached the handle
    // as well.
    EXPECT_EQ(changes[0].path1, P("\\e\\s\\f"));
    EXPECT_EQ(changes[0].fileSize, 2u);
    EXPECT_EQ(Get(P("\\e\\s\\f")), (Bytes{'x', 'y'}));
}

// The limit of 2 stops the format partway. The second format then runs through the same volume
// handle with no mount in between, so the volume has to stay open to control calls even after a
// broken format.
TEST_F(ApiTest, AFormatCutShortIsReportedAndTheNextOneFormats) {
    Boot();
    Put(P("\\a"), Fill(100, 1));
    HANDLE v = OpenVolume();
    ASSERT_TRUE(PowerFail(v, 2));
    EXPECT_FALSE(DeviceIoControl(v, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 1359u);
    ASSERT_TRUE(PowerFail(v, 0));
    ASSERT_TRUE(DeviceIoControl(v, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0, nullptr, 0, nullptr, nullptr))
        << GetLastError();
    Put(P("\\b"), Fill(100, 2));
    EXPECT_EQ(Get(P("\\b")), Fill(100, 2));
    // This value is INVALID_FILE_ATTRIBUTES, so the file from before the formats is gone.
    EXPECT_EQ(GetFileAttributesW(P("\\a").c_str()), 0xFFFFFFFFu);
    CloseHandle(v);
}

// One thread keeps asking for statistics and reclaim status while this one writes and formats four
// times. Both calls have to succeed at every moment, and the status must keep its bit 2 set even
// in the middle of a format.
TEST_F(ApiTest, AFormatRacingTheLockFreeEntriesIsSafe) {
    Boot();
    HANDLE v = OpenVolume();
    std::atomic<bool> run{true};
    std::atomic<int> bad{0};
    std::thread poller([&] {
        while (run) {
            std::vector<uint8_t> s(48);
            DWORD returned = 0, selector = 0, flags = 0;
            if (!DeviceIoControl(v, IOCTL_QORFSD_VOLUME_STATISTICS, nullptr, 0, s.data(), 48, &returned, nullptr))
                bad++;
            if (!DeviceIoControl(v, IOCTL_QORFSD_RECLAIM_STATUS, &selector, 4, &flags, 4, &returned, nullptr) ||
                (flags & 2) == 0)
                bad++;
        }
    });
    for (int i = 0; i < 4; i++) {
        Put(P("\\f"), Fill(3000, uint8_t(i)));
        ASSERT_TRUE(DeviceIoControl(v, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0, nullptr, 0, nullptr, nullptr))
            << GetLastError();
    }
    // The flag ends the poller's loop and the join waits for its last call. Only then is the count
    // final and the shared handle free to be closed.
    run = false;
    poller.join();
    EXPECT_EQ(bad.load(), 0);
    CloseHandle(v);
}

}  // namespace
