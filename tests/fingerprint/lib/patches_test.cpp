// Patch records: disc packing, the five-entry area, and the value, bonus
// and score-mapping tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "patches.h"

using namespace ridgemx;

namespace {

// A black 20 x 20 image whose pixels live in the vector beside it. The image holds a bare pointer
// into that vector, so a copied Patch would still point at the first one's storage.
struct Patch {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kPatchSide * kPatchSide, 0);
    GreyImage image{};
    Patch() {
        image.width = image.height = kPatchSide;
        image.pixels = pixels.data();
    }
};

// The disc's outline row by row, kept apart from the library's packing so that the two can be
// compared. The rows hold 6, 10, 12, 14, 16, 18, 18, then six of 20, then the same sizes in
// reverse: 308 pixels.
bool OnDisc(int r, int c) {
    static const int inset[20] = {7, 5, 4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 7};
    return c >= inset[r] && c <= 19 - inset[r];
}

TEST(Patches, DiscPacksFiveDigitsToAByte) {
    Patch p;
    // The first disc pixels: row 0, columns 7 to 11.
    const uint8_t first[5] = {0, 255, 128, 255, 0};
    for (int i = 0; i < 5; i++) p.pixels[7 + i] = first[i];
    uint8_t bytes[kDiscBytes];
    ASSERT_EQ(PackDisc(&p.image, bytes), FQ_OK);
    // Base 3 with black 0, white 1 and mid grey 2: the digits 0, 1, 2, 1, 0 give 3 + 18 + 27 = 48.
    // They read the same both ways; the lone white pixel in the area test settles that the first
    // pixel has weight 1.
    EXPECT_EQ(bytes[0], 48);
    Patch q;
    ASSERT_EQ(UnpackDisc(bytes, &q.image), FQ_OK);
    for (int i = 0; i < 5; i++) EXPECT_EQ(q.pixels[7 + i], first[i]) << i;
}

TEST(Patches, MidGreyPacksToTwosAndUnpacksToTheDiscOnly) {
    Patch p;
    std::fill(p.pixels.begin(), p.pixels.end(), 77);
    uint8_t bytes[kDiscBytes];
    ASSERT_EQ(PackDisc(&p.image, bytes), FQ_OK);
    // Five twos make 2 (1 + 3 + 9 + 27 + 81) = 242. The 308 disc pixels fill 61 such bytes and
    // leave three digits for the last one: 2 + 6 + 18 = 26.
    for (int i = 0; i < kDiscBytes - 1; i++) EXPECT_EQ(bytes[i], 242) << i;
    EXPECT_EQ(bytes[kDiscBytes - 1], 26);
    Patch q;
    // A non-zero fill shows that unpacking also writes the pixels off the disc, which must come
    // back as 0.
    std::fill(q.pixels.begin(), q.pixels.end(), 9);
    ASSERT_EQ(UnpackDisc(bytes, &q.image), FQ_OK);
    int on = 0;
    for (int r = 0; r < 20; r++)
        for (int c = 0; c < 20; c++) {
            EXPECT_EQ(q.pixels[r * 20 + c], OnDisc(r, c) ? 128 : 0) << r << "," << c;
            on += OnDisc(r, c);
        }
    EXPECT_EQ(on, kDiscPixels);
    GreyImage small{};
    small.width = 19;
    small.height = 20;
    small.pixels = p.pixels.data();
    EXPECT_EQ(PackDisc(&small, bytes), FQ_ERR_PARAM);
    EXPECT_EQ(UnpackDisc(bytes, &small), FQ_ERR_PARAM);
}

TEST(Patches, TheAreaHoldsFiveEntriesAndNoMore) {
    PatchRecord record;
    InitPatchRecord(&record);
    EXPECT_EQ(record.patchSide, 20);
    EXPECT_EQ(record.spread, -1);
    EXPECT_EQ(record.count, 0);
    EXPECT_EQ(record.storedSize, 0u);
    Patch p;
    p.pixels[7] = 255;
    // The stored size follows the capacity, not the count: 278 + 66 per entry, so 476 for three
    // entries even though only one has been added.
    const struct {
        int16_t capacity;
        uint32_t stored;
    } sizes[] = {{3, 476}, {4, 542}, {5, 608}};
    for (const auto& s : sizes) {
        InitPatchRecord(&record);
        PatchPosition pos{-3, 300, 17, 42, 1};
        ASSERT_EQ(AddPatch(&p.image, &pos, s.capacity, &record), FQ_OK);
        EXPECT_EQ(record.storedSize, s.stored);
        EXPECT_EQ(record.capacity, s.capacity);
        EXPECT_EQ(record.entries[0].x, -3);
        EXPECT_EQ(record.entries[0].y, 44);  // the low byte of 300
        EXPECT_EQ(record.entries[0].blocks, 17);
        EXPECT_EQ(record.entries[0].strength, 42);
        EXPECT_EQ(record.entries[0].disc[0], 1);  // white: digit 1
    }
    // The record still holds the single entry of the last case, capacity 5, so four more fill it.
    for (int k = 1; k < 5; k++) {
        PatchPosition pos{int16_t(k), int16_t(k), 0, 0, 1};
        ASSERT_EQ(AddPatch(&p.image, &pos, 5, &record), FQ_OK);
    }
    EXPECT_EQ(record.count, 5);
    // A sixth entry, or a count that is no count at all, is refused and the
    // record left as it was.
    PatchRecord before;
    CopyPatchRecord(&record, &before);
    PatchPosition pos{9, 9, 0, 0, 1};
    EXPECT_EQ(AddPatch(&p.image, &pos, 5, &record), FQ_ERR_PARAM);
    // Used as an index, either of these counts would reach outside the entries, so the count has
    // to be checked before anything is written. It is put back to 5 below, because the comparison
    // covers every byte of the record.
    record.count = 1000;
    EXPECT_EQ(AddPatch(&p.image, &pos, 5, &record), FQ_ERR_PARAM);
    record.count = -1;
    EXPECT_EQ(AddPatch(&p.image, &pos, 5, &record), FQ_ERR_PARAM);
    record.count = 5;
    EXPECT_EQ(std::memcmp(&record, &before, sizeof(record)), 0);
}

TEST(Patches, ValuesFromTheStrengthAndPairTables) {
    struct Case {
        int16_t score, strength, pair, value;
    } cases[] = {
        {2000, 0, 300, -1}, {6000, 60, 600, 202}, {6000, 100, 900, 202}, {4000, 15, 325, 18},
        {1000, -5, 0, -5},  {2000, 10, 350, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PatchValue(c.score, c.strength, c.pair), c.value) << c.score << " " << c.strength << " " << c.pair;
    TripleArray triples;
    ASSERT_EQ(CreateTripleArray(2, &triples), FQ_OK);
    triples.data[0] = Triple16{6000, 60, 600};
    triples.data[1] = Triple16{2000, 0, 300};
    triples.count = 2;
    // PatchValues sets the count itself. Both results lie 7 below what PatchValue gives for the
    // same numbers: 202 becomes 195 and -1 becomes -8.
    I16Array values;
    ASSERT_EQ(CreateI16Array(2, &values), FQ_OK);
    PatchValues(&triples, &values);
    ASSERT_EQ(values.count, 2);
    EXPECT_EQ(values.data[0], 195);
    EXPECT_EQ(values.data[1], -8);
    FreeI16Array(&values);
    FreeTripleArray(&triples);
}

// The values are taken from the largest down with weights 0.8, 0.56, 0.392 and so on, each product
// rounded by itself: 10 and 10 give 8 + 6 = 14. Of eight values the smallest is left out.
TEST(Patches, BonusWeighsTheBestSevenValues) {
    struct Case {
        std::vector<int16_t> values;
        int16_t bonus;
    } cases[] = {
        {{}, 0},
        {{10}, 8},
        {{10, 10}, 14},
        {{10, 100}, 80 + 6},
        {{1, 1, 1, 1, 1, 1, 1, 1000}, 800 + 1 + 0 + 0 + 0 + 0 + 0},
        {{32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767}, 0},
    };
    // The last: 26214 + 18350 + ... kept in 16 bits, computed without
    // overflowing the products.
    int32_t sum = 0;
    // The weight is kept as the fraction w / d. By the seventh step 32767 * w is about 3.1e10,
    // hence the 64 bits. The sum wraps at each step: 26214 + 18350 = 44564 becomes -20972.
    int64_t w = 8, d = 10;
    for (int i = 0; i < 7; i++, w *= 7, d *= 10) sum = int16_t(sum + (32767 * w + d / 2) / d);
    cases[5].bonus = int16_t(sum);
    for (const Case& c : cases) {
        I16Array a;
        // One place more than needed, so that the empty list does not ask for an array of size 0.
        ASSERT_EQ(CreateI16Array(int16_t(c.values.size() + 1), &a), FQ_OK);
        for (int16_t v : c.values) a.data[a.count++] = v;
        EXPECT_EQ(PatchBonus(&a), c.bonus) << c.values.size();
        FreeI16Array(&a);
    }
}

TEST(Patches, ScoreMappingCurves) {
    struct Case {
        uint32_t scaleFlag, patchFlag;
        int32_t sizeClass;
        int16_t x, y;
    } cases[] = {
        {0, 0, 4, 0, 0},     {0, 0, 4, 20, 39},   {0, 1, 4, 240, 80},  {0, 0, 2, 30, 20},   {0, 1, 0, 230, 124},
        {1, 0, 0, 180, 144}, {1, 1, 0, 50, 49},   {1, 0, 1, 160, 119}, {1, 1, 1, 325, 142}, {1, 0, 3, 380, 175},
        {1, 0, 3, 400, 183}, {1, 0, 3, 420, 189}, {1, 0, 3, 840, 379}, {1, 1, 3, 450, 139}, {1, 0, 2, 220, 178},
        {1, 0, 4, 220, 178}, {1, 1, 4, 40, 40},   {1, 0, 1, 10, 18},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MapPatchScore(c.scaleFlag, c.patchFlag, c.sizeClass, c.x), c.y)
            << c.scaleFlag << " " << c.patchFlag << " " << c.sizeClass << " " << c.x;
        // MapPlainScore takes no patch flag, so only the rows with that flag at 0 can be held
        // against it.
        if (c.patchFlag == 0) {
            EXPECT_EQ(MapPlainScore(c.scaleFlag, c.sizeClass, c.x), c.y);
        }
    }
}

}  // namespace
