// The mount of the configured volumes through the storage manager: the
// volume table, the count and the names in the registry, the probe of the
// flash service, registration, automatic format and damaged volumes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "driver_state.h"
#include "engine_fixture.h"
#include "platform/faults.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "qorfsd.h"
#include "names.h"
#include "value_record.h"
#include "windows.h"

namespace flash = platform::flash;
namespace storage = platform::storage;
namespace faults = platform::faults;

namespace {

class Mounting : public ::testing::Test {
protected:
    // The model is reset first and then given strict knobs. Every suite derived from this fixture
    // runs under them, and TearDown checks the counters that go with them.
    void SetUp() override {
        platform::Reset();
        flash::Knobs knobs;
        knobs.strict = true;
        knobs.requireFlashControl = true;
        knobs.log = false;
        flash::Configure(knobs);
    }
    void TearDown() override {
        faults::DisarmAll();
        // Both counts must be zero whatever the test did, so each test also proves that the driver
        // never tried to set a bit by programming and kept to the flash control rule. They are
        // read before the reset.
        flash::Counters c = flash::GetCounters();
        EXPECT_EQ(c.bitSetAttempts, 0u);
        EXPECT_EQ(c.flashControlViolations, 0u);
        platform::Reset();
    }
    // Text is added to what is already loaded: a second call may change one value and keep the
    // other keys. The assertion only leaves this helper, so a test goes on after a failed load.
    void Registry(const std::string& text) {
        std::string error;
        ASSERT_TRUE(platform::registry::LoadText(text, &error)) << error;
    }
    // `count` volumes "Vol<n>", each with its own region unless told not to.
    void Configure(const std::string& count, int volumes, int withoutName = 0,
                   const std::string& extra = "") {
        // The count is pasted in as registry text, such as dword:00000003, and is independent of
        // how many volume keys follow. That lets a test announce 0 or 11 volumes while only one is
        // described.
        std::string text = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol]\n\"VolumeNumber\"=" + count + "\n";
        for (int n = 1; n <= volumes; n++) {
            text += "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR" + std::to_string(n) + "]\n";
            // Volume numbers start at 1, so the default of 0 leaves no volume without a name. The
            // nameless one still gets its key and its region, which leaves the name as the only
            // reason for a failure.
            if (n != withoutName) text += "\"VolumeName\"=\"Vol" + std::to_string(n) + "\"\n";
            text += "\"FragmentGranularity\"=dword:00000400\n" + extra;
            MakeRegion(u"Vol" + U16(std::to_string(n)));
        }
        Registry(text);
    }
    // The region's name has to equal the VolumeName in the registry, since Configure builds both
    // as "Vol" plus the number. The ten units are relied on by the tests that compare the whole
    // region as kUnitSize * 10 bytes.
    uint32_t MakeRegion(const std::u16string& name) {
        flash::RegionConfig config;
        config.name = name;
        config.unitSize = kUnitSize;
        config.unitCount = 10;
        config.splitStride = 4;
        std::string error;
        uint32_t region = flash::CreateRegion(config, &error);
        EXPECT_NE(region, KFLASH_NO_REGION) << error;
        return region;
    }
    // One disk presented to QORFSD; the result and the last error.
    BOOL Load(uintptr_t disk, DWORD* error = nullptr) {
        // Cleared so that an error left by an earlier call can't be taken for this one's. The disk
        // value is only a handle: which volume gets mounted depends on the driver's own numbering,
        // so Load(2) can well mount Vol1.
        SetLastError(0);
        BOOL ok = LoadFSDEx(HANDLE(disk), u"QORFSD.dll", LOADFSD_SYNCH);
        // Read at once, before another call can overwrite it.
        if (error != nullptr) *error = GetLastError();
        return ok;
    }
    std::vector<std::u16string> Mounted() {
        std::vector<std::u16string> names;
        for (const auto& m : storage::Mounts()) names.push_back(m.name);
        // Sorted, so that the expected lists don't depend on the order in which the storage
        // manager reports its mounts.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Volumes are numbered from 1 and the table from 0: Entry(1) reads volumes[0]. The result is
    // null for a volume that isn't mounted.
    FlashVolume* Entry(int n) { return GetQorfsdDriver()->volumes[n - 1].load(); }
    // The root of a mounted volume holds nothing.
    void ExpectEmptyRoot(int n) {
        FlashVolume* v = Entry(n);
        // Stops the helper before a null entry is used below; the calling test itself goes on.
        ASSERT_NE(v, nullptr);
        ObjectId found;
        EXPECT_EQ(ScanPath(v->ctx(), &found, u"*", &v->bands.metadata.rootId, SCAN_PATH_OBJECT),
                  STATUS_FILE_NOT_FOUND);
    }
};

TEST_F(Mounting, EachCallMountsTheNextVolumeAndExtraCallsChangeNothing) {
    Configure("dword:00000003", 3);
    // Five disks meet three volumes. Calls 4 and 5 find no volume left and still return TRUE, so a
    // surplus disk isn't an error.
    for (int disk = 1; disk <= 5; disk++) EXPECT_TRUE(Load(disk)) << disk;
    EXPECT_EQ(Mounted(), (std::vector<std::u16string>{u"Vol1", u"Vol2", u"Vol3"}));
    for (int n = 1; n <= 3; n++) {
        ASSERT_NE(Entry(n), nullptr);
        EXPECT_EQ(std::u16string(Entry(n)->name), u"Vol" + U16(std::to_string(n)));
        EXPECT_EQ(std::u16string(Entry(n)->fullName), u"\\Vol" + U16(std::to_string(n)));
        ExpectEmptyRoot(n);
    }
    // The extra calls didn't take a fourth slot either.
    EXPECT_EQ(Entry(4), nullptr);
    EXPECT_EQ(FindMountedVolume(PVOLUME(Entry(2))), Entry(2));
    // A value that is in no table slot gives null. It is no real volume, so the lookup has to
    // compare it with the entries and not read through it.
    EXPECT_EQ(FindMountedVolume(PVOLUME(0x1234)), nullptr);
}

TEST_F(Mounting, ACountOfZeroMountsNothingAndIsReadAgain) {
    Configure("dword:00000000", 1);
    // Zero volumes is a success with nothing to do, and it uses up no volume number.
    EXPECT_TRUE(Load(1));
    EXPECT_TRUE(Mounted().empty());
    Registry("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol]\n\"VolumeNumber\"=dword:00000001\n");
    // The second call sees the new count of 1 and mounts volume 1, which shows that the zero was
    // not kept from the first call.
    EXPECT_TRUE(Load(2));
    EXPECT_EQ(Mounted(), std::vector<std::u16string>{u"Vol1"});
}

TEST_F(Mounting, ACountAboveTenFailsAndIsReadAgain) {
    // 0x0b is 11, the first count above the limit of ten. The call fails before any volume is
    // tried, although volume 1 is fully described.
    Configure("dword:0000000b", 1);
    DWORD error = 0;
    EXPECT_FALSE(Load(1, &error));
    EXPECT_EQ(error, 1010u);
    Registry("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol]\n\"VolumeNumber\"=dword:00000001\n");
    // The rejected count isn't kept: once the registry says 1, the next call starts with volume 1.
    EXPECT_TRUE(Load(2));
    EXPECT_EQ(Mounted(), std::vector<std::u16string>{u"Vol1"});
}

TEST_F(Mounting, AMissingCountIsTheRegistrysError) {
    DWORD error = 0;
    // Configure isn't called here, so the key itself is missing and not just its value. The
    // registry's own code reaches the caller as the last error.
    EXPECT_FALSE(Load(1, &error));
    EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Mounting, AVolumeWithoutANameFailsAndTheNextOneMounts) {
    // Volume 2 of three has no name. Its failure uses up its number: the third disk gets Vol3 and
    // doesn't try volume 2 again, and slot 2 stays null.
    Configure("dword:00000003", 3, 2);
    EXPECT_TRUE(Load(1));
    DWORD error = 0;
    EXPECT_FALSE(Load(2, &error));
    EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Load(3));
    EXPECT_EQ(Mounted(), (std::vector<std::u16string>{u"Vol1", u"Vol3"}));
    EXPECT_EQ(Entry(2), nullptr);
    EXPECT_NE(Entry(3), nullptr);
}

TEST_F(Mounting, ABlankRegionIsFormattedOnlyWithAutoformat) {
    Configure("dword:00000002", 2, 0, "");
    // Only volume 2 gets the value, set to 0. Volume 1 has none and is formatted, so automatic
    // format is on by default.
    Registry("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR2]\n\"AutoFormatEnabled\"=dword:00000000\n");
    EXPECT_TRUE(Load(1));
    ExpectEmptyRoot(1);
    DWORD error = 0;
    EXPECT_FALSE(Load(2, &error));
    EXPECT_EQ(error, 1785u);
    EXPECT_EQ(Mounted(), std::vector<std::u16string>{u"Vol1"});
    // All ten units must still read 0xFF: the refused mount may not have written as much as a
    // header to the blank flash.
    Bytes blank(kUnitSize * 10, 0xFF), now(kUnitSize * 10);
    ASSERT_TRUE(flash::Peek(flash::FindRegion(u"Vol2"), 0, now.data(), DWORD(now.size())));
    EXPECT_EQ(now, blank);
}

TEST_F(Mounting, AForeignFilledRegionIsFormatted) {
    Configure("dword:00000001", 1);
    // The region is neither blank nor one of our volumes. With automatic format at its default it
    // is taken over, unlike a damaged volume, which DamagedMount shows being refused.
    Bytes noise = Pattern(kUnitSize * 10, 0x21);
    ASSERT_TRUE(flash::Poke(flash::FindRegion(u"Vol1"), 0, noise.data(), DWORD(noise.size())));
    EXPECT_TRUE(Load(1));
    ExpectEmptyRoot(1);
}

TEST_F(Mounting, AFailedProbeIsReportedAndRetried) {
    Configure("dword:00000001", 1);
    // Starts from the current knobs so that the strict settings made in SetUp stay in force.
    flash::Knobs knobs = flash::CurrentKnobs();
    knobs.callFault = flash::CallFault::ReturnFalse;
    knobs.callFaultOp = KFLASH_OP_PROBE;
    flash::Configure(knobs);
    DWORD error = 0;
    EXPECT_FALSE(Load(1, &error));
    EXPECT_EQ(error, 1359u);
    EXPECT_TRUE(Mounted().empty());
    // The flash control handle is opened for the probe and must be given back when the probe
    // fails, so that the next mount starts afresh.
    EXPECT_EQ(GetDriverState()->flashControl, nullptr) << "closed again";
    // The second way to fail: the device reports a status of its own. Status 7 reaches the caller
    // as error 30, while the plain FALSE above came out as 1359.
    knobs.callFault = flash::CallFault::DeviceStatus;
    knobs.callFaultStatus = 7;  // a read fault
    flash::Configure(knobs);
    EXPECT_FALSE(Load(1, &error));
    EXPECT_EQ(error, 30u);
    // The knobs weren't changed, so a fault serves one call only. Neither failed probe used up a
    // number, unlike a volume without a name: volume 1 is mounted here.
    EXPECT_TRUE(Load(1)) << "probed again, and volume 1 is still the next";
    EXPECT_EQ(Mounted(), std::vector<std::u16string>{u"Vol1"});
}

// A step of the registration that can be refused: the point is armed in the test, and the name
// becomes the ending of the test's name.
struct Refusal {
    const char* name;
    faults::Point point;
};

class RefusedRegistration : public Mounting, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRegistration, IsUndoneWithNotReady) {
    Configure("dword:00000002", 2);
    // Loaded meanwhile, as by an earlier disk: the failed mount does not
    // unload the driver, and its number stays used.
    HMODULE held = LoadLibraryW(u"QORFSD.dll");
    ASSERT_NE(held, nullptr);
    // Armed for one call: Load(2) below goes through without disarming.
    faults::Arm(GetParam().point);
    DWORD error = 0;
    EXPECT_FALSE(Load(1, &error));
    EXPECT_EQ(error, 21u);
    EXPECT_TRUE(Mounted().empty());
    // The undo has to clear the table slot as well as the mount, or a lookup would still find a
    // volume that was never registered.
    EXPECT_EQ(Entry(1), nullptr);
    EXPECT_TRUE(Load(2));
    EXPECT_EQ(Mounted(), std::vector<std::u16string>{u"Vol2"});
    // The undone volume's engine was closed cleanly: after a restart it
    // mounts without the repair walk, and with its root.
    storage::CyclePower(storage::PowerCycle::CleanShutdown);
    // Drops the hold taken at the top. With that and the power cycle the numbering starts over, so
    // Load(1) takes volume 1 again.
    FreeLibrary(held);
    // Cleared just before the mount, so that the count below covers this mount alone. A repair
    // walk or a new format would need more than one program.
    flash::ClearCounters();
    EXPECT_TRUE(Load(1));
    EXPECT_EQ(Mounted(), std::vector<std::u16string>{u"Vol1"});
    EXPECT_EQ(flash::GetCounters().programs, 1u) << "only the mount is recorded";
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedRegistration,
                         ::testing::Values(Refusal{"Register", faults::Point::VolumeRegister},
                                           Refusal{"NameQuery", faults::Point::VolumeName}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             // Googletest allows only letters, digits and underscores here, and
                             // each name must be unique within the suite.
                             return std::string(info.param.name);
                         });

TEST_F(Mounting, TwoConcurrentMountsTakeTwoNumbers) {
    Configure("dword:00000002", 2);
    // Each flag is written by one thread and read only after both joins, so the two need no lock.
    BOOL a = FALSE, b = FALSE;
    std::thread first([&] { a = Load(1); });
    std::thread second([&] { b = Load(2); });
    first.join();
    second.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    // Either thread may get either volume, so only the set is checked: both names present means
    // that no number was handed out twice.
    EXPECT_EQ(Mounted(), (std::vector<std::u16string>{u"Vol1", u"Vol2"}));
    EXPECT_NE(Entry(1), nullptr);
    EXPECT_NE(Entry(2), nullptr);
}

class DamagedMount : public Mounting, public ::testing::WithParamInterface<Damage> {};

// A volume holding files is damaged: the mount is refused with a corrupt
// disk although autoformat is on, and not a byte of the flash changes.
TEST_P(DamagedMount, IsRefusedAndNeverFormatted) {
    Configure("dword:00000001", 1);
    ASSERT_TRUE(Load(1));
    FlashVolume* v = Entry(1);
    ASSERT_NE(v, nullptr);
    // Ten files give the volume something to lose and fill the structures which the damage is then
    // applied to.
    for (int i = 0; i < 10; i++) {
        ObjectId file;
        ASSERT_EQ(CreateObjectInDirectory(v->ctx(), (u"f" + U16(std::to_string(i))).c_str(), &file,
                                          &v->bands.metadata.rootId, 0x20, OBJECT_TYPE_FILE),
                  STATUS_SUCCESS);
    }
    // Shut down cleanly first, so that the damage applied next is the only thing wrong with the
    // volume.
    storage::CyclePower(storage::PowerCycle::CleanShutdown);
    uint32_t region = flash::FindRegion(u"Vol1");
    GetParam().apply(region);
    Bytes before(kUnitSize * 10), after(kUnitSize * 10);
    // The copy is taken after the damage and before the mount. Any difference found later is
    // therefore the mount's own doing.
    ASSERT_TRUE(flash::Peek(region, 0, before.data(), DWORD(before.size())));
    DWORD error = 0;
    EXPECT_FALSE(Load(1, &error));
    // Not the 1785 of a blank region that may not be formatted: the two refusals can be told apart
    // by their codes.
    EXPECT_EQ(error, 1393u);
    ASSERT_TRUE(flash::Peek(region, 0, after.data(), DWORD(after.size())));
    EXPECT_EQ(after, before);
    EXPECT_TRUE(Mounted().empty());
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedMount,
                         ::testing::Values(Damage{"SameLogicalTwice", SameLogicalTwice},
                                           Damage{"TwoHeadersOverwritten", TwoHeadersOverwritten}),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Mounting, TheLastVolumeWithARenameValueSetsItForTheDriver) {
    Configure("dword:00000003", 3);
    // Added to the keys which Configure wrote; volume 3 is left without the value.
    Registry("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n\"RenameOpenFile\"=dword:00000001\n"
             "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR2]\n\"RenameOpenFile\"=dword:00000000\n");
    ASSERT_TRUE(Load(1));
    // The driver has one such setting for all its volumes. Each mount that finds a value
    // overwrites it, so it goes from 1 to 0 as volumes 1 and 2 arrive, and the order of mounting
    // matters.
    EXPECT_EQ(GetQorfsdDriver()->renameOpenFile.load(), 1u);
    ASSERT_TRUE(Load(2));
    EXPECT_EQ(GetQorfsdDriver()->renameOpenFile.load(), 0u);
    ASSERT_TRUE(Load(3));
    EXPECT_EQ(GetQorfsdDriver()->renameOpenFile.load(), 0u) << "volume 3 has no value";
}

TEST_F(Mounting, UnmountRefusesAndTheVolumeStaysUsable) {
    Configure("dword:00000001", 1);
    ASSERT_TRUE(Load(1));
    // A marker value: if the refusal set any error, even 0, the 1234 would be gone.
    SetLastError(1234);
    EXPECT_FALSE(QORFSD_UnmountDisk(HDSK(1)));
    EXPECT_EQ(GetLastError(), 1234u) << "no error set";
    EXPECT_EQ(Mounted(), std::vector<std::u16string>{u"Vol1"});
    CE_VOLUME_INFO info{};
    // Asks through the public call, by path, to show that the volume still answers after the
    // refused unmount.
    EXPECT_TRUE(CeGetVolumeInfoW(u"\\Vol1", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(std::u16string(info.szFileSystemName), u"QOR4.0");
}

// A clean shutdown records the clean close: the next boot mounts without
// the repair walk; a cut leaves it to the walk, and both keep the files.
TEST_F(Mounting, BothPowerCyclesKeepTheFiles) {
    Configure("dword:00000001", 1);
    // The platform isn't reset between the two passes, so the second finds the file of the first.
    // That is why the creation below may also report something other than success.
    for (auto mode : {storage::PowerCycle::CleanShutdown, storage::PowerCycle::Cut}) {
        ASSERT_TRUE(Load(1));
        FlashVolume* v = Entry(1);
        ASSERT_NE(v, nullptr);
        ObjectId file;
        FsStatus created = CreateObjectInDirectory(v->ctx(), u"kept", &file, &v->bands.metadata.rootId,
                                                   0x20, OBJECT_TYPE_FILE);
        ASSERT_TRUE(created == STATUS_SUCCESS || created == STATUS_ALREADY_EXISTS ||
                    created == 0xF004u);
        // Ends the life of the volume that v points to. The slot is null afterwards, and the entry
        // has to be fetched again after the next mount.
        storage::CyclePower(mode);
        EXPECT_EQ(Entry(1), nullptr);
        EXPECT_TRUE(Mounted().empty());
        ASSERT_TRUE(Load(1));
        ObjectId found;
        EXPECT_EQ(PathToObject(Entry(1)->ctx(), u"\\kept", nullptr, &found), STATUS_SUCCESS);
        // Leaves nothing mounted for the next pass. Otherwise its first Load would be a surplus
        // call which changes nothing.
        storage::CyclePower(storage::PowerCycle::CleanShutdown);
    }
}

}  // namespace
