// Hypotheses and their lists: the case tables, the room checks, and seeded
// sequences that move, clone, invert and reset hypotheses with lists, after
// which every list has been freed once and the heap is back where it was.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fixed_math.h"
#include "fq_memory.h"
#include "hypothesis.h"
#include "platform/memory.h"

using namespace ridgemx;

namespace {

size_t Live() { return platform::memory::LiveAllocations(); }

// Gives a hypothesis all three lists, each with one element.
void GiveLists(MatchHypothesis* h, int16_t tag) {
    // Also called on hypotheses that have lists already. The unchecked appends below need both
    // lists to have room for one more element afterwards.
    PrepareHypothesisLists(3, h);
    ASSERT_NE(h->patchValues, nullptr);
    ASSERT_NE(h->patchPoses, nullptr);
    h->patchValues->data[h->patchValues->count++] = tag;
    h->patchPoses->data[h->patchPoses->count++] = Triple16{tag, tag, tag};
    // Created when absent and otherwise kept, since overwriting the pointer would leak the array
    // already there.
    if (h->patchPoints == nullptr) {
        h->patchPoints = static_cast<PairArray*>(MemAlloc(sizeof(PairArray)));
        ASSERT_EQ(CreatePairArray(2, h->patchPoints), FQ_OK);
    }
}

TEST(Hypotheses, InitResetMoveAndUncoveredArea) {
    size_t live = Live();
    MatchHypothesis a, b;
    InitHypothesis(&a);
    InitHypothesis(&b);
    EXPECT_EQ(a.unscored, 1);
    EXPECT_EQ(a.score, 0);
    EXPECT_EQ(a.patchValues, nullptr);
    GiveLists(&a, 7);
    a.pose = Pose{10, 2, 3};
    a.score = 55;
    // UncoveredArea is secondArea minus overlap with a floor of 0: 40 - 30 = 10, and with overlap
    // 50 the difference of -10 becomes 0.
    a.secondArea = 40;
    a.overlap = 30;
    EXPECT_EQ(UncoveredArea(&a), 10);
    a.overlap = 50;
    EXPECT_EQ(UncoveredArea(&a), 0);
    // The list pointers change owner and the source's become null. Both hypotheses can then be
    // released without freeing a list twice.
    MoveHypothesis(&a, &b);
    EXPECT_EQ(a.patchValues, nullptr);
    EXPECT_EQ(a.score, 55);  // the source keeps its numbers
    EXPECT_EQ(b.patchValues->data[0], 7);
    EXPECT_EQ(b.pose.angle, 10);
    MoveHypothesis(&b, &b);  // onto itself: the lists stay
    EXPECT_NE(b.patchValues, nullptr);
    ReleaseHypothesis(&a);
    ReleaseHypothesis(&b);
    ReleaseHypothesis(nullptr);
    EXPECT_EQ(b.patchPoses, nullptr);
    // Release puts the record back to its initial state, so it can be used again without another
    // init.
    EXPECT_EQ(b.unscored, 1);
    EXPECT_EQ(Live(), live);
}

TEST(Hypotheses, InvertAndCompose) {
    MatchHypothesis h;
    InitHypothesis(&h);
    h.pose = Pose{128, 10, 0};
    h.firstArea = 3;
    h.secondArea = 9;
    // The inverse negates the angle and turns the negated shift back by it. A quarter turn is 128,
    // so (-10, 0) turned by -128 becomes (0, 10). The two areas trade places.
    InvertHypothesis(&h);
    EXPECT_EQ(h.pose.angle, -128);
    EXPECT_EQ(h.pose.dx, 0);
    EXPECT_EQ(h.pose.dy, 10);
    EXPECT_EQ(h.firstArea, 9);
    EXPECT_EQ(h.secondArea, 3);
    MatchHypothesis first, second, out;
    InitHypothesis(&first);
    InitHypothesis(&second);
    InitHypothesis(&out);
    first.pose = Pose{128, 10, 0};
    first.tolerance = Pose{3, 4, 0};
    second.pose = Pose{0, 3, 4};
    second.tolerance = Pose{4, 3, 2};
    // Values left from earlier use, to show that the composition clears score and overlap.
    out.score = 9;
    out.overlap = 4;
    // The second shift is turned by the first angle and added to the first shift: (3, 4) turned by
    // 128 is (-4, 3), plus (10, 0) gives (6, 3). Tolerances combine as the root of the summed
    // squares: 3 and 4 give 5, 0 and 2 give 2.
    ComposeHypotheses(&first, &second, &out);
    EXPECT_EQ(out.pose.angle, 128);
    EXPECT_EQ(out.pose.dx, 6);
    EXPECT_EQ(out.pose.dy, 3);
    EXPECT_EQ(out.tolerance.angle, 5);
    EXPECT_EQ(out.tolerance.dx, 5);
    EXPECT_EQ(out.tolerance.dy, 2);
    EXPECT_EQ(out.score, 0);
    EXPECT_EQ(out.overlap, 0);
}

TEST(Hypotheses, AngleWrapping) {
    // A full turn is 512 units: 300 + 250 = 550, less 512 is 38. Results lie in -255 to 256, so a
    // half turn comes out as +256 from either side.
    EXPECT_EQ(WrapAngleDifference(300, -250), 38);
    EXPECT_EQ(WrapAngleDifference(256, 0), 256);
    EXPECT_EQ(WrapAngleDifference(-256, 0), 256);
    EXPECT_EQ(WrapAngleDifference(-255, 0), -255);
}

struct ListFixture : ::testing::Test {
    size_t live = 0;
    HypothesisList list{};
    void SetUp() override {
        live = Live();
        ASSERT_EQ(InitHypothesisList(5, &list), FQ_OK);
    }
    void TearDown() override {
        FreeHypothesisList(&list);
        EXPECT_EQ(Live(), live);
    }
    // Valid for i from 0 to 4. InitHypothesisList has already put a hypothesis in each slot, so
    // tests write through the pointer without allocating.
    MatchHypothesis* Item(int i) { return list.items.items[i]; }
};

TEST_F(ListFixture, MeanListPoseRoundsHalvesUp) {
    // 1.5 becomes 2 and -1.5 becomes -1, so halves go up and not away from zero. The third row
    // leaves out the item with found 0. In the last row no item is found and the header's own
    // pose, 33, is the mean.
    const struct {
        int dx1, dx2, found1, found2, mean;
    } cases[] = {{1, 2, 1, 1, 2}, {-1, -2, 1, 1, -1}, {4, 100, 1, 0, 4}, {5, 6, 0, 0, 33}};
    list.header.pose = Pose{0, 33, 0};
    for (const auto& c : cases) {
        Item(0)->pose.dx = static_cast<int16_t>(c.dx1);
        Item(1)->pose.dx = static_cast<int16_t>(c.dx2);
        Item(0)->found = static_cast<uint8_t>(c.found1);
        Item(1)->found = static_cast<uint8_t>(c.found2);
        Pose mean;
        MeanListPose(&list, 2, &mean);
        EXPECT_EQ(mean.dx, c.mean) << c.dx1 << "," << c.dx2;
    }
    Pose rel;
    Pose probe{-250, 40, 30};
    list.header.pose = Pose{300, 33, 0};
    // A plain difference by component, with the angle wrapped: -250 - 300 = -550, plus 512 is -38.
    // The shift is not turned by the list's angle, so dx is 40 - 33 = 7.
    RelativeToList(&probe, &list, &rel);
    EXPECT_EQ(rel.angle, -38);
    EXPECT_EQ(rel.dx, 7);
    EXPECT_EQ(rel.dy, 30);
}

TEST_F(ListFixture, ReferListPullsItemsTowardTheMean) {
    for (int i = 0; i < 3; i++) Item(i)->found = 1;
    Item(0)->pose = Pose{0, 0, 0};
    Item(1)->pose = Pose{0, 30, 0};
    Item(2)->pose = Pose{0, 0, 0};  // mean dx 10
    ToleranceRecord box{Pose{8, 8, 8}, 0};
    // Each offset from the mean is cut to the half-width. Item 0 is 10 below the mean and lands at
    // 10 - 4 = 6, item 1 is 20 above it and lands at 10 + 4 = 14.
    EXPECT_EQ(ReferList(3, &box, &list), FQ_OK);  // half-widths 4
    EXPECT_EQ(Item(0)->pose.dx, 6);
    EXPECT_EQ(Item(1)->pose.dx, 14);
    // The first call overwrote the poses, so they are set again before the second form is tried.
    Item(0)->pose = Pose{0, 0, 0};
    Item(1)->pose = Pose{0, 30, 0};
    Item(2)->pose = Pose{0, 0, 0};
    ToleranceRecord ellipse{Pose{8, 8, 8}, 1};
    EXPECT_EQ(ReferList(3, &ellipse, &list), FQ_OK);
    // D = 20 over a half-width of 4: e = 500, the item lands 100/500 of the way.
    EXPECT_EQ(Item(1)->pose.dx, 10 + RoundDiv(20 * 100, 500));
    EXPECT_EQ(Item(0)->pose.dx, 10 + RoundDiv(-10 * 100, 250));
}

TEST_F(ListFixture, ResetAndCloneHypothesisList) {
    ASSERT_EQ(ResetHypothesisList(2, &list), FQ_OK);
    EXPECT_EQ(list.items.count, 2);
    EXPECT_EQ(list.header.found, 1);
    EXPECT_EQ(list.header.score, kEmptySlotScore);
    EXPECT_EQ(list.header.unscored, 0);
    EXPECT_EQ(Item(1)->score, kEmptySlotScore);
    Item(0)->pose = Pose{1, 2, 3};
    GiveLists(Item(0), 4);
    // The clone fills its whole capacity of 5: the 2 counted items are copied with their numbers,
    // and the other 3 start as fresh hypotheses with score 0 and unscored 1.
    HypothesisList* copy = CloneHypothesisList(&list);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->items.count, 5);
    EXPECT_EQ(copy->items.items[0]->pose.dy, 3);
    EXPECT_EQ(copy->items.items[0]->patchValues, nullptr);  // lists are not carried over
    EXPECT_EQ(copy->items.items[1]->score, kEmptySlotScore);
    for (int i = 2; i < 5; i++) {
        EXPECT_EQ(copy->items.items[i]->score, 0) << i;
        EXPECT_EQ(copy->items.items[i]->unscored, 1) << i;
    }
    EXPECT_EQ(copy->header.score, kEmptySlotScore);
    // Two steps, because the clone is itself a heap record: the first call releases its contents,
    // the second the record.
    FreeHypothesisList(copy);
    MemFree(copy);
    // Beyond the capacity: the slots there are, and a refusal.
    EXPECT_EQ(ResetHypothesisList(9, &list), FQ_ERR_PARAM);
    // The count is capped at the capacity even though the call was refused.
    EXPECT_EQ(list.items.count, 5);
}

TEST(HypothesisPtrLists, RoomChecks) {
    size_t live = Live();
    HypothesisPtrList a, b;
    ASSERT_EQ(InitHypothesisPtrList(3, &a), FQ_OK);
    ASSERT_EQ(InitHypothesisPtrList(2, &b), FQ_OK);
    NullHypothesisPtrList(7, &a);
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(FillHypothesisPtrList(4, &a), FQ_ERR_PARAM);
    EXPECT_EQ(a.count, 3);
    ASSERT_EQ(FillHypothesisPtrList(3, &a), FQ_OK);
    // Leaves a hole in the source list. The lists go first, then the record, and the slot is
    // nulled so that freeing the list does not touch it again.
    ReleaseHypothesis(a.items[1]);
    MemFree(a.items[1]);
    a.items[1] = nullptr;
    GiveLists(a.items[0], 1);
    // Three into a list of two: two moved, the rest refused.
    EXPECT_EQ(MoveHypothesisPtrList(&a, &b), FQ_ERR_PARAM);
    EXPECT_EQ(b.count, 2);
    EXPECT_NE(b.items[0]->patchValues, nullptr);
    // The source record is still there and has lost just its lists, so the move passes contents
    // between records. The hole at slot 1 arrives in the target as null.
    EXPECT_EQ(a.items[0]->patchValues, nullptr);
    EXPECT_EQ(b.items[1], nullptr);
    FreeHypothesisPtrList(&a);
    FreeHypothesisPtrList(&b);
    EXPECT_EQ(Live(), live);

    I16Array slots, indices, out;
    ASSERT_EQ(CreateI16Array(4, &slots), FQ_OK);
    ASSERT_EQ(CreateI16Array(5, &indices), FQ_OK);
    ASSERT_EQ(CreateI16Array(2, &out), FQ_OK);
    const int16_t s[] = {0, 5, 0, 0}, ix[] = {3, 1, 9, 0, 2};
    for (int16_t v : s) slots.data[slots.count++] = v;
    for (int16_t v : ix) indices.data[indices.count++] = v;
    // Follows the order of indices: 3 is empty and taken, 1 holds 5, 9 is outside the table, 0 is
    // empty and taken. Slot 2 is empty too, but out is full by then.
    CollectEmptySlots(&slots, &indices, &out);
    ASSERT_EQ(out.count, 2);
    EXPECT_EQ(out.data[0], 3);
    EXPECT_EQ(out.data[1], 0);
    FreeI16Array(&slots);
    FreeI16Array(&indices);
    FreeI16Array(&out);
}

TEST(SegmentHypotheses, InitInvertTwiceAndMove) {
    size_t live = Live();
    SegmentHypothesis s, t;
    ASSERT_EQ(InitSegmentHypothesis(&s), FQ_OK);
    EXPECT_EQ(s.subHypotheses.count, 15);
    EXPECT_EQ(s.subHypotheses.capacity, 15);
    EXPECT_EQ(s.firstSegment, -1);
    s.firstSegment = 2;
    s.secondSegment = 5;
    s.hypothesis.firstArea = 10;
    s.hypothesis.secondArea = 20;
    s.subHypotheses.items[3] = CloneHypothesis(&s.hypothesis);
    s.subHypotheses.items[3]->pose = Pose{0, 4, 0};
    // Returns the new first segment. The two segments swap and the sub-hypotheses are inverted as
    // well: at angle 0 that just negates dx. A second inversion must restore everything.
    EXPECT_EQ(InvertSegmentHypothesis(&s), 5);
    EXPECT_EQ(s.firstSegment, 5);
    EXPECT_EQ(s.subHypotheses.items[3]->pose.dx, -4);
    EXPECT_EQ(InvertSegmentHypothesis(&s), 2);
    EXPECT_EQ(s.firstSegment, 2);
    EXPECT_EQ(s.secondSegment, 5);
    EXPECT_EQ(s.hypothesis.firstArea, 10);
    EXPECT_EQ(s.hypothesis.secondArea, 20);
    EXPECT_EQ(s.subHypotheses.items[3]->pose.dx, 4);
    ASSERT_EQ(InitSegmentHypothesisWith(15, &t), FQ_OK);
    EXPECT_EQ(MoveSegmentHypothesis(&s, &t), FQ_OK);
    EXPECT_EQ(t.secondSegment, 5);
    EXPECT_EQ(t.subHypotheses.count, 15);
    EXPECT_EQ(t.subHypotheses.items[3]->pose.dx, 4);
    ResetSegmentHypothesis(&s);
    EXPECT_EQ(s.subHypotheses.count, 0);
    ReleaseSegmentHypothesis(&s);
    ReleaseSegmentHypothesis(&t);
    SegmentHypothesisList list;
    ASSERT_EQ(InitSegmentHypothesisList(2, &list), FQ_OK);
    list.items[0] = static_cast<SegmentHypothesis*>(MemAlloc(sizeof(SegmentHypothesis)));
    ASSERT_EQ(InitSegmentHypothesis(list.items[0]), FQ_OK);
    // Slot 1 is counted but was not given a record, so the free has to pass over it.
    list.count = 2;
    FreeSegmentHypothesisList(&list);
    EXPECT_EQ(Live(), live);
}

TEST(MatchResults, InitialValues) {
    MatchResult r;
    InitMatchResult(&r);
    EXPECT_EQ(r.matched, 0u);
    EXPECT_EQ(r.firstSegment, -1);
    EXPECT_EQ(r.lastSegment, -1);
    EXPECT_EQ(r.flag, 1);
    ReleaseMatchResult(&r);
}

// Seeded sequences over a pool of hypotheses, pointer lists, segment
// hypotheses and hypothesis lists: each list is freed exactly once (ASan
// catches a second free) and nothing is left when all are released.
TEST(Ownership, SeededMovesClonesInversionsAndResets) {
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        size_t live = Live();
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
        // A small pool makes a and b the same hypothesis about once in six steps, which exercises
        // a move onto itself.
        const int kPool = 6;
        MatchHypothesis pool[kPool];
        for (MatchHypothesis& h : pool) InitHypothesis(&h);
        HypothesisPtrList lists[2];
        for (HypothesisPtrList& l : lists) {
            ASSERT_EQ(InitHypothesisPtrList(4, &l), FQ_OK);
            // Sets the count to 4 with null slots, so the steps below may index all four until a
            // later call shrinks the list.
            NullHypothesisPtrList(4, &l);
        }
        SegmentHypothesis segs[2];
        for (SegmentHypothesis& s : segs) ASSERT_EQ(InitSegmentHypothesisWith(4, &s), FQ_OK);
        HypothesisList hl;
        ASSERT_EQ(InitHypothesisList(3, &hl), FQ_OK);
        for (int step = 0; step < 150; step++) {
            MatchHypothesis& a = pool[pick(kPool)];
            MatchHypothesis& b = pool[pick(kPool)];
            HypothesisPtrList& l = lists[pick(2)];
            int slot = pick(4);
            switch (pick(11)) {
            case 0: GiveLists(&a, static_cast<int16_t>(step)); break;
            case 1: MoveHypothesis(&a, &b); break;
            case 2: {
                if (slot >= l.count) break;  // the list owns only its count slots
                MatchHypothesis* c = CloneHypothesis(&a);
                ASSERT_NE(c, nullptr);
                if (l.items[slot] != nullptr) {
                    // The old clone has no other owner, so its lists and then its record must go
                    // before the slot is overwritten.
                    ReleaseHypothesis(l.items[slot]);
                    MemFree(l.items[slot]);
                }
                l.items[slot] = c;
                break;
            }
            case 3: InvertHypothesis(&a); break;
            case 4: ResetHypothesis(&a); break;
            case 5: ASSERT_EQ(MoveHypothesisPtrList(&lists[0], &lists[1]), FQ_OK); break;
            case 6: InvertHypothesisPtrList(&l); break;
            case 7:
                if (slot < l.count && l.items[slot] != nullptr) GiveLists(l.items[slot], 1);
                break;
            case 8: {
                SegmentHypothesis& s = segs[pick(2)];
                // Cloned into an empty slot alone, because overwriting would lose the record
                // there. slot is below 4, the number of slots both segment hypotheses were built
                // with.
                if (s.subHypotheses.items[slot] == nullptr) s.subHypotheses.items[slot] = CloneHypothesis(&a);
                if (pick(2)) ASSERT_EQ(MoveSegmentHypothesis(&segs[0], &segs[1]), FQ_OK);
                else InvertSegmentHypothesis(&s);
                break;
            }
            case 9: {
                MatchHypothesis* item = hl.items.items[pick(3)];
                if (item != nullptr) MoveHypothesis(&a, item);
                HypothesisList* c = CloneHypothesisList(&hl);
                ASSERT_NE(c, nullptr);
                FreeHypothesisList(c);
                MemFree(c);
                break;
            }
            default:
                // Lengths stay within capacity, 0 to 3 here and 0 to 4 below, so no refusal is
                // expected. Clones that drop out of the lists still have to be freed, or the heap
                // check fails.
                ASSERT_EQ(ResetHypothesisList(static_cast<int16_t>(pick(4)), &hl), FQ_OK);
                NullHypothesisPtrList(static_cast<int16_t>(pick(5)), &l);
                break;
            }
        }
        // The pool lives on the stack, so its members are released but not passed to MemFree.
        for (MatchHypothesis& h : pool) ReleaseHypothesis(&h);
        for (HypothesisPtrList& l : lists) FreeHypothesisPtrList(&l);
        for (SegmentHypothesis& s : segs) ReleaseSegmentHypothesis(&s);
        FreeHypothesisList(&hl);
        EXPECT_EQ(Live(), live);
    }
}

}  // namespace
