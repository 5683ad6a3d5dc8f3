// The object store's band of the volume context: the tree geometry that
// follows from the medium's chunk sizes, and the callbacks of the metadata
// layer. Set when the store opens, kept until it closes.
#pragma once

#include <windows.h>

#include "tree_callback.h"

struct StoreGeometry {
    WORD plainChunk = 0;  // Cp = F
    BYTE log2Plain = 0;
    WORD splitChunk = 0;  // Cs = F/2 with a split layout, else F; also the node size
    BYTE log2Split = 0;
    WORD entriesPerNode = 0;  // E = Cs / 16
    WORD overflowSlots = 0;   // E
    WORD overflowOffset = 0;  // Cs / 2: overflow slot j at Cs/2 + 8j
    WORD highestSlot = 0;     // 2E - 1
    BYTE log2Entries = 0;     // e
    BYTE maxDepth = 0;        // L = (32 - log2 Cp) / e
};

struct StoreGarbage;
struct StoreUseCheck;

struct ObjectStoreBand {
    StoreGeometry geometry;
    // While a deferred write runs: the uncommitted versions it leaves
    // unreferenced, discarded when the write has linked its tree.
    StoreGarbage* garbage = nullptr;
    // While a clean mount checks the trees in force (store_use_check.cpp).
    StoreUseCheck* useCheck = nullptr;
    const TreeHooks* treeHooks = nullptr;
    const TreeHooks* secondHooks = nullptr;  // kept for the metadata layer, never called here
};
