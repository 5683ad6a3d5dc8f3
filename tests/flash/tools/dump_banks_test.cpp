// The dump of a flash range within one 16 MB bank and across banks: its
// messages and the bytes in the file, against the chips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "image_test_util.h"
#include "partition_ops.h"
#include "tools_fixture.h"

namespace {

using image_test::Bytes;

constexpr uint32_t kBank = 0x1000000;
// The pattern covers [kFrom, kFrom + kSpan): 1.5 MB below the border, 0.5 MB above.
constexpr uint32_t kFrom = kBank - 0x180000, kSpan = 0x200000;

class DumpBanksTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        path_ = image_test::TempPath("dump_banks.img");
        std::remove(path_.c_str());
    }
    void TearDown() override {
        std::remove(path_.c_str());
        ToolsTest::TearDown();
    }

    // A 32 MB chip (two banks) holding the pattern.
    static void BootTwoBanks() {
        ASSERT_NE(Boot(Board16(0x001D)), nullptr);
        ASSERT_EQ(FlashSize(), 2 * kBank);
        const Bytes pattern = Pattern(kFrom, kSpan);
        ASSERT_TRUE(platform::flash::PokeChips(kFrom, pattern.data(), kSpan));
    }

    // Bytes mixed from their flash offset: no two pieces or banks alike.
    static Bytes Pattern(uint32_t offset, uint32_t length) {
        Bytes b(length);
        for (uint32_t i = 0; i < length; ++i) {
            uint32_t x = (offset + i) * 0x9E3779B1u;
            x ^= x >> 15;
            x *= 0x85EBCA77u;
            x ^= x >> 13;
            b[i] = uint8_t(x);
        }
        return b;
    }

    // Runs the dump with only the per-piece messages and errors shown; its output.
    static std::string Dump(const char* path, bool raw, uint32_t address, uint32_t length, int* code) {
        Settings().rawDump = raw;
        Settings().verbosity = VERB_BLOCKS | VERB_ERROR;
        testing::internal::CaptureStdout();
        *code = DumpPartition(path, address, length);
        return testing::internal::GetCapturedStdout();
    }

    std::string path_;
};

struct DumpCase {
    const char* name;
    bool raw;
    uint32_t address, length;
    const char* lines;
};

const DumpCase kCases[] = {
    {"AcrossTheBorder", true, kBank - 0x1000, 0x3000,
     "Read:00FFF000 Size:00001000 Written:00001000\r\n"
     "Read:01000000 Size:00002000 Written:00002000\r\n"},
    {"AcrossWithHeader", false, kBank - 0x10, 0x30,
     "Read:00FFFFF0 Size:00000010 Written:00000010\r\n"
     "Read:01000000 Size:00000020 Written:00000020\r\n"},
    {"AcrossMoreThanAPiece", true, kBank - 0x140000, 0x180000,
     "Read:00EC0000 Size:00140000 Written:00140000\r\n"
     "Read:01000000 Size:00040000 Written:00040000\r\n"},
    {"FirstBankToItsEnd", true, kFrom, 0x180000,
     "Write 0x00e80000 0x00100000 Bytes\n\r"
     "Write 0x00f80000 0x00080000 Bytes\n\r"
     "Readptr:01000000 Size:00180000 Written:00180000\r\n"},
    {"SecondBankFromItsStart", false, kBank, 0x80000,
     "Write 0x01000000 0x00080000 Bytes\n\r"
     "Readptr:01080000 Size:00080000 Written:00080000\r\n"},
};

class DumpBanksCases : public DumpBanksTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpBanksCases, MessagesAndBytesMatchTheChips) {
    const DumpCase& c = GetParam();
    BootTwoBanks();
    int code = -1;
    const std::string out = Dump(path_.c_str(), c.raw, c.address, c.length, &code);
    ASSERT_EQ(code, EXIT_DONE) << out;
    EXPECT_EQ(out, c.lines);

    const Bytes file = image_test::ReadFile(path_);
    const Bytes data = c.raw ? file : Bytes(file.begin() + std::min<size_t>(file.size(), 512), file.end());
    ASSERT_EQ(data.size(), c.length);
    EXPECT_TRUE(data == Chips(c.address, c.length));
    EXPECT_TRUE(data == Pattern(c.address, c.length));
    if (!c.raw) {
        ASSERT_EQ(file.size(), 512u + c.length);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 15), "BELKORBOOTBLOCK");
        // The stored sum is the byte sum of the file with its own field as 0.
        Bytes zeroed = file;
        image_test::Put32(zeroed, 320, 0);
        EXPECT_EQ(image_test::Get32(file, 320), image_test::Sum(zeroed));
    }
    EXPECT_TRUE(ChipsInReadArray());
}

INSTANTIATE_TEST_SUITE_P(Ranges, DumpBanksCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DumpBanksTest, MiddleBankIsOneWriteOfSixteenMegabytes) {
    // Two 32 MB chips side by side: four banks.
    ASSERT_NE(Boot(Board32(0x001D)), nullptr);
    ASSERT_EQ(FlashSize(), 4 * kBank);
    const uint32_t address = 2 * kBank - 0x10, length = kBank + 0x20;
    const Bytes pattern = Pattern(address, length);
    ASSERT_TRUE(platform::flash::PokeChips(address, pattern.data(), length));
    int code = -1;
    const std::string out = Dump(path_.c_str(), true, address, length, &code);
    ASSERT_EQ(code, EXIT_DONE) << out;
    EXPECT_EQ(out,
              "Read:01FFFFF0 Size:00000010 Written:00000010\r\n"
              "Read:02000000 Size:01000000 Written:01000000\r\n"
              "Read:03000000 Size:00000010 Written:00000010\r\n");
    const Bytes file = image_test::ReadFile(path_);
    EXPECT_TRUE(file == pattern);
    EXPECT_TRUE(file == Chips(address, length));
}

TEST_F(DumpBanksTest, ShortWriteAcrossBanksStopsAtItsPart) {
    BootTwoBanks();
    int code = -1;
    const std::string out = Dump("/dev/full", true, kBank - 0x40000, 0x80000, &code);
    EXPECT_EQ(code, EXIT_FILE);
    EXPECT_EQ(out.rfind("Write Failed should write 262144 written ", 0), 0u) << out;
    EXPECT_EQ(out.find("Read:"), std::string::npos) << out;
    // Another thread takes "Flash Control" at once: the dump let go of it.
    bool free = false;
    std::thread other([&] {
        HANDLE m = CreateMutexW(nullptr, FALSE, u"Flash Control");
        free = WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
        if (free) ReleaseMutex(m);
        CloseHandle(m);
    });
    other.join();
    EXPECT_TRUE(free);
}

}  // namespace
