// The C library's opens of device paths: inside a mounted volume through its
// file-system driver, else in the root folder; confined, every name is a
// device path and nothing outside the root folder opens.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_fsd.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "platform/streams.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;
const HDSK kDisk = reinterpret_cast<HDSK>(uintptr_t{0xD150});

class StreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        fakefs::Install();
        char dir[] = "/tmp/c_streamsXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        base_ = dir;
        fs::create_directories(base_ / "root");
        platform::storage::SetHostRoot((base_ / "root").string());
    }
    void TearDown() override {
        platform::streams::Confine(false);
        platform::Reset();
        fs::remove_all(base_);
    }
    static bool Write(const char* path, const char* text) {
        FILE* f = std::fopen(path, "wb");
        if (f == nullptr) return false;
        const bool ok = std::fwrite(text, 1, std::strlen(text), f) == std::strlen(text);
        return std::fclose(f) == 0 && ok;
    }
    static std::string Read(const char* path) {
        FILE* f = std::fopen(path, "rb");
        if (f == nullptr) return "(none)";
        char buffer[256];
        const size_t n = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        return std::string(buffer, n);
    }
    fs::path base_;
};

TEST_F(StreamsTest, AFileOfAMountedVolumeOpensThroughItsDriver) {
    ASSERT_TRUE(LoadFSDEx(kDisk, u"fakefs.dll", LOADFSD_SYNCH));
    ASSERT_TRUE(Write("\\Fake Vol\\a.txt", "on the volume, kept"));
    EXPECT_TRUE(fakefs::Logged("CreateFileW \\a.txt"));
    EXPECT_EQ(Read("\\fake vol\\A.TXT"), "on the volume, kept");
    // A write the volume cannot take whole fails as the C library's does.
    EXPECT_FALSE(Write("\\Fake Vol\\full.txt", "thirteen byte")) << "the fake volume is full at 13 bytes";
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(std::fopen("\\Fake Vol\\missing.txt", "rb"), nullptr);
    EXPECT_TRUE(fs::is_empty(base_ / "root")) << "nothing of the volume lands in the root folder";
}

TEST_F(StreamsTest, ConfinedEveryNameIsADevicePath) {
    const std::string outside = (base_ / "outside.txt").string();
    platform::streams::Confine(true);
    fs::create_directories(base_ / "root" / base_.relative_path());
    struct Case {
        std::string name;
        fs::path landsAt;  // empty: refused
    };
    const Case cases[] = {
        {"\\o.img", base_ / "root" / "o.img"},
        {"rel.img", base_ / "root" / "rel.img"},
        {outside, base_ / "root" / base_.relative_path() / "outside.txt"},
        {"\\..\\escape.img", {}},
        {"a/../../escape.img", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Write(c.name.c_str(), "x"), !c.landsAt.empty()) << c.name;
        if (!c.landsAt.empty()) {
            EXPECT_TRUE(fs::exists(c.landsAt)) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(base_ / "escape.img"));
    // Without a root folder, nothing opens at all.
    platform::storage::SetHostRoot("");
    EXPECT_FALSE(Write("\\o2.img", "x"));
    EXPECT_FALSE(Write(outside.c_str(), "x"));
    EXPECT_FALSE(fs::exists(outside));
    // Not confined, a host path is the host's.
    platform::streams::Confine(false);
    EXPECT_TRUE(Write(outside.c_str(), "x"));
    EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
