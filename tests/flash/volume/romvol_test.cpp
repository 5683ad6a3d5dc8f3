// Romvol: the open list, stale records, the control codes, the load requests
// and the format forward against a small stand-in for the file system's
// module ("QORFSD.DLL").
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fsdmgr.h>
#include <streamdrv.h>

#include "platform/faults.h"
#include "platform/memory.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "support/fault_loop.h"
#include "romvol.h"

namespace {

// The file system as Romvol meets it: loaded by the storage manager, which
// calls its FSD_MountDisk; it mounts one volume per disk and formats only
// volumes it mounted.
struct FakeFsd {
    // FakeMountDisk appends the disk here before it asks for the volume, so a refused mount is
    // counted too. The size after the append also numbers the volume: the first call gives the
    // name Fake1 and the volume value 1.
    std::vector<HANDLE> mountCalls;
    // Holds the disks whose volume was accepted. FakeFsdIoControl looks its handle up here, so a
    // format reaches the fake's record only for a disk that went through a successful mount.
    std::set<HANDLE> mounted;
    // Makes a format of a mounted disk fail with ERROR_DISK_FULL. An unmounted disk is refused
    // earlier, whatever this flag says.
    bool failFormat = false;
    // Runs parallel to formatInSizes: entry i of both belongs to the same format, because both are
    // appended under one hold of g_fsdLock.
    std::vector<HANDLE> formatted;
    std::vector<DWORD> formatInSizes;
} g_fsd;
// Guards the two format lists and nothing else. The mount lists are used without it, so a test
// with several threads has to finish its loads before it starts them.
std::mutex g_fsdLock;

// Plays the file system's side of a load: it counts the request, registers a volume with the
// storage manager, and marks the disk as mounted if that was accepted. FALSE stands for a refused
// volume and is what a synchronous load request later sees as a failure.
BOOL FakeMountDisk(HDSK disk) {
    g_fsd.mountCalls.push_back(disk);
    // The digit comes from the size after the append, so the second disk becomes Fake2. A single
    // character is enough for the few mounts a test makes.
    std::u16string name = u"Fake" + std::u16string(1, char16_t(u'0' + g_fsd.mountCalls.size()));
    // The storage manager's refusal reaches Romvol as a failed mount.
    if (FSDMGR_RegisterVolume(disk, name.c_str(), PVOLUME(g_fsd.mountCalls.size())) == 0) return FALSE;
    // Comes after the registration, so that a disk whose volume was refused cannot be formatted.
    g_fsd.mounted.insert(disk);
    return TRUE;
}

BOOL FakeUnmountDisk(HDSK) { return FALSE; }

// Receives the format that Romvol forwards. The handle has to be the disk's own, as given in the
// load request; Romvol's open record or device context would not be found in the mounted set and
// would get ERROR_INVALID_HANDLE.
BOOL FakeFsdIoControl(PVOID handle, DWORD code, PVOID, DWORD inSize, PVOID, DWORD, PDWORD, OVERLAPPED*) {
    if (code != DISK_IOCTL_FORMAT_MEDIA || g_fsd.mounted.count(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // This error is deliberately different from the one callers get: the FileSystemRefuses case
    // expects ERROR_NOT_READY from Romvol, so a passed-through ERROR_DISK_FULL would fail it.
    if (g_fsd.failFormat) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_fsdLock);  // formats may come from several threads
    g_fsd.formatted.push_back(static_cast<HANDLE>(handle));
    g_fsd.formatInSizes.push_back(inSize);
    return TRUE;
}

// An opaque value that the fakes compare and store but do not dereference. Tests that need a
// second disk use a neighbouring value, such as 0x5D15C4.
const HANDLE kDisk = reinterpret_cast<HANDLE>(uintptr_t{0x5D15C0});

// Gives each test a fresh platform, an empty fake file system and an allocation baseline. The
// static helpers wrap the stream driver's entry points so that a test shows just the arguments it
// is about.
class RomvolTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        // The fake's state is global and outlives a test, so mounts and formats of the previous
        // test would otherwise be counted again.
        g_fsd = FakeFsd{};
        using platform::modules::Proc;
        platform::modules::Register(u"QORFSD.DLL", {{"FSD_MountDisk", Proc(FakeMountDisk)},
                                                    {"FSD_UnmountDisk", Proc(FakeUnmountDisk)},
                                                    {"QORFSD_DeviceIoControl", Proc(FakeFsdIoControl)}});
        // Taken last, so that allocations made while the module is registered are not charged to
        // the driver.
        baseline_ = platform::memory::LiveAllocations();
    }
    void TearDown() override {
        // The detach call gives back the library that a format may have bound, so it comes before
        // the reset of the module table that library was loaded from.
        romvol::DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        platform::Reset();
    }

    // Uses the same active key for each device, so two devices in one test differ by their context
    // alone. The result is 0 when the device could not be made.
    static DWORD_PTR Init() { return QOR_Init(u"Drivers\\Active\\07", nullptr); }
    // Takes untyped buffers and casts the const away, because QOR_IOControl wants byte pointers in
    // both directions. A null returned pointer is passed on as it is.
    static BOOL Control(DWORD_PTR open, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                        DWORD* returned) {
        return QOR_IOControl(open, code, static_cast<PBYTE>(const_cast<void*>(in)), inSize,
                             static_cast<PBYTE>(out), outSize, returned);
    }
    // The input buffer of a load request is the disk handle itself, so the address of the
    // parameter is passed with the size of a handle.
    static BOOL Load(DWORD_PTR open, DWORD code, HANDLE disk = kDisk) {
        return Control(open, code, &disk, sizeof disk, nullptr, 0, nullptr);
    }
    // Sends 16 bytes of settings, a size the fake records, so that a test can tell that the
    // caller's input arrives with its length unchanged.
    static BOOL Format(DWORD_PTR open) {
        uint8_t settings[16] = {};
        return Control(open, DISK_IOCTL_FORMAT_MEDIA, settings, sizeof settings, nullptr, 0, nullptr);
    }
    // Has to be read straight after the call under test, since a later call may set another error.
    static DWORD Error() { return GetLastError(); }
    // Counts what is live beyond the baseline. The subtraction is unsigned, so a count below the
    // baseline wraps to a huge number and fails a comparison with 0 as well.
    size_t Leaked() const { return platform::memory::LiveAllocations() - baseline_; }

    size_t baseline_ = 0;
};

// ---- The open list -------------------------------------------------------------

struct CloseOrder {
    const char* name;
    int later[2];  // after the second: the first and third, in this order
};

class RomvolOpenListTest : public RomvolTest, public ::testing::WithParamInterface<CloseOrder> {};

// Closing the second of three records takes one out of the middle. The two orders then remove the
// remaining pair from either end, and the last close empties the list, so the unlinking of a
// middle, an end and a sole record is covered whichever end the list grows from.
TEST_P(RomvolOpenListTest, ThreeOpensTheSecondClosedTheRestLater) {
    DWORD_PTR device = Init();
    ASSERT_NE(device, 0u);
    DWORD_PTR open[3];
    for (auto& o : open) {
        o = QOR_Open(device, GENERIC_READ, 0);
        ASSERT_NE(o, 0u);
    }
    EXPECT_TRUE(QOR_Close(open[1]));
    // DISK_IOCTL_SETINFO succeeds without any buffers, so a failure here can come only from the
    // lookup of the record, not from its arguments.
    EXPECT_FALSE(Control(open[1], DISK_IOCTL_SETINFO, nullptr, 0, nullptr, 0, nullptr)) << "closed";
    EXPECT_EQ(Error(), DWORD(ERROR_INVALID_HANDLE));
    for (int i : GetParam().later) {
        EXPECT_TRUE(Control(open[i], DISK_IOCTL_SETINFO, nullptr, 0, nullptr, 0, nullptr)) << "still open: " << i;
        EXPECT_TRUE(QOR_Close(open[i])) << i;
    }
    EXPECT_TRUE(QOR_Deinit(device));
    EXPECT_EQ(Leaked(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, RomvolOpenListTest,
                         ::testing::Values(CloseOrder{"FirstThenThird", {0, 2}},
                                           CloseOrder{"ThirdThenFirst", {2, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Handles are compared with the lists of known devices and records before use. That is what lets a
// closed record, a record freed by Deinit, a dead device and plain 0 each be answered with a
// refusal.
TEST_F(RomvolTest, StaleRecordsAndDevicesAreRefusedWithoutBeingRead) {
    DWORD_PTR device = Init();
    DWORD_PTR once = QOR_Open(device, 0, 0);
    DWORD_PTR kept = QOR_Open(device, 0, 0);
    ASSERT_TRUE(QOR_Close(once));
    // Clears the thread's error so that the code checked below must come from the second close.
    SetLastError(0);
    EXPECT_FALSE(QOR_Close(once)) << "second close";
    EXPECT_EQ(Error(), DWORD(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(QOR_Deinit(device)) << "frees the record still open";
    EXPECT_FALSE(QOR_Close(kept)) << "close after Deinit";
    EXPECT_EQ(Error(), DWORD(ERROR_INVALID_HANDLE));
    // On a live record this call without output gives ERROR_INVALID_PARAMETER, so
    // ERROR_INVALID_HANDLE shows that the record is checked before the arguments.
    EXPECT_FALSE(Control(kept, DISK_IOCTL_GETNAME, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(Error(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(QOR_Deinit(device)) << "second Deinit";
    EXPECT_EQ(QOR_Open(device, 0, 0), 0u);
    EXPECT_FALSE(QOR_Close(0));
    EXPECT_FALSE(QOR_Deinit(0));
    EXPECT_EQ(QOR_Open(0, 0, 0), 0u);
    EXPECT_EQ(Leaked(), 0u);
}

// Deinit of one device ends the records opened on it and leaves those of the other usable: openA
// dies with a, while openB can still be closed.
TEST_F(RomvolTest, RecordsOfOneDeviceAreNotAnotherDevicesAndSurviveItsDeinit) {
    DWORD_PTR a = Init(), b = Init();
    DWORD_PTR openA = QOR_Open(a, 0, 0), openB = QOR_Open(b, 0, 0);
    ASSERT_TRUE(QOR_Deinit(a));
    EXPECT_FALSE(QOR_Close(openA));
    EXPECT_TRUE(QOR_Close(openB));
    EXPECT_TRUE(QOR_Deinit(b));
    EXPECT_EQ(Leaked(), 0u);
}

// Each Arm here refuses one use of a resource. A missing context or event makes Init fail, while a
// missing path copy is tolerated. The leak counts add up accordingly: 1 for the first device's
// context, 2 more for a complete device, 1 more for another without its copy, 4 together.
TEST_F(RomvolTest, FailedAllocationsAndWaits) {
    platform::faults::Arm(platform::faults::Point::Alloc);
    EXPECT_EQ(Init(), 0u);
    // The count of 0 below shows that a context made before the event was refused is given back.
    platform::faults::Arm(platform::faults::Point::EventCreate);
    EXPECT_EQ(Init(), 0u);
    EXPECT_EQ(Leaked(), 0u);

    platform::faults::Arm(platform::faults::Point::MapPtr);
    DWORD_PTR unmapped = Init();
    ASSERT_NE(unmapped, 0u) << "a device without its path copy";
    EXPECT_EQ(Leaked(), 1u) << "the context alone";
    DWORD_PTR device = Init();
    ASSERT_NE(device, 0u);
    EXPECT_EQ(Leaked(), 3u) << "context and path copy";

    // The second argument lets one allocation through, so the context is made and the next
    // request, for the path copy, is refused.
    platform::faults::Arm(platform::faults::Point::Alloc, 1);  // the path copy
    DWORD_PTR uncopied = Init();
    ASSERT_NE(uncopied, 0u);
    EXPECT_EQ(Leaked(), 4u);

    DWORD_PTR open = QOR_Open(device, 0, 0);
    ASSERT_NE(open, 0u);
    // Open, Close and Deinit each wait before they touch the open list. When the wait is refused
    // they must leave without changing it, or the close and the Deinit further down would fail.
    platform::faults::Arm(platform::faults::Point::Wait);
    EXPECT_EQ(QOR_Open(device, 0, 0), 0u);
    platform::faults::Arm(platform::faults::Point::Wait);
    EXPECT_FALSE(QOR_Close(open));
    platform::faults::Arm(platform::faults::Point::Wait);
    EXPECT_FALSE(QOR_Deinit(device));
    platform::faults::Arm(platform::faults::Point::Alloc);
    EXPECT_EQ(QOR_Open(device, 0, 0), 0u) << "no record";
    EXPECT_TRUE(QOR_Close(open)) << "the failed calls changed nothing";
    // Devices without a path copy have to end as cleanly as the complete one.
    for (DWORD_PTR d : {unmapped, device, uncopied}) EXPECT_TRUE(QOR_Deinit(d));
    EXPECT_EQ(Leaked(), 0u);
}

// Each use of each resource of a device's life (init, open, close, deinit)
// refused in turn, once and from then on: a call that fails changes
// nothing, so that the same call made again once the fault is gone ends the
// life cleanly.
TEST_F(RomvolTest, EachUseRefusedInALifeLeavesNothing) {
    using platform::faults::Point;
    // Shared by both lambdas: the body records how far the life got, and the check uses that to
    // finish it.
    DWORD_PTR device = 0, open = 0;
    bool closed = false, ended = false;
    support::FaultLoop loop;
    // Returns true only for a life in which each step succeeded. Deinit is tried even after a
    // failed open or close, so its own resource uses are reached in those runs too.
    loop.body = [&] {
        device = Init();
        if (device == 0) return false;
        open = QOR_Open(device, GENERIC_READ, 0);
        closed = open != 0 && QOR_Close(open);
        ended = QOR_Deinit(device);
        return closed && ended;
    };
    loop.check = [&](const support::FaultRun&) {
        // A successful Deinit has already freed an open record, so the close is repeated only
        // while the device still lives. Closing after Deinit would be refused and would be
        // reported as a failure.
        if (open != 0 && !closed && !ended) {
            EXPECT_TRUE(QOR_Close(open));
        }
        if (device != 0 && !ended) {
            EXPECT_TRUE(QOR_Deinit(device));
        }
        // When Init fails, the body returns before it sets open, closed or ended. Without this
        // reset the next check would act on the handles of an earlier run.
        device = open = 0;
        closed = ended = false;
    };
    const auto results =
        support::RunFaultLoops(loop, {Point::Alloc, Point::EventCreate, Point::MapPtr, Point::Wait});
    for (const support::FaultLoopResult& result : results) {
        EXPECT_TRUE(result.Clean()) << result;
        // A resource that was never refused would make a clean result meaningless, so each point
        // must have been hit at least once.
        EXPECT_GT(result.refused, 0u) << result;
    }
}

// The transfer calls answer 0xFFFFFFFF and leave the record usable, as the close after the power
// calls shows.
TEST_F(RomvolTest, ReadWriteAndSeekMoveNothing) {
    DWORD_PTR device = Init();
    DWORD_PTR open = QOR_Open(device, 0, 0);
    // The marker in the first byte shows whether the refused read wrote into the buffer.
    char buffer[8] = {'k'};
    EXPECT_EQ(QOR_Read(open, buffer, sizeof buffer), 0xFFFFFFFFu);
    EXPECT_EQ(buffer[0], 'k');
    EXPECT_EQ(QOR_Write(open, buffer, sizeof buffer), 0xFFFFFFFFu);
    EXPECT_EQ(QOR_Seek(open, 4, FILE_BEGIN), 0xFFFFFFFFu);
    QOR_PowerDown(device);
    QOR_PowerUp(device);
    EXPECT_TRUE(QOR_Close(open));
    EXPECT_TRUE(QOR_Deinit(device));
}

// ---- Control codes -------------------------------------------------------------

enum class Input { None, Short, Handle };

// One request and its complete expected answer, including what must stay untouched: the output
// bytes and the returned count have prefilled values that reveal any write.
struct ControlCase {
    const char* name;
    DWORD code;
    Input input;
    int outSize;  // -1: no output
    BOOL result;
    DWORD error;       // when FALSE
    DWORD returned;    // 0xEEEE: left alone
    std::vector<uint8_t> output;  // the output's bytes afterwards (prefilled with 0xAA)
    int loads;         // disks the file system was asked to mount
};

class RomvolControlTest : public RomvolTest, public ::testing::WithParamInterface<ControlCase> {};

// Sends one control code and compares the result, the error, the returned count, the output bytes
// and the number of mounts. The record stays open on purpose, since Deinit frees it.
TEST_P(RomvolControlTest, Answers) {
    const ControlCase& c = GetParam();
    DWORD_PTR device = Init();
    DWORD_PTR open = QOR_Open(device, 0, 0);
    HANDLE disk = kDisk;
    // A short input still points at a valid handle, so its size of 4 is the only thing wrong with
    // it where a handle takes eight bytes.
    const void* in = c.input == Input::None ? nullptr : &disk;
    DWORD inSize = c.input == Input::Handle ? DWORD(sizeof disk) : c.input == Input::Short ? 4u : 0u;
    std::vector<uint8_t> out(c.outSize < 0 ? 0 : size_t(c.outSize), 0xAA);
    DWORD returned = 0xEEEE;
    SetLastError(0);
    BOOL result = Control(open, c.code, in, inSize, c.outSize < 0 ? nullptr : out.data(), DWORD(out.size()),
                          &returned);
    EXPECT_EQ(result, c.result);
    // The error is compared on failure alone, as a successful call need not set it.
    if (!c.result) {
        EXPECT_EQ(Error(), c.error);
    }
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(out, c.output);
    // DISK_IOCTL_INITIALIZED merely queues its load. Running the queue first lets queued and
    // synchronous requests be counted alike, and would also expose a load queued by a refused
    // request.
    platform::storage::DrainLoads();
    EXPECT_EQ(int(g_fsd.mountCalls.size()), c.loads);
    EXPECT_TRUE(QOR_Deinit(device));
}

// XQOR in little-endian UTF-16 with its terminator: five characters of two bytes, 10 in all.
const std::vector<uint8_t> kName10 = {'X', 0, 'Q', 0, 'O', 0, 'R', 0, 0, 0};
// The same name in a 12-byte buffer. The last two bytes keep their 0xAA, because the driver writes
// the name's length and not the buffer's.
const std::vector<uint8_t> kName12 = {'X', 0, 'Q', 0, 'O', 0, 'R', 0, 0, 0, 0xAA, 0xAA};

// A name buffer that is too small still gets the needed size: with 4 bytes the call fails, reports
// 10 and leaves the buffer alone. With no output at all the count is not written either and stays
// 0xEEEE. Both load codes insist on a whole handle as input and leave the count alone even when
// they succeed.
INSTANTIATE_TEST_SUITE_P(
    Codes, RomvolControlTest,
    ::testing::Values(
        ControlCase{"GetInfoClearsTheOutput", DISK_IOCTL_GETINFO, Input::None, 12, TRUE, 0, 12,
                    std::vector<uint8_t>(12, 0), 0},
        ControlCase{"GetInfoWithoutOutput", DISK_IOCTL_GETINFO, Input::None, -1, TRUE, 0, 0, {}, 0},
        ControlCase{"SetInfo", DISK_IOCTL_SETINFO, Input::None, 4, TRUE, 0, 0xEEEE, {0xAA, 0xAA, 0xAA, 0xAA}, 0},
        ControlCase{"GetName10", DISK_IOCTL_GETNAME, Input::None, 10, TRUE, 0, 10, kName10, 0},
        ControlCase{"GetName12", DISK_IOCTL_GETNAME, Input::None, 12, TRUE, 0, 10, kName12, 0},
        ControlCase{"GetName4", DISK_IOCTL_GETNAME, Input::None, 4, FALSE, ERROR_INSUFFICIENT_BUFFER, 10,
                    {0xAA, 0xAA, 0xAA, 0xAA}, 0},
        ControlCase{"GetNameNoOutput", DISK_IOCTL_GETNAME, Input::None, -1, FALSE, ERROR_INVALID_PARAMETER,
                    0xEEEE, {}, 0},
        ControlCase{"Code2", 2, Input::Handle, 4, FALSE, ERROR_INVALID_PARAMETER, 0xEEEE,
                    {0xAA, 0xAA, 0xAA, 0xAA}, 0},
        ControlCase{"InitializedWithoutInput", DISK_IOCTL_INITIALIZED, Input::None, -1, FALSE,
                    ERROR_INVALID_PARAMETER, 0xEEEE, {}, 0},
        ControlCase{"SynchronousShortInput", IOCTL_ROMVOL_LOAD_SYNCHRONOUS, Input::Short, -1, FALSE,
                    ERROR_INVALID_PARAMETER, 0xEEEE, {}, 0},
        ControlCase{"Initialized", DISK_IOCTL_INITIALIZED, Input::Handle, -1, TRUE, 0, 0xEEEE, {}, 1},
        ControlCase{"Synchronous", IOCTL_ROMVOL_LOAD_SYNCHRONOUS, Input::Handle, -1, TRUE, 0, 0xEEEE, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows both load codes through the storage manager. The queued disk is requested first but
// mounted second, which shows that a synchronous load neither joins the queue nor runs it.
TEST_F(RomvolTest, LoadRequestsNameTheDiskTheFileSystemAndTheMode) {
    DWORD_PTR device = Init();
    DWORD_PTR open = QOR_Open(device, 0, 0);
    const HANDLE later = reinterpret_cast<HANDLE>(uintptr_t{0x5D15C8});
    ASSERT_TRUE(Load(open, DISK_IOCTL_INITIALIZED, later));
    EXPECT_TRUE(g_fsd.mountCalls.empty()) << "asynchronous: queued";
    ASSERT_TRUE(Load(open, IOCTL_ROMVOL_LOAD_SYNCHRONOUS));
    EXPECT_EQ(g_fsd.mountCalls, std::vector<HANDLE>{kDisk}) << "synchronous: mounted before the answer";
    EXPECT_EQ(platform::storage::DrainLoads(), 1u);
    EXPECT_EQ(g_fsd.mountCalls, (std::vector<HANDLE>{kDisk, later}));
    auto mounts = platform::storage::Mounts();
    ASSERT_EQ(mounts.size(), 2u);
    // The module is registered in capitals and requested in lower case, so the load also depends
    // on names being matched without regard to case.
    for (const auto& m : mounts) EXPECT_EQ(m.dll, u"qorfsd.dll");

    // The refusal passes through FakeMountDisk, which returns FALSE, and comes out of Romvol as
    // ERROR_NOT_READY.
    platform::faults::Arm(platform::faults::Point::VolumeRegister);
    SetLastError(0);
    EXPECT_FALSE(Load(open, IOCTL_ROMVOL_LOAD_SYNCHRONOUS)) << "the storage manager refuses the volume";
    EXPECT_EQ(Error(), DWORD(ERROR_NOT_READY));
    platform::modules::SetAbsent(u"QORFSD.DLL", true);
    SetLastError(0);
    // Even the asynchronous request fails at once when the module is missing, and leaves nothing
    // in the queue.
    EXPECT_FALSE(Load(open, DISK_IOCTL_INITIALIZED)) << "no file system to load";
    EXPECT_EQ(Error(), DWORD(ERROR_NOT_READY));
    EXPECT_EQ(platform::storage::PendingLoads(), 0u);
    EXPECT_TRUE(QOR_Deinit(device));
}

// ---- The format forward ----------------------------------------------------------

enum class Fsd { Present, ModuleAbsent, ExportAbsent, Refuses };

// One state of the file system's module and the answer expected from a format, both on the first
// try and on the repeat.
struct FormatCase {
    const char* name;
    Fsd fsd;
    bool loaded;  // a load request was accepted before the format
    BOOL result;
    DWORD error;
    bool formats;
};

class RomvolFormatTest : public RomvolTest, public ::testing::WithParamInterface<FormatCase> {};

// Loads the disk first if the case says so, then breaks the module and formats twice. The repeat
// shows that a failure stays the same and that a library already bound is not loaded again.
TEST_P(RomvolFormatTest, ForwardsWithTheDisksHandle) {
    const FormatCase& c = GetParam();
    DWORD_PTR device = Init();
    DWORD_PTR open = QOR_Open(device, 0, 0);
    if (c.loaded) {
        // The synchronous code is used so that the disk is mounted before the module is made
        // absent below.
        ASSERT_TRUE(Load(open, IOCTL_ROMVOL_LOAD_SYNCHRONOUS));
    }
    // The storage manager's own load of the module, if any.
    const int managerLoads = platform::modules::LoadCount(u"QORFSD.DLL");
    if (c.fsd == Fsd::ModuleAbsent) {
        platform::modules::SetAbsent(u"QORFSD.DLL", true);
    }
    if (c.fsd == Fsd::ExportAbsent) {
        platform::modules::SetExportAbsent(u"QORFSD.DLL", "QORFSD_DeviceIoControl", true);
    }
    g_fsd.failFormat = c.fsd == Fsd::Refuses;
    for (int attempt = 0; attempt < 2; attempt++) {
        SetLastError(0);
        EXPECT_EQ(Format(open), c.result) << attempt;
        if (!c.result) {
            EXPECT_EQ(Error(), c.error) << attempt;
        }
    }
    // The recorded disks must be the handle from the load request, and the sizes must be the 16
    // bytes that Format sends.
    if (c.formats) {
        EXPECT_EQ(g_fsd.formatted, (std::vector<HANDLE>{kDisk, kDisk}));
        EXPECT_EQ(g_fsd.formatInSizes, (std::vector<DWORD>{16, 16}));
    } else {
        EXPECT_TRUE(g_fsd.formatted.empty());
    }
    // Bound once: the library stays loaded, also without its export.
    EXPECT_EQ(platform::modules::LoadCount(u"QORFSD.DLL") - managerLoads, c.fsd == Fsd::ModuleAbsent ? 0 : 1);
    EXPECT_TRUE(QOR_Deinit(device));
    // Called here as well as in TearDown, so that the load count can be checked after the library
    // is given back. The later call then finds nothing bound.
    romvol::DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(platform::modules::LoadCount(u"QORFSD.DLL"), managerLoads) << "given back when Romvol goes";
}

// PresentBeforeAnyLoad has no disk to format and ends in ERROR_NOT_READY, yet the test still
// expects one load of the library: the binding comes before the check for a disk. The two binding
// failures keep their own errors, while a refusal by the file system is turned into
// ERROR_NOT_READY.
INSTANTIATE_TEST_SUITE_P(
    Cases, RomvolFormatTest,
    ::testing::Values(FormatCase{"Present", Fsd::Present, true, TRUE, 0, true},
                      FormatCase{"PresentBeforeAnyLoad", Fsd::Present, false, FALSE, ERROR_NOT_READY, false},
                      FormatCase{"ModuleAbsent", Fsd::ModuleAbsent, true, FALSE, ERROR_MOD_NOT_FOUND, false},
                      FormatCase{"ExportAbsent", Fsd::ExportAbsent, true, FALSE, ERROR_PROC_NOT_FOUND, false},
                      FormatCase{"FileSystemRefuses", Fsd::Refuses, true, FALSE, ERROR_NOT_READY, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The disk is remembered per device, and a new one replaces it only when its load succeeds.
TEST_F(RomvolTest, EachDeviceFormatsTheDiskItWasLoadedFor) {
    const HANDLE other = reinterpret_cast<HANDLE>(uintptr_t{0x5D15C4});
    DWORD_PTR first = Init(), second = Init();
    DWORD_PTR openFirst = QOR_Open(first, 0, 0), openSecond = QOR_Open(second, 0, 0);
    ASSERT_TRUE(Load(openFirst, IOCTL_ROMVOL_LOAD_SYNCHRONOUS, kDisk));
    ASSERT_TRUE(Load(openSecond, IOCTL_ROMVOL_LOAD_SYNCHRONOUS, other));
    platform::faults::Arm(platform::faults::Point::VolumeRegister);
    // The refused disk is already mounted through the first device, so the fake would accept a
    // format of it. Only the recorded order, other and then kDisk, shows that the second device
    // kept its own.
    EXPECT_FALSE(Load(openSecond, IOCTL_ROMVOL_LOAD_SYNCHRONOUS, kDisk)) << "a refused load keeps the earlier disk";
    EXPECT_TRUE(Format(openSecond));
    EXPECT_TRUE(Format(openFirst));
    EXPECT_EQ(g_fsd.formatted, (std::vector<HANDLE>{other, kDisk}));
    EXPECT_TRUE(QOR_Deinit(first));
    EXPECT_TRUE(QOR_Deinit(second));
}

// A failed binding is not remembered: the next format looks for the module again and succeeds once
// it is there.
TEST_F(RomvolTest, TheModuleAppearingLaterIsBoundThen) {
    DWORD_PTR device = Init();
    DWORD_PTR open = QOR_Open(device, 0, 0);
    ASSERT_TRUE(Load(open, IOCTL_ROMVOL_LOAD_SYNCHRONOUS));
    platform::modules::SetAbsent(u"QORFSD.DLL", true);
    EXPECT_FALSE(Format(open));
    EXPECT_EQ(Error(), DWORD(ERROR_MOD_NOT_FOUND));
    platform::modules::SetAbsent(u"QORFSD.DLL", false);
    EXPECT_TRUE(Format(open));
    EXPECT_TRUE(QOR_Deinit(device));
}

// Eight threads race to the first format. Each has to succeed, and the library may be loaded just
// once between them.
TEST_F(RomvolTest, ConcurrentFirstFormatsBindTheLibraryOnce) {
    DWORD_PTR device = Init();
    DWORD_PTR open = QOR_Open(device, 0, 0);
    ASSERT_TRUE(Load(open, IOCTL_ROMVOL_LOAD_SYNCHRONOUS));
    std::vector<std::thread> threads;
    // Each thread writes its own int element, and the vector is not resized while they run, so no
    // lock is needed. The -1 would show a thread that never stored a result.
    std::vector<int> results(8, -1);
    for (size_t i = 0; i < results.size(); i++)
        threads.emplace_back([&, i] {
            uint8_t settings[16] = {};
            results[i] = QOR_IOControl(open, DISK_IOCTL_FORMAT_MEDIA, settings, sizeof settings, nullptr, 0,
                                       nullptr);
        });
    // The joins come before the results are read, which makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(8, TRUE));
    EXPECT_EQ(platform::modules::LoadCount(u"QORFSD.DLL"), 2) << "the storage manager's load and the binding";
    EXPECT_TRUE(QOR_Deinit(device));
}

// ---- Through the device manager ---------------------------------------------------

TEST_F(RomvolTest, TheDeviceManagerActivatesItAsQor1) {
    // Checks the starting point: the driver is not loaded until its activation brings it in by
    // name.
    ASSERT_TRUE(platform::modules::LoadCount(u"Romvol.dll") == 0);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Romvol", 0, nullptr, 0, 0, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size counts bytes and includes the terminator: QOR is three characters and one zero, so
    // 8 bytes.
    auto set = [&](const char16_t* value, const char16_t* s) {
        RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(s), DWORD((wcslen(s) + 1) * 2));
    };
    set(u"Dll", u"Romvol.dll");
    set(u"Prefix", u"QOR");
    RegCloseKey(key);
    HANDLE device = ActivateDeviceEx(u"Drivers\\BuiltIn\\Romvol", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    // The device name is the prefix from the registry, the index 1 of the first such device, and a
    // colon.
    HANDLE file = CreateFileW(u"QOR1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WCHAR name[8] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(file, DISK_IOCTL_GETNAME, nullptr, 0, name, sizeof name, &returned, nullptr));
    EXPECT_EQ(std::u16string(name), u"XQOR");
    HANDLE disk = kDisk;
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_ROMVOL_LOAD_SYNCHRONOUS, &disk, sizeof disk, nullptr, 0, nullptr,
                                nullptr));
    // Sent without settings this time, so the forward must also accept an empty input.
    EXPECT_TRUE(DeviceIoControl(file, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(g_fsd.formatted, std::vector<HANDLE>{kDisk});
    char buffer[4];
    // Starts at 7 so that the 0 below must have been written by the failed read.
    DWORD n = 7;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(CloseHandle(file));
    // The file is closed first and the device after it. The leak check then covers the whole life,
    // from activation to removal.
    EXPECT_TRUE(DeactivateDevice(device));
    EXPECT_EQ(Leaked(), 0u);
}

TEST_F(RomvolTest, DllEntryIsAlwaysTrue) {
    HMODULE self = LoadLibraryW(u"Romvol.dll");
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(romvol::DllMain(self, DLL_PROCESS_ATTACH, nullptr));
    // A null module handle makes the call that turns off thread notifications fail. The entry
    // point must still return TRUE, since FALSE on process attach makes the loader reject the
    // library.
    EXPECT_TRUE(romvol::DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr)) << "even when the switch-off fails";
    EXPECT_TRUE(romvol::DllMain(self, DLL_THREAD_ATTACH, nullptr));
    // The exported entry has to be the very function that the other tests call directly.
    EXPECT_EQ(platform::modules::Proc(romvol::DllMain),
              GetProcAddressW(self, u"DllMain"));
    FreeLibrary(self);
}

}  // namespace
