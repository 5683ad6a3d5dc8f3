// The default board state brings Romvol up as "QOR1:", a block device whose
// volume "Flash Disk" lies on the image tools' file-system area and mounts
// at boot; two Romvol keys mount two volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "board_detect.h"
#include "board_services.h"
#include "flash_layout.h"
#include "platform/boot.h"
#include "platform/board_profile.h"
#include "platform/hwsvc.h"
#include "platform/platform.h"
#include "romvol.h"
#include "tool_settings.h"

namespace {

// Checks a board state from its configuration to the volumes a program can use. Two of the
// fixture's tests boot the state read from this folder and then inspect the boot report, the
// registry, the device list and the file system; the third boots nothing and compares the
// configured region with the layout the image tools compute. The last plain test builds its own
// state in code, with two regions and two driver keys. Each test starts from a platform reset,
// since devices, registry and flash are shared by the whole process.
const std::string kBoardState = std::string(BSP_SOURCE_DIR) + "/boardstate";

// Failures come back as readable text instead of an error code, so a failed EXPECT_EQ shows
// whether the key or the value was the problem. A value of another type than REG_SZ counts as no
// value.
std::u16string ReadString(const char16_t* path, const char16_t* value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return u"(no key)";
    WCHAR buffer[260] = {};
    // One character less than the buffer is offered, 518 of 520 bytes, so the zeroed last element
    // still ends the string if the stored data has no terminator.
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    LONG r = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"(no value)";
}

DWORD ReadDword(const char16_t* path, const char16_t* value) {
    HKEY key;
    // The result starts as all ones, which is what a missing key returns; a test expecting a small
    // number such as 1 then fails visibly.
    DWORD v = 0xFFFFFFFFu, size = sizeof v, type = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return v;
    RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    return v;
}

class DefaultBoardStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-read
        // state.
        ASSERT_TRUE(platform::boot::ReadFolder(kBoardState, &state_, &error)) << error;
        state_.boardImage.clear();  // the same board, its array in memory
    }
    void TearDown() override {
        ResetFlashLayout();
        ReleaseBoardDetection();
        ResetBoardBindings();
        ResetSettings();
        // The driver is linked into the test program and its entry point is called by hand, so the
        // detach notice has to be given here too, before the platform is reset.
        romvol::DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        platform::Reset();
    }
    platform::boot::BoardState state_;
};

}  // namespace

TEST_F(DefaultBoardStateTest, FlashDiskIsTheToolsFileSystemArea) {
    ASSERT_EQ(state_.regions.size(), 1u);
    const auto& disk = state_.regions[0];
    EXPECT_EQ(disk.name, u"Flash Disk");
    EXPECT_EQ(disk.unitSize, 256u * 1024);
    // One factor is widened first so that the product is computed in 64 bits: 32 units of 256 KiB
    // make the 8 MiB.
    EXPECT_EQ(uint64_t(disk.unitSize) * disk.unitCount, 8u * 1024 * 1024);
    ASSERT_TRUE(disk.chipOffset.has_value());

    // Where the tools put the file-system partition on the default board.
    platform::hw::ApplyBoardProfile(platform::hw::Pxa27xProfile());
    platform::hwsvc::Install();
    Settings().verbosity = 0;
    BindBoardEntries();
    ASSERT_NE(DetectBoard(), 0u);
    ASSERT_NE(MapFlash(1), nullptr);
    EXPECT_EQ(*disk.chipOffset, GetMemLayout()->fsStart);
    // The start must match exactly, but the region may be smaller than the partition; it just may
    // not run past its end.
    EXPECT_LE(uint64_t(disk.unitSize) * disk.unitCount, GetMemLayout()->fsSize);
    EXPECT_EQ(*disk.chipOffset % DWORD(GetFlashBlockSize()), 0u) << "whole erase blocks";
    EXPECT_EQ(disk.unitSize % DWORD(GetFlashBlockSize()), 0u);
}

TEST_F(DefaultBoardStateTest, BootsToAMountedFlashDiskOnQor1) {
    platform::boot::BootReport report;
    std::string error;
    ASSERT_TRUE(platform::boot::Boot(state_, &report, &error)) << error;
    // The loop checks only devices under Romvol's key, so without this flag an absent device would
    // pass unnoticed.
    bool found = false;
    for (const auto& d : platform::devices::ListActiveDevices()) {
        if (d.key != u"Drivers\\BuiltIn\\Romvol") continue;
        found = true;
        EXPECT_EQ(d.name, u"QOR1:");
        EXPECT_EQ(d.iclass, platform::devices::kBlockDeviceClass);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(ReadString(u"Drivers\\BuiltIn\\Romvol", u"Dll"), u"Romvol.dll");
    EXPECT_EQ(ReadString(u"Drivers\\BuiltIn\\Romvol", u"Prefix"), u"QOR");
    EXPECT_EQ(ReadDword(u"Drivers\\BuiltIn\\Romvol", u"VolumeNumber"), 1u);
    EXPECT_EQ(ReadString(u"Drivers\\BuiltIn\\Romvol\\QOR1", u"VolumeName"), u"Flash Disk");

    ASSERT_EQ(report.disks.size(), 1u);
    EXPECT_EQ(report.disks[0].device, u"QOR1:");
    EXPECT_TRUE(report.disks[0].loaded) << report.disks[0].error;
    ASSERT_EQ(report.volumes.size(), 1u);
    EXPECT_EQ(report.volumes[0].name, u"Flash Disk");
    EXPECT_EQ(GetFileAttributesW(u"\\Flash Disk"), DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY));
    ULARGE_INTEGER free{}, total{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"\\Flash Disk", &free, &total, nullptr));
    EXPECT_GT(total.QuadPart, 7u * 1024 * 1024) << "the 8 MiB region, less its spare unit and headers";
    EXPECT_LE(total.QuadPart, 8u * 1024 * 1024);
    EXPECT_GT(free.QuadPart, 0u);

    // A reboot over the same flash finds the volume formatted and mounts it again.
    uint8_t header[64];
    // The region's first 64 bytes are saved before the second boot. No platform reset comes
    // between the two boots, so the same region number is used for both reads.
    const uint32_t region = platform::flash::FindRegion(u"Flash Disk");
    ASSERT_TRUE(platform::flash::Peek(region, 0, header, sizeof header));
    ASSERT_TRUE(platform::boot::Boot(state_, &report, &error)) << error;
    ASSERT_EQ(report.volumes.size(), 1u);
    EXPECT_EQ(report.volumes[0].name, u"Flash Disk");
    uint8_t again[64];
    ASSERT_TRUE(platform::flash::Peek(region, 0, again, sizeof again));
    EXPECT_EQ(std::memcmp(header, again, sizeof header), 0) << "not formatted twice";
}

// Two driver keys naming Romvol: two block devices, and the file system
// mounts the next configured volume on each.
TEST(RomvolBoot, TwoRomvolKeysMountTwoVolumes) {
    platform::Reset();
    platform::boot::BoardState state;
    // Only the first key carries volume names, two of them, matching its count of 2. The second
    // key names the same DLL and prefix but no volumes, so it adds a device and not a volume name.
    state.registryText = R"(REGEDIT4
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol]
"Dll"="Romvol.dll"
"Prefix"="QOR"
"IClass"="{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"
"VolumeNumber"=dword:00000002
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol\QOR1]
"VolumeName"="Disk A"
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol\QOR2]
"VolumeName"="Disk B"
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol2]
"Dll"="Romvol.dll"
"Prefix"="QOR"
"IClass"="{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"
)";
    for (const char16_t* name : {u"Disk A", u"Disk B"}) {
        platform::flash::RegionConfig c;
        c.name = name;
        // 0x10000 times 8 gives each disk 512 KiB. No chip offset is set, unlike the region of the
        // default state.
        c.unitSize = 0x10000;
        c.unitCount = 8;
        state.regions.push_back(c);
    }
    platform::boot::BootReport report;
    std::string error;
    ASSERT_TRUE(platform::boot::Boot(state, &report, &error)) << error;
    ASSERT_EQ(report.disks.size(), 2u);
    for (const auto& d : report.disks) EXPECT_TRUE(d.loaded) << platform::ToUtf8(d.device) << " " << d.error;
    std::vector<std::u16string> names;
    for (const auto& v : report.volumes) names.push_back(v.name);
    // Sorted first, so the test does not depend on which volume mounts first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Disk A", u"Disk B"}));
    EXPECT_NE(report.volumes[0].disk, report.volumes[1].disk) << "one volume per disk";
    for (const char16_t* root : {u"\\Disk A", u"\\Disk B"}) {
        ULARGE_INTEGER free{}, total{};
        EXPECT_TRUE(GetDiskFreeSpaceExW(root, &free, &total, nullptr)) << platform::ToUtf8(root);
        EXPECT_GT(total.QuadPart, 0u);
    }
    romvol::DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    platform::Reset();
}

// The format forward reaches the real file system with the disk's handle:
// the mounted volume is formatted in place and goes on serving.
TEST_F(DefaultBoardStateTest, FormatThroughQor1EmptiesTheMountedVolume) {
    platform::boot::BootReport report;
    std::string error;
    ASSERT_TRUE(platform::boot::Boot(state_, &report, &error)) << error;
    HANDLE f = CreateFileW(u"\\Flash Disk\\kept.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, "data", 4, &written, nullptr));
    ASSERT_TRUE(CloseHandle(f));
    // Proves the file is visible before the format; otherwise its absence afterwards would show
    // nothing. The handle is already closed, so the test holds no open file on the volume while it
    // is formatted.
    ASSERT_NE(GetFileAttributesW(u"\\Flash Disk\\kept.txt"), INVALID_FILE_ATTRIBUTES);

    // Opened by device name, not through the volume's path, so the request enters at the block
    // driver. The format call passes no buffers in either direction.
    HANDLE device = CreateFileW(u"QOR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(device, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0, nullptr, 0, nullptr, nullptr))
        << GetLastError();
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(GetFileAttributesW(u"\\Flash Disk\\kept.txt"), INVALID_FILE_ATTRIBUTES) << "formatted";
    // There is no reboot or remount between the format and this call, so creating a file shows
    // that the same mount still accepts changes.
    f = CreateFileW(u"\\Flash Disk\\after.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << "the volume goes on serving";
    EXPECT_TRUE(CloseHandle(f));
}
