// Regions backed by a host image file: a volume outlives the process, and a
// test reboots by creating the region again from the same file.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "flash_client.h"

using namespace flash_client;
namespace flash = platform::flash;

namespace {

class FlashImageTest : public ::testing::Test {
protected:
    static constexpr DWORD kUnit = 0x800;
    static constexpr DWORD kUnits = 3;

    void SetUp() override {
        platform::Reset();
        char dir[] = "/tmp/flash_image_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/flash.img";
    }

    void TearDown() override {
        platform::Reset();
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }

    uint32_t Create(std::string* error = nullptr) {
        flash::RegionConfig c;
        c.name = u"Flash Disk";
        c.unitSize = kUnit;
        c.unitCount = kUnits;
        c.imagePath = path_;
        return flash::CreateRegion(c, error);
    }

    std::vector<uint8_t> FileBytes() {
        std::ifstream f(path_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir_, path_;
};

TEST_F(FlashImageTest, NewFileStartsErased) {
    ASSERT_NE(Create(), KFLASH_NO_REGION);
    EXPECT_EQ(FileBytes(), std::vector<uint8_t>(kUnit * kUnits, 0xFF));
}

TEST_F(FlashImageTest, BytesSurviveARecreateFromTheFile) {
    uint32_t r = Create();
    ASSERT_NE(r, KFLASH_NO_REGION);
    DWORD h = 0;
    ASSERT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(h, 0, std::vector<uint8_t>(kUnit, 0x00)), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(h, kUnit + 3, {0xF0, 0x0F}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Erase(h, 0), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(h, 2 * kUnit + kUnit - 1, {0x5A}), KFLASH_STATUS_SUCCESS);
    std::vector<uint8_t> expect(kUnit * kUnits, 0xFF);
    expect[kUnit + 3] = 0xF0;
    expect[kUnit + 4] = 0x0F;
    expect.back() = 0x5A;
    EXPECT_EQ(FileBytes(), expect);  // written through, no close needed

    ASSERT_TRUE(flash::DestroyRegion(r));
    ASSERT_EQ(Create(), r);
    ASSERT_EQ(Open(u"flash disk", &h), KFLASH_STATUS_SUCCESS);
    std::vector<uint8_t> got(expect.size());
    ASSERT_EQ(Read(h, 0, got.data(), static_cast<DWORD>(got.size())), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(got, expect);
}

TEST_F(FlashImageTest, TornStateAndRestoresReachTheFile) {
    ASSERT_NE(Create(), KFLASH_NO_REGION);
    DWORD h = 0;
    ASSERT_EQ(Open(u"Flash Disk", &h), KFLASH_STATUS_SUCCESS);
    flash::Snapshot base;
    flash::TakeSnapshot(&base);

    flash::Knobs k;
    k.cutMode = flash::CutMode::Tear;
    k.tearSeed = 3;
    flash::Configure(k);
    ASSERT_EQ(Program(h, 0, std::vector<uint8_t>(64, 0x00)), kFalse);
    std::vector<uint8_t> torn = Peek(0, 0, kUnit * kUnits);
    // A reset drops the region, as a crash of the device would; the file keeps the cut.
    platform::Reset();
    ASSERT_NE(Create(), KFLASH_NO_REGION);
    EXPECT_EQ(Peek(0, 0, kUnit * kUnits), torn);
    EXPECT_EQ(FileBytes(), torn);

    ASSERT_TRUE(flash::RestoreSnapshot(base));
    EXPECT_EQ(FileBytes(), std::vector<uint8_t>(kUnit * kUnits, 0xFF));
}

TEST_F(FlashImageTest, FileOfAnotherSizeIsRefusedAndKept) {
    {
        std::ofstream f(path_, std::ios::binary);
        f << "not an image";
    }
    std::string error;
    EXPECT_EQ(Create(&error), KFLASH_NO_REGION);
    EXPECT_NE(error.find("bytes"), std::string::npos) << error;
    EXPECT_EQ(FileBytes().size(), 12u);
    EXPECT_EQ(flash::FindRegion(u"Flash Disk"), KFLASH_NO_REGION);
}

TEST_F(FlashImageTest, PathThatIsNotAFileIsRefused) {
    flash::RegionConfig c;
    c.name = u"Flash Disk";
    c.unitSize = kUnit;
    c.unitCount = kUnits;
    for (std::string path : {dir_, dir_ + "/missing/flash.img"}) {
        c.imagePath = path;
        std::string error;
        EXPECT_EQ(flash::CreateRegion(c, &error), KFLASH_NO_REGION) << path;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
