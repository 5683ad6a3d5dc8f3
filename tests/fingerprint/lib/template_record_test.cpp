// The template record: round trips of templates made from the synthetic
// finger and of hand-built ones, a hand-built record against its checked-in
// bytes, every hostile field refused, a flip of every byte, every
// allocation refused in turn, and the record's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixed_math.h"
#include "fq_memory.h"
#include "print_regions.h"
#include "support/fault_loop.h"
#include "template_builder.h"
#include "template_record.h"

using namespace ridgemx;
namespace pr = print_regions;
using platform::faults::Point;

namespace {

typedef std::vector<uint8_t> Bytes;

// Sensor columns, then rows. They end up in the record header at bytes 40 to 43, and the reader
// refuses a record whose values differ from the config's.
const int16_t kGeometry[2] = {128, 8};

// The stored templates' config: the swipe config of the index score's builder.
MatcherConfig SwipeConfig() {
    TemplateBuilder b;
    // The configuration is taken from a real builder instead of being set up by hand, so the round
    // trips use the node and pair capacities that the builder chooses. It is returned by value.
    CreateTemplateBuilder(5, 8, 5, 1, 192, 192, 96, kGeometry, 128, 128, 0, &b);
    return b.swipe;
}

// Without patches.
MatcherConfig PlainConfig() {
    MatcherConfig c;
    SetupMatcherConfig(5, 0, 192, 192, 96, kGeometry, 128, 128, 0, &c);
    return c;
}

// Two own segments, two other nodes, with patches.
MatcherConfig HandConfig() {
    MatcherConfig c;
    // Two segments plus two other nodes give 4 nodes, hence 4 x 3 / 2 = 6 possible edges and 6
    // pair slots. The fixed offsets in HandLayout rest on these counts.
    SetupMatcherConfig(2, 1, 192, 192, 96, kGeometry, 128, 128, 0, &c);
    return c;
}

// A pair record a-b with every field given.
FqStatus AddPair(SlideTemplate* t, int16_t a, int16_t b, Pose pose, Pose tolerance, int32_t score) {
    MatchHypothesis h;
    InitHypothesis(&h);
    h.pose = pose;
    h.tolerance = tolerance;
    h.score = score;
    // The areas and overlap depend on the node numbers, so a field stored in the wrong place shows
    // up. For the pair 0-1 they are 300, 281 and -5.
    h.firstArea = static_cast<int16_t>(300 + a);
    h.secondArea = static_cast<int16_t>(280 + b);
    h.overlap = static_cast<int16_t>(-5 - a);
    PairRecord r{&h, a, b};
    int16_t id = -1;
    const FqStatus s = AddPairRecord(t, &r, &id);
    // The record only points at this local hypothesis. It can be released here on success and
    // failure alike because the template holds its own copy, which the comparisons read later.
    ReleaseHypothesis(&h);
    // A status of FQ_OK with a negative id means that no record was placed. It becomes an error,
    // so callers need to test the status alone.
    return s != FQ_OK ? s : (id < 0 ? FQ_ERR_PARAM : FQ_OK);
}

void SetTrailer(SlideTemplate* t, const char* name, int16_t filled, int16_t swipes) {
    // Clearing first and copying one byte less than the field keeps the name terminated whatever
    // its length. The reader refuses a record whose name has no terminator.
    std::memset(t->name, 0, sizeof(t->name));
    std::strncpy(t->name, name, sizeof(t->name) - 1);
    // The size has to be the configuration's own: the reader refuses a trailer with any other
    // width or height.
    t->width = static_cast<uint16_t>(t->config->firstWidth);
    t->height = static_cast<uint16_t>(t->config->firstHeight);
    t->filledCount = filled;
    t->swipeCount = swipes;
}

// A small region: cols x rows cells, the cells of columns [x0, x1) of each
// row except `emptyRow` set to an orientation that turns along the row.
PatchedRegion* SmallPatched(uint16_t cols, uint16_t rows, int x0, int x1, int emptyRow, int turn) {
    // The caller owns the returned object until AddSegmentObject accepts it; from then on it is
    // released with the template.
    PatchedRegion* p = static_cast<PatchedRegion*>(MemAlloc(sizeof(PatchedRegion)));
    InitPatchedRegion(p);
    EXPECT_EQ(AllocRegionMask(cols, rows, 1, &p->region), FQ_OK);
    // The values run from 1 to 255 and are never 0, because 0 means an unset cell. With turn 37,
    // the cell at x = 2, y = 0 is 1 + 74 = 75. An emptyRow of -1 matches no row, so every row is
    // filled.
    for (int y = 0; y < rows; y++)
        for (int x = x0; x < x1 && y != emptyRow; x++)
            p->region.mask.data[y * cols + x] = static_cast<uint8_t>(1 + (x * turn + y * 23) % 255);
    // The record keeps the root of the squared span, so a perfect square is chosen: 49 is stored
    // as 7 and comes back as 49. The negative second value checks that the sign survives.
    p->region.spanSquared = 49;
    p->region.spanAux = -3;
    // Count and extent are derived from the mask, so these calls must follow the filling of the
    // cells. The round trip compares both values.
    CountRegionCells(&p->region);
    MeasureRegionExtent(&p->region);
    return p;
}

// The hand-built template: two segments with small masks (the first in run
// form with an empty row, the second raw), one pair, a patch record.
void BuildHand(MatcherConfig* c, SlideTemplate* t) {
    // Kind 1 is a template that can receive a stored record; ReadSlideTemplate answers
    // FQ_ERR_FORMAT for one built with kind 0.
    ASSERT_EQ(BuildSlideTemplate(1, c, t), FQ_OK);
    // The two masks are shaped to reach both storage forms. The first needs 5 x (2 + 5) + 2 = 37
    // bytes as runs against 72 raw cells. The second would need 5 x (2 + 8) = 50 bytes as runs
    // against 40 raw, so it is stored raw.
    PatchedRegion* a = SmallPatched(12, 6, 2, 7, 3, 37);
    PatchedRegion* b = SmallPatched(8, 5, 0, 8, -1, 61);
    PatchRecord& pr = a->patches;
    // This gives 410, which is stored and returned as it is. The record's own patch data is only
    // 78 bytes long, and the reader does not take its length from this field.
    pr.storedSize = 344 + 66;
    pr.patchSide = kPatchSide;
    pr.spread = 7;
    pr.capacity = 2;
    pr.count = 1;
    // A negative coordinate checks the signed byte: -9 is stored as 0xF7.
    pr.entries[0].x = -9;
    pr.entries[0].y = 4;
    pr.entries[0].blocks = 3;
    pr.entries[0].strength = 88;
    for (int k = 0; k < kDiscBytes; k++) pr.entries[0].disc[k] = static_cast<uint8_t>(k * 7 + 1);
    // The return value is the segment's index. The pair added below refers to indices 0 and 1, so
    // the order of these two calls matters.
    ASSERT_EQ(AddSegmentObject(a, t), 0);
    ASSERT_EQ(AddSegmentObject(b, t), 1);
    // The score of 70345 does not fit in 16 bits. The record keeps 70345 - 65536 = 4809, or
    // 0x12C9. The negative tolerances check that those single bytes are read back as signed.
    ASSERT_EQ(AddPair(t, 0, 1, Pose{-3, 12, 96}, Pose{-2, 10, -7}, 70000 + 345), FQ_OK);
    // These summary fields are set by hand, not measured, so they show that the record carries
    // them as given instead of working them out again.
    t->merged = 1;
    t->bestComponentSize = 2;
    t->bestComponentArea = 77;
    SetTrailer(t, "hand", 2, 3);
}

// A template of `segments` segments of a print, one below the other.
bool BuildPrint(MatcherConfig* c, uint32_t seed, int segments, SlideTemplate* t) {
    if (BuildSlideTemplate(1, c, t) != FQ_OK) return false;
    for (int k = 0; k < segments; k++) {
        // Each segment starts 96 rows below the one before, which is the configured region height.
        void* object = pr::RenderObject(c, true, seed, 0, 140 + 96 * k);
        if (object == nullptr) return false;
        // An object that did not get the expected index is released here. After a successful add
        // it belongs to the template and must not be freed separately.
        if (AddSegmentObject(object, t) != k) {
            FreeTemplateObject(c, 0, object);
            return false;
        }
    }
    // Neighbouring segments are joined in a chain, so n segments get n - 1 pairs and a single
    // segment gets none. The k << 17 lies above the 16 stored score bits: for k = 1 the score is
    // 131303 and the record keeps 231.
    for (int k = 0; k + 1 < segments; k++)
        if (AddPair(t, static_cast<int16_t>(k), static_cast<int16_t>(k + 1), Pose{int16_t(k - 1), int16_t(3 * k - 4), 96},
                    Pose{8, 10, 10}, 200 + 31 * k + (k << 17)) != FQ_OK)
            return false;
    // Must come after the segments and pairs, since it measures the graph they form.
    SummariseBestComponent(t);
    SetTrailer(t, "print", static_cast<int16_t>(segments), 2);
    return true;
}

// Writes into a roomy buffer and then cuts it to the length that RecordLength finds in the header,
// so the result is the record and nothing more. A failed write returns no bytes, and it also fails
// the running test even when the caller asks for the status.
Bytes Write(const SlideTemplate* t, uint16_t quality, FqStatus* status = nullptr) {
    Bytes out(40000);
    const FqStatus s = WriteSlideTemplate(t, quality, out.data(), static_cast<uint32_t>(out.size()));
    if (status != nullptr) *status = s;
    EXPECT_EQ(s, FQ_OK);
    out.resize(s == FQ_OK ? RecordLength(out.data(), static_cast<uint32_t>(out.size())) : 0);
    return out;
}

// The bytes alone in a block of their size: ASan sees any read past them.
struct Exact {
    // The block is exactly as long as the record, with one byte for an empty one, whereas a
    // vector's spare capacity could hide a read just past the end.
    explicit Exact(const Bytes& b) : size(uint32_t(b.size())), data(new uint8_t[b.empty() ? 1 : b.size()]) {
        std::copy(b.begin(), b.end(), data);
    }
    ~Exact() { delete[] data; }
    // Two copies would share one block and delete it twice.
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    uint32_t size;
    uint8_t* data;
};

// Builds the template anew on every call, so whatever t held must have been freed before. The
// caller frees t afterwards on success and on refusal alike. A failed build returns FQ_ERR_PARAM,
// a code that none of the refusal tests expect.
FqStatus Read(const Bytes& record, MatcherConfig* c, SlideTemplate* t, uint16_t* quality = nullptr) {
    if (BuildSlideTemplate(1, c, t) != FQ_OK) return FQ_ERR_PARAM;
    const Exact bytes(record);
    return ReadSlideTemplate(bytes.data, bytes.size, t, quality);
}

// The entries must already have been made by BuildChainFeatureMaps. This call only replaces their
// key-point lists.
FqStatus ReadKeyPoints(const Bytes& record, IndexEntryList* entries) {
    const Exact bytes(record);
    return ReadStoredKeyPoints(bytes.data, bytes.size, entries);
}

// The record is big-endian. Each byte is widened to 32 unsigned bits before the shift, because a
// byte of 0x80 or more moved up by 24 would not fit a signed int.
uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t Be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void Put32(Bytes* b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; k++) (*b)[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}
void Put16(Bytes* b, size_t at, uint16_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 1] = static_cast<uint8_t>(v);
}

// Replaces bytes [at, at + n) and keeps the total and body lengths right.
void Splice(Bytes* b, size_t at, size_t n, const Bytes& with) {
    // The body length has to be fetched before any bytes move. A change that needs several splices
    // works from the back of the record to the front, so that the offsets still to be used stay
    // valid.
    const uint32_t body = Be32(*b, 8);
    b->erase(b->begin() + at, b->begin() + at + n);
    b->insert(b->begin() + at, with.begin(), with.end());
    // The difference is signed because a splice can shrink the record: putting 1 byte in place of
    // 4 gives -3.
    const int32_t d = int32_t(with.size()) - int32_t(n);
    Put32(b, 0, uint32_t(int32_t(Be32(*b, 0)) + d));
    // Bytes 8 to 11 say where the trailer begins, so only a splice in front of the trailer moves
    // that value. Removing 4 bytes inside the trailer lowers the total alone. The index section's
    // own length is left as it was.
    if (at < body) Put32(b, 8, uint32_t(int32_t(body) + d));
}

void ExpectSameRegion(const RegionRecord& a, const RegionRecord& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // The dimensions are asserted, not just expected, because the memcmp below uses a's size on
    // b's data.
    ASSERT_EQ(a.mask.rows, b.mask.rows);
    ASSERT_EQ(a.mask.cols, b.mask.cols);
    EXPECT_EQ(0, std::memcmp(a.mask.data, b.mask.data, size_t(a.mask.rows) * a.mask.cols));
    EXPECT_EQ(a.cellCount, b.cellCount);
    EXPECT_EQ(a.scaleFlag, b.scaleFlag);
    // Only the root of the squared span is stored, so the expected value is the root squared
    // again: 49 gives 7 and then 49. A root of 0 stands for no span and reads back as -1.
    const int32_t root = IntSqrt16(a.spanSquared);
    EXPECT_EQ(root != 0 ? root * root : -1, b.spanSquared);
    // The record has 16 bits for this value, so a's copy is cut to the same width before
    // comparing.
    EXPECT_EQ(static_cast<int16_t>(a.spanAux), b.spanAux);
    EXPECT_EQ(0, std::memcmp(&a.bounds, &b.bounds, sizeof(a.bounds)));
    EXPECT_EQ(a.extent, b.extent);
}

// Every stored field of a equals b's (scores to 16 bits).
void ExpectSameTemplate(const SlideTemplate& a, const SlideTemplate& b) {
    EXPECT_EQ(a.merged, b.merged);
    EXPECT_EQ(a.bestComponentSize, b.bestComponentSize);
    EXPECT_EQ(a.bestComponentArea, b.bestComponentArea);
    EXPECT_STREQ(a.name, b.name);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.filledCount, b.filledCount);
    EXPECT_EQ(a.swipeCount, b.swipeCount);
    // The loops below use a's capacities for b's arrays as well. This works because both templates
    // are built from the same configuration.
    ASSERT_EQ(a.nodeCount, b.nodeCount);
    for (int i = 0; i < a.graph.nodes.capacity; i++) {
        const GraphNode* x = static_cast<const GraphNode*>(a.graph.nodes.data[i]);
        const GraphNode* y = static_cast<const GraphNode*>(b.graph.nodes.data[i]);
        // Empty slots count too: an entry must be present in both templates or in neither, at the
        // same position, because chains and pairs refer to entries by index.
        ASSERT_EQ(x == nullptr, y == nullptr) << "node " << i;
        if (x != nullptr) {
            EXPECT_EQ(x->firstEdge, y->firstEdge);
            EXPECT_EQ(x->lastEdge, y->lastEdge);
        }
    }
    for (int e = 0; e < a.graph.edges.capacity; e++) {
        const GraphEdge* x = static_cast<const GraphEdge*>(a.graph.edges.data[e]);
        const GraphEdge* y = static_cast<const GraphEdge*>(b.graph.edges.data[e]);
        ASSERT_EQ(x == nullptr, y == nullptr) << "edge " << e;
        if (x != nullptr) {
            // The whole edge is compared, so its ends and its links to the next edges must come
            // back under the same numbers.
            EXPECT_EQ(0, std::memcmp(x, y, sizeof(*x))) << "edge " << e;
        }
    }
    for (int i = 0; i < a.ownCount; i++) {
        const SegmentSlot* x = NodeSlot(&a, static_cast<int16_t>(i));
        const SegmentSlot* y = NodeSlot(&b, static_cast<int16_t>(i));
        ASSERT_EQ(x == nullptr, y == nullptr) << "slot " << i;
        if (x == nullptr) continue;
        EXPECT_STREQ(x->name, y->name);
        EXPECT_EQ(y->objectForm, 0u);
        ExpectSameRegion(*NodeObject(&a, static_cast<int16_t>(i)), *NodeObject(&b, static_cast<int16_t>(i)));
        // Only with patches is the slot's object a PatchedRegion. Without them it is a bare
        // RegionRecord, and this cast would read beyond it.
        if (a.config->firstHasPatches != 0) {
            const PatchRecord& p = static_cast<const PatchedRegion*>(x->object)->patches;
            const PatchRecord& q = static_cast<const PatchedRegion*>(y->object)->patches;
            EXPECT_EQ(p.storedSize, q.storedSize);
            EXPECT_EQ(p.patchSide, q.patchSide);
            EXPECT_EQ(p.spread, q.spread);
            EXPECT_EQ(p.count, q.count);
            EXPECT_EQ(p.capacity, q.capacity);
            // Only the first count entries are compared, since those after them carry no stored
            // data.
            EXPECT_EQ(0, std::memcmp(p.entries, q.entries, sizeof(PatchEntry) * size_t(p.count)));
        }
    }
    for (int e = 0; e < a.pairs.capacity; e++) {
        const PairRecord* x = static_cast<const PairRecord*>(a.pairs.data[e]);
        const PairRecord* y = static_cast<const PairRecord*>(b.pairs.data[e]);
        ASSERT_EQ(x == nullptr, y == nullptr) << "pair " << e;
        if (x == nullptr) continue;
        EXPECT_EQ(x->nodeA, y->nodeA);
        EXPECT_EQ(x->nodeB, y->nodeB);
        const MatchHypothesis &h = *x->hypothesis, &k = *y->hypothesis;
        EXPECT_EQ(0, std::memcmp(&h.pose, &k.pose, sizeof(Pose)));
        EXPECT_EQ(0, std::memcmp(&h.tolerance, &k.tolerance, sizeof(Pose)));
        // The stored score is the low 16 bits read as a signed number, so a's score is narrowed in
        // the same way.
        EXPECT_EQ(static_cast<int16_t>(h.score), k.score);
        EXPECT_EQ(h.firstArea, k.firstArea);
        EXPECT_EQ(h.secondArea, k.secondArea);
        EXPECT_EQ(h.overlap, k.overlap);
    }
}

// What a read template must hold to be used: its chains walk, its records
// match its edges, and it writes and reads again.
void ExpectUsable(SlideTemplate* t) {
    I16Array neighbours{nullptr, 0, 0}, edges{nullptr, 0, 0};
    // A node cannot have more edges than the graph has edge slots, so arrays of that size hold the
    // neighbours of any node.
    ASSERT_EQ(CreateI16Array(static_cast<int16_t>(t->graph.edges.capacity), &neighbours), FQ_OK);
    ASSERT_EQ(CreateI16Array(static_cast<int16_t>(t->graph.edges.capacity), &edges), FQ_OK);
    for (int u = 0; u < t->nodeCount; u++) {
        GetNodeNeighbours(&t->graph, static_cast<uint16_t>(u), &neighbours, &edges);
        for (int k = 0; k < edges.count; k++) {
            // An edge and its pair record share one index, so the edge number from the chain is
            // used directly to look up the pair. A chain that leads to an edge without a pair
            // fails here.
            const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[edges.data[k]]);
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(p->nodeA == u || p->nodeB == u);
            // Each neighbour must hold a segment, since matching along an edge needs the object at
            // both ends.
            EXPECT_NE(NodeSlot(t, neighbours.data[k]), nullptr);
        }
    }
    FreeI16Array(&neighbours);
    FreeI16Array(&edges);
    FqStatus s;
    // Writing and reading again shows that an accepted record did not leave values behind that the
    // writer or reader would refuse.
    const Bytes again = Write(t, 1, &s);
    ASSERT_EQ(s, FQ_OK);
    SlideTemplate u;
    EXPECT_EQ(Read(again, t->config, &u), FQ_OK);
    FreeSlideTemplate(&u);
}

// The output has 32 bytes to a line and is in the form LoadHex reads, so the text printed by a
// failed comparison has the layout of the fixture file.
std::string Hex(const Bytes& b) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < b.size(); i++) {
        std::snprintf(two, sizeof(two), "%02x", b[i]);
        out += two;
        out += (i % 32 == 31) ? "\n" : " ";
    }
    return out + "\n";
}

// Words are hexadecimal bytes, and lines beginning with # are notes. A file that cannot be opened
// gives no bytes, which then differ from the non-empty record, so a missing fixture fails the
// test.
Bytes LoadHex(const std::string& path) {
    std::ifstream in(path);
    Bytes out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) out.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
    }
    return out;
}

// Where the hand-built record's parts begin.
struct HandLayout {
    // The first offsets are constants that follow from the hand-built graph. The header is 48
    // bytes. Two filled nodes of 3 bytes and two empty ones of 1 end at 56. One filled edge of 4
    // bytes and five empty ones end at 65. The segment header of 33 bytes puts the first mask at
    // 98.
    size_t nodes = 48, edges = 56, seg0 = 65, mask0 = 98, patch0 = 0, seg1 = 0, pairs = 0, trailer = 0, index = 0;
};

HandLayout Layout(const Bytes& b) {
    HandLayout l;
    l.patch0 = l.mask0 + Be16(b, l.seg0 + 19);
    // Each segment header holds three 16-bit lengths at +19, +21 and +23, for mask, patches and
    // descriptors. The data follow in that order, so their sum leads to the next part.
    l.seg1 = l.mask0 + Be16(b, l.seg0 + 19) + Be16(b, l.seg0 + 21) + Be16(b, l.seg0 + 23);
    l.pairs = l.seg1 + 33 + Be16(b, l.seg1 + 19) + Be16(b, l.seg1 + 21) + Be16(b, l.seg1 + 23);
    // The body length in the header is also the offset of the trailer.
    l.trailer = Be32(b, 8);
    // The trailer takes 25 bytes: width and height 4, the name 17, and the two counts 4.
    l.index = l.trailer + 25;
    return l;
}

// Each test starts with a fresh hand-built template, its written record and the offsets of the
// record's parts. Tests copy the record before changing it.
class HandRecord : public ::testing::Test {
protected:
    void SetUp() override {
        // The template keeps a pointer to its configuration, so the configuration is a member here
        // and lives as long as the template does.
        config = HandConfig();
        BuildHand(&config, &hand);
        // The quality has two different bytes, so a swapped byte order would be noticed.
        record = Write(&hand, 0x1234);
        ASSERT_FALSE(record.empty());
        layout = Layout(record);
    }
    void TearDown() override { FreeSlideTemplate(&hand); }
    MatcherConfig config;
    SlideTemplate hand;
    Bytes record;
    HandLayout layout;
};

TEST_F(HandRecord, EqualsTheCheckedInBytes) {
    const Bytes fixture = LoadHex(FPLIB_FIXTURES_DIR "/hand_record.hex");
    EXPECT_EQ(record, fixture) << "written:\n" << Hex(record);
    // The header by hand.
    EXPECT_EQ(Be32(record, 0), record.size());
    EXPECT_EQ(Be32(record, 4), 404u);
    EXPECT_EQ(Be16(record, 12), 0x1234);
    const uint8_t header[] = {1, 1, 1, 2, 4, 4, 6, 6, 2, 2, 6, 6, 1, 2, 0, 77};
    // From byte 14 on: the patch settings, the segment count of 2, count and capacity for nodes
    // (4), edges (6), slots (2) and pairs (6), then the merged flag 1, the component size 2 and
    // its area 77 in two bytes.
    EXPECT_EQ(0, std::memcmp(&record[14], header, sizeof(header)));
    const uint8_t sizes[] = {0, 192, 0, 96, 1, 0, 192, 0, 96, 1, 0, 128, 0, 8, 0, 0, 0, 0};
    // These are width, height and scale flag of the first region and then of the second, the
    // sensor's 128 x 8, and four zero bytes.
    EXPECT_EQ(0, std::memcmp(&record[30], sizes, sizeof(sizes)));
    // Node 0 and 1 hold edge 0; edge 0 joins them and ends both chains.
    const uint8_t graph[] = {17, 0, 0, 17, 0, 0, 0, 0, 17, 0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    // A filled node is flag 17, first edge, last edge. A filled edge is 17, both ends in one byte,
    // then the next edge in each end's chain, where 0xFF stops the chain. A single 0 is an empty
    // entry. Together that is 8 bytes of nodes and 9 of edges.
    EXPECT_EQ(0, std::memcmp(&record[48], graph, sizeof(graph)));
    // Segment 0: run form, 6 rows of 12 cells, row 3 empty.
    EXPECT_EQ(record[layout.seg0], 1);
    EXPECT_EQ(record[layout.seg0 + 1], 0);
    EXPECT_EQ(record[layout.seg0 + 2], '0');
    // Five rows take a start, a length and 5 cells each, and the empty row takes two zeros: 37
    // bytes.
    EXPECT_EQ(Be16(record, layout.seg0 + 19), 5 * 7 + 2);
    // The patch data is a 12-byte header and one entry of 66 bytes.
    EXPECT_EQ(Be16(record, layout.seg0 + 21), 12 + 66);
    EXPECT_EQ(record[layout.seg0 + 25], 12);
    EXPECT_EQ(record[layout.seg0 + 26], 6);
    EXPECT_EQ(Be16(record, layout.seg0 + 27), 7);
    // The auxiliary span of -3 in two's complement.
    EXPECT_EQ(Be16(record, layout.seg0 + 29), 0xFFFD);
    EXPECT_EQ(record[layout.mask0], 2);
    EXPECT_EQ(record[layout.mask0 + 1], 5);
    // Three full rows of 7 bytes come before row 3, whose start and length are both 0.
    EXPECT_EQ(record[layout.mask0 + 3 * 7], 0);
    EXPECT_EQ(record[layout.mask0 + 3 * 7 + 1], 0);
    EXPECT_EQ(Be32(record, layout.patch0), 410u);
    EXPECT_EQ(Be16(record, layout.patch0 + 4), 20);
    EXPECT_EQ(Be16(record, layout.patch0 + 8), 1);
    EXPECT_EQ(record[layout.patch0 + 12], 0xF7);  // x = -9
    // Segment 1 raw: 8 x 5 cells.
    EXPECT_EQ(Be16(record, layout.seg1 + 19), 40);
    // The pair: pose, signed tolerance, score to 16 bits, nodes 0 and 1.
    const uint8_t pair[] = {1, 0xFF, 0xFD, 0, 12, 0, 96, 0xFE, 10, 0xF9, 0x12, 0xC9, 0x01, 0x2C, 0x01, 0x19, 0xFF, 0xFB, 0x01};
    // The 19 bytes are the flag 1, three 16-bit pose values, three signed tolerance bytes, the low
    // 16 bits of the score (0x12C9 = 4809), the areas 300 and 281, the overlap -5, and both nodes
    // in one byte.
    EXPECT_EQ(0, std::memcmp(&record[layout.pairs], pair, sizeof(pair)));
    // The other five of the six pair slots are empty and take one zero byte each.
    EXPECT_EQ(layout.pairs + sizeof(pair) + 5, layout.trailer);
    // The trailer and the index section.
    EXPECT_EQ(Be16(record, layout.trailer), 192);
    EXPECT_EQ(Be16(record, layout.trailer + 2), 96);
    // Five bytes are compared so that the terminator is included.
    EXPECT_EQ(0, std::memcmp(&record[layout.trailer + 4], "hand", 5));
    EXPECT_EQ(Be16(record, layout.trailer + 21), 2);
    EXPECT_EQ(Be16(record, layout.trailer + 23), 3);
    EXPECT_EQ(Be32(record, layout.index), 601u);
    // The section's length does not count its own 8 bytes of number and length.
    EXPECT_EQ(Be32(record, layout.index + 4), record.size() - layout.index - 8);
    EXPECT_EQ(record[layout.index + 8], 1);  // one chain
}

TEST_F(HandRecord, ReadsBackEveryField) {
    SlideTemplate back;
    uint16_t quality = 0;
    ASSERT_EQ(Read(record, &config, &back, &quality), FQ_OK);
    EXPECT_EQ(quality, 0x1234);
    ExpectSameTemplate(hand, back);
    // Writing the template that was read gives the same bytes again, so nothing the record stores
    // was lost or altered on the way in.
    EXPECT_EQ(Write(&back, 0x1234), record);
    ExpectUsable(&back);
    FreeSlideTemplate(&back);
}

TEST_F(HandRecord, StoredKeyPointsReplaceTheEntries) {
    SlideTemplate back;
    ASSERT_EQ(Read(record, &config, &back), FQ_OK);
    IndexEntryList written{nullptr, 0, 0}, entries{nullptr, 0, 0};
    // The last argument decides where key points come from: with 0 they are computed here, and
    // with 1 the lists stay empty so that the record can fill them.
    ASSERT_EQ(BuildChainFeatureMaps(&hand, &written, 0, 2, 0), FQ_OK);
    ASSERT_EQ(BuildChainFeatureMaps(&back, &entries, 0, 2, 1), FQ_OK);
    ASSERT_EQ(entries.count, written.count);
    // Without this, two empty lists would count as equal and the test would prove nothing.
    ASSERT_GT(written.data[0].keyPoints.count, 0);
    ASSERT_EQ(ReadKeyPoints(record, &entries), FQ_OK);
    for (int i = 0; i < entries.count; i++) {
        const KeyPointList &a = written.data[i].keyPoints, &b = entries.data[i].keyPoints;
        ASSERT_EQ(a.count, b.count);
        EXPECT_EQ(a.capacity, b.capacity);
        EXPECT_EQ(0, std::memcmp(a.data, b.data, sizeof(KeyPoint) * size_t(a.count)));
    }
    FreeIndexEntryList(&written);
    FreeIndexEntryList(&entries);
    FreeSlideTemplate(&back);
}

TEST_F(HandRecord, ConsecutiveOffsetsComeFromThePairs) {
    // The array is filled with 9 so that the zeros checked below must have been written by the
    // call.
    int16_t offsets[3] = {9, 9, 9}, count = 0;
    ConsecutiveOffsets(&hand, &count, offsets, 3);
    // There are two segments and so one step between them, taken from the pair's second pose
    // value, 12. The places with no pair behind them become 0.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(offsets[0], 12);
    EXPECT_EQ(offsets[1], 0);
    EXPECT_EQ(offsets[2], 0);
}

// One damaged record: a label for the failure message, the change made to a fresh copy, and the
// status the reader must return.
struct Hostile {
    const char* what;
    std::function<void(Bytes*, const HandLayout&)> change;
    FqStatus expected;
};

TEST_F(HandRecord, HostileFieldsAreRefused) {
    const HandLayout& l = layout;
    // The returned function outlives this call, so offset and value are captured by copy. Its
    // layout argument goes unused because the offset was already fixed when the table was built.
    auto at8 = [](size_t at, uint8_t v) { return [=](Bytes* b, const HandLayout&) { (*b)[at] = v; }; };
    auto at16 = [](size_t at, uint16_t v) { return [=](Bytes* b, const HandLayout&) { Put16(b, at, v); }; };
    auto at32 = [](size_t at, uint32_t v) { return [=](Bytes* b, const HandLayout&) { Put32(b, at, v); }; };
    const size_t n = record.size();
    // Each case alters as little as it can, so that a refusal points to the named check. Totals of
    // 0 and 76 are expected to give FQ_ERR_CRC, while the other damage gives FQ_ERR_RECORD. The
    // last two cases must still be accepted.
    const std::vector<Hostile> cases = {
        {"total 76", at32(0, 76), FQ_ERR_CRC},
        {"total 0", at32(0, 0), FQ_ERR_CRC},
        {"total past the chunk", at32(0, uint32_t(n + 1)), FQ_ERR_RECORD},
        {"total far past the chunk", at32(0, 0xFFFFFFF0u), FQ_ERR_RECORD},
        {"body past the total", at32(8, uint32_t(n + 1)), FQ_ERR_RECORD},
        {"body inside the header", at32(8, 20), FQ_ERR_RECORD},
        {"body short of the pairs", at32(8, uint32_t(l.trailer - 1)), FQ_ERR_RECORD},
        {"version 400", at32(4, 400), FQ_ERR_RECORD},
        {"version 406", at32(4, 406), FQ_ERR_RECORD},
        {"no patches", at8(14, 0), FQ_ERR_RECORD},
        {"patch scoring 2", at8(15, 2), FQ_ERR_RECORD},
        {"segment count 3", at8(17, 3), FQ_ERR_RECORD},
        {"node capacity 5", at8(19, 5), FQ_ERR_RECORD},
        {"node count above capacity", at8(19, 3), FQ_ERR_RECORD},
        {"edge capacity 7", at8(21, 7), FQ_ERR_RECORD},
        {"edge count above capacity", at8(21, 5), FQ_ERR_RECORD},
        {"slot capacity 3", at8(23, 3), FQ_ERR_RECORD},
        {"slot count above capacity", at8(23, 1), FQ_ERR_RECORD},
        {"pair capacity 7", at8(25, 7), FQ_ERR_RECORD},
        {"pair count above capacity", at8(25, 5), FQ_ERR_RECORD},
        {"first width", at16(30, 128), FQ_ERR_RECORD},
        {"first height", at16(32, 95), FQ_ERR_RECORD},
        {"scale flag", at8(34, 0), FQ_ERR_RECORD},
        {"second width", at16(35, 191), FQ_ERR_RECORD},
        {"second height", at16(37, 97), FQ_ERR_RECORD},
        {"second scale flag", at8(39, 2), FQ_ERR_RECORD},
        {"sensor columns", at16(40, 192), FQ_ERR_RECORD},
        {"sensor rows", at16(42, 16), FQ_ERR_RECORD},
        {"node flag 3", at8(l.nodes, 3), FQ_ERR_RECORD},
        {"edge flag 19", at8(l.edges, 19), FQ_ERR_RECORD},
        {"chain head past the edges", at8(l.nodes + 1, 100), FQ_ERR_RECORD},
        {"chain head on an empty edge", at8(l.nodes + 1, 5), FQ_ERR_RECORD},
        {"chain tail wrong", at8(l.nodes + 2, 3), FQ_ERR_RECORD},
        {"chain head missing", at8(l.nodes + 1, 0xFF), FQ_ERR_RECORD},
        {"chain loops", at8(l.edges + 2, 0), FQ_ERR_RECORD},
        {"edge missing from an end's chain",
         [](Bytes* b, const HandLayout& l) {
             (*b)[l.nodes + 4] = 0xFF;
             (*b)[l.nodes + 5] = 0xFF;
         },
         FQ_ERR_RECORD},
        {"chain runs on to an empty edge", at8(l.edges + 3, 4), FQ_ERR_RECORD},
        {"edge end without a node", at8(l.edges + 1, 0x02), FQ_ERR_RECORD},
        {"edge ends equal", at8(l.edges + 1, 0x00), FQ_ERR_RECORD},
        {"edge end 15", at8(l.edges + 1, 0x0F), FQ_ERR_RECORD},
        {"node without a segment", [](Bytes* b, const HandLayout& l) { Splice(b, l.nodes + 6, 1, {17, 0xFF, 0xFF}); },
         FQ_ERR_RECORD},
        {"segment flag 2", at8(l.seg0, 2), FQ_ERR_RECORD},
        {"segment form 1", at8(l.seg0 + 1, 1), FQ_ERR_RECORD},
        {"segment name unended",
         [](Bytes* b, const HandLayout& l) { std::memset(&(*b)[l.seg0 + 2], 'n', 17); }, FQ_ERR_RECORD},
        {"mask past the record", at16(l.seg0 + 19, 60000), FQ_ERR_RECORD},
        {"patches past the record", at16(l.seg0 + 21, 60000), FQ_ERR_RECORD},
        {"descriptors past the record", at16(l.seg0 + 23, 60000), FQ_ERR_RECORD},
        {"mask cut off by the record's end",
         [](Bytes* b, const HandLayout& l) {
             // The cut falls 10 cells into the second segment's 40-cell mask. Total and body
             // length are both set to the new size, so the lengths agree and only the mask itself
             // runs short.
             b->resize(l.seg1 + 33 + 10);
             Put32(b, 0, uint32_t(b->size()));
             Put32(b, 8, uint32_t(b->size()));
         },
         FQ_ERR_RECORD},
        {"mask columns 49", at8(l.seg0 + 25, 49), FQ_ERR_RECORD},
        {"mask rows 49", at8(l.seg0 + 26, 49), FQ_ERR_RECORD},
        {"mask columns 0", at8(l.seg0 + 25, 0), FQ_ERR_RECORD},
        {"run past the columns", at8(l.mask0, 8), FQ_ERR_RECORD},
        {"run past M", at16(l.seg0 + 19, 10), FQ_ERR_RECORD},
        {"span 512", at16(l.seg0 + 27, 512), FQ_ERR_RECORD},
        {"nonzero byte after the scale flag", at8(l.seg0 + 32, 1), FQ_ERR_RECORD},
        {"patch data shorter than its header", at16(l.seg0 + 21, 11), FQ_ERR_RECORD},
        {"patch entries 6", at16(l.patch0 + 8, 6), FQ_ERR_RECORD},
        {"patch entries past P", at16(l.patch0 + 8, 2), FQ_ERR_RECORD},
        {"patch count above capacity",
         [](Bytes* b, const HandLayout& l) {
             // The count keeps its value of 1 while the capacity drops to 0, so the count is too
             // large only in relation to the capacity.
             Put16(b, l.patch0 + 8, 1);
             Put16(b, l.patch0 + 10, 0);
         },
         FQ_ERR_RECORD},
        {"patch capacity 6", at16(l.patch0 + 10, 6), FQ_ERR_RECORD},
        {"patch side 19", at16(l.patch0 + 4, 19), FQ_ERR_RECORD},
        {"pair node A 4", at8(l.pairs + 18, 0x41), FQ_ERR_RECORD},
        {"pair node B 4", at8(l.pairs + 18, 0x04), FQ_ERR_RECORD},
        {"pair node A 4 alone",
         [](Bytes* b, const HandLayout& l) {
             // Bytes 1, 2, 4 and 5 are the first and last edges of nodes 0 and 1. Emptying them
             // keeps the graph consistent once its edge is gone, which leaves the pair's node
             // numbers as the only fault.
             for (size_t k : {1, 2, 4, 5}) (*b)[l.nodes + k] = 0xFF;
             (*b)[l.pairs + 18] = 0x4F;
             // This comes last because it shortens the record by 3 bytes, after which the pair
             // would no longer be at l.pairs.
             Splice(b, l.edges, 4, {0});
         },
         FQ_ERR_RECORD},
        {"pair nodes equal", at8(l.pairs + 18, 0x11), FQ_ERR_RECORD},
        {"pair node B without a segment", at8(l.pairs + 18, 0x02), FQ_ERR_RECORD},
        {"pair node B -1 beside its edge", at8(l.pairs + 18, 0x0F), FQ_ERR_RECORD},
        {"pair nodes swapped", at8(l.pairs + 18, 0x10), FQ_ERR_RECORD},
        {"pair dx the image width", at16(l.pairs + 3, 192), FQ_ERR_RECORD},
        {"pair dx minus the image width", at16(l.pairs + 3, uint16_t(-192)), FQ_ERR_RECORD},
        {"pair without its edge",
         [](Bytes* b, const HandLayout& l) {
             // The graph is made consistently empty and the pair stays intact, so the refusal can
             // only come from comparing pairs with edges.
             for (size_t k : {1, 2, 4, 5}) (*b)[l.nodes + k] = 0xFF;
             Splice(b, l.edges, 4, {0});
         },
         FQ_ERR_RECORD},
        {"edge without its pair", [](Bytes* b, const HandLayout& l) { Splice(b, l.pairs, 19, {0}); }, FQ_ERR_RECORD},
        {"trailer name unended",
         [](Bytes* b, const HandLayout& l) { std::memset(&(*b)[l.trailer + 4], 'n', 17); }, FQ_ERR_RECORD},
        {"trailer width", at16(l.trailer, 191), FQ_ERR_RECORD},
        {"trailer height", at16(l.trailer + 2, 48), FQ_ERR_RECORD},
        {"trailer cut off",
         [](Bytes* b, const HandLayout& l) {
             // Leaves 10 of the trailer's 25 bytes. The body length is still correct, as it marks
             // the trailer's beginning and not its end.
             b->resize(l.trailer + 10);
             Put32(b, 0, uint32_t(b->size()));
         },
         FQ_ERR_RECORD},
        // Kept, never used as a length.
        {"stored patch size huge", at32(l.patch0, 0xFFFFFFFFu), FQ_OK},
        {"reserved bytes", at16(44, 7), FQ_OK},
    };
    // Kept to show that the header's sizes are only compared with the configuration and never
    // copied into it, even when the record is refused part way.
    const MatcherConfig before = config;
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = record;
        c.change(&bad, l);
        SlideTemplate t;
        const FqStatus s = Read(bad, &config, &t);
        EXPECT_EQ(s, c.expected);
        EXPECT_EQ(0, std::memcmp(&before, &config, sizeof(config))) << "the config was changed";
        // A refusal must leave an empty template: segments, pairs and nodes read before the fault
        // have been taken out again. The template still has to be freed.
        if (s != FQ_OK) {
            EXPECT_EQ(FilledSegmentCount(&t), 0);
            for (int e = 0; e < t.pairs.capacity; e++) EXPECT_EQ(t.pairs.data[e], nullptr);
            for (int i = 0; i < t.graph.nodes.capacity; i++) EXPECT_EQ(t.graph.nodes.data[i], nullptr);
        }
        FreeSlideTemplate(&t);
    }
    // The chunk is shorter than the record says.
    SlideTemplate t;
    ASSERT_EQ(BuildSlideTemplate(1, &config, &t), FQ_OK);
    // One byte short of the stated total is FQ_ERR_RECORD, as is a chunk of 76 bytes. With 3 bytes
    // the total itself cannot be read, which gives FQ_ERR_CRC. A null pointer is FQ_ERR_FORMAT.
    EXPECT_EQ(ReadSlideTemplate(record.data(), uint32_t(record.size() - 1), &t, nullptr), FQ_ERR_RECORD);
    EXPECT_EQ(ReadSlideTemplate(record.data(), 76, &t, nullptr), FQ_ERR_RECORD);
    EXPECT_EQ(ReadSlideTemplate(record.data(), 3, &t, nullptr), FQ_ERR_CRC);
    EXPECT_EQ(ReadSlideTemplate(nullptr, 1000, &t, nullptr), FQ_ERR_FORMAT);
    FreeSlideTemplate(&t);
    // A live template does not receive stored ones.
    ASSERT_EQ(BuildSlideTemplate(0, &config, &t), FQ_OK);
    EXPECT_EQ(ReadSlideTemplate(record.data(), uint32_t(record.size()), &t, nullptr), FQ_ERR_FORMAT);
    FreeSlideTemplate(&t);
}

TEST_F(HandRecord, HostileIndexSectionsAreRefused) {
    SlideTemplate back;
    ASSERT_EQ(Read(record, &config, &back), FQ_OK);
    // The section starts with its number and length in 8 bytes, and the list count is at +8. The
    // first list begins at +10 with its count and capacity in 16 bits each, followed by points of
    // 4 bytes.
    const size_t list = layout.index + 10;  // the first key-point list
    ASSERT_GT(Be16(record, list), 0);
    const struct {
        const char* what;
        size_t at;
        // The width of the changed field, 1, 2 or 4 bytes, which selects the write in the loop
        // below.
        int bytes;
        uint32_t value;
        FqStatus expected;
    } cases[] = {
        {"version 401", 4, 4, 401, FQ_ERR_RECORD},
        {"version 406", 4, 4, 406, FQ_ERR_RECORD},
        {"total past the chunk", 0, 4, uint32_t(record.size() + 1), FQ_ERR_RECORD},
        {"body past the total", 8, 4, uint32_t(record.size() + 1), FQ_ERR_RECORD},
        {"length past the record", layout.index + 4, 4, uint32_t(record.size()), FQ_ERR_RECORD},
        {"more lists than entries", layout.index + 8, 1, 2, FQ_ERR_RECORD},
        {"count above capacity", list, 2, 5, FQ_ERR_RECORD},
        {"capacity 5", list + 2, 2, 5, FQ_ERR_RECORD},
        {"point outside its map", list + 4, 1, 200, FQ_ERR_RECORD},
        {"point below its map", list + 5, 1, 200, FQ_ERR_RECORD},
        {"another section", layout.index, 4, 600, FQ_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = record;
        if (c.bytes == 4) Put32(&bad, c.at, c.value);
        if (c.bytes == 2) Put16(&bad, c.at, uint16_t(c.value));
        if (c.bytes == 1) bad[c.at] = uint8_t(c.value);
        IndexEntryList entries{nullptr, 0, 0};
        // The lists start empty, so any key point found after a refusal must have come from the
        // bad record.
        ASSERT_EQ(BuildChainFeatureMaps(&back, &entries, 0, 2, 1), FQ_OK);
        EXPECT_EQ(ReadKeyPoints(bad, &entries), c.expected);
        // A refusal, or another section, leaves the entries as they were.
        for (int i = 0; i < entries.count; i++) EXPECT_EQ(entries.data[i].keyPoints.count, 0);
        FreeIndexEntryList(&entries);
    }
    // A second whole list, for an entry there is not.
    Bytes two = record;
    // A complete list with count 1, capacity 1 and one point of zeros. It is well formed, so the
    // refusal can only be due to the number of lists.
    two.insert(two.end(), {0, 1, 0, 1, 0, 0, 0, 0});
    Put32(&two, 0, uint32_t(two.size()));
    // The 8 added bytes must go into the section length as well as the total, or the length check
    // would refuse the record before the lists are looked at.
    Put32(&two, layout.index + 4, Be32(two, layout.index + 4) + 8);
    two[layout.index + 8] = 2;
    IndexEntryList entries{nullptr, 0, 0};
    ASSERT_EQ(BuildChainFeatureMaps(&back, &entries, 0, 2, 1), FQ_OK);
    ASSERT_EQ(entries.count, 1);
    EXPECT_EQ(ReadKeyPoints(two, &entries), FQ_ERR_RECORD);
    // Entry 0 also stays empty although its own list was valid: the lists are taken over all
    // together or not at all.
    EXPECT_EQ(entries.data[0].keyPoints.count, 0);
    FreeIndexEntryList(&entries);
    FreeSlideTemplate(&back);
}

TEST_F(HandRecord, EveryByteFlipped) {
    // Each byte changed in two ways: a clean refusal, or a template that
    // holds together.
    size_t accepted = 0;
    for (size_t i = 0; i < record.size(); i++) {
        // 0xFF inverts the whole byte and tends to throw values far out of range. 0x01 changes the
        // lowest bit and gives neighbouring values, which test the limits closely.
        for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x01)}) {
            Bytes bad = record;
            bad[i] ^= mask;
            SlideTemplate t;
            const FqStatus s = Read(bad, &config, &t);
            if (s == FQ_OK) {
                accepted++;
                ExpectUsable(&t);
            } else {
                // No other code will do here: a damaged record must not be reported as, for
                // example, a lack of memory.
                EXPECT_TRUE(s == FQ_ERR_RECORD || s == FQ_ERR_CRC) << "byte " << i << ": " << s;
                EXPECT_EQ(FilledSegmentCount(&t), 0);
            }
            IndexEntryList entries{nullptr, 0, 0};
            // Key points are read only into a template that was accepted. The entry list starts
            // out empty, so freeing it below is right even when it was never built.
            if (s == FQ_OK && BuildChainFeatureMaps(&t, &entries, 0, 2, 1) == FQ_OK) {
                const FqStatus k = ReadKeyPoints(bad, &entries);
                EXPECT_TRUE(k == FQ_OK || k == FQ_ERR_RECORD) << k;
            }
            FreeIndexEntryList(&entries);
            FreeSlideTemplate(&t);
            // A failed ASSERT inside ExpectUsable returns from that helper only, so the loop has
            // to stop itself or it would repeat the failure for byte after byte.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    // The masks' cells, patch discs and descriptors change nothing checked.
    EXPECT_GT(accepted, record.size() / 4);
}

TEST_F(HandRecord, PackedNodesAreReadAndFlagThreeIsRefused) {
    Bytes packed = record;
    // Both nodes in the packed form: one nibble byte {first edge 0, last 0};
    // the edge too: its ends, then {nextA, nextB} = {15, 15}.
    Splice(&packed, layout.edges, 4, {1, 0x01, 0xFF});
    // The edge, which lies behind the nodes, was replaced first. Then comes node 1 and at last
    // node 0, so each offset still holds when it is used. A packed node takes 2 bytes instead of
    // 3, the edge 3 instead of 4.
    Splice(&packed, layout.nodes + 3, 3, {1, 0x00});
    Splice(&packed, layout.nodes, 3, {1, 0x00});
    SlideTemplate back;
    ASSERT_EQ(Read(packed, &config, &back), FQ_OK);
    // The packed form is only another way of storing the same graph, so the result must equal the
    // original template.
    ExpectSameTemplate(hand, back);
    FreeSlideTemplate(&back);
    Bytes three = packed;
    // The node table still begins at the same offset after the splices, so this changes node 0's
    // flag from 1 to 3.
    three[layout.nodes] = 3;
    EXPECT_EQ(Read(three, &config, &back), FQ_ERR_RECORD);
    FreeSlideTemplate(&back);
    // Even flags are empty entries: node 3's 0 made 2 reads the same.
    Bytes even = record;
    // Nodes 0 and 1 take 3 bytes each and node 2 takes 1, which puts node 3 at +7.
    even[layout.nodes + 7] = 2;
    EXPECT_EQ(Read(even, &config, &back), FQ_OK);
    FreeSlideTemplate(&back);
}

TEST_F(HandRecord, Version403HasNoCounts) {
    Bytes old = record;
    // Removes the filled and swipe counts, the last 4 bytes of the trailer. They lie behind the
    // body, so only the total changes.
    Splice(&old, layout.trailer + 21, 4, {});
    Put32(&old, 4, 403);
    SlideTemplate back;
    ASSERT_EQ(Read(old, &config, &back), FQ_OK);
    EXPECT_STREQ(back.name, "hand");
    // With no counts in the record, the reader puts in 0 filled segments and 1 swipe.
    EXPECT_EQ(back.filledCount, 0);
    EXPECT_EQ(back.swipeCount, 1);
    IndexEntryList entries{nullptr, 0, 0};
    ASSERT_EQ(BuildChainFeatureMaps(&back, &entries, 0, 2, 1), FQ_OK);
    // The index section now begins 4 bytes earlier. Finding it shows that the trailer's length is
    // chosen by the version.
    EXPECT_EQ(ReadKeyPoints(old, &entries), FQ_OK);
    EXPECT_GT(entries.data[0].keyPoints.count, 0);
    FreeIndexEntryList(&entries);
    FreeSlideTemplate(&back);
    EXPECT_EQ(RecordLength(old.data(), uint32_t(old.size())), old.size());
    Put32(&old, 4, 406);
    EXPECT_EQ(RecordLength(old.data(), uint32_t(old.size())), 0u);
    Put32(&old, 4, 405);
    // Seven bytes end inside the version field at bytes 4 to 7, so no length can be given.
    EXPECT_EQ(RecordLength(old.data(), 7), 0u);
}

TEST_F(HandRecord, SmallBuffers) {
    // Below 116 bytes: a total of 0 and nothing else written.
    for (uint32_t size : {115u, 4u}) {
        // The fill pattern makes any byte the writer touches visible.
        Bytes out(size, 0xAA);
        EXPECT_EQ(WriteSlideTemplate(&hand, 0, out.data(), size), FQ_ERR_BUFFER_SMALL);
        EXPECT_EQ(Be32(out, 0), 0u);
        for (size_t i = 4; i < out.size(); i++) EXPECT_EQ(out[i], 0xAA);
    }
    // Fewer than 4 bytes: nothing at all.
    Bytes tiny(3, 0xAA);
    EXPECT_EQ(WriteSlideTemplate(&hand, 0, tiny.data(), 3), FQ_ERR_BUFFER_SMALL);
    EXPECT_EQ(tiny, Bytes(3, 0xAA));
    // Every size short of the record: refused, nothing past the buffer, no
    // finished record.
    for (uint32_t size = 116; size < record.size(); size++) {
        Bytes out(size, 0xAA);
        // Starts at 116, the smallest size that gets past the first check, so the writer runs out
        // of room at every possible point of the record.
        ASSERT_EQ(WriteSlideTemplate(&hand, 0, out.data(), size), FQ_ERR_BUFFER_SMALL) << size;
        // Part of the record may already be in the buffer, but its header must not make it look
        // complete.
        EXPECT_EQ(RecordLength(out.data(), size), 0u) << size;
    }
    // A buffer of exactly the record's length is enough: the writer asks for no spare room.
    Bytes exact(record.size());
    EXPECT_EQ(WriteSlideTemplate(&hand, 0x1234, exact.data(), uint32_t(exact.size())), FQ_OK);
    EXPECT_EQ(exact, record);
    EXPECT_EQ(WriteSlideTemplate(nullptr, 0, exact.data(), 1000), FQ_ERR_FORMAT);
    EXPECT_EQ(WriteSlideTemplate(&hand, 0, nullptr, 1000), FQ_ERR_FORMAT);
}

TEST_F(HandRecord, EveryAllocationOfTheReaderRefused) {
    SlideTemplate t;
    FqStatus s = FQ_OK;
    bool built = false;
    uint32_t reported = 0;
    support::FaultLoop loop;
    loop.body = [&] {
        // Reset on every run, because a failed build returns before s is set and would leave the
        // previous run's status behind.
        s = FQ_OK;
        built = BuildSlideTemplate(1, &config, &t) == FQ_OK;
        if (!built) return false;
        s = ReadSlideTemplate(record.data(), uint32_t(record.size()), &t, nullptr);
        return s == FQ_OK;
    };
    loop.check = [&](const support::FaultRun& r) {
        // The refusal was met after the build had succeeded, so it struck inside the reader, which
        // has to report it and leave the template empty.
        if (built && r.met) {
            EXPECT_EQ(s, FQ_ERR_NO_MEMORY);
            EXPECT_EQ(FilledSegmentCount(&t), 0);
            reported++;
        }
        // No refusal was met in this run, so the whole record must have been read correctly even
        // after all the failed runs before it.
        if (built && !r.met) {
            EXPECT_EQ(s, FQ_OK);
            ExpectSameTemplate(hand, t);
        }
        // Runs after every attempt, including one whose build failed, so that no memory is carried
        // over into the next run.
        FreeSlideTemplate(&t);
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
    }
    // Refusals that hit the build alone prove nothing about the reader, so a minimum number must
    // have reached it.
    EXPECT_GT(reported, 5u);
}

TEST_F(HandRecord, EveryAllocationOfTheWriterRefused) {
    Bytes out(record.size() + 64);
    FqStatus s = FQ_OK;
    uint32_t degraded = 0;
    support::FaultLoop loop;
    loop.body = [&] {
        // Refilled before each run so that a finished record from an earlier run cannot pass for
        // the result of this one.
        std::fill(out.begin(), out.end(), 0xAA);
        s = WriteSlideTemplate(&hand, 0x1234, out.data(), uint32_t(out.size()));
        return s == FQ_OK;
    };
    loop.check = [&](const support::FaultRun& r) {
        if (r.met && s == FQ_OK) {
            // The singular-point search takes a refusal for "no point" and
            // the corner points step in: only the index key points differ.
            degraded++;
            // The comparison runs through the index section's number and length, so the section
            // keeps its size even when its key points differ.
            EXPECT_TRUE(std::equal(record.begin(), record.begin() + long(layout.index) + 8, out.begin()));
            SlideTemplate back;
            EXPECT_EQ(Read(out, &config, &back), FQ_OK);
            FreeSlideTemplate(&back);
        } else if (r.met) {
            EXPECT_TRUE(s == FQ_ERR_NO_MEMORY || s == FQ_ERR_CRC) << s;
            // After a failed write the buffer must not pass for a record, although parts of it
            // have been filled.
            EXPECT_EQ(RecordLength(out.data(), uint32_t(out.size())), 0u);
        } else {
            EXPECT_EQ(s, FQ_OK);
            EXPECT_TRUE(std::equal(record.begin(), record.end(), out.begin()));
        }
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {Point::Alloc})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_GT(r.refused, 3u) << r;
    }
    // Falling back to other key points is tolerated for a few allocations only. The limit keeps
    // other lost allocations from passing unnoticed as successes.
    EXPECT_LT(degraded, 20u);
}

// ------------------------------------------------------------ generated

TEST(TemplateRecord, PrintTemplatesRoundTrip) {
    struct Case {
        const char* what;
        // Held by value in the case, and the loop takes the case by reference, because the
        // templates built from it keep a pointer to this configuration.
        MatcherConfig config;
        uint32_t seed;
        int segments;
    } cases[] = {
        {"swipe config, patches", SwipeConfig(), 21, 3},
        {"swipe config, one segment", SwipeConfig(), 22, 1},
        {"plain config", PlainConfig(), 23, 4},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlideTemplate t;
        ASSERT_TRUE(BuildPrint(&c.config, c.seed, c.segments, &t));
        const Bytes record = Write(&t, 2345);
        ASSERT_FALSE(record.empty());
        SlideTemplate back;
        uint16_t quality = 0;
        ASSERT_EQ(Read(record, &c.config, &back, &quality), FQ_OK);
        EXPECT_EQ(quality, 2345);
        ExpectSameTemplate(t, back);
        EXPECT_EQ(FilledSegmentCount(&back), c.segments);
        // Makes sure the rendered print really produced patches, as the comparison above would
        // also accept two empty patch records.
        if (c.config.firstHasPatches != 0) {
            EXPECT_GT(static_cast<const PatchedRegion*>(SegmentObject(&back, 0))->patches.count, 0);
        }
        // Written again, the same bytes.
        EXPECT_EQ(Write(&back, 2345), record);
        ExpectUsable(&back);
        // Stored in a record, the live graph's measures agree.
        SummariseBestComponent(&back);
        // The stored area was measured on the original graph. Measuring again on the one read back
        // gives the same result only if segments and edges have kept their meaning.
        EXPECT_EQ(back.bestComponentArea, t.bestComponentArea);
        FreeSlideTemplate(&back);
        FreeSlideTemplate(&t);
    }
}

TEST(TemplateRecord, FullMaskIsStoredRaw) {
    // A 48 x 48 coarse mask with every cell set: 2304 raw bytes; its
    // descriptors come from the half-sampled copy (24 x 24 cells).
    MatcherConfig c = SwipeConfig();
    SlideTemplate t;
    ASSERT_EQ(BuildSlideTemplate(1, &c, &t), FQ_OK);
    // As runs each row would take 2 + 48 bytes, 2400 in all, which is more than the 2304 raw
    // cells, so the raw form is the shorter one.
    PatchedRegion* p = SmallPatched(48, 48, 0, 48, -1, 5);
    ASSERT_EQ(AddSegmentObject(p, &t), 0);
    SetTrailer(&t, "full", 1, 1);
    const Bytes record = Write(&t, 1);
    ASSERT_FALSE(record.empty());
    // 48 header, 13 empty nodes but one (3 bytes), 78 empty edges.
    const size_t seg = 48 + 3 + 12 + 78;
    // The segment starts at 141 and its first byte is the flag of a filled slot.
    EXPECT_EQ(record[seg], 1);
    EXPECT_EQ(Be16(record, seg + 19), 2304);
    const size_t descriptors = seg + 33 + 2304 + Be16(record, seg + 21);
    // The corner points come first in the descriptors. Their list is 4 bytes of count and capacity
    // plus 4 bytes for each point, and the map of counts begins right after it.
    const size_t corners = 4 + 4 * Be16(record, descriptors);
    EXPECT_EQ(Be16(record, descriptors + corners), 12);  // counts of 24 x 24 cells: 12 x 12
    EXPECT_EQ(Be16(record, descriptors + corners + 2), 12);
    SlideTemplate back;
    ASSERT_EQ(Read(record, &c, &back), FQ_OK);
    ExpectSameTemplate(t, back);
    FreeSlideTemplate(&back);
    FreeSlideTemplate(&t);
}

TEST(TemplateRecord, MaskRuns) {
    // Row 0: cells 2..4 (a zero inside the run is kept); row 1 empty; row 2
    // one cell at the last column.
    uint8_t cells[3 * 8] = {0, 0, 5, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    // Rows come before columns here: 3 rows of 8 cells.
    ByteMap mask{cells, 3, 8};
    uint8_t buffer[64];
    ByteCursor* cursor = CreateByteCursor(buffer, sizeof(buffer));
    ASSERT_NE(cursor, nullptr);
    RecordWriter w{cursor, false};
    ASSERT_EQ(WriteMaskRuns(&w, &mask), FQ_OK);
    // Row 0 starts at column 2 and runs for 3 cells up to its last set one, so the zero between 5
    // and 7 is written too. Row 1 is a start and length of 0. Row 2 starts at 7 with the single
    // cell 9. That makes 5 + 2 + 3 = 10 bytes.
    const uint8_t expected[] = {2, 3, 5, 0, 7, 0, 0, 7, 1, 9};
    ASSERT_EQ(CursorOffset(cursor), sizeof(expected));
    EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof(expected)));
    // Starts out as all zeros, the value expected for the cells outside the runs.
    uint8_t back[3 * 8] = {};
    ByteMap read{back, 3, 8};
    RecordReader r = MakeRecordReader(buffer, sizeof(expected));
    EXPECT_EQ(ReadMaskRuns(&r, sizeof(expected), &read), FQ_OK);
    EXPECT_EQ(0, std::memcmp(cells, back, sizeof(cells)));
    // The reader never reads past its end.
    RecordReader shortReader = MakeRecordReader(buffer, sizeof(expected) - 1);
    // The stated mask length is still 10 while the reader holds 9 bytes, so the reader's own end
    // must stop it and not the length it was given.
    EXPECT_EQ(ReadMaskRuns(&shortReader, sizeof(expected), &read), FQ_ERR_RECORD);
    // A writer out of room stops: nothing past its buffer.
    uint8_t small[5] = {};
    // Row 0 fills these 5 bytes exactly, so the writer runs out of room at row 1.
    ByteCursor* tight = CreateByteCursor(small, sizeof(small));
    RecordWriter t{tight, false};
    WriteMaskRuns(&t, &mask);
    // The writer remembers that something did not fit, which lets a caller write several parts and
    // test the flag afterwards.
    EXPECT_TRUE(t.full);
    EXPECT_LE(CursorOffset(tight), sizeof(small));
    FreeByteCursor(tight);
    FreeByteCursor(cursor);
}

TEST(TemplateRecord, KeyPointListsAndMaps) {
    uint8_t buffer[64];
    ByteCursor* cursor = CreateByteCursor(buffer, sizeof(buffer));
    RecordWriter w{cursor, false};
    KeyPointList list;
    ASSERT_EQ(CreateKeyPointList(3, &list), FQ_OK);
    list.data[0] = KeyPoint{4, 5, -2};
    // x and y take one unsigned byte each, so 250 must not come back negative. The weight has 16
    // signed bits: 300 is stored as 1, 44 and -2 as 0xFF, 0xFE.
    list.data[1] = KeyPoint{250, 1, 300};
    list.count = 2;
    ASSERT_EQ(WriteKeyPointList(&w, &list), FQ_OK);
    uint8_t cells[6] = {1, 2, 3, 4, 5, 6};
    ByteMap map{cells, 2, 3};
    ASSERT_EQ(WriteByteMap(&w, &map), FQ_OK);
    // The list is 4 bytes of count and capacity and two points of 4 bytes. The capacity of 3 is
    // kept although only 2 points are stored. The map follows with its rows, columns and 6 cells,
    // which brings the total to 22.
    const uint8_t expected[] = {0, 2, 0, 3, 4, 5, 0xFF, 0xFE, 250, 1, 1, 44, 0, 2, 0, 3, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(CursorOffset(cursor), sizeof(expected));
    EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof(expected)));
    RecordReader r = MakeRecordReader(buffer, sizeof(expected));
    KeyPointList back;
    ASSERT_EQ(ReadKeyPointList(&r, &back), FQ_OK);
    EXPECT_EQ(back.count, 2);
    EXPECT_EQ(back.capacity, 3);
    EXPECT_EQ(back.data[0].weight, -2);
    EXPECT_EQ(back.data[1].x, 250);
    FreeKeyPointList(&back);
    // A list cut short is refused before anything is made.
    RecordReader cut = MakeRecordReader(buffer, 10);
    // Ten bytes hold the count, the capacity and one and a half points, so the promised two points
    // cannot be there.
    EXPECT_EQ(ReadKeyPointList(&cut, &back), FQ_ERR_RECORD);
    EXPECT_EQ(back.data, nullptr);
    // A refused allocation is -125.
    support::FaultLoop loop;
    FqStatus s = FQ_OK;
    loop.body = [&] {
        // A new reader for each run, because the last one has already moved through the buffer.
        RecordReader again = MakeRecordReader(buffer, sizeof(expected));
        s = ReadKeyPointList(&again, &back);
        return s == FQ_OK;
    };
    loop.check = [&](const support::FaultRun& run) {
        EXPECT_EQ(s, run.met ? FQ_ERR_NO_MEMORY : FQ_OK);
        FreeKeyPointList(&back);
    };
    const support::FaultLoopResult result = support::RunFaultLoop(loop);
    EXPECT_TRUE(result.Clean()) << result;
    // Exactly one refusal was met, so reading a list takes a single allocation.
    EXPECT_EQ(result.refused, 1u);
    // Out of room: nothing written past the buffer.
    uint8_t small[6];
    ByteCursor* tight = CreateByteCursor(small, sizeof(small));
    RecordWriter t{tight, false};
    // Six bytes hold the count and capacity and only half of the first point.
    EXPECT_EQ(WriteKeyPointList(&t, &list), FQ_ERR_BUFFER_SMALL);
    EXPECT_LE(CursorOffset(tight), sizeof(small));
    FreeByteCursor(tight);
    FreeKeyPointList(&list);
    FreeByteCursor(cursor);
}

}  // namespace
