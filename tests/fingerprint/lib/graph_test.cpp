// The graph: its case table, the refusals that keep edges and chains whole,
// the room checks of the walks, and random sequences of changes against a
// plain adjacency model.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "array_builders.h"
#include "platform/memory.h"
#include "ptr_array.h"

using namespace ridgemx;
using fplib_test::Owned16;

namespace {

// The case graph: 4 nodes, edges 0:{0,1} and 1:{1,2}.
struct SmallGraph : ::testing::Test {
    Graph g;
    // Heap count from before the graph is built. TearDown compares it after FreeGraph, so whatever
    // a test body allocates must be released inside that body.
    size_t live = 0;
    void SetUp() override {
        live = platform::memory::LiveAllocations();
        ASSERT_EQ(CreateGraph(4, &g), FQ_OK);
        for (uint16_t i = 0; i < 4; i++) ASSERT_EQ(AddGraphNode(i, &g), FQ_OK);
        ASSERT_EQ(AddGraphEdge(0, 0, 1, &g), FQ_OK);
        ASSERT_EQ(AddGraphEdge(1, 1, 2, &g), FQ_OK);
    }
    void TearDown() override {
        FreeGraph(&g);
        EXPECT_EQ(platform::memory::LiveAllocations(), live);
    }
};

TEST_F(SmallGraph, CaseTable) {
    EXPECT_EQ(g.nodes.count, 4);
    // CreateGraph lays out one edge slot for each unordered pair of nodes, 4 * 3 / 2 = 6, before
    // any edge is added.
    EXPECT_EQ(g.edges.count, 6);
    Owned16 out({}, 4);
    // From 2 the walk crosses edge 1 to node 1 and edge 0 to node 0. The result includes the start
    // and comes in ascending node order, not in the order visited.
    ASSERT_EQ(ListReachableNodes(&g, 2, &out.a), FQ_OK);
    EXPECT_EQ(out.Values(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(CountComponents(&g), 2);
    Owned16 sizes({}, 4), labels({}, 4);
    // labels is indexed by node and sizes by label. Components are numbered by their lowest node:
    // {0, 1, 2} is component 0 with 3 nodes, the lone node 3 is component 1.
    ASSERT_EQ(LabelComponents(&g, &sizes.a, &labels.a), FQ_OK);
    EXPECT_EQ(labels.Values(), (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(sizes.Values(), (std::vector<int>{3, 1}));
    EXPECT_EQ(AreNodesConnected(&g, 0, 2), 1);
    EXPECT_EQ(AreNodesConnected(&g, 0, 3), 0);
    // Edge 1 was added as (1, 2) and is found as (2, 1), so direction does not matter. Nodes 0 and
    // 2 are connected through 1 but share no edge, hence the -1 next.
    EXPECT_EQ(FindGraphEdge(&g, 2, 1), 1);
    EXPECT_EQ(FindGraphEdge(&g, 0, 2), -1);
    EXPECT_EQ(IsNodeIsolated(3, &g), 1);
    EXPECT_EQ(IsNodeIsolated(0xFFFF, &g), 1);
    EXPECT_EQ(IsNodeIsolated(1, &g), 0);

    // Both edges have node 1 as an end, so its deletion must empty both edge slots and unhook them
    // from the chains of 0 and 2.
    DeleteGraphNode(1, &g);
    EXPECT_EQ(IsNodeIsolated(0, &g), 1);
    EXPECT_EQ(IsNodeIsolated(2, &g), 1);
    EXPECT_EQ(g.edges.data[0], nullptr);
    EXPECT_EQ(g.edges.data[1], nullptr);
    EXPECT_EQ(g.nodes.data[1], nullptr);
}

TEST_F(SmallGraph, AddEdgeRefusals) {
    struct Case {
        uint16_t edge, a, b;
        FqStatus status;
    } cases[] = {
        {2, 0, 0xFFFF, FQ_ERR_BAD_NODE},  // no node
        {2, 0xFFFF, 3, FQ_ERR_BAD_NODE},
        {6, 0, 3, FQ_ERR_PARAM},          // slot outside the table
        {0xFFFF, 0, 3, FQ_ERR_PARAM},
        {1, 0, 3, FQ_ERR_PARAM},          // slot taken
        {2, 0, 7, FQ_ERR_BAD_NODE},       // node outside the table
        {2, 3, 3, FQ_ERR_PARAM},          // a node to itself
    };
    for (const Case& c : cases) {
        size_t before = platform::memory::LiveAllocations();
        EXPECT_EQ(AddGraphEdge(c.edge, c.a, c.b, &g), c.status) << c.edge << " " << c.a << " " << c.b;
        EXPECT_EQ(platform::memory::LiveAllocations(), before);
    }
    // The row aimed at slot 1 must not have replaced its record. Slot 2 was named by four refused
    // rows and has to be empty still.
    GraphEdge* kept = static_cast<GraphEdge*>(g.edges.data[1]);
    EXPECT_EQ(kept->nodeA, 1);
    EXPECT_EQ(kept->nodeB, 2);
    EXPECT_EQ(g.edges.data[2], nullptr);
    DeleteGraphNode(3, &g);
    EXPECT_EQ(AddGraphEdge(2, 0, 3, &g), FQ_ERR_BAD_NODE);  // a deleted node
    EXPECT_EQ(g.edges.data[2], nullptr);
}

// Walks write no more than the room the caller gave.
TEST_F(SmallGraph, WalksCheckTheirRoom) {
    ASSERT_EQ(AddGraphEdge(2, 1, 3, &g), FQ_OK);
    Owned16 n1({}, 2), e1({}, 2);
    GetNodeNeighbours(&g, 1, &n1.a, &e1.a);  // degree 3, room 2
    EXPECT_EQ(n1.Values(), (std::vector<int>{0, 2}));
    EXPECT_EQ(e1.Values(), (std::vector<int>{0, 1}));
    Owned16 n3({}, 3), e3({}, 3);
    GetNodeNeighbours(&g, 1, &n3.a, &e3.a);
    EXPECT_EQ(n3.Values(), (std::vector<int>{0, 2, 3}));

    Owned16 reach({}, 3);
    // All four nodes are reachable from 0, so three places are too few. The list is full when the
    // refusal comes back, so a caller must go by the status and not by the count.
    EXPECT_EQ(ListReachableNodes(&g, 0, &reach.a), FQ_ERR_PARAM);
    EXPECT_EQ(reach.a.count, 3);
    DeleteGraphEdge(2, &g);
    Owned16 sizes({}, 1), labels({}, 4);
    EXPECT_EQ(LabelComponents(&g, &sizes.a, &labels.a), FQ_ERR_PARAM);
    EXPECT_EQ(sizes.a.count, 1);
    Owned16 sizes2({}, 2), shortLabels({}, 3);
    EXPECT_EQ(LabelComponents(&g, &sizes2.a, &shortLabels.a), FQ_ERR_PARAM);
    Owned16 roots({}, 1);
    EXPECT_EQ(ListComponentRoots(&g, &roots.a), FQ_ERR_PARAM);
    EXPECT_EQ(roots.Values(), (std::vector<int>{0}));
}

TEST_F(SmallGraph, MergeAndRetargetRefusals) {
    // Onto an occupied slot, from a missing node, or to outside the table.
    EXPECT_EQ(MergeGraphNode(0, 3, &g), FQ_ERR_PARAM);
    EXPECT_EQ(MergeGraphNode(0, 0, &g), FQ_ERR_PARAM);
    EXPECT_EQ(MergeGraphNode(0, 4, &g), FQ_ERR_BAD_NODE);
    EXPECT_EQ(RetargetNodeEdges(1, 0xFFFF, &g), FQ_ERR_BAD_NODE);
    DeleteGraphNode(3, &g);
    // Target 0 is occupied as well, yet the status is FQ_ERR_BAD_NODE: a missing source takes
    // precedence over a taken target. The random test below expects the same order.
    EXPECT_EQ(MergeGraphNode(3, 0, &g), FQ_ERR_BAD_NODE);
    EXPECT_EQ(static_cast<GraphEdge*>(g.edges.data[0])->nodeA, 0);
    EXPECT_EQ(static_cast<GraphEdge*>(g.edges.data[1])->nodeA, 1);
    // A merge moves node 1's record and chain to 3.
    ASSERT_EQ(MergeGraphNode(1, 3, &g), FQ_OK);
    EXPECT_EQ(g.nodes.data[1], nullptr);
    EXPECT_EQ(static_cast<GraphEdge*>(g.edges.data[0])->nodeB, 3);
    EXPECT_EQ(static_cast<GraphEdge*>(g.edges.data[1])->nodeA, 3);
    Owned16 n({}, 4), e({}, 4);
    // The chain keeps its order across the merge: edge 0 gives neighbour 0, then edge 1 gives
    // neighbour 2.
    GetNodeNeighbours(&g, 3, &n.a, &e.a);
    EXPECT_EQ(n.Values(), (std::vector<int>{0, 2}));
}

TEST(Graph, CreateLimits) {
    size_t live = platform::memory::LiveAllocations();
    Graph g;
    // 363 nodes would give 65703 edge slots, 167 once cut to 16 bits.
    for (uint16_t n : {257, 363, 1000}) {
        EXPECT_EQ(CreateGraph(n, &g), FQ_ERR_PARAM) << n;
        // g had no initial values, so the refusal itself has to null the pointers and zero the
        // count for the FreeGraph call below to be valid.
        EXPECT_EQ(g.nodes.data, nullptr);
        EXPECT_EQ(g.edges.data, nullptr);
        EXPECT_EQ(g.nodes.count, 0);
        FreeGraph(&g);
    }
    // The largest size accepted: 256 * 255 / 2 = 32640 slots stay below 32767, the top of a signed
    // 16-bit number, while 257 nodes would need 32896.
    ASSERT_EQ(CreateGraph(256, &g), FQ_OK);
    EXPECT_EQ(g.nodes.count, 256);
    EXPECT_EQ(g.edges.count, 32640);
    FreeGraph(&g);
    ASSERT_EQ(CreateGraph(0, &g), FQ_OK);
    EXPECT_EQ(CountComponents(&g), 0);
    FreeGraph(&g);
    EXPECT_EQ(platform::memory::LiveAllocations(), live);
}

// The plain model: which nodes exist, each edge slot's ends, and each node's
// edges in chain order.
struct Model {
    int n;
    std::vector<bool> nodes;
    // Keyed by edge slot. The map iterates in ascending slot order, and the lookup check at the
    // end of the random test relies on that.
    std::map<int, std::pair<int, int>> edges;
    std::vector<std::vector<int>> chains;

    explicit Model(int count) : n(count), nodes(count, false), chains(count) {}

    // Precondition: e is in u's chain, because erasing at end() is undefined. Callers read u from
    // the edge's own entry, so they must unlink both ends before they erase that entry. An edge
    // occurs once per chain, as equal ends are refused.
    void Unlink(int u, int e) {
        auto& c = chains[u];
        c.erase(std::find(c.begin(), c.end(), e));
    }

    std::vector<int> Reach(int start) const {
        std::vector<int> mark(n, 0), stack{start};
        mark[start] = 1;
        while (!stack.empty()) {
            int u = stack.back();
            stack.pop_back();
            for (auto& [e, ends] : edges) {
                int v = ends.first == u ? ends.second : (ends.second == u ? ends.first : -1);
                // A node is marked when it is pushed, not when it is popped, so it enters the
                // stack once and cycles come to an end.
                if (v >= 0 && !mark[v]) mark[v] = 1, stack.push_back(v);
            }
        }
        std::vector<int> out;
        for (int i = 0; i < n; i++)
            if (mark[i]) out.push_back(i);
        return out;
    }
};

void ExpectGraphEqualsModel(const Graph& g, const Model& m) {
    // Fatal on a mismatch, because the loops below dereference the node and edge records the model
    // says are present.
    for (int u = 0; u < m.n; u++) ASSERT_EQ(g.nodes.data[u] != nullptr, m.nodes[u]) << "node " << u;
    for (int e = 0; e < g.edges.count; e++) {
        auto it = m.edges.find(e);
        const GraphEdge* edge = static_cast<const GraphEdge*>(g.edges.data[e]);
        ASSERT_EQ(edge != nullptr, it != m.edges.end()) << "edge " << e;
        if (edge == nullptr) continue;
        EXPECT_EQ(edge->nodeA, it->second.first);
        EXPECT_EQ(edge->nodeB, it->second.second);
    }
    // Each chain: head, the links in order, the tail, and the end mark.
    for (int u = 0; u < m.n; u++) {
        if (!m.nodes[u]) continue;
        const GraphNode* node = static_cast<const GraphNode*>(g.nodes.data[u]);
        std::vector<int> walked;
        // The cast turns a head of -1 into 0xFFFF, the same end mark that the links use, so an
        // empty chain skips the loop.
        uint16_t e = static_cast<uint16_t>(node->firstEdge);
        // A chain cannot be longer than the number of edges. If the links form a cycle, the walk
        // stops one entry past that number and the comparison below fails instead of looping
        // forever.
        while (e != 0xFFFF && walked.size() <= m.edges.size()) {
            walked.push_back(e);
            const GraphEdge* edge = static_cast<const GraphEdge*>(g.edges.data[e]);
            ASSERT_NE(edge, nullptr);
            ASSERT_TRUE(edge->nodeA == u || edge->nodeB == u) << "edge " << e << " in chain of " << u;
            // An edge lies in two chains, so the link to follow depends on which end u is. For an
            // edge {4, 7}, the chain of 7 goes on through nextB.
            e = edge->nodeA == u ? edge->nextA : edge->nextB;
        }
        EXPECT_EQ(walked, m.chains[u]) << "chain of " << u;
        EXPECT_EQ(node->lastEdge, walked.empty() ? -1 : walked.back()) << "tail of " << u;
        EXPECT_EQ(IsNodeIsolated(static_cast<uint16_t>(u), &g), walked.empty() ? 1 : 0);
    }
    // Components, roots and reachability.
    std::vector<int> labels(m.n, -1), sizes, roots;
    // The ascending scan meets each component first at its lowest node, which becomes the root.
    // With nodes 0, 1, 2, 4 of 5 and an edge {1, 4}, labels are {0, 1, 2, -1, 1}, sizes {1, 2, 1}
    // and roots {0, 1, 2}.
    for (int u = 0; u < m.n; u++) {
        if (!m.nodes[u] || labels[u] != -1) continue;
        std::vector<int> r = m.Reach(u);
        for (int v : r) labels[v] = static_cast<int>(sizes.size());
        sizes.push_back(static_cast<int>(r.size()));
        roots.push_back(u);
    }
    Owned16 gs({}, m.n), gl({}, m.n), gr({}, m.n);
    ASSERT_EQ(LabelComponents(&g, &gs.a, &gl.a), FQ_OK);
    EXPECT_EQ(gl.Values(), labels);
    EXPECT_EQ(gs.Values(), sizes);
    ASSERT_EQ(ListComponentRoots(&g, &gr.a), FQ_OK);
    EXPECT_EQ(gr.Values(), roots);
    EXPECT_EQ(CountComponents(&g), static_cast<int>(roots.size()));
    for (int u = 0; u < m.n; u++) {
        if (!m.nodes[u]) continue;
        Owned16 out({}, m.n);
        ASSERT_EQ(ListReachableNodes(&g, static_cast<uint16_t>(u), &out.a), FQ_OK);
        EXPECT_EQ(out.Values(), m.Reach(u));
    }
}

TEST(Graph, RandomChangesEqualTheAdjacencyModel) {
    const int kNodes = 10;
    for (uint32_t seed = 1; seed <= 24; seed++) {
        SCOPED_TRACE(seed);
        size_t live = platform::memory::LiveAllocations();
        std::mt19937 rng(seed);
        // Takes the raw generator output modulo n instead of a library distribution, so a seed
        // gives the same sequence with any standard library. n must be positive.
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
        Graph g;
        ASSERT_EQ(CreateGraph(kNodes, &g), FQ_OK);
        Model m(kNodes);
        const int slots = g.edges.count;
        for (int step = 0; step < 200; step++) {
            int op = pick(10), u = pick(kNodes), v = pick(kNodes), e = pick(slots);
            if (op <= 1) {
                ASSERT_EQ(AddGraphNode(static_cast<uint16_t>(u), &g), FQ_OK);
                m.nodes[u] = true;
            } else if (op <= 5) {
                // The order of these tests is part of what is checked. A taken slot wins over a
                // missing node, and a missing node wins over equal ends: joining absent node 3 to
                // itself in a free slot gives FQ_ERR_BAD_NODE.
                FqStatus expect = FQ_OK;
                if (m.edges.count(e)) expect = FQ_ERR_PARAM;
                else if (!m.nodes[u] || !m.nodes[v]) expect = FQ_ERR_BAD_NODE;
                else if (u == v) expect = FQ_ERR_PARAM;
                ASSERT_EQ(AddGraphEdge(static_cast<uint16_t>(e), static_cast<uint16_t>(u), static_cast<uint16_t>(v), &g),
                          expect);
                if (expect == FQ_OK) {
                    m.edges[e] = {u, v};
                    m.chains[u].push_back(e);
                    m.chains[v].push_back(e);
                }
            } else if (op == 6) {
                DeleteGraphEdge(static_cast<uint16_t>(e), &g);
                if (m.edges.count(e)) {
                    m.Unlink(m.edges[e].first, e);
                    m.Unlink(m.edges[e].second, e);
                    m.edges.erase(e);
                }
            } else if (op == 7) {
                DeleteGraphNode(static_cast<uint16_t>(u), &g);
                if (m.nodes[u]) {
                    // Loops over a copy, because Unlink removes entries from m.chains[u] during
                    // the loop.
                    for (int x : std::vector<int>(m.chains[u])) {
                        m.Unlink(m.edges[x].first, x);
                        m.Unlink(m.edges[x].second, x);
                        m.edges.erase(x);
                    }
                    m.nodes[u] = false;
                }
            } else if (op == 8) {
                // A retarget outside the table is refused and changes nothing.
                ASSERT_EQ(RetargetNodeEdges(static_cast<uint16_t>(u), static_cast<uint16_t>(kNodes + v), &g),
                          FQ_ERR_BAD_NODE);
            } else {
                FqStatus expect = !m.nodes[u] ? FQ_ERR_BAD_NODE : (m.nodes[v] ? FQ_ERR_PARAM : FQ_OK);
                ASSERT_EQ(MergeGraphNode(static_cast<uint16_t>(u), static_cast<uint16_t>(v), &g), expect);
                if (expect == FQ_OK) {
                    for (auto& [x, ends] : m.edges) {
                        if (ends.first == u) ends.first = v;
                        else if (ends.second == u) ends.second = v;
                    }
                    // The chain moves whole and in order. Nothing is lost from v, since a node
                    // that does not exist has an empty chain in the model.
                    m.chains[v] = m.chains[u];
                    m.chains[u].clear();
                    m.nodes[v] = true;
                    m.nodes[u] = false;
                }
            }
            // An ASSERT inside the helper returns from the helper alone, so this wrapper is needed
            // to stop the test. The HasFailure check below does the same for EXPECT failures.
            ASSERT_NO_FATAL_FAILURE(ExpectGraphEqualsModel(g, m)) << "step " << step << " op " << op;
            if (::testing::Test::HasFailure()) return;
        }
        // Edge lookups against the model.
        for (int a = 0; a < kNodes; a++) {
            for (int b = 0; b < kNodes; b++) {
                // Several slots may join the same pair, and the lowest one is expected: with {3,
                // 5} in slots 7 and 12 the answer is 7. Equal nodes give -1.
                int expect = -1;
                for (auto& [x, ends] : m.edges)
                    if ((ends.first == a && ends.second == b) || (ends.first == b && ends.second == a)) {
                        expect = x;
                        break;
                    }
                EXPECT_EQ(FindGraphEdge(&g, static_cast<uint16_t>(a), static_cast<uint16_t>(b)), expect);
                // Connectivity is compared for existing nodes. A node counts as connected to
                // itself, since Reach includes its start.
                if (m.nodes[a] && m.nodes[b]) {
                    std::vector<int> r = m.Reach(a);
                    EXPECT_EQ(AreNodesConnected(&g, static_cast<uint16_t>(a), static_cast<uint16_t>(b)),
                              std::count(r.begin(), r.end(), b) ? 1 : 0);
                }
            }
        }
        FreeGraph(&g);
        EXPECT_EQ(platform::memory::LiveAllocations(), live);
    }
}

}  // namespace
