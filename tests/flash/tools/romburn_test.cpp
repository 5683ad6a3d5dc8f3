// The image update tool end to end in-process: dump, erase and update of
// each partition, refusals, usage errors, chip faults and power cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver_state.h"
#include "flash_service.h"
#include "image_test_util.h"
#include "partition_ops.h"
#include "platform/kobjects.h"
#include "platform/system.h"
#include "romburn.h"
#include "romburn_program.h"
#include "tools_fixture.h"

namespace {

using image_test::Bytes;

// 16 MB on a 16-bit bus: boot loader 0-0x60000, OS 0x60000-0xA00000, file
// system 0xA00000-0xF80000, registry 0xF80000-0x1000000, no reserved area.
constexpr uint32_t kBlock = 0x20000;
// The areas join without gaps: 0xA00000 + 0x580000 is 0xF80000, and 0xF80000 + 0x80000 is the 16
// MB end of the flash. All four values are multiples of kBlock.
constexpr uint32_t kOs = 0x60000, kFs = 0xA00000, kFsSize = 0x580000, kReg = 0xF80000, kRegSize = 0x80000;

class RomburnTest : public ToolsTest {
protected:
    // The profile has to be applied before the chip array is made, because the array takes its
    // size from the board. The image file is removed too, so that a test cannot read one left by
    // an earlier run.
    void SetUp() override {
        ToolsTest::SetUp();
        platform::hw::BoardProfile p = Board16(0x0018);
        p.chip.bufferExponent = 10;  // fewer chip commands per block
        platform::hw::ApplyBoardProfile(p);
        platform::flash::EnsureChipArray(platform::hw::BoardFlash().Size());
        // A reset the tool asks for ends its run here.
        platform::system::SetResetEndsProgram(true);
        path_ = image_test::TempPath("romburn.img");
        std::remove(path_.c_str());
    }
    void TearDown() override {
        std::remove(path_.c_str());
        ToolsTest::TearDown();
    }

    // Runs the tool's WinMain inside this process and gives back its exit code. The line is
    // widened character by character, which is right for ASCII alone.
    static int Romburn(const std::string& line) {
        std::u16string wide(line.begin(), line.end());
        return platform::system::RunProgram([&] { return WinMain(nullptr, nullptr, wide.c_str(), 0); });
    }
    // /V0 silences the tool, so tests that look at its output call Romburn with a level of their
    // own.
    int Tool(const std::string& options) { return Romburn(options + " /Q /V0 /F" + path_); }

    // A fixed generator: the same seed gives the same bytes, so tests build the expected contents
    // anew instead of keeping them, and a shorter length gives the beginning of a longer one.
    static Bytes Pattern(uint32_t length, uint32_t seed) {
        Bytes b(length);
        uint32_t x = seed * 2654435761u + 1;
        for (auto& c : b) {
            x = x * 1103515245u + 12345u;
            c = uint8_t(x >> 16);
        }
        return b;
    }
    static void Put(uint32_t offset, const Bytes& b) {
        // A failed assertion leaves this helper and not the test that called it.
        ASSERT_TRUE(platform::flash::PokeChips(offset, b.data(), uint32_t(b.size())));
    }
    // Tests compare this sum before and after a run to show that nothing was written. The power
    // cut tests also use it to count the points at which an update can be cut.
    static uint64_t ChipOps() {
        auto c = platform::flash::GetChipCounters();
        return c.programs + c.erases;
    }
    // An OS behind its record as the tool writes it: RAM offset 1 MB-aligned,
    // executed at 0x1000 + offset + RAM base.
    static Bytes OsImage(uint32_t length, uint32_t seed) {
        Bytes b(20 + length);
        // For length 0x603E8 the room left is 0x3F9FC18, rounded down to the megabyte 0x3F00000,
        // which makes the address in the last word 0xA3F01000.
        const uint32_t offset = (0x4000000u - length) & 0xFFF00000u;  // 64 MB of RAM
        image_test::Put32(b, 0, 0);
        image_test::Put32(b, 4, 0x31415926u);
        image_test::Put32(b, 8, offset);
        image_test::Put32(b, 12, length);
        image_test::Put32(b, 16, 0x1000u + offset + 0xA0000000u);
        Bytes data = Pattern(length, seed);
        std::copy(data.begin(), data.end(), b.begin() + 20);
        return b;
    }
    static Bytes Bitmap(uint32_t n, uint32_t length, uint32_t seed) {
        // 24 bytes of record, n table words, then the data. The table moves the data back by 4 * n
        // bytes, so the room taken is not length + 24 unless n is 0.
        Bytes b(24 + 4 * n + length);
        image_test::Put32(b, 0, 0);
        image_test::Put32(b, 4, 0x31415927u);
        image_test::Put32(b, 8, 0xA0100000u);
        image_test::Put32(b, 12, length);
        image_test::Put32(b, 16, 0xA0100000u);
        image_test::Put32(b, 20, n);
        for (uint32_t i = 0; i < n; ++i) image_test::Put32(b, 24 + 4 * i, 0x100 + i);
        Bytes data = Pattern(length, seed);
        std::copy(data.begin(), data.end(), b.begin() + 24 + 4 * n);
        return b;
    }
    // Checksum of a header of a kind other than the boot bitmap's.
    static void FixSum(Bytes& f) {
        // The field lies inside the summed bytes, so it is cleared before the sum is taken. Call
        // this after the last change to the file, or the tool refuses it for its checksum instead
        // of the fault under test.
        image_test::Put32(f, 320, 0);
        image_test::Put32(f, 320, image_test::Sum(f));
    }
    static bool FlashControlFree() {
        bool free = false;
        // Asks from another thread, because a mutex lets its owner in again: the thread that ran
        // the tool would get it even if the tool had left it held.
        std::thread other([&] {
            HANDLE m = CreateMutexW(nullptr, FALSE, u"Flash Control");
            // A wait of 0 does not block, so a mutex held elsewhere is reported as not free at
            // once.
            free = WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
            if (free) ReleaseMutex(m);
            CloseHandle(m);
        });
        // The join comes before free is read, as the other thread writes it without a lock.
        other.join();
        return free;
    }

    std::string path_;
};

// ---- Dump, erase, update ------------------------------------------------------

struct RoundTrip {
    const char* name;
    // The text put after /D and /U; for S it carries the start and length of the range as well.
    const char* letter;
    uint32_t offset, length;  // bytes that must come back
    const char* dumpOptions;  // besides the partition
    const char* updateOptions;
};

class RomburnRoundTrip : public RomburnTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RomburnRoundTrip, DumpEraseUpdateGivesTheBytesBack) {
    const RoundTrip& t = GetParam();
    const std::string letter = t.letter;
    Bytes original;
    // D and C need a valid record in front of their data, so their contents are built here and
    // t.length is not used. The other partitions take plain pattern bytes.
    if (letter == "D") {
        original = OsImage(3 * kBlock + 1000, 7);
    } else if (letter == "C") {
        original = Bitmap(3, 2 * kBlock + 300, 8);
    } else {
        original = Pattern(t.length, 9);
    }
    Put(t.offset, original);
    ASSERT_EQ(Romburn(std::string("/D") + letter + " " + t.dumpOptions + " /Q /V1 /F" + path_), EXIT_DONE);
    const Bytes file = image_test::ReadFile(path_);
    const bool gz = std::string(t.dumpOptions).find("/Z") != std::string::npos;
    const Bytes plain = gz ? image_test::Gunzip(file) : file;
    ASSERT_FALSE(plain.empty());
    // The capital /D puts a header before the data, and its first 15 bytes are this text.
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + 15), "BELKORBOOTBLOCK");

    // Wipes what was dumped, so that the comparison further down cannot pass on bytes that were
    // still there.
    Fill(t.offset, uint32_t(original.size()), 0xFF);
    Fill(t.offset, 4, 0x00);  // something to erase in the first block
    ASSERT_EQ(Romburn(std::string("/U") + letter + " " + t.updateOptions + " /Q /V1 /F" + path_), EXIT_DONE);
    EXPECT_EQ(Chips(t.offset, uint32_t(original.size())), original);
    EXPECT_TRUE(ChipsInReadArray());
    EXPECT_TRUE(FlashControlFree());
}

// O fills and compares a quarter of its 0x9A0000 bytes, 0x268000, which ends inside a block. D and
// C have length 0 because their size comes from the image built in the test. The last two rows
// dump with /Z and update without it, so the tool has to notice the gzip data by itself.
const RoundTrip kRoundTrips[] = {
    {"B", "B", 0, 0x60000, "", ""},
    {"O", "O", kOs, 0x9A0000 / 4, "", ""},
    {"P", "P", kFs, kFsSize, "", ""},
    {"R", "R", kReg, kRegSize, "", ""},
    {"S", "S200000,60000", 0x200000, 0x60000, "", ""},
    {"D", "D", kOs, 0, "", ""},
    {"C", "C", kOs, 0, "", ""},
    {"B_Z", "B", 0, 0x60000, "/Z", "/Z"},
    {"R_Z", "R", kReg, kRegSize, "/Z", "/Z"},
    {"D_Z", "D", kOs, 0, "/Z", "/Z"},
    {"C_Z", "C", kOs, 0, "/Z", "/Z"},
    {"S_GzipWithoutZ", "S200000,60000", 0x200000, 0x60000, "/Z", ""},
    {"R_GzipWithoutZ", "R", kReg, kRegSize, "/Z", ""},
};
INSTANTIATE_TEST_SUITE_P(Partitions, RomburnRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RomburnTest, WholeFlashRoundTripAndWrongSizeRefused) {
    const Bytes original = Pattern(16u << 20, 3);
    Put(0, original);
    ASSERT_EQ(Tool("/dA"), EXIT_DONE);
    // The small /d writes the flash bytes as they are, with no header in front.
    EXPECT_EQ(image_test::ReadFile(path_), original);
    Fill(0, kBlock, 0);
    ASSERT_EQ(Tool("/UA"), EXIT_DONE);
    EXPECT_EQ(Chips(0, 16u << 20), original);
    // A file one block short is refused before anything is written.
    Bytes shorter(original.begin(), original.end() - kBlock);
    image_test::WriteFile(path_, shorter);
    Fill(0, kBlock, 0);
    // Taken after the Fill, so that the comparison covers the tool's run and nothing else.
    const uint64_t ops = ChipOps();
    EXPECT_EQ(Tool("/UA"), EXIT_IMAGE);
    EXPECT_EQ(ChipOps(), ops);
}

TEST_F(RomburnTest, DumpKindsDifferByCaseAndZDumpIsGzip) {
    Put(0, Pattern(0x60000, 4));
    ASSERT_EQ(Tool("/dB"), EXIT_DONE);
    EXPECT_EQ(image_test::ReadFile(path_), Pattern(0x60000, 4));
    ASSERT_EQ(Tool("/DB /Z"), EXIT_DONE);
    const Bytes gz = image_test::ReadFile(path_);
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(gz[0], 0x1F);
    EXPECT_EQ(gz[1], 0x8B);
    const Bytes plain = image_test::Gunzip(gz);
    // The gzip data holds a 512-byte header followed by the partition, the same layout as an
    // unzipped /D dump.
    ASSERT_EQ(plain.size(), 512u + 0x60000);
    EXPECT_EQ(Bytes(plain.begin() + 512, plain.end()), Pattern(0x60000, 4));
}

TEST_F(RomburnTest, UnchangedBlocksAreNotWrittenAndBitsOnlyOnesNotErased) {
    const Bytes original = Pattern(4 * kBlock, 5);
    Put(0x200000, original);
    ASSERT_EQ(Tool("/dS200000,80000"), EXIT_DONE);
    const uint64_t ops = ChipOps();
    // No length is given for S here: the amount to write comes from the file.
    ASSERT_EQ(Tool("/US200000"), EXIT_DONE);
    EXPECT_EQ(ChipOps(), ops);  // all the same: nothing written

    // Block 2 of the range needs bits cleared only: programmed, not erased.
    Bytes changed = original;
    // The mask can clear bits and cannot set one, and flash can clear bits without an erase.
    changed[2 * kBlock + 10] &= 0x0F;
    image_test::WriteFile(path_, changed);
    auto& chip = platform::hw::BoardFlash().Chip(0);
    // Starts the per-block counts again, so they cover the next run alone.
    chip.ClearCounts();
    ASSERT_EQ(Tool("/US200000"), EXIT_DONE);
    // 0x200000 / 0x20000 is 16: the range is blocks 16 to 19, and the changed byte is in block 18.
    const uint32_t first = 0x200000 / kBlock;
    EXPECT_EQ(chip.Counts(first + 2).erases, 0u);
    EXPECT_GT(chip.Counts(first + 2).programs, 0u);
    // Block 16 is left out of these checks, because the first block of a range is treated apart:
    // it is erased first and written last.
    EXPECT_EQ(chip.Counts(first + 1).programs + chip.Counts(first + 1).erases, 0u);
    EXPECT_EQ(chip.Counts(first + 3).programs + chip.Counts(first + 3).erases, 0u);
    EXPECT_EQ(Chips(0x200000, 4 * kBlock), changed);
}

// ---- Refusals and usage errors ------------------------------------------------

struct Refusal {
    const char* name;
    int code;
};

TEST_F(RomburnTest, RefusalsWriteNothing) {
    // A dump of P as a base for the header-made cases (kind 8, target kFs).
    Put(kFs, Pattern(2 * kBlock, 6));
    ASSERT_EQ(Tool("/DS" + std::string("A00000,40000")), EXIT_DONE);
    const Bytes direct = image_test::ReadFile(path_);
    // Offset 24 of the header holds the target address. The cases below change it and rely on it
    // being kFs to begin with.
    ASSERT_EQ(image_test::Get32(direct, 24), kFs);

    struct Case {
        const char* name;
        Bytes file;
        std::string options;
        int code;
    };
    std::vector<Case> cases;
    cases.push_back({"larger than the partition", Pattern(0x60000 + 4, 1), "/UB", EXIT_IMAGE});
    cases.push_back({"larger than the last partition", Pattern(kRegSize + 4, 1), "/UR", EXIT_IMAGE});
    // 0xFE0000 is the last block of the flash, so two blocks from there run one block past its
    // end.
    cases.push_back({"larger than the flash", Pattern(2 * kBlock, 1), "/USFE0000", EXIT_IMAGE});
    cases.push_back({"unaligned destination", Pattern(64, 1), "/US10", EXIT_IMAGE});
    cases.push_back({"empty partition", Pattern(64, 1), "/UX", EXIT_IMAGE});
    cases.push_back({"empty file", Bytes(), "/UR", EXIT_IMAGE});
    cases.push_back({"header target outside the partition", direct, "/UR", EXIT_IMAGE});
    {
        Bytes f = direct;
        image_test::Put16(f, 284, 4);  // boot loader kind
        // With the sum made right again, the kind is the one thing left to refuse.
        FixSum(f);
        cases.push_back({"boot loader kind outside /UB", f, "/UP", EXIT_IMAGE});
    }
    {
        Bytes f = direct;
        image_test::Put32(f, 24, kFs + 0x100);
        FixSum(f);
        cases.push_back({"unaligned header target", f, "/UP", EXIT_IMAGE});
    }
    {
        Bytes f = direct;
        image_test::Put16(f, 284, 3);
        image_test::Put32(f, 36, 1);
        // 256 bytes less than 4 GB, far more than the board's 64 MB of RAM.
        image_test::Put32(f, 32, 0xFFFFFF00u);
        FixSum(f);
        cases.push_back({"unzipped length over RAM", f, "/UO", EXIT_IMAGE});
    }
    {
        Bytes f = direct;
        // Byte 700 is in the data behind the 512-byte header. The sum is left as it was, so it no
        // longer fits.
        f[700] ^= 1;
        cases.push_back({"bad checksum", f, "/UP", EXIT_IMAGE});
    }
    {
        Bytes f = direct;
        image_test::PutParams(f, {{1, 0x123}});
        FixSum(f);
        // This one has an exit code of its own, EXIT_PARAMS, which tells a refused board parameter
        // from a refused image.
        cases.push_back({"board parameter refused", f, "/UP /C2", EXIT_PARAMS});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image_test::WriteFile(path_, c.file);
        const uint64_t ops = ChipOps();
        platform::hw::BoardFlash().ClearLog();
        // /Y /RC ask for the registry erase and the cold reset that would follow a good update,
        // and the checks below want neither after a refusal.
        EXPECT_EQ(Tool(c.options + " /Y /RC"), c.code);
        EXPECT_EQ(ChipOps(), ops);
        EXPECT_EQ(CommandWrites(0x20) + CommandWrites(0x40) + CommandWrites(0xE8), 0);
        EXPECT_TRUE(FlashControlFree());
        EXPECT_TRUE(platform::hwsvc::Resets().empty());
        EXPECT_EQ(platform::hwsvc::RegistryErases(), 0);
    }
    // Empty ranges of dump and erase are refused too.
    EXPECT_EQ(Tool("/EX"), EXIT_IMAGE);
    EXPECT_EQ(Tool("/DX"), EXIT_IMAGE);
    EXPECT_EQ(Tool("/ES100000,0"), EXIT_IMAGE);
    // An erase range off the blocks would take the bytes around it along.
    Put(0x200000, Pattern(2 * kBlock, 5));
    EXPECT_EQ(Tool("/ES200100,100"), EXIT_IMAGE);
    // The start is on a block but the length of 0x100 is not a whole number of blocks, which is
    // refused as well.
    EXPECT_EQ(Tool("/ES200000,100"), EXIT_IMAGE);
    EXPECT_EQ(Chips(0x200000, 2 * kBlock), Pattern(2 * kBlock, 5));
    EXPECT_EQ(Tool("/ES220000,20000"), EXIT_DONE);
    // The expected contents are the old bytes with the second block blank, so an erase that also
    // took the first block would show.
    EXPECT_EQ(Chips(0x200000, 2 * kBlock), [&] {
        Bytes b = Pattern(2 * kBlock, 5);
        std::fill(b.begin() + kBlock, b.end(), 0xFF);
        return b;
    }());
    // The OS's erase takes its record's blocks.
    Put(kOs, OsImage(kBlock, 9));
    // The record and its data take 20 + 0x20000 bytes, 20 more than one block, so two blocks are
    // to be erased. The 16 bytes at the start of the third show that the erase stops there.
    Put(kOs + 2 * kBlock, Pattern(16, 1));
    EXPECT_EQ(Tool("/ED"), EXIT_DONE);
    EXPECT_EQ(Chips(kOs, 2 * kBlock), Bytes(2 * kBlock, 0xFF));
    EXPECT_EQ(Chips(kOs + 2 * kBlock, 16), Pattern(16, 1));
}

TEST_F(RomburnTest, BootBitmapReachingTheOsRecordsBlockIsRefused) {
    // n = 2 words and a length whose (L + 24) stays inside one block: the
    // table pushes the data into the block the OS record starts.
    Put(kOs, Bitmap(2, kBlock - 26, 2));
    // The data is 131046 bytes long. With the 24-byte record that makes 131070, inside the block
    // of 131072, but the 8 bytes of table bring it to 131078, 6 bytes into the next block.
    ASSERT_EQ(Tool("/DC"), EXIT_DONE);
    const uint64_t ops = ChipOps();
    EXPECT_EQ(Romburn("/UC /Q /V1 /F" + path_), EXIT_IMAGE);
    EXPECT_EQ(ChipOps(), ops);
    // A bitmap with a bad sum is refused as well.
    Put(kOs, Bitmap(2, kBlock, 2));
    ASSERT_EQ(Tool("/DC"), EXIT_DONE);
    Bytes f = image_test::ReadFile(path_);
    f[512 + 4 + 100] ^= 0x40;  // a data byte inside the summed range
    image_test::WriteFile(path_, f);
    EXPECT_EQ(Tool("/UC"), EXIT_IMAGE);
    // ops still dates from before the second Put and dump, so this check also relies on those two
    // adding nothing to the count.
    EXPECT_EQ(ChipOps(), ops);
}

// Fixed files whose claimed length the flash records would carry: past the
// end of the file, or a file shorter than its header, is refused with one
// line whatever the checksum; the true length is burnt.
TEST_F(RomburnTest, AClaimedLengthPastTheFileOrAShortHeaderIsRefused) {
    // 64 data bytes 0x00..0x3F.
    Bytes data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    // A boot bitmap with no table: header, 42 4D 36 E5, the data. Its sum
    // takes the header with the id whole and the claimed length's data.
    auto bitmap = [&](uint32_t claimed) {
        Bytes h = image_test::BareHeader();
        image_test::Put32(h, 16, 0xA0100000u);
        image_test::Put32(h, 24, 0xA0100000u);
        image_test::Put32(h, 28, claimed);
        image_test::Put16(h, 284, 7);
        // claimed includes the 4 id bytes, which are summed with the header, so claimed - 4 data
        // bytes remain: 60 for 64, 61 for 65. For 0xFFFFFFFF the minimum stops at the 64 bytes
        // there are. A claimed length below 4 would wrap around.
        uint32_t sum = image_test::Sum(h) + image_test::Sum(data, 0, std::min<size_t>(claimed - 4, data.size()));
        image_test::Put32(h, 320, sum);
        // These two words are cleared after the sum was taken, so the stored sum is that of the
        // header as it was before.
        image_test::Put32(h, 348, 0);
        image_test::Put32(h, 352, 0);
        Bytes f = h;
        f.insert(f.end(), {0x42, 0x4D, 0x36, 0xE5});
        f.insert(f.end(), data.begin(), data.end());
        return f;
    };
    // A direct image for the file system's area at kFs.
    auto direct = [&](uint32_t claimed, const Bytes& body) {
        Bytes f = image_test::BareHeader();
        image_test::Put32(f, 16, 0xC0100000u);
        image_test::Put32(f, 24, kFs);
        image_test::Put32(f, 28, claimed);
        image_test::Put16(f, 284, 8);
        f.insert(f.end(), body.begin(), body.end());
        // The sum is taken over the real body, whatever length is claimed, so a wrong claim is
        // refused for the length and not for the checksum.
        FixSum(f);
        return f;
    };
    // These refusals share one exit code, so the text is what tells which check turned the file
    // down.
    const std::string pastTheFile = "Sorry Image refused: image length past the end of the file\n\r";
    const std::string shortHeader = "Sorry Image refused: file shorter than its header\n\r";
    const std::string pastTheArea = "Sorry Image refused: image larger than the partition\n\r";
    struct Case {
        const char* name;
        Bytes file;
        const char* options;
        std::string line;  // empty: burnt
    };
    // One byte less than the 512 of a header, but with the text that marks one, so the file looks
    // like a headed image that was cut short.
    Bytes magicOnly(511, 0);
    std::memcpy(magicOnly.data(), "BELKORBOOTBLOCK", 15);
    // The file past the area holds all the bytes it claims, 4 more than the area does, so the
    // partition's size is its one fault.
    const Case cases[] = {
        {"bitmap of length 0xFFFFFFFF", bitmap(0xFFFFFFFFu), "/UC", pastTheFile},
        {"bitmap one byte past", bitmap(65), "/UC", pastTheFile},
        {"bitmap of its true length", bitmap(64), "/UC", ""},
        {"direct of length 0xFFFFFFFF", direct(0xFFFFFFFFu, data), "/UP", pastTheFile},
        {"direct one byte past", direct(65, data), "/UP", pastTheFile},
        {"direct of its true length", direct(64, data), "/UP", ""},
        {"direct past the area", direct(kFsSize + 4, Pattern(kFsSize + 4, 3)), "/UP", pastTheArea},
        {"header of 511 bytes", magicOnly, "/UP", shortHeader},
        {"magic alone", Bytes(magicOnly.begin(), magicOnly.begin() + 15), "/UP", shortHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image_test::WriteFile(path_, c.file);
        const uint64_t ops = ChipOps();
        testing::internal::CaptureStdout();
        const int code = Romburn(std::string(c.options) + " /Q /V1 /F" + path_);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.line.empty()) {
            EXPECT_EQ(code, EXIT_DONE) << out;
            // The true length must be burnt, not merely accepted, so the count of chip operations
            // has to move.
            EXPECT_NE(ChipOps(), ops);
            continue;
        }
        EXPECT_EQ(code, EXIT_IMAGE);
        // The refusal is the last line printed (a bitmap's update may warn
        // before it that none is installed).
        ASSERT_GE(out.size(), c.line.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.line.size()), c.line) << out;
        // The first "Sorry" in the output is also the start of the last line, so the refusal was
        // printed once.
        EXPECT_EQ(out.find("Sorry"), out.size() - c.line.size()) << out;
        EXPECT_EQ(ChipOps(), ops);
        EXPECT_TRUE(FlashControlFree());
        EXPECT_TRUE(platform::hwsvc::Resets().empty());
    }
}

TEST_F(RomburnTest, UsageErrorsSelectNothing) {
    image_test::WriteFile(path_, Pattern(kRegSize, 1));
    // /VERIFY selects no action on its own, and "/Czz /UR" shows that a bad option stops a valid
    // update next to it. The file is a good registry image, so a line taken for an update would
    // show in the count.
    const char* const lines[] = {"/VERIFY", "/Ur", "/UQ", "/K", "/DS10", "/DSxx,10", "/Czz /UR", "/DS10,", "R"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const uint64_t ops = ChipOps();
        EXPECT_EQ(Tool(line), EXIT_USAGE);
        EXPECT_EQ(ChipOps(), ops);
    }
    // Next to an update the same /VERIFY is accepted.
    EXPECT_EQ(Tool("/UR /VERIFY"), EXIT_DONE);
}

TEST_F(RomburnTest, SplitCommandLineKeepsEachArgumentWhole) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    };
    // A long name shows that an argument is not cut to a short fixed length.
    const std::string longName(600, 'n');
    // The first argument stands for the program's name, here "X". A backslash before a quote makes
    // the quote a plain character, two backslashes give one, and a backslash before another letter
    // stays. Empty quotes give no argument.
    const Case cases[] = {
        {"/UO  /F\"a b\"", {"X", "/UO", "/Fa b"}},
        {"/F\\\"q\\\" \"\"", {"X", "/F\"q\""}},
        {"/F\\\\x\\y", {"X", "/F\\x\\y"}},
        {"", {"X"}},
        {"a", {"X", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(SplitCommandLine(c.text), 1);
        // The split arguments are kept in the shared Settings, so they are checked before the next
        // call replaces them.
        ASSERT_EQ(Settings().argCount, int(c.args.size()));
        for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(Settings().args[i], c.args[i]);
    }
    ASSERT_EQ(SplitCommandLine(("/F" + longName + " /Q").c_str()), 1);
    ASSERT_EQ(Settings().argCount, 3);
    EXPECT_EQ(Settings().args[1], "/F" + longName);
    FreeArgs();
}

TEST_F(RomburnTest, PromptsReadKeysAndEndOfInputAnswersNo) {
    image_test::WriteFile(path_, Pattern(kRegSize, 1));
    const std::string keys = image_test::TempPath("keys");
    struct Case {
        const char* keys;
        bool written;
    };
    // "xn" and "qYe" begin with a key that is no answer and is passed over. The empty entry makes
    // the input end at once.
    const Case cases[] = {{"xn", false}, {"", false}, {"qYe", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // Blanks the area for the next case, so that a match with the pattern can only come from
        // that case's run.
        Fill(kReg, kRegSize, 0xFF);
        image_test::WriteFile(keys, Bytes(c.keys, c.keys + std::strlen(c.keys)));
        // stdin belongs to the whole process, and the tool runs inside it, so replacing it here is
        // what feeds the prompts.
        ASSERT_NE(std::freopen(keys.c_str(), "r", stdin), nullptr);
        // Answering no is not an error: the exit code is the same in the three cases, and the
        // flash contents tell them apart.
        EXPECT_EQ(Romburn("/UR /V0 /F" + path_), EXIT_DONE);
        EXPECT_EQ(Chips(kReg, kRegSize) == Pattern(kRegSize, 1), c.written);
    }
    // Later tests must not go on reading the keys file; from here a prompt gets the end of input,
    // which answers no.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    std::remove(keys.c_str());
}

TEST_F(RomburnTest, FileErrorsEndWithSixAndWriteNoFlash) {
    // A dump whose writes fail.
    EXPECT_EQ(Romburn("/DR /Q /V0 /F/dev/full"), EXIT_FILE);
    // Writes to /dev/full fail with a full-disk error. The gzip output is tried as well as the
    // plain one, since both have to report it.
    EXPECT_EQ(Romburn("/DR /Z /Q /V0 /F/dev/full"), EXIT_FILE);
    EXPECT_TRUE(FlashControlFree());
    // A gzip stream cut short: found before the first block is written.
    const std::string whole = image_test::TempPath("whole.gz");
    image_test::WriteGzip(whole, Pattern(kRegSize, 3));
    Bytes gz = image_test::ReadFile(whole);
    std::remove(whole.c_str());
    // Keeping three quarters leaves a good gzip start, so the damage shows up when the stream is
    // read on and not when it is opened.
    gz.resize(gz.size() * 3 / 4);
    image_test::WriteFile(path_, gz);
    const uint64_t ops = ChipOps();
    const int code = Tool("/UR /Y /RC");
    // Either code will do, as the broken stream may be noticed as a read error or as a bad image.
    // The check that matters is that the flash was not touched.
    EXPECT_TRUE(code == EXIT_FILE || code == EXIT_IMAGE) << code;
    EXPECT_EQ(ChipOps(), ops);
    EXPECT_TRUE(platform::hwsvc::Resets().empty());
}

// ---- Chip faults --------------------------------------------------------------

TEST_F(RomburnTest, ChipFaultStopsAtItsBlock) {
    struct Case {
        const char* name;
        void (*arm)(platform::hw::NorChip&);
        uint32_t at;  // the first bad address: the range's first block is erased first, written last
    };
    // The first block is erased before anything is programmed, so a fault in erasing shows at
    // 0x200000 and a failing program at 0x220000, the first block to be written. stuckOnes is
    // indexed by 16-bit words: byte 0x220040 is word 0x110020.
    const Case cases[] = {
        {"program fails", [](platform::hw::NorChip& c) { c.Faults().programFails = true; }, 0x220000},
        {"erase fails", [](platform::hw::NorChip& c) { c.Faults().eraseFails = true; }, 0x200000},
        {"busy forever", [](platform::hw::NorChip& c) { c.Faults().busyForever = true; }, 0x200000},
        {"vpp low", [](platform::hw::NorChip& c) { c.Faults().vppLow = true; }, 0x200000},
        {"stuck bits", [](platform::hw::NorChip& c) { c.Faults().stuckOnes[(0x200000 + kBlock + 64) / 2] = 0x0101; },
         0x220040},
        {"locked block",
         [](platform::hw::NorChip& c) {
             // 0x220000 / 0x20000 is 17, the second block of the range.
             c.SetLocked((0x200000 + kBlock) / kBlock, true);
             // A block that is merely locked is unlocked by the tool and written; this flag makes
             // the case fail, as the block cannot be unlocked.
             c.Faults().lockedDown = true;
         },
         0x220000},
    };
    const Bytes old = Pattern(4 * kBlock, 11);
    const Bytes fresh = Pattern(4 * kBlock, 12);
    image_test::WriteFile(path_, fresh);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& chip = platform::hw::BoardFlash().Chip(0);
        chip.Faults() = platform::hw::NorFaults{};
        Put(0x200000, old);
        c.arm(chip);
        testing::internal::CaptureStdout();
        const int code = Romburn("/US200000 /Q /V1 /Y /RC /F" + path_);
        const std::string out = testing::internal::GetCapturedStdout();
        // Faults and locks are cleared and the chip is powered on before its contents are read,
        // and so that the next case starts on a working chip.
        chip.Faults() = platform::hw::NorFaults{};
        chip.LockAll(false);
        platform::hw::BoardFlash().PowerOn();
        EXPECT_EQ(code, EXIT_CHIP);
        char line[32];
        std::snprintf(line, sizeof line, "Flash error at 0x%08x", unsigned(c.at));
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // Blocks after the faulted one kept their old bytes.
        EXPECT_EQ(Chips(0x200000 + 2 * kBlock, 2 * kBlock), Bytes(old.begin() + 2 * kBlock, old.end()));
        EXPECT_TRUE(FlashControlFree());
        EXPECT_TRUE(platform::hwsvc::Resets().empty());
        EXPECT_EQ(platform::hwsvc::RegistryErases(), 0);
    }
}

// ---- The program on a board state ---------------------------------------------

TEST_F(RomburnTest, ProgramOnABoardStateEndsWithTheReset) {
    const std::string state = image_test::TempPath("state");
    ASSERT_EQ(std::system(("rm -rf " + state + " && mkdir -p " + state).c_str()), 0);
    struct Case {
        const char* options;
        int code;
        const char* reset;  // "" when none
        int registryErases;
    };
    const Case cases[] = {
        {"/ER /Q /V0 /Y /RC", kRomburnResetStatus, "cold\n", 1},
        {"/ER /Q /V0 /RW", kRomburnResetStatus, "warm\n", 0},
        {"/ER /Q /V0", EXIT_DONE, "", 0},
        {"/EX /Q /V0 /Y /RC", EXIT_IMAGE, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Starts the counts again: the first case leaves one registry erase behind and the later
        // ones expect none.
        platform::hwsvc::Install();
        EXPECT_EQ(RunRomburnProgram(state, c.options), c.code);
        // A file that is not there reads as empty text, which is what the cases without a reset
        // expect. The third case follows one that left "warm", so a run has to clear the old file.
        std::ifstream in(state + "/reset");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, c.reset);
        EXPECT_EQ(platform::hwsvc::RegistryErases(), c.registryErases);
        EXPECT_TRUE(FlashControlFree());
    }
    // The flash lives in the folder: a registry area erased by the run.
    Fill(0x1F80000, 16, 0);
    // The address is past the 16 MB of this fixture's board: the program run from the folder sets
    // up a board of its own, so kReg does not apply.
    EXPECT_EQ(RunRomburnProgram(state, "/ER /Q /V0"), EXIT_DONE);
    EXPECT_EQ(Chips(0x1F80000, 16), Bytes(16, 0xFF));
    std::system(("rm -rf " + state).c_str());
}

TEST_F(RomburnTest, ReadBackAlwaysCatchesAChipThatLies) {
    const Bytes old = Pattern(4 * kBlock, 11);
    const Bytes fresh = Pattern(4 * kBlock, 12);
    image_test::WriteFile(path_, fresh);
    // Runs once without and once with /VERIFY and expects the same result, so the read-back must
    // not depend on the option.
    for (const char* verify : {"", " /VERIFY"}) {
        SCOPED_TRACE(verify);
        auto& chip = platform::hw::BoardFlash().Chip(0);
        chip.Faults() = platform::hw::NorFaults{};
        Put(0x200000, old);
        // The chip reports success although its bits stay set. That is why the code expected here
        // is EXIT_VERIFY, where the stuck bits of ChipFaultStopsAtItsBlock end with EXIT_CHIP.
        chip.Faults().stuckSilently = true;
        chip.Faults().stuckOnes[(0x200000 + kBlock + 64) / 2] = 0xFFFF;
        testing::internal::CaptureStdout();
        const int code = Romburn(std::string("/US200000 /Q /V1 /Y /RC") + verify + " /F" + path_);
        const std::string out = testing::internal::GetCapturedStdout();
        chip.Faults() = platform::hw::NorFaults{};
        EXPECT_EQ(code, EXIT_VERIFY);
        // The stuck 16-bit word is the low half of this little-endian word, so the chip gives want
        // with its low 16 bits all ones.
        const uint32_t want = image_test::Get32(fresh, kBlock + 64);
        char line[80];
        std::snprintf(line, sizeof line, "Verify failed at 0x%08x: 0x%08x != 0x%08x", 0x200000 + kBlock + 64,
                      (want | 0xFFFFu), want);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(Chips(0x200000 + 2 * kBlock, 2 * kBlock), Bytes(old.begin() + 2 * kBlock, old.end()));
        EXPECT_TRUE(FlashControlFree());
        EXPECT_TRUE(platform::hwsvc::Resets().empty());
        EXPECT_EQ(platform::hwsvc::RegistryErases(), 0);
    }
}

// ---- Power cuts ---------------------------------------------------------------

enum class Found { Old, None, New, Mixed };

// (mode, part): the cuts at every kCutParts-th chip operation from `part` + 1
// on, so that each case samples the whole update and none runs long.
constexpr uint64_t kCutParts = 4;
class RomburnCut : public RomburnTest,
                   public ::testing::WithParamInterface<std::tuple<platform::flash::CutMode, uint64_t>> {
protected:
    Found WhatBoots(const Bytes& oldOs, const Bytes& newOs) {
        // The two systems differ in length, so the flash is read once for each and compared over
        // that system's own size.
        const Bytes oldNow = Chips(kOs, uint32_t(oldOs.size()));
        const Bytes newNow = Chips(kOs, uint32_t(newOs.size()));
        // The id word is looked at first: without it the data behind it does not matter, since no
        // system is found.
        if (image_test::Get32(newNow, 4) != 0x31415926u) return Found::None;
        if (newNow == newOs) return Found::New;
        if (oldNow == oldOs) return Found::Old;
        // A valid id in front of bytes that belong to neither system, the one state that a cut
        // must not leave.
        return Found::Mixed;
    }
};

TEST_P(RomburnCut, OsUpdateCutAtEachChipOperation) {
    const Bytes oldOs = OsImage(kBlock + 3000, 21);
    const Bytes newOs = OsImage(kBlock + 5000, 22);
    // The tool makes the update file itself, by dumping a flash that holds the new system.
    Put(kOs, newOs);
    ASSERT_EQ(Tool("/DD"), EXIT_DONE);
    // The old system is 2000 bytes shorter, so without the wipe the end of the new one would stay
    // behind it. Both fit into two blocks.
    Fill(kOs, 2 * kBlock, 0xFF);
    Put(kOs, oldOs);
    const uint64_t before = ChipOps();
    ASSERT_EQ(Tool("/UO"), EXIT_DONE);
    // An update without a cut gives the number of chip operations, and thereby the last place
    // where a cut makes sense.
    const uint64_t total = ChipOps() - before;
    // With four parts that begin at operations 1 to 4, at least four operations are needed for
    // each part to make a cut.
    ASSERT_GT(total, 3u);
    ASSERT_EQ(WhatBoots(oldOs, newOs), Found::New);

    const auto [mode, part] = GetParam();
    int seen[4] = {};
    // With 10 operations, part 1 cuts at 2, 6 and 10, and the four parts together reach each
    // operation once.
    for (uint64_t n = 1 + part; n <= total; n += kCutParts) {
        SCOPED_TRACE(n);
        // Takes the cut of the previous round away before the old system is put back.
        platform::flash::Configure({});
        Fill(kOs, 2 * kBlock, 0xFF);
        Put(kOs, oldOs);
        platform::flash::Knobs k;
        k.cutMode = mode;
        k.cutAt = uint32_t(n);
        // The seed follows from n, so a failing round can be repeated with the same torn bits.
        k.tearSeed = uint32_t(n);
        platform::flash::Configure(k);
        EXPECT_NE(Tool("/UO"), EXIT_DONE);
        // There are two models to bring back, the chip array and the board's bus, and both need
        // power before the flash is looked at.
        platform::flash::PowerOn();
        platform::hw::BoardFlash().PowerOn();
        const Found f = WhatBoots(oldOs, newOs);
        EXPECT_NE(f, Found::Mixed);
        ++seen[int(f)];
        // A rerun completes.
        ASSERT_EQ(Tool("/UO"), EXIT_DONE);
        EXPECT_EQ(WhatBoots(oldOs, newOs), Found::New);
    }
    platform::flash::Configure({});
    // Some cut has to fall between the erase of the record's block and its rewriting. Without one
    // the rounds would not have tested the order that keeps a mixed system from starting.
    EXPECT_GT(seen[int(Found::None)], 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RomburnCut,
                         ::testing::Combine(::testing::Values(platform::flash::CutMode::Drop,
                                                              platform::flash::CutMode::Complete,
                                                              platform::flash::CutMode::Tear,
                                                              platform::flash::CutMode::Prefix),
                                            ::testing::Range(uint64_t{0}, kCutParts)),
                         [](const auto& info) {
                             const std::string part = "_" + std::to_string(std::get<1>(info.param));
                             switch (std::get<0>(info.param)) {
                                 case platform::flash::CutMode::Drop: return "Drop" + part;
                                 case platform::flash::CutMode::Complete: return "Complete" + part;
                                 case platform::flash::CutMode::Tear: return "Tear" + part;
                                 default: return "Prefix" + part;
                             }
                         });

// ---- A reset that never comes ----------------------------------------------------

TEST_F(RomburnTest, WithoutTheResetWithinThirtySecondsTheToolEndsWithSeven) {
    platform::system::SetResetEndsProgram(false);  // the board takes the request but stays up
    Fill(kReg, kRegSize, 0x00);
    // A value that stands for a tool still running; the loop below ends when the tool's thread
    // replaces it.
    std::atomic<int> code{-100};
    // The tool needs a thread of its own, because it blocks on virtual time that this thread has
    // to move.
    std::thread tool([&] { code = Tool("/ER /RC"); });
    // Virtual time moves a second whenever a thread waits, until the tool
    // ends; the wait is counted from the request of the reset.
    uint64_t requested = 0;
    while (code == -100) {
        if (requested == 0 && !platform::hwsvc::Resets().empty()) requested = platform::clock::NowMicroseconds();
        if (platform::clock::WaitForTimedWaiters(1, 50)) platform::clock::Advance(1000000);
    }
    tool.join();
    // Zero would mean that the loop ended without seeing a reset request, and the time computed
    // next would say nothing.
    ASSERT_NE(requested, 0u);
    const uint64_t waited = platform::clock::NowMicroseconds() - requested;
    EXPECT_GE(waited, 30000000u);
    EXPECT_EQ(code, EXIT_NO_RESET);
    ASSERT_EQ(platform::hwsvc::Resets().size(), 1u);
    EXPECT_EQ(platform::hwsvc::Resets()[0].cold, 1u);
    // The erase was complete before the reset was asked for, so its result stands even though the
    // tool gives up.
    EXPECT_EQ(Chips(kReg, kRegSize), Bytes(kRegSize, 0xFF));
    EXPECT_TRUE(FlashControlFree());
}

// ---- A medium of the storage core on the same chips -----------------------------

// "Flash Disk" on the chips' file-system area, written through the storage
// core's region layer, which programs under "Flash Control".
class MediumTest : public RomburnTest {
protected:
    void SetUp() override {
        // Runs first, because the region created below lies on the board and chip array that it
        // sets up.
        RomburnTest::SetUp();
        platform::flash::RegionConfig config;
        config.name = u"Flash Disk";
        config.unitSize = kBlock;
        config.unitCount = 4;
        config.chipOffset = kFs;
        ASSERT_NE(platform::flash::CreateRegion(config), KFLASH_NO_REGION);
        control_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
        // The storage core takes the mutex through this handle, which has the same name as the
        // tool's, so the two exclude each other.
        GetDriverState()->flashControl = control_;
        KFLASH_GEOMETRY geometry{};
        ASSERT_EQ(FlashServiceOpen(u"Flash Disk", &handle_, &geometry), STATUS_SUCCESS);
        platform::flash::RequireFlashControl(true);
        // 64 bytes are the 16 words that the largest test writes; they have to be blank for a
        // program to succeed.
        Fill(kFs, 64, 0xFF);
    }
    void TearDown() override {
        // The hooks refer to locals of the test that has just ended, so they go before anything
        // else. The driver state lets go of the handle before it is closed.
        platform::hw::BoardFlash().SetAccessHook({});
        FlashServiceClose(handle_);
        GetDriverState()->flashControl = nullptr;
        CloseHandle(control_);
        RomburnTest::TearDown();
    }
    // The medium's n-th word, 4 bytes at n * 4 of its region.
    uint32_t Write(uint32_t n) {
        // The value depends on n, so a word that is missing or in the wrong place shows.
        const uint32_t value = 0x11223344u + n;
        return FlashServiceProgram(handle_, n * 4, &value, 4, 4);
    }
    static Bytes Words(uint32_t count) {
        Bytes b;
        for (uint32_t n = 0; n < count; ++n)
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t((0x11223344u + n) >> (8 * i)));
        // Low byte first: word 0 gives 44 33 22 11.
        return b;
    }
    // Started once, from a hook on the tool's thread; ends within 10 s of
    // real time, or the test fails and leaves it.
    void StartWriter(std::function<void()> body) {
        // The body is captured by copy, as the caller's function object is gone by the time the
        // thread runs. The hooks count or use a flag to start the writer once, since assigning to
        // a running thread would end the program.
        writer_ = std::thread([this, body] {
            body();
            writerDone_ = true;
        });
    }
    void JoinWriter() {
        ASSERT_TRUE(writer_.joinable()) << "the medium never started";
        // 1000 waits of 10 ms. A plain join would hang the whole test run if the writer stayed
        // blocked.
        for (int i = 0; i < 1000 && !writerDone_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!writerDone_) {
            // Destroying a thread that was neither joined nor detached would end the program and
            // hide this message.
            writer_.detach();
            FAIL() << "the medium still waits for \"Flash Control\"";
        }
        writer_.join();
    }

    HANDLE control_ = nullptr;
    DWORD handle_ = 0;
    std::thread writer_;
    std::atomic<bool> writerDone_{false};
};

TEST_F(MediumTest, AMediumWaitsOutADump) {
    constexpr uint32_t at = 0x200000, length = 2 * kBlock;
    Put(at, Pattern(length, 41));
    std::atomic<uint64_t> reads{0}, readsBeforeWrite{0};
    std::atomic<uint32_t> status{~0u};
    platform::hw::BoardFlash().SetAccessHook([&](bool write, uint32_t offset, uint32_t) {
        // Reads of the dumped area alone are counted; the medium's own accesses are at kFs,
        // outside it.
        if (write || offset < at || offset >= at + length) return;
        if (reads++ == 0) StartWriter([&] {
            status = Write(0);
            // Written once the program call has come back, so it holds the number of dump reads
            // made up to then.
            readsBeforeWrite = reads.load();
        });
    });
    EXPECT_EQ(Romburn("/DS200000,40000 /Q /V0 /F" + path_), EXIT_DONE);
    platform::hw::BoardFlash().SetAccessHook({});
    JoinWriter();
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The dump read all of its area before the medium wrote.
    EXPECT_GE(reads, length / 4);
    // Had the dump let go of the mutex between blocks, the medium could have written early and
    // more reads would have followed.
    EXPECT_EQ(readsBeforeWrite, reads);
    EXPECT_EQ(Chips(kFs, 4), Words(1));
    EXPECT_EQ(platform::flash::GetCounters().flashControlViolations, 0u);
    EXPECT_TRUE(FlashControlFree());
}

// Every command of an update is given while the tool holds "Flash Control",
// every program of the medium while the medium holds it: the medium's words
// land between the tool's blocks, never inside one.
TEST_F(MediumTest, AMediumWritesOnlyBetweenUpdateBlocks) {
    constexpr uint32_t at = 0x200000, length = 3 * kBlock, words = 16;
    const Bytes fresh = Pattern(length, 43);
    image_test::WriteFile(path_, fresh);
    Put(at, Pattern(length, 42));
    std::atomic<uint64_t> commands{0}, uncontrolled{0};
    std::atomic<uint32_t> failed{0};
    platform::hw::BoardFlash().SetAccessHook([&](bool write, uint32_t offset, uint32_t) {
        if (!write || offset < at || offset >= at + length) return;
        // The hook runs on the thread that makes the access, so this asks whether the tool itself
        // holds the mutex.
        if (!platform::kobjects::MutexHeldByCaller(u"Flash Control")) ++uncontrolled;
        // The writer starts at the first command, while the tool is inside a block, so it has to
        // wait at least once.
        if (commands++ == 0) StartWriter([&] {
            for (uint32_t n = 0; n < words; ++n)
                if (Write(n) != STATUS_SUCCESS) ++failed;
        });
    });
    EXPECT_EQ(Romburn("/US200000 /Q /V0 /F" + path_), EXIT_DONE);
    platform::hw::BoardFlash().SetAccessHook({});
    JoinWriter();
    EXPECT_GT(commands, 0u);
    EXPECT_EQ(uncontrolled, 0u);
    EXPECT_EQ(failed, 0u);
    // Compared with == inside EXPECT_TRUE, so that a difference does not print 384 KB of bytes.
    EXPECT_TRUE(Chips(at, length) == fresh);
    EXPECT_EQ(Chips(kFs, 4 * words), Words(words));
    EXPECT_EQ(platform::flash::GetCounters().flashControlViolations, 0u);
    EXPECT_TRUE(FlashControlFree());
}

// With /RC the tool keeps "Flash Control" while it waits for the reset; a
// board that never resets gets it back when the tool gives up.
TEST_F(MediumTest, AMediumWaitsWhileTheToolWaitsForItsReset) {
    platform::system::SetResetEndsProgram(false);  // the board takes the request but stays up
    Fill(kReg, kRegSize, 0x00);
    std::atomic<int> code{-100};
    std::atomic<uint32_t> medium{~0u};
    std::atomic<uint64_t> requested{0}, written{0};
    std::thread tool([&] { code = Tool("/ER /RC"); });
    bool started = false;
    while (code == -100) {
        // Once the tool waits for its reset, the medium tries to write.
        // Virtual time moves only here, to the next deadline not yet
        // reached, so the write's time says whether it waited out the
        // tool's thirty seconds.
        if (!started && !platform::hwsvc::Resets().empty()) {
            started = true;
            requested = platform::clock::NowMicroseconds();
            StartWriter([&] {
                medium = Write(0);
                written = platform::clock::NowMicroseconds();
            });
        }
        if (platform::clock::WaitForTimedWaiters(1, 50)) {
            // UINT64_MAX stands for no deadline, and a deadline already passed would make the
            // unsigned difference wrap to a huge step.
            const uint64_t next = platform::clock::NextDeadline(), now = platform::clock::NowMicroseconds();
            if (next != UINT64_MAX && next > now) platform::clock::Advance(next - now);
        }
    }
    tool.join();
    // The writer gets the mutex after the tool has ended, so it is joined second; its results are
    // read after that.
    JoinWriter();
    EXPECT_EQ(code, EXIT_NO_RESET);
    // Seen at most one step after the request: the tool waits 30 s from it.
    EXPECT_GE(written - requested, 29000000u);
    EXPECT_EQ(medium, STATUS_SUCCESS);
    EXPECT_EQ(Chips(kFs, 4), Words(1));
    EXPECT_EQ(Chips(kReg, kRegSize), Bytes(kRegSize, 0xFF));
    EXPECT_EQ(platform::flash::GetCounters().flashControlViolations, 0u);
}

// A reset that ends the tool while it holds "Flash Control" abandons it: the
// medium's wait ends there, and the next run of the tool is not held up.
TEST_F(MediumTest, AMediumWaitsForTheResetThatEndsTheTool) {
    Fill(kReg, kRegSize, 0x00);
    std::atomic<uint32_t> medium{~0u};
    std::atomic<size_t> resetsAtWrite{0};
    std::atomic<bool> started{false};
    platform::hw::BoardFlash().SetAccessHook([&](bool write, uint32_t offset, uint32_t) {
        // The order of the tests matters: started is set by the first write at or above kReg, so
        // other accesses do not use up the single start.
        if (!write || offset < kReg || started.exchange(true)) return;
        StartWriter([&] {
            medium = Write(0);
            // One reset already recorded at this point proves that the write came after the tool
            // was ended and not during its erase.
            resetsAtWrite = platform::hwsvc::Resets().size();
        });
    });
    EXPECT_EQ(UINT(Tool("/ER /RC")), platform::system::kBoardResetStatus);
    platform::hw::BoardFlash().SetAccessHook({});
    JoinWriter();
    EXPECT_EQ(medium, STATUS_SUCCESS);
    EXPECT_EQ(resetsAtWrite, 1u);
    EXPECT_EQ(Chips(kFs, 4), Words(1));
    EXPECT_EQ(platform::flash::GetCounters().flashControlViolations, 0u);
    EXPECT_TRUE(FlashControlFree());
    // Gives the second run something to erase, so that its success shows it got the mutex.
    Fill(kReg, 16, 0x00);
    EXPECT_EQ(Tool("/ER"), EXIT_DONE);
    EXPECT_EQ(Chips(kReg, 16), Bytes(16, 0xFF));
}

// ---- Locked blocks ------------------------------------------------------------

TEST_F(RomburnTest, LockedBlocksAreUnlockedOnBothWritePaths) {
    constexpr uint32_t at = 0x200000;
    const Bytes old = Pattern(2 * kBlock, 31);
    for (bool bitsOnly : {true, false}) {
        SCOPED_TRACE(bitsOnly ? "bits only" : "erased first");
        Bytes fresh = Pattern(2 * kBlock, 32);
        if (bitsOnly)
            for (size_t i = 0; i < fresh.size(); ++i) fresh[i] &= old[i];
        image_test::WriteFile(path_, fresh);
        Put(at, old);
        auto& chip = platform::hw::BoardFlash().Chip(0);
        chip.SetLocked(at / kBlock, true);
        chip.SetLocked(at / kBlock + 1, true);
        // Starts the command log again, so that the erase commands counted below belong to this
        // run.
        platform::hw::BoardFlash().ClearLog();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Romburn("/US200000 /Q /V3 /F" + path_), EXIT_DONE);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Chips(at, 2 * kBlock) == fresh) << out;
        // The tool leaves the blocks unlocked; it does not lock them again after writing.
        EXPECT_FALSE(chip.Locked(at / kBlock));
        EXPECT_FALSE(chip.Locked(at / kBlock + 1));
        // The range's first block is erased either way (it is written last).
        EXPECT_EQ(CommandWrites(0x20), bitsOnly ? 1 : 2) << out;
        EXPECT_TRUE(FlashControlFree());
    }
}

// ---- Verbosity ----------------------------------------------------------------

TEST_F(RomburnTest, VerbosityLevelsSetTheirMasks) {
    struct Case {
        const char* option;
        DWORD mask;
    };
    // The option letter works in both cases. A level without a mask of its own, such as 9, gives
    // the same 0x444 as no option at all.
    const Case cases[] = {
        {"/V0", 0},     {"/V1", 0x04},  {"/V2", 0x4E},  {"/V3", 0x46E}, {"/v3", 0x46E},
        {"/V4", 0xFFEF}, {"/V5", 0x200}, {"/V9", 0x444}, {"", 0x444},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Romburn(std::string("/DR /Q ") + c.option + " /F" + path_), EXIT_DONE);
        const std::string out = testing::internal::GetCapturedStdout();
        // Settings outlive the run, so the mask the tool worked with can still be read here.
        EXPECT_EQ(Settings().verbosity, c.mask);
        // Nothing at all without a level; errors alone print at 1.
        if (c.mask == 0 || c.mask == 0x04) {
            EXPECT_EQ(out, "");
        } else if (c.mask & VERB_INFO) {
            EXPECT_NE(out, "");
        }
    }
    // The last level given holds.
    EXPECT_EQ(Romburn("/DR /Q /V4 /V1 /F" + path_), EXIT_DONE);
    EXPECT_EQ(Settings().verbosity, 0x04u);
    // A failure prints at 1 and not at 0.
    for (const char* level : {"/V0", "/V1"}) {
        SCOPED_TRACE(level);
        testing::internal::CaptureStdout();
        // /K is not a known option, so the line ends as a usage error and the erase and reset in
        // front of it do not happen.
        EXPECT_EQ(Romburn(std::string("/ER /Q /Y /RC ") + level + " /F" + path_ + " /K"), EXIT_USAGE);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.empty(), std::string(level) == "/V0") << out;
    }
}

}  // namespace
