// Arrays of pointers to owned records, and the undirected graph built from
// two of them (a node table and an edge table).
#pragma once

#include <cstdint>

#include "arrays.h"
#include "fq_status.h"

namespace ridgemx {

// Releases what a record owns before the record itself is freed; null for
// records that own nothing.
typedef void (*RecordDestroy)(void* record);

// Each array holds records of one kind and knows how to destroy them.
struct PtrArray {
    void** data;
    int16_t count;
    int16_t capacity;
    RecordDestroy destroy;
};

// The destroy step of a PtrArray of I16Array headers.
void DestroyI16ArrayRecord(void* record);

FqStatus CreatePtrArray(int16_t capacity, RecordDestroy destroy, PtrArray* a);
void ClearPtrArray(PtrArray* a);
// n beyond the capacity empties only the slots there are.
void ResetPtrArray(int16_t n, PtrArray* a);
void FreePtrArray(PtrArray* a);
void DeletePtrArrayItem(int16_t index, PtrArray* a);

// The head and tail of a node's edge chain, -1 when the node has no edge.
struct GraphNode {
    int16_t firstEdge;
    int16_t lastEdge;
};

// The two ends and, for each end, the next edge of that end's chain (0xFFFF
// at the end of a chain).
struct GraphEdge {
    uint16_t nodeA;
    uint16_t nodeB;
    uint16_t nextA;
    uint16_t nextB;
};

struct Graph {
    PtrArray nodes;
    PtrArray edges;
};

constexpr uint16_t kNoIndex = 0xFFFF;
constexpr uint16_t kMaxGraphNodes = 256;

FqStatus CreateGraph(uint16_t n, Graph* g);
void FreeGraph(Graph* g);
FqStatus AddGraphNode(uint16_t index, Graph* g);
FqStatus AddGraphEdge(uint16_t edge, uint16_t nodeA, uint16_t nodeB, Graph* g);
void DeleteGraphEdge(uint16_t edge, Graph* g);
void DeleteGraphNode(uint16_t node, Graph* g);
void GetNodeNeighbours(const Graph* g, uint16_t node, I16Array* neighbours, I16Array* edges);
FqStatus MarkReachable(const Graph* g, uint16_t start, I16Array* marks);
FqStatus ListReachableNodes(const Graph* g, uint16_t start, I16Array* out);
int16_t AreNodesConnected(const Graph* g, uint16_t a, uint16_t b);
FqStatus LabelComponents(const Graph* g, I16Array* sizes, I16Array* labels);
FqStatus ListComponentRoots(const Graph* g, I16Array* roots);
int16_t CountComponents(const Graph* g);
int16_t IsNodeIsolated(uint16_t node, const Graph* g);
int16_t FindGraphEdge(const Graph* g, uint16_t a, uint16_t b);
FqStatus RetargetNodeEdges(uint16_t from, uint16_t to, Graph* g);
FqStatus MergeGraphNode(uint16_t from, uint16_t to, Graph* g);

}  // namespace ridgemx
