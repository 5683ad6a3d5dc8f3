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
    BYTE slotType;  // a data slot list: SLOT_DIRECTORY_DATA, SLOT_FILE_DATA, SLOT_FILE_EXTRA, ... (object_header.h)
};

// The steps of a mark or a shape entry, as the value record logs them.
enum TreeStep : BYTE {
    TREE_STEP_BEGIN = 0,
    TREE_STEP_RECORD = 1,  // shape: the new shape; mark: closes the entry
    TREE_STEP_DONE = 2,
    TREE_STEP_ABANDON = 255,
};

// The metadata layer's side of a tree change. A hook answers
// STATUS_SUCCESS, or STATUS_METADATA_CHANGED when the value record had to be
// renewed first (a recorded root always answers it); any other answer is an
// error that ends the write.
struct TreeHooks {
    // Records `root` as the object's root (STATUS_METADATA_CHANGED); a root
    // of none withdraws the newest live root instead (STATUS_SUCCESS).
    FsStatus (*newRoot)(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* root);
    // TREE_STEP_BEGIN opens a mark entry, TREE_STEP_RECORD closes the newest
    // open one.
    FsStatus (*markStep)(VolumeContext* ctx, const ObjectRef* ref, TreeStep step);
    // TREE_STEP_BEGIN begins a shape entry, TREE_STEP_RECORD records
    // (lastChunkBytes, depth), TREE_STEP_DONE marks it done,
    // TREE_STEP_ABANDON abandons it.
    FsStatus (*shapeStep)(VolumeContext* ctx, const ObjectRef* ref, TreeStep step,
                          WORD lastChunkBytes, BYTE depth);
};
