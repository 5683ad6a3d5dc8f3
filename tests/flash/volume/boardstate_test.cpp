// The default board state brings Romvol up as "QOR1:", a block device on
// the region "Flash Disk", which lies on the image tools' file-system area.
#include <gtest/gtest.h>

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

const std::string kBoardState = std::string(BSP_SOURCE_DIR) + "/boardstate";

std::u16string ReadString(const char16_t* path, const char16_t* value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return u"(no key)";
    WCHAR buffer[260] = {};
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    LONG r = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"(no value)";
}

DWORD ReadDword(const char16_t* path, const char16_t* value) {
    HKEY key;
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
        ASSERT_TRUE(platform::boot::ReadFolder(kBoardState, &state_, &error)) << error;
        state_.boardImage.clear();  // the same board, its array in memory
    }
    void TearDown() override {
        ResetFlashLayout();
        ReleaseBoardDetection();
        ResetBoardBindings();
        ResetSettings();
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
    EXPECT_LE(uint64_t(disk.unitSize) * disk.unitCount, GetMemLayout()->fsSize);
    EXPECT_EQ(*disk.chipOffset % DWORD(GetFlashBlockSize()), 0u) << "whole erase blocks";
    EXPECT_EQ(disk.unitSize % DWORD(GetFlashBlockSize()), 0u);
}

TEST_F(DefaultBoardStateTest, RomvolComesUpAsQor1ABlockDeviceWithItsVolume) {
    platform::boot::BootReport report;
    std::string error;
    ASSERT_TRUE(platform::boot::Boot(state_, &report, &error)) << error;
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
    EXPECT_NE(platform::flash::FindRegion(u"Flash Disk"), KFLASH_NO_REGION);

    // Without a file system the format forward fails, and says why.
    HANDLE file = CreateFileW(u"QOR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeviceIoControl(file, DISK_IOCTL_FORMAT_MEDIA, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(CloseHandle(file));
}
