// The boot call: a board state from in-memory text or from a folder becomes
// the registry, the flash regions and the built-in drivers; a reboot keeps
// the flash; a bad board state is one clear error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <streamdrv.h>

#include "platform/boot.h"
#include "platform/flash_model.h"
#include "platform/modules.h"
#include "platform/platform.h"

namespace {

std::vector<std::string> g_log;

DWORD_PTR BootInit(LPCWSTR activeKey, LPCVOID) {
    g_log.push_back("init");
    return reinterpret_cast<DWORD_PTR>(activeKey) != 0 ? 0x77 : 0;
}
BOOL BootDeinit(DWORD_PTR) {
    g_log.push_back("deinit");
    return TRUE;
}

constexpr char kRegistry[] = R"(REGEDIT4
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Disk]
"Dll"="Bootfake.dll"
"Prefix"="BFK"
"IClass"="{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"
"Order"=dword:00000002

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Absent]
"Dll"="Absent.dll"
"Order"=dword:00000001
)";

std::vector<uint8_t> Peek(const char16_t* region, uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(platform::flash::Peek(platform::flash::FindRegion(region), address, bytes.data(), length));
    return bytes;
}

class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        g_log.clear();
        platform::modules::Register(u"Bootfake.dll", {{"BFK_Init", platform::modules::Proc(BootInit)},
                                                      {"BFK_Deinit", platform::modules::Proc(BootDeinit)}});
        char pattern[] = "/tmp/boot_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        platform::Reset();
        std::filesystem::remove_all(folder_);
    }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
    }
    static void Reboot() {
        platform::Reset();  // a fresh process: only the image files remain
        platform::modules::Register(u"Bootfake.dll", {{"BFK_Init", platform::modules::Proc(BootInit)},
                                                      {"BFK_Deinit", platform::modules::Proc(BootDeinit)}});
    }

    std::string folder_;
};

}  // namespace

TEST_F(BootTest, FromMemoryTheRegistryRegionsAndDriversComeUpAndARebootKeepsTheFlash) {
    platform::boot::BoardState state;
    state.registryText = kRegistry;
    platform::flash::RegionConfig plain;
    plain.name = u"Plain";
    plain.unitSize = 0x1000;
    plain.unitCount = 4;
    platform::flash::RegionConfig placed;
    placed.name = u"Placed";
    placed.unitSize = 0x40000;
    placed.unitCount = 2;
    placed.chipOffset = 0x1100000;
    state.regions = {plain, placed};

    platform::boot::BootReport report;
    std::string error;
    ASSERT_TRUE(platform::boot::Boot(state, &report, &error)) << error;
    ASSERT_EQ(report.drivers.size(), 2u);
    EXPECT_FALSE(report.drivers[0].activated) << "Absent.dll";
    EXPECT_FALSE(report.drivers[0].log.empty());
    EXPECT_EQ(report.drivers[1].name, u"BFK1:");
    EXPECT_EQ(report.drivers[1].iclass, platform::devices::kBlockDeviceClass);
    EXPECT_EQ(platform::flash::RegionSize(platform::flash::FindRegion(u"Plain")), 0x4000u);

    const std::vector<uint8_t> data = {1, 2, 3, 4};
    ASSERT_TRUE(platform::flash::Poke(platform::flash::FindRegion(u"Plain"), 8, data.data(), 4));
    ASSERT_TRUE(platform::flash::Poke(platform::flash::FindRegion(u"Placed"), 0x40004, data.data(), 4));
    std::vector<uint8_t> chips(4);
    ASSERT_TRUE(platform::flash::PeekChips(0x1140004, chips.data(), 4));
    EXPECT_EQ(chips, data) << "a window onto the board's array";

    g_log.clear();
    ASSERT_TRUE(platform::boot::Boot(state, &report, &error)) << error;
    EXPECT_EQ(g_log, (std::vector<std::string>{"deinit", "init"})) << "the earlier boot's drivers go first";
    EXPECT_EQ(Peek(u"Plain", 8, 4), data);
    EXPECT_EQ(Peek(u"Placed", 0x40004, 4), data);
}

TEST_F(BootTest, FromAFolderTheImagesHoldTheFlashAcrossProcesses) {
    Write("registry.reg", kRegistry);
    Write("regions.txt",
          "; test board\n"
          "Flash Disk, 0x40000, 4, flash.bin, 0x1100000\n"
          "\n"
          "# its own image\n"
          "  Scratch , 4096 , 2 , scratch.img\n");
    platform::boot::BootReport report;
    std::string error;
    ASSERT_TRUE(platform::boot::BootFolder(folder_, &report, &error)) << error;
    EXPECT_EQ(report.drivers.size(), 2u);
    EXPECT_EQ(std::filesystem::file_size(folder_ + "/flash.bin"), platform::flash::ChipArraySize());
    EXPECT_EQ(std::filesystem::file_size(folder_ + "/scratch.img"), 8192u);
    const std::vector<uint8_t> data = {0x5A, 0xA5, 0x00, 0x42};
    ASSERT_TRUE(platform::flash::Poke(platform::flash::FindRegion(u"Flash Disk"), 0x10, data.data(), 4));
    ASSERT_TRUE(platform::flash::Poke(platform::flash::FindRegion(u"Scratch"), 0x1000, data.data(), 4));

    Reboot();
    ASSERT_TRUE(platform::boot::BootFolder(folder_, &report, &error)) << error;
    EXPECT_EQ(Peek(u"Flash Disk", 0x10, 4), data);
    EXPECT_EQ(Peek(u"Scratch", 0x1000, 4), data);
    std::vector<uint8_t> chips(4);
    ASSERT_TRUE(platform::flash::PeekChips(0x1100010, chips.data(), 4));
    EXPECT_EQ(chips, data);
}

struct BadState {
    const char* name;
    const char* registry;  // nullptr: no registry.reg
    const char* regions;   // nullptr: no regions.txt
    const char* reason;    // part of the error
};

class BootBadStateTest : public BootTest, public ::testing::WithParamInterface<BadState> {};

TEST_P(BootBadStateTest, IsOneClearError) {
    const BadState& c = GetParam();
    if (c.registry != nullptr) Write("registry.reg", c.registry);
    if (c.regions != nullptr) Write("regions.txt", c.regions);
    platform::boot::BootReport report;
    std::string error;
    EXPECT_FALSE(platform::boot::BootFolder(folder_, &report, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/../x.img"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootBadStateTest,
    ::testing::Values(
        BadState{"NoRegistry", nullptr, nullptr, "registry.reg"},
        BadState{"RegistrySyntax", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", nullptr, "registry"},
        BadState{"TooFewFields", "REGEDIT4\n", "A, 4096, 2\n", "line 1"},
        BadState{"NotANumber", "REGEDIT4\n", "; c\nA, 4k, 2, a.img\n", "line 2"},
        BadState{"NegativeCount", "REGEDIT4\n", "A, 4096, -2, a.img\n", "line 1"},
        BadState{"Overflow", "REGEDIT4\n", "A, 0x100000000, 2, a.img\n", "line 1"},
        BadState{"ImageOutsideTheFolder", "REGEDIT4\n", "A, 4096, 2, ../x.img\n", "file name"},
        BadState{"OffsetOnItsOwnImage", "REGEDIT4\n", "A, 4096, 2, a.img, 0\n", "offset"},
        BadState{"BoardImageWithoutOffset", "REGEDIT4\n", "A, 4096, 2, flash.bin\n", "offset"},
        BadState{"PastTheBoardsArray", "REGEDIT4\n", "A, 0x40000, 4, flash.bin, 0x1FC0000\n", "region A"},
        BadState{"TwiceTheSameName", "REGEDIT4\n", "A, 4096, 2, a.img\na, 4096, 2, b.img\n", "region a"},
        BadState{"BadGeometry", "REGEDIT4\n", "A, 0, 2, a.img\n", "region A"}),
    [](const auto& info) { return std::string(info.param.name); });
