// The patch record, disc packing, and the value, bonus and score-mapping
// tables of patches.
#include <cstring>

#include "curves.h"
#include "patches.h"

namespace ridgemx {

// Turns matched image patches into score points and handles the packed form in which patches are
// stored. PackDisc reduces a 20 x 20 grey image to a three-level disc, AddPatch appends it to a
// record, and UnpackDisc spreads it out again. On the scoring side PatchValues looks up a value
// per match in two tables, PatchBonus folds the values into one weighted sum, and MapPatchScore
// bends a pair's score through a mapping curve. Packing and unpacking share this inset table,
// which leaves 400 - 2 x 46 = 308 pixels, so changing it makes stored discs unreadable.
const uint8_t kDiscInset[kPatchSide] = {7, 5, 4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 7};

namespace {

// Calls visit(row, column) for the disc pixels in order.
template <typename Visit>
void ForDisc(Visit visit) {
    // Packing and unpacking both number the pixels by this visiting order, so it must stay fixed:
    // row 0 gives columns 7 to 12, and the next pixel is column 5 of row 1.
    for (int r = 0; r < kPatchSide; r++)
        for (int c = kDiscInset[r]; c <= kPatchSide - 1 - kDiscInset[r]; c++) visit(r, c);
}

bool HoldsPatch(const GreyImage* image) {
    return image != nullptr && image->pixels != nullptr && image->width >= kPatchSide && image->height >= kPatchSide;
}

int16_t ValueOn(const Pair16* points, int16_t n, int16_t x) {
    // The curve takes a writable array, so the constant points are copied first. The buffer holds
    // 13 points and n is not checked here; callers must keep to that limit.
    Pair16 copy[13];
    for (int i = 0; i < n; i++) copy[i] = points[i];
    LookupCurve curve{PairArray{copy, n, n}, 0, 0};
    return CurveValue(&curve, x);
}

const int16_t kValueX[13] = {2000, 2500, 3000, 3500, 4000, 4250, 4500, 4750, 5000, 5250, 5500, 5750, 6000};
const int16_t kValueY[13] = {1, 4, 9, 15, 23, 27, 32, 38, 45, 54, 65, 80, 101};

// Rows belong to the scores in kValueX; columns are strengths 0 to 60 in steps of 10, as
// PatchValue passes y0 = 0 and dy = 10. In kPairValue the columns are pair values 300 to 600 in
// steps of 50.
const int16_t kStrength[13][7] = {
    {0, 0, 1, 1, 1, 1, 1},          {3, 3, 4, 5, 6, 8, 10},         {8, 8, 10, 12, 15, 22, 22},
    {14, 13, 17, 22, 27, 40, 40},   {20, 20, 26, 34, 42, 58, 58},   {24, 24, 32, 41, 50, 66, 66},
    {28, 29, 38, 49, 60, 75, 75},   {33, 35, 45, 59, 73, 88, 88},   {39, 42, 53, 69, 85, 101, 101},
    {47, 50, 63, 78, 93, 109, 109}, {58, 61, 75, 91, 107, 123, 123}, {72, 76, 90, 105, 121, 137, 137},
    {92, 97, 112, 128, 144, 160, 160},
};
const int16_t kPairValue[13][7] = {
    {0, 0, 0, 1, 1, 1, 1},          {2, 3, 3, 4, 5, 7, 9},          {6, 7, 8, 9, 12, 17, 21},
    {11, 12, 14, 16, 21, 29, 34},   {17, 19, 21, 24, 32, 43, 46},   {21, 23, 25, 29, 39, 51, 51},
    {25, 27, 30, 35, 46, 58, 58},   {30, 33, 35, 42, 54, 66, 66},   {36, 39, 42, 50, 64, 76, 76},
    {44, 47, 50, 60, 75, 88, 88},   {54, 58, 61, 72, 87, 100, 100}, {66, 71, 77, 88, 103, 117, 117},
    {86, 91, 100, 111, 128, 143, 143},
};

// Score mapping curves by {scale flag, size class}, patch flags 0 and 1;
// each starts at (0, 0).
struct MappingCurves {
    Pair16 plain[12];
    Pair16 patched[12];
};
const MappingCurves kMappings[6] = {
    {{{1, 35}, {20, 39}, {60, 49}, {90, 61}, {120, 71}, {140, 80}, {160, 87}, {180, 98}, {200, 109}, {220, 120},
      {240, 132}, {260, 144}},
     {{1, 40}, {30, 41}, {60, 42}, {80, 44}, {100, 47}, {120, 51}, {140, 56}, {160, 60}, {180, 65}, {200, 70},
      {220, 75}, {240, 80}}},
    {{{1, 16}, {30, 20}, {60, 28}, {80, 36}, {100, 47}, {120, 62}, {140, 79}, {160, 96}, {180, 113}, {200, 131},
      {220, 149}, {240, 168}},
     {{1, 39}, {60, 41}, {120, 50}, {140, 59}, {160, 72}, {170, 79}, {180, 85}, {190, 92}, {200, 100}, {210, 108},
      {220, 116}, {230, 124}}},
    {{{1, 4}, {50, 10}, {80, 23}, {100, 41}, {110, 53}, {120, 64}, {130, 77}, {140, 89}, {150, 101}, {160, 115},
      {170, 129}, {180, 144}},
     {{1, 46}, {50, 49}, {100, 54}, {125, 64}, {150, 76}, {175, 88}, {200, 100}, {225, 112}, {250, 124}, {275, 137},
      {300, 150}, {325, 164}}},
    {{{1, 17}, {20, 19}, {40, 23}, {60, 30}, {80, 40}, {100, 54}, {110, 63}, {120, 73}, {130, 83}, {140, 94},
      {150, 106}, {160, 119}},
     {{1, 55}, {50, 61}, {100, 69}, {125, 74}, {150, 82}, {175, 91}, {200, 98}, {225, 106}, {250, 115}, {275, 124},
      {300, 133}, {325, 142}}},
    {{{1, 36}, {60, 51}, {100, 72}, {140, 87}, {180, 102}, {220, 115}, {260, 130}, {300, 145}, {340, 160}, {380, 175},
      {420, 190}, {0, 0}},
     {{1, 43}, {100, 53}, {200, 68}, {250, 78}, {275, 85}, {300, 92}, {325, 99}, {350, 107}, {375, 115}, {400, 123},
      {425, 131}, {450, 139}}},
    {{{1, 18}, {20, 20}, {40, 24}, {60, 32}, {80, 44}, {100, 63}, {120, 87}, {140, 110}, {160, 123}, {180, 147},
      {200, 162}, {220, 178}},
     {{1, 39}, {40, 40}, {80, 43}, {100, 47}, {120, 61}, {140, 74}, {160, 87}, {180, 98}, {200, 110}, {220, 123},
      {240, 137}, {260, 151}}},
};

int MappingIndex(uint32_t scaleFlag, int32_t sizeClass) {
    // The result is the position in kMappings, so the two must change together. A size class
    // without a line of its own falls to curve 1 when the scale flag is 0, and to curve 5
    // otherwise.
    if (scaleFlag == 0) return sizeClass == 4 ? 0 : 1;
    if (sizeClass == 0) return 2;
    if (sizeClass == 1) return 3;
    if (sizeClass == 3) return 4;
    return 5;
}

// Nearest, exact halves toward positive infinity, in 64 bits.
int64_t RoundDivWide(int64_t v, int64_t d) { return v >= 0 ? (v + d / 2) / d : (v - (d - 1) / 2) / d; }

}  // namespace

void InitPatchRecord(PatchRecord* record) {
    std::memset(record, 0, sizeof(*record));
    record->patchSide = kPatchSide;
    record->spread = -1;
}

void CopyPatchRecord(const PatchRecord* source, PatchRecord* destination) {
    std::memcpy(destination, source, sizeof(*destination));
}

FqStatus PackDisc(const GreyImage* image, uint8_t bytes[kDiscBytes]) {
    if (!HoldsPatch(image)) return FQ_ERR_PARAM;
    // The loop below adds digits into the bytes, so they must start from zero.
    std::memset(bytes, 0, kDiscBytes);
    static const uint8_t kWeight[5] = {1, 3, 9, 27, 81};
    int n = 0;
    ForDisc([&](int r, int c) {
        const uint8_t v = image->pixels[r * image->width + c];
        // Five base-3 digits share a byte, the first pixel being the lowest digit. Pixels 0, 255,
        // 128, 0, 255 give 0 + 3 + 18 + 0 + 81 = 102, and the largest sum is 242, so a byte cannot
        // overflow.
        const uint8_t digit = v == 0 ? 0 : (v == 255 ? 1 : 2);
        bytes[n / 5] = static_cast<uint8_t>(bytes[n / 5] + digit * kWeight[n % 5]);
        n++;
    });
    return FQ_OK;
}

FqStatus UnpackDisc(const uint8_t bytes[kDiscBytes], GreyImage* image) {
    if (!HoldsPatch(image)) return FQ_ERR_PARAM;
    for (int r = 0; r < kPatchSide; r++) std::memset(&image->pixels[r * image->width], 0, kPatchSide);
    static const uint8_t kGrey[3] = {0, 255, 128};
    int n = 0;
    uint32_t value = 0;
    ForDisc([&](int r, int c) {
        // Digits come back lowest first by repeated division by 3: 102 yields 0, 1, 2, 0, 1. Grey
        // levels from 1 to 254 were merged when packed and return as 128.
        if (n % 5 == 0) value = bytes[n / 5];
        image->pixels[r * image->width + c] = kGrey[value % 3];
        value /= 3;
        n++;
    });
    return FQ_OK;
}

FqStatus AddPatch(const GreyImage* patch, const PatchPosition* position, int16_t capacity, PatchRecord* record) {
    const int16_t k = record->count;
    // The area holds five entries; a sixth would overrun it.
    if (k < 0 || k >= kMaxPatches || !HoldsPatch(patch)) return FQ_ERR_PARAM;
    PatchEntry* e = &record->entries[k];
    if (PackDisc(patch, e->disc) != FQ_OK) return FQ_ERR_PARAM;
    // Only the low byte is kept, so offsets outside -128..127 wrap: 200 is stored as -56.
    e->x = static_cast<int8_t>(position->x & 0xFF);
    e->y = static_cast<int8_t>(position->y & 0xFF);
    e->blocks = position->blocks;
    e->strength = position->strength;
    record->capacity = capacity;
    record->patchSide = kPatchSide;
    record->count = static_cast<int16_t>(k + 1);
    // Capacity 1 gives 344 and capacity 5 gives 608, which is more than the record itself
    // occupies.
    record->storedSize = static_cast<uint32_t>((capacity - 1) * 66 + 344);
    return FQ_OK;
}

int16_t TableCurveValue(const int16_t table[][7], const int16_t* xs, int16_t n, int16_t x, int16_t y, int16_t y0,
                        int16_t dy) {
    // The limit of 13 protects the local points array and the buffer in ValueOn; a step dy of 0
    // would divide by zero below.
    if (n <= 0 || n > 13 || dy <= 0) return 0;
    // A y outside the table takes its first or last column, so strengths above 60 count as 60.
    int32_t yc = y < y0 ? y0 : y;
    if (yc > y0 + 6 * dy) yc = y0 + 6 * dy;
    const int32_t j = (yc - y0) / dy, f = yc - y0 - j * dy;
    Pair16 points[13];
    for (int i = 0; i < n; i++) {
        // Blends the two columns around y in each row, then the row results form a curve over x.
        // Strength 25 gives j = 2 and f = 5, so the row for score 4000 becomes (5 x 26 + 5 x 34) /
        // 10 = 30. Column 6 has no right neighbour and is taken as it is.
        const int32_t v = j == 6 ? table[i][6] : ((dy - f) * table[i][j] + f * table[i][j + 1]) / dy;
        points[i] = Pair16{xs[i], static_cast<int16_t>(v)};
    }
    return ValueOn(points, n, x);
}

int16_t PatchValue(int16_t score, int16_t strength, int16_t pairValue) {
    Pair16 c[13];
    for (int i = 0; i < 13; i++) c[i] = Pair16{kValueX[i], kValueY[i]};
    // Both tables rise with the score, so the score-only curve is subtracted once. For score 4000,
    // strength 20 and pair value 400 the table entries are 26 and 21 and the score knot is 23,
    // which combine to 24.
    const int32_t v = TableCurveValue(kStrength, kValueX, 13, score, strength, 0, 10) +
                      TableCurveValue(kPairValue, kValueX, 13, score, pairValue, 300, 50) - ValueOn(c, 13, score);
    return static_cast<int16_t>(v);
}

void PatchValues(const TripleArray* triples, I16Array* values) {
    values->count = 0;
    // Triples beyond the capacity of values are dropped without an error.
    for (int32_t i = 0; i < triples->count && values->count < values->capacity; i++) {
        const Triple16& t = triples->data[i];
        values->data[values->count++] = static_cast<int16_t>(PatchValue(t.first, t.second, t.third) - 7);
    }
}

int16_t PatchBonus(I16Array* values) {
    if (values->data == nullptr || values->count <= 0) return 0;
    SortI16Descending(values);
    int32_t sum = 0;
    int64_t weight = 8, divisor = 10;
    for (int32_t i = 0; i < values->count && i < 7 && divisor < (int64_t(1) << 26); i++) {
        // The weights are 0.8, 0.56, 0.392 and so on, each 0.7 times the last, so the descending
        // order gives the best patch the most weight. Values 50, 20, -10 add 40 + 11 - 4 = 47;
        // negative values do lower the bonus.
        sum = static_cast<int16_t>(sum + RoundDivWide(values->data[i] * weight, divisor));
        weight *= 7;
        divisor *= 10;
    }
    return static_cast<int16_t>(sum);
}

int16_t MapPatchScore(uint32_t scaleFlag, uint32_t patchFlag, int32_t sizeClass, int16_t x) {
    const int index = MappingIndex(scaleFlag, sizeClass);
    const Pair16* tail = patchFlag != 0 ? kMappings[index].patched : kMappings[index].plain;
    // The curve whose last point is (0, 0): beyond (420, 190) it runs on
    // that segment as stated, (190 x - 210) / 420.
    if (index == 4 && patchFlag == 0 && x >= 420) return static_cast<int16_t>((190 * int32_t(x) - 210) / 420);
    Pair16 points[13];
    points[0] = Pair16{0, 0};
    // The tables start at x = 1, so the origin goes in front and the 12 stored points move up by
    // one.
    for (int i = 0; i < 12; i++) points[i + 1] = tail[i];
    // Plain curve 4 has 11 real points; counting 12 with the origin keeps its closing (0, 0) out
    // of the lookup.
    return ValueOn(points, index == 4 && patchFlag == 0 ? 12 : 13, x);
}

int16_t MapPlainScore(uint32_t scaleFlag, int32_t sizeClass, int16_t x) { return MapPatchScore(scaleFlag, 0, sizeClass, x); }

}  // namespace ridgemx
