// A small stand-in for the metadata layer behind the store's tree callback:
// it records what it is told and answers as scripted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <windows.h>

#include "fragment_address.h"
#include "fs_status.h"
#include "tree_callback.h"

inline const FragmentAddress kNone{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};

inline bool SameAddress(const FragmentAddress& a, const FragmentAddress& b) {
    return a.unit == b.unit && a.fragment == b.fragment;
}

// Deterministic bytes for a seed.
std::vector<uint8_t> StorePattern(uint32_t seed, size_t size);

// What the tree callback was told, in order.
struct TreeEvent {
    enum Kind { NewRoot, Withdraw, Mark, Shape } kind;
    FragmentAddress root;
    BYTE step;
    WORD lastChunkBytes;
    BYTE depth;
};

// The metadata layer as far as the store sees it: a slot list of roots and
// the shape in force, kept in RAM (so it outlives a power cut, as the flash
// copy would). With the flash powered off it records nothing and fails, as
// the real layer's programs would.
struct FakeMetadata {
    std::vector<TreeEvent> events;
    std::vector<FragmentAddress> roots;  // newest last
    bool haveShape = false;
    WORD shapeBytes = 0;
    BYTE shapeDepth = 0;
    bool shapeBegun = false;  // begun and not yet recorded
    int openMarks = 0;
    // Answers to script: steps answer stepAnswers in turn (then 0).
    std::vector<FsStatus> stepAnswers;
    size_t nextAnswer = 0;
    FsStatus newRootAnswer = STATUS_METADATA_CHANGED;
    int malformedCalls = 0;  // not exactly one of the three pointers

    FragmentAddress Root() const;
    size_t Count(TreeEvent::Kind kind) const;
};

// Calls of FakeTreeCallback go to `m` (null: they fail).
void UseFakeMetadata(FakeMetadata* m);
FsStatus FakeTreeCallback(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* newRoot,
                          const BYTE* markStep, const BYTE* shapeStep, WORD lastChunkBytes,
                          BYTE depth);
