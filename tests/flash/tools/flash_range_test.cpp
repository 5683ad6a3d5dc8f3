// The range helpers: bank splits, refusals, comparison, and the one flash
// that the chips and the kernel flash service share.
#include <ceddk.h>

#include "../../platform/flash_client.h"
#include "tools_fixture.h"

namespace {

using RangeTest = ToolsTest;

// Checks what the flash helpers do to the chips, and that they and the kernel flash service work
// on the same bytes. A test boots a board before it touches flash, prepares the contents, calls a
// helper and reads the chips back. OneFlashTest lays a service region over the file system area,
// so service offset x is flash offset fsStart + x, and CutTest adds power cuts to that setup.
// Pattern yields no 0xFF within the 200 bytes used at most, so each of its bytes differs from
// erased flash.
std::vector<BYTE> Pattern(size_t n, BYTE seed = 0x21) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(seed + i * 13);
    return v;
}

// Erase takes whole blocks, so both ends of the range grow outwards. With blocks of 0x40000 bytes,
// 0xFF0000 lies in the block at 0xFC0000 and 0x1010000 in the one at 0x1000000, where the next
// bank starts. Everything from 0xFC0000 to 0x103FFFF goes.
TEST_F(RangeTest, EraseSplitsAtTheBankBorder) {
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);  // 256 KB blocks
    // Zeros go in first because erased flash reads 0xFF, so an erase that did nothing would
    // otherwise pass. 0x1030000 lies past the requested end but inside the second block.
    for (uint32_t at : {0xF80000u, 0xFC0000u, 0xFFFFFCu, 0x1000000u, 0x1030000u, 0x1040000u}) Fill(at, 4, 0);
    EXPECT_EQ(EraseFlashRange(0xFF0000, 0x1010000), 0);
    EXPECT_EQ(Chips(0xF80000, 4), std::vector<uint8_t>(4, 0));  // before the first block
    EXPECT_EQ(Chips(0xFC0000, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(Chips(0xFFFFFC, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(Chips(0x1000000, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(Chips(0x1030000, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(Chips(0x1040000, 4), std::vector<uint8_t>(4, 0));  // past the last block
}

TEST_F(RangeTest, ProgramAndCompareSplitAtTheBankBorder) {
    ASSERT_NE(Boot(Board16(0x001D)), nullptr);  // 16-bit, 32 MB, four banks
    auto data = Pattern(96);
    // 0xFFFFD0 is 48 bytes below the border at 0x1000000, so each bank holds half of the data.
    // Erased flash needs programming only, hence 1.
    EXPECT_EQ(CompareFlash(data.data(), 0xFFFFD0, 96), 1);
    // A result of 1 is no failure, as the next check finds all the bytes in place. The 8-byte
    // writes below that succeed return 0, so callers can't treat nonzero as an error.
    EXPECT_EQ(ProgramFlashRange(data.data(), 0xFFFFD0, 96), 1);
    EXPECT_EQ(Chips(0xFFFFD0, 96), data);
    EXPECT_EQ(CompareFlash(data.data(), 0xFFFFD0, 96), 0);
    data[80] = 0xFF;  // a byte the flash has cleared must be erased again
    // Byte 80 sits at 0x1000020 in the second bank and holds 0x31. Reaching 0xFF takes an erase
    // (2) and then programming (1), which gives 3 although the first bank's half still matches.
    EXPECT_EQ(CompareFlash(data.data(), 0xFFFFD0, 96), 3);
}

TEST_F(RangeTest, RangesPastTheFlashAreRefusedUntouched) {
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);
    auto data = Pattern(8);
    // Cleared after the boot, so the count below covers just the refused and the empty calls.
    platform::hw::BoardFlash().ClearLog();
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x2000000 - 4, 8), FLASH_OUT_OF_RANGE);
    // 0xFFFFFFF8 + 16 wraps to 8 in 32 bits, so a check of the sum alone would let this range
    // through.
    EXPECT_EQ(ProgramFlashRange(data.data(), 0xFFFFFFF8u, 16), FLASH_OUT_OF_RANGE);
    EXPECT_EQ(EraseFlashRange(0x1FC0000, 0x2000001), FLASH_OUT_OF_RANGE);
    EXPECT_EQ(EraseFlashRange(0x100, 0x50), FLASH_OUT_OF_RANGE);
    EXPECT_EQ(CompareFlash(data.data(), 0x2000000, 1), FLASH_OUT_OF_RANGE);
    EXPECT_EQ(UnlockFlashBlock(0x2000000), FLASH_OUT_OF_RANGE);
    // Empty ranges do nothing.
    EXPECT_EQ(EraseFlashRange(0, 0), 0);
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x100, 0), 0);
    EXPECT_EQ(CompareFlash(data.data(), 0x100, 0), 0);
    EXPECT_EQ(platform::hw::BoardFlash().WriteCount(), 0u);
    // The last byte of the flash is in range.
    EXPECT_EQ(ProgramFlashRange(data.data(), 0x2000000 - 8, 8), 0);
}

TEST_F(RangeTest, WithoutAChipEveryHelperSaysSo) {
    const BYTE b[4] = {};
    EXPECT_EQ(EraseFlashRange(0, 4), FLASH_NO_CHIP);
    EXPECT_EQ(ProgramFlashRange(b, 0, 4), FLASH_NO_CHIP);
    EXPECT_EQ(CompareFlash(b, 0, 4), FLASH_NO_CHIP);
    EXPECT_EQ(UnlockFlashBlock(0), FLASH_NO_CHIP);
    EXPECT_EQ(GetFlashBlockSize(), FLASH_NO_CHIP);
    // This helper returns data and has no room for an error code: no chip reads like erased flash.
    EXPECT_EQ(ReadFlashWord(0), 0xFFFFFFFFu);
}

TEST_F(RangeTest, CompareWordCases) {
    // Bit 0 of the result means program, bit 1 erase. Programming can only clear bits, so 0x0F
    // over 0xFF gives 1, while 0xFF over 0x0F must set bits and gives 2. A word that needs both
    // directions gives 3.
    struct Case {
        DWORD wanted, current;
        int result;
    } cases[] = {{0x0000FFFF, 0xFFFF0000, 3}, {0x0F, 0xFF, 1},          {0x12345678, 0, 2},
                 {0, 0x12345678, 1},          {0x12345678, 0xFFFFFFFF, 1}, {0xFF, 0x0F, 2}};
    for (const Case& c : cases) EXPECT_EQ(CompareWord(c.wanted, c.current), c.result) << std::hex << c.wanted;
    // CompareWords adds the program flag to an erase.
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);
    Fill(0x100, 8, 0);
    const BYTE wanted[8] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
    EXPECT_EQ(CompareWords(wanted, FlashAddress(0x100), 8), 3);
    EXPECT_EQ(CompareWords(wanted + 4, FlashAddress(0x104), 4), 0);
    // A short tail compares only its own bytes.
    Fill(0x200, 4, 0x55);
    // The flash holds four 0x55 bytes. Had the two absent bytes counted as 0x00 or 0xFF, the
    // result would be 1 or 3 and not 0.
    const BYTE tail[2] = {0x55, 0x55};
    EXPECT_EQ(CompareWords(tail, FlashAddress(0x200), 2), 0);
}

TEST_F(RangeTest, IsBlankAndHexDump) {
    ASSERT_NE(Boot(Board32(0x0018)), nullptr);
    EXPECT_EQ(IsBlank(FlashAddress(0), FlashAddress(0x1000)), 1);
    const BYTE text[20] = {'R', 'o', 'm', 0x01, 0x7F, 0x80, 0x20};
    ASSERT_TRUE(platform::flash::PokeChips(0, text, sizeof text));
    EXPECT_EQ(IsBlank(FlashAddress(0), FlashAddress(0x1000)), 0);
    testing::internal::CaptureStdout();
    HexDump(FlashAddress(0), 20);
    std::string out = testing::internal::GetCapturedStdout();
    char head[16];
    std::snprintf(head, sizeof head, " %08x ", unsigned(reinterpret_cast<uintptr_t>(FlashAddress(0))));
    // Words print in little-endian order, so 'R' 'o' 'm' 0x01 becomes 016d6f52. In the text column
    // 0x01 and 0x80 turn into dots, but 0x7F goes out as it is.
    const std::string want = std::string("\n\r") + head + "016d6f52 0020807f 00000000 00000000 Rom.\x7f. " +
                             std::string(9, '.') + "\n\r";
    EXPECT_EQ(out.substr(0, want.size()), want);
    // The second row holds the last 4 bytes: 10 characters of address, the full 36 of four word
    // columns, 4 of text, and no line end.
    EXPECT_EQ(out.size(), want.size() + 10 + 36 + 4);
}

// ---- One flash ----

class OneFlashTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        ASSERT_NE(Boot(Board32(0x0018)), nullptr);
        const MemLayout* l = GetMemLayout();
        platform::flash::RegionConfig c;
        c.name = u"FlashDisk";
        // Same size as a chip block on this board, so erasing one unit erases exactly one block.
        c.unitSize = 0x40000;
        c.unitCount = l->fsSize / c.unitSize;
        c.chipOffset = l->fsStart;
        region_ = platform::flash::CreateRegion(c);
        ASSERT_NE(region_, KFLASH_NO_REGION);
        ASSERT_EQ(flash_client::Open(u"FlashDisk", &handle_), KFLASH_STATUS_SUCCESS);
    }
    DWORD region_ = KFLASH_NO_REGION, handle_ = 0;
};

TEST_F(OneFlashTest, ToolWritesAreTheServiceBytesAndBack) {
    const DWORD fs = GetMemLayout()->fsStart;
    auto data = Pattern(200);
    EXPECT_EQ(EraseFlashRange(fs, fs + 0x40000), 0);
    EXPECT_EQ(ProgramFlashRange(data.data(), fs + 0x40, 200), 1);
    std::vector<uint8_t> read(200);
    ASSERT_EQ(flash_client::Read(handle_, 0x40, read.data(), 200), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(read, data);
    // And the other way: what the service programs, the tool reads.
    const std::vector<uint8_t> word = {0x78, 0x56, 0x34, 0x12};
    // Stored low byte first, so the tool reads these four bytes as 0x12345678.
    ASSERT_EQ(flash_client::Program(handle_, 0x1000, word), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(ReadFlashWord(fs + 0x1000), 0x12345678u);
    ASSERT_EQ(flash_client::Erase(handle_, 0), KFLASH_STATUS_SUCCESS);
    // The tool wrote this word, and the service's erase of unit 0 has removed it.
    EXPECT_EQ(ReadFlashWord(fs + 0x40), 0xFFFFFFFFu);
}

TEST_F(OneFlashTest, ServiceWaitsWhileAChipIsInACommand) {
    const DWORD fs = GetMemLayout()->fsStart;
    // Leave the chips in status mode, as a tool between two commands would.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(FlashAddress(fs)), 0xFF70FF70u);
    const std::vector<uint8_t> word = {0, 0, 0, 0};
    EXPECT_EQ(flash_client::Program(handle_, 0, word), KFLASH_STATUS_BUSY);
    EXPECT_EQ(flash_client::Erase(handle_, 0), KFLASH_STATUS_BUSY);
    std::vector<uint8_t> read(4);
    // Reads go through even now, but are counted; the two refused writes have their own counter.
    EXPECT_EQ(flash_client::Read(handle_, 0, read.data(), 4), KFLASH_STATUS_SUCCESS);
    auto counters = platform::flash::GetChipCounters();
    EXPECT_EQ(counters.serviceWritesRefused, 2u);
    EXPECT_EQ(counters.serviceReadsDuringCommand, 1u);
    // Puts the chips back into read mode. Until then the service would go on answering busy.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(FlashAddress(fs)), 0xFFFFFFFFu);
    EXPECT_EQ(flash_client::Program(handle_, 0, word), KFLASH_STATUS_SUCCESS);
}

struct CutCase {
    const char* name;
    platform::flash::CutMode mode;
    bool chipSide;  // the cut falls on a chip command, else on a service write
};

// GoogleTest finds this by its name and signature and prints the case name instead of raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutTest : public OneFlashTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTest, ACutOnOneSideStopsBoth) {
    const DWORD fs = GetMemLayout()->fsStart;
    platform::flash::Knobs k;
    k.cutMode = GetParam().mode;
    // The first write after this loses power. The later write at fs + 0x100 succeeds, so the cut
    // strikes once.
    k.cutAt = 1;
    platform::flash::Configure(k);
    auto data = Pattern(8);
    if (GetParam().chipSide) {
        EXPECT_EQ(ProgramFlashRange(data.data(), fs, 8), -1);
    } else {
        EXPECT_EQ(flash_client::Program(handle_, 0, data), flash_client::kFalse);
    }
    EXPECT_FALSE(platform::flash::PowerIsOn());
    // Neither side works until the power comes back.
    std::vector<uint8_t> read(4);
    EXPECT_EQ(flash_client::Read(handle_, 0, read.data(), 4), flash_client::kFalse);
    EXPECT_EQ(ProgramFlashRange(data.data(), fs + 0x100, 8), -1);
    EXPECT_EQ(ReadFlashWord(fs), 0xFFFFFFFFu);
    EXPECT_EQ(Chips(fs + 0x100, 8), std::vector<uint8_t>(8, 0xFF));
    platform::flash::PowerOn();
    // Power alone isn't the whole recovery: the board restarts too before the tool programs again.
    platform::hw::RestartBoard();
    EXPECT_EQ(ProgramFlashRange(data.data(), fs + 0x100, 8), 0);
    EXPECT_EQ(Chips(fs + 0x100, 8), data);
    // What the cut left: nothing for a drop, all of it when completed.
    const auto first = Chips(fs, 8);
    if (GetParam().mode == platform::flash::CutMode::Drop) {
        EXPECT_EQ(first, std::vector<uint8_t>(8, 0xFF));
    }
    // The chips here take one word per command: a cut command is the first
    // word, completed whole or, as a prefix, its first byte.
    if (GetParam().mode == platform::flash::CutMode::Complete || GetParam().mode == platform::flash::CutMode::Prefix) {
        // A service write counts as one piece, so a completed one leaves all 8 bytes. On the chip
        // side a completed command leaves 21 2E and a prefix just 21, with 0xFF after them. A tear
        // has no fixed outcome here, so its bytes go unchecked.
        const size_t landed = !GetParam().chipSide ? data.size()
                              : GetParam().mode == platform::flash::CutMode::Complete ? 2 : 1;
        std::vector<uint8_t> want(data.begin(), data.begin() + landed);
        want.resize(data.size(), 0xFF);
        EXPECT_EQ(first, want);
    }
}

const CutCase kCuts[] = {
    {"ChipDrop", platform::flash::CutMode::Drop, true},
    {"ChipTear", platform::flash::CutMode::Tear, true},
    {"ChipComplete", platform::flash::CutMode::Complete, true},
    {"ChipPrefix", platform::flash::CutMode::Prefix, true},
    {"ServiceDrop", platform::flash::CutMode::Drop, false},
    {"ServiceComplete", platform::flash::CutMode::Complete, false},
};

INSTANTIATE_TEST_SUITE_P(Cuts, CutTest, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
