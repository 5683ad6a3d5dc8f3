// Fixture of the object-store tests: a medium formatted on the NOR model
// (strict about bits set from 0 to 1) and opened as an object store with the
// metadata stand-in behind its tree callback, and helpers that drive
// WriteObject the way the engine does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "store_model.h"
#include "flash_fixture.h"
#include "medium_settings.h"
#include "object_store.h"
#include "store_internal.h"
#include "unit_table.h"

// An object as the engine keeps it.
struct StoreObject {
    FragmentAddress root{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    DWORD size = 0;
    BYTE plain = 1;
    // Deferred mode: the transaction's flag bytes and the committed root.
    BYTE shapeBegun = 0;
    BYTE rootCommitted = 0;
    FragmentAddress committedRoot{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    Bytes shadow;  // what the object must read as
};

class StoreTest : public CoreFlashTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A region of `unitCount` units of `unitSize` bytes, formatted with
    // fragments of F bytes and opened as a store.
    void OpenStore(uint32_t unitSize, uint32_t unitCount, uint32_t stride = 0,
                   WORD fragmentSize = 1024, WORD overhead = 10);
    // Power on, a fresh context, the store mounted again.
    void Reboot();
    FsStatus MountStore();

    const StoreGeometry& Geo() const { return ctx_->store.geometry; }
    // Byte address in the array of `offset` within a plain fragment, and the
    // 8 raw bytes of the index entry there.
    uint32_t ArrayAddress(const FragmentAddress& a, uint32_t offset) const {
        WORD physical = ctx_->units.table[a.unit].physicalUnit.load();
        return physical * unitSize_ + (a.fragment + 1u) * Geo().plainChunk + offset;
    }
    Bytes RawEntry(const FragmentAddress& node, uint32_t offset) const {
        return Peek(ArrayAddress(node, offset), 8);
    }
    DWORD Chunk(BYTE plain) const { return plain ? Geo().plainChunk : Geo().splitChunk; }
    DWORD E() const { return Geo().entriesPerNode; }
    BYTE Depth(DWORD size, BYTE plain) const { return ShapeDepth(&Geo(), size, plain); }

    // One WriteObject call; the object and its shadow follow what it wrote.
    FsStatus WriteOnce(StoreObject* o, const uint8_t* data, DWORD offset, DWORD length, BYTE mode,
                       DWORD* written = nullptr);
    // Calls again after 5 until every byte is written, as the engine does.
    FsStatus Write(StoreObject* o, const uint8_t* data, DWORD offset, DWORD length, BYTE mode);
    // Deferred mode: commits the tree and the root, discards a replaced root.
    void Commit(StoreObject* o);

    // TruncateObject; the object and its shadow follow.
    FsStatus Truncate(StoreObject* o, DWORD newSize);
    // Fragments still free (0x3F) on the medium: what allocations take.
    DWORD RawFreeCount() const;

    // The shape in force is the shape of the object's size, with no shape or
    // mark entry left open.
    void ExpectShapeInForce(const StoreObject& o);

    Bytes ReadAll(const StoreObject& o);
    void ExpectContent(const StoreObject& o, const std::string& what = "");

    // Fragments reachable from the root, the root included.
    std::set<std::pair<WORD, WORD>> Reachable(const FragmentAddress& root, DWORD size, BYTE plain);
    std::set<std::pair<WORD, WORD>> StoreFragments(BYTE state);
    // Every fragment the objects reach is valid; with `exact`, no store
    // fragment is left allocated and the valid ones are exactly those reached.
    void ExpectClean(const std::vector<const StoreObject*>& objects, bool exact = true);

    FragmentAddress Allocate();
    // Programs a whole node image (split) into a fragment.
    void PutNode(const FragmentAddress& node, const Bytes& image);
    Bytes NodeImage() const { return Bytes(Geo().splitChunk, 0xFF); }
    static void SetEntry(Bytes* image, size_t offset, WORD unit, WORD fragment, WORD next,
                         WORD flags);

    static Bytes Pattern(uint32_t seed, size_t size) { return StorePattern(seed, size); }

    ModelMetadata meta_{1};  // object 0 is ref_
    ObjectRef ref_ = meta_.Ref(0);  // a file's data
    VolumeSettings settings_{256, 256, 1, 20};
    MediumMountInfo info_{};
};
