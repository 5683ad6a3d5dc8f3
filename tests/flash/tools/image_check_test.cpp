// The check of an image file, plain and compressed, the file layer, the
// fatal-error end, and seeded random or cut inputs.
#include <unistd.h>

#include <random>

#include "image_file.h"
#include "image_header.h"
#include "image_test_util.h"
#include "platform/system.h"
#include "tools_fixture.h"

namespace {

using image_test::Bytes;
using image_test::Put32;

// A direct-kind file: header with its checksum, then `data`.
Bytes ImageWith(const Bytes& data) {
    // Builds image files in memory, writes them plain or gzipped, and checks the verdict of
    // CheckImageFile along with the settings it leaves behind. ImageWith and BitmapImage make the
    // two kinds of file with a matching checksum; FileCases then flips or cuts them, and CheckTest
    // runs each variant in both forms. The file layer tests cover messages, failures and the
    // switch to compressed mode, which lives in the shared Settings and so carries over from one
    // open to the next. The random tests feed seeded damage and accept only defined results.
    Bytes h = image_test::BareHeader();
    Put32(h, 16, 0xC0100000u);
    Put32(h, 28, uint32_t(data.size()));
    image_test::Put16(h, 284, 8);
    // Must come after the other fields, because the sum covers the header as it stands before this
    // store.
    Put32(h, 320, image_test::Sum(h) + image_test::Sum(data));
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

Bytes Data(size_t n, uint32_t seed = 1) {
    Bytes d(n);
    // The standard fixes the output of mt19937, so a seed gives the same bytes on each platform
    // and a failure can be repeated.
    std::mt19937 g(seed);
    for (auto& b : d) b = uint8_t(g());
    return d;
}

// A boot-bitmap file as a dump writes it: header before its table summed,
// the table, the word, then the data that followed the table in flash.
Bytes BitmapImage(const std::vector<uint32_t>& table, const Bytes& data, bool olderHeader = false) {
    const uint32_t n = uint32_t(table.size());
    // Covers the count word, the table and the data. Three entries and 700 data bytes make 4 + 12
    // + 700 = 716.
    const uint32_t length = 4 + 4 * n + uint32_t(data.size());
    Bytes h = image_test::BareHeader();
    Put32(h, 16, 0xA0100000u);
    Put32(h, 24, 0xA0100000u);
    Put32(h, 28, length);
    image_test::Put16(h, 284, 7);
    Bytes summed(4 + 4 * n);
    Put32(summed, 0, n);
    for (uint32_t i = 0; i < n; ++i) Put32(summed, 4 + 4 * i, table[i]);
    // The header is summed before the table goes into it at 348. The count and table enter through
    // their own buffer, and the four-byte word added below is in none of the three sums.
    Put32(h, 320, image_test::Sum(h) + image_test::Sum(summed) + image_test::Sum(data));
    if (!olderHeader) {
        // Clears the rest of the header, then puts the count at 348 and the table from 352. Up to
        // 512 that leaves 160 bytes, so at most 40 entries fit. An older header keeps what
        // BareHeader left there.
        std::fill(h.begin() + 348, h.end(), 0);
        Put32(h, 348, n);
        for (uint32_t i = 0; i < n; ++i) Put32(h, 352 + 4 * i, table[i]);
    }
    h.insert(h.end(), {0x42, 0x4D, 0x36, 0xE5});
    h.insert(h.end(), data.begin(), data.end());
    // The dump writes as many bytes as it summed, from past the table.
    h.insert(h.end(), 4 + 4 * n, 0xEE);
    return h;
}

struct FileCase {
    const char* name;
    Bytes bytes;
    int result;
    bool hasHeader;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

Bytes Flipped(Bytes b, size_t at) {
    // The parameter is a copy, so the caller's image stays intact for the next case.
    b[at] ^= 0x01;
    return b;
}

std::vector<FileCase> FileCases() {
    Bytes valid = ImageWith(Data(5000));
    Bytes full = ImageWith(Data(0x40000 - 512));  // exactly 256 KB
    Bytes tiny = ImageWith({});
    Bytes bitmap = BitmapImage({0x11111111u, 0x22222222u, 0x33333333u}, Data(700, 3));
    // A result of 0 doesn't mean a header was found: files with no magic, or cut anywhere inside
    // the 512 header bytes, pass as headerless images. -1 is for a header whose checksum fails. In
    // the bitmap file, 516 + 100 hits data byte 100 and 356 the second table entry, both summed,
    // while the last byte belongs to the unsummed tail.
    return {
        {"NoMagic", Data(3000), 0, false},
        {"Valid", valid, 0, true},
        {"DataByteFlipped", Flipped(valid, 3000), -1, true},
        {"ChecksumAltered", Flipped(valid, 321), -1, true},
        {"Exactly256K", full, 0, true},
        {"Exactly256KFlipped", Flipped(full, 0x3FFFF), -1, true},
        {"HeaderOnly", tiny, 0, true},
        {"ShorterThanTheMagic", Bytes(tiny.begin(), tiny.begin() + 10), 0, false},
        {"ShorterThanTheId", Bytes(tiny.begin(), tiny.begin() + 330), 0, false},
        {"ShorterThanAHeader", Bytes(tiny.begin(), tiny.begin() + 511), 0, false},
        {"BootBitmap", bitmap, 0, true},
        {"BootBitmapDataFlipped", Flipped(bitmap, 516 + 100), -1, true},
        {"BootBitmapTableFlipped", Flipped(bitmap, 356), -1, true},
        {"BootBitmapTailNotSummed", Flipped(bitmap, bitmap.size() - 1), 0, true},
        {"BootBitmapWithoutTable", BitmapImage({}, Data(300, 4)), 0, true},
        {"OlderBootBitmapHeader", BitmapImage({}, Data(300, 5), true), 0, true},
    };
}

class CheckTest : public ToolsTest, public ::testing::WithParamInterface<std::tuple<FileCase, bool>> {
protected:
    // Removes the file here so that it goes even when an ASSERT ends the test early.
    void TearDown() override {
        std::remove(path_.c_str());
        ToolsTest::TearDown();
    }
    std::string path_ = image_test::TempPath("check");
};

TEST_P(CheckTest, ResultHeaderFlagAndSize) {
    const auto& [c, gzip] = GetParam();
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    if (gzip) image_test::WriteGzip(path_, c.bytes);
    else image_test::WriteFile(path_, c.bytes);
    EXPECT_EQ(CheckImageFile(path_.c_str()), c.result);
    EXPECT_EQ(Settings().hasHeader, c.hasHeader);
    EXPECT_EQ(Settings().compressed, gzip);
    // A boot bitmap's table overlays the id's last characters.
    if (c.hasHeader) {
        // The table starts at header offset 348, so only the first 24 characters of the id are the
        // same for both kinds of image.
        EXPECT_EQ(std::string(Settings().imageId, 24), "Duplitrans FlashUtility ");
    } else {
        EXPECT_STREQ(Settings().imageId, "*** Unknown ***");
    }
    // Compressed: the bytes read, once the header is there; else the file's size.
    if (c.hasHeader || !gzip) {
        // A gzipped file with no header is left out, as neither size is promised for it.
        EXPECT_EQ(Settings().imageSize, c.bytes.size());
    }
    // The file is closed again.
    ImageCloseOpen();
    // A second run must give the same verdict, so the first may leave nothing in the settings or
    // the file layer that changes it.
    EXPECT_EQ(CheckImageFile(path_.c_str()), c.result);
}

INSTANTIATE_TEST_SUITE_P(Files, CheckTest, ::testing::Combine(::testing::ValuesIn(FileCases()), ::testing::Bool()),
                         [](const auto& info) {
                             // GoogleTest needs unique names, and each case runs twice, so the
                             // form is part of the name.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Gzip" : "Plain");
                         });

using FileLayerTest = ToolsTest;

TEST_F(FileLayerTest, CheckMessagesWithVerbosity) {
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    const std::string path = image_test::TempPath("messages");
    Bytes valid = ImageWith(Data(100));
    image_test::WriteFile(path, valid);
    Settings().verbosity = VERB_INFO | VERB_FILE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckImageFile(path.c_str()), 0);
    char want[600];
    // The file is 512 + 100 = 612 bytes, or 0x264. Both check values are the one stored at 320,
    // since the computed sum has to equal it.
    std::snprintf(want, sizeof want,
                  "FileSize of %s 612\r\n\n\rImage Name (Duplitrans FlashUtility V#3.110 )\n\r"
                  "File(Duplitrans FlashUtility V#3.110 )612=0x264 Bytes\n\rCheck (0x%08x,0x%08x)->OK\n\r",
                  path.c_str(), image_test::Get32(valid, 320), image_test::Get32(valid, 320));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
    image_test::WriteFile(path, Data(40));
    testing::internal::CaptureStdout();
    // Drops the id that the valid file left, or the message would name that image. The reset also
    // restores the default verbosity, so the mask has to be set after it.
    ResetSettings();
    Settings().verbosity = VERB_INFO;
    EXPECT_EQ(CheckImageFile(path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FileSize of " + path + " 40\r\nImage (*** Unknown ***) has no Header !\n\r");
    std::remove(path.c_str());
}

TEST_F(FileLayerTest, GzipReadErrorFailsTheCheck) {
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    const std::string path = image_test::TempPath("broken");
    // Random bytes hardly compress, so the middle of the stream is well inside the deflate data,
    // far from the gzip header and trailer.
    Bytes valid = ImageWith(Data(300000, 9));
    image_test::WriteGzip(path, valid);
    Bytes gz = image_test::ReadFile(path);
    gz[gz.size() / 2] ^= 0xFF;  // corrupt the deflate stream
    image_test::WriteFile(path, gz);
    // A read error gives the same -1 as a wrong checksum; callers can't tell them apart by the
    // result.
    EXPECT_EQ(CheckImageFile(path.c_str()), -1);
    std::remove(path.c_str());
}

TEST_F(FileLayerTest, MissingFileIsFatal) {
    Settings().quiet = true;
    Settings().verbosity = VERB_ERROR;
    testing::internal::CaptureStdout();
    // A missing file ends in the fatal-error path with its key prompt, so the check runs inside
    // RunProgram, which hands back the code. ImageOpen by itself just returns null.
    const int code = platform::system::RunProgram([] { return CheckImageFile("/nonexistent/image.dat"); });
    EXPECT_EQ(code, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR(1): Cannot Open /nonexistent/image.dat for read\n\rEnter Key to exit !");
}

TEST_F(FileLayerTest, GzipFileSwitchesCompressedModeAndWritesAreBestCompression) {
    const std::string in = image_test::TempPath("in.gz"), out = image_test::TempPath("out.gz");
    Bytes data = Data(20000, 11);
    image_test::WriteGzip(in, data);
    testing::internal::CaptureStdout();
    // Opening this file for reading sets the compressed flag. The write below relies on it: "wb"
    // names no format, yet gzip comes out.
    IMAGEFILE f = ImageOpen(in.c_str(), "rb");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File seems to be compressed\n\rforcing deflation mode....\n\r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(Settings().compressed);
    Bytes back(30000);
    // Asks for 30000 bytes and gets the 20000 there are: a short count at the end of the file is
    // no error.
    EXPECT_EQ(ImageRead(back.data(), 1, back.size(), f), long(data.size()));
    back.resize(data.size());
    EXPECT_EQ(back, data);
    EXPECT_TRUE(ImageEof(f));
    // Going back to the start has to work even after the end was reached, and in a gzip stream
    // too.
    EXPECT_EQ(ImageSeek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(ImageRead(back.data(), 1, 10, f), 10);
    EXPECT_EQ(ImageClose(f), 0);
    IMAGEFILE w = ImageOpen(out.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ImageWrite(data.data(), 1, data.size(), w), long(data.size()));
    EXPECT_EQ(ImageClose(w), 0);
    Bytes gz = image_test::ReadFile(out);
    // Guards the fixed indexes below; the gzip header alone takes 10 bytes.
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(gz[0], 0x1F);
    EXPECT_EQ(gz[1], 0x8B);
    EXPECT_EQ(gz[8], 2);  // the gzip header's flag for best compression: level 9
    EXPECT_EQ(image_test::Gunzip(gz), data);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST_F(FileLayerTest, PlainFilesStayPlain) {
    const std::string path = image_test::TempPath("plain");
    Bytes data = {0x1F, 0x8B, 1, 2};  // gzip's first bytes, but fewer than nine
    image_test::WriteFile(path, data);
    IMAGEFILE f = ImageOpen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(Settings().compressed);
    Bytes back(8);
    EXPECT_EQ(ImageRead(back.data(), 1, 8, f), 4);
    EXPECT_EQ(ImageClose(f), 0);
    EXPECT_EQ(ImageOpen("/nonexistent/x", "rb"), nullptr);
    image_test::WriteFile(path, {});
    // An empty file is accepted like any other without a header.
    EXPECT_EQ(CheckImageFile(path.c_str()), 0);
    EXPECT_FALSE(Settings().hasHeader);
    std::remove(path.c_str());
}

// ---- Seeded random and cut inputs ----

using RandomTest = ToolsTest;

TEST_F(RandomTest, RandomHeadersGiveClearResults) {
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    std::mt19937 g(1234);
    for (int round = 0; round < 2000; ++round) {
        Bytes h = image_test::BareHeader();
        // About a third of the headers are boot bitmaps (7), the others direct images (8).
        image_test::Put16(h, 284, uint16_t(g() % 3 == 0 ? 7 : 8));
        // A list with random counts, heads and values, sometimes plausible.
        Put32(h, 356, g() % 4 == 0 ? g() : g() % 12);
        for (size_t at = 360; at < 512; at += 4) Put32(h, at, g() % 3 == 0 ? (g() % 8) << 16 | (g() % 3) : g());
        // Half the counts are 0 to 44, close around the limit of 40, and the rest use the full 32
        // bits.
        Put32(h, 348, g() % 2 ? g() % 45 : g());
        const DWORD refused = ParamCheckRefused(h.data(), g() & 0x7E);
        // Only the bits of 0x6F may come back. Bit 4 is in the mask passed in but must not appear,
        // while bit 0 may appear although that mask never holds it.
        EXPECT_EQ(refused & ~0x6Fu, 0u);
        DWORD n = 0, words[40];
        if (ReadBitmapTable(h.data(), 0x40000, &n, words) == 0) {
            // The caller's array has 40 entries, so a larger count on success would mean words
            // beyond its end.
            EXPECT_LE(n, 40u);
        }
    }
}

TEST_F(RandomTest, CutAndRandomFilesGiveClearResults) {
    ASSERT_NE(Boot(platform::hw::Pxa27xProfile()), nullptr);
    const std::string path = image_test::TempPath("random");
    std::mt19937 g(99);
    Bytes valid = ImageWith(Data(3000, 7));
    Bytes bitmap = BitmapImage({1, 2, 3, 4}, Data(900, 8));
    for (int round = 0; round < 60; ++round) {
        // A gzip round leaves the compressed flag set, which would spill into the next round. The
        // verbosity is cleared after the reset because the reset sets it again.
        ResetSettings();
        Settings().verbosity = 0;
        const Bytes& base = round % 2 ? valid : bitmap;
        // The + 1 lets the cut keep the whole file; the shortest result is empty.
        Bytes b(base.begin(), base.begin() + g() % (base.size() + 1));
        if (round % 3 == 0 && !b.empty()) b[g() % b.size()] = uint8_t(g());
        // More than 352 bytes are needed, as the count fills 348 to 351.
        if (round % 5 == 0 && b.size() > 352) Put32(b, 348, g());  // random bitmap count
        // Rounds 0 and 1 of each four are gzipped, 2 and 3 plain, so both base files occur in both
        // forms.
        const bool gzip = round % 4 < 2;
        if (gzip) {
            image_test::WriteGzip(path, b);
            Bytes gz = image_test::ReadFile(path);
            // Takes off 1 to 16 bytes. Up to 8 shorten only the gzip trailer with its checksum and
            // length; more reaches into the data before it.
            if (round % 8 == 0 && gz.size() > 20) gz.resize(gz.size() - g() % 16 - 1);  // cut stream
            image_test::WriteFile(path, gz);
        } else {
            image_test::WriteFile(path, b);
        }
        const int result = CheckImageFile(path.c_str());
        // Damage may or may not be noticed, since a cut header makes a headerless file, so both
        // verdicts are allowed but no other value.
        EXPECT_TRUE(result == 0 || result == -1);
        if (b == base) {
            EXPECT_EQ(result, 0);
        }
    }
    std::remove(path.c_str());
}

}  // namespace
