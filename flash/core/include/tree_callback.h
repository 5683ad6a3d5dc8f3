// How the object store tells the metadata layer what a write did to an
// object's tree: a new root to record in the object's header, and the mark
// and shape steps that bracket a tree change in the object's value record.
#pragma once

#include <windows.h>

#include "fragment_address.h"
#include "fs_status.h"

struct VolumeContext;

// Names an object header.
typedef FragmentAddress ObjectId;

// An object as the metadata layer names it to the store: its header and the
// slot list of that header that holds the object's root.
struct ObjectRef {
    ObjectId header;
    BYTE slotType;  // 0 directory data, 5 file data, ...
};

// Step values of the mark and shape steps.
#define TREE_STEP_BEGIN 0u
#define TREE_STEP_RECORD 1u  // shape: the new shape; mark: closes the entry
#define TREE_STEP_DONE 2u
#define TREE_STEP_ABANDON 255u

// Exactly one of newRoot, markStep and shapeStep is given.
// - newRoot: record it as the object's root (answers 5); none withdraws the
//   newest live root instead (answers 0).
// - markStep: 0 opens a mark entry, 1 closes the newest open one.
// - shapeStep: 0 begins a shape entry, 1 records (lastChunkBytes, depth),
//   2 marks it done, 255 abandons it.
// A step answers 0, or 5 when the value record had to be renewed first; any
// other answer is an error that ends the write.
typedef FsStatus (*TreeCallback)(VolumeContext* ctx, const ObjectRef* ref,
                                 const FragmentAddress* newRoot, const BYTE* markStep,
                                 const BYTE* shapeStep, WORD lastChunkBytes, BYTE depth);
