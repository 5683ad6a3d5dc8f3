// Grey images, block maps and the image and segment lists: the copies and
// their clipping at image edges, the reduction, the rotation, the block map
// placement, and the records' lifecycles, by case tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fq_memory.h"
#include "images.h"
#include "platform/memory.h"
#include "support/fault_loop.h"

using namespace ridgemx;
using platform::faults::Point;

namespace {

size_t Live() { return platform::memory::LiveAllocations(); }

// An owned image whose pixel (x, y) is f(x, y), cleared on scope exit.
struct Image {
    GreyImage g;
    // Without f the pixels are 0. flag ends up in reduceBy8. The check is an EXPECT because the
    // fatal ASSERT macros cannot be used in a constructor.
    Image(int w, int h, int (*f)(int, int) = nullptr, uint32_t flag = 0) {
        EXPECT_EQ(CreateGreyImage(static_cast<int16_t>(w), static_cast<int16_t>(h), flag, &g), FQ_OK);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) g.pixels[y * w + x] = static_cast<uint8_t>(f ? f(x, y) : 0);
    }
    ~Image() { ClearGreyImage(&g); }
    int At(int x, int y) const { return g.pixels[y * g.width + x]; }
};

// In an image less than 13 columns wide and small enough not to pass 255, no two pixels share a
// value, so a copy shifted by one pixel shows. A 10 x 8 image peaks at 9 * 7 + 7 * 13 = 154.
int Ramp(int x, int y) { return (x * 7 + y * 13) & 0xFF; }

// Rectangle corners are inclusive, so an empty one ends at -1: its width is -1 - 0 + 1 = 0.
bool IsEmptyRect(const Rect16& r) { return r.x0 == 0 && r.y0 == 0 && r.x1 == -1 && r.y1 == -1; }

TEST(GreyImages, CreationSetsAreaAndWindowToTheWholeArray) {
    Image a(12, 5, Ramp, 1);
    EXPECT_EQ(a.g.ownsPixels, 1u);
    EXPECT_EQ(a.g.reduceBy8, 1u);
    EXPECT_EQ(a.g.area.x1, 11);
    EXPECT_EQ(a.g.area.y1, 4);
    EXPECT_EQ(a.g.window.x1, 11);
    EXPECT_EQ(a.g.window.y1, 4);
    // Left without initial values on purpose of the check: the refused creation must null pixels
    // itself, or the clear below would work on a stray pointer.
    GreyImage bad;
    EXPECT_EQ(CreateGreyImage(-1, 4, 0, &bad), FQ_ERR_PARAM);
    EXPECT_EQ(bad.pixels, nullptr);
    ClearGreyImage(&bad);
}

TEST(GreyImages, ClearOfABorrowedImageLeavesThePixelsAndResetsEveryField) {
    Image owner(4, 4, Ramp);
    size_t before = Live();
    GreyImage copy = owner.g;
    // The struct copy shares the owner's pixel pointer. With ownsPixels at 0 the clear resets the
    // record and leaves the buffer, which the owner frees at the end of the scope.
    copy.ownsPixels = 0;
    ClearGreyImage(&copy);
    EXPECT_EQ(Live(), before);
    EXPECT_EQ(owner.At(3, 3), Ramp(3, 3));
    EXPECT_EQ(copy.width, 0);
    EXPECT_EQ(copy.height, 0);
    EXPECT_EQ(copy.pixels, nullptr);
    EXPECT_TRUE(IsEmptyRect(copy.area));
    EXPECT_TRUE(IsEmptyRect(copy.window));
}

TEST(GreyImages, ClearReleasesTheExtraArray) {
    size_t before = Live();
    GreyImage g;
    ASSERT_EQ(CreateGreyImage(3, 3, 0, &g), FQ_OK);
    // The record and its bytes are two allocations, and the clear has to release both for the heap
    // count to match.
    g.extra = static_cast<ByteArray*>(MemAlloc(sizeof(ByteArray)));
    ASSERT_EQ(CreateByteArray(8, g.extra), FQ_OK);
    ClearGreyImage(&g);
    EXPECT_EQ(g.extra, nullptr);
    EXPECT_EQ(Live(), before);
}

struct CopyCase {
    const char* name;
    Rect16 sourceRect;
    Rect16 targetRect;
    // Nonzero asks for the target to be filled with fillValue before the copy.
    int16_t fill;
    FqStatus status;
    // 1 after a copy, 0 when the rectangle is too thin to be copied. -5 is the test's own preset,
    // which a refused call leaves in place.
    int16_t copied;
};

// Source 10 x 8 (Ramp), target 6 x 5 (filled with 9 before the call);
// fillValue 200. Every target pixel is checked against the rule: inside
// the target rectangle and mapping to a source pixel: the source's; else
// the fill (when asked) or what was there.
TEST(GreyImages, CopyImageRegionCases) {
    const CopyCase cases[] = {
        {"inside", {2, 1, 5, 3}, {1, 1, 4, 3}, 0, FQ_OK, 1},
        {"inside with fill", {2, 1, 5, 3}, {1, 1, 4, 3}, 1, FQ_OK, 1},
        {"one pixel wide: fill only", {2, 1, 2, 4}, {0, 0, 0, 3}, 1, FQ_OK, 0},
        {"one pixel high: nothing", {2, 1, 5, 1}, {0, 0, 3, 0}, 0, FQ_OK, 0},
        {"sizes differ", {0, 0, 3, 3}, {0, 0, 2, 3}, 1, FQ_ERR_BAD_NODE, -5},
        {"target rect past the right and bottom edges", {0, 0, 7, 6}, {2, 1, 9, 7}, 0, FQ_OK, 1},
        {"target rect before the top-left corner", {4, 3, 9, 7}, {-2, -3, 3, 1}, 0, FQ_OK, 1},
        {"source rect past the source's edges", {6, 5, 11, 9}, {0, 0, 5, 4}, 1, FQ_OK, 1},
        {"source rect before the source's origin", {-3, -2, 2, 2}, {0, 0, 5, 4}, 0, FQ_OK, 1},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image s(10, 8, Ramp, 1);
        Image t(6, 5);
        FillGreyImage(9, &t.g);
        int16_t copied = -5;
        EXPECT_EQ(CopyImageRegion(&s.g, &c.sourceRect, c.fill, 200, &c.targetRect, &t.g, &copied), c.status);
        EXPECT_EQ(copied, c.copied);
        bool did = c.copied == 1;
        // The target takes over the source's flag when pixels were copied, and keeps its own 0
        // otherwise.
        EXPECT_EQ(t.g.reduceBy8, did ? 1u : 0u);
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 6; x++) {
                // Maps a target pixel back to the source. With source rectangle {4, 3, ...} placed
                // at {-2, -3, ...}, target (0, 0) reads source (0 + 2 + 4, 0 + 3 + 3) = (6, 6).
                int sx = x - c.targetRect.x0 + c.sourceRect.x0, sy = y - c.targetRect.y0 + c.sourceRect.y0;
                bool inside = x >= c.targetRect.x0 && x <= c.targetRect.x1 && y >= c.targetRect.y0 &&
                              y <= c.targetRect.y1 && sx >= 0 && sx < 10 && sy >= 0 && sy < 8;
                // A thin rectangle with fill gives 200 everywhere. The mismatched sizes keep the 9
                // although fill was asked for, so the refusal comes before the fill.
                int expected = did && inside ? Ramp(sx, sy) : (c.fill && c.status == FQ_OK ? 200 : 9);
                EXPECT_EQ(t.At(x, y), expected) << x << "," << y;
            }
    }
}

TEST(GreyImages, CropAndCloneTakeTheSourceFlagAndZeroWhatLiesOutside) {
    Image s(10, 8, Ramp, 1);
    GreyImage t;
    InitGreyImage(&t);
    Rect16 r{7, 5, 11, 9};  // runs past the source: the rest stays 0
    ASSERT_EQ(CropGreyImage(&s.g, &r, &t), FQ_OK);
    // Sized by the rectangle, 11 - 7 + 1 = 5, not by what the source can supply. The source ends
    // at (9, 7), so 3 x 3 pixels are copied.
    EXPECT_EQ(t.width, 5);
    EXPECT_EQ(t.height, 5);
    EXPECT_EQ(t.reduceBy8, 1u);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(t.pixels[y * 5 + x], x + 7 < 10 && y + 5 < 8 ? Ramp(x + 7, y + 5) : 0) << x << "," << y;
    // t still holds the 5 x 5 crop. The clone takes its place at the source's size, 10 * 8 = 80
    // bytes.
    ASSERT_EQ(CloneGreyImage(&s.g, &t), FQ_OK);
    EXPECT_EQ(0, std::memcmp(t.pixels, s.g.pixels, 80));
    ClearGreyImage(&t);
}

struct HalveCase {
    const char* name;
    int sw, sh;
    Rect16 sourceArea;
    int tw, th;
    int cols, rows;  // the covered part; the rest is 255
};

TEST(GreyImages, HalveGreyImageCases) {
    const HalveCase cases[] = {
        {"exact half", 8, 6, {0, 0, 7, 5}, 4, 3, 4, 3},
        {"target larger than the halved area", 8, 6, {0, 0, 5, 3}, 4, 3, 3, 2},
        {"odd area corners round down", 8, 6, {0, 0, 6, 4}, 4, 3, 4, 3},
        // The source cannot give 2 x 5 columns: only 4 are taken.
        {"source too small for the target", 8, 6, {0, 0, 9, 7}, 5, 4, 4, 3},
        {"negative area", 8, 6, {0, 0, -3, -3}, 4, 3, 0, 0},
    };
    for (const HalveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image s(c.sw, c.sh, Ramp);
        // Replaces the area set at creation, which lets a case claim less or more than the image
        // holds.
        s.g.area = c.sourceArea;
        Image t(c.tw, c.th);
        // A value that is neither the expected fill nor a likely mean, so a pixel the reduction
        // fails to write stands out.
        FillGreyImage(7, &t.g);
        HalveGreyImage(&s.g, &t.g);
        // Corners are halved rounding down. C++ division rounds toward zero, -3 / 2 = -1, so the
        // expected -2 is written out for the negative case.
        EXPECT_EQ(t.g.area.x1, c.sourceArea.x1 < 0 ? -2 : c.sourceArea.x1 / 2);
        for (int y = 0; y < c.th; y++)
            for (int x = 0; x < c.tw; x++) {
                // Covered pixels hold the mean of a 2 x 2 source block, rounded down. At (0, 0)
                // Ramp gives 0, 7, 13 and 20, and 40 >> 2 = 10. An area corner of 5 halves to 2,
                // so 3 columns are covered and the fourth stays 255.
                int e = 255;
                if (x < c.cols && y < c.rows)
                    e = (s.At(2 * x, 2 * y) + s.At(2 * x + 1, 2 * y) + s.At(2 * x, 2 * y + 1) +
                         s.At(2 * x + 1, 2 * y + 1)) >> 2;
                EXPECT_EQ(t.At(x, y), e) << x << "," << y;
            }
    }
}

// The products are computed as int before the cast, so x must stay below 30 (29 * 73856093 =
// 2141826697 still fits). The cast to unsigned makes the shift bring in zeros.
int Noise(int x, int y) { return static_cast<int>((static_cast<uint32_t>(x * 73856093 ^ y * 19349663) >> 7) & 0xFF); }

TEST(GreyImages, RotateByZeroReproducesTheImage) {
    // Even and odd widths, since the centre of rotation comes from a halved size and a rounding
    // slip would shift one of them.
    for (int size : {6, 7, 16}) {
        Image s(size, size + 3, Noise);
        Image t(size, size + 3);
        EXPECT_EQ(RotateGreyImage(0, &s.g, &t.g, 17), 1);
        EXPECT_EQ(0, std::memcmp(s.g.pixels, t.g.pixels, static_cast<size_t>(size * (size + 3)))) << size;
    }
}

TEST(GreyImages, RotateByHalfATurnMirrorsAndFillsTheFirstRowAndColumn) {
    const int w = 10, h = 8;
    Image s(w, h, Noise);
    Image t(w, h);
    // 256 is half a turn. The image turns about (w / 2, h / 2) = (5, 4), so target (x, y) reads
    // source (10 - x, 8 - y): (1, 1) reads the last pixel (9, 7), and column 0 would read column
    // 10, outside the image.
    RotateGreyImage(256, &s.g, &t.g, 17);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) EXPECT_EQ(t.At(x, y), x == 0 || y == 0 ? 17 : s.At(w - x, h - y)) << x << "," << y;
}

TEST(GreyImages, RotateFillsPointsMoreThanHalfAPixelOutside) {
    // A target twice the source's size at angle 0: the source sits in the
    // middle; its border half pixel still reads the edge pixels.
    Image s(4, 4, Noise);
    Image t(8, 8);
    RotateGreyImage(0, &s.g, &t.g, 3);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // The two centres are aligned, 8 / 2 - 4 / 2 = 2, so target (2, 2) reads source (0,
            // 0).
            bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
            EXPECT_EQ(t.At(x, y), inside ? s.At(x - 2, y - 2) : 3) << x << "," << y;
        }
    // A quarter turn of a uniform image keeps the value where it lands.
    Image u(6, 6, [](int, int) { return 90; });
    Image v(6, 6);
    // 128 is a quarter turn about (3, 3). The centre maps to itself, while target (0, 3) is 3 away
    // and lands at row 6 of the source, one past the last row, so it gets the fill.
    RotateGreyImage(128, &u.g, &v.g, 3);
    EXPECT_EQ(v.At(3, 3), 90);
    EXPECT_EQ(v.At(0, 3), 3);
}

struct BlockRowsCase {
    const char* name;
    // Counted in rows of blocks. With blocks of 2 pixels the 8-pixel images have 4 of them,
    // numbered 0 to 3.
    int sourceRow, targetRow, count;
};

TEST(GreyImages, CopyBlockRowsCases) {
    const BlockRowsCase cases[] = {
        {"inside", 1, 0, 2},
        {"negative source row writes 128", -1, 1, 2},
        {"target rows past the bottom are cut", 0, 3, 3},
        {"source rows past the bottom are left", 3, 0, 3},
        {"negative target row", 0, -1, 2},
    };
    const int bs = 2;
    for (const BlockRowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image s(6, 8, Ramp);
        Image t(6, 8);
        FillGreyImage(9, &t.g);
        CopyBlockRows(static_cast<int16_t>(c.sourceRow), static_cast<int16_t>(c.targetRow),
                      static_cast<int16_t>(c.count), bs, &s.g, &t.g);
        for (int y = 0; y < 8; y++) {
            // Pixel rows into the target range. For target row -1 this is y + 2, so the part above
            // the image is skipped and row 0 takes the third source row.
            int i = y - c.targetRow * bs;
            int sy = c.sourceRow * bs + i;
            for (int x = 0; x < 6; x++) {
                int e = 9;
                // A negative source row writes 128 over the whole range and reads nothing. With
                // source row 3 and count 3, sy runs from 6 to 11, so two rows are copied and the
                // other four keep their 9.
                if (i >= 0 && i < c.count * bs) e = c.sourceRow < 0 ? 128 : (sy < 8 ? Ramp(x, sy) : 9);
                EXPECT_EQ(t.At(x, y), e) << x << "," << y;
            }
        }
    }
}

TEST(GreyImages, WindowAroundAndCentre) {
    Rect16 r;
    // Arguments are the bounds, the window size and the centre. The corners are centre - size / 2
    // and centre + size / 2 - 1: 10 - 4 = 6 and 10 + 4 - 1 = 13.
    WindowAround(Point16{20, 10}, Point16{8, 6}, Point16{10, 5}, &r);
    EXPECT_EQ(r.x0, 6);
    EXPECT_EQ(r.y0, 2);
    EXPECT_EQ(r.x1, 13);
    EXPECT_EQ(r.y1, 7);
    // The corners are cut to the bounds: 1 - 4 = -3 becomes 0, and 9 + 3 - 1 = 11 becomes 9. An
    // odd size is halved rounding down, so x1 is 1 + 4 - 1 = 4.
    WindowAround(Point16{20, 10}, Point16{9, 7}, Point16{1, 9}, &r);
    EXPECT_EQ(r.x0, 0);
    EXPECT_EQ(r.y0, 6);
    EXPECT_EQ(r.x1, 4);
    EXPECT_EQ(r.y1, 9);
    Image a(7, 5);
    Point16 p;
    ImageCentre(&a.g, &p);
    EXPECT_EQ(p.x, 3);
    EXPECT_EQ(p.y, 2);
}

struct PlaceCase {
    const char* name;
    Rect16 rect;
    // size is the target's width and height in blocks. offset is the target block where the
    // rectangle's top-left corner lands, and it may be negative.
    Point16 size, offset;
};

// Source 6 x 5 holding 1 + x + 10 y; target blocks outside the placed and
// existing source blocks are 0.
TEST(BlockMaps, PlaceBlockMapCases) {
    const PlaceCase cases[] = {
        {"whole map", {0, 0, 5, 4}, {6, 5}, {0, 0}},
        {"smaller rectangle, zeros around", {1, 1, 3, 2}, {6, 5}, {2, 1}},
        {"offset past the right and bottom edges", {0, 0, 5, 4}, {6, 5}, {3, 2}},
        {"rectangle past the source's edges", {3, 2, 8, 6}, {6, 5}, {0, 0}},
        {"rectangle before the source's origin", {-2, -1, 3, 3}, {6, 5}, {0, 0}},
        {"negative offset", {0, 0, 5, 4}, {4, 4}, {-2, -1}},
    };
    BlockMap s;
    InitBlockMap(&s);
    ASSERT_EQ(CreateBlockMap(6, 5, 77, 12, 1, &s), 0);
    // Values start at 1, so a 0 in the target can only mean that nothing was placed there.
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 6; x++) s.pixels[y * 6 + x] = static_cast<uint8_t>(1 + x + 10 * y);
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        BlockMap t;
        InitBlockMap(&t);
        PlaceBlockMap(&s, &c.rect, c.size, c.offset, &t);
        // The call hands back no status here, so the pixel pointer is what tells whether the
        // target was made.
        ASSERT_NE(t.pixels, nullptr);
        EXPECT_EQ(t.width, c.size.x);
        EXPECT_EQ(t.height, c.size.y);
        EXPECT_EQ(t.spread, 77);
        EXPECT_EQ(t.roughness, 12);
        EXPECT_EQ(t.reduceBy8, 1u);
        for (int y = 0; y < c.size.y; y++)
            for (int x = 0; x < c.size.x; x++) {
                // For offset (-2, -1), target (0, 0) reads source (2, 1) and expects 1 + 2 + 10 =
                // 13.
                int sx = c.rect.x0 + x - c.offset.x, sy = c.rect.y0 + y - c.offset.y;
                bool inRect = x >= c.offset.x && x < c.offset.x + RectWidth(c.rect) && y >= c.offset.y &&
                              y < c.offset.y + RectHeight(c.rect);
                bool inSource = sx >= 0 && sx < 6 && sy >= 0 && sy < 5;
                EXPECT_EQ(t.pixels[y * c.size.x + x], inRect && inSource ? 1 + sx + 10 * sy : 0) << x << "," << y;
            }
        ClearBlockMap(&t);
    }
    BlockMap* d = DuplicateBlockMap(&s);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(0, std::memcmp(d->pixels, s.pixels, 30));
    // The duplicate has pixels of its own, so clearing it leaves s intact. Its record is a
    // separate allocation and needs the MemFree below.
    EXPECT_NE(d->pixels, s.pixels);
    ClearBlockMap(d);
    MemFree(d);
    EXPECT_EQ(ClearBlockMap(&s), -1);
    EXPECT_EQ(s.spread, -1);
    EXPECT_EQ(s.roughness, -1);
}

TEST(SegmentLists, AFullListDropsTheRecord) {
    SegmentList l;
    ASSERT_EQ(CreateSegmentList(2, &l), FQ_OK);
    // The third append finds the list full and still returns FQ_OK. The count is the one sign that
    // the record was dropped.
    for (int i = 0; i < 3; i++) EXPECT_EQ(AppendSegmentRecord(&l, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13), FQ_OK);
    EXPECT_EQ(l.count, 2);
    const SegmentRecord* r = static_cast<const SegmentRecord*>(l.data[1]);
    EXPECT_EQ(r->earlierFrame, 4);
    EXPECT_EQ(r->laterFrame, 5);
    EXPECT_EQ(r->difference, 6);
    EXPECT_EQ(r->step, 7);
    EXPECT_EQ(r->position, 8);
    EXPECT_EQ(r->shift, 9);
    EXPECT_EQ(r->value1, 10u);
    EXPECT_EQ(r->value2, 11u);
    EXPECT_EQ(r->value3, 12);
    EXPECT_EQ(r->value4, 13);
    // These three fields have no argument in AppendSegmentRecord and get fixed starting values.
    EXPECT_EQ(r->zeroed, 0u);
    EXPECT_EQ(r->one, 1u);
    EXPECT_EQ(r->unset, -1);
    FreeSegmentList(&l);
    SegmentList none;
    EXPECT_EQ(CreateSegmentList(0, &none), FQ_OK);
    EXPECT_EQ(none.data, nullptr);
    // With capacity 0 there is no array at all, so the append must notice the full list before it
    // touches data.
    EXPECT_EQ(AppendSegmentRecord(&none, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0), FQ_OK);
    FreeSegmentList(&none);
}

TEST(ImageLists, TheReconstructionSetHasTheSensorsGeometryAndFreesItsSlots) {
    size_t before = Live();
    ReconstructionSet set;
    ASSERT_EQ(InitReconstructionSet(&set), FQ_OK);
    EXPECT_EQ(set.geometry[0], 128);
    EXPECT_EQ(set.geometry[1], 8);
    EXPECT_EQ(set.geometry[2], 500);
    EXPECT_EQ(set.slots.capacity, 5);
    for (int i = 0; i < 2; i++) {
        SlotImage* s = static_cast<SlotImage*>(MemAlloc(sizeof(SlotImage)));
        InitSlotImage(s);
        ASSERT_EQ(AllocGreyImage(8, 8, 1, &s->image), FQ_OK);
        set.slots.data[set.slots.count++] = s;
    }
    // Three slots are now counted and two are filled, within the capacity of 5. The free has to
    // pass over the null one.
    set.slots.count++;  // a listed slot not present
    FreeReconstructionSet(&set);
    EXPECT_EQ(Live(), before);

    ImageList list;
    ASSERT_EQ(CreateImageList(3, &list), FQ_OK);
    GreyImage* g = static_cast<GreyImage*>(MemAlloc(sizeof(GreyImage)));
    ASSERT_EQ(CreateGreyImage(5, 5, 0, g), FQ_OK);
    list.data[list.count++] = g;
    // Frees the images and empties the list but keeps its array, which FreeImageList then
    // releases.
    ClearImageList(&list);
    EXPECT_EQ(list.count, 0);
    FreeImageList(&list);
    EXPECT_EQ(Live(), before);
}

// Every creation with its allocations refused one by one: the status, a
// record that its clear releases, nothing left behind.
TEST(ImageAllocFaults, EveryCreationReportsAndLeavesNothing) {
    // The sources are built before any fault loop starts, so refusals hit just the creation under
    // test.
    Image src(9, 7, Ramp);
    BlockMap map;
    InitBlockMap(&map);
    ASSERT_EQ(CreateBlockMap(5, 4, 1, 2, 0, &map), 0);
    std::memset(map.pixels, 3, 20);
    // The records below are shared by the lambdas through references. Each check has to clear what
    // its body made, because the next run starts from the same record.
    GreyImage g;
    InitGreyImage(&g);
    BlockMap m;
    InitBlockMap(&m);
    BlockMap* dup = nullptr;
    PtrArray list{};
    ReconstructionSet set{};
    FqStatus s = 0;
    struct Case {
        const char* name;
        // Performs the creation once and tells whether it succeeded. check then receives the run,
        // whose met says whether a refusal was hit, and releases the record in both outcomes.
        std::function<bool()> body;
        std::function<void(const support::FaultRun&)> check;
    };
    const Case cases[] = {
        {"CreateGreyImage", [&] { return (s = CreateGreyImage(9, 7, 0, &g)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
             ClearGreyImage(&g);
         }},
        {"CropGreyImage", [&] {
             Rect16 rect{1, 1, 6, 5};
             return (s = CropGreyImage(&src.g, &rect, &g)) == FQ_OK;
         },
         [&](const support::FaultRun& r) {
             EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
             ClearGreyImage(&g);
         }},
        {"CloneGreyImage", [&] { return (s = CloneGreyImage(&src.g, &g)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
             ClearGreyImage(&g);
         }},
        {"CreateBlockMap", [&] { return (s = CreateBlockMap(5, 5, 0, 0, 0, &m)) == 0; },
         [&](const support::FaultRun& r) {
             // Block maps report 0 and -1 rather than the FQ codes, hence the comparison with 0 in
             // the body.
             EXPECT_EQ(s, r.met ? -1 : 0);
             if (r.met) {
                 EXPECT_EQ(m.pixels, nullptr);
             }
             ClearBlockMap(&m);
         }},
        {"CloneBlockMap", [&] {
             // No status is taken from this call, so success is read from the pixel pointer.
             CloneBlockMap(&map, &m);
             return m.pixels != nullptr;
         },
         [&](const support::FaultRun&) { ClearBlockMap(&m); }},
        {"DuplicateBlockMap", [&] { return (dup = DuplicateBlockMap(&map)) != nullptr; },
         [&](const support::FaultRun&) {
             if (dup != nullptr) {
                 ClearBlockMap(dup);
                 MemFree(dup);
             }
         }},
        {"CreateImageList", [&] { return (s = CreateImageList(4, &list)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
             if (r.met) {
                 EXPECT_EQ(list.capacity, 0);
             }
             FreeImageList(&list);
         }},
        {"CreateSegmentList and AppendSegmentRecord", [&] {
             // Stops before the append when the list could not be created. A refusal in either
             // step must give FQ_ERR_NO_MEMORY, unlike the image list above, which reports
             // FQ_ERR_PARAM.
             if ((s = CreateSegmentList(4, &list)) != FQ_OK) return false;
             return (s = AppendSegmentRecord(&list, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)) == FQ_OK;
         },
         [&](const support::FaultRun& r) {
             EXPECT_EQ(s, r.met ? FQ_ERR_NO_MEMORY : FQ_OK);
             FreeSegmentList(&list);
         }},
        {"InitReconstructionSet", [&] { return (s = InitReconstructionSet(&set)) == FQ_OK; },
         [&](const support::FaultRun&) { FreeReconstructionSet(&set); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::FaultLoop loop;
        loop.point = Point::Alloc;
        loop.body = c.body;
        loop.check = c.check;
        for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
            EXPECT_TRUE(r.Clean()) << c.name << ": " << r;
            // Guards against an empty pass: a case in which no allocation was refused would
            // satisfy the other checks without testing anything.
            EXPECT_GT(r.refused, 0u) << c.name;
        }
    }
    ClearBlockMap(&map);
}

}  // namespace
