// 2-D maps: creation limits, fills, the disc and maximum search, the
// kernels, the reductions and the derivative kernels, by case tables.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "fq_memory.h"
#include "maps.h"
#include "platform/memory.h"

using namespace ridgemx;

namespace {

// The tests call the map functions on maps of a few cells and compare the whole result, or chosen
// cells, with values worked out by hand. Cells lie row by row, so an expected list reads like the
// map itself. Map16 owns the input maps and the outputs that a function fills, while OwnedResult
// takes over maps that a function allocates and returns. The count of live allocations is taken
// before and after some calls to show that what they allocate is given back.
size_t Live() { return platform::memory::LiveAllocations(); }

// A 16-bit map filled row by row, freed on scope exit.
struct Map16 {
    I16Map m{nullptr, 0, 0};
    // The constructor takes rows before columns, while At takes x before y. Cells without a value
    // are 0, and the list must not hold more than rows x cols values.
    Map16(int rows, int cols, std::initializer_list<int> values = {}) {
        EXPECT_EQ(CreateI16Map(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &m), FQ_OK);
        FillI16Map(0, &m);
        int i = 0;
        for (int v : values) m.data[i++] = static_cast<int16_t>(v);
    }
    ~Map16() { FreeI16Map(&m); }
    int At(int x, int y) const { return m.data[y * m.cols + x]; }
    std::vector<int> Values() const { return std::vector<int>(m.data, m.data + m.rows * m.cols); }
};

// Takes over a map whose header is itself allocated. The data must go first, because its pointer
// is read from the header. A null map is accepted by the destructor, but Values needs a real one.
struct OwnedResult {
    I16Map* m;
    explicit OwnedResult(I16Map* map) : m(map) {}
    ~OwnedResult() {
        if (m != nullptr) {
            FreeI16Map(m);
            MemFree(m);
        }
    }
    std::vector<int> Values() const { return std::vector<int>(m->data, m->data + m->rows * m->cols); }
};

TEST(Maps, CreationLimits) {
    size_t live = Live();
    struct Case {
        int rows, cols;
        // The three results differ by size: CreateI16Map and CreateByteMap accept 32761 cells and
        // refuse 32768, while AllocByteMap still accepts 65280 and refuses 65536. A map with no
        // rows is accepted by all three.
        FqStatus i16, byte, alloc;
    } cases[] = {
        {181, 181, FQ_OK, FQ_OK, FQ_OK},               // 32761
        {128, 256, FQ_ERR_PARAM, FQ_ERR_PARAM, FQ_OK},  // 32768
        {256, 255, FQ_ERR_PARAM, FQ_ERR_PARAM, FQ_OK},  // 65280
        {256, 256, FQ_ERR_PARAM, FQ_ERR_PARAM, FQ_ERR_PARAM},  // 65536: once cut to 0
        {257, 256, FQ_ERR_PARAM, FQ_ERR_PARAM, FQ_ERR_PARAM},  // once cut to 256
        {0, 40, FQ_OK, FQ_OK, FQ_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        // The headers start with a false pointer and false sizes. Reading or freeing the old data
        // would go to an invalid address, and a refusal that left the header alone would be
        // noticed below.
        I16Map m16{reinterpret_cast<int16_t*>(8), 9, 9};
        ByteMap mb{reinterpret_cast<uint8_t*>(8), 9, 9}, ma{reinterpret_cast<uint8_t*>(8), 9, 9};
        uint16_t r = static_cast<uint16_t>(c.rows), k = static_cast<uint16_t>(c.cols);
        EXPECT_EQ(CreateI16Map(r, k, &m16), c.i16);
        EXPECT_EQ(CreateByteMap(r, k, &mb), c.byte);
        EXPECT_EQ(AllocByteMap(r, k, &ma), c.alloc);
        // A refusal leaves the header empty.
        EXPECT_TRUE(c.i16 == FQ_OK || (m16.data == nullptr && m16.rows == 0 && m16.cols == 0));
        EXPECT_TRUE(c.byte == FQ_OK || (mb.data == nullptr && mb.rows == 0 && mb.cols == 0));
        EXPECT_TRUE(c.alloc == FQ_OK || (ma.data == nullptr && ma.rows == 0 && ma.cols == 0));
        // An empty map has no last cell, so its index would be -1; that case is left out here.
        if (c.alloc == FQ_OK && c.rows * c.cols > 0) {
            ma.data[c.rows * c.cols - 1] = 1;  // the whole size is there
            EXPECT_EQ(ma.rows, c.rows);
        }
        // The frees run after refusals too, so freeing an empty header must do no harm.
        FreeI16Map(&m16);
        FreeByteMap(&mb);
        FreeByteMap(&ma);
        EXPECT_EQ(m16.data, nullptr);
    }
    I32Map m32;
    // At 90000 cells this is beyond the sizes that the 16-bit and byte maps refuse, so the 32-bit
    // map has to accept more.
    ASSERT_EQ(CreateI32Map(300, 300, &m32), FQ_OK);
    FillI32Map(-5, &m32);
    EXPECT_EQ(m32.data[300 * 300 - 1], -5);
    FreeI32Map(&m32);
    EXPECT_EQ(m32.rows, 300);  // the free leaves the dimensions
    EXPECT_EQ(Live(), live);
}

TEST(Maps, FillsCopyAbsInvert) {
    Map16 m(4, 4);
    FillI16Map(3, &m.m);
    Rect16 r{-5, -5, 2, 1};
    FillI16MapRect(9, &r, &m.m);
    // Columns 0..2 of rows 0..1 only.
    EXPECT_EQ(m.Values(), (std::vector<int>{9, 9, 9, 3, 9, 9, 9, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
    Map16 other(4, 3, {1, 2, 3});
    CopyI16Map(&m.m, &other.m);  // sizes differ: nothing copied
    EXPECT_EQ(other.At(0, 0), 1);
    Map16 same(4, 4);
    CopyI16Map(&m.m, &same.m);
    EXPECT_EQ(same.Values(), m.Values());
    EXPECT_EQ(SameMapSize(&m.m, &same.m), 1);
    EXPECT_EQ(SameMapSize(&m.m, &other.m), 0);
    Map16 a(1, 4, {-3, 4, -32768, 0});
    AbsI16Map(&a.m);
    // -32768 has no positive counterpart in 16 bits and stays as it is, so a caller can still meet
    // one negative value after AbsI16Map.
    EXPECT_EQ(a.Values(), (std::vector<int>{3, 4, -32768, 0}));
    ByteMap mask;
    ASSERT_EQ(CreateByteMap(1, 3, &mask), FQ_OK);
    mask.data[0] = 0, mask.data[1] = 1, mask.data[2] = 1;
    InvertByteMask(&mask);
    EXPECT_EQ(mask.data[0], 1);
    EXPECT_EQ(mask.data[1], 0);
    FillByteMap(7, &mask);
    EXPECT_EQ(mask.data[2], 7);
    FreeByteMap(&mask);
}

TEST(Maps, DiscMaxAndProducts) {
    Map16 m(5, 5);
    FillI16Disc(1, PackXY(2, 2), 2, 0, &m.m);
    // A cell belongs to the disc when its squared distance is at most 4: (2, 0) is in, (1, 1) with
    // 2 is in, (2, 1) with 5 is out.
    EXPECT_EQ(m.Values(), (std::vector<int>{0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0}));
    Map16 d(5, 5);
    FillI16Disc(1, PackXY(0, 0), 2, 1, &d.m);  // clipped at the corner; radius 3 within the square
    EXPECT_EQ(d.At(2, 2), 1);
    // The extra 1 makes the radius 3, which lets in (2, 2) with 8 of 9. (3, 0) has a squared
    // distance of just 9 but lies outside the square of 2 cells each way.
    EXPECT_EQ(d.At(3, 0), 0);
    Map16 row(1, 3, {3, 7, 7});
    Point16 at{-1, -1};
    Rect16 all{0, 0, 2, 0};
    FindMaxInRect(&row.m, &all, &at);
    EXPECT_EQ(at.x, 2);  // the last of equal maxima
    EXPECT_EQ(at.y, 0);
    Point16 untouched{-9, -9};
    Rect16 outside{5, 0, 9, 0};
    FindMaxInRect(&row.m, &outside, &untouched);
    // When no cell of the rectangle is in the map, the point is not written, so the caller must
    // give it a starting value.
    EXPECT_EQ(untouched.x, -9);
    Map16 x(1, 3, {2, -3, 300}), y(1, 3, {1000, 1000, 300});
    I32Map* p = MultiplyI16Maps(&x.m, &y.m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[1], -3000);
    // 300 x 300 = 90000 does not fit in 16 bits, which is why the product is a 32-bit map.
    EXPECT_EQ(p->data[2], 90000);
    FreeI32Map(p);
    MemFree(p);
    Map16 shorter(1, 2, {1, 1});
    EXPECT_EQ(MultiplyI16Maps(&x.m, &shorter.m), nullptr);  // b smaller than a
}

TEST(Maps, NeighbourCountsAndBoxSums) {
    Map16 m(1, 4, {100, 100, 100, 100});
    ByteMap counts;
    ASSERT_EQ(CreateByteMap(1, 4, &counts), FQ_OK);
    const uint8_t c[] = {5, 0, 9, 1};
    for (int i = 0; i < 4; i++) counts.data[i] = c[i];
    WeightByNeighbourCount(&counts, &m.m);
    // The weight is (count - 1) / 8, rounded down: a count of 5 gives 50, 9 keeps all 100 and 1
    // gives 0. A count of 0 gives -100 / 8 = -12.5, which becomes -13.
    EXPECT_EQ(m.Values(), (std::vector<int>{50, -13, 100, 0}));
    FreeByteMap(&counts);
    ByteMap ones;
    ASSERT_EQ(CreateByteMap(3, 3, &ones), FQ_OK);
    FillByteMap(1, &ones);
    BoxSum3x3(&ones);
    // Neighbours outside the map are left out, not repeated: a corner sums 4 cells, an edge 6 and
    // the middle 9.
    const uint8_t expect[] = {4, 6, 4, 6, 9, 6, 4, 6, 4};
    for (int i = 0; i < 9; i++) EXPECT_EQ(ones.data[i], expect[i]) << i;
    FreeByteMap(&ones);
    ByteMap line;
    ASSERT_EQ(CreateByteMap(1, 4, &line), FQ_OK);
    const uint8_t l[] = {1, 2, 3, 4};
    for (int i = 0; i < 4; i++) line.data[i] = l[i];
    // The pass works in place, so the old left value has to be kept: cell 1 is 1 + 2 + 3 = 6, but
    // would be 8 if it read the new 3 at cell 0.
    BoxSum3Line(1, &line);  // each from the values before the pass
    const uint8_t le[] = {3, 6, 9, 7};
    for (int i = 0; i < 4; i++) EXPECT_EQ(line.data[i], le[i]) << i;
    FreeByteMap(&line);
}

TEST(Maps, SmoothingPasses) {
    I32Map a, b;
    ASSERT_EQ(CreateI32Map(3, 3, &a), FQ_OK);
    ASSERT_EQ(CreateI32Map(3, 3, &b), FQ_OK);
    const int32_t v[] = {0, 4, 8, 0, 4, 8, -5, 0, 0};
    for (int i = 0; i < 9; i++) a.data[i] = v[i];
    SmoothI32Rows(&a, &b);
    // Ends clamped: the first of the last row is (-5 - 10 + 0) >> 2 = -4.
    const int32_t rows[] = {1, 4, 7, 1, 4, 7, -4, -2, 0};
    // The shift rounds down, not towards zero: -15 / 4 gives -4 and -5 / 4 gives -2.
    for (int i = 0; i < 9; i++) EXPECT_EQ(b.data[i], rows[i]) << i;
    // The column pass starts from a again, so it also shows that the row pass left its source
    // alone.
    SmoothI32Cols(&a, &b);
    const int32_t cols[] = {0, 4, 8, -2, 3, 6, -4, 1, 2};
    for (int i = 0; i < 9; i++) EXPECT_EQ(b.data[i], cols[i]) << i;
    FillI32Map(64, &a);
    a.data[4] = 64 + 4096;
    size_t live = Live();
    SmoothI32Map(&a);
    EXPECT_EQ(Live(), live);
    int64_t sum = 0;
    for (int i = 0; i < 9; i++) sum += a.data[i];
    EXPECT_GT(a.data[4], a.data[0]);
    // With clamped ends a 1 2 1 pass hands out each cell's value exactly once, and rounding down
    // can just lower the total. Smoothing may lose a little but must not gain.
    EXPECT_LE(sum, 9 * 64 + 4096);
    FreeI32Map(&a);
    FreeI32Map(&b);
}

TEST(Maps, BoxFilter) {
    Map16 src(4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    Map16 dst(4, 4);
    // The three flags after the radius are, in order: leave out the corners, divide to a mean,
    // clear the border. On this even ramp the mean of a full window equals its centre, so the
    // inner cells keep their values.
    BoxFilterI16(&src.m, 1, 0, 1, 0, &dst.m);  // mean over 3 x 3, border copied
    EXPECT_EQ(dst.Values(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(dst.At(1, 1), 6);  // 54 / 9
    BoxFilterI16(&src.m, 1, 1, 0, 1, &dst.m);  // cleared border, sum without corners rescaled to 9
    // At (1, 1): 54 - (1 + 3 + 9 + 11) = 30, times 9 over 5 = 54.
    EXPECT_EQ(dst.At(1, 1), 54);
    EXPECT_EQ(dst.At(0, 0), 0);
    BoxFilterI16(&src.m, 1, 1, 1, 1, &dst.m);  // the mean of the five
    // The five cells of the cross add to 99 - 44 = 55, and 55 x 9 / 45 = 11 is again the centre
    // value.
    EXPECT_EQ(dst.At(2, 2), (99 - (6 + 8 + 14 + 16)) * 9 / 45);
    BoxFilterI16(&src.m, 0, 1, 1, 1, &dst.m);  // r < 1: a copy
    EXPECT_EQ(dst.Values(), src.Values());
    Map16 wraps(3, 3, {30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000});
    Map16 w(3, 3);
    BoxFilterI16(&wraps.m, 1, 0, 0, 0, &w.m);  // the window sum wraps in 16 bits
    // 9 x 30000 = 270000 leaves 7856 after wrapping in 16 bits. Callers that ask for a sum must
    // keep it within range themselves.
    EXPECT_EQ(w.At(1, 1), static_cast<int16_t>(9 * 30000));
}

TEST(Maps, RowBandsAndReduction) {
    Map16 src(4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    I32Map band;
    ASSERT_EQ(CreateI32Map(2, 4, &band), FQ_OK);
    CopyRowsToI32(&src.m, 1, &band);
    EXPECT_EQ(band.data[0], 5);
    EXPECT_EQ(band.data[7], 12);
    SmoothRowsToI32(&src.m, 1, 0, 0, &band);
    // Row 1 is a full row (0 < 1 < 4 - 0 - 1): v(x) = s(x,0) + 2 s(x,1) + s(x,2).
    auto vcol = [&](int x) { return src.At(x, 0) + 2 * src.At(x, 1) + src.At(x, 2); };
    // The result is not divided: the weights add to 16. An end column takes its own vertical sum
    // four times instead of clamping, so x = 0 gives 4 x (1 + 10 + 9) = 80.
    EXPECT_EQ(band.data[0], 4 * vcol(0));
    EXPECT_EQ(band.data[1], vcol(0) + 2 * vcol(1) + vcol(2));
    EXPECT_EQ(band.data[3], 4 * vcol(3));
    // Row 2 with margin 1 is an edge row: 2 < 4 - 1 - 1 fails.
    SmoothRowsToI32(&src.m, 2, 0, 1, &band);
    // An edge row uses no rows above or below; its own values carry the full weight of 16, so the
    // scale matches that of full rows: 16 x 9 = 144.
    EXPECT_EQ(band.data[0], 16 * src.At(0, 2));
    EXPECT_EQ(band.data[1], 4 * (src.At(0, 2) + 2 * src.At(1, 2) + src.At(2, 2)));
    // A lo below -1 never makes row 0 a full row (it has no row above).
    SmoothRowsToI32(&src.m, 0, -5, 0, &band);
    EXPECT_EQ(band.data[0], 16 * src.At(0, 0));

    Map16 half(2, 2);
    I32Map work;
    // Eight cells are enough for two source rows of four. The sizes of the two maps set the
    // reduction factor, here 4 / 2 = 2.
    ASSERT_EQ(CreateI32Map(1, 8, &work), FQ_OK);
    ReduceI16Map(&src.m, 0, 0, 0, &work, &half.m);
    EXPECT_EQ(half.Values(), (std::vector<int>{(1 + 2 + 5 + 6) >> 2, (3 + 4 + 7 + 8) >> 2, (9 + 10 + 13 + 14) >> 2,
                                              (11 + 12 + 15 + 16) >> 2}));
    EXPECT_EQ(work.rows, 1);  // the band's dimensions come back
    EXPECT_EQ(work.cols, 8);
    Map16 full(4, 4);
    ReduceI16Map(&src.m, 1, 0, 0, &work, &full.m);  // factor 1, smoothed: the 3 x 3 binomial
    EXPECT_EQ(full.At(0, 0), (16 * 1) >> 4);
    // The smoothed sum is divided by 16 here: (20 + 2 x 24 + 28) >> 4 = 6.
    EXPECT_EQ(full.At(1, 1), (vcol(0) + 2 * vcol(1) + vcol(2)) >> 4);
    I32Map tiny;
    ASSERT_EQ(CreateI32Map(1, 2, &tiny), FQ_OK);
    Map16 untouched(2, 2, {7, 7, 7, 7});
    ReduceI16Map(&src.m, 0, 0, 0, &tiny, &untouched.m);  // a band too small is not used
    // The 7s must survive: a band of two cells cannot hold the source rows, and the call then
    // leaves the target alone.
    EXPECT_EQ(untouched.At(1, 1), 7);
    FreeI32Map(&tiny);
    FreeI32Map(&work);
    FreeI32Map(&band);

    ByteMap b;
    ASSERT_EQ(CreateByteMap(2, 2, &b), FQ_OK);
    const uint8_t bv[] = {10, 11, 12, 13};
    for (int i = 0; i < 4; i++) b.data[i] = bv[i];
    ReduceByteMap(2, &b);
    EXPECT_EQ(b.rows, 1);
    EXPECT_EQ(b.cols, 1);
    // The mean is rounded down twice, first along the rows and then down the column: 21 >> 1 = 10,
    // 25 >> 1 = 12, then 22 >> 1 = 11.
    EXPECT_EQ(b.data[0], 11);
    FreeByteMap(&b);
    ByteMap s;
    ASSERT_EQ(CreateByteMap(2, 4, &s), FQ_OK);
    const uint8_t sv[] = {0xFF, 0xFE, 4, 6, 0xFD, 0, 8, 8};  // bytes taken as signed
    for (int i = 0; i < 8; i++) s.data[i] = sv[i];
    ReduceByteMap(2, &s);
    ASSERT_EQ(s.cols, 2);
    // Pair means -2, 5 / -2, 8, then down the columns -2 and 6.
    EXPECT_EQ(static_cast<int8_t>(s.data[0]), -2);
    // Rounding goes down here as well: (5 + 8) >> 1 = 6, and the pair -1, -2 gives -3 >> 1 = -2.
    EXPECT_EQ(s.data[1], 6);
    FreeByteMap(&s);
}

TEST(Maps, Gradients) {
    Map16 cols(3, 4, {0, 3, 6, 9, 0, 3, 6, 9, 0, 3, 6, 9});
    OwnedResult gx(GradientX(&cols.m, 0));
    ASSERT_NE(gx.m, nullptr);
    // Inside, the difference spans two columns, 6 - 0 = 6. At the ends the missing neighbour is
    // replaced by the end cell itself, which leaves 3 - 0 = 3. The three rows are averaged, not
    // summed.
    EXPECT_EQ(gx.Values(), (std::vector<int>{3, 6, 6, 3, 3, 6, 6, 3, 3, 6, 6, 3}));
    OwnedResult gy(GradientY(&cols.m, 0));
    ASSERT_NE(gy.m, nullptr);
    EXPECT_EQ(gy.Values(), (std::vector<int>(12, 0)));
    Map16 step(1, 2, {250, 5});
    OwnedResult cyc(GradientX(&step.m, 1));
    // Each of the three rows: p(1) - p(-1) = 5 - 250 folds to +10.
    EXPECT_EQ(cyc.Values(), (std::vector<int>{10, 10}));
    OwnedResult plain(GradientX(&step.m, 0));
    EXPECT_EQ(plain.Values(), (std::vector<int>{-245, -245}));
    Map16 down(3, 1, {1, 2, 4});
    OwnedResult dy(GradientY(&down.m, 0));
    EXPECT_EQ(dy.Values(), (std::vector<int>{1, 3, 2}));
}

TEST(Maps, WrappedDifferences) {
    Map16 m(3, 4, {5, 250, 10, 0, 0, 20, 30, 40, 1, 2, 3, 4});
    OwnedResult dx(WrappedDiffX(&m.m));
    ASSERT_NE(dx.m, nullptr);
    // Row 0: x = 1: 5 - 10 = -5; x = 2: 250 - 0 -> a neighbour is 0: 0.
    // Row 1: x = 1: a neighbour is 0; x = 2: 20 - 40 = -20. Row 2: -2, -2.
    EXPECT_EQ(dx.Values(), (std::vector<int>{0, -5, 0, 0, 0, 0, -20, 0, 0, -2, -2, 0}));
    OwnedResult dy(WrappedDiffY(&m.m));
    // Row 1 only: x = 0: 5 - 1 (its own 0 does not matter); x = 1: 250 - 2 = 248
    // folds to -7; x = 2: 10 - 3 = 7; x = 3: a 0 above.
    EXPECT_EQ(dy.Values(), (std::vector<int>{0, 0, 0, 0, 4, -7, 7, 0, 0, 0, 0, 0}));
}

}  // namespace
