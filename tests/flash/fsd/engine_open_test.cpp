// The engine open and close of a volume: a blank or foreign medium is the
// only one reported unrecognised, a damaged volume is refused untouched, the
// clean close and the next open, the volume lock, and the status table.
#include <thread>

#include "engine_fixture.h"
#include "fragment_state.h"
#include "object_store.h"
#include "platform/clock.h"
#include "platform/flash_model.h"
#include "unit_format.h"
#include "windows.h"

namespace flash = platform::flash;

namespace {

using EngineOpen = EngineTest;

TEST_F(EngineOpen, ABlankRegionIsUnrecognisedAndUntouchedUntilFormatted) {
    MakeRegion();
    // The bytes are kept to prove that the refused open wrote nothing, not even a partial format.
    Bytes before = RegionBytes();
    EXPECT_EQ(Open(false), STATUS_MEDIUM_UNRECOGNISED);
    EXPECT_EQ(RegionBytes(), before);
    ASSERT_EQ(Open(true), STATUS_SUCCESS);
    EXPECT_FALSE(FragmentAddressIsNone(&meta()->rootId));
    EXPECT_FALSE(Exists(u"\\anything"));
    // The format must hold without the state in memory, so the root is looked up again after a
    // reopen.
    Reopen();
    EXPECT_TRUE(Exists(u"\\"));
}

TEST_F(EngineOpen, AForeignFilledRegionIsUnrecognisedAndCanBeFormatted) {
    MakeRegion();
    // The noise covers all ten units, 327,680 bytes, and is put straight into the flash model.
    // Programming cannot turn a 0 bit back into 1 on this model, so formatting over it works only
    // if the units are erased first.
    Bytes noise = Pattern(kUnitSize * 10, 0x5A);
    ASSERT_TRUE(flash::Poke(Region(), 0, noise.data(), DWORD(noise.size())));
    EXPECT_EQ(Open(false), STATUS_MEDIUM_UNRECOGNISED);
    EXPECT_EQ(RegionBytes(), noise);
    ASSERT_EQ(Open(true), STATUS_SUCCESS);
    MakeFile(u"\\f", Pattern(100, 1));
    Reopen();
    EXPECT_EQ(Content(u"\\f"), Pattern(100, 1));
}

// Damage to a volume that holds files: refused with a corrupt-disk error,
// never called unrecognised (that would format it), and not a byte changed.
class DamagedVolume : public EngineTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedVolume, IsRefusedAsCorruptWithTheFlashUnchanged) {
    FormatVolume();
    // Twelve files of 3000 bytes are 36,000 bytes of content, more than one 32 KiB unit holds.
    for (int i = 0; i < 12; i++) MakeFile(u"\\file" + U16(std::to_string(i)), Pattern(3000, BYTE(i)));
    // The volume is closed cleanly before the damage, so that the refusal can be put down to the
    // damage alone and not to an interrupted session.
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    GetParam().apply(Region());
    // Taken after the damage: the comparison at the end concerns what the open does, which must
    // include no attempt at repair.
    Bytes before = RegionBytes();
    FsStatus status = Open(false);
    EXPECT_NE(status, STATUS_SUCCESS);
    EXPECT_NE(status, STATUS_MEDIUM_UNRECOGNISED);
    // 1393 is ERROR_DISK_CORRUPT, the error a Win32 caller gets. Several statuses map to it, so
    // the test does not fix which of them a given kind of damage yields.
    EXPECT_EQ(StatusToWin32Error(status), 1393u) << std::hex << status;
    EXPECT_EQ(RegionBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedVolume,
                         ::testing::Values(Damage{"SameLogicalTwice", SameLogicalTwice},
                                           Damage{"TwoHeadersOverwritten", TwoHeadersOverwritten},
                                           Damage{"SpareHeaderOverwritten", SpareHeaderOverwritten}),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             // GoogleTest needs these names to be unique and free of spaces and
                             // punctuation.
                             return std::string(info.param.name);
                         });

TEST_F(EngineOpen, AFragmentLeftAllocatedIsSweptAfterACleanCloseToo) {
    FormatVolume();
    FragmentAddress left;
    // Allocates a fragment that no file or directory is made to refer to, as an operation stopped
    // half-way could leave it.
    ASSERT_EQ(AllocateStoreFragment(ctx(), &left, nullptr, 0x80), STATUS_SUCCESS);
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    BYTE kind = 0, state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &left, &kind, &state), STATUS_SUCCESS);
    // After the open the fragment no longer counts as allocated. The close before it was clean, so
    // the sweep may not be limited to volumes that ended uncleanly.
    EXPECT_FALSE(StateAllocated(state));
}

TEST_F(EngineOpen, CloseWritesEveryHandlesTimesAndFreesItsRecord) {
    FormatVolume();
    MakeFile(u"\\a", Pattern(10, 1));
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\a", 3, &r), STATUS_OPENED_EXISTING);
    // Moving the clock on separates the time of the write from the times of the file's creation;
    // otherwise the old time could pass for the new one.
    platform::clock::Advance(5'000'000);
    ASSERT_EQ(Write(r, Pattern(20, 2)), STATUS_SUCCESS);
    // Copied before the close, because closing the volume frees the record while the handle is
    // still open.
    FILETIME written = r->writeTime;
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    EXPECT_EQ(meta()->openFiles, nullptr);
    EXPECT_EQ(meta()->openCount, 0u);
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    ASSERT_EQ(OpenFile(u"\\a", 2, &r), STATUS_OPENED_EXISTING);
    EXPECT_EQ(r->writeTime.dwLowDateTime, written.dwLowDateTime);
    EXPECT_EQ(r->writeTime.dwHighDateTime, written.dwHighDateTime);
    EXPECT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
}

TEST_F(EngineOpen, OperationsOnAClosedEngineAreNotMounted) {
    FormatVolume();
    ASSERT_EQ(Close(), STATUS_SUCCESS);
    OpenFileRecord* r = nullptr;
    // The context remains readable after the close, as the fixture still owns the volume record;
    // each call has to notice the closed state for itself, and so does a second close.
    EXPECT_EQ(OpenFile(u"\\a", 0, &r), STATUS_NOT_MOUNTED);
    ObjectId id;
    EXPECT_EQ(PathToObject(ctx(), u"\\a", nullptr, &id), STATUS_NOT_MOUNTED);
    EXPECT_EQ(CloseVolumeEngine(ctx()), STATUS_NOT_MOUNTED);
    // The engine is closed here, so these refusals come from the null context and the null
    // settings, not from a volume already open.
    EXPECT_EQ(OpenVolumeEngine(nullptr, u"Flash Disk", nullptr, &settings_), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(OpenVolumeEngine(ctx(), u"Flash Disk", nullptr, nullptr), STATUS_INVALID_ARGUMENT);
}

TEST_F(EngineOpen, TheSequenceGoesOnAboveTheRepairedValueAfterAnUncleanEnd) {
    FormatVolume();
    MakeFile(u"\\a", Pattern(10, 1));
    MakeFile(u"\\b", Pattern(10, 2));
    // Remembered before the drop, which discards the state in memory without a clean close. The
    // next open must work the sequence out from the flash, and may not go below this value.
    DWORD sequence = meta()->sequence;
    Drop();
    ASSERT_EQ(Open(false), STATUS_SUCCESS);
    EXPECT_GE(meta()->sequence, sequence);
    // A new file is written with the recovered sequence; the old file must still read back
    // unchanged beside it.
    MakeFile(u"\\c", Pattern(10, 3));
    EXPECT_EQ(Content(u"\\a"), Pattern(10, 1));
    EXPECT_EQ(Content(u"\\c"), Pattern(10, 3));
}

// ---- The volume lock ------------------------------------------------------------

TEST(VolumeLock, AnAbandonedMutexIsReleasedAndReportedSoNoLaterWaitHangs) {
    // Created without an owner, so the thread below can take it at once.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    HANDLE owner = CreateThread(
        nullptr, 0,
        [](LPVOID m) -> DWORD {
            WaitForSingleObject(static_cast<HANDLE>(m), INFINITE);
            return 0;  // ends holding it
        },
        mutex, 0, nullptr);
    ASSERT_NE(owner, nullptr);
    // Waiting for the thread to end makes sure the mutex is already abandoned when LockVolume is
    // tried.
    ASSERT_EQ(WaitForSingleObject(owner, INFINITE), WAIT_OBJECT_0);
    CloseHandle(owner);
    // Windows hands an abandoned mutex to the next waiter. LockVolume reports failure, so its
    // caller will not unlock, and it must therefore give up that ownership itself.
    EXPECT_FALSE(LockVolume(&mutex));
    // Another thread gets it at once: the failed lock did not keep it.
    DWORD got = WAIT_FAILED;
    // A second thread is needed because a Win32 mutex can be taken again by its owner: a wait on
    // this thread would succeed even if the lock had been kept. The zero timeout turns a mutex
    // still held into a failure instead of a hang.
    std::thread other([&] {
        got = WaitForSingleObject(mutex, 0);
        // Released on the thread that took it; otherwise the mutex would be abandoned again and
        // the lock below would fail.
        if (got == WAIT_OBJECT_0) ReleaseMutex(mutex);
    });
    other.join();
    EXPECT_EQ(got, DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(LockVolume(&mutex));
    EXPECT_TRUE(UnlockVolume(&mutex));
    EXPECT_FALSE(UnlockVolume(&mutex)) << "not held";
    CloseHandle(mutex);
}

// ---- Status translation ---------------------------------------------------------

struct Translation {
    FsStatus status;
    DWORD error;
};

// One test body serves both tables below, so a new status needs only a new row.
class StatusTable : public ::testing::TestWithParam<Translation> {};

TEST_P(StatusTable, MapsToItsWin32Error) {
    EXPECT_EQ(StatusToWin32Error(GetParam().status), GetParam().error);
}

// Several statuses may share one error, as 0xBA03 to 0xBA05 all give 1393, so the mapping cannot
// be turned round to find the status.
const Translation kListed[] = {
    {0, 0},         {1, 2},         {0xF005, 2},    {2, 87},        {3, 8},         {0x8911, 8},
    {0xF01D, 8},    {6, 105},       {7, 105},       {0x8914, 105},  {0xF014, 105},  {0xF015, 105},
    {0xF016, 105},  {0xF017, 105},  {0xF021, 105},  {0xF022, 105},  {0xF023, 105},  {0xF024, 105},
    {8, 1054},      {9, 170},       {10, 206},      {11, 161},      {0xF00F, 161},  {0x8900, 30},
    {0x8901, 29},   {0x8903, 6},    {0xF006, 6},    {0xF00B, 6},    {0xF00C, 6},    {0x8904, 1784},
    {0x8905, 487},  {0x8909, 1173}, {0x890A, 1106}, {0x890C, 22},   {0x890D, 22},   {0x890E, 1117},
    {0x8913, 1200}, {0x8916, 1200}, {0xBA00, 1785}, {0xBA02, 112},  {0xBA03, 1393}, {0xBA04, 1393},
    {0xBA05, 1393}, {0xBA06, 9},    {0xF000, 5},    {0xF001, 145},  {0xF002, 38},   {0xF003, 1392},
    {0xF004, 183},  {0xF007, 32},   {0xF01B, 32},   {0xF009, 3},    {0xF00A, 123},  {0xF00E, 131},
    {0xF01A, 21},   {0xF01C, 4},
};
// Every code the table leaves out, with neighbours of the listed ranges.
const Translation kUnlisted[] = {
    {4, 1359},      {5, 1359},      {0xBA01, 1359}, {0xD000, 1359}, {0xD001, 1359}, {0xD002, 1359},
    {0xD003, 1359}, {0x890B, 1359}, {0xF008, 1359}, {0xF00D, 1359}, {0xF010, 1359}, {0xF011, 1359},
    {0xF012, 1359}, {0xF013, 1359}, {0xF018, 1359}, {0xF019, 1359}, {0xF01E, 1359}, {0xF01F, 1359},
    {0xF020, 1359}, {0xFFFF, 1359}, {12, 1359},     {0x8902, 1359}, {0x8906, 1359}, {0x8912, 1359},
    {0x8915, 1359}, {0x8917, 1359}, {0xBA07, 1359}, {0xF025, 1359}, {0x10000, 1359},
};

// Names each case by its status in hex, so 0xF005 becomes "xF005". A status listed twice in one
// table would give two tests the same name. The longest result, the "x" with eight digits and the
// terminator, takes 10 of the 16 characters.
std::string TranslationName(const ::testing::TestParamInfo<Translation>& info) {
    char text[16];
    std::snprintf(text, sizeof(text), "x%X", unsigned(info.param.status));
    return text;
}

INSTANTIATE_TEST_SUITE_P(Listed, StatusTable, ::testing::ValuesIn(kListed), TranslationName);
// These rows all expect 1359, ERROR_INTERNAL_ERROR, the fallback for a status without an entry.
// Giving one of them its own error means moving its row to the other table.
INSTANTIATE_TEST_SUITE_P(Unlisted, StatusTable, ::testing::ValuesIn(kUnlisted), TranslationName);

}  // namespace

