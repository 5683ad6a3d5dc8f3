// Binomial and box kernels over the maps.
#include "fixed_math.h"
#include "fq_memory.h"
#include "map_internal.h"
#include "maps.h"

namespace ridgemx {
namespace {

// (a + 2b + c) >> 2 without overflow on the way.
int32_t Binomial(int32_t a, int32_t b, int32_t c) {
    // The shift rounds towards negative infinity, so a sum of -1 gives -1, not 0.
    return static_cast<int32_t>((static_cast<int64_t>(a) + 2 * static_cast<int64_t>(b) + c) >> 2);
}

}  // namespace

// Source and destination need separate data: each element still reads its left neighbour's old
// value after that position has been written.
void SmoothI32Rows(const I32Map* source, I32Map* destination) {
    if (!SameMapSize(source, destination) || source->data == nullptr || destination->data == nullptr) return;
    int32_t cols = source->cols;
    for (int32_t y = 0; y < source->rows; y++) {
        const int32_t* s = source->data + y * cols;
        int32_t* d = destination->data + y * cols;
        // At the ends the edge element stands in for the missing neighbour: 4, 8, 12 becomes 5, 8,
        // 11.
        for (int32_t x = 0; x < cols; x++)
            d[x] = Binomial(s[x > 0 ? x - 1 : 0], s[x], s[x + 1 < cols ? x + 1 : cols - 1]);
    }
}

void SmoothI32Cols(const I32Map* source, I32Map* destination) {
    if (!SameMapSize(source, destination) || source->data == nullptr || destination->data == nullptr) return;
    int32_t rows = source->rows, cols = source->cols;
    for (int32_t y = 0; y < rows; y++) {
        // The first and last rows serve as their own missing neighbours, as the edge columns do in
        // SmoothI32Rows.
        const int32_t* up = source->data + (y > 0 ? y - 1 : 0) * cols;
        const int32_t* s = source->data + y * cols;
        const int32_t* down = source->data + (y + 1 < rows ? y + 1 : rows - 1) * cols;
        int32_t* d = destination->data + y * cols;
        for (int32_t x = 0; x < cols; x++) d[x] = Binomial(up[x], s[x], down[x]);
    }
}

FqStatus SmoothI32Map(I32Map* map) {
    I32Map work;
    if (CreateI32Map(map->rows, map->cols, &work) != FQ_OK) return FQ_ERR_PARAM;
    // The passes swap between the map and the work map because neither kernel can run in place.
    // Three row and three column passes make an even number, so the result ends in the caller's
    // map; adding a single pass would leave it in the work map.
    SmoothI32Rows(map, &work);
    SmoothI32Rows(&work, map);
    SmoothI32Rows(map, &work);
    SmoothI32Cols(&work, map);
    SmoothI32Cols(map, &work);
    SmoothI32Cols(&work, map);
    FreeI32Map(&work);
    return FQ_OK;
}

void BoxSum3Line(int16_t alongRows, ByteMap* map) {
    if (map->data == nullptr) return;
    // Lines and their elements, as strides through the data.
    int32_t lines = alongRows ? map->rows : map->cols;
    int32_t length = alongRows ? map->cols : map->rows;
    int32_t lineStep = alongRows ? map->cols : 1;
    int32_t step = alongRows ? 1 : map->cols;
    for (int32_t l = 0; l < lines; l++) {
        // One loop serves both directions: lineStep leads from line to line, step from element to
        // element within a line.
        uint8_t* p = map->data + l * lineStep;
        uint8_t previous = 0;
        for (int32_t i = 0; i < length; i++) {
            uint8_t here = p[i * step];
            uint8_t next = i + 1 < length ? p[(i + 1) * step] : 0;
            // Positions outside the line count as 0, so 1, 2, 3 becomes 3, 6, 5. The sum is kept
            // modulo 256.
            p[i * step] = static_cast<uint8_t>(previous + here + next);
            // The old value is carried along because its place in the map already holds a sum.
            previous = here;
        }
    }
}

void BoxSum3x3(ByteMap* map) {
    // Summing the row sums down the columns gives the 3x3 sum: a map of ones becomes 9 inside, 6
    // at the edges and 4 in the corners. Elements up to 28 keep nine-fold sums within a byte.
    BoxSum3Line(1, map);
    BoxSum3Line(0, map);
}

void BoxFilterI16(const I16Map* source, int16_t r, int16_t clear, int16_t mean, int16_t noCorners,
                  I16Map* destination) {
    if (!SameMapSize(source, destination) || source->data == nullptr || destination->data == nullptr) return;
    // The filter never writes the outer r rows and columns, so this decides what they hold: 0 or
    // the source's values. A radius below 1 copies the source even when clear is set.
    if (clear && r >= 1)
        FillI16Map(0, destination);
    else
        CopyI16Map(source, destination);
    if (r < 1) return;
    int32_t n = (2 * r + 1) * (2 * r + 1);
    int32_t divisor = mean ? n : 1;
    // For r 1, n is 9 and the divisor is 9 for a mean, 5 without corners and 45 for both. As the
    // corner-free sum is multiplied by 9 below, these give sum / 9, the inner sum scaled up to
    // nine elements, and the inner sum / 5.
    if (noCorners) divisor *= n - 4;
    int32_t rows = source->rows, cols = source->cols;
    const int16_t* s = source->data;
    for (int32_t y = r; y < rows - r; y++) {
        for (int32_t x = r; x < cols - r; x++) {
            // The sum is narrowed to 16 bits at each step, so the window's total has to fit; for r
            // 1 this holds for magnitudes up to 3640.
            int16_t sum = 0;
            for (int32_t v = y - r; v <= y + r; v++)
                for (int32_t u = x - r; u <= x + r; u++) sum = static_cast<int16_t>(sum + s[v * cols + u]);
            int32_t result;
            if (!noCorners) {
                result = sum / divisor;
            } else {
                int32_t corners = s[(y - r) * cols + x - r] + s[(y - r) * cols + x + r] + s[(y + r) * cols + x - r] +
                                  s[(y + r) * cols + x + r];
                int16_t inner = static_cast<int16_t>(sum - corners);
                // Multiplying before dividing keeps the fraction that inner / divisor would lose,
                // and the 64-bit product leaves room for it.
                result = static_cast<int32_t>(static_cast<int64_t>(inner) * n / divisor);
            }
            destination->data[y * cols + x] = static_cast<int16_t>(result);
        }
    }
}

void CopyRowsToI32(const I16Map* source, int16_t first, I32Map* band) {
    if (source->data == nullptr || band->data == nullptr) return;
    int32_t cols = source->cols < band->cols ? source->cols : band->cols;
    for (int32_t row = 0; row < band->rows; row++) {
        int32_t y = first + row;
        // Only rows inside the source are read.
        if (y < 0 || y >= source->rows) continue;
        for (int32_t x = 0; x < cols; x++) band->data[row * band->cols + x] = source->data[y * source->cols + x];
    }
}

void SmoothRowsToI32(const I16Map* source, int16_t first, int16_t lo, int16_t margin, I32Map* band) {
    if (source->data == nullptr || band->data == nullptr || source->cols == 0) return;
    int32_t rows = source->rows, cols = source->cols;
    if (band->cols < cols) return;
    const int16_t* s = source->data;
    int32_t yEnd = first + band->rows - 1 < rows - 1 ? first + band->rows - 1 : rows - 1;
    for (int32_t y = first > 0 ? first : 0; y <= yEnd; y++) {
        int32_t* out = band->data + (y - first) * band->cols;
        const int16_t* row = s + y * cols;
        // A full row also needs its two neighbours inside the source.
        bool full = lo < y && y < rows - margin - 1 && y >= 1 && y + 1 < rows;
        if (full) {
            // The column sum has weights 1, 2, 1. It slides along the row as previous, here and
            // next, so each column is summed just once.
            auto v = [&](int32_t x) { return row[x - cols] + 2 * row[x] + row[x + cols]; };
            int32_t previous = v(0), here = previous;
            for (int32_t x = 0; x < cols; x++) {
                int32_t next = x + 1 < cols ? v(x + 1) : here;
                if (x == 0)
                    out[x] = 4 * here;
                else if (x == cols - 1)
                    out[x] = 4 * here;
                else
                    out[x] = previous + 2 * here + next;
                previous = here;
                here = next;
            }
        } else {
            for (int32_t x = 0; x < cols; x++) {
                // The weights add up to 16 in every branch, here and above, so a flat area of 5
                // gives 80 everywhere and ReduceI16Map can undo the gain with a single shift.
                if (x == 0 || x == cols - 1)
                    out[x] = 16 * row[x];
                else
                    out[x] = 4 * (row[x - 1] + 2 * row[x] + row[x + 1]);
            }
        }
    }
}

void ReduceI16Map(const I16Map* source, int16_t smooth, int16_t lo, int16_t margin, I32Map* work,
                  I16Map* destination) {
    if (source->data == nullptr || destination->data == nullptr || work->data == nullptr) return;
    if (destination->cols == 0 || destination->rows == 0) return;
    int32_t fx = source->cols / destination->cols, fy = source->rows / destination->rows;
    // Only equal factors of 1 or 2 are handled; for others the destination stays as it was. The
    // factors come from whole divisions, so 5 source columns over 2 give factor 2 and the last
    // column is not read.
    if (fx != fy || (fx != 1 && fx != 2)) return;
    // The band borrows fy rows of the source's width; its storage must hold them.
    uint16_t bandRows = work->rows, bandCols = work->cols;
    if (static_cast<uint32_t>(bandRows) * bandCols < static_cast<uint32_t>(fy) * source->cols) return;
    // The shift removes the number of elements summed and the gain of the smoothing: factor 2 with
    // smoothing gives 1 + 1 + 4 = 6, for 4 elements times 16.
    int32_t shift = FloorLog2(fx) + FloorLog2(fy) + (smooth ? 4 : 0);
    // The band takes on the source's width for the loop, and its own size is put back at the end.
    // The early returns all lie before this point, so the caller's header is never left changed.
    work->rows = static_cast<uint16_t>(fy);
    work->cols = source->cols;
    const int32_t* b = work->data;
    int32_t bc = work->cols;
    for (int32_t i = 0; i < destination->rows; i++) {
        int16_t first = static_cast<int16_t>(i * fy);
        if (smooth)
            SmoothRowsToI32(source, first, lo, margin, work);
        else
            CopyRowsToI32(source, first, work);
        int16_t* out = destination->data + i * destination->cols;
        for (int32_t j = 0; j < destination->cols; j++) {
            // At factor 2 a destination element is the mean of a 2x2 block, rounded down: 10, 20,
            // 30 and 41 give 101 >> 2 = 25.
            int32_t v = fx == 1 ? b[j] : b[2 * j] + b[2 * j + 1] + b[bc + 2 * j] + b[bc + 2 * j + 1];
            out[j] = static_cast<int16_t>(v >> shift);
        }
    }
    work->rows = bandRows;
    work->cols = bandCols;
}

void ReduceByteMap(int16_t k, ByteMap* map) {
    if (k < 2 || map->data == nullptr || map->rows % k != 0 || map->cols % k != 0) return;
    int32_t rows = map->rows, oldCols = map->cols, cols = oldCols / k;
    uint8_t* d = map->data;
    // The bytes are averaged as signed values, so 250 and 4 count as -6 and 4 and give -1, stored
    // as 255.
    auto mean = [](uint8_t a, uint8_t b) {
        return static_cast<uint8_t>((static_cast<int8_t>(a) + static_cast<int8_t>(b)) >> 1);
    };
    for (int32_t y = 0; y < rows; y++) {
        uint8_t* row = d + y * oldCols;
        // Only the last two elements of each group of k enter the mean; for k 4 these are elements
        // 2 and 3. They never lie before the element being written, so the row can be reduced in
        // place.
        for (int32_t j = 0; j < cols; j++) row[j] = mean(row[k * (j + 1) - 2], row[k * (j + 1) - 1]);
    }
    int32_t newRows = rows / k;
    // The reduced rows are packed to the new width while the reads still use the old stride. Going
    // from the top keeps each write from reaching rows not yet read.
    for (int32_t i = 0; i < newRows; i++)
        for (int32_t c = 0; c < cols; c++)
            d[i * cols + c] = mean(d[(k * (i + 1) - 2) * oldCols + c], d[(k * (i + 1) - 1) * oldCols + c]);
    // The size changes only after both passes, which need the old dimensions; the data stays in
    // its original allocation.
    map->cols = static_cast<uint16_t>(cols);
    map->rows = static_cast<uint16_t>(newRows);
}

}  // namespace ridgemx
