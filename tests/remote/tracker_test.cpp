// The rectangle stack, clipping and the merge of a pass's list.
#include <gtest/gtest.h>

#include <vector>

#include "rfbsrv.h"

namespace {

using rfbsrv::Rect;

// Checks the rectangle code on plain values, with no window or socket. Right and bottom edges are
// inclusive, so a 240 by 320 screen is {0, 0, 239, 319}. Notices are stacked in UpdateTracker,
// while clipping and merging work on single rectangles or on a pass's list in place.
TEST(Tracker, StackPopsLatestFirstAndHolds512) {
    rfbsrv::UpdateTracker tracker;
    for (int i = 0; i < 600; ++i) tracker.AddUpdateRect(i, 0, i, 0);
    Rect r{};
    int popped = 0;
    ASSERT_TRUE(tracker.PopUpdateRect(&r));
    // Of the 600 pushes, 512 to 599 found the stack full and were dropped, leaving 511 on top.
    EXPECT_EQ(r.left, 511);
    ++popped;
    while (tracker.PopUpdateRect(&r)) ++popped;
    EXPECT_EQ(popped, 512);
    // The last, failed pop leaves r alone, so it still holds the first rectangle pushed.
    EXPECT_EQ(r.left, 0);
}

struct ClipCase {
    Rect in;
    bool kept;
    Rect out;
};

TEST(Tracker, ClipTable) {
    // Each edge is clamped by itself, so a rectangle wholly outside is kept as a strip on the
    // border: -10..-5 becomes column 0. An inverted one is rejected and left unchanged.
    const ClipCase cases[] = {
        {{0, 0, 0, 0}, true, {0, 0, 0, 0}},
        {{-5, -5, 10, 10}, true, {0, 0, 10, 10}},
        {{100, 200, 400, 900}, true, {100, 200, 239, 319}},
        {{300, 10, 400, 20}, true, {239, 10, 239, 20}},  // wholly beyond the right edge
        {{10, 400, 20, 500}, true, {10, 319, 20, 319}},
        {{20, 10, 10, 20}, false, {20, 10, 10, 20}},
        {{10, 20, 20, 10}, false, {10, 20, 20, 10}},
        {{-10, 0, -5, 5}, true, {0, 0, 0, 5}},
    };
    for (const ClipCase& c : cases) {
        Rect r = c.in;
        EXPECT_EQ(rfbsrv::ClipRect(&r, 240, 320), c.kept) << c.in.left << "," << c.in.top;
        EXPECT_TRUE(r == c.out) << c.in.left << "," << c.in.top << " -> " << r.left << "," << r.top << ","
                                << r.right << "," << r.bottom;
    }
}

struct MergeCase {
    Rect later, earlier;
    bool merged;
    Rect earlierAfter;
};

TEST(Tracker, MergeTable) {
    // Two rectangles merge when one contains the other, and the earlier takes the larger. Partial
    // overlap or mere contact leaves both alone.
    const MergeCase cases[] = {
        {{0, 0, 9, 9}, {0, 0, 9, 9}, true, {0, 0, 9, 9}},
        {{0, 0, 19, 19}, {5, 5, 9, 9}, true, {0, 0, 19, 19}},
        {{5, 5, 9, 9}, {0, 0, 19, 19}, true, {0, 0, 19, 19}},
        {{0, 0, 9, 9}, {5, 5, 14, 14}, false, {5, 5, 14, 14}},
        {{0, 0, 9, 9}, {10, 0, 19, 9}, false, {10, 0, 19, 9}},
    };
    for (const MergeCase& c : cases) {
        Rect later = c.later, earlier = c.earlier;
        EXPECT_EQ(rfbsrv::MergeRect(&later, &earlier), c.merged);
        EXPECT_TRUE(earlier == c.earlierAfter);
        EXPECT_TRUE(later == c.later);
    }
}

TEST(Tracker, PassListMergesAndFullListBecomesScreen) {
    std::vector<Rect> list = {{0, 0, 9, 9}, {20, 20, 29, 29}, {0, 0, 9, 9}, {15, 15, 40, 40}, {5, 5, 14, 14}};
    int count = rfbsrv::MergePassList(list.data(), static_cast<int>(list.size()), 240, 320);
    // The second {0, 0, 9, 9} joins slot 0, and {15, 15, 40, 40} swallows {20, 20, 29, 29} in slot
    // 1. The last overlaps slot 0 only partly, so it stays.
    ASSERT_EQ(count, 3);
    EXPECT_TRUE(list[0] == (Rect{0, 0, 9, 9}));
    EXPECT_TRUE(list[1] == (Rect{15, 15, 40, 40}));
    EXPECT_TRUE(list[2] == (Rect{5, 5, 14, 14}));

    std::vector<Rect> full(512);
    // These repeat after 200, so merging alone would leave 200. The answer 1 shows that fullness
    // is judged on the count before merging.
    for (int i = 0; i < 512; ++i) full[i] = {i % 200, 0, i % 200, 0};
    EXPECT_EQ(rfbsrv::MergePassList(full.data(), 512, 240, 320), 1);
    EXPECT_TRUE(full[0] == (Rect{0, 0, 239, 319}));

    std::vector<Rect> many(511);
    // 511 different single pixels: nothing merges, and one below the limit the list is kept.
    for (int i = 0; i < 511; ++i) many[i] = {i % 240, i / 240, i % 240, i / 240};
    EXPECT_EQ(rfbsrv::MergePassList(many.data(), 511, 240, 320), 511);
}

}  // namespace
