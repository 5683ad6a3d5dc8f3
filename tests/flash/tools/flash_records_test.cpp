// The records the boot loader reads, found in flash by offset; the settings'
// first values.
#include "image_header.h"
#include "platform/boot_loader.h"
#include "tools_fixture.h"

namespace {

// Checks how the boot bitmap and the system image are found in flash, and what the emulated module
// then starts. Record writes a five-word record straight into the chips, the finders or
// WhatTheModuleStarts look for it, and the tests compare offsets, lengths and printed text. The
// search starts at the OS area; a bitmap there moves the place of the system record to a later
// block. ModuleStart runs the same layouts through the module's own start sequence, which needs a
// boot loader record as well.
class RecordTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);  // OS area 0x80000 + 0x1080000, 256 KB blocks
    }
    static void Record(uint32_t at, uint32_t magic, uint32_t a, uint32_t length, uint32_t b) {
        // The magic is the second word and the length the fourth. The record takes 20 bytes, so
        // its payload starts at offset + 0x14, which is what the finders return.
        const uint32_t words[5] = {0, magic, a, length, b};
        // ASSERT_TRUE leaves only this helper, and needs it to return void; the calling test runs
        // on.
        ASSERT_TRUE(platform::flash::PokeChips(at, words, sizeof words));
    }
};

TEST_F(RecordTest, BitmapThenTheSystemBehindIt) {
    Record(0x80000, BITMAP_RECORD_MAGIC, 0xA0100000u, 1000, 0xA0100000u);
    // (0x80000 + 1000 + 24) rounded down to a block, plus a block.
    Record(0xC0000, OS_RECORD_MAGIC, 0x100000, 5000, 0xA0101000u);
    Settings().verbosity = VERB_INFO;
    DWORD length = 0;
    testing::internal::CaptureStdout();
    // With these numbers the sum is 0x80400, which rounds down to 0x80000; one block more gives
    // 0xC0000, the place of the system record.
    EXPECT_EQ(FindBootBitmap(0x80000, &length), 0x80014u);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(FindOsImage(0x80000, &length), 0xC0014u);
    EXPECT_EQ(length, 5000u);
    // The length pointer is optional. Without it the same offset comes back, and the message below
    // leaves out the len part.
    EXPECT_EQ(FindOsImage(0x80000, nullptr), 0xC0014u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Got Bitmap: start[0x80014], len[1000]\r\n"
              "Found boot-bitmap, searching OS\r\nRamSize 64 MByte\n\r"
              "Got OS: start[0xc0014], len[5000], lenunzipped[66060288]\r\n"
              "Found boot-bitmap, searching OS\r\nRamSize 64 MByte\n\r"
              "Got OS: start[0xc0014], lenunzipped[66060288]\r\n");
    // 64 MB less 0x100000 is 66060288, the lenunzipped value in the text above.
    EXPECT_EQ(Settings().osUnzippedLength, (64u << 20) - 0x100000);
}

TEST_F(RecordTest, NothingThereOrLengthsPastTheArea) {
    Settings().verbosity = VERB_ERROR;
    testing::internal::CaptureStdout();
    EXPECT_EQ(FindBootBitmap(0x80000, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(FindOsImage(0x80000, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No Boot-Bitmap found\r\nNo OS-Image found\r\n");
    // The system right at the start when there is no bitmap.
    Record(0x80000, OS_RECORD_MAGIC, 0, 0x1000, 0);
    EXPECT_EQ(FindOsImage(0x80000, nullptr), 0x80014u);
    // The payload would end at 0x80014 + 0x1080000 = 0x1100014, 20 bytes past the area's end at
    // 0x1100000. The new record replaces the old one in place, with no erase between.
    Record(0x80000, OS_RECORD_MAGIC, 0, 0x1080000, 0);  // runs past the OS area
    EXPECT_EQ(FindOsImage(0x80000, nullptr), 0xFFFFFFFFu);
    // 0x80014 + 0xFFFFFFF0 wraps to 0x80004 in 32 bits, so the end address alone would look valid.
    Record(0x80000, BITMAP_RECORD_MAGIC, 0, 0xFFFFFFF0u, 0);
    EXPECT_EQ(FindBootBitmap(0x80000, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(FindOsImage(0x80000, nullptr), 0xFFFFFFFFu);
}

TEST_F(RecordTest, BootLoaderRecordAtTheStart) {
    BYTE* base = GetMemLayout()->bankBase[0];
    EXPECT_EQ(GetBootLoaderRecord(base), nullptr);
    const uint32_t magic = OS_RECORD_MAGIC;
    ASSERT_TRUE(platform::flash::PokeChips(20, &magic, 4));
    // The magic sits at byte 20, yet the result is the base that was passed in, not the address of
    // the magic.
    EXPECT_EQ(GetBootLoaderRecord(base), base);
}

TEST_F(RecordTest, SettingsStartWithTheirDefaults) {
    ResetSettings();
    EXPECT_EQ(Settings().verbosity, 0x444u);
    EXPECT_STREQ(Settings().imageName, "\\Storage Card\\Image.Dat");
    EXPECT_STREQ(Settings().imageId, "*** Unknown ***");
    EXPECT_EQ(Settings().operation, OP_NONE);
    EXPECT_FALSE(Settings().compressed);
    // The gate: only the bits of the mask print.
    Settings().verbosity = VERB_ERROR;
    testing::internal::CaptureStdout();
    // VERB_INFO isn't in the mask, so this leaves no output; the next call prints its text with no
    // line end added.
    Say(VERB_INFO, "no");
    Say(VERB_ERROR, "yes %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "yes 1");
}

// ---- What the module starts -------------------------------------------------------

struct Start {
    const char* name;
    bool bootLoader, bitmap;
    uint32_t osAt, osLength;  // osAt 0: no system record
    bool starts;
    uint32_t record;  // where the boot loader finds the system
};

class ModuleStart : public RecordTest, public ::testing::WithParamInterface<Start> {};

TEST_P(ModuleStart, TheBootLoaderFollowsTheRecords) {
    const Start& t = GetParam();
    if (t.bootLoader) {
        // The low half of the second word is the major version, the high half the minor one.
        const uint32_t head[3] = {0x31415926u, 0x00070003u, 0};  // version 3.7
        ASSERT_TRUE(platform::flash::PokeChips(20, head, sizeof head));
    }
    if (t.bitmap) Record(0x80000, BITMAP_RECORD_MAGIC, 0xA0100000u, 1000, 0xA0100000u);
    if (t.osAt != 0) Record(t.osAt, OS_RECORD_MAGIC, 0x100000, t.osLength, 0xA0101000u);
    const auto c = platform::hw::WhatTheModuleStarts(0x80000, 0x40000);
    EXPECT_EQ(c.bootLoader, t.bootLoader);
    // Without a boot loader nothing looks for the bitmap, so it isn't reported even when its
    // record is there.
    EXPECT_EQ(c.bitmap, t.bootLoader && t.bitmap);
    EXPECT_EQ(c.os, t.starts);
    if (t.starts) {
        // This is the offset of the record itself, unlike FindOsImage, which returns the payload
        // 0x14 further on. The fields are compared only for a start, since a refused one promises
        // nothing about them.
        EXPECT_EQ(c.osRecord, t.record);
        EXPECT_EQ(c.length, t.osLength);
        EXPECT_EQ(c.execAddress, 0xA0101000u);
        EXPECT_EQ(c.major, 3);
        EXPECT_EQ(c.minor, 7);
    }
}

// The bitmap of 1000 bytes points to 0xC0000. A system at 0x100000 is therefore not started,
// though its record is well formed.
INSTANTIATE_TEST_SUITE_P(
    Records, ModuleStart,
    ::testing::Values(Start{"NoBootLoader", false, false, 0x80000, 5000, false, 0},
                      Start{"System", true, false, 0x80000, 5000, true, 0x80000},
                      Start{"BitmapThenSystem", true, true, 0xC0000, 5000, true, 0xC0000},
                      Start{"SystemNotWhereTheBitmapSays", true, true, 0x80000 + 0x40000 * 2, 5000, false, 0},
                      Start{"NoSystem", true, false, 0, 0, false, 0},
                      Start{"SystemPastTheFlash", true, false, 0x80000, 0x2000000, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
