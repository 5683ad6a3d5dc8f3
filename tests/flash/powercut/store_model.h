// A stand-in for the metadata layer above the object store: per object the
// slot list of roots and the shape, mark and size logs of its value record,
// behind the store's tree callback, with a log of every call and answers a
// test can script; the engine's use of the store (immediate writes, deferred
// transactions and their flush, truncation, delete); and the mount-time walk
// as it treats a file's data after an unclean shutdown. The records live in
// RAM and outlive a power cut, as their flash copies would; each record step
// is whole or not done at all, as the mount sees a torn one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <windows.h>

#include "fragment_address.h"
#include "fs_status.h"
#include "tree_callback.h"
#include "volume_context.h"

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
    WORD object;
};

enum class LogState { Begun, Recorded, Done, Abandoned };
enum class MarkState { Open, Closed, Prepared, Committing };

struct ModelShape {
    LogState state;
    WORD bytes;
    BYTE depth;
};

struct ModelMark {
    bool store;  // the store's own mark; else a transaction's
    MarkState state;
};

struct ModelSize {
    LogState state;
    DWORD size;
};

struct ModelObject {
    std::vector<FragmentAddress> roots;  // the slot list, newest last
    // Deques: steps keep references to entries while newer ones are added.
    std::deque<ModelShape> shapes;
    std::deque<ModelMark> marks;
    std::deque<ModelSize> sizes;
    bool deleting = false;  // the header's delete mark
    bool gone = false;      // header and value record discarded
};

// A deferred transaction as an open file's record holds it (RAM only).
struct ModelTransaction {
    bool open = false;
    FragmentAddress root{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    DWORD size = 0;  // of the data tree
    BYTE shapeBegun = 0;
    BYTE rootCommitted = 0;
};

// Objects are named to the store by the fragment of their header address:
// object i is {0, i}.
struct ModelMetadata {
    explicit ModelMetadata(size_t objectCount = 0) : objects(objectCount) {}

    std::vector<ModelObject> objects;
    std::vector<TreeEvent> events;  // every call the records took, in order
    // Answers to script for the store's error paths: the mark and shape
    // steps answer stepAnswers in turn (an error leaves the record as it
    // was), then as the record does; a new root is refused with
    // newRootAnswer unless that is 5.
    std::vector<FsStatus> stepAnswers;
    size_t nextAnswer = 0;
    FsStatus newRootAnswer = STATUS_METADATA_CHANGED;
    int malformedCalls = 0;  // no reference

    ObjectRef Ref(size_t object) const { return ObjectRef{{0, WORD(object)}, 5}; }
    FragmentAddress Root(size_t object) const;
    // The newest done shape; false when there is none or it is empty.
    bool ShapeInForce(size_t object, WORD* bytes, BYTE* depth) const;
    // A shape entry begun or recorded and not yet done or abandoned.
    bool ShapeOpen(size_t object) const;
    // The store's own mark entries still open.
    int OpenMarks(size_t object) const;
    size_t Count(TreeEvent::Kind kind) const;
};

// The hooks answer into `m` (null: they fail). With the power off they
// fail and log nothing, as the record's programs would.
void UseModelMetadata(ModelMetadata* m);
extern const TreeHooks kModelTreeHooks;

// The object's size as a reader finds it: the tree measured with the shape
// in force.
FsStatus ModelObjectSize(VolumeContext* ctx, const ModelMetadata* m, size_t object, DWORD* size);

// ---- The engine ---------------------------------------------------------------

// Immediate writes, called again after 5 until every byte is written.
FsStatus ModelWrite(VolumeContext* ctx, ModelMetadata* m, size_t object, const uint8_t* data,
                    DWORD offset, DWORD length, DWORD size);
// A file opened for deferred writes: its prepared mark.
void ModelBeginTransaction(ModelMetadata* m, size_t object, ModelTransaction* t, DWORD size);
FsStatus ModelDeferredWrite(VolumeContext* ctx, ModelMetadata* m, size_t object,
                            ModelTransaction* t, const uint8_t* data, DWORD offset, DWORD length);
// The flush: the root and shape recorded, the mark committing, the tree
// committed, a pending cut to `cutTo` applied (no cut when it is the size),
// the mark closed.
FsStatus ModelFlush(VolumeContext* ctx, ModelMetadata* m, size_t object, ModelTransaction* t,
                    DWORD cutTo);
// Cuts the file to `newSize` (0: its data deleted).
FsStatus ModelTruncate(VolumeContext* ctx, ModelMetadata* m, size_t object, DWORD newSize,
                       DWORD size);
// Deletes the file: delete mark, data deleted, records gone.
FsStatus ModelDelete(VolumeContext* ctx, ModelMetadata* m, size_t object);

// ---- The mount ------------------------------------------------------------------

// Every object's data brought back to a consistent state, then every
// fragment still allocated discarded. `what` names the object and step that
// failed.
FsStatus ModelRecover(VolumeContext* ctx, ModelMetadata* m, std::string* what);
