// The metadata layer's power-cut workloads.
#include "meta_campaign.h"

#include <cstdio>
#include <vector>

#include "directory_entry.h"
#include "driver_state.h"
#include "medium.h"
#include "medium_settings.h"
#include "meta_status.h"
#include "names.h"
#include "object_header.h"
#include "object_store.h"
#include "open_records.h"
#include "platform/clock.h"
#include "platform/flash_model.h"
#include "repair.h"
#include "tree_check.h"
#include "value_record.h"
#include "volume_context.h"
#include "volume_state.h"
#include "windows.h"

namespace flash = platform::flash;

namespace {

// Drives the metadata layer through a fixed script of formatting, creating and, in one variant,
// deleting objects, for a harness that cuts the power during a step. The constructor builds the
// steps and a table of which objects exist after each. RunStep carries out one step, Drop throws
// the RAM state away and Recover mounts what the cut left on flash. Check compares that volume
// with the table, then mounts once more to see that nothing is left to mend. Each mount makes new
// state, so objects are found by path and not by a kept id.
constexpr WORD kCm = 512;
constexpr uint64_t kStartFileTime = 134168400000000000ull;  // 2026-03-01 12:00 UTC
// State of a fragment that was handed out but not yet taken into use; none may remain after a
// mount.
constexpr BYTE kAllocated = 0x3C;

// At most ten characters and the terminator, so 16 bytes are enough.
std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%X", v);
    return text;
}

// Narrows each UTF-16 unit to one char, which loses nothing because the script's paths are plain
// ASCII.
std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class MetaCampaign : public powercut::Workload {
public:
    // Puts the flash mutex into the shared driver state and fixes the clock, so that repeated runs
    // store times from the same start.
    explicit MetaCampaign(bool deletes) : deletes_(deletes) {
        flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
        GetDriverState()->flashControl = flashControl_;
        platform::clock::UseVirtualTime();
        platform::clock::SetVirtualUtcStart(kStartFileTime);
        MakeScript();
    }
    // The volume is closed while the mutex still exists, and the shared pointer is cleared before
    // its handle goes away.
    ~MetaCampaign() override {
        Close();
        GetDriverState()->flashControl = nullptr;
        CloseHandle(flashControl_);
    }

    std::string Name() const override { return deletes_ ? "meta-delete" : "meta-create"; }
    powercut::Geometry FlashGeometry() const override {
        powercut::Geometry g;
        // 64 chunks of 512 bytes make a unit of 32768 bytes. The unit count below has to agree
        // with the 10 in the format settings in Mount.
        g.unitSize = 32u * 2u * kCm;
        g.unitCount = 10;
        g.splitStride = 4;
        return g;
    }
    size_t StepCount() const override { return steps_.size(); }
    std::string DescribeStep(size_t step) const override {
        const Step& s = steps_[step];
        if (s.op == Op::Format) return "format";
        return std::string(s.op == Op::Create ? "create " : "delete ") + Ascii(objects_[s.object].path);
    }

    void Begin() override {
        Close();
        mounted_ = false;
    }
    // Steps build on each other: a create finds its parent only if the step that made the parent
    // ran before.
    uint32_t RunStep(size_t step) override {
        const Step& s = steps_[step];
        switch (s.op) {
            case Op::Format: return Mount(true);
            case Op::Create: return Create(s.object);
            case Op::Delete: return Delete(s.object);
        }
        return STATUS_FAILURE;
    }
    void Drop() override {
        // The power is off: closing frees the RAM state, the flash sees nothing.
        Close();
    }
    // Formatting is tried again just for a cut in step 0, since a mount that fails later means a
    // lost volume and must be reported. If the power is off again, the failure is passed on as it
    // is.
    uint32_t Recover(size_t cutStep) override {
        Close();
        uint32_t status = Mount(false);
        // A format cut short is formatted again, as the volume's automatic format does.
        if (status != STATUS_SUCCESS && cutStep == 0 && flash::PowerIsOn()) {
            // The failed mount may have got as far as opening the store, so it is closed before
            // the next one replaces the context.
            Close();
            status = Mount(true);
        }
        return status;
    }
    void Check(size_t cutStep, std::vector<std::string>* problems) override;
    // mounted_ says whether the store was opened. Mount cleans up after itself when it fails
    // before that point, so a repeated call or one after such a failure does nothing.
    void Close() override {
        if (!mounted_) return;
        DestroyNameCache(ctx_.get());
        CloseObjectStore(ctx_.get());
        CloseEngineMutexes(ctx_.get());
        mounted_ = false;
    }

private:
    enum class Op { Format, Create, Delete };
    struct Step {
        Op op;
        size_t object;
    };
    struct Object {
        std::u16string path;
        size_t parent;  // index, or npos for the root
        BYTE type;
    };

    // Parents have to be added before their children: a child keeps the parent's index, and the
    // create steps run in the order of these calls.
    size_t Add(const std::u16string& path, size_t parent, BYTE type) {
        objects_.push_back(Object{path, parent, type});
        steps_.push_back(Step{Op::Create, objects_.size() - 1});
        return objects_.size() - 1;
    }

    void MakeScript() {
        steps_.push_back(Step{Op::Format, 0});
        const size_t none = std::string::npos;
        // The order fixes the indices: \A is 0, its file 1, sub 2, deep 3 and \Big 4. The deletes
        // at the end rely on them.
        size_t a = Add(u"\\A", none, OBJECT_TYPE_DIRECTORY);
        Add(u"\\A\\file", a, OBJECT_TYPE_FILE);
        size_t sub = Add(u"\\A\\sub", a, OBJECT_TYPE_DIRECTORY);
        Add(u"\\A\\sub\\deep", sub, OBJECT_TYPE_FILE);
        size_t big = Add(u"\\Big", none, OBJECT_TYPE_DIRECTORY);
        // Entries of 12 bytes: a chunk holds 42, so the directory takes a second one.
        const int files = deletes_ ? 44 : 46;
        // Two letters keep the names apart: i = 0 gives faa, 25 gives fza and 26 gives fab.
        for (int i = 0; i < files; i++)
            Add(u"\\Big\\f" + std::u16string(1, char16_t(u'a' + i % 26)) +
                    std::u16string(1, char16_t(u'a' + i / 26)),
                big, OBJECT_TYPE_FILE);
        // With 49 objects the loop runs from 48 down to 5 and deletes 46 to 48 and each one that 3
        // does not divide. 14 of the 44 files stay, which need 14 * 12 = 168 bytes.
        if (deletes_) {
            // Children before their directories; the big one trimmed back to a chunk.
            for (size_t o = objects_.size(); o-- > big + 1;)
                if (o % 3 != 0 || o > objects_.size() - 4) steps_.push_back(Step{Op::Delete, o});
            // deep goes first, then sub, then the file beside it; \A itself stays as an empty
            // directory.
            steps_.push_back(Step{Op::Delete, 3});
            steps_.push_back(Step{Op::Delete, 2});
            steps_.push_back(Step{Op::Delete, 1});
        }
        // present_[s][o]: whether object o exists once step s is done.
        std::vector<bool> present(objects_.size(), false);
        // A whole row is copied for each step. Row 0, after the format, is all false.
        for (const Step& s : steps_) {
            if (s.op == Op::Create) present[s.object] = true;
            if (s.op == Op::Delete) present[s.object] = false;
            present_.push_back(present);
        }
    }

    // `record` false: the mount is not recorded, so a mount that finds
    // nothing to mend writes nothing.
    FsStatus Mount(bool format, bool record = true);
    FsStatus Create(size_t object);
    FsStatus Delete(size_t object);
    void CheckOnce(size_t cutStep, std::vector<std::string>* problems);

    bool deletes_;
    HANDLE flashControl_ = nullptr;
    std::vector<Object> objects_;
    std::vector<Step> steps_;
    std::vector<std::vector<bool>> present_;
    std::unique_ptr<VolumeContext> ctx_;
    std::unique_ptr<MetadataState> meta_;
    VolumeSettings settings_{256, 256, 1, 100};
    bool mounted_ = false;
};

// The engine open: store, layout, root, volume state, the walk after an
// unclean close (the sweep after a clean one), counter + 1, the mount recorded.
FsStatus MetaCampaign::Mount(bool format, bool record) {
    // New objects, as after a restart. The caller must have closed the previous mount, because its
    // context is freed here.
    ctx_ = std::make_unique<VolumeContext>();
    meta_ = std::make_unique<MetadataState>();
    VolumeContext* ctx = ctx_.get();
    MetadataState* m = meta_.get();
    ctx->metadata = m;
    m->maxOpenFiles = settings_.MaxOpenFiles;
    m->maxPathLength = settings_.MaxPathLength;
    m->timeStampEnabled = settings_.TimeStampEnabled;
    m->openFilesMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m->searchMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m->reservationMutex = CreateMutexW(nullptr, FALSE, nullptr);
    // Until mounted_ is set, a failure undoes what was made before it, as Close would skip it.
    // After that, cleaning up is left to Close.
    FsStatus status = CreateNameCache(ctx);
    if (status != STATUS_SUCCESS) {
        CloseEngineMutexes(ctx);
        return status;
    }
    FormatSettings fs{WORD(2u * kCm), 10};
    MediumMountInfo info{};
    // Null format settings open what is on flash. info returns the roots and volume state records
    // found there, up to two of which are handled below.
    status = OpenObjectStore(ctx, OnNodeRelocated, OnNodeRelocated, u"Flash Disk",
                             format ? &fs : nullptr, &settings_, &info);
    if (status != STATUS_SUCCESS) {
        DestroyNameCache(ctx);
        CloseEngineMutexes(ctx);
        return status;
    }
    mounted_ = true;
    m->plainChunk = info.plainChunkSize;
    m->log2Chunk = Log2Exact(info.splitChunkSize);
    m->log2Plain = Log2Exact(info.plainChunkSize);
    status = ComputeObjectLayout(ctx, info.splitChunkSize);
    if (status != STATUS_SUCCESS) return status;
    // One root may remain: of two, the one at index 1 is kept and the other discarded. The volume
    // state records below are treated alike.
    if (info.rootCount == 2) {
        DiscardFragment(ctx, &info.roots[0]);
        m->rootId = info.roots[1];
    } else if (info.rootCount == 1) {
        m->rootId = info.roots[0];
    }
    ObjectId state = kNoObject;
    if (info.volumeStateCount == 2) {
        DiscardFragment(ctx, &info.volumeStates[0]);
        state = info.volumeStates[1];
    } else if (info.volumeStateCount == 1) {
        state = info.volumeStates[0];
    }
    if (FragmentAddressIsNone(&state)) {
        // A root without a volume state is taken as an unfinished format. The mount fails, and
        // after a cut in step 0 Recover formats again.
        if (info.rootCount != 0) return STATUS_FAILURE;
        // A format cut short may have left the root's header allocated.
        status = DiscardUnfinishedFragments(ctx);
        if (status != STATUS_SUCCESS) return status;
        m->sequence = 0;
        ObjectId root;
        status = CreateObjectInDirectory(ctx, u"", &root, &kNoObject, 0x10, OBJECT_TYPE_DIRECTORY);
        // The state record comes last: while it is missing, the next mount can tell that the
        // format did not finish.
        if (status == STATUS_SUCCESS) status = CreateVolumeStateRecord(ctx, &state, nullptr);
        if (status != STATUS_SUCCESS) return status;
    } else {
        BYTE unclean = 0;
        status = CheckVolumeState(ctx, &state, &unclean);
        if (status != STATUS_SUCCESS) return status;
        if (unclean) {
            status = RepairVolume(ctx);
            if (status != STATUS_SUCCESS) {
                // A repair that stops half way may still hold its two lists, so they are freed
                // here.
                FreeRepairEntryList(ctx);
                FreeRepairObjectList(ctx);
            }
            // Moves past a number that the interrupted operation may have used; CheckOnce tests
            // that the counter is above the highest one in use.
            m->sequence++;
        } else {
            status = DiscardUnfinishedFragments(ctx);
        }
        // Recorded only once the mending has succeeded, so a failed repair never counts as a
        // mount.
        if (status == STATUS_SUCCESS && record) status = MarkVolumeMounted(ctx, &state);
        if (status != STATUS_SUCCESS) return status;
    }
    // Filled last, so that the cache takes in the directories as they are after the mending.
    return FillNameCache(ctx);
}

FsStatus MetaCampaign::Create(size_t object) {
    const Object& o = objects_[object];
    ObjectId parent = meta_->rootId;
    if (o.parent != std::string::npos) {
        FsStatus status = ResolvePath(ctx_.get(), objects_[o.parent].path.c_str(), nullptr, &parent);
        if (status != STATUS_SUCCESS) return status;
    }
    // Takes what follows the last backslash: \A\sub\deep gives deep and \A gives A.
    std::u16string name = o.path.substr(o.path.rfind(u'\\') + 1);
    ObjectId id = kNoObject;
    DWORD attributes = o.type == OBJECT_TYPE_DIRECTORY ? 0x10 : 0;
    return CreateObjectInDirectory(ctx_.get(), name.c_str(), &id, &parent, attributes, o.type);
}

// As the namespace operation deletes: the header marked, data and value
// record deleted, the entry unlinked and, when the parent's data may
// shrink, a trim walk on the parent.
FsStatus MetaCampaign::Delete(size_t index) {
    VolumeContext* ctx = ctx_.get();
    ObjectId object = kNoObject, parent = kNoObject;
    FsStatus status = ResolvePath(ctx, objects_[index].path.c_str(), &parent, &object);
    BYTE type = 0;
    // From here on a step runs only if those before it succeeded, so the first failure reaches the
    // end unchanged.
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, &object);
    if (status == STATUS_SUCCESS) status = MarkHeaderDeleted(ctx, &object);
    ObjectId record = kNoObject;
    if (status == STATUS_SUCCESS) status = ReadValueRecordId(ctx, &record, &object);
    WORD bytes = 0;
    BYTE depth = 0;
    // The depth of the data tree stands in the value record, so it is read while the record still
    // exists. The data is deleted with that depth, the record after it with 0.
    if (status == STATUS_SUCCESS) status = ReadRecordState(ctx, &bytes, &depth, &record);
    const bool dir = type == OBJECT_TYPE_DIRECTORY;
    if (status == STATUS_SUCCESS)
        status = DeleteSlotObject(ctx, &object, depth, dir ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA);
    if (status == STATUS_SUCCESS)
        status = DeleteSlotObject(ctx, &object, 0, dir ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD);
    if (status == STATUS_SUCCESS) status = UnlinkObject(ctx, &parent, &object);
    // From the unlink this status is no error: it says that the parent's data may shrink. The
    // result of the trim then replaces it.
    if (status == STATUS_METADATA_CHANGED) {
        DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
        status = CompactObjectChain(ctx, &parent, &trim, COMPACT_DATA_WALK);
    }
    return status;
}

void MetaCampaign::CheckOnce(size_t cutStep, std::vector<std::string>* problems) {
    VolumeContext* ctx = ctx_.get();
    const std::vector<bool>* before = cutStep > 0 ? &present_[cutStep - 1] : nullptr;
    // A cutStep past the end is held to the last row: with 52 steps, 52 compares row 51 with
    // itself.
    const std::vector<bool>& after = present_[std::min(cutStep, steps_.size() - 1)];
    for (size_t o = 0; o < objects_.size(); o++) {
        const Object& obj = objects_[o];
        // The cut step may have taken effect or not, so an object it touches may be in either
        // state, while one present in both rows must be there. For a cut create, before is false
        // and after true: may holds and must does not.
        bool may = after[o] || (before != nullptr && (*before)[o]);
        bool must = after[o] && (before == nullptr || (*before)[o]);
        ObjectId id = kNoObject;
        FsStatus status = ResolvePath(ctx, obj.path.c_str(), nullptr, &id);
        std::string what = Ascii(obj.path) + ": ";
        if (status == STATUS_SUCCESS) {
            if (!may) {
                problems->push_back(what + "present, should be gone");
                continue;
            }
            BYTE type = 0;
            DWORD attributes = 0;
            if (ReadObjectType(ctx, &type, &id) != STATUS_SUCCESS || type != obj.type)
                problems->push_back(what + "type " + Hex(type));
            DWORD want = obj.type == OBJECT_TYPE_DIRECTORY ? 0x10 : 0;
            if (ReadAttributes(ctx, &attributes, &id) != STATUS_SUCCESS || attributes != want)
                problems->push_back(what + "attributes " + Hex(attributes));
            continue;
        }
        if (must) {
            problems->push_back(what + "does not resolve: " + Hex(status));
            continue;
        }
        bool parentHere = obj.parent == std::string::npos ||
                          ResolvePath(ctx, objects_[obj.parent].path.c_str(), nullptr, &id) ==
                              STATUS_SUCCESS;
        // With the parent there, a missing child has to give file not found. With the parent gone
        // too, path not found is just as right.
        if (parentHere ? status != STATUS_FILE_NOT_FOUND
                       : status != STATUS_FILE_NOT_FOUND && status != STATUS_PATH_NOT_FOUND)
            problems->push_back(what + "gone, but resolves with " + Hex(status));
    }
    std::string tree = CheckTree(ctx);
    if (!tree.empty()) problems->push_back("tree: " + tree);
    DWORD allocated = 0, highest = 0;
    FragmentAddress at{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE}, next;
    // No creation is under way after a mount, so an allocated fragment is one that the mount
    // should have discarded. The search goes on from the last hit, hence at moves on in each
    // round.
    while (EnumerateFragments(ctx, &at, &next, 0xFF, kAllocated) == STATUS_SUCCESS) {
        allocated++;
        at = next;
    }
    if (allocated != 0) problems->push_back(std::to_string(allocated) + " fragments left allocated");
    // Starts over from the beginning, this time through the object headers in use, to find the
    // highest object number.
    at = FragmentAddress{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    while (EnumerateFragments(ctx, &at, &next, 0x80, 0x30) == STATUS_SUCCESS) {
        DWORD own = 0, length = 4;
        ReadObject(ctx, &own, &next, &length, HEADER_OFFSET_OWN_NUMBER, kCm, 0);
        if (own > highest) highest = own;
        at = next;
    }
    // A counter at or below the highest number could give one out twice: if 51 is in use, it has
    // to be at least 52.
    if (meta_->sequence <= highest)
        problems->push_back("counter " + std::to_string(meta_->sequence) + " not above object " +
                            std::to_string(highest));
}

void MetaCampaign::Check(size_t cutStep, std::vector<std::string>* problems) {
    CheckOnce(cutStep, problems);
    // A second mount (its own record left out) finds nothing to mend.
    flash::Snapshot first, second;
    Close();
    // Taken after the close and before the mount, so the comparison covers whatever the second
    // mount writes.
    flash::TakeSnapshot(&first);
    uint32_t status = Mount(false, false);
    if (status != STATUS_SUCCESS) {
        problems->push_back("the second mount fails: " + Hex(status));
        return;
    }
    flash::TakeSnapshot(&second);
    for (size_t r = 0; r < first.regions.size() && r < second.regions.size(); r++) {
        const std::vector<uint8_t>& a = first.regions[r].bytes;
        const std::vector<uint8_t>& b = second.regions[r].bytes;
        for (size_t k = 0; k < a.size() && k < b.size(); k++)
            if (a[k] != b[k]) {
                problems->push_back("the second mount changes byte " + Hex(uint32_t(k)) + " from " +
                                    Hex(a[k]) + " to " + Hex(b[k]));
                // One report per region is enough, as a single unwanted write can change many
                // bytes.
                break;
            }
    }
    // The same checks once more, since the second mount has built its RAM state anew and must give
    // the same answers.
    CheckOnce(cutStep, problems);
}

}  // namespace

// Knows the two names that Name() returns; for another name the caller gets null and has to check
// for it.
std::unique_ptr<powercut::Workload> MakeMetaWorkload(const std::string& name) {
    if (name == "meta-create") return std::make_unique<MetaCampaign>(false);
    if (name == "meta-delete") return std::make_unique<MetaCampaign>(true);
    return nullptr;
}
