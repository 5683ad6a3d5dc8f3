// The fixed-capacity arrays: the case tables of their operations, the
// exchange sort's order among equal keys, capacity limits and clones.
#include <gtest/gtest.h>

#include <vector>

#include "array_builders.h"
#include "arrays.h"
#include "fq_memory.h"
#include "ptr_array.h"
#include "platform/memory.h"

using namespace ridgemx;
using fplib_test::Owned16;

namespace {

TEST(I16Array, CreateFreeAndCapacityZero) {
    // The fields start as a made-up address and stale counts, so creation has to overwrite all
    // three without reading or freeing what was there.
    I16Array a{reinterpret_cast<int16_t*>(1), 5, 5};
    EXPECT_EQ(CreateI16Array(0, &a), FQ_OK);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    // Reusing the struct without a free leaks nothing here, because capacity 0 left data null.
    EXPECT_EQ(CreateI16Array(4, &a), FQ_OK);
    EXPECT_NE(a.data, nullptr);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 4);
    FreeI16Array(&a);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.capacity, 0);
    FreeI16Array(&a);  // twice is harmless
    EXPECT_EQ(CreateI16Array(-1, &a), FQ_ERR_PARAM);
    EXPECT_EQ(a.data, nullptr);
}

struct ExtremeCase {
    std::vector<int> values;
    // Both are indexes into values, with -1 standing for an empty array; among equal extremes the
    // lowest index is expected, so -9 at 1 and 3 gives 1.
    int argMax, argMin;
};

TEST(I16Array, ArgExtremeKeepsTheFirst) {
    const ExtremeCase cases[] = {
        {{3, 7, 7, 1}, 1, 3},
        {{}, -1, -1},
        {{5, 5, 5}, 0, 0},
        {{-2, -9, 4, -9}, 2, 1},
        // The product with the sign is taken in 16 bits: -(-32768) stays -32768,
        // so -32768 is never the minimum.
        {{-32768, 0}, 1, 1},
    };
    for (const ExtremeCase& c : cases) {
        // The extra slot gives the empty case a real allocation, so its -1 comes from the count
        // being 0 and not from a null data pointer.
        Owned16 a({}, static_cast<int>(c.values.size()) + 1);
        for (int v : c.values) a.a.data[a.a.count++] = static_cast<int16_t>(v);
        EXPECT_EQ(ArgMaxI16(&a.a), c.argMax);
        EXPECT_EQ(ArgMinI16(&a.a), c.argMin);
    }
}

TEST(I16Array, FindFirstLastNearest) {
    Owned16 a({4, 9, 4, 2});
    int16_t index = 0, found = 0;
    FindFirstI16(4, &a.a, &index, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(index, 0);
    FindFirstI16(5, &a.a, &index, &found);  // absent: index count - 1
    EXPECT_EQ(found, 0);
    EXPECT_EQ(index, 3);
    Owned16 empty({}, 2);
    FindFirstI16(5, &empty.a, &index, &found);
    EXPECT_EQ(found, 0);
    // The empty array follows the same count - 1 rule: 0 - 1 is -1, which reads as 0xFFFF in 16
    // unsigned bits. Callers have to test found before using index.
    EXPECT_EQ(static_cast<uint16_t>(index), 0xFFFF);
    // Here the array comes first and the index is the return value; 4 sits at 0 and 2, so the
    // search yields 2, and an absent value yields -1.
    EXPECT_EQ(FindLastI16(&a.a, 4), 2);
    EXPECT_EQ(FindLastI16(&a.a, 7), -1);

    Owned16 b({2, 8, 4, 6});
    EXPECT_EQ(FindNearestI16(5, &b.a), 2);  // distance 1 at 2 beats the later 3
    Owned16 one({9});
    EXPECT_EQ(FindNearestI16(0, &one.a), 0);
}

TEST(I16Array, ScaleRoundsHalvesUp) {
    // Halves go towards positive infinity, not away from zero: 3 * 1/2 = 1.5 becomes 2, while -3 *
    // 1/2 = -1.5 becomes -1. Other fractions go to the nearest integer, as -5/3 becoming -2 shows.
    struct Case {
        int num, den, in, out;
    } cases[] = {{1, 2, 3, 2}, {1, 2, -3, -1}, {1, 2, -1, 0}, {1, 2, 1, 1}, {2, 3, 5, 3}, {1, 3, -5, -2}, {3, 4, -2, -1}};
    for (const Case& c : cases) {
        Owned16 a({c.in});
        ScaleI16Array(static_cast<int16_t>(c.num), static_cast<int16_t>(c.den), &a.a);
        EXPECT_EQ(a.a.data[0], c.out) << c.num << "/" << c.den << " of " << c.in;
    }
}

TEST(I16Array, FillRangeCountBecomesHi) {
    Owned16 a({1, 1, 1}, 8);
    FillI16Range(9, Pair16{2, 5}, &a.a);
    // Both ends of the range are written, yet the count becomes 5, not 6. Slot 5 therefore holds a
    // 9 that lies outside the count, which is why the loop below reads data directly.
    EXPECT_EQ(a.a.count, 5);
    EXPECT_EQ(a.a.data[1], 1);
    for (int i = 2; i <= 5; i++) EXPECT_EQ(a.a.data[i], 9);
    // A range past the storage writes only the slots there are.
    FillI16Range(7, Pair16{6, 20}, &a.a);
    // The upper end 20 is cut to the capacity, so the count stops at 8 and slots 6 and 7 are the
    // ones filled.
    EXPECT_EQ(a.a.count, 8);
    EXPECT_EQ(a.a.data[7], 7);
}

TEST(I16Array, SumsAndPrefixes) {
    Owned16 a({30000, 30000, -5, 7});
    // The whole-array sum is wider than 16 bits and keeps 60002, whereas the range sum below is
    // narrowed: 30000 + 30000 comes back as 60000 - 65536 = -5536.
    EXPECT_EQ(SumI16Array(&a.a), 60002);
    EXPECT_EQ(SumI16Range(&a.a, Pair16{0, 1}), static_cast<int16_t>(60000));
    EXPECT_EQ(SumI16Range(&a.a, Pair16{2, 3}), 2);
    // Ranges include both ends, so a first index above the last one covers nothing and sums to 0.
    EXPECT_EQ(SumI16Range(&a.a, Pair16{3, 2}), 0);
    Owned16 p({1, 2, 3, 4});
    PrefixSumI16(&p.a);
    EXPECT_EQ(p.Values(), (std::vector<int>{1, 3, 6, 10}));
}

TEST(I16Array, AddSetAppend) {
    Owned16 src({1, 2, 3});
    Owned16 dst({10, 20, 30});
    AddI16Array(&src.a, &dst.a);
    EXPECT_EQ(dst.Values(), (std::vector<int>{11, 22, 33}));
    Owned16 mask({0, 1, 1});
    // The mask is matched by position: its zero at index 0 leaves 11 alone, and its ones replace
    // 22 and 33.
    SetI16Where(-4, &mask.a, &dst.a);
    EXPECT_EQ(dst.Values(), (std::vector<int>{11, -4, -4}));
    Owned16 out({5}, 3);
    AppendI16Array(&src.a, &out.a);  // the third source element is dropped
    EXPECT_EQ(out.Values(), (std::vector<int>{5, 1, 2}));
}

TEST(I16Array, NonNegativeSpan) {
    struct Case {
        std::vector<int> values;
        // The span runs from the first to the last value that is at least 0, ignoring negatives
        // between them: the 4 at 1 and the 0 at 3 give 1..3. With no such value, first is the
        // count and last is -1, so first > last marks an empty span.
        int first, last;
    } cases[] = {{{-1, 4, -2, 0, -3}, 1, 3}, {{}, 0, -1}, {{-1, -1}, 2, -1}, {{5}, 0, 0}};
    for (const Case& c : cases) {
        Owned16 a({}, 6);
        for (int v : c.values) a.a.data[a.a.count++] = static_cast<int16_t>(v);
        // The 99s match no expected result, so a bound left unwritten shows up, even in the empty
        // case.
        Pair16 span{99, 99};
        NonNegativeSpan(&a.a, &span);
        EXPECT_EQ(span.first, c.first);
        EXPECT_EQ(span.second, c.last);
    }
}

// The exchange sort's own order: equal keys end where this procedure puts
// them, which is not the order a stable sort gives.
TEST(Sorts, ExchangeSortOrderAmongEqualKeys) {
    PairArray pairs;
    ASSERT_EQ(CreatePairArray(4, &pairs), FQ_OK);
    // The second member is the key and the first records the starting position, which makes the
    // order among equal keys visible. A stable sort would give 1, 3, 0, 2.
    const Pair16 in[] = {{0, 1}, {1, 2}, {2, 1}, {3, 2}};
    for (const Pair16& p : in) pairs.data[pairs.count++] = p;
    SortPairsDescending(&pairs);
    // i=0: (1,2) swaps in, then (3,2) is not greater; i=1: (0,1) vs (2,1), (3,2) swaps in; i=2: (0,1) vs ...
    const int firsts[] = {1, 3, 2, 0};
    for (int i = 0; i < 4; i++) EXPECT_EQ(pairs.data[i].first, firsts[i]) << i;
    FreePairArray(&pairs);

    TripleArray t;
    ASSERT_EQ(CreateTripleArray(5, &t), FQ_OK);
    // Triples are keyed on the third member. Position 3 swaps with 0, then 2 and finally 0 each
    // swap with 1, giving 3, 2, 0, 1, 4; a stable sort would put 0 before 2.
    const Triple16 tin[] = {{0, 0, 5}, {1, 0, 3}, {2, 0, 5}, {3, 0, 9}, {4, 0, 3}};
    for (const Triple16& v : tin) t.data[t.count++] = v;
    SortTriplesDescending(&t);
    std::vector<int> order;
    for (int i = 0; i < t.count; i++) order.push_back(t.data[i].first);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 0, 1, 4}));
    FreeTripleArray(&t);

    Owned16 a({1, 3, 2, 3});
    SortI16Descending(&a.a);
    EXPECT_EQ(a.Values(), (std::vector<int>{3, 3, 2, 1}));
    I32Array w;
    ASSERT_EQ(CreateI32Array(3, &w), FQ_OK);
    // Values beyond the 16-bit range come through intact only if the sort moves them as 32-bit
    // numbers.
    w.data[0] = -70000, w.data[1] = 70000, w.data[2] = 0, w.count = 3;
    SortI32Descending(&w);
    EXPECT_EQ(w.data[0], 70000);
    EXPECT_EQ(w.data[2], -70000);
    FreeI32Array(&w);
}

TEST(SmallArrays, CreateRefusesCapacitiesOutsideTheDesign) {
    // Non-null stale fields show that a refused creation still clears the struct; 40000 is above
    // 32767, the largest int16_t.
    PairArray p{reinterpret_cast<Pair16*>(8), 3, 3};
    EXPECT_EQ(CreatePairArray(40000, &p), FQ_ERR_PARAM);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.capacity, 0);
    TripleArray t;
    EXPECT_EQ(CreateTripleArray(32768, &t), FQ_ERR_PARAM);
    EXPECT_EQ(t.data, nullptr);
    ByteArray b;
    EXPECT_EQ(CreateByteArray(3, &b), FQ_OK);
    FillByteArray(0xAB, &b);
    EXPECT_EQ(b.count, 3);
    // The comparison with 0xAB (171) holds only for unsigned elements; a signed byte would read
    // back as -85.
    EXPECT_EQ(b.data[2], 0xAB);
    FreeByteArray(&b);
    EXPECT_EQ(b.data, nullptr);
}

// Appending triples stops at the destination's capacity.
TEST(SmallArrays, AppendTriplesStopsAtCapacity) {
    TripleArray src, dst;
    ASSERT_EQ(CreateTripleArray(4, &src), FQ_OK);
    for (int i = 0; i < 4; i++) src.data[src.count++] = Triple16{static_cast<int16_t>(i), 0, 0};
    ASSERT_EQ(CreateTripleArray(3, &dst), FQ_OK);
    dst.data[dst.count++] = Triple16{9, 9, 9};
    AppendTripleArray(&src, &dst);
    EXPECT_EQ(dst.count, 3);
    EXPECT_EQ(dst.data[1].first, 0);
    EXPECT_EQ(dst.data[2].first, 1);
    FreeTripleArray(&src);
    FreeTripleArray(&dst);
}

// Pointer arrays own their records; a reset beyond the capacity empties only
// the slots there are.
TEST(PtrArrays, OwnRecordsAndResetWithinCapacity) {
    // Taken before anything is created, this baseline lets the last check prove that each record
    // and its data were released.
    size_t live = platform::memory::LiveAllocations();
    PtrArray p;
    ASSERT_EQ(CreatePtrArray(3, DestroyI16ArrayRecord, &p), FQ_OK);
    // Raising the count to 3 makes the slots part of the array before they are assigned directly.
    ResetPtrArray(3, &p);
    for (int i = 0; i < 3; i++) {
        I16Array* a = static_cast<I16Array*>(MemAlloc(sizeof(I16Array)));
        ASSERT_EQ(CreateI16Array(4, a), FQ_OK);
        // From here the pointer array owns the record, which is why it came from MemAlloc: the
        // destroy callback has to give back both the record and its data.
        p.data[i] = a;
    }
    // Deleting empties the slot in place; later items do not shift and the count stays 3, so
    // indexes held elsewhere remain valid.
    DeletePtrArrayItem(1, &p);
    EXPECT_EQ(p.data[1], nullptr);
    EXPECT_EQ(p.count, 3);
    // The reset also destroys the records still in slots 0 and 2, and has to pass over the null in
    // slot 1.
    ResetPtrArray(9, &p);
    EXPECT_EQ(p.count, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(p.data[i], nullptr);
    ResetPtrArray(-2, &p);
    EXPECT_EQ(p.count, 0);
    // Two slots are counted but one gets a record, so the final free meets a null slot as well.
    ResetPtrArray(2, &p);
    I16Array* kept = static_cast<I16Array*>(MemAlloc(sizeof(I16Array)));
    ASSERT_EQ(CreateI16Array(2, kept), FQ_OK);
    p.data[0] = kept;
    FreePtrArray(&p);  // destroys the record and its data
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(platform::memory::LiveAllocations(), live);
}

TEST(SmallArrays, ClonesCopyWhatTheyShould) {
    size_t live = platform::memory::LiveAllocations();
    Owned16 a({4, 5}, 4);
    a.a.data[2] = 6, a.a.data[3] = 7;  // beyond the count: copied too
    I16Array* c = CloneI16Array(&a.a);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 2);
    EXPECT_EQ(c->capacity, 4);
    EXPECT_EQ(c->data[3], 7);
    // A clone is two allocations: this releases its data, and MemFree then releases the record
    // that held the pointer.
    FreeI16Array(c);
    MemFree(c);

    PairArray p;
    ASSERT_EQ(CreatePairArray(5, &p), FQ_OK);
    p.data[p.count++] = Pair16{1, 2};
    PairArray* pc = ClonePairArray(&p);
    ASSERT_NE(pc, nullptr);
    // The clone keeps the source's capacity of 5 instead of shrinking to its single element, so it
    // can still grow.
    EXPECT_EQ(pc->capacity, 5);
    EXPECT_EQ(pc->count, 1);
    EXPECT_EQ(pc->data[0].second, 2);
    FreePairArray(pc);
    MemFree(pc);
    FreePairArray(&p);

    TripleArray t;
    ASSERT_EQ(CreateTripleArray(2, &t), FQ_OK);
    t.data[t.count++] = Triple16{1, 2, 3};
    TripleArray* tc = CloneTripleArray(&t);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->capacity, 2);
    EXPECT_EQ(tc->count, 1);
    EXPECT_EQ(tc->data[0].third, 3);
    FreeTripleArray(tc);
    MemFree(tc);
    FreeTripleArray(&t);
    // The wrapper's destructor would run only after the balance check below, so the array is freed
    // by hand; the destructor's second free then finds null data and does nothing.
    FreeI16Array(&a.a);
    EXPECT_EQ(platform::memory::LiveAllocations(), live);
}

}  // namespace
