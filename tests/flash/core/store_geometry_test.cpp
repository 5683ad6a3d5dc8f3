// Tree geometry from the chunk sizes, the shape of a size, and the node count
// of a tree.
#include <gtest/gtest.h>

#include "object_store.h"
#include "platform/platform.h"
#include "store_internal.h"

namespace {

// One row gives two chunk sizes and the geometry they must yield. In every row entries is split /
// 16, because half of a node's 8-byte entries are primary and half overflow: a 1024-byte node has
// 64 of each, overflow starts at byte 512 and the highest slot is 127. maxPlainObject is 64 bits
// wide because two rows expect 2^32, one more than a DWORD holds.
struct GeometryCase {
    WORD plain, split;
    WORD entries, overflowOffset, highestSlot;
    BYTE log2Entries, maxDepth;
    unsigned long long maxPlainObject;
};

class GeometryTable : public ::testing::TestWithParam<GeometryCase> {
protected:
    void SetUp() override { platform::Reset(); }
};

TEST_P(GeometryTable, FollowsFromTheChunkSizes) {
    const GeometryCase& c = GetParam();
    StoreGeometry g;
    // Fatal on failure, since every check below reads what this call fills in.
    ASSERT_EQ(ComputeTreeGeometry(&g, c.plain, c.split), STATUS_SUCCESS);
    EXPECT_EQ(g.plainChunk, c.plain);
    EXPECT_EQ(g.splitChunk, c.split);
    EXPECT_EQ(g.entriesPerNode, c.entries);
    EXPECT_EQ(g.overflowSlots, c.entries);
    EXPECT_EQ(g.overflowOffset, c.overflowOffset);
    EXPECT_EQ(g.highestSlot, c.highestSlot);
    EXPECT_EQ(g.log2Entries, c.log2Entries);
    EXPECT_EQ(g.maxDepth, c.maxDepth);
    // The limit is entries^maxDepth * plain, so the 1024/512 row gives 32^4 * 1024 = 2^30. Data
    // chunks count at their plain size even when nodes are split.
    EXPECT_EQ(MaxObjectSize(&g, 1), c.maxPlainObject);
}

// In each row maxDepth is the largest L for which entries^L * plain stays within 2^32. For
// 4096/2048, 128^2 * 4096 is 2^26 and a third level would reach 2^33, so the depth is 2.
INSTANTIATE_TEST_SUITE_P(Media, GeometryTable,
                         ::testing::Values(
                             // F = 1024 without a split layout, and with one.
                             GeometryCase{1024, 1024, 64, 512, 127, 6, 3, 1ull << 28},
                             GeometryCase{1024, 512, 32, 256, 63, 5, 4, 1ull << 30},
                             // E^L * C reaches 2^32: more than a u32 size can say.
                             GeometryCase{2048, 2048, 128, 1024, 255, 7, 3, 1ull << 32},
                             GeometryCase{4096, 2048, 128, 1024, 255, 7, 2, 1ull << 26},
                             GeometryCase{32768, 32768, 2048, 16384, 4095, 11, 1, 1ull << 26},
                             // The smallest node that still branches.
                             GeometryCase{32, 32, 2, 16, 3, 1, 27, 1ull << 32}),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) {
                             return "Plain" + std::to_string(info.param.plain) + "Split" +
                                    std::to_string(info.param.split);
                         });

// Both sizes must be powers of two, split may not exceed plain, and a node needs at least two
// primary entries: 16 / 16 leaves one, which could never branch.
TEST(Geometry, RefusesChunksTheTreeCannotUse) {
    StoreGeometry g;
    EXPECT_EQ(ComputeTreeGeometry(&g, 1000, 1000), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ComputeTreeGeometry(&g, 3072, 1536), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ComputeTreeGeometry(&g, 1024, 2048), STATUS_INVALID_ARGUMENT);  // split above plain
    EXPECT_EQ(ComputeTreeGeometry(&g, 16, 16), STATUS_INVALID_ARGUMENT);      // one entry per node
    EXPECT_EQ(ComputeTreeGeometry(&g, 0, 0), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ComputeTreeGeometry(nullptr, 1024, 1024), STATUS_INVALID_ARGUMENT);
}

// 255 is the answer for anything that is not a power of two, zero included; real results end at
// 31.
TEST(Geometry, Log2Exact) {
    EXPECT_EQ(Log2Exact(1024), 10);
    EXPECT_EQ(Log2Exact(1000), 255);
    EXPECT_EQ(Log2Exact(0), 255);
    EXPECT_EQ(Log2Exact(1), 0);
    EXPECT_EQ(Log2Exact(0x80000000u), 31);
    EXPECT_EQ(Log2Exact(0xFFFFFFFFu), 255);
    EXPECT_EQ(Log2Exact(3), 255);
}

// Size 0 is expected to look like one full chunk at depth 0, so lastChunkBytes is never 0 in the
// table.
struct ShapeCase {
    DWORD size;
    DWORD lastChunkBytes;
    BYTE depth;
};

class ShapeTable : public ::testing::TestWithParam<ShapeCase> {
protected:
    void SetUp() override {
        platform::Reset();
        // The shape depends on the chunk sizes alone, so a computed geometry in a bare context is
        // enough and no medium is mounted.
        ASSERT_EQ(ComputeTreeGeometry(&ctx_.store.geometry, 1024, 1024), STATUS_SUCCESS);
    }
    VolumeContext ctx_{};
};

// C = 1024, E = 64.
TEST_P(ShapeTable, LastChunkAndDepth) {
    const ShapeCase& c = GetParam();
    DWORD last = 0;
    // A value no row expects, so a depth of 0 passes only if the call wrote it.
    BYTE depth = 0xEE;
    ASSERT_EQ(GetTreeShape(&ctx_, &last, &depth, c.size, 1), STATUS_SUCCESS);
    EXPECT_EQ(last, c.lastChunkBytes);
    EXPECT_EQ(depth, c.depth);
    // Either output may be null.
    EXPECT_EQ(GetTreeShape(&ctx_, nullptr, nullptr, c.size, 1), STATUS_SUCCESS);
}

// Rows sit on both sides of each step: 64 chunks fit under one node, one byte more needs a second
// level. Sizes above 2^28 still report depth 4, although maxDepth is 3 for this geometry.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ShapeTable,
    ::testing::Values(ShapeCase{0, 1024, 0}, ShapeCase{1, 1, 0}, ShapeCase{1023, 1023, 0},
                      ShapeCase{1024, 1024, 0}, ShapeCase{1025, 1, 1}, ShapeCase{2048, 1024, 1},
                      ShapeCase{64 * 1024, 1024, 1}, ShapeCase{64 * 1024 + 1, 1, 2},
                      ShapeCase{64 * 64 * 1024, 1024, 2}, ShapeCase{64 * 64 * 1024 + 1, 1, 3},
                      ShapeCase{1u << 28, 1024, 3}, ShapeCase{(1u << 28) + 1, 1, 4},
                      ShapeCase{0xFFFFFFFFu, 1023, 4}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) {
        return "Size" + std::to_string(info.param.size);
    });

TEST(Geometry, ShapeOfASplitObject) {
    VolumeContext ctx{};
    ASSERT_EQ(ComputeTreeGeometry(&ctx.store.geometry, 1024, 512), STATUS_SUCCESS);
    DWORD last = 0;
    BYTE depth = 0;
    // 32 * 512 + 1 bytes make 33 chunks, one more than a 32-entry node holds, hence depth 2 with
    // one byte in the last chunk.
    ASSERT_EQ(GetTreeShape(&ctx, &last, &depth, 32 * 512 + 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(depth, 2);
    // The same size in plain chunks of 1024 under nodes of 32 entries.
    ASSERT_EQ(GetTreeShape(&ctx, &last, &depth, 32 * 1024 + 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(last, 1u);
    EXPECT_EQ(depth, 2);
}

// A context whose geometry was never computed is refused, as is a null one.
TEST(Geometry, ShapeNeedsAnOpenStore) {
    VolumeContext ctx{};
    DWORD last = 0;
    EXPECT_EQ(GetTreeShape(&ctx, &last, nullptr, 10, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(GetTreeShape(nullptr, &last, nullptr, 10, 1), STATUS_INVALID_ARGUMENT);
}

// A lone chunk is its own root and needs no node. Otherwise each level rounds up: 4097 chunks take
// 65 nodes, then 2 above them, then the root, 68 in all.
TEST(Geometry, CountIndexNodes) {
    StoreGeometry g;
    ASSERT_EQ(ComputeTreeGeometry(&g, 1024, 1024), STATUS_SUCCESS);
    const struct {
        DWORD chunks, nodes;
    } cases[] = {{0, 0},   {1, 0},   {2, 1},     {64, 1},   {65, 3},
                 {128, 3}, {129, 4}, {4096, 65}, {4097, 68}};
    for (const auto& c : cases) EXPECT_EQ(CountIndexNodes(&g, c.chunks), c.nodes) << c.chunks;
}

}  // namespace
