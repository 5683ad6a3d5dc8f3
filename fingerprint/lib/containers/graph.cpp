// The undirected graph: a node table and an edge table of owned records,
// each node with a chain of its edges through the edges' per-end links.
#include "fq_memory.h"
#include "ptr_array.h"

namespace ridgemx {
namespace {

// Gives null both for an index outside the table and for a slot whose node was never added or was
// deleted, so one null test covers both cases for the callers.
GraphNode* NodeAt(const Graph* g, uint16_t u) {
    if (g->nodes.data == nullptr || u >= g->nodes.count) return nullptr;
    return static_cast<GraphNode*>(g->nodes.data[u]);
}

GraphEdge* EdgeAt(const Graph* g, uint16_t e) {
    if (g->edges.data == nullptr || e >= g->edges.count) return nullptr;
    return static_cast<GraphEdge*>(g->edges.data[e]);
}

// The link that continues the chain of node u: decided by identity.
uint16_t& LinkFor(GraphEdge* e, uint16_t u) { return e->nodeA == u ? e->nextA : e->nextB; }

// Expects u to be an end of the edge; for any other index it answers nodeA.
uint16_t OtherEnd(const GraphEdge* e, uint16_t u) { return e->nodeA == u ? e->nodeB : e->nodeA; }

// Walks u's chain, at most one step per edge slot so that a damaged chain
// cannot hold a walk forever; the visitor returns false to stop.
template <typename Visit>
void WalkChain(const Graph* g, uint16_t u, Visit visit) {
    const GraphNode* node = NodeAt(g, u);
    if (node == nullptr) return;
    // The signed -1 of a node without edges becomes 0xFFFF here, which is kNoIndex, so an empty
    // chain ends the loop before its first step.
    uint16_t e = static_cast<uint16_t>(node->firstEdge);
    for (int32_t steps = 0; e != kNoIndex && steps < g->edges.count; steps++) {
        GraphEdge* edge = EdgeAt(g, e);
        if (edge == nullptr || !visit(e, edge)) return;
        // The link is read after the visitor has returned, so a visitor must neither free the edge
        // nor change which of its ends is u.
        e = LinkFor(edge, u);
    }
}

// Adds at the tail through lastEdge, so no walk is needed and a chain lists its edges in the order
// they were added. The node must exist: AddGraphEdge checks that before it calls.
void AppendToChain(Graph* g, uint16_t u, uint16_t e) {
    GraphNode* node = NodeAt(g, u);
    if (node->firstEdge == -1) {
        node->firstEdge = node->lastEdge = static_cast<int16_t>(e);
        return;
    }
    GraphEdge* tail = EdgeAt(g, static_cast<uint16_t>(node->lastEdge));
    if (tail != nullptr) LinkFor(tail, u) = e;
    node->lastEdge = static_cast<int16_t>(e);
}

// Takes e out of u's chain only; the edge record and its other end's chain stay as they are. In a
// chain 4, 7, 9, removing 7 finds previous 4 and successor 9, so edge 4 then links to 9. Removing
// 9 instead ends the chain at 7 and moves lastEdge back to 7.
void UnlinkFromChain(Graph* g, uint16_t u, uint16_t e) {
    GraphNode* node = NodeAt(g, u);
    if (node == nullptr) return;
    uint16_t previous = kNoIndex;
    bool met = false;
    WalkChain(g, u, [&](uint16_t at, GraphEdge*) {
        if (at == e) {
            met = true;
            return false;
        }
        previous = at;
        return true;
    });
    // An edge that the walk did not meet has no known predecessor, so the chain is left untouched.
    if (!met) return;
    uint16_t successor = LinkFor(EdgeAt(g, e), u);
    if (previous == kNoIndex)
        node->firstEdge = static_cast<int16_t>(successor);
    else
        LinkFor(EdgeAt(g, previous), u) = successor;
    // When e was the only edge, previous is still kNoIndex and the cast stores -1, the same empty
    // state AddGraphNode sets.
    if (node->lastEdge == static_cast<int16_t>(e)) node->lastEdge = static_cast<int16_t>(previous);
}

// Appends v while there is room; false when there was none.
bool Push(I16Array* a, int32_t v) {
    if (a->data == nullptr || a->count < 0 || a->count >= a->capacity) return false;
    a->data[a->count++] = static_cast<int16_t>(v);
    return true;
}

// A cleared work array of the node table's size.
FqStatus CreateMarks(const Graph* g, I16Array* marks) {
    // FillI16Array also raises the count to the full capacity, which SumI16Array, AddI16Array and
    // loops over marks.count depend on.
    FqStatus s = CreateI16Array(g->nodes.count, marks);
    if (s == FQ_OK) FillI16Array(0, marks);
    return s;
}

}  // namespace

FqStatus CreateGraph(uint16_t n, Graph* g) {
    g->nodes = PtrArray{nullptr, 0, 0, nullptr};
    g->edges = PtrArray{nullptr, 0, 0, nullptr};
    // The edge table of n(n-1)/2 slots must count in 16 bits.
    if (n > kMaxGraphNodes) return FQ_ERR_PARAM;
    // With the limit of 256 nodes this is 256 * 255 / 2 = 32640, which fits a signed 16-bit count;
    // 257 nodes would need 32896 and would not.
    int16_t slots = static_cast<int16_t>(n * (n - 1) / 2);
    if (CreatePtrArray(static_cast<int16_t>(n), nullptr, &g->nodes) != FQ_OK) return FQ_ERR_PARAM;
    if (CreatePtrArray(slots, nullptr, &g->edges) != FQ_OK) {
        FreePtrArray(&g->nodes);
        return FQ_ERR_PARAM;
    }
    // Sets both counts to the full table size, with empty slots. NodeAt and EdgeAt test against
    // the count, so without this step no index would be accepted.
    ResetPtrArray(static_cast<int16_t>(n), &g->nodes);
    ResetPtrArray(slots, &g->edges);
    return FQ_OK;
}

void FreeGraph(Graph* g) {
    FreePtrArray(&g->edges);
    FreePtrArray(&g->nodes);
}

FqStatus AddGraphNode(uint16_t index, Graph* g) {
    // A slot that is already taken keeps its record and its chain, and the call still reports
    // success; an index beyond the table is ignored in the same way.
    if (index >= g->nodes.count || g->nodes.data[index] != nullptr) return FQ_OK;
    GraphNode* node = static_cast<GraphNode*>(MemAlloc(sizeof(GraphNode)));
    if (node == nullptr) return FQ_ERR_PARAM;
    node->firstEdge = -1;
    node->lastEdge = -1;
    g->nodes.data[index] = node;
    return FQ_OK;
}

FqStatus AddGraphEdge(uint16_t edge, uint16_t nodeA, uint16_t nodeB, Graph* g) {
    if (nodeA == kNoIndex || nodeB == kNoIndex) return FQ_ERR_BAD_NODE;
    // A slot outside the table or taken would lose an edge or its chains.
    if (edge >= g->edges.count || g->edges.data[edge] != nullptr) return FQ_ERR_PARAM;
    if (NodeAt(g, nodeA) == nullptr || NodeAt(g, nodeB) == nullptr) return FQ_ERR_BAD_NODE;
    // An edge from a node to itself would link its chain into a ring.
    if (nodeA == nodeB) return FQ_ERR_PARAM;
    GraphEdge* e = static_cast<GraphEdge*>(MemAlloc(sizeof(GraphEdge)));
    if (e == nullptr) return FQ_ERR_PARAM;
    *e = GraphEdge{nodeA, nodeB, kNoIndex, kNoIndex};
    g->edges.data[edge] = e;
    // The edge joins two chains, one for each end. LinkFor picks nextA or nextB by comparing the
    // node, which is unambiguous only because the ends differ.
    AppendToChain(g, nodeA, edge);
    AppendToChain(g, nodeB, edge);
    return FQ_OK;
}

void DeleteGraphEdge(uint16_t edge, Graph* g) {
    GraphEdge* e = EdgeAt(g, edge);
    if (e == nullptr) return;
    // Both chains must let go of the edge before its record is freed, because UnlinkFromChain
    // reads the successor out of that record.
    UnlinkFromChain(g, e->nodeA, edge);
    UnlinkFromChain(g, e->nodeB, edge);
    DeletePtrArrayItem(static_cast<int16_t>(edge), &g->edges);
}

void DeleteGraphNode(uint16_t node, Graph* g) {
    GraphNode* n = NodeAt(g, node);
    if (n == nullptr) return;
    // Each deletion moves firstEdge on to the next edge, so the head is read again on every pass.
    // The node record goes last, since unlinking updates it.
    while (n->firstEdge != -1) {
        int16_t first = n->firstEdge;
        DeleteGraphEdge(static_cast<uint16_t>(first), g);
        // An edge that is gone or not this node's cannot be unlinked: drop
        // the rest of the chain rather than loop.
        if (n->firstEdge == first) n->firstEdge = n->lastEdge = -1;
    }
    DeletePtrArrayItem(static_cast<int16_t>(node), &g->nodes);
}

// Fills two parallel lists in chain order: neighbours[k] is the node across edges[k]. Two edges to
// the same node give that node twice.
void GetNodeNeighbours(const Graph* g, uint16_t node, I16Array* neighbours, I16Array* edges) {
    neighbours->count = 0;
    edges->count = 0;
    // The lists stop where the caller's arrays end.
    WalkChain(g, node, [&](uint16_t e, GraphEdge* edge) {
        // Room in both arrays is tested before either is written, so the lists keep equal length
        // even when one array is shorter.
        if (edges->count >= edges->capacity || neighbours->count >= neighbours->capacity) return false;
        Push(edges, e);
        Push(neighbours, OtherEnd(edge, node));
        return true;
    });
}

// Depth-first search with its own stack instead of recursion. It sets marks to 1 but does not
// clear them first, so a node marked beforehand is not entered; callers wanting a whole component
// pass cleared marks. A start slot without a node is marked alone.
FqStatus MarkReachable(const Graph* g, uint16_t start, I16Array* marks) {
    int32_t n = g->nodes.count;
    if (start >= n) return FQ_ERR_BAD_NODE;
    if (marks->data == nullptr || marks->capacity < n) return FQ_ERR_PARAM;
    I16Array stack;
    if (CreateI16Array(static_cast<int16_t>(n), &stack) != FQ_OK) return FQ_ERR_PARAM;
    marks->data[start] = 1;
    Push(&stack, start);
    while (stack.count > 0) {
        uint16_t u = static_cast<uint16_t>(stack.data[--stack.count]);
        WalkChain(g, u, [&](uint16_t, GraphEdge* edge) {
            uint16_t v = OtherEnd(edge, u);
            if (v < n && marks->data[v] == 0) {
                // Marking at the push rather than at the pop means a node enters the stack at most
                // once, so a stack of n entries is enough even when the graph has cycles.
                marks->data[v] = 1;
                Push(&stack, v);
            }
            return true;
        });
    }
    FreeI16Array(&stack);
    return FQ_OK;
}

FqStatus ListReachableNodes(const Graph* g, uint16_t start, I16Array* out) {
    out->count = 0;
    I16Array marks;
    if (CreateMarks(g, &marks) != FQ_OK) return FQ_ERR_PARAM;
    FqStatus s = MarkReachable(g, start, &marks);
    // Scanning the marks gives ascending node indices, start included, whatever order the search
    // took. If out fills up, the nodes listed so far remain and an error is returned.
    for (int32_t i = 0; s == FQ_OK && i < marks.count; i++)
        if (marks.data[i] != 0 && !Push(out, i)) s = FQ_ERR_PARAM;
    FreeI16Array(&marks);
    return s;
}

// A node within the table counts as connected to itself. A failed allocation or an invalid a gives
// 0, the same answer as no connection.
int16_t AreNodesConnected(const Graph* g, uint16_t a, uint16_t b) {
    I16Array reached;
    if (CreateI16Array(g->nodes.count, &reached) != FQ_OK) return 0;
    int16_t connected = 0;
    if (ListReachableNodes(g, a, &reached) == FQ_OK)
        for (int32_t i = 0; i < reached.count; i++)
            if (static_cast<uint16_t>(reached.data[i]) == b) connected = 1;
    FreeI16Array(&reached);
    return connected;
}

// Labels are indices into sizes. With nodes 0, 1 and 2 and one edge between 0 and 2, sizes becomes
// 2, 1 and labels becomes 0, 1, 0. Slots without a node keep the label -1.
FqStatus LabelComponents(const Graph* g, I16Array* sizes, I16Array* labels) {
    int32_t n = g->nodes.count;
    sizes->count = 0;
    FillI16Array(-1, labels);
    // The fill above has set the count to the capacity, so this tests the room in labels and not
    // what the caller had stored there.
    if (labels->count < n) return FQ_ERR_PARAM;
    I16Array marks;
    if (CreateI16Array(static_cast<int16_t>(n), &marks) != FQ_OK) return FQ_ERR_PARAM;
    FqStatus s = FQ_OK;
    for (int32_t i = 0; i < n; i++) {
        if (NodeAt(g, static_cast<uint16_t>(i)) == nullptr || labels->data[i] != -1) continue;
        FillI16Array(0, &marks);
        // A failed traversal ends the labelling: later ones would label its
        // component wrongly and report success.
        s = MarkReachable(g, static_cast<uint16_t>(i), &marks);
        if (s != FQ_OK) break;
        int16_t label = sizes->count;
        // Marks are 0 or 1, so their sum is the number of nodes in the component.
        if (!Push(sizes, SumI16Array(&marks))) {
            s = FQ_ERR_PARAM;
            break;
        }
        for (int32_t j = 0; j < n; j++)
            if (marks.data[j] != 0) labels->data[j] = label;
    }
    FreeI16Array(&marks);
    return s;
}

// The scan runs upwards and skips nodes already seen, so the root listed for a component is its
// lowest node index.
FqStatus ListComponentRoots(const Graph* g, I16Array* roots) {
    roots->count = 0;
    I16Array marks, seen;
    if (CreateMarks(g, &marks) != FQ_OK) return FQ_ERR_PARAM;
    if (CreateMarks(g, &seen) != FQ_OK) {
        FreeI16Array(&marks);
        return FQ_ERR_PARAM;
    }
    FqStatus s = FQ_OK;
    for (int32_t i = 0; i < g->nodes.count && s == FQ_OK; i++) {
        if (NodeAt(g, static_cast<uint16_t>(i)) == nullptr || seen.data[i] != 0) continue;
        FillI16Array(0, &marks);
        s = MarkReachable(g, static_cast<uint16_t>(i), &marks);
        if (s != FQ_OK) break;
        // Adds this component to those already seen. Marks is cleared for each search, while seen
        // collects across all of them.
        AddI16Array(&marks, &seen);
        if (!Push(roots, i)) s = FQ_ERR_PARAM;
    }
    FreeI16Array(&seen);
    FreeI16Array(&marks);
    return s;
}

int16_t CountComponents(const Graph* g) {
    I16Array roots;
    if (CreateI16Array(g->nodes.count, &roots) != FQ_OK) return 0;
    int16_t count = ListComponentRoots(g, &roots) == FQ_OK ? roots.count : 0;
    FreeI16Array(&roots);
    return count;
}

int16_t IsNodeIsolated(uint16_t node, const Graph* g) {
    if (node == kNoIndex) return 1;
    const GraphNode* n = NodeAt(g, node);
    return n == nullptr || n->firstEdge == -1 ? 1 : 0;
}

// Searches the edge table rather than a chain, accepts the ends in either order and returns the
// lowest matching slot if several edges join the same pair.
int16_t FindGraphEdge(const Graph* g, uint16_t a, uint16_t b) {
    for (int32_t e = 0; e < g->edges.count; e++) {
        const GraphEdge* edge = EdgeAt(g, static_cast<uint16_t>(e));
        if (edge != nullptr && ((edge->nodeA == a && edge->nodeB == b) || (edge->nodeA == b && edge->nodeB == a)))
            return static_cast<int16_t>(e);
    }
    return -1;
}

FqStatus RetargetNodeEdges(uint16_t from, uint16_t to, Graph* g) {
    // An edge may only be turned towards a node of the table.
    if (to >= g->nodes.count) return FQ_ERR_BAD_NODE;
    I16Array neighbours, edges;
    if (CreateI16Array(g->edges.count, &neighbours) != FQ_OK) return FQ_ERR_PARAM;
    if (CreateI16Array(g->edges.count, &edges) != FQ_OK) {
        FreeI16Array(&neighbours);
        return FQ_ERR_PARAM;
    }
    // The edges are collected before any is turned: the walk follows links by comparing with
    // "from", and an edge already turned would no longer match.
    GetNodeNeighbours(g, from, &neighbours, &edges);
    FqStatus s = FQ_OK;
    for (int32_t i = 0; i < edges.count; i++) {
        GraphEdge* edge = EdgeAt(g, static_cast<uint16_t>(edges.data[i]));
        // Only the end's node index changes. Its nextA or nextB stays in place, so the chain
        // remains whole when read for "to".
        if (edge->nodeA == from)
            edge->nodeA = to;
        else if (edge->nodeB == from)
            edge->nodeB = to;
        else
            s = FQ_ERR_BAD_NODE;
    }
    FreeI16Array(&edges);
    FreeI16Array(&neighbours);
    return s;
}

FqStatus MergeGraphNode(uint16_t from, uint16_t to, Graph* g) {
    if (NodeAt(g, from) == nullptr || to >= g->nodes.count) return FQ_ERR_BAD_NODE;
    // The record of a node still at "to" would be lost.
    if (g->nodes.data[to] != nullptr) return FQ_ERR_PARAM;
    // Runs while the record is still in slot "from", where the edge walk looks for it. Moving the
    // record afterwards brings the chain's head and tail along, and the neighbours' chains need no
    // change.
    FqStatus s = RetargetNodeEdges(from, to, g);
    if (s != FQ_OK) return s;
    g->nodes.data[to] = g->nodes.data[from];
    g->nodes.data[from] = nullptr;
    return FQ_OK;
}

}  // namespace ridgemx
