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

// The driver's entry points append to this, so the order of teardown and start across two boots
// can be compared as one list.
std::vector<std::string> g_log;

// Returns a nonzero context as the sign of success. A missing active key gives 0, which the device
// manager takes as a failed start.
DWORD_PTR BootInit(LPCWSTR activeKey, LPCVOID) {
    g_log.push_back("init");
    return reinterpret_cast<DWORD_PTR>(activeKey) != 0 ? 0x77 : 0;
}
BOOL BootDeinit(DWORD_PTR) {
    g_log.push_back("deinit");
    return TRUE;
}

// The entry that should start first is written last: Absent has order 1 and Disk has order 2, so
// the report must follow the Order values and not the text. Absent names a module that is not
// registered, which makes it the driver that fails to activate.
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

// Reads back a piece of a region by name. A failed read is reported as a test failure and the
// zero-filled bytes are still returned, so the caller's comparison can run.
std::vector<uint8_t> Peek(const char16_t* region, uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(platform::flash::Peek(platform::flash::FindRegion(region), address, bytes.data(), length));
    return bytes;
}

// Gives each test a clean platform, a registered fake driver module and its own temporary folder
// for the board state and the flash images.
class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        g_log.clear();
        platform::modules::Register(u"Bootfake.dll", {{"BFK_Init", platform::modules::Proc(BootInit)},
                                                      {"BFK_Deinit", platform::modules::Proc(BootDeinit)}});
        // Must be a writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/boot_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        platform::Reset();
        std::filesystem::remove_all(folder_);
    }

    // Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
    // closed when the statement ends, before a boot reads it.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ + "/" + name, std::ios::binary) << text;
    }
    // The reset also drops the registered modules, so the driver is registered again, or the next
    // boot would not find it. The folder and the log stay.
    static void Reboot() {
        platform::Reset();  // a fresh process: only the image files remain
        platform::modules::Register(u"Bootfake.dll", {{"BFK_Init", platform::modules::Proc(BootInit)},
                                                      {"BFK_Deinit", platform::modules::Proc(BootDeinit)}});
    }

    std::string folder_;
};

}  // namespace

// Boots twice from the same state in one process. The first boot checks the report and writes to
// the flash. The second must stop the running driver before starting it again, and must leave the
// written bytes in place.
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
    // Places the region in the board's chip array instead of giving it storage of its own. The
    // region's byte 0 is then byte 0x1100000 of the array.
    placed.chipOffset = 0x1100000;
    state.regions = {plain, placed};

    platform::boot::BootReport report;
    std::string error;
    ASSERT_TRUE(platform::boot::Boot(state, &report, &error)) << error;
    ASSERT_EQ(report.drivers.size(), 2u);
    // A driver that cannot be loaded does not fail the boot. It stays in the report, marked as not
    // activated and with a log that is not empty.
    EXPECT_FALSE(report.drivers[0].activated) << "Absent.dll";
    EXPECT_FALSE(report.drivers[0].log.empty());
    EXPECT_EQ(report.drivers[1].name, u"BFK1:");
    EXPECT_EQ(report.drivers[1].iclass, platform::devices::kBlockDeviceClass);
    EXPECT_EQ(platform::flash::RegionSize(platform::flash::FindRegion(u"Plain")), 0x4000u);

    const std::vector<uint8_t> data = {1, 2, 3, 4};
    ASSERT_TRUE(platform::flash::Poke(platform::flash::FindRegion(u"Plain"), 8, data.data(), 4));
    // The offset lies 4 bytes into the region's second unit. In the chip array that is 0x1100000 +
    // 0x40004 = 0x1140004, the address read below.
    ASSERT_TRUE(platform::flash::Poke(platform::flash::FindRegion(u"Placed"), 0x40004, data.data(), 4));
    std::vector<uint8_t> chips(4);
    ASSERT_TRUE(platform::flash::PeekChips(0x1140004, chips.data(), 4));
    EXPECT_EQ(chips, data) << "a window onto the board's array";

    // Drops the first boot's entry, so that the list compared below belongs to the second boot
    // alone.
    g_log.clear();
    ASSERT_TRUE(platform::boot::Boot(state, &report, &error)) << error;
    EXPECT_EQ(g_log, (std::vector<std::string>{"deinit", "init"})) << "the earlier boot's drivers go first";
    EXPECT_EQ(Peek(u"Plain", 8, 4), data);
    EXPECT_EQ(Peek(u"Placed", 0x40004, 4), data);
}

// The same round trip with the board state in files and a reset in between, so the bytes can come
// back only from the image files.
TEST_F(BootTest, FromAFolderTheImagesHoldTheFlashAcrossProcesses) {
    Write("registry.reg", kRegistry);
    // The fields are name, unit size, unit count, image and, for the board's image, the offset.
    // The text mixes what the parser has to accept: both comment signs, an empty line, blanks
    // around fields, and decimal as well as hexadecimal numbers.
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
    // The board's image holds the whole chip array, not just the region placed in it. A region
    // with its own image gets a file of its exact size, here 2 units of 4096 bytes.
    EXPECT_EQ(std::filesystem::file_size(folder_ + "/flash.bin"), platform::flash::ChipArraySize());
    EXPECT_EQ(std::filesystem::file_size(folder_ + "/scratch.img"), 8192u);
    const std::vector<uint8_t> data = {0x5A, 0xA5, 0x00, 0x42};
    ASSERT_TRUE(platform::flash::Poke(platform::flash::FindRegion(u"Flash Disk"), 0x10, data.data(), 4));
    // Offset 0x1000 is the start of the second 4096-byte unit, so more than the first unit of the
    // image has to survive.
    ASSERT_TRUE(platform::flash::Poke(platform::flash::FindRegion(u"Scratch"), 0x1000, data.data(), 4));

    Reboot();
    ASSERT_TRUE(platform::boot::BootFolder(folder_, &report, &error)) << error;
    EXPECT_EQ(Peek(u"Flash Disk", 0x10, 4), data);
    EXPECT_EQ(Peek(u"Scratch", 0x1000, 4), data);
    std::vector<uint8_t> chips(4);
    ASSERT_TRUE(platform::flash::PeekChips(0x1100010, chips.data(), 4));
    EXPECT_EQ(chips, data);
}

// A folder that must not boot, and a piece of the message that has to name the cause.
struct BadState {
    const char* name;
    const char* registry;  // nullptr: no registry.reg
    const char* regions;   // nullptr: no regions.txt
    const char* reason;    // part of the error
};

class BootBadStateTest : public BootTest, public ::testing::WithParamInterface<BadState> {};

// Writes the files the case provides, boots, and looks for the reason in the error. The last check
// makes sure that an image path leading out of the folder created no file there.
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

// The registry's and the flash's limits, at them and one past: past one, the
// boot stops with one line before anything is written (no root folder, no
// image, the registry as it was).
struct Limit {
    const char* name;
    // Held as strings and not as literals, since the helpers below build texts of up to a million
    // characters.
    std::string registry;
    std::string regions;
    const char* reason;  // nullptr: within the limits, the boot goes on
};

std::string Key(size_t depth, size_t nameChars) {
    std::string path = "[HKEY_LOCAL_MACHINE";
    for (size_t i = 0; i < depth; i++) path += "\\" + std::string(i == 0 ? nameChars : 1, 'K');
    return "REGEDIT4\n" + path + "]\n";
}
std::string Value(size_t nameChars, const std::string& data) {
    return Key(1, 1) + "\"" + std::string(nameChars, 'v') + "\"=" + data + "\n";
}
// Writes the bytes in the registry's notation, separated by commas: 2 bytes become hex:5a,5a.
std::string Hex(size_t bytes) {
    std::string s = "hex:";
    for (size_t i = 0; i < bytes; i++) s += i == 0 ? "5a" : ",5a";
    return s;
}
// A string of `bytes` bytes with its terminator, as the registry holds it.
std::string Text(size_t bytes) { return "\"" + std::string(bytes / 2 - 1, 't') + "\""; }

class BootLimitTest : public BootTest, public ::testing::WithParamInterface<Limit> {};

// For a case within the limits it is enough that the boot succeeds. For one past them, the error
// must be a single line and neither the disk nor the registry may have changed.
TEST_P(BootLimitTest, PastALimitNothingIsWritten) {
    const Limit& c = GetParam();
    Write("registry.reg", c.registry);
    Write("regions.txt", c.regions);
    // A key made before the boot serves as a marker: if the refused boot had cleared or replaced
    // the registry, it could not be opened afterwards.
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Before", 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
    platform::boot::BootReport report;
    std::string error;
    const bool booted = platform::boot::BootFolder(folder_, &report, &error);
    if (c.reason == nullptr) {
        EXPECT_TRUE(booted) << error;
        return;
    }
    EXPECT_FALSE(booted);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/a.img"));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/root"));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Before", 0, 0, &k), ERROR_SUCCESS) << "the registry as it was";
    RegCloseKey(k);
}

const std::string kNoRegions = "";
// A header without keys, so that in the region cases only regions.txt can be refused.
const std::string kPlainRegistry = "REGEDIT4\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BootLimitTest,
    ::testing::Values(
        Limit{"KeyName255", Key(1, 255), kNoRegions, nullptr},
        Limit{"KeyName256", Key(1, 256), kNoRegions, "registry.reg: line 2: a key name has at most 255"},
        Limit{"Depth512", Key(512, 1), kNoRegions, nullptr},
        Limit{"Depth513", Key(513, 1), kNoRegions, "line 2: a key lies at most 512 levels deep"},
        Limit{"Depth20000", Key(20000, 1), kNoRegions, "at most 512 levels"},
        Limit{"ValueName255", Value(255, "dword:1"), kNoRegions, nullptr},
        Limit{"ValueName256", Value(256, "dword:1"), kNoRegions, "line 3: a value name has at most 255"},
        Limit{"ValueName100000", Value(100000, "dword:1"), kNoRegions, "a value name has at most 255"},
        Limit{"Binary64KiB", Value(1, Hex(65536)), kNoRegions, nullptr},
        Limit{"BinaryPast64KiB", Value(1, Hex(65537)), kNoRegions, "line 3: a value holds at most 65536 bytes"},
        Limit{"String64KiB", Value(1, Text(65536)), kNoRegions, nullptr},
        Limit{"StringPast64KiB", Value(1, Text(65538)), kNoRegions, "a value holds at most 65536 bytes"},
        Limit{"String1MiB", Value(1, Text(1 << 20)), kNoRegions, "a value holds at most 65536 bytes"},
        Limit{"ALaterLineFailsTheWhole", Key(1, 1) + "\"a\"=dword:1\n" + Key(1, 256).substr(9), kNoRegions,
              "line 4: a key name"},
        Limit{"Region32MiB", kPlainRegistry, "A, 0x10000, 512, a.img\n", nullptr},
        Limit{"RegionPast32MiB", kPlainRegistry, "A, 0x10000, 513, a.img\n",
              "regions.txt line 1: a region holds at most 32 MiB"},
        Limit{"Region4GiB", kPlainRegistry, "A, 0x10000, 0xFFFF, a.img\n", "at most 32 MiB"},
        Limit{"RegionPastAfterAGoodOne", kPlainRegistry, "A, 4096, 2, a.img\nB, 0x2000000, 2, b.img\n",
              "regions.txt line 2: a region holds at most 32 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });
