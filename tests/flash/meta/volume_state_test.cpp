// The volume-state record: its bytes after each step, the renewal of a full
// record, torn state bytes, a power cut inside the clean close and one
// inside the first mount of a blank region.
#include <cstring>

#include "fragment_state.h"
#include "meta_fixture.h"
#include "platform/flash_model.h"
#include "volume_state.h"

namespace flash = platform::flash;

namespace {

class VolumeStateTest : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        engineOpen_ = false;  // the records here are the tests' own
        FormatVolume();
    }

    DWORD StateCount() const { return 96u * Cm() / 512u; }
    DWORD CounterAt(DWORD i) const { return 96u * Cm() / 512u + 4u * i; }

    // The record as a fresh one reads: all 0xFF but what is set.
    Bytes Image(const std::vector<std::pair<DWORD, BYTE>>& states,
                const std::vector<std::pair<DWORD, DWORD>>& counters) const {
        Bytes image(Cm(), 0xFF);
        for (auto [i, v] : states) image[i] = v;
        for (auto [i, c] : counters) std::memcpy(image.data() + CounterAt(i), &c, 4);
        return image;
    }

    ObjectId NewRecord() {
        ObjectId record = kNoObject;
        EXPECT_EQ(CreateVolumeStateRecord(ctx(), &record, nullptr), STATUS_SUCCESS);
        return record;
    }

    // The record the medium hands up at the next mount.
    ObjectId RemountedRecord() {
        Remount();
        EXPECT_EQ(info_.volumeStateCount, 1);
        return info_.volumeStates[0];
    }

    void Poke(const ObjectId& record, DWORD offset, BYTE value) {
        ASSERT_EQ(UpdateObjectBytes(ctx(), &value, &record, 1, offset, Cm()), STATUS_SUCCESS);
    }
};

TEST_P(VolumeStateTest, FreshCloseAndNextMountBytes) {
    ObjectId record = NewRecord();
    BYTE kind = 0, state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &record, &kind, &state), STATUS_SUCCESS);
    EXPECT_EQ(kind, FRAGMENT_KIND_VOLUME_STATE);
    EXPECT_EQ(state, 0x30) << "committed";
    EXPECT_EQ(ReadChunk(record), Image({{0, 0xFC}}, {}));

    meta()->sequence = 0x12345678;
    ASSERT_EQ(MarkVolumeClosed(ctx(), &record), STATUS_SUCCESS);
    EXPECT_EQ(ReadChunk(record), Image({{0, 0xF0}}, {{0, 0x12345678}}));
    EXPECT_EQ(MarkVolumeClosed(ctx(), &record), STATUS_NO_SUCH_ENTRY) << "already closed";

    record = RemountedRecord();
    meta()->sequence = 7;
    BYTE unclean = 9;
    ASSERT_EQ(CheckVolumeState(ctx(), &record, &unclean), STATUS_SUCCESS);
    EXPECT_EQ(unclean, 0);
    EXPECT_EQ(meta()->sequence, 0x12345678u) << "restored";
    ObjectId before = record;
    ASSERT_EQ(MarkVolumeMounted(ctx(), &record), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(record, before));
    EXPECT_EQ(ReadChunk(record), Image({{0, 0xF0}, {1, 0xFC}}, {{0, 0x12345678}}));

    // Without a close, the next mount finds it unclean.
    record = RemountedRecord();
    ASSERT_EQ(CheckVolumeState(ctx(), &record, &unclean), STATUS_SUCCESS);
    EXPECT_EQ(unclean, 1);
    ExpectCleanFlash();
}

TEST_P(VolumeStateTest, AFullRecordIsRenewedAndTheOldOneDiscarded) {
    ObjectId record = NewRecord();
    for (DWORD mount = 2; mount <= StateCount(); mount++) {
        meta()->sequence = mount;
        ASSERT_EQ(MarkVolumeClosed(ctx(), &record), STATUS_SUCCESS);
        ASSERT_EQ(MarkVolumeMounted(ctx(), &record), STATUS_SUCCESS);
    }
    Bytes full = ReadChunk(record);
    EXPECT_EQ(full[StateCount() - 1], 0xFC);
    EXPECT_EQ(full[StateCount() - 2], 0xF0);
    meta()->sequence = 0xABCD;
    ASSERT_EQ(MarkVolumeClosed(ctx(), &record), STATUS_SUCCESS);

    const ObjectId old = record;
    ASSERT_EQ(MarkVolumeMounted(ctx(), &record), STATUS_SUCCESS) << "mount " << StateCount() + 1;
    EXPECT_FALSE(SameId(record, old));
    EXPECT_EQ(ReadChunk(record), Image({{0, 0xFC}}, {}));
    BYTE kind = 0, state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &old, &kind, &state), STATUS_SUCCESS);
    EXPECT_NE(state, 0x30) << "the old record is discarded";
    EXPECT_TRUE(SameId(RemountedRecord(), record)) << "one record left";
}

struct TornCase {
    std::string label;
    BYTE last;          // the last byte used, as a cut left it
    BYTE completed;     // as it reads after the check
    BYTE unclean;
    BYTE nextMount;     // index the next mount takes
};

TEST_P(VolumeStateTest, TornLastBytes) {
    const std::vector<TornCase> cases = {
        {"MountPairHalfCleared", 0xFD, 0xFC, 1, 2},
        {"ClosePairLowCleared", 0xF4, 0xF0, 0, 2},
        {"ClosePairHighLowSet", 0xF8, 0xF8, 1, 2},
        {"MountPairLowOnly", 0xFE, 0xFE, 0, 1},
    };
    for (const TornCase& c : cases) {
        SCOPED_TRACE(c.label);
        ObjectId record = NewRecord();
        meta()->sequence = 41;
        ASSERT_EQ(MarkVolumeClosed(ctx(), &record), STATUS_SUCCESS);
        // Byte 1 holds a mount cut in its programs; a close had saved 42
        // first.
        if (c.last != 0xFE) {
            DWORD counter = 42;
            ASSERT_EQ(UpdateObjectBytes(ctx(), &counter, &record, 4, CounterAt(1), Cm()),
                      STATUS_SUCCESS);
        }
        Poke(record, 1, c.last);
        meta()->sequence = 0;
        BYTE unclean = 9;
        ASSERT_EQ(CheckVolumeState(ctx(), &record, &unclean), STATUS_SUCCESS);
        EXPECT_EQ(unclean, c.unclean);
        Bytes bytes = ReadChunk(record);
        EXPECT_EQ(bytes[1], c.completed) << "programmed back";
        if (!c.unclean) {
            EXPECT_EQ(meta()->sequence, c.last == 0xFE ? 41u : 42u);
        }
        ASSERT_EQ(MarkVolumeMounted(ctx(), &record), STATUS_SUCCESS);
        bytes = ReadChunk(record);
        EXPECT_EQ(bytes[c.nextMount], 0xFC) << "the next mount's byte";
        EXPECT_EQ(bytes[c.nextMount + 1], 0xFF);
        DiscardFragment(ctx(), &record);
    }
    ExpectCleanFlash();
}

TEST_P(VolumeStateTest, DisagreeingRecordsAreRefused) {
    ObjectId record = NewRecord();
    BYTE unclean = 0;
    // Neither of the two pairs cleared, yet the byte is in use.
    Poke(record, 1, 0x7F);
    EXPECT_EQ(CheckVolumeState(ctx(), &record, &unclean), STATUS_FILE_CORRUPT);
    DiscardFragment(ctx(), &record);

    // A counter already written where the next mount goes.
    record = NewRecord();
    DWORD counter = 5;
    ASSERT_EQ(UpdateObjectBytes(ctx(), &counter, &record, 4, CounterAt(1), Cm()), STATUS_SUCCESS);
    EXPECT_EQ(MarkVolumeMounted(ctx(), &record), STATUS_FILE_CORRUPT);
    // ... and where the close would write it.
    ASSERT_EQ(UpdateObjectBytes(ctx(), &counter, &record, 4, CounterAt(0), Cm()), STATUS_SUCCESS);
    EXPECT_EQ(MarkVolumeClosed(ctx(), &record), STATUS_FILE_CORRUPT);
    DiscardFragment(ctx(), &record);

    // A closed byte whose counter is missing counts as unclean.
    record = NewRecord();
    Poke(record, 0, 0xF0);
    meta()->sequence = 77;
    EXPECT_EQ(CheckVolumeState(ctx(), &record, &unclean), STATUS_SUCCESS);
    EXPECT_EQ(unclean, 1);
    EXPECT_EQ(meta()->sequence, 77u) << "no counter taken";
    DiscardFragment(ctx(), &record);

    // A record without any mount.
    ObjectId blank = kNoObject;
    ASSERT_EQ(AllocateStoreFragment(ctx(), &blank, nullptr, FRAGMENT_KIND_VOLUME_STATE),
              STATUS_SUCCESS);
    ASSERT_EQ(CommitFragment(ctx(), &blank), STATUS_SUCCESS);
    EXPECT_EQ(CheckVolumeState(ctx(), &blank, &unclean), STATUS_FAILURE);
    EXPECT_EQ(MarkVolumeClosed(ctx(), &blank), STATUS_NO_SUCH_ENTRY);
    ASSERT_EQ(MarkVolumeMounted(ctx(), &blank), STATUS_SUCCESS);
    EXPECT_EQ(ReadChunk(blank)[0], 0xFC);
}

// A cut at each program of the clean close, in each cut mode: the next
// mount is clean only with the counter saved.
TEST_P(VolumeStateTest, ACutInsideTheCloseLeavesTheMountUnclean) {
    NewRecord();
    Remount();
    flash::Snapshot built;
    flash::TakeSnapshot(&built);
    const flash::CutMode modes[] = {flash::CutMode::Drop, flash::CutMode::Complete,
                                    flash::CutMode::Tear, flash::CutMode::Prefix};
    int cleanSeen = 0, uncleanSeen = 0;
    for (flash::CutMode mode : modes) {
        for (uint32_t cut = 1;; cut++) {
            SCOPED_TRACE("cut mode " + std::to_string(int(mode)) + " at op " + std::to_string(cut));
            ASSERT_LT(cut, 10u);
            Unmount();
            ASSERT_TRUE(flash::RestoreSnapshot(built));
            ASSERT_EQ(Mount(false), STATUS_SUCCESS);
            ObjectId record = info_.volumeStates[0];
            flash::Knobs knobs = flash::CurrentKnobs();
            knobs.cutMode = mode;
            knobs.cutAt = cut;
            knobs.tearSeed = cut * 7 + 1;
            flash::Configure(knobs);
            meta()->sequence = 0x01020304;
            FsStatus closed = MarkVolumeClosed(ctx(), &record);
            if (flash::PowerIsOn()) {
                knobs.cutMode = flash::CutMode::None;
                flash::Configure(knobs);
                ASSERT_EQ(closed, STATUS_SUCCESS);
                break;
            }
            Unmount();
            flash::PowerOn();
            ASSERT_EQ(Mount(false), STATUS_SUCCESS);
            record = info_.volumeStates[0];
            meta()->sequence = 0;
            BYTE unclean = 9;
            ASSERT_EQ(CheckVolumeState(ctx(), &record, &unclean), STATUS_SUCCESS);
            if (unclean == 0) {
                EXPECT_EQ(meta()->sequence, 0x01020304u) << "clean with a whole counter";
                cleanSeen++;
            } else {
                EXPECT_EQ(unclean, 1);
                uncleanSeen++;
            }
            ASSERT_EQ(MarkVolumeMounted(ctx(), &record), STATUS_SUCCESS);
            EXPECT_EQ(ReadChunk(record)[1], 0xFC);
        }
    }
    EXPECT_GT(cleanSeen, 0);
    EXPECT_GT(uncleanSeen, 0);
}

// The first mount of a blank region (format, root, volume-state record) cut
// at each flash operation: the next mount, formatting again when the format
// itself was cut, leaves no fragment allocated and a sound empty tree.
class FreshMountTest : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        flash::RegionConfig config;
        config.name = u"Flash Disk";
        config.unitSize = 32u * 2u * Cm();
        config.unitCount = unitCount_;
        config.splitStride = 4;
        std::string error;
        ASSERT_NE(flash::CreateRegion(config, &error), KFLASH_NO_REGION) << error;
    }
    void Drop() {
        if (mounted_) Unmount();
    }
};

TEST_P(FreshMountTest, AFirstMountCutShortLeavesNothingAllocated) {
    flash::Snapshot blank;
    flash::TakeSnapshot(&blank);
    int afterFormat = 0;
    for (flash::CutMode mode : {flash::CutMode::Drop, flash::CutMode::Tear}) {
        for (uint32_t cut = 1;; cut++) {
            SCOPED_TRACE("cut mode " + std::to_string(int(mode)) + " at op " + std::to_string(cut));
            ASSERT_LT(cut, 2000u);
            ASSERT_TRUE(flash::RestoreSnapshot(blank));
            flash::Knobs knobs = flash::CurrentKnobs();
            knobs.cutMode = mode;
            knobs.cutAt = cut;
            knobs.tearSeed = cut * 13 + 5;
            flash::Configure(knobs);
            const FsStatus first = Mount(true);
            const bool wasCut = !flash::PowerIsOn();
            knobs.cutMode = flash::CutMode::None;
            flash::Configure(knobs);
            flash::PowerOn();
            Drop();
            if (!wasCut) {
                ASSERT_EQ(first, STATUS_SUCCESS);
                break;
            }
            FsStatus again = Mount(false);
            if (again == STATUS_SUCCESS) {
                afterFormat++;
            } else {
                Drop();
                again = Mount(true);  // as the volume's automatic format does
            }
            ASSERT_EQ(again, STATUS_SUCCESS);
            EXPECT_EQ(FragmentsIn(0x3C), 0u) << "left allocated";
            EXPECT_EQ(CheckTree(ctx()), "");
            EXPECT_EQ(Resolve(u"\\", nullptr, nullptr), STATUS_SUCCESS);
            Drop();
        }
    }
    EXPECT_GT(afterFormat, 0) << "some cuts fell after the format, in the root's creation";
}

INSTANTIATE_META(FreshMountTest);

}  // namespace

INSTANTIATE_META(VolumeStateTest);
