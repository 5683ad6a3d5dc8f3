// Fixture of the metadata tests: a volume on the NOR model (strict about
// bits set from 0 to 1), brought up by the driver's engine open (the volume
// state, the repair walk after an unclean close, the root on a fresh
// medium, the name cache), or, for the tests that handle the volume-state
// record themselves, by the same steps without it. Parameterised by the
// metadata chunk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "directory_entry.h"
#include "open_records.h"
#include "tree_check.h"
#include "medium.h"
#include "medium_settings.h"
#include "meta_io.h"
#include "meta_status.h"
#include "names.h"
#include "object_header.h"
#include "object_store.h"
#include "value_record.h"
#include "volume_context.h"
#include "volume_engine.h"

using Bytes = std::vector<uint8_t>;

inline bool IsNoneId(const ObjectId& a) { return FragmentAddressIsNone(&a); }

// A fixed wall-clock start: 2026-03-01 12:00 UTC.
constexpr uint64_t kStartFileTime = 134168400000000000ull;

class MetaTest : public ::testing::TestWithParam<WORD> {
protected:
    void SetUp() override;
    void TearDown() override;

    WORD Cm() const { return GetParam(); }
    // Creates the region and formats and mounts it.
    void FormatVolume();
    // The engine open's steps over the region (format when asked).
    FsStatus Mount(bool format);
    void Unmount();
    // Unmount and mount again over the same flash.
    void Remount();

    VolumeContext* ctx() { return ctx_.get(); }
    MetadataState* meta() { return meta_.get(); }
    const ObjectId& Root() const { return meta_->rootId; }

    FsStatus Create(const ObjectId& parent, const std::u16string& name, BYTE type, ObjectId* out,
                    DWORD attributes = 0);
    ObjectId MakeFile(const ObjectId& parent, const std::u16string& name);
    ObjectId MakeDir(const ObjectId& parent, const std::u16string& name);
    // Creates every component of a \-separated path as a directory, the last
    // one as a file or directory.
    ObjectId MakePath(const std::u16string& path, BYTE lastType);

    FsStatus Resolve(const std::u16string& path, ObjectId* parent, ObjectId* object);
    // The object a path names now (headers move when they are rewritten).
    ObjectId At(const std::u16string& path);

    // A delete as the namespace operation runs it: the header marked, data
    // and value record deleted, the entry unlinked and, when the parent's
    // data may shrink, a trim walk on the parent.
    FsStatus Delete(const ObjectId& object);
    // Uses the header's sixth attribute slot, so that the next header walk
    // rewrites it.
    void MakeHeaderDue(const ObjectId& header);

    // A directory's data and size.
    void DirectoryData(const ObjectId& dir, ObjectId* data, DWORD* size);
    // Entries in use of a directory whose child has that name.
    int EntriesNamed(const ObjectId& dir, const std::u16string& name);
    // Bytes of a one-chunk record (header, value record) as the store reads it.
    Bytes ReadChunk(const ObjectId& id);
    Bytes ReadData(const ObjectId& root, DWORD offset, DWORD length, DWORD size, BYTE plain);
    std::u16string StoredName(const ObjectId& header);

    // Counts of fragments by state on the medium.
    DWORD FragmentsIn(BYTE state);

    // No program tried to set a bit from 0 to 1.
    void ExpectCleanFlash();

    // The n-th program call of the flash service from now fails; NoFaults
    // turns it off again.
    void FailProgram(uint32_t n);
    void NoFaults();

    std::unique_ptr<VolumeContext> ctx_;
    std::unique_ptr<MetadataState> meta_;
    std::unique_ptr<DriverBand> driver_;
    VolumeSettings settings_{256, 256, 1, 100};
    MediumMountInfo info_{};
    DWORD unitCount_ = 10;  // erase units of the region FormatVolume makes
    HANDLE flashControl_ = nullptr;
    bool mounted_ = false;
    // Mount as the engine opens a volume (volume state, repair walk); off,
    // the test handles the volume-state record itself.
    bool engineOpen_ = true;
    ObjectId stateId_{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
};

std::string ChunkName(const ::testing::TestParamInfo<WORD>& info);
#define INSTANTIATE_META(suite) \
    INSTANTIATE_TEST_SUITE_P(Chunk, suite, ::testing::Values(WORD(512), WORD(1024)), ChunkName)

std::u16string U16(const std::string& ascii);
