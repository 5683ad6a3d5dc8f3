// Singular points, corner points, index entries and feature maps: the
// quantisation tables and list layouts as fixed vectors, hand-computed small
// cases, loops and deltas of built fields and of the synthetic prints, and
// every allocation refused in turn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "feature_maps.h"
#include "fq_memory.h"
#include "platform/sensor_print.h"
#include "slide_template.h"
#include "support/fault_loop.h"

using namespace ridgemx;
using platform::faults::Point;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A byte map owned by the test.
struct Map {
    ByteMap m{nullptr, 0, 0};
    // EXPECT is used rather than ASSERT because a constructor cannot return early through a fatal
    // assertion. A failed creation is therefore reported here while the test goes on.
    Map(int rows, int cols, uint8_t fill = 0) {
        EXPECT_EQ(CreateByteMap(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &m), FQ_OK);
        FillByteMap(fill, &m);
    }
    // The cells are given in row order and must number exactly rows * cols, since the copy takes
    // its length from the vector and not from the map. Delegating to the first constructor means
    // the map is already created and zero-filled when the copy starts.
    Map(int rows, int cols, std::vector<uint8_t> cells) : Map(rows, cols) {
        EXPECT_EQ(cells.size(), static_cast<size_t>(rows * cols));
        std::memcpy(m.data, cells.data(), cells.size());
    }
    ~Map() { FreeByteMap(&m); }
    // Takes the column first, unlike the constructors, which take the row count first. There is no
    // range check: x must stay below m.cols, or the access lands in the next row.
    uint8_t& at(int x, int y) { return m.data[y * m.cols + x]; }
    std::vector<uint8_t> cells() const { return std::vector<uint8_t>(m.data, m.data + m.rows * m.cols); }
};

// A map without data gives an empty vector, so comparing a map that was never built fails as an
// ordinary mismatch instead of reading through null.
std::vector<uint8_t> Cells(const ByteMap& m) {
    return m.data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(m.data, m.data + m.rows * m.cols);
}

// Codes turning by +half a turn (sign +1) or -half a turn (sign -1) once
// around (cx, cy): a loop and a delta.
void Whirl(Map* map, double cx, double cy, int sign) {
    // The 256 codes stand for half a turn of direction, so one full trip round the centre runs
    // through all of them once. A cell straight below the centre has a = pi / 2 and gets code 64
    // for sign +1, or -64 & 0xFF = 192 for sign -1.
    for (int y = 0; y < map->m.rows; y++)
        for (int x = 0; x < map->m.cols; x++) {
            double a = std::atan2(y - cy, x - cx);
            // atan2 returns -pi to pi. Moving the negative half up makes the angle grow steadily
            // from 0 to 2 pi round the centre.
            if (a < 0) a += 2 * kPi;
            int code = static_cast<int>(std::lround(sign * a / 2 / kPi * 256)) & 0xFF;
            // Code 0 means an empty cell in these maps, so it is replaced by its neighbour 1. This
            // happens at the centre itself, where atan2(0, 0) is 0, and where an angle just under
            // 2 pi rounds to 256 and wraps.
            map->at(x, y) = static_cast<uint8_t>(code == 0 ? 1 : code);
        }
}

// ---- Fixed vectors --------------------------------------------------------

TEST(QuantisationTables, FixedValues) {
    struct Case {
        int v;
        int16_t bin, first, second, dx, dy;
    };
    // The cases sit on both sides of each border. The bins change at multiples of 8, but the two
    // axes change one code later: 8 is already in bin 1 and still has axis value 0, while 9 gives
    // 128 and 4. Code 0 falls one step below the grid at -128 and -4, so it must never be used to
    // form a grid index. The step changes at 32, 96, 160 and 224.
    const Case cases[] = {
        {0, 0, -128, -4, 1, 0},     {1, 0, 0, 0, 1, 0},        {7, 0, 0, 0, 1, 0},
        {8, 1, 0, 0, 1, 0},         {9, 1, 128, 4, 1, 0},      {31, 3, 384, 12, 1, 0},
        {32, 4, 384, 12, 1, -1},    {95, 11, 1408, 44, 1, -1}, {96, 12, 1408, 44, 0, 1},
        {159, 19, 2432, 76, 0, 1},  {160, 20, 2432, 76, 1, 1}, {223, 27, 3456, 108, 1, 1},
        {224, 28, 3456, 108, 1, 0}, {255, 31, 3968, 124, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(kQuantisation.bin[c.v], c.bin);
        EXPECT_EQ(kQuantisation.firstAxis[c.v], c.first);
        EXPECT_EQ(kQuantisation.secondAxis[c.v], c.second);
        EXPECT_EQ(kQuantisation.stepDx[c.v], c.dx);
        EXPECT_EQ(kQuantisation.stepDy[c.v], c.dy);
    }
    // Every grid index of two nonzero codes and a step lies in the grid.
    EXPECT_EQ(kQuantisation.firstAxis[255] + kQuantisation.secondAxis[255] + 3, kPairGridCells - 1);
}

// Pins the structures byte for byte, so a reordered field, a changed width or new padding fails
// here. The expected bytes are little-endian.
TEST(ListLayouts, FixedBytes) {
    EXPECT_EQ(sizeof(KeyPoint), 4u);
    EXPECT_EQ(sizeof(Triple16), 6u);
    EXPECT_EQ(sizeof(IndexPlacement), 12u);
    EXPECT_EQ(offsetof(IndexPlacement, chainIndex), 0u);
    EXPECT_EQ(offsetof(IndexPlacement, group), 2u);
    EXPECT_EQ(offsetof(IndexPlacement, score), 4u);
    EXPECT_EQ(offsetof(IndexPlacement, rotation), 6u);
    EXPECT_EQ(offsetof(IndexPlacement, dx), 8u);
    EXPECT_EQ(offsetof(IndexPlacement, dy), 10u);
    IndexPlacement p;
    std::memset(&p, 0, sizeof(p));
    // Each field gets a value whose two bytes differ where possible, so swapped bytes or swapped
    // fields show. The negative ones are two's complement: -2 is FE FF and -0x0506 is 0xFAFA.
    p = IndexPlacement{7, 0x0102, -2, 0x0304, -0x0506, 0x0708};
    uint8_t bytes[12];
    std::memcpy(bytes, &p, sizeof(bytes));
    // Byte 1 is the padding between the one-byte chainIndex and group at offset 2. Its value is
    // unspecified after the assignment, so it is compared with itself.
    const uint8_t expected[12] = {7, bytes[1], 0x02, 0x01, 0xFE, 0xFF, 0x04, 0x03, 0xFA, 0xFA, 0x08, 0x07};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 12));
    KeyPoint k{3, 200, -300};
    uint8_t kb[4];
    std::memcpy(kb, &k, 4);
    // -300 is 0xFED4, stored low byte first.
    const uint8_t ke[4] = {3, 200, 0xD4, 0xFE};
    EXPECT_EQ(0, std::memcmp(kb, ke, 4));
}

// The exchange sorts' exact order among equal keys.
TEST(Sorts, ExchangeOrderAmongEqualKeys) {
    IndexPlacementList list;
    ASSERT_EQ(CreateIndexPlacementList(4, &list), FQ_OK);
    // The list is sorted by rising score, yet the two entries with score 3 come out in reverse
    // order. An exchange sort with a strict comparison does this: the chain indexes go 0123, 1023,
    // 3021, 3201, 3210. A stable sort would give 3, 1, 2, 0 and fail, so the routine cannot simply
    // be replaced by one.
    const int16_t scores[4] = {5, 3, 3, 1};
    for (uint8_t i = 0; i < 4; i++) list.data[list.count++] = IndexPlacement{i, 0, scores[i], 0, 0, 0};
    SortByThirdField(&list);
    const uint8_t order[4] = {3, 2, 1, 0};
    for (int i = 0; i < 4; i++) EXPECT_EQ(list.data[i].chainIndex, order[i]) << i;
    // Two equal scores stay as they are.
    list.count = 0;
    list.data[list.count++] = IndexPlacement{0, 0, 2, 0, 0, 0};
    list.data[list.count++] = IndexPlacement{1, 0, 2, 0, 0, 0};
    SortByThirdField(&list);
    EXPECT_EQ(list.data[0].chainIndex, 0);
    FreeIndexPlacementList(&list);
    EXPECT_EQ(list.data, nullptr);

    KeyPointList points;
    ASSERT_EQ(CreateKeyPointList(4, &points), FQ_OK);
    // Key points sort the other way, by falling weight. The weights are mirrored so that the same
    // exchanges happen and the same order array applies.
    const int16_t weights[4] = {1, 3, 3, 5};
    for (uint8_t i = 0; i < 4; i++) points.data[points.count++] = KeyPoint{i, 0, weights[i]};
    SortKeyPoints(&points);
    for (int i = 0; i < 4; i++) EXPECT_EQ(points.data[i].x, order[i]) << i;
    points.count = 0;
    points.data[points.count++] = KeyPoint{0, 0, 2};
    points.data[points.count++] = KeyPoint{1, 0, 2};
    SortKeyPoints(&points);
    EXPECT_EQ(points.data[0].x, 0);
    FreeKeyPointList(&points);
    // Freeing also resets the capacity, so the same list variable can be created again, as the
    // next lines do with a capacity of zero. That counts as success and leaves data null.
    EXPECT_EQ(points.capacity, 0);
    EXPECT_EQ(CreateKeyPointList(0, &points), FQ_OK);
    EXPECT_EQ(points.data, nullptr);
}

// ---- Singular points ------------------------------------------------------

TEST(SingularPoints, FillHolesKeepsTheLastNeighbourAndSparesTheOutside) {
    // A hole closed all round (its last nonzero neighbour in row order is
    // 2) and a gap open to the right edge, which the outside mask protects.
    Map map(5, 6, {0, 0, 0, 0, 0, 0,  //
                   0, 5, 6, 7, 1, 0,  //
                   0, 3, 0, 9, 0, 0,  //
                   0, 4, 8, 2, 1, 0,  //
                   0, 0, 0, 0, 0, 0});
    Map outside(5, 6);
    ASSERT_EQ(MarkOutside(&map.m, &outside.m), FQ_OK);
    EXPECT_EQ(outside.at(4, 2), 1);
    EXPECT_EQ(outside.at(2, 2), 0);
    // The outside mask has to be made from the map before the filling, because the holes are told
    // from the open background by which zero cells reach the border.
    FillHoles(&outside.m, &map.m);
    EXPECT_EQ(map.at(2, 2), 2);
    // This cell has nonzero neighbours, among them 7, 9 and 2, so it would be filled too if the
    // mask did not mark it as outside.
    EXPECT_EQ(map.at(4, 2), 0);
    EXPECT_EQ(map.at(0, 0), 0);
}

TEST(SingularPoints, SmoothingCases) {
    struct Case {
        const char* name;
        uint8_t centre, around;
        uint8_t expectCentre;
    };
    // 5 x 5 maps: the centre against a constant surround; the weights sum to
    // 16, the surround's 12.
    const Case cases[] = {
        {"pulled toward the surround", 110, 100, 103},  // 110 + RoundDiv(-120, 16)
        {"wraps across code 0", 254, 2, 1},              // 254 + RoundDiv(48, 16) = 257
        {"a result of 0 becomes 1", 250, 2, 1},          // 250 + 6 = 256
        {"a lone cell is cleared", 40, 0, 0},            // count 1, not above minCount 1
    };
    // The change is computed from signed differences round the circle of 256 codes, not from a
    // plain mean. In the first case the 12 weights of the surround each see -10, and -120 / 16 =
    // -7.5 rounds to -7, giving 103. In the second, code 2 lies 4 steps above 254, so the sum is
    // 12 * 4 = 48.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map map(5, 5, c.around);
        map.at(2, 2) = c.centre;
        ByteMap out{nullptr, 0, 0};
        // The fourth argument turns the zero fill of the margin on; the call after the loop passes
        // 0 there and finds the source's code in the corner. The function creates the output map
        // itself, so it is freed after every call.
        ASSERT_EQ(SmoothOrientationMap(&map.m, 1, 1, 1, 1, 1, &out), FQ_OK);
        EXPECT_EQ(out.data[2 * 5 + 2], c.expectCentre);
        EXPECT_EQ(out.data[0], 0) << "the margin stays zero-filled";
        FreeByteMap(&out);
    }
    // Next to the centre: 100 + RoundDiv(10, 16) = 101; without zero fill the
    // margin keeps the source.
    Map map(5, 5, 100);
    map.at(2, 2) = 110;
    ByteMap out{nullptr, 0, 0};
    ASSERT_EQ(SmoothOrientationMap(&map.m, 1, 1, 0, 1, 1, &out), FQ_OK);
    // From cell (1, 1) the changed centre is a diagonal neighbour with weight 1, so it adds 10 * 1
    // and the rounded change is 1.
    EXPECT_EQ(out.data[1 * 5 + 1], 101);
    EXPECT_EQ(out.data[0], 100);
    FreeByteMap(&out);
}

// A loop field marks cores, the reverse rotation deltas.
TEST(SingularPoints, LoopAndDeltaFields) {
    struct Case {
        int sign;
        bool core;
    };
    // Both fields share their centre and size and differ only in the sense of rotation, so a wrong
    // sign in the detection swaps the two outcomes.
    for (const Case c : {Case{1, true}, Case{-1, false}}) {
        SCOPED_TRACE(c.sign);
        Map map(21, 25);
        Whirl(&map, 12, 10, c.sign);
        KeyPointList points{nullptr, 0, 0};
        ASSERT_EQ(FindSingularPoints(&map.m, &points), 1);
        ASSERT_EQ(points.count, 1);
        // The returned list is sized to the points found, not to some larger working limit.
        EXPECT_EQ(points.capacity, 1);
        // A core's weight is 8, 9 or 10 depending on the folds counted in its group, which
        // CoreClassByFolds pins down. Here any of the three is accepted, while a delta has the
        // single weight 2.
        if (c.core)
            EXPECT_TRUE(points.data[0].weight >= 8 && points.data[0].weight <= 10) << points.data[0].weight;
        else
            EXPECT_EQ(points.data[0].weight, 2);
        // Half-resolution cells, the group's largest x and y.
        EXPECT_NEAR(points.data[0].x, 6, 1);
        // The centre (12, 10) halves to (6, 5). One cell of tolerance is allowed because the point
        // is taken from the edge of its group, not from the middle.
        EXPECT_NEAR(points.data[0].y, 5, 1);
        FreeKeyPointList(&points);
    }
}

TEST(SingularPoints, NothingNearTheEdgeAndNothingInAnEmptyMap) {
    // The whirl's centre one cell from the edge: its rings are never taken.
    Map map(21, 25);
    Whirl(&map, 1, 10, 1);
    // Only columns 0 to 2 keep the whirl's codes. The rest is made uniform so that no other place
    // in the map can yield a point.
    for (int y = 0; y < 21; y++)
        for (int x = 3; x < 25; x++) map.at(x, y) = 64;  // a flat field elsewhere
    KeyPointList points{nullptr, 0, 0};
    EXPECT_EQ(FindSingularPoints(&map.m, &points), 0);
    Map empty(10, 10);
    EXPECT_EQ(FindSingularPoints(&empty.m, &points), 0);
    EXPECT_EQ(points.data, nullptr);
}

// Type and fold maps made by hand for the grouping.
struct Marks {
    // The two maps always have the same size, and a cell is described by the same index in both:
    // what kind of singular cell it is, and its fold count of 1, -1 or 0.
    I16Map type{nullptr, 0, 0}, fold{nullptr, 0, 0};
    Marks(int rows, int cols) {
        EXPECT_EQ(CreateI16Map(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &type), FQ_OK);
        EXPECT_EQ(CreateI16Map(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &fold), FQ_OK);
        FillI16Map(0, &type);
        FillI16Map(0, &fold);
    }
    ~Marks() {
        FreeI16Map(&type);
        FreeI16Map(&fold);
    }
    // n cells in a row from (x, y).
    void Run(int x, int y, int n, int16_t t, int16_t f = 0) {
        // The whole run must fit in its row, since nothing stops it from spilling into the next
        // one. The index uses type.cols for both maps, as they share their width. With n = 0
        // nothing is written, which CoreClassByFolds relies on.
        for (int i = 0; i < n; i++) {
            type.data[y * type.cols + x + i] = t;
            fold.data[y * type.cols + x + i] = f;
        }
    }
};

TEST(SingularPoints, OneDeltaAndFiveCoreGroupsGiveFourPoints) {
    Marks m(40, 60);
    m.Run(0, 0, 5, kSingularCore, 1);    // 5 cells, class 10
    m.Run(10, 0, 2, kSingularCore);      // 2 cells
    m.Run(20, 0, 4, kSingularCore, -1);  // 4 cells, class 8
    m.Run(30, 0, 1, kSingularCore);
    m.Run(40, 0, 3, kSingularCore);      // 3 cells, no folds: class 10 (0 >= 0)
    m.Run(10, 20, 2, kSingularDelta);
    KeyPointList points{nullptr, 0, 0};
    // Six groups go in and four points come out: the delta first, then the three largest core
    // groups. The core groups of two cells and of one cell are dropped.
    ASSERT_EQ(GroupSingularPoints(&m.type, &m.fold, &points), 1);
    ASSERT_EQ(points.count, 4);
    struct Expect {
        uint8_t x, y;
        int16_t weight;
    };
    // A point takes its group's largest x and y, halved. The delta covers x 10 to 11 in row 20 and
    // becomes (5, 10); the first core covers x 0 to 4 in row 0 and becomes (2, 0).
    const Expect expected[4] = {{11 >> 1, 20 >> 1, 2}, {4 >> 1, 0, 10}, {23 >> 1, 0, 8}, {42 >> 1, 0, 10}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(points.data[i].x, expected[i].x);
        EXPECT_EQ(points.data[i].y, expected[i].y);
        EXPECT_EQ(points.data[i].weight, expected[i].weight);
    }
    FreeKeyPointList(&points);
}

TEST(SingularPoints, CoreClassByFolds) {
    struct Case {
        int ones, minusOnes;
        int16_t weight;
    };
    // In these cases, folds of +1 at least twice as many as those of -1 give 10, as with 2 against
    // 1 and also 0 against 0. Folds of -1 at least twice as many as those of +1 give 8. The pair 3
    // against 2 lies between the two and gives 9.
    const Case cases[] = {{2, 1, 10}, {1, 2, 8}, {3, 2, 9}, {0, 0, 10}, {0, 1, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ones << " / " << c.minusOnes);
        Marks m(10, 20);
        m.Run(2, 2, c.ones, kSingularCore, 1);
        // The second run starts where the first ends, so all the marked cells touch and form a
        // single group whose folds are counted together.
        m.Run(2 + c.ones, 2, c.minusOnes, kSingularCore, -1);
        // Without folds both runs above are empty, so one core cell has to be set for there to be
        // a group at all.
        if (c.ones + c.minusOnes == 0) m.Run(2, 2, 1, kSingularCore, 0);
        KeyPointList points{nullptr, 0, 0};
        ASSERT_EQ(GroupSingularPoints(&m.type, &m.fold, &points), 1);
        ASSERT_EQ(points.count, 1);
        EXPECT_EQ(points.data[0].weight, c.weight);
        FreeKeyPointList(&points);
    }
}

TEST(SingularPoints, GroupsTouchingThroughOneCellMerge) {
    struct Case {
        const char* name;
        bool bridge;
        int16_t points;
    };
    for (const Case c : {Case{"apart", false, 2}, Case{"bridged", true, 1}}) {
        SCOPED_TRACE(c.name);
        Marks m(10, 20);
        m.Run(0, 0, 2, kSingularCore);  // x 0..1
        m.Run(5, 0, 2, kSingularCore);  // x 5..6: 4 columns from the first
        // The cell (3, 1) is 2 columns from x = 1 and 2 columns from x = 5, so it belongs to both
        // groups and must join them. Without it the gap of 4 columns exceeds the reach of 2 and
        // the groups stay apart.
        if (c.bridge) m.Run(3, 1, 1, kSingularCore);  // within 2 of both
        KeyPointList points{nullptr, 0, 0};
        ASSERT_EQ(GroupSingularPoints(&m.type, &m.fold, &points), 1);
        EXPECT_EQ(points.count, c.points);
        if (c.bridge) {
            EXPECT_EQ(points.data[0].x, 6 >> 1);  // the merged group's largest x
        }
        FreeKeyPointList(&points);
    }
}

TEST(SingularPoints, FindNearGroupCases) {
    TripleArray groups[3];
    for (TripleArray& g : groups) ASSERT_EQ(CreateTripleArray(4, &g), FQ_OK);
    groups[0].data[groups[0].count++] = Triple16{0, 0, 0};
    groups[0].data[groups[0].count++] = Triple16{1, 0, 0};
    groups[1].data[groups[1].count++] = Triple16{10, 0, 0};
    groups[2].data[groups[2].count++] = Triple16{3, 2, 0};
    struct Case {
        int16_t x, y, result;
        uint16_t labels[3];
    };
    // A cell is near when both its distances are at most 2. (12, 2) just reaches (10, 0), and (3,
    // 3) reaches (3, 2) but not (1, 0), which is 3 rows away. When several groups are near, the
    // first is returned and later matches have their label set to 1, one more than the returned
    // index 0.
    const Case cases[] = {
        {20, 0, -1, {9, 8, 7}},  // near none
        {12, 2, 1, {9, 8, 7}},   // near group 1 only
        {2, 0, 0, {1, 8, 1}},    // both cells of 0 (the second marks 0 itself) and 2's
        {3, 3, 2, {9, 8, 7}},    // near (3,2) only
        {-2, 2, 0, {9, 8, 7}},   // near (0,0) only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        // The labels are set afresh for each case because the call writes to them. The unusual
        // start values 9, 8 and 7 show which entries it touched.
        uint16_t labels[3] = {9, 8, 7};
        // The row is passed before the column here, the reverse of the order in the case table.
        EXPECT_EQ(FindNearGroup(groups, labels, 3, c.y, c.x, kSingularCore), c.result);
        for (int i = 0; i < 3; i++) EXPECT_EQ(labels[i], c.labels[i]) << i;
    }
    for (TripleArray& g : groups) FreeTripleArray(&g);
}

// The synthetic prints' direction fields in 4-pixel cells: a core or delta
// near the truth for most prints that have one, nothing for arches.
TEST(SingularPoints, SyntheticPrints) {
    namespace sensor = platform::sensor;
    constexpr int kCell = 8;
    int withPoints = 0, placed = 0, arches = 0, archesClean = 0;
    // Seeds 1 to 10 and the first three arches of seeds up to 100.
    std::vector<uint32_t> seeds;
    int archSeeds = 0;
    for (uint32_t seed = 1; seed <= 100; seed++) {
        const bool arch = sensor::FingerPrint::ClassOf(seed) == sensor::PrintClass::Arch;
        // Seeds up to 10 are taken whatever their class. Beyond that an arch is added only while
        // fewer than three have been seen, and arches among the first ten count toward the three
        // because the counter rises for every seed.
        if (seed <= 10 || (arch && archSeeds < 3)) seeds.push_back(seed);
        archSeeds += arch;
    }
    for (uint32_t seed : seeds) {
        const sensor::FingerPrint print(seed);
        const int rows = sensor::FingerPrint::kHeight / kCell, cols = sensor::FingerPrint::kWidth / kCell;
        Map map(rows, cols);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < cols; x++) {
                // The field is sampled at the middle of each cell. Cells outside the foreground
                // are skipped and keep the code 0 of an empty cell.
                const double px = (x + 0.5) * kCell, py = (y + 0.5) * kCell;
                if (!print.Foreground(px, py)) continue;
                int code = static_cast<int>(std::lround(print.Orientation(px, py) / kPi * 256)) & 0xFF;
                // As in Whirl, a direction that rounds to 0 must not look like an empty cell. Here
                // it becomes 255, which is also just one step from 0 on the circle.
                map.at(x, y) = static_cast<uint8_t>(code == 0 ? 255 : code);
            }
        KeyPointList points{nullptr, 0, 0};
        const int16_t found = FindSingularPoints(&map.m, &points);
        if (print.Class() == sensor::PrintClass::Arch) {
            arches++;
            archesClean += found == 0;
        } else if (!print.SingularPoints().empty()) {
            withPoints++;
            bool near = false;
            for (int i = 0; i < points.count; i++)
                for (const sensor::SingularPoint& s : print.SingularPoints()) {
                    // The truth is first brought to map cells and then halved, because the points
                    // come back at half resolution. A true x of 160 is cell 20 and is compared
                    // with 10.
                    const double tx = s.x / kCell / 2, ty = s.y / kCell / 2;
                    // One found point close to one true point is enough for the print to count.
                    // Whether a core was matched with a core or with a delta is not compared.
                    near = near || (std::fabs(points.data[i].x - tx) <= 2 && std::fabs(points.data[i].y - ty) <= 2);
                }
            placed += near;
        }
        FreeKeyPointList(&points);
    }
    std::printf("singular points placed within 2 cells: %d of %d prints; arches without points: %d of %d\n", placed,
                withPoints, archesClean, arches);
    // At least 70 percent must be placed, written with whole numbers so that nothing is rounded or
    // divided by zero.
    EXPECT_GE(placed * 10, withPoints * 7);
    // Keeps the next check from passing merely because no arch was among the seeds.
    EXPECT_GE(arches, 1);
    EXPECT_EQ(archesClean, arches);
}

// ---- Feature maps ---------------------------------------------------------

TEST(FeatureMaps, MostlySetMaskCorners) {
    struct Case {
        const char* name;
        std::vector<uint8_t> map;
        std::vector<int16_t> mask;
    };
    const Case cases[] = {
        {"all set: only cells with 3 counted neighbours", {9, 9, 9, 9, 9, 9, 9, 9, 9}, {0, 0, 0, 0, 1, 1, 0, 1, 1}},
        // One zero at (2,2): cells counting it among 3 have z = 1 = 3/3.
        {"one zero", {9, 9, 9, 9, 9, 9, 9, 9, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map map(3, 3, c.map);
        I16Map* mask = MostlySetMask(&map.m);
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(std::vector<int16_t>(mask->data, mask->data + 9), c.mask);
        FreeI16Map(mask);
        // The mask comes back as a pointer to an allocated structure, so two steps are needed:
        // first its cells, through the structure, and then the structure itself.
        MemFree(mask);
    }
}

TEST(FeatureMaps, CountMapAndSampledCopies) {
    Map map(4, 5, 1);
    map.at(4, 0) = 0;
    ByteMap counts{nullptr, 0, 0};
    ASSERT_EQ(CumulativeCountMap(&map.m, &counts), FQ_OK);
    EXPECT_EQ(counts.rows, 2);
    EXPECT_EQ(counts.cols, 2);
    // The counts accumulate over the half-size map, each cell counting the set cells above and to
    // the left of it, itself included. The fifth column has no partner in the halved width of 5 >>
    // 1 = 2, so the zero placed there does not show.
    EXPECT_EQ(Cells(counts), (std::vector<uint8_t>{1, 2, 2, 4}));
    FreeByteMap(&counts);

    Map src(3, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    ByteMap copy{nullptr, 0, 0};
    // The last argument 1 takes every second row and column starting from the first, and the size
    // rounds up: 3 x 5 becomes 2 x 3, unlike the count map, whose size rounds down. With 0 the
    // copy is complete.
    ASSERT_EQ(CopyByteMapSampled(&src.m, &copy, 1), FQ_OK);
    EXPECT_EQ(copy.rows, 2);
    EXPECT_EQ(copy.cols, 3);
    EXPECT_EQ(Cells(copy), (std::vector<uint8_t>{1, 3, 5, 11, 13, 15}));
    FreeByteMap(&copy);
    ASSERT_EQ(CopyByteMapSampled(&src.m, &copy, 0), FQ_OK);
    EXPECT_EQ(Cells(copy), src.cells());
    FreeByteMap(&copy);

    // Segment 1 at 9 pixels: rows from 12, column ((9 + 2) >> 2) >> 1 = 1;
    // what falls outside the target is dropped.
    Map target(14, 3);
    PlaceHalfSampled(&src.m, 1, 9, &target.m);
    // The sampled source is 2 x 3 cells and starts in column 1 of a target 3 columns wide, so its
    // last column, with 5 and 15, has no place and is left out.
    EXPECT_EQ(target.at(1, 12), 1);
    EXPECT_EQ(target.at(2, 12), 3);
    EXPECT_EQ(target.at(1, 13), 11);
    EXPECT_EQ(target.at(0, 12), 0);
    EXPECT_EQ(target.at(1, 11), 0);
}

TEST(FeatureMaps, CornerStrengthIsExact) {
    struct Case {
        int32_t pxx, pyy, pxy, k;
    };
    // The strength is (pxx * pyy - pxy * pxy) / (pxx + pyy) with the fraction cut off: 4100 / 150
    // = 27.3 gives 27. When the sum is zero there is nothing to divide by, and a fixed value is
    // returned. The last two cases need 64-bit products, as 65536 * 65536 is already 2 to the
    // power 32.
    const Case cases[] = {
        {0, 0, 0, 1000000},
        {100, 50, 30, 27},           // (5000 - 900) / 150
        {65536, 65536, 0, 32768},    // the products pass 32 bits
        {70000, 70000, 60000, 9285}, // (4.9e9 - 3.6e9) / 140000
    };
    for (const Case& c : cases) EXPECT_EQ(CornerStrength(c.pxx, c.pyy, c.pxy), c.k) << c.pxx;
}

TEST(FeatureMaps, FlatFieldHasNoCorner) {
    Map map(12, 16, 40);
    KeyPointList points{nullptr, 0, 0};
    ASSERT_EQ(OrientationCornerPoints(&map.m, &points), FQ_OK);
    EXPECT_EQ(points.count, 0);
    FreeKeyPointList(&points);
    ASSERT_EQ(FoldedCornerPoints(&map.m, &points), FQ_OK);
    EXPECT_EQ(points.count, 0);
    FreeKeyPointList(&points);
    // A whirl has corners: at most four, strongest first.
    Map whirl(20, 24);
    Whirl(&whirl, 11, 9, 1);
    ASSERT_EQ(OrientationCornerPoints(&whirl.m, &points), FQ_OK);
    EXPECT_GT(points.count, 0);
    EXPECT_LE(points.count, 4);
    for (int i = 1; i < points.count; i++) EXPECT_GE(points.data[i - 1].weight, points.data[i].weight);
    FreeKeyPointList(&points);
}

// A one-row entry: codes 10, 20, 0 from segment 1.
struct SmallEntry {
    IndexEntry e{};
    SmallEntry(std::vector<uint8_t> codes, int rows, std::vector<uint8_t> labels) {
        // The width follows from the number of codes, which must be a multiple of the row count.
        // The labels go into a map one column wide, so there must be exactly one per row.
        const int cols = static_cast<int>(codes.size()) / rows;
        EXPECT_EQ(CreateByteMap(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), &e.halfMap), FQ_OK);
        std::memcpy(e.halfMap.data, codes.data(), codes.size());
        EXPECT_EQ(CreateByteMap(static_cast<uint16_t>(rows), 1, &e.rowSegments), FQ_OK);
        std::memcpy(e.rowSegments.data, labels.data(), labels.size());
    }
    ~SmallEntry() { FreeIndexEntry(&e); }
};

// The direction-step table of the index score for a map width k.
std::vector<int16_t> StepTable(int k) {
    std::vector<int16_t> t(256);
    for (int c = 0; c < 256; c++)
        t[c] = static_cast<int16_t>(c >= 32 && c <= 95 ? 1 - k : c >= 96 && c <= 159 ? k : c >= 160 && c <= 223 ? k + 1 : 1);
    return t;
}

TEST(FeatureMaps, HistogramAndPairGridByHand) {
    SmallEntry entry({10, 20, 0}, 1, {1});
    Histogram h;
    ASSERT_EQ(CreateHistogram(32, 1, 256, &h), FQ_OK);
    const int16_t weights[3] = {1, 2, 3};
    WindowValueHistogram(&entry.e, &h, 0, 3, 0, 1, weights);
    // Codes 10 and 20 fall in bins 1 and 2, and each adds its cell's weight instead of 1. The
    // third cell has weight 3 but code 0, so the total stays at 1 + 2.
    EXPECT_EQ(h.bins.data[1], 1);
    EXPECT_EQ(h.bins.data[2], 2);
    EXPECT_EQ(h.bins.data[0], 0);
    EXPECT_EQ(h.total, 3);  // code 0 is not counted
    // The window ends at column 4 of a map with 3 columns. The histogram is not reset between the
    // calls, so an unchanged total shows that the whole window was refused, not just clipped.
    WindowValueHistogram(&entry.e, &h, 0, 4, 0, 1, weights);  // outside the map: nothing
    EXPECT_EQ(h.total, 3);
    FreeHistogram(&h);

    PairGrid grid;
    I16Array touched;
    ASSERT_EQ(CreatePairGrid(&grid), FQ_OK);
    EXPECT_EQ(grid.lowest, 1);
    EXPECT_EQ(grid.highest, 256);
    EXPECT_EQ(grid.nearest, 0);
    EXPECT_EQ(grid.farthest, 3);
    // One slot for each of the 4096 grid cells. A cell enters the list only when it is first
    // raised, so the list cannot run over.
    ASSERT_EQ(CreateI16Array(4096, &touched), FQ_OK);
    const std::vector<int16_t> steps = StepTable(3);
    struct Case {
        const char* name;
        int16_t weights[3];
        std::vector<int16_t> cells;
    };
    // (0,0) code 10 walks right: itself 128 + 4 + 0, then code 20 at s = 1:
    // 128 + 8 + 1; (1,0) code 20: itself 256 + 8.
    const Case cases[] = {
        {"all weighted", {1, 1, 1}, {132, 137, 264}},
        {"second cell unweighted", {1, 0, 1}, {132, 137}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The grid and its list of touched cells are reset together, since each describes the
        // other. Counts left from the previous case would spoil both comparisons.
        ResetPairGrid(&grid, &touched);
        FillPairGrid(&entry.e, &grid, &touched, 0, 3, 0, 1, c.weights, steps.data());
        EXPECT_EQ(std::vector<int16_t>(touched.data, touched.data + touched.count), c.cells);
        EXPECT_EQ(grid.total, c.cells.size());
        for (int16_t cell : c.cells) EXPECT_EQ(grid.cells.data[cell], 1);
    }
    // Two rows of different segments: code 100 walks down (step k) into a
    // cell of the other segment, which is not paired.
    SmallEntry two({100, 0, 0, 100, 0, 0}, 2, {1, 2});
    ResetPairGrid(&grid, &touched);
    const int16_t ones[6] = {1, 1, 1, 1, 1, 1};
    FillPairGrid(&two.e, &grid, &touched, 0, 3, 0, 2, ones, steps.data());
    // Code 100 gives 1536 + 48 = 1584 at distance 0. Both cells raise this same index, so the
    // count is 2 although the list holds it once.
    const int16_t self = static_cast<int16_t>(kQuantisation.firstAxis[100] + kQuantisation.secondAxis[100]);
    EXPECT_EQ(std::vector<int16_t>(touched.data, touched.data + touched.count), (std::vector<int16_t>{self}));
    EXPECT_EQ(grid.cells.data[self], 2);
    EXPECT_EQ(grid.total, 2);
    FreeI16Array(&touched);
    FreePairGrid(&grid);
}

// ---- Templates ------------------------------------------------------------

MatcherConfig PlainConfig() {
    MatcherConfig c;
    const int16_t geometry[2] = {128, 8};
    // The settings match the masks that Segment makes: 192 x 96 pixels at 4 pixels a cell are 48 x
    // 24 cells. The template holds five segments, and their halved masks of 12 rows each make up
    // the 60 rows expected of the template map.
    SetupMatcherConfig(5, 0, 192, 192, 96, geometry, 128, 128, 0, &c);
    return c;
}

// A 48 x 24 segment mask: code everywhere in columns [x0, x1).
RegionRecord* Segment(uint8_t code, int x0 = 0, int x1 = 48) {
    RegionRecord* r = static_cast<RegionRecord*>(MemAlloc(sizeof(RegionRecord)));
    InitRegionRecord(r);
    EXPECT_EQ(AllocRegionMask(48, 24, 0, r), FQ_OK);
    // The mask is cleared before the columns are written, so that everything outside [x0, x1) is
    // empty.
    std::memset(r->mask.data, 0, 48 * 24);
    for (int y = 0; y < 24; y++)
        for (int x = x0; x < x1; x++) r->mask.data[y * 48 + x] = code;
    // The count has to follow the last write to the mask, because the order of the chains depends
    // on it. The default columns give 48 * 24 = 1152 cells, and columns 0 to 10 give 240.
    CountRegionCells(r);
    return r;
}

struct FeatureTemplate : ::testing::Test {
    MatcherConfig config = PlainConfig();
    SlideTemplate t;
    void SetUp() override { ASSERT_EQ(BuildSlideTemplate(1, &config, &t), FQ_OK); }
    void TearDown() override { FreeSlideTemplate(&t); }
    // The tests never free the record themselves once it has been handed to the template here.
    void Fill(int16_t i, RegionRecord* r) { ASSERT_EQ(SetNode(i, r, "s", &t), FQ_OK); }
    void Pair(int16_t a, int16_t b, int16_t dx, int16_t dy) {
        MatchHypothesis h;
        InitHypothesis(&h);
        h.pose = Pose{0, dx, dy};
        // The record only points to the local hypothesis, so the hypothesis is released after the
        // record has been added and not before.
        PairRecord r{&h, a, b};
        int16_t id = -1;
        EXPECT_EQ(AddPairRecord(&t, &r, &id), FQ_OK);
        ReleaseHypothesis(&h);
    }
};

TEST_F(FeatureTemplate, ChainsByCellsAndTheirMaps) {
    Fill(0, Segment(30, 0, 10));   // 240 cells
    Fill(1, Segment(31, 0, 10));   // 240
    Fill(2, Segment(40));          // 1152
    Fill(3, Segment(41));          // 1152
    Fill(4, Segment(50));
    Pair(0, 1, 8, 96);
    Pair(2, 3, -12, 96);
    Pair(3, 4, 20, 0);  // not vertically adjacent
    IndexEntryList list;
    // The arguments after the list are the group number copied into each entry, the largest number
    // of chains to return and a switch that leaves the key points out when it is 1.
    ASSERT_EQ(BuildChainFeatureMaps(&t, &list, 7, 2, 1), FQ_OK);
    // The chains are ordered by their filled cells: 2-3 has 2304 and comes before 0-1 with 480,
    // although 0-1 was added first. The chain index is the place in this order.
    ASSERT_EQ(list.count, 2);
    // First the chain 2-3: offsets 0, -12 shifted to 12, 0; extent 12:
    // 51 columns, 25 in the half map; segment 2 from column ((12 + 2) >> 2) >> 1 = 1.
    const IndexEntry& a = list.data[0];
    EXPECT_EQ(a.group, 7);
    EXPECT_EQ(a.chainIndex, 0);
    EXPECT_EQ(a.halfMap.rows, 24);
    // An extent of 12 pixels adds 3 cells to the 48, and 51 >> 1 = 25. Segment 2 fills columns 1
    // to 24 and segment 3, at offset 0, columns 0 to 23, which is why one corner of each half is
    // empty.
    EXPECT_EQ(a.halfMap.cols, 25);
    EXPECT_EQ(a.halfMap.data[0], 0);
    EXPECT_EQ(a.halfMap.data[1], 40);
    EXPECT_EQ(a.halfMap.data[24], 40);
    EXPECT_EQ(a.halfMap.data[12 * 25 + 0], 41);
    EXPECT_EQ(a.halfMap.data[12 * 25 + 24], 0);
    EXPECT_EQ(a.keyPoints.count, 0);
    EXPECT_EQ(a.keyPoints.data, nullptr);
    ASSERT_EQ(a.rowSegments.rows, 24);
    // The labels are segment numbers plus one, so that 0 can mark rows that belong to no segment.
    for (int r = 0; r < 24; r++) EXPECT_EQ(a.rowSegments.data[r], r < 12 ? 3 : 4) << r;
    // Then 0-1: extent 8, 50 columns; segment 1 from column 1.
    const IndexEntry& b = list.data[1];
    EXPECT_EQ(b.chainIndex, 1);
    EXPECT_EQ(b.halfMap.cols, 25);
    // Ten filled mask columns become five. Segment 0 covers columns 0 to 4 and segment 1, moved by
    // 8 pixels, columns 1 to 5, so column 6 is already empty.
    EXPECT_EQ(b.halfMap.data[0], 30);
    EXPECT_EQ(b.halfMap.data[12 * 25 + 0], 0);
    EXPECT_EQ(b.halfMap.data[12 * 25 + 1], 31);
    EXPECT_EQ(b.halfMap.data[12 * 25 + 5], 31);
    EXPECT_EQ(b.halfMap.data[12 * 25 + 6], 0);
    FreeIndexEntryList(&list);

    // With room for one chain, the larger one must be the one kept.
    ASSERT_EQ(BuildChainFeatureMaps(&t, &list, 0, 1, 1), FQ_OK);
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.data[0].halfMap.data[1], 40);
    FreeIndexEntryList(&list);
}

TEST_F(FeatureTemplate, NoAdjacentPairGivesTheFirstFilledSegment) {
    Fill(2, Segment(60));
    Fill(3, Segment(61));
    Pair(2, 3, 4, 0);
    IndexEntryList list;
    // The only pair lies side by side, with dy = 0, so it forms no chain. The result falls back to
    // segment 2 alone, with its own 12 rows and no shift.
    ASSERT_EQ(BuildChainFeatureMaps(&t, &list, 0, 2, 1), FQ_OK);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.data[0].halfMap.rows, 12);
    EXPECT_EQ(list.data[0].halfMap.cols, 24);
    EXPECT_EQ(Cells(list.data[0].halfMap), std::vector<uint8_t>(12 * 24, 60));
    EXPECT_EQ(Cells(list.data[0].rowSegments), std::vector<uint8_t>(12, 3));
    FreeIndexEntryList(&list);
    ClearSegments(&t);
    // A template without any filled segment is not an error: the call succeeds with an empty list.
    ASSERT_EQ(BuildChainFeatureMaps(&t, &list, 0, 2, 1), FQ_OK);
    EXPECT_EQ(list.count, 0);
    FreeIndexEntryList(&list);
}

// A loop in one segment: the key point is the singular point's, in the
// half map's cells.
TEST_F(FeatureTemplate, KeyPointsOfALoop) {
    RegionRecord* r = Segment(1);
    Map whirl(24, 48);
    Whirl(&whirl, 24, 12, 1);
    // The cells were counted before this copy, but the count still holds, because Whirl never
    // writes 0 and all 1152 cells stay filled.
    std::memcpy(r->mask.data, whirl.m.data, 24 * 48);
    Fill(0, r);
    IndexEntryList list;
    // The last argument is 0 here, so the key points are computed. The whirl's centre (24, 12)
    // becomes (12, 6) in the half map.
    ASSERT_EQ(BuildChainFeatureMaps(&t, &list, 0, 1, 0), FQ_OK);
    ASSERT_EQ(list.count, 1);
    const KeyPointList& k = list.data[0].keyPoints;
    ASSERT_EQ(k.count, 1);
    EXPECT_NEAR(k.data[0].x, 12, 1);
    EXPECT_NEAR(k.data[0].y, 6, 1);
    EXPECT_GE(k.data[0].weight, 8);
    FreeIndexEntryList(&list);

    IndexEntry entry{};
    ASSERT_EQ(BuildTemplateFeatureMap(&t, &entry), FQ_OK);
    // The template map reserves 12 rows for each of the five segments, filled or not, so its
    // height does not depend on how many are set. Without a pair nothing is shifted, and the width
    // stays at 48 / 2 = 24.
    EXPECT_EQ(entry.halfMap.rows, 60);
    EXPECT_EQ(entry.halfMap.cols, 24);
    ASSERT_EQ(entry.keyPoints.count, 1);
    EXPECT_NEAR(entry.keyPoints.data[0].x, 12, 1);
    FreeIndexEntry(&entry);
}

TEST_F(FeatureTemplate, TemplateMapPlacesSegmentsByPairOffsets) {
    Fill(0, Segment(70));
    Fill(1, Segment(71));
    Pair(0, 1, -8, 96);
    IndexEntry entry{};
    ASSERT_EQ(BuildTemplateFeatureMap(&t, &entry), FQ_OK);
    // Offsets 0, -8, 0, 0, 0 shifted to 8, 0, 8, 8, 8: extent 8, 50 columns.
    EXPECT_EQ(entry.halfMap.rows, 60);
    EXPECT_EQ(entry.halfMap.cols, 25);
    EXPECT_EQ(entry.halfMap.data[0], 0);
    EXPECT_EQ(entry.halfMap.data[1], 70);
    EXPECT_EQ(entry.halfMap.data[12 * 25], 71);
    // Segment 2 was never filled, so its rows are present but empty, and their label is 0.
    EXPECT_EQ(entry.halfMap.data[24 * 25 + 1], 0);
    EXPECT_EQ(entry.rowSegments.data[0], 1);
    EXPECT_EQ(entry.rowSegments.data[12], 2);
    EXPECT_EQ(entry.rowSegments.data[24], 0);
    FreeIndexEntry(&entry);
}

// ---- Allocation faults ----------------------------------------------------

void ExpectCleanLoops(support::FaultLoop loop, uint32_t least) {
    // The loop refuses allocations in turn. The lower bound on refusals matters as much as the
    // clean result: a body that returned before allocating anything would otherwise pass without
    // having tested a single failure path.
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_GE(r.refused, least) << r;
    }
}

TEST(FeatureFaults, FindSingularPointsEndsWithZero) {
    Map source(21, 25);
    Whirl(&source, 12, 10, 1);
    Map work(21, 25);
    KeyPointList points{nullptr, 0, 0};
    int16_t found = 0;
    support::FaultLoop loop;
    // Each run starts from a fresh copy of the field, so whatever an interrupted run did to its
    // map cannot influence the next one.
    loop.prep = [&] { std::memcpy(work.m.data, source.m.data, 21 * 25); };
    loop.body = [&] { return (found = FindSingularPoints(&work.m, &points)) == 1; };
    loop.check = [&](const support::FaultRun& r) {
        // The body stores its result in a variable captured by reference, and the check reads it
        // after the run. A run that met a refusal must return 0 and leave no list behind, so a
        // caller can tell from the result alone whether there is anything to free.
        EXPECT_EQ(found, r.met ? 0 : 1);
        EXPECT_EQ(points.data != nullptr, found == 1);
        FreeKeyPointList(&points);
    };
    ExpectCleanLoops(loop, 6);
}

TEST(FeatureFaults, CornerPointsAndMaps) {
    Map whirl(20, 24);
    Whirl(&whirl, 11, 9, 1);
    KeyPointList points{nullptr, 0, 0};
    FqStatus s = FQ_OK;
    for (auto corner : {OrientationCornerPoints, FoldedCornerPoints}) {
        support::FaultLoop loop;
        loop.body = [&] { return (s = corner(&whirl.m, &points)) == FQ_OK; };
        loop.check = [&](const support::FaultRun& r) {
            // A refused allocation is reported with the same status as a bad parameter, so callers
            // cannot tell the two apart.
            EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
            if (r.met) {
                EXPECT_EQ(points.data, nullptr);
            }
            FreeKeyPointList(&points);
        };
        ExpectCleanLoops(loop, 8);
    }
    ByteMap out{nullptr, 0, 0};
    support::FaultLoop loop;
    // The same loop object is used again from here on with a new body and check, both writing to
    // and reading from the shared status s.
    loop.body = [&] { return (s = CumulativeCountMap(&whirl.m, &out)) == FQ_OK; };
    loop.check = [&](const support::FaultRun& r) {
        EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
        FreeByteMap(&out);
    };
    ExpectCleanLoops(loop, 2);
    PairGrid grid;
    loop.body = [&] { return (s = CreatePairGrid(&grid)) == FQ_OK; };
    loop.check = [&](const support::FaultRun& r) {
        EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
        FreePairGrid(&grid);
    };
    ExpectCleanLoops(loop, 1);
}

TEST_F(FeatureTemplate, EveryAllocationOfTheFeatureMapsRefused) {
    RegionRecord* r = Segment(1);
    Map whirl(24, 48);
    Whirl(&whirl, 24, 12, 1);
    std::memcpy(r->mask.data, whirl.m.data, 24 * 48);
    Fill(0, r);
    Fill(1, Segment(90));
    // Segment 3 is filled but has no pair. It must not form a chain of its own, so exactly one
    // entry is expected although two are allowed.
    Fill(3, Segment(91));
    Pair(0, 1, 8, 96);
    IndexEntryList list;
    FqStatus s = FQ_OK;
    support::FaultLoop loop;
    loop.body = [&] { return (s = BuildChainFeatureMaps(&t, &list, 0, 2, 0)) == FQ_OK; };
    loop.check = [&](const support::FaultRun& r) {
        // Only a run without a refusal has a fixed result. For the others the test demands no
        // particular status, just that the list can still be freed and that the run is clean.
        if (!r.met) {
            EXPECT_EQ(s, FQ_OK);
            EXPECT_EQ(list.count, 1);
        }
        FreeIndexEntryList(&list);
    };
    ExpectCleanLoops(loop, 10);
    IndexEntry entry{};
    loop.body = [&] { return (s = BuildTemplateFeatureMap(&t, &entry)) == FQ_OK; };
    loop.check = [&](const support::FaultRun& r) {
        if (!r.met) {
            // The loop in segment 0 is the only singular point, as segments 1 and 3 are flat
            // fields.
            EXPECT_EQ(entry.keyPoints.count, 1);
        }
        FreeIndexEntry(&entry);
    };
    ExpectCleanLoops(loop, 10);
}

}  // namespace
