// First-derivative (Prewitt) kernels with a cyclic mode for orientation maps,
// whose values repeat every 255, and the wrapped neighbour differences.
#include "fq_memory.h"
#include "map_internal.h"
#include "maps.h"

namespace ridgemx {
namespace {

// A difference of two orientations folded into -128..128.
int32_t Fold(int32_t d) {
    // Values that repeat every 255 are close across the wrap: 250 - 5 = 245 folds to -10, and -245
    // to 10. Exactly -128 and 128 stay as they are.
    if (d < -128) return d + 255;
    if (d > 128) return d - 255;
    return d;
}

I16Map* Gradient(const I16Map* source, int16_t cyclic, bool alongX) {
    int32_t rows = source->rows, cols = source->cols;
    I16Map* out = NewI16Map(source->rows, source->cols);
    // A source without data or elements gives back the new map still cleared; null means that
    // memory ran out.
    if (out == nullptr || source->data == nullptr || rows == 0 || cols == 0) return out;
    // The source with a border that repeats its nearest edge element.
    I16Map padded;
    if (CreateWorkI16Map(static_cast<uint16_t>(rows + 2), static_cast<uint16_t>(cols + 2), &padded) != FQ_OK) {
        // The header and its data are separate allocations, so both have to be released.
        FreeI16Map(out);
        MemFree(out);
        return nullptr;
    }
    int32_t pc = cols + 2;
    for (int32_t y = -1; y <= rows; y++) {
        int32_t sy = y < 0 ? 0 : (y >= rows ? rows - 1 : y);
        for (int32_t x = -1; x <= cols; x++) {
            int32_t sx = x < 0 ? 0 : (x >= cols ? cols - 1 : x);
            padded.data[(y + 1) * pc + x + 1] = source->data[sy * cols + sx];
        }
    }
    // Coordinates from -1 to cols and -1 to rows are valid here, which spares the loops below any
    // edge test.
    auto p = [&](int32_t x, int32_t y) { return static_cast<int32_t>(padded.data[(y + 1) * pc + x + 1]); };
    for (int32_t y = 0; y < rows; y++) {
        for (int32_t x = 0; x < cols; x++) {
            int32_t d = 0;
            for (int32_t k = -1; k <= 1; k++) {
                int32_t diff = alongX ? p(x + 1, y + k) - p(x - 1, y + k) : p(x + k, y + 1) - p(x + k, y - 1);
                // Each difference is folded before it is added, since a wrapped one would spoil
                // the mean: 245, -8 and -12 give -30 / 3 = -10, but unfolded 225 / 3 = 75.
                d += cyclic ? Fold(diff) : diff;
            }
            out->data[y * cols + x] = static_cast<int16_t>(d / 3);
        }
    }
    FreeI16Map(&padded);
    return out;
}

I16Map* WrappedDiff(const I16Map* source, bool alongX) {
    int32_t rows = source->rows, cols = source->cols;
    I16Map* out = NewI16Map(source->rows, source->cols);
    if (out == nullptr || source->data == nullptr) return out;
    const int16_t* s = source->data;
    for (int32_t y = 0; y < rows; y++) {
        for (int32_t x = 0; x < cols; x++) {
            // Edge elements lack a neighbour on one side and keep the 0 of the cleared output, so
            // a map less than 3 wide along the axis gives only zeros.
            bool inside = alongX ? (x >= 1 && x + 1 < cols) : (y >= 1 && y + 1 < rows);
            if (!inside) continue;
            int32_t before = alongX ? s[y * cols + x - 1] : s[(y - 1) * cols + x];
            int32_t after = alongX ? s[y * cols + x + 1] : s[(y + 1) * cols + x];
            // 0 marks an element without a value.
            if (before == 0 || after == 0) continue;
            // The sign is opposite to that of Gradient, which subtracts the earlier neighbour from
            // the later one. Before 20 and after 10 give 10 here.
            out->data[y * cols + x] = static_cast<int16_t>(Fold(before - after));
        }
    }
    return out;
}

}  // namespace

I16Map* GradientX(const I16Map* source, int16_t cyclic) { return Gradient(source, cyclic, true); }
I16Map* GradientY(const I16Map* source, int16_t cyclic) { return Gradient(source, cyclic, false); }
I16Map* WrappedDiffX(const I16Map* source) { return WrappedDiff(source, true); }
I16Map* WrappedDiffY(const I16Map* source) { return WrappedDiff(source, false); }

}  // namespace ridgemx
