// WriteObject refusing bad input, ending on a callback's error, and undoing
// its own fragments when the medium runs out of them.
#include <algorithm>

#include "fragment_api.h"
#include "platform/flash_model.h"
#include "store_fixture.h"

namespace flash = platform::flash;

namespace {

class WriteErrorsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        OpenStore(0x10000, 24);
    }

    StoreObject Build(DWORD size, uint32_t seed = 1) {
        StoreObject o;
        Bytes data = Pattern(seed, size);
        EXPECT_EQ(Write(&o, data.data(), 0, size, STORE_MODE_IMMEDIATE), STATUS_SUCCESS);
        return o;
    }
};

enum class Broken {
    Nothing,
    NoContext,
    NoRef,
    NoRoot,
    NoWritten,
    DeferredWithoutFlags,
    SizeWithoutRoot,
    RootWithoutSize
};

struct ArgumentCase {
    const char* name;
    Broken broken;
    DWORD offset, length, size;
    FsStatus status;
};

class WriteArguments : public WriteErrorsTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(WriteArguments, RefusedBeforeAnythingIsWritten) {
    const ArgumentCase& c = GetParam();
    FragmentAddress root = c.broken == Broken::SizeWithoutRoot ? kNone : Allocate();
    DWORD size = c.broken == Broken::RootWithoutSize ? 0 : c.size;
    BYTE shapeBegun = 0, rootCommitted = 0;
    DWORD written = 5;
    bool noFlags = c.broken == Broken::DeferredWithoutFlags;
    Bytes data(64, 0x5A);
    uint64_t programs = flash::GetCounters().programs;
    FsStatus status = WriteObject(c.broken == Broken::NoContext ? nullptr : ctx(),
                                  c.broken == Broken::NoRef ? nullptr : &ref_,
                                  c.broken == Broken::NoRoot ? nullptr : &root, data.data(),
                                  c.length, c.offset, size,
                                  c.broken == Broken::NoWritten ? nullptr : &written,
                                  noFlags ? nullptr : &shapeBegun, noFlags ? nullptr : &rootCommitted,
                                  noFlags ? STORE_MODE_DEFERRED : STORE_MODE_IMMEDIATE, 1);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(flash::GetCounters().programs, programs);
    EXPECT_TRUE(meta_.events.empty());
}

constexpr DWORD kMax = 1u << 28;  // E^L * C of this medium

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteArguments,
    ::testing::Values(
        ArgumentCase{"NoContext", Broken::NoContext, 0, 10, 100, STATUS_INVALID_ARGUMENT},
        ArgumentCase{"NoRef", Broken::NoRef, 0, 10, 100, STATUS_INVALID_ARGUMENT},
        ArgumentCase{"NoRoot", Broken::NoRoot, 0, 10, 100, STATUS_INVALID_ARGUMENT},
        ArgumentCase{"NoWritten", Broken::NoWritten, 0, 10, 100, STATUS_INVALID_ARGUMENT},
        ArgumentCase{"DeferredWithoutFlags", Broken::DeferredWithoutFlags, 0, 10, 100,
                     STATUS_INVALID_ARGUMENT},
        ArgumentCase{"OffsetBeyondSize", Broken::Nothing, 101, 10, 100, STATUS_INVALID_ARGUMENT},
        ArgumentCase{"SizeWithoutRoot", Broken::SizeWithoutRoot, 0, 10, 100,
                     STATUS_INVALID_ARGUMENT},
        ArgumentCase{"RootWithoutSize", Broken::RootWithoutSize, 0, 10, 100,
                     STATUS_INVALID_ARGUMENT},
        // offset + length wraps in 32 bits; it must not be taken for an overwrite.
        ArgumentCase{"EndWraps", Broken::Nothing, 100, 0xFFFFFFF0u, 100, STATUS_TREE_TOO_DEEP},
        ArgumentCase{"EndBeyondTheDeepestTree", Broken::Nothing, kMax, 1, kMax,
                     STATUS_TREE_TOO_DEEP},
        ArgumentCase{"SizeBeyondTheDeepestTree", Broken::Nothing, 0, 1, kMax + 1,
                     STATUS_INVALID_ARGUMENT}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) {
        return std::string(info.param.name);
    });

// A callback that answers other than expected ends the write with its answer.
TEST_F(WriteErrorsTest, CallbackErrorsEndTheWrite) {
    Bytes data = Pattern(1, 3000);
    {
        StoreObject o;
        meta_.stepAnswers = {0xF010};
        EXPECT_EQ(WriteOnce(&o, data.data(), 0, 100, STORE_MODE_IMMEDIATE), 0xF010u);
        EXPECT_TRUE(FragmentAddressIsNone(&o.root));
        EXPECT_TRUE(StoreFragments(FRAGMENT_ALLOCATED).empty()) << "the shape entry comes first";
    }
    {
        StoreObject o;
        meta_ = ModelMetadata(1);
        meta_.newRootAnswer = 0x890B;
        EXPECT_EQ(WriteOnce(&o, data.data(), 0, 100, STORE_MODE_IMMEDIATE), 0x890Bu);
        EXPECT_TRUE(FragmentAddressIsNone(&o.root));
    }
    {
        // Success without a record would leave the header naming no root.
        StoreObject o;
        meta_ = ModelMetadata(1);
        meta_.newRootAnswer = STATUS_SUCCESS;
        EXPECT_EQ(WriteOnce(&o, data.data(), 0, 100, STORE_MODE_IMMEDIATE), STATUS_FAILURE);
        EXPECT_TRUE(FragmentAddressIsNone(&o.root));
    }
    {
        meta_ = ModelMetadata(1);
        StoreObject o = Build(2048);
        meta_.events.clear();
        meta_.stepAnswers = {STATUS_SUCCESS, 0xF010};  // shape begun, then the record refused
        FragmentAddress root = o.root;
        EXPECT_EQ(WriteOnce(&o, data.data(), o.size, 10, STORE_MODE_IMMEDIATE), 0xF010u);
        EXPECT_TRUE(SameAddress(o.root, root));
        EXPECT_EQ(o.size, 2048u);
    }
}

// A step that had to renew the value record stops the write with 5 after its
// pass; the caller goes on with the rest.
TEST_F(WriteErrorsTest, RenewedRecordStopsAfterThePass) {
    StoreObject o = Build(100);
    Bytes data = Pattern(2, 3000);
    meta_.stepAnswers = {STATUS_METADATA_CHANGED};
    DWORD written = 0;
    ASSERT_EQ(WriteOnce(&o, data.data(), 100, 3000, STORE_MODE_IMMEDIATE, &written),
              STATUS_METADATA_CHANGED);
    EXPECT_EQ(written, Chunk(1) - 100) << "the fill of the last chunk, not the appends after it";
    ASSERT_EQ(Write(&o, data.data() + written, o.size, 3000 - written, STORE_MODE_IMMEDIATE),
              STATUS_SUCCESS);
    ExpectContent(o);
    ExpectClean({&o});
}

// The medium holds exactly `spare` more fragments for allocations aimed
// anywhere but their own unit: every unit is full, except the last, which
// keeps its reserve plus `spare`.
class MediumFullTest : public WriteErrorsTest {
protected:
    void LeaveSpare(DWORD spare) {
        WORD units = ctx_->units.spareIndex;
        for (WORD u = 0; u < units; u++) {
            WORD free = 0;
            ASSERT_EQ(GetUnitFreeCount(ctx(), u, TRUE, &free), STATUS_SUCCESS);
            DWORD keep = u + 1 == units ? ctx_->units.overhead + spare : 0;
            ASSERT_GE(free, keep);
            FragmentAddress hint{u, 0};
            for (DWORD i = keep; i < free; i++) {
                FragmentAddress a;
                ASSERT_EQ(AllocateStoreFragment(ctx(), &a, &hint, FRAGMENT_KIND_STORE),
                          STATUS_SUCCESS);
                ASSERT_EQ(a.unit, u);
                ASSERT_EQ(CommitFragment(ctx(), &a), STATUS_SUCCESS);
                filler_.insert({a.unit, a.fragment});
            }
        }
    }

    // Nothing allocated is left; the valid fragments are the objects' and
    // the filler.
    void ExpectCleanWithFiller(const std::vector<const StoreObject*>& objects) {
        EXPECT_TRUE(StoreFragments(FRAGMENT_ALLOCATED).empty()) << "fragments left allocated";
        std::set<std::pair<WORD, WORD>> expected = filler_;
        for (const StoreObject* o : objects) {
            auto r = Reachable(o->root, o->size, o->plain);
            expected.insert(r.begin(), r.end());
        }
        EXPECT_EQ(StoreFragments(FRAGMENT_VALID), expected);
    }

    std::set<std::pair<WORD, WORD>> filler_;
};

struct FullCase {
    const char* name;
    DWORD size;         // of the object before, in chunks and bytes
    int offsetFromEnd;  // the write starts this many bytes before the end
    DWORD length;
    BYTE mode;
};

class MediumFull : public MediumFullTest, public ::testing::WithParamInterface<FullCase> {};

// With one fragment fewer than the write needs, then two fewer, ...: each
// time the write ends with 0xBA02 at another allocation, and undoes what it
// had not finished.
TEST_P(MediumFull, UndoesItsOwnFragments) {
    const FullCase& c = GetParam();
    StoreObject base = Build(c.size);
    flash::Snapshot snapshot;
    flash::TakeSnapshot(&snapshot);
    ModelMetadata metaBase = meta_;
    Bytes data = Pattern(3, c.length);
    bool succeeded = false;
    int failures = 0;
    for (DWORD spare = 0; !succeeded && spare < 200; spare++) {
        SCOPED_TRACE("spare " + std::to_string(spare));
        ASSERT_TRUE(flash::RestoreSnapshot(snapshot));
        Reboot();
        meta_ = metaBase;
        filler_.clear();
        LeaveSpare(spare);
        StoreObject o = base;
        DWORD offset = o.size - c.offsetFromEnd;
        FsStatus status = STATUS_SUCCESS;
        DWORD done = 0;
        while (done < c.length) {
            DWORD written = 0;
            status =
                WriteOnce(&o, data.data() + done, offset + done, c.length - done, c.mode, &written);
            done += written;
            if (status != STATUS_METADATA_CHANGED) break;
        }
        if (status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) {
            ASSERT_EQ(done, c.length);
            succeeded = true;
        } else {
            ASSERT_EQ(status, STATUS_MEDIUM_FULL);
            failures++;
        }
        // What was reported written is there; the rest of the object is as before.
        ExpectContent(o);
        EXPECT_EQ(meta_.OpenMarks(0), 0);
        if (c.mode == STORE_MODE_IMMEDIATE) {
            EXPECT_FALSE(meta_.ShapeOpen(0)) << "a begun shape entry is abandoned";
            ExpectCleanWithFiller({&o});
        } else {
            Commit(&o);
            ExpectContent(o, "committed");
            ExpectCleanWithFiller({&o});
        }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GE(failures, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, MediumFull,
    ::testing::Values(
        FullCase{"OverwriteAcrossTheNodeBoundary", 70 * 1024, 10 * 1024 + 100, 5 * 1024,
                 STORE_MODE_IMMEDIATE},
        FullCase{"OverwriteAcrossTheNodeBoundaryDeferred", 70 * 1024, 10 * 1024 + 100, 5 * 1024,
                 STORE_MODE_DEFERRED},
        FullCase{"AppendIntoANewLevel", 63 * 1024 + 10, 0, 3 * 1024, STORE_MODE_IMMEDIATE},
        FullCase{"AppendIntoANewLevelDeferred", 63 * 1024 + 10, 0, 3 * 1024, STORE_MODE_DEFERRED},
        FullCase{"OverwriteAndExtend", 5 * 1024 + 10, 500, 2 * 1024, STORE_MODE_IMMEDIATE},
        FullCase{"OneChunkObject", 300, 100, 100, STORE_MODE_IMMEDIATE}),
    [](const ::testing::TestParamInfo<FullCase>& info) { return std::string(info.param.name); });

}  // namespace
