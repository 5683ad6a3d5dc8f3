// The NOR drivers on the chip models: size tables, the Part's edge cases,
// injected faults through the range helpers.
#include <ceddk.h>

#include <numeric>

#include "tools_fixture.h"

namespace {

using platform::hw::NorChip;

// Runs the 16-bit driver and the 32-bit pair driver on simulated NOR chips and judges them by
// return code, by the commands the chips logged and by the bytes they hold. Boot maps a board
// built by Board16 or Board32, after which the range helpers EraseFlashRange and ProgramFlashRange
// reach the driver. A program returns 0 when it went word by word, 1 when it used the write buffer
// and -1 when it failed. Tests clear the log just before the call whose commands they count, and
// the chips are expected back in read-array mode even after a failure.
struct SizeRow {
    const char* name;
    bool pair;
    uint16_t device;
    DWORD size, mainBlock, paramCount, paramSize;
};

void PrintTo(const SizeRow& c, std::ostream* os) { *os << c.name; }

// A pair doubles the chip, main block and parameter block sizes but not the number of parameter
// blocks: 0x881B goes from 16 MB with four 32 KB blocks to 32 MB with four 64 KB blocks. The four
// small blocks together fill one main block. Rows without parameter blocks repeat the main block
// size in the last column.
const SizeRow kSizes[] = {
    {"X16_0016", false, 0x0016, 4u << 20, 128u << 10, 0, 128u << 10},
    {"X16_0017", false, 0x0017, 8u << 20, 128u << 10, 0, 128u << 10},
    {"X16_8801", false, 0x8801, 8u << 20, 128u << 10, 0, 128u << 10},
    {"X16_0018", false, 0x0018, 16u << 20, 128u << 10, 0, 128u << 10},
    {"X16_8802", false, 0x8802, 16u << 20, 128u << 10, 0, 128u << 10},
    {"X16_881B", false, 0x881B, 16u << 20, 128u << 10, 4, 32u << 10},
    {"X16_8821", false, 0x8821, 16u << 20, 128u << 10, 4, 32u << 10},
    {"X16_001D", false, 0x001D, 32u << 20, 128u << 10, 0, 128u << 10},
    {"X16_8803", false, 0x8803, 32u << 20, 128u << 10, 0, 128u << 10},
    {"X16_881C", false, 0x881C, 32u << 20, 128u << 10, 4, 32u << 10},
    {"X16_891C", false, 0x891C, 32u << 20, 128u << 10, 4, 32u << 10},
    {"X16_8922", false, 0x8922, 32u << 20, 128u << 10, 4, 32u << 10},
    {"Pair_0016", true, 0x0016, 8u << 20, 256u << 10, 0, 256u << 10},
    {"Pair_0017", true, 0x0017, 16u << 20, 256u << 10, 0, 256u << 10},
    {"Pair_8801", true, 0x8801, 16u << 20, 256u << 10, 0, 256u << 10},
    {"Pair_0018", true, 0x0018, 32u << 20, 256u << 10, 0, 256u << 10},
    {"Pair_8802", true, 0x8802, 32u << 20, 256u << 10, 0, 256u << 10},
    {"Pair_881B", true, 0x881B, 32u << 20, 256u << 10, 4, 64u << 10},
    {"Pair_8821", true, 0x8821, 32u << 20, 256u << 10, 4, 64u << 10},
    {"Pair_001D", true, 0x001D, 64u << 20, 256u << 10, 0, 256u << 10},
    {"Pair_8803", true, 0x8803, 64u << 20, 256u << 10, 0, 256u << 10},
    {"Pair_881C", true, 0x881C, 64u << 20, 256u << 10, 4, 64u << 10},
    {"Pair_891C", true, 0x891C, 64u << 20, 256u << 10, 4, 64u << 10},
    {"Pair_8922", true, 0x8922, 64u << 20, 256u << 10, 4, 64u << 10},
};

class SizeTest : public ToolsTest, public ::testing::WithParamInterface<SizeRow> {};

TEST_P(SizeTest, IdentifiedGeometry) {
    const SizeRow& r = GetParam();
    ASSERT_NE(Boot(r.pair ? Board32(r.device) : Board16(r.device)), nullptr);
    const FlashChip* chip = GetFlashChip();
    // A pair answers with both chips' codes in one word, so 0x0018 twice gives 0x00180018.
    EXPECT_EQ(chip->deviceId, r.pair ? (DWORD(r.device) << 16 | r.device) : r.device);
    EXPECT_EQ(chip->manufacturer, 0x89u);
    EXPECT_EQ(chip->chipSize, r.size);
    EXPECT_EQ(chip->mainBlockSize, r.mainBlock);
    EXPECT_EQ(chip->paramBlockCount, r.paramCount);
    EXPECT_EQ(chip->paramBlockSize, r.paramSize);
    // The parameter blocks of these ids sit at the low end of the flash, which the erase tests
    // below depend on.
    EXPECT_EQ(chip->paramBottom, r.paramCount != 0 ? 1u : 0u);
    EXPECT_EQ(chip->ops.Constant(), 0);
    EXPECT_TRUE(ChipsInReadArray());
}

INSTANTIATE_TEST_SUITE_P(Rows, SizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

using DriverTest = ToolsTest;

TEST_F(DriverTest, UnequalPairA6A6IsTwoMegabytesOfSmallBlocks) {
    auto p = Board32(0x0018);
    platform::hw::ApplyBoardProfile(p);
    // A profile describes one chip for both halves of a pair, so unequal ids are set chip by chip
    // after it. This has to be done before MapFlash, which reads the ids.
    auto g = platform::hw::GeometryForDevice(0x0018);
    g.device = 0xA6A6;
    platform::hw::BoardFlash().Chip(0).SetGeometry(g);
    g.device = 0x0000;
    platform::hw::BoardFlash().Chip(1).SetGeometry(g);
    BindBoardEntries();
    DetectBoard();
    ASSERT_NE(MapFlash(1), nullptr);
    EXPECT_EQ(GetFlashChip()->chipSize, 2u << 20);
    EXPECT_EQ(GetFlashChip()->mainBlockSize, 8u << 10);
    // Not an id the driver erases.
    Fill(0, 16, 0);
    // The zeros keep the range from being blank. A blank range returns 0 without an erase, which
    // would hide the refusal.
    EXPECT_EQ(EraseFlashRange(0, 16), -1);
}

struct BufferCase {
    const char* name;
    bool pair;
    uint8_t exponent;
    const char* expected;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

// The chip gives its buffer size as a power of two in bytes and the driver prints words: exponent
// 5 is 32 bytes or 16 words, 6 is 32 words, 10 is 512 words. An exponent the driver does not take
// leaves 16, so 7 prints Wb16 and not Wb64. For a pair the exponent is per chip, and the 32 of
// exponent 6 counts 32-bit bus words.
const BufferCase kBuffers[] = {
    {"X16Exp5", false, 5, "Flash16 Id:0x18 Size:0x1000000 Wb16 b0,0x20000,0x20000\n\r"},
    {"X16Exp6", false, 6, "Flash16 Id:0x18 Size:0x1000000 Wb32 b0,0x20000,0x20000\n\r"},
    {"X16Exp10", false, 10, "Flash16 Id:0x18 Size:0x1000000 Wb512 b0,0x20000,0x20000\n\r"},
    {"X16OtherKeeps", false, 7, "Flash16 Id:0x18 Size:0x1000000 Wb16 b0,0x20000,0x20000\n\r"},
    {"PairExp6", true, 6, "Flash32 Id:0x18 Wb32 b0,0x40000,0x40000\n\r"},
    {"PairOtherKeeps", true, 3, "Flash32 Id:0x18 Wb16 b0,0x40000,0x40000\n\r"},
};

class BufferTest : public ToolsTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferTest, WriteBufferFromIdWord2A) {
    auto p = GetParam().pair ? Board32(0x0018) : Board16(0x0018);
    p.chip.bufferExponent = GetParam().exponent;
    // The line is printed while Boot identifies the chip, so the verbosity and the capture are set
    // before it.
    Settings().verbosity = VERB_INFO;
    testing::internal::CaptureStdout();
    ASSERT_NE(Boot(p), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(GetParam().expected), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Exponents, BufferTest, ::testing::ValuesIn(kBuffers),
                         [](const auto& info) { return std::string(info.param.name); });

// Steps of 7 make neighbouring bytes differ, and the sequence repeats only after 256 bytes, so
// shifted or swapped data shows up in a comparison.
std::vector<BYTE> Pattern(size_t n, BYTE seed = 0x30) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(seed + i * 7);
    return v;
}

TEST_F(DriverTest, SixteenBytesGoWordByWordEighteenGoBuffered) {
    ASSERT_NE(Boot(Board16(0x0018)), nullptr);
    auto data = Pattern(18);
    platform::hw::BoardFlash().ClearLog();
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x40000, 16), 0);
    // 16 bytes are 8 bus words with one 0x40 each. Two bytes more pass the limit, and the 9 words
    // then fit in a single buffer load.
    EXPECT_EQ(CommandWrites(0x40), 8);
    EXPECT_EQ(CommandWrites(0xE8), 0);
    platform::hw::BoardFlash().ClearLog();
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x40100, 18), 1);
    EXPECT_EQ(CommandWrites(0x40), 0);
    EXPECT_EQ(CommandWrites(0xE8), 1);
    EXPECT_EQ(Chips(0x40100, 18), data);
    EXPECT_TRUE(ChipsInReadArray());
}

TEST_F(DriverTest, BufferedChunkStopsAtTheBlockEnd) {
    ASSERT_NE(Boot(Board16(0x0018)), nullptr);
    auto data = Pattern(64);
    platform::hw::BoardFlash().ClearLog();
    // 8 words before the end of block 1.
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x40000 - 16, 64), 1);
    std::vector<uint32_t> counts;  // the word written at p right after each 0xE8
    auto writes = platform::hw::BoardFlash().Writes();
    // The log holds the command as 0xFFE8. When it is sent several times in a row, only the last
    // one is followed by a count, so the earlier ones are skipped. Writing i + 1 < size also keeps
    // an empty log from wrapping around.
    for (size_t i = 0; i + 1 < writes.size(); ++i)
        if (writes[i].value == 0xFFE8 && writes[i + 1].value != 0xFFE8) counts.push_back(writes[i + 1].value);
    // 64 bytes are 32 words, split into 8 up to the block end, a full buffer of 16 and the last 8.
    // The count word is one less than the number of words.
    EXPECT_EQ(counts, (std::vector<uint32_t>{7, 15, 7}));
    EXPECT_EQ(Chips(0x40000 - 16, 64), data);
}

TEST_F(DriverTest, EraseOverParameterBlocksVisitsEachSmallBlock) {
    ASSERT_NE(Boot(Board16(0x881B)), nullptr);
    // Offsets 0x100 to 0x18100 fall in the four 32 KB parameter blocks. The fifth, 0x20100, is in
    // the first main block, which the chip numbers as block 4.
    for (uint32_t b = 0; b < 5; ++b) Fill(b * 0x8000 + 0x100, 4, 0x00);
    EXPECT_EQ(EraseFlashRange(0, 0x20000), 0);
    NorChip& chip = platform::hw::BoardFlash().Chip(0);
    for (uint32_t b = 0; b < 4; ++b) EXPECT_EQ(chip.Counts(b).erases, 1u) << b;
    EXPECT_EQ(chip.Counts(4).erases, 0u);
    EXPECT_EQ(Chips(0x100, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(Chips(0x20100, 4), std::vector<uint8_t>(4, 0x00));  // main block past the range
}

TEST_F(DriverTest, BlockSizeIsTakenAtEachBlockOfTheRange) {
    // Only the second half of the first main block holds data: a size taken
    // from the parameter block before it would test 32 KB of it and skip it.
    ASSERT_NE(Boot(Board16(0x881B)), nullptr);
    Fill(0x20000 + 0x18000, 4, 0x00);
    // The walk takes 0x18000 as a 32 KB block and then 0x20000 as a 128 KB block, ending exactly
    // at 0x40000. The data at 0x38000 lies 96 KB into that second block.
    EXPECT_EQ(EraseFlashRange(0x18000, 0x40000), 0);
    EXPECT_EQ(Chips(0x38000, 4), std::vector<uint8_t>(4, 0xFF));
}

TEST_F(DriverTest, UnlockWritesNothingForAnUnlockedBlock) {
    ASSERT_NE(Boot(Board16(0x0018)), nullptr);
    platform::hw::BoardFlash().ClearLog();
    EXPECT_EQ(UnlockFlashBlock(0x40000), 0);
    EXPECT_EQ(CommandWrites(0x60), 0);
    // Block 2 starts at 2 x 0x20000 = 0x40000. The log is not cleared again because its count of
    // 0x60 is still 0, so the 1 below belongs to this unlock.
    platform::hw::BoardFlash().Chip(0).SetLocked(2, true);
    EXPECT_EQ(UnlockFlashBlock(0x40000), 0);
    EXPECT_EQ(CommandWrites(0x60), 1);
    EXPECT_FALSE(platform::hw::BoardFlash().Chip(0).Locked(2));
    EXPECT_TRUE(ChipsInReadArray());
}

TEST_F(DriverTest, BlankRangeErasesNothingButUnlocksEveryBlock) {
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);
    platform::hw::BoardFlash().Chip(1).SetLocked(1, true);  // the high chip only
    platform::hw::BoardFlash().ClearLog();
    // The range covers two 256 KB blocks, and the locked one is the second. Skipping the unlock
    // along with the erase would leave a blank block that cannot be programmed; FaultTest's locked
    // cases show such a program failing.
    EXPECT_EQ(EraseFlashRange(0, 0x80000), 0);
    EXPECT_EQ(CommandWrites(0x20), 0);
    EXPECT_FALSE(platform::hw::BoardFlash().Chip(1).Locked(1));
}

TEST_F(DriverTest, HighChipLockIsUnlockedBeforeItsErase) {
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);
    // Data in the block forces a real erase. A driver that read the lock state of the low chip
    // alone would start it with the high half still locked.
    Fill(0x40000, 16, 0x00);
    platform::hw::BoardFlash().Chip(1).SetLocked(1, true);
    EXPECT_EQ(EraseFlashRange(0x40000, 0x80000), 0);
    EXPECT_EQ(Chips(0x40000, 16), std::vector<uint8_t>(16, 0xFF));
}

TEST_F(DriverTest, WordOnlyPairProgramsEveryWordOfThirtyTwoBytes) {
    // 0x0015 has no size row, so MapFlash refuses it: drive the chip directly.
    platform::hw::ApplyBoardProfile(Board32(0x0015));
    BindBoardEntries();
    BYTE* window = static_cast<BYTE*>(BoardMapIoSpace(0, 0, 0x100000, 0));
    ASSERT_NE(window, nullptr);
    // The driver is initialized by hand, and its Program takes a pointer into the window where the
    // range helpers take a flash offset.
    FlashChip* chip = Flash32Init(window);
    EXPECT_EQ(chip->chipSize, 0u);
    auto data = Pattern(33);
    platform::hw::BoardFlash().ClearLog();
    EXPECT_EQ(chip->ops.Program(data.data(), window + 0x100, 32), 0);
    // 32 bytes are 8 bus words, and a command that reaches both chips at once counts once.
    EXPECT_EQ(CommandWrites(0x40), 8);
    EXPECT_EQ(CommandWrites(0xE8), 0);
    EXPECT_EQ(Chips(0x100, 32), std::vector<uint8_t>(data.begin(), data.begin() + 32));
    platform::hw::BoardFlash().ClearLog();
    // Longer too: this id has no buffered program.
    EXPECT_EQ(chip->ops.Program(data.data(), window + 0x200, 33), 0);
    // The ninth word carries a single data byte; the rest of it is padding.
    EXPECT_EQ(CommandWrites(0x40), 9);
    // This window was mapped by the test and not by MapFlash, so the test has to hand it back.
    BoardUnmapIoSpace(window, 0x100000);
}

TEST_F(DriverTest, BufferedPairAlignsThenUsesTheBuffer) {
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);
    auto data = Pattern(100);
    platform::hw::BoardFlash().ClearLog();
    // The first 24 bytes go as 6 single words up to a 32-byte boundary. Of the 76 left, 64 fill
    // the 16-word buffer and 12 make a second load of 3 words.
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x108, 100), 1);
    EXPECT_EQ(CommandWrites(0x40), 6);  // to 0x120
    EXPECT_EQ(CommandWrites(0xE8), 2);  // 16 words, then the rest
    EXPECT_EQ(Chips(0x108, 100), data);
}

TEST_F(DriverTest, OddTailIsPaddedWithOnes) {
    for (bool pair : {false, true}) {
        // Drops the state of the previous pass; MapFlash refuses a second map while one is held.
        ForgetTool();
        ASSERT_NE(Boot(pair ? Board32(0x0018) : Board16(0x0018)), nullptr);
        const BYTE three[3] = {0x12, 0x34, 0x56};  // exactly three bytes: nothing read past them
        EXPECT_EQ(ProgramFlashRange(three, 0x200, 3), 0);
        // Programming can only clear bits, so a padding byte of 0xFF leaves the flash byte past
        // the data as it was.
        EXPECT_EQ(Chips(0x200, 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0xFF}));
        std::vector<BYTE> odd = Pattern(41);
        EXPECT_EQ(ProgramFlashRange(odd.data(), 0x400, 41), 1);
        auto got = Chips(0x400, 44);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 41), odd);
        // 41 bytes are padded to 42 on the 16-bit bus and to 44 on the pair, so byte 41 is padding
        // on both.
        EXPECT_EQ(got[41], 0xFF);
    }
}

TEST_F(DriverTest, OtherWidthSlot) {
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);
    BYTE* at = FlashAddress(0x300);
    // This slot programs the width the bus does not have: 16 bits on a pair, 32 bits on a single
    // chip. At offset 2 the value lands in the upper half of the word, and the FFFF read back
    // shows the lower half untouched. The second call then fills that half without disturbing the
    // first.
    EXPECT_EQ(GetFlashChip()->ops.ProgramOtherWidth(at + 2, 0x1234), 0);
    EXPECT_EQ(ReadFlashWord(0x300), 0x1234FFFFu);
    EXPECT_EQ(GetFlashChip()->ops.ProgramOtherWidth(at, 0x5678), 0);
    EXPECT_EQ(ReadFlashWord(0x300), 0x12345678u);
    ForgetTool();
    ASSERT_NE(Boot(Board16(0x0018)), nullptr);
    EXPECT_EQ(GetFlashChip()->ops.ProgramOtherWidth(FlashAddress(0x300), 0xCAFEBABE), 0);
    EXPECT_EQ(ReadFlashWord(0x300), 0xCAFEBABEu);
}

TEST_F(DriverTest, SlowChipOfAPairIsWaitedFor) {
    auto p = Board32(0x0018);
    ASSERT_NE(Boot(p), nullptr);
    // Only the timings change after Boot; the id stays the same, so the driver still accepts the
    // pair. The low chip finishes first, and a driver content with its ready bit alone would move
    // on while the high chip is still busy.
    auto g = platform::hw::BoardFlash().Chip(1).Geometry();
    g.programUs = 300;
    g.bufferProgramUs = 3000;
    g.eraseUs = 400000;
    platform::hw::BoardFlash().Chip(1).SetGeometry(g);
    auto data = Pattern(64);
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x1000, 64), 1);
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x2000, 8), 0);
    EXPECT_EQ(Chips(0x1000, 64), data);
    EXPECT_EQ(EraseFlashRange(0, 0x40000), 0);
    EXPECT_EQ(Chips(0x1000, 64), std::vector<uint8_t>(64, 0xFF));
    // The delays must add up to at least the slow chip's own erase time.
    EXPECT_GE(platform::hwsvc::DelayedMicroseconds(), 400000u);
}

TEST_F(DriverTest, SuspendedPairEraseIsResumed) {
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);
    Fill(0x40000, 8, 0);
    // Here the pair driver resumes the erase and succeeds. The single 16-bit chip with the same
    // fault is expected to return -1, in the X16SuspendedErase row of FaultTest.
    platform::hw::BoardFlash().Chip(0).Faults().eraseSuspended = true;
    EXPECT_EQ(EraseFlashRange(0x40000, 0x40008), 0);
    EXPECT_EQ(Chips(0x40000, 8), std::vector<uint8_t>(8, 0xFF));
    EXPECT_TRUE(ChipsInReadArray());
}

TEST_F(DriverTest, IdOutsideTheListSendsNoCommand) {
    ASSERT_NE(Boot(Board16(0x0018)), nullptr);
    auto g = platform::hw::BoardFlash().Chip(0).Geometry();
    // The stored chip description still holds 0x0018 from Boot, so the two -1 results show that
    // the driver asks the chip for its id again on each call.
    g.device = 0x1234;  // the chip now answers a code the driver does not take
    platform::hw::BoardFlash().Chip(0).SetGeometry(g);
    Fill(0, 4, 0);
    platform::hw::BoardFlash().ClearLog();
    auto data = Pattern(32);
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x100, 32), -1);
    EXPECT_EQ(EraseFlashRange(0, 4), -1);
    EXPECT_EQ(CommandWrites(0x40) + CommandWrites(0xE8) + CommandWrites(0x20), 0);
}

// ---- Faults through the range helpers ----

enum class Fault { ProgramFails, EraseFails, StuckBits, BusyForever, VppLow, Locked, EraseSuspended16 };

struct FaultCase {
    const char* name;
    bool pair;
    Fault fault;
    bool erase;  // else a program (buffered and word by word)
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// There is no locked erase because the range erase unlocks a block first, and no suspended erase
// for the pair because that driver resumes it.
const FaultCase kFaults[] = {
    {"X16ProgramFails", false, Fault::ProgramFails, false},
    {"X16EraseFails", false, Fault::EraseFails, true},
    {"X16StuckBits", false, Fault::StuckBits, false},
    {"X16BusyProgram", false, Fault::BusyForever, false},
    {"X16BusyErase", false, Fault::BusyForever, true},
    {"X16VppProgram", false, Fault::VppLow, false},
    {"X16VppErase", false, Fault::VppLow, true},
    {"X16LockedProgram", false, Fault::Locked, false},
    {"X16SuspendedErase", false, Fault::EraseSuspended16, true},
    {"PairProgramFails", true, Fault::ProgramFails, false},
    {"PairEraseFails", true, Fault::EraseFails, true},
    {"PairStuckBits", true, Fault::StuckBits, false},
    {"PairBusyProgram", true, Fault::BusyForever, false},
    {"PairBusyErase", true, Fault::BusyForever, true},
    {"PairVppProgram", true, Fault::VppLow, false},
    {"PairVppErase", true, Fault::VppLow, true},
    {"PairLockedProgram", true, Fault::Locked, false},
};

class FaultTest : public ToolsTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FailsThroughTheRangeHelperAndLeavesReadArray) {
    const FaultCase& c = GetParam();
    ASSERT_NE(Boot(c.pair ? Board32(0x0018) : Board16(0x0018)), nullptr);
    const uint32_t block = GetFlashChip()->mainBlockSize;
    // The high chip of a pair carries the fault: both must be judged.
    NorChip& chip = platform::hw::BoardFlash().Chip(c.pair ? 1 : 0);
    switch (c.fault) {
        case Fault::ProgramFails: chip.Faults().programFails = true; break;
        case Fault::EraseFails: chip.Faults().eraseFails = true; break;
        case Fault::StuckBits:
            // stuckOnes is indexed by the chip's own 16-bit words. One such word spans 2 bytes of
            // flash on a single chip and 4 on a pair, so block 1 starts at 0x20000 / 2 or 0x40000
            // / 4, both 0x10000. The 1024 words cover both programs below. Bit 0 is clear in every
            // second byte of the pattern, which a bit stuck at 1 cannot match.
            for (uint32_t w = 0; w < 1024; ++w) chip.Faults().stuckOnes[w + block / (c.pair ? 4 : 2)] = 0x0101;
            break;
        case Fault::BusyForever: chip.Faults().busyForever = true; break;
        case Fault::VppLow: chip.Faults().vppLow = true; break;
        // Block 1 is the one that starts at offset block, where both programs go.
        case Fault::Locked: chip.SetLocked(1, true); break;
        case Fault::EraseSuspended16: chip.Faults().eraseSuspended = true; break;
    }
    if (c.erase) {
        Fill(block, 4, 0);
        Fill(2 * block, 4, 0);
        // Both blocks hold zeros, so neither is skipped as blank: the first one fails, and the
        // second must keep its data and its erase count of 0.
        EXPECT_EQ(EraseFlashRange(block, 3 * block), -1);
        // The range stops at the first failure.
        EXPECT_EQ(chip.Counts(2).erases, 0u);
        EXPECT_EQ(Chips(2 * block, 4), std::vector<uint8_t>(4, 0));
    } else {
        auto data = Pattern(256, 0x10);
        EXPECT_EQ(ProgramFlashRange(data.data(), block, 256), -1);  // buffered
        EXPECT_TRUE(ChipsInReadArray());
        // 8 bytes take the word path. They go to fresh flash 0x400 further on, still within the
        // locked block and the range of stuck bits. The read-array check before this keeps the
        // second call from covering up a mode left behind by the first.
        EXPECT_EQ(ProgramFlashRange(data.data(), block + 0x400, 8), -1);  // word by word
    }
    EXPECT_TRUE(ChipsInReadArray());
    // 0x3A selects bits 1, 3, 4 and 5 of the status. Such error bits stay set until they are
    // cleared, and one left over would count against the next operation.
    EXPECT_EQ(chip.Status() & 0x3A, 0);  // the driver cleared what it saw
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
