// The control codes through a volume handle: format, reclaim status and
// reclaim now, the statistics record, the power-fail simulation and the
// flash pass-through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <kflash.h>

#include "api_fixture.h"
#include "platform/faults.h"
#include "platform/flash_model.h"

namespace faults = platform::faults;

namespace {

// Adds the control call and a reader for the 48-byte statistics record to the fixture. The tests
// pick fields out of that record by byte offset.
class Controls : public ApiTest {
protected:
    BOOL Control(HANDLE h, DWORD code, void* in, DWORD inSize, void* out = nullptr, DWORD outSize = 0,
                 DWORD* returned = nullptr) {
        return DeviceIoControl(h, code, in, inSize, out, outSize, returned, nullptr);
    }
    // The error is looked at only after the search has failed, which the && guarantees. A search
    // that does find something is closed at once, because an open one would make a following
    // format fail.
    bool Empty() {
        WIN32_FIND_DATAW d;
        HANDLE s = FindFirstFileW(P("\\*").c_str(), &d);
        if (s != INVALID_HANDLE_VALUE) FindClose(s);
        return s == INVALID_HANDLE_VALUE && GetLastError() == ERROR_NO_MORE_FILES;
    }
    std::vector<uint8_t> Statistics(HANDLE volume) {
        // Prefilled with 0xEE, so that a byte the driver does not write shows up instead of
        // passing as zero.
        std::vector<uint8_t> s(48, 0xEE);
        DWORD returned = 0;
        EXPECT_TRUE(Control(volume, IOCTL_QORFSD_VOLUME_STATISTICS, nullptr, 0, s.data(), 48, &returned))
            << GetLastError();
        EXPECT_EQ(returned, 48u);
        return s;
    }
    // Copies the bytes out, since an offset into a byte vector need not be aligned for a DWORD.
    static DWORD U32(const std::vector<uint8_t>& s, size_t at) {
        DWORD v;
        std::memcpy(&v, s.data() + at, 4);
        return v;
    }
    static WORD U16(const std::vector<uint8_t>& s, size_t at) {
        WORD v;
        std::memcpy(&v, s.data() + at, 2);
        return v;
    }
};

// The volume handle stays open across the format, which shows that it does not count as an open
// file. The power cut at the end makes the last read come from a fresh mount, not from state kept
// in memory.
TEST_F(Controls, FormatWithoutInputEmptiesTheVolumeAndItStaysUsable) {
    Boot();
    Put(P("\\a"), Fill(3000, 1));
    ASSERT_TRUE(CreateDirectoryW(P("\\d").c_str(), nullptr));
    HANDLE v = OpenVolume();
    ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(Control(v, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0)) << GetLastError();
    EXPECT_TRUE(Empty());
    Put(P("\\b"), Fill(100, 2));
    EXPECT_EQ(Get(P("\\b")), Fill(100, 2));
    EXPECT_TRUE(CloseHandle(v));
    Cycle(platform::storage::PowerCycle::Cut);
    EXPECT_EQ(Get(P("\\b")), Fill(100, 2));
}

// Formats with values that differ from the ones Boot leads to, then reads them back from the
// statistics: 11 where the default is 10, and 16 and 100 where it is 256.
TEST_F(Controls, FormatWithSettingsTakesThem) {
    Boot();
    Put(P("\\a"), Fill(10, 1));
    HANDLE v = OpenVolume();
    FormatSettings format{1024, 11};
    VolumeSettings settings{16, 100, 0, 50};
    FormatVolumeInput input{&format, &settings};
    ASSERT_TRUE(Control(v, IOCTL_DISK_FORMAT_MEDIA, &input, sizeof(input))) << GetLastError();
    EXPECT_TRUE(Empty()) << GetLastError();
    std::vector<uint8_t> s = Statistics(v);
    EXPECT_EQ(U16(s, 4), 1024u);
    EXPECT_EQ(U16(s, 6), 11u);
    EXPECT_EQ(U16(s, 8), 16u);
    EXPECT_EQ(U16(s, 10), 100u);
    EXPECT_EQ(s[12], 0u);
    // The name and its leading backslash make 101 characters, one over the limit of 100 just set.
    // Under the default of 256 the same path would fit.
    EXPECT_EQ(Open(P("\\") + std::u16string(100, u'x'), GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE)) << "the new path limit holds";
    CloseHandle(v);
}

// One refused format: the settings to send, whether mapping the input is made to fail, and the
// Win32 error expected.
struct BadFormat {
    const char* name;
    FormatSettings format;
    VolumeSettings settings;
    bool mapFails;
    DWORD error;
};

class BadFormats : public Controls, public ::testing::WithParamInterface<BadFormat> {};

// A refusal must come before anything on the flash is touched. The old file has to read back
// whole, and a new one must still be writable.
TEST_P(BadFormats, LeaveTheVolumeAsItWas) {
    Boot();
    Put(P("\\a"), Fill(3000, 1));
    HANDLE v = OpenVolume();
    BadFormat c = GetParam();
    // The input carries two pointers, so the driver has to reach the settings through them. That
    // is the step the MapPtr fault breaks.
    FormatVolumeInput input{&c.format, &c.settings};
    if (c.mapFails) faults::Arm(faults::Point::MapPtr);
    EXPECT_FALSE(Control(v, IOCTL_DISK_FORMAT_MEDIA, &input, sizeof(input)));
    // Read before the fault is disarmed and before other file calls, which could replace the
    // thread's last error.
    EXPECT_EQ(GetLastError(), c.error);
    faults::DisarmAll();
    EXPECT_EQ(Get(P("\\a")), Fill(3000, 1));
    Put(P("\\b"), Fill(10, 2));
    EXPECT_EQ(Get(P("\\b")), Fill(10, 2));
    CloseHandle(v);
}

// The last row's settings are the good ones, so only the failed mapping can cause its 998
// (ERROR_NOACCESS). The others spoil them and expect 87 (ERROR_INVALID_PARAMETER). The fragment of
// 0x8000 is 32768 bytes, as much as a whole unit of the region, and 101 is just over the highest
// percentage.
INSTANTIATE_TEST_SUITE_P(
    Each, BadFormats,
    ::testing::Values(BadFormat{"FragmentNotAPowerOfTwo", {1000, 10}, {256, 256, 1, 10}, false, 87},
                      BadFormat{"FragmentAboveTheUnit", {0x8000, 1}, {256, 256, 1, 10}, false, 87},
                      BadFormat{"NoReserve", {1024, 0}, {256, 256, 1, 10}, false, 87},
                      BadFormat{"NoPathLength", {1024, 10}, {256, 0, 1, 10}, false, 87},
                      BadFormat{"ThresholdOver100", {1024, 10}, {256, 256, 1, 101}, false, 87},
                      BadFormat{"UnmappedInput", {1024, 10}, {256, 256, 1, 10}, true, 998}),
    [](const ::testing::TestParamInfo<BadFormat>& i) { return std::string(i.param.name); });

// Tries the file handle and the search one after the other, so each refusal has a single cause.
// The volume handle is open throughout, and the last format succeeds all the same.
TEST_F(Controls, FormatIsRefusedWhileAHandleIsOpen) {
    Boot();
    Put(P("\\a"), Fill(3000, 1));
    HANDLE v = OpenVolume();
    HANDLE f = Open(P("\\a"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Control(v, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    uint8_t b[3000];
    DWORD n = 0;
    // The refused format must leave the open handle working, with its data intact.
    ASSERT_TRUE(ReadFile(f, b, sizeof(b), &n, nullptr));
    EXPECT_EQ(Bytes(b, b + n), Fill(3000, 1));
    CloseHandle(f);
    WIN32_FIND_DATAW d;
    HANDLE s = FindFirstFileW(P("\\*").c_str(), &d);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Control(v, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0)) << "a search is a handle too";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    FindClose(s);
    EXPECT_TRUE(Control(v, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0));
    CloseHandle(v);
}

// Calls the driver's entry directly. The value 1 is the disk handle that Boot passed to LoadFSDEx
// for the first volume.
TEST_F(Controls, TheDiskHandleOfTheMountFormatsToo) {
    Boot();
    Put(P("\\a"), Fill(30, 1));
    // As the volume driver forwards it: with the disk its load was given.
    EXPECT_TRUE(QORFSD_DeviceIoControl(PFILE(1), DISK_IOCTL_FORMAT_MEDIA, nullptr, 0, nullptr, 0, nullptr,
                                       nullptr))
        << GetLastError();
    EXPECT_TRUE(Empty());
}

// Asks for the status through a volume handle and through a file handle, with the selector telling
// which is meant. Both are expected to answer with the value 2 alone.
TEST_F(Controls, ReclaimStatusAndReclaimNow) {
    Boot();
    HANDLE v = OpenVolume();
    DWORD selector = RECLAIM_STATUS_VOLUME, flags = 0, returned = 0;
    ASSERT_TRUE(Control(v, IOCTL_QORFSD_RECLAIM_STATUS, &selector, 4, &flags, 4, &returned));
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(returned, 4u);
    HANDLE f = Open(P("\\f"), GENERIC_WRITE, 0, CREATE_NEW);
    selector = RECLAIM_STATUS_FILE;
    flags = 0;
    // The returned count is optional here: a null pointer is passed and the call still has to
    // succeed.
    ASSERT_TRUE(Control(f, IOCTL_QORFSD_RECLAIM_STATUS, &selector, 4, &flags, 4, nullptr));
    EXPECT_EQ(flags, 2u);
    // Closed before the loop below, as Put opens the same file with no sharing.
    CloseHandle(f);

    // Dirty a good part of the volume, then reclaim in the caller's thread.
    for (int i = 0; i < 6; i++) Put(P("\\f"), Fill(40000, uint8_t(i)));
    DeleteFileW(P("\\f").c_str());
    const DWORD dirtyBefore = U32(Statistics(v), 44);
    ASSERT_TRUE(Control(v, IOCTL_QORFSD_RECLAIM_NOW, nullptr, 0)) << GetLastError();
    // Offset 44 holds the dirty bytes. Equality is accepted, so the check also holds when nothing
    // was left to reclaim.
    EXPECT_LE(U32(Statistics(v), 44), dirtyBefore);
    CloseHandle(v);
}

// Checks the record field by field, then compares its space figures with GetSpaceInfo and with the
// free-space query. Nothing is written between these calls, so all three describe the same state.
TEST_F(Controls, TheStatisticsFollowTheGeometry) {
    // A threshold no unit reaches keeps the dirty fragments in place.
    Boot("\"UserReclaimThreshold\"=dword:00000064\n");
    // Too little dirt for the background reclaim to take (a fifth of a unit).
    Put(P("\\f"), Fill(2000, 1));
    Put(P("\\f"), Fill(2000, 2));
    HANDLE v = OpenVolume();
    // Fragments promised to an operation under way count against the free
    // space query only.
    Volume()->bands.metadata.reservedFragments = 3;
    std::vector<uint8_t> s = Statistics(v);
    EXPECT_EQ(U32(s, 0), 1u) << "the engine of volume 1";
    EXPECT_EQ(U16(s, 4), 1024u);
    EXPECT_EQ(U16(s, 6), 10u);
    EXPECT_EQ(U16(s, 8), 256u);
    EXPECT_EQ(U16(s, 10), 256u);
    EXPECT_EQ(s[12], 1u);
    EXPECT_EQ(s[13], 0u) << "cleared with the record";
    EXPECT_EQ(U16(s, 14), 100u);
    EXPECT_EQ(s[16], 0u);
    EXPECT_EQ(s[17], 1u);
    EXPECT_EQ(U16(s, 18), 32u) << "entries per node of 512-byte nodes";
    EXPECT_EQ(U32(s, 20), 32768u);
    EXPECT_EQ(U16(s, 24), 10u);
    EXPECT_EQ(U16(s, 26), 0u);
    EXPECT_EQ(U32(s, 28), 0u);
    EXPECT_EQ(U32(s, 32), 0u);
    // 31 fragments per unit, the spare unit not counted.
    SpaceInfo space{};
    ASSERT_EQ(GetSpaceInfo(Volume()->ctx(), &space), STATUS_SUCCESS);
    EXPECT_EQ(U32(s, 36), space.totalFragments * 1024);
    EXPECT_EQ(U32(s, 40), (space.availableFragments - space.dirtyFragments) * 1024);
    EXPECT_EQ(U32(s, 44), space.dirtyFragments * 1024);
    // The free-space query counts the dirty fragments as free; the
    // statistics do not.
    ULARGE_INTEGER avail{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(P("\\").c_str(), &avail, &total, &free));
    EXPECT_EQ(space.reservedFragments, 3u);
    EXPECT_EQ(avail.QuadPart, uint64_t(space.availableFragments - space.reservedFragments) * 1024);
    // The reserve is 3, so the two figures lie (dirty - 3) * 1024 bytes apart: with 5 dirty
    // fragments, 2048 bytes. They would agree only at exactly 3 dirty fragments.
    EXPECT_NE(avail.QuadPart, uint64_t(U32(s, 40))) << "two figures, by design";
    Volume()->bands.metadata.reservedFragments = 0;
    CloseHandle(v);
}

// The request goes through the first disk's handle but names the second, so the list of names
// picks the target and not the handle. The lower-case spelling also shows that case is ignored.
TEST_F(Controls, PowerFailOnOneOfTwoVolumes) {
    Boot("", 2);
    HANDLE v = OpenVolume();
    const char16_t* names[] = {u"second disk"};
    PowerFailInput on{names, 1, 3};
    ASSERT_TRUE(Control(v, IOCTL_QORFSD_POWERFAIL_SIMULATION, &on, sizeof(on))) << GetLastError();
    const std::u16string other = u"\\Second Disk\\f";
    HANDLE f = Open(other, GENERIC_WRITE, 0, CREATE_NEW);
    // The create writes to flash as well, so the failure may come here already. The error is saved
    // at once, before a later call can replace it.
    BOOL ok = f != INVALID_HANDLE_VALUE;
    DWORD error = ok ? 0 : GetLastError();
    // Up to 40000 bytes, far more than three flash operations can carry through, so the loop is
    // sure to meet the failure.
    for (int i = 0; ok && i < 20; i++) {
        DWORD n = 0;
        ok = WriteFile(f, Fill(2000, 1).data(), 2000, &n, nullptr);
        if (!ok) error = GetLastError();
    }
    EXPECT_FALSE(ok) << "the flagged volume's flash fails after three operations";
    EXPECT_EQ(error, 1359u);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    Put(P("\\mine"), Fill(9000, 3));
    EXPECT_EQ(Get(P("\\mine")), Fill(9000, 3)) << "the other volume writes on";

    // An empty list switches the simulation off for all volumes.
    PowerFailInput off{nullptr, 0, 0};
    ASSERT_TRUE(Control(v, IOCTL_QORFSD_POWERFAIL_SIMULATION, &off, sizeof(off)));
    Cycle(platform::storage::PowerCycle::Cut);
    Put(u"\\Second Disk\\g", Fill(5000, 4));
    EXPECT_EQ(Get(u"\\Second Disk\\g"), Fill(5000, 4));

    const char16_t* unknown[] = {u"Third Disk"};
    PowerFailInput bad{unknown, 1, 1};
    // Opened again, because the earlier handle belongs to the mount before the power cut.
    v = OpenVolume();
    EXPECT_FALSE(Control(v, IOCTL_QORFSD_POWERFAIL_SIMULATION, &bad, sizeof(bad)));
    EXPECT_EQ(GetLastError(), 87u);
    // With a limit of 1, a simulation wrongly left on would make these writes fail on the volume
    // it hit.
    Put(u"\\Second Disk\\h", Fill(5000, 5));
    Put(P("\\h"), Fill(5000, 5));
    EXPECT_EQ(Get(u"\\Second Disk\\h"), Fill(5000, 5)) << "a failed request leaves it off";
    CloseHandle(v);
}

// Holds the named mutex in this thread and sends the operations from others. A mutex can be taken
// again by its owner, so a call from this thread would not be held off and would prove nothing.
TEST_F(Controls, PassThroughReadsWithoutFlashControlAndWritesWaitForIt) {
    Boot();
    HANDLE v = OpenVolume();
    Bytes expected(64);
    // Taken from the array itself, past the driver, to have an independent value for the read.
    ASSERT_TRUE(platform::flash::Peek(region_, 4096, expected.data(), 64));
    HANDLE control = CreateMutexW(nullptr, FALSE, u"Flash Control");
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(WaitForSingleObject(control, INFINITE), WAIT_OBJECT_0);
    std::atomic<bool> read{false}, written{false};
    Bytes got(64);
    BOOL readOk = FALSE, writeOk = FALSE;
    std::thread reader([&] {
        FlashOperationInput op{KFLASH_OP_READ, 4096, 64, got.data()};
        readOk = Control(v, IOCTL_QORFSD_FLASH_OPERATION, &op, sizeof(op));
        read = true;
    });
    // Joined while the mutex is still held: if the read needed it, this would never return.
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_TRUE(readOk) << GetLastError();
    EXPECT_EQ(got, expected);
    // Programming all ones changes nothing on the array.
    Bytes ones(16, 0xFF);
    std::thread writer([&] {
        // The offset is 327664, so the 16 bytes are the very last of the ten units.
        FlashOperationInput op{KFLASH_OP_PROGRAM, 10 * 32768 - 16, 16, ones.data()};
        writeOk = Control(v, IOCTL_QORFSD_FLASH_OPERATION, &op, sizeof(op));
        written = true;
    });
    EXPECT_FALSE(written) << "held off while this thread has \"Flash Control\"";
    // Must come before the join, or this thread and the writer would wait for each other for ever.
    ReleaseMutex(control);
    writer.join();
    EXPECT_TRUE(writeOk) << GetLastError();
    DWORD granule = 0, returned = 0;
    // The query takes no address, length or buffer. Its answer comes back through the output
    // buffer of the control call.
    FlashOperationInput query{KFLASH_OP_WRITE_GRANULE, 0, 0, nullptr};
    ASSERT_TRUE(Control(v, IOCTL_QORFSD_FLASH_OPERATION, &query, sizeof(query), &granule, 4, &returned));
    EXPECT_EQ(returned, 4u);
    EXPECT_NE(granule, 0u);
    CloseHandle(control);
    CloseHandle(v);
}

}  // namespace
