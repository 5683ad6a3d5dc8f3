// The metadata layer's power-cut workloads.
#include "meta_campaign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "directory_entry.h"
#include "driver_state.h"
#include "medium.h"
#include "medium_settings.h"
#include "meta_mount.h"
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

constexpr WORD kCm = 512;
constexpr uint64_t kStartFileTime = 134168400000000000ull;  // 2026-03-01 12:00 UTC
constexpr BYTE kAllocated = 0x3C;

std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%X", v);
    return text;
}

std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

using Bytes = std::vector<uint8_t>;

enum class Script {
    Create,
    Delete,
    WriteImmediate,
    WriteDeferred,
    Move,
    Compact,
    CreateQuick,
    DeleteQuick,
    WriteImmediateQuick,
    WriteDeferredQuick,
    MoveQuick,
    CompactQuick,
};

const struct {
    const char* name;
    Script script;
} kScripts[] = {
    {"meta-create", Script::Create},
    {"meta-delete", Script::Delete},
    {"meta-write-immediate", Script::WriteImmediate},
    {"meta-write-deferred", Script::WriteDeferred},
    {"meta-move", Script::Move},
    {"meta-compact", Script::Compact},
    {"meta-create-quick", Script::CreateQuick},
    {"meta-delete-quick", Script::DeleteQuick},
    {"meta-write-immediate-quick", Script::WriteImmediateQuick},
    {"meta-write-deferred-quick", Script::WriteDeferredQuick},
    {"meta-move-quick", Script::MoveQuick},
    {"meta-compact-quick", Script::CompactQuick},
};

Bytes Pattern(DWORD n, DWORD seed) {
    Bytes b(n);
    for (DWORD i = 0; i < n; i++) b[i] = BYTE(seed * 31 + i * 7 + (i >> 8));
    return b;
}

class MetaCampaign : public powercut::Workload {
public:
    explicit MetaCampaign(Script script) : script_(script) {
        flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
        GetDriverState()->flashControl = flashControl_;
        platform::clock::UseVirtualTime();
        platform::clock::SetVirtualUtcStart(kStartFileTime);
        MakeScript();
    }
    ~MetaCampaign() override {
        Close();
        GetDriverState()->flashControl = nullptr;
        CloseHandle(flashControl_);
    }

    std::string Name() const override {
        for (const auto& k : kScripts)
            if (k.script == script_) return k.name;
        return "meta";
    }
    powercut::Geometry FlashGeometry() const override {
        powercut::Geometry g;
        g.unitSize = 32u * 2u * kCm;
        g.unitCount = 10;
        g.splitStride = 4;
        return g;
    }
    size_t StepCount() const override { return steps_.size(); }
    // The short forms for the test run cut a sample of the operations.
    uint32_t CutStride() const override { return Quick() ? 4 : 1; }
    // The compaction workload's recoveries walk a large directory many
    // times over: a sample of their operations keeps its run in bounds.
    uint32_t RecoveryCutStride() const override { return script_ == Script::Compact ? 4 : 1; }
    std::string DescribeStep(size_t step) const override {
        const Step& s = steps_[step];
        const std::string path = Ascii(objects_[s.object].path);
        switch (s.op) {
            case Op::Format: return "format";
            case Op::Create: return "create " + path;
            case Op::Delete: return "delete " + path;
            case Op::Write:
                return std::string(s.deferred ? "deferred" : "immediate") + " write " + path + " at " +
                       std::to_string(s.offset) + ", " + std::to_string(s.length) + " bytes";
            case Op::Attributes: return "attributes " + Hex(s.value) + " of " + path;
            case Op::Times: return "times of " + path;
            case Op::Truncate: return "cut " + path + " to " + std::to_string(s.length) + " bytes";
            case Op::Move:
                return "move " + path + " to " +
                       (s.target == kRoot ? std::string() : Ascii(objects_[s.target].path)) + "\\" +
                       Ascii(s.name);
        }
        return "?";
    }

    void Begin() override {
        Close();
        mounted_ = false;
    }
    uint32_t RunStep(size_t step) override {
        running_ = step;
        const Step& s = steps_[step];
        switch (s.op) {
            case Op::Format: return Mount(true);
            case Op::Create: return Create(s.object);
            case Op::Delete: return Delete(s.object);
            case Op::Write: return Write(s);
            case Op::Attributes: return SetAttributes(s);
            case Op::Times: return SetTimes(s);
            case Op::Truncate: return Truncate(s);
            case Op::Move: return Move(s);
        }
        return STATUS_FAILURE;
    }
    void Drop() override {
        // The power is off: closing frees the RAM state, the flash sees nothing.
        Close();
    }
    uint32_t Recover(size_t cutStep) override {
        Close();
        uint32_t status = Mount(false);
        // A format cut short is formatted again, as the volume's automatic format does.
        if (status != STATUS_SUCCESS && cutStep == 0 && flash::PowerIsOn()) {
            Close();
            status = Mount(true);
        }
        return status;
    }
    void Check(size_t cutStep, std::vector<std::string>* problems) override;
    void Close() override {
        FreeRecord();
        if (!mounted_) return;
        DestroyNameCache(ctx_.get());
        CloseObjectStore(ctx_.get());
        CloseEngineMutexes(ctx_.get());
        mounted_ = false;
    }

private:
    bool Quick() const {
        return script_ == Script::CreateQuick || script_ == Script::DeleteQuick ||
               script_ == Script::WriteImmediateQuick || script_ == Script::WriteDeferredQuick ||
               script_ == Script::MoveQuick || script_ == Script::CompactQuick;
    }
    enum class Op { Format, Create, Delete, Write, Attributes, Times, Move, Truncate };
    static constexpr size_t kRoot = std::string::npos;
    struct Step {
        Op op = Op::Format;
        size_t object = 0;
        DWORD offset = 0, length = 0;  // writes
        bool deferred = false;
        DWORD value = 0;  // attributes; the seed of a write's bytes and of times
        size_t target = kRoot;  // a move's new parent
        std::u16string name;    // and new name
    };
    static Step MakeStep(Op op, size_t object) {
        Step st;
        st.op = op;
        st.object = object;
        return st;
    }
    // What an object is once a step is done.
    struct State {
        bool present = false;
        DWORD attributes = 0;
        Bytes bytes;            // a file's content
        uint64_t writeTime = 0;  // 0: as the creation left it
        std::u16string path;     // empty: the path it is created at
    };
    struct Object {
        std::u16string path;
        size_t parent;  // index, or npos for the root
        BYTE type;
    };

    size_t Add(const std::u16string& path, size_t parent, BYTE type) {
        objects_.push_back(Object{path, parent, type});
        steps_.push_back(MakeStep(Op::Create, objects_.size() - 1));
        return objects_.size() - 1;
    }

    void AddStep(Op op, size_t object, DWORD offset = 0, DWORD length = 0, bool deferred = false) {
        Step st = MakeStep(op, object);
        st.offset = offset;
        st.length = length;
        st.deferred = deferred;
        st.value = DWORD(steps_.size());
        steps_.push_back(st);
    }
    void AddWrite(size_t object, DWORD offset, DWORD length, bool deferred) {
        AddStep(Op::Write, object, offset, length, deferred);
    }
    void AddAttributes(size_t object, DWORD value) {
        AddStep(Op::Attributes, object);
        steps_.back().value = value;
    }

    void MakeScript() {
        steps_.push_back(MakeStep(Op::Format, 0));
        const size_t none = std::string::npos;
        const bool quick = Quick();
        const bool deletes = script_ == Script::Delete || script_ == Script::DeleteQuick;
        const bool writes = !deletes && script_ != Script::Create && script_ != Script::CreateQuick;
        const bool deferred = script_ == Script::WriteDeferred || script_ == Script::WriteDeferredQuick;
        if (script_ == Script::Move || script_ == Script::MoveQuick) return MoveScript(quick);
        if (script_ == Script::Compact || script_ == Script::CompactQuick) return CompactScript(quick);
        size_t a = Add(u"\\A", none, OBJECT_TYPE_DIRECTORY);
        size_t file = Add(u"\\A\\file", a, OBJECT_TYPE_FILE);
        if (writes) {
            const DWORD C = 2u * kCm;  // the plain chunk
            size_t other = Add(u"\\other", none, OBJECT_TYPE_FILE);
            AddWrite(file, 0, 300, deferred);                 // the first bytes
            AddWrite(file, 300, C + 200, deferred);           // past a chunk
            AddWrite(other, 0, 100, false);                   // a bystander
            AddWrite(file, 100, 200, deferred);               // overwrite inside
            if (!quick) {
                AddWrite(file, C + 400, 2 * C, deferred);     // over the end, a third chunk
                AddWrite(file, 50, 3 * C, deferred);          // across every chunk
                // Attribute and time changes until the records renew and the
                // headers are rewritten up to the root.
                for (int i = 0; i < 8; i++) {
                    AddAttributes(file, DWORD(i & 1 ? 0x20 : 0x01));
                    AddStep(Op::Times, file);
                }
                for (int i = 0; i < 7; i++) AddAttributes(a, DWORD(0x10 | (i & 1 ? 0x02 : 0x04)));
                AddWrite(file, 3 * C, 300, deferred);
            }
            if (deferred) {
                // Sizes cut by the flush: a chunk less, inside the first chunk,
                // to nothing; written again after each.
                if (!quick) {
                    AddStep(Op::Truncate, file, 0, 2 * C + 10);
                    AddStep(Op::Truncate, file, 0, C - 100);
                    AddWrite(file, C - 100, C, true);
                    AddStep(Op::Truncate, file, 0, 0);
                    AddWrite(file, 0, 500, true);
                } else {
                    AddStep(Op::Truncate, file, 0, 700);
                }
            }
            return Simulate();
        }
        size_t sub = Add(u"\\A\\sub", a, OBJECT_TYPE_DIRECTORY);
        Add(u"\\A\\sub\\deep", sub, OBJECT_TYPE_FILE);
        if (!quick) {
            size_t big = Add(u"\\Big", none, OBJECT_TYPE_DIRECTORY);
            // Entries of 12 bytes: a chunk holds 42, so the directory takes a second one.
            const int files = deletes ? 44 : 46;
            for (int i = 0; i < files; i++)
                Add(u"\\Big\\f" + std::u16string(1, char16_t(u'a' + i % 26)) +
                        std::u16string(1, char16_t(u'a' + i / 26)),
                    big, OBJECT_TYPE_FILE);
            if (deletes) {
                // Children before their directories; the big one trimmed back to a chunk.
                for (size_t o = objects_.size(); o-- > big + 1;)
                    if (o % 3 != 0 || o > objects_.size() - 4) steps_.push_back(MakeStep(Op::Delete, o));
            }
        }
        if (deletes) {
            steps_.push_back(MakeStep(Op::Delete, 3));
            steps_.push_back(MakeStep(Op::Delete, 2));
            steps_.push_back(MakeStep(Op::Delete, 1));
        }
        Simulate();
    }

    void AddMove(size_t object, size_t target, const std::u16string& name) {
        AddStep(Op::Move, object);
        steps_.back().target = target;
        steps_.back().name = name;
    }

    // Moves as the namespace operation makes them: into another directory,
    // a rename in place, a directory with its children, back to its first
    // directory; between them the tree is used.
    void MoveScript(bool quick) {
        size_t a = Add(u"\\A", kRoot, OBJECT_TYPE_DIRECTORY);
        size_t b = Add(u"\\B", kRoot, OBJECT_TYPE_DIRECTORY);
        size_t f = Add(u"\\A\\f", a, OBJECT_TYPE_FILE);
        size_t g = Add(u"\\A\\g", a, OBJECT_TYPE_FILE);
        size_t sub = Add(u"\\A\\sub", a, OBJECT_TYPE_DIRECTORY);
        size_t x = Add(u"\\A\\sub\\x", sub, OBJECT_TYPE_FILE);
        AddWrite(f, 0, 2u * kCm + 300, false);
        AddMove(f, b, u"f");       // into another directory
        AddMove(g, a, u"g2");      // renamed in place
        AddMove(sub, b, u"sub");   // a directory and its child
        if (!quick) {
            AddWrite(x, 0, 700, false);
            AddAttributes(f, 0x01);
            AddMove(f, kRoot, u"top");  // to the root, its data along
            AddMove(sub, a, u"back");
            AddMove(x, b, u"x");
            AddWrite(f, 100, 200, false);
            for (int i = 0; i < 3; i++) AddMove(g, i % 2 ? a : b, i % 2 ? u"g" : u"h");
        }
        Simulate();
    }

    // One directory grown past a chunk, entries deleted and the chunk
    // compacted to take new ones, children's headers rewritten until the
    // chunk's overflow copies run out, then trimmed back.
    void CompactScript(bool quick) {
        size_t d = Add(u"\\D", kRoot, OBJECT_TYPE_DIRECTORY);
        if (quick) {
            // Children's headers rewritten: their entries chained through copies.
            std::vector<size_t> few;
            for (int i = 0; i < 3; i++)
                few.push_back(Add(u"\\D\\q" + std::u16string(1, char16_t(u'a' + i)), d,
                                  OBJECT_TYPE_FILE));
            steps_.push_back(MakeStep(Op::Delete, few[0]));
            for (int r = 0; r < 3; r++)
                for (int k = 0; k < 6; k++) AddAttributes(few[1 + r % 2], DWORD(k & 1 ? 0x20 : 0x01));
            return Simulate();
        }
        const int first = 30;
        std::vector<size_t> files;
        auto name = [](int i) {
            return u"\\D\\c" + std::u16string(1, char16_t(u'a' + i % 26)) +
                   std::u16string(1, char16_t(u'a' + i / 26));
        };
        for (int i = 0; i < first; i++) files.push_back(Add(name(i), d, OBJECT_TYPE_FILE));
        for (int i = 0; i < first; i += 3) steps_.push_back(MakeStep(Op::Delete, files[i]));
        // Until no entry is free: the chunk with the deleted ones is compacted.
        const int more = 24;
        for (int i = first; i < first + more; i++) files.push_back(Add(name(i), d, OBJECT_TYPE_FILE));
        // Six attribute changes rewrite a header and take an overflow copy.
        const int rewrites = 18;
        for (int r = 0; r < rewrites; r++)
            for (int k = 0; k < 6; k++) AddAttributes(files[1 + 3 * (r % 8)], DWORD(k & 1 ? 0x20 : 0x01));
        for (size_t i = files.size(); i-- > size_t(first);) steps_.push_back(MakeStep(Op::Delete, files[i]));
        Simulate();
    }

    std::u16string PathOf(size_t o, const State& st) const {
        return st.path.empty() ? objects_[o].path : st.path;
    }
    // The object's path as the step under way finds it.
    std::u16string Now(size_t o) const {
        if (running_ == 0 || running_ > states_.size() || o >= states_[running_ - 1].size())
            return objects_[o].path;
        return PathOf(o, states_[running_ - 1][o]);
    }

    // states_[s][o]: object o once step s is done.
    void Simulate() {
        std::vector<State> now(objects_.size());
        for (const Step& st : steps_) {
            State& o = now[st.object];
            switch (st.op) {
                case Op::Format: break;
                case Op::Create:
                    o = State{};
                    o.present = true;
                    o.attributes = objects_[st.object].type == OBJECT_TYPE_DIRECTORY ? 0x10 : 0;
                    o.path = objects_[st.object].path;
                    break;
                case Op::Delete: {
                    const std::u16string path = o.path;
                    o = State{};
                    o.path = path;
                    break;
                }
                case Op::Move: {
                    const std::u16string from = o.path;
                    const std::u16string to =
                        (st.target == kRoot ? std::u16string() : now[st.target].path) + u"\\" + st.name;
                    for (State& other : now)
                        if (other.path.size() > from.size() && other.path.compare(0, from.size(), from) == 0 &&
                            other.path[from.size()] == u'\\')
                            other.path = to + other.path.substr(from.size());
                    o.path = to;
                    break;
                }
                case Op::Write: {
                    const Bytes data = Pattern(st.length, st.value);
                    if (o.bytes.size() < st.offset + st.length) o.bytes.resize(st.offset + st.length);
                    std::copy(data.begin(), data.end(), o.bytes.begin() + st.offset);
                    if (st.deferred) o.writeTime = 0;  // the flush stamps its own
                    break;
                }
                case Op::Attributes: o.attributes = st.value; break;
                case Op::Times: o.writeTime = TimeOf(st); break;
                case Op::Truncate:
                    o.bytes.resize(st.length);
                    o.writeTime = 0;
                    break;
            }
            states_.push_back(now);
        }
    }
    static uint64_t TimeOf(const Step& st) { return kStartFileTime + 10000000ull * (st.value + 1); }

    // `record` false: the mount is not recorded, so a mount that finds
    // nothing to mend writes nothing.
    FsStatus Mount(bool format, bool record = true);
    FsStatus Create(size_t object);
    FsStatus Delete(size_t object);
    FsStatus Write(const Step& s);
    FsStatus SetAttributes(const Step& s);
    FsStatus SetTimes(const Step& s);
    FsStatus Truncate(const Step& s);
    FsStatus Move(const Step& s);
    // The header walk a 5 asks for; the header may take a new id.
    FsStatus HeaderWalk(FsStatus status, ObjectId* header);
    void FreeRecord();
    bool Matches(size_t object, const State& want, const State* partFrom, std::string* why,
                 const State* other = nullptr);
    void CheckOnce(size_t cutStep, std::vector<std::string>* problems);
    void CheckPaths(std::vector<std::string>* problems);
    void GoOn(std::vector<std::string>* problems);
    void CheckCache(std::vector<std::string>* problems);

    Script script_;
    size_t running_ = 0;  // the step under way
    OpenFileRecord* record_ = nullptr;  // a deferred write's handle
    HANDLE flashControl_ = nullptr;
    std::vector<Object> objects_;
    std::vector<Step> steps_;
    std::vector<std::vector<State>> states_;
    std::unique_ptr<VolumeContext> ctx_;
    std::unique_ptr<MetadataState> meta_;
    VolumeSettings settings_{256, 256, 1, 100};
    bool mounted_ = false;
};

// The engine open: the store, then the metadata's mount as the engine runs
// it (the mount left unrecorded for the check's second mount).
FsStatus MetaCampaign::Mount(bool format, bool record) {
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
    FsStatus status = CreateNameCache(ctx);
    if (status != STATUS_SUCCESS) {
        CloseEngineMutexes(ctx);
        return status;
    }
    FormatSettings fs{WORD(2u * kCm), 10};
    MediumMountInfo info{};
    status = OpenObjectStore(ctx, &kMetaTreeHooks, &kMetaTreeHooks, u"Flash Disk",
                             format ? &fs : nullptr, &settings_, &info);
    if (status != STATUS_SUCCESS) {
        DestroyNameCache(ctx);
        CloseEngineMutexes(ctx);
        return status;
    }
    mounted_ = true;
    ObjectId state = kNoObject;
    return MountMetadata(ctx, &info, record, &state);
}

FsStatus MetaCampaign::Create(size_t object) {
    const Object& o = objects_[object];
    ObjectId parent = meta_->rootId;
    if (o.parent != std::string::npos) {
        FsStatus status = ResolvePath(ctx_.get(), Now(o.parent).c_str(), nullptr, &parent);
        if (status != STATUS_SUCCESS) return status;
    }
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
    FsStatus status = ResolvePath(ctx, Now(index).c_str(), &parent, &object);
    BYTE type = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, &object);
    if (status == STATUS_SUCCESS) status = MarkHeaderDeleted(ctx, &object);
    ObjectId record = kNoObject;
    if (status == STATUS_SUCCESS) status = ReadValueRecordId(ctx, &record, &object);
    WORD bytes = 0;
    BYTE depth = 0;
    if (status == STATUS_SUCCESS) status = ReadRecordState(ctx, &bytes, &depth, &record);
    const bool dir = type == OBJECT_TYPE_DIRECTORY;
    if (status == STATUS_SUCCESS)
        status = DeleteSlotObject(ctx, &object, depth, dir ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA);
    if (status == STATUS_SUCCESS)
        status = DeleteSlotObject(ctx, &object, 0, dir ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD);
    if (status == STATUS_SUCCESS) status = UnlinkObject(ctx, &parent, &object);
    if (status == STATUS_METADATA_CHANGED) {
        DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
        status = CompactObjectChain(ctx, &parent, &trim, COMPACT_DATA_WALK);
    }
    return status;
}

FsStatus MetaCampaign::HeaderWalk(FsStatus status, ObjectId* header) {
    if (status != STATUS_METADATA_CHANGED) return status;
    return CompactObjectChain(ctx_.get(), header, nullptr, COMPACT_HEADER_WALK);
}

void MetaCampaign::FreeRecord() {
    if (record_ == nullptr) return;
    record_->pendingFlush = 0;
    FreeOpenFileRecord(record_);
    record_ = nullptr;
}

// As the engine writes a file: the store's write on {header, 5} with the
// metadata callback, called again after a header walk when it reports 5;
// a deferred write opened by the value record and committed by the flush.
FsStatus MetaCampaign::Write(const Step& s) {
    VolumeContext* ctx = ctx_.get();
    ObjectId file = kNoObject, parent = kNoObject;
    FsStatus status = ResolvePath(ctx, Now(s.object).c_str(), &parent, &file);
    DWORD size = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectSize(ctx, &size, &file);
    FragmentAddress root = kNoObject;
    if (status == STATUS_SUCCESS) {
        status = ReadSlotEntry(ctx, &root, &file, SLOT_FILE_DATA);
        if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
    }
    if (status == STATUS_SUCCESS && s.deferred) {
        status = CreateOpenFileRecord(ctx, &record_, &file, &parent, 0, 0, SHARE_READ_WRITE,
                                      OPEN_KIND_HANDLE);
        if (status == STATUS_SUCCESS) {
            record_->data = root;
            record_->size = record_->treeSize = record_->flushedSize = size;
            status = PrepareValueRecord(ctx, &file);
        }
        if (status == STATUS_SUCCESS) record_->pendingFlush = 1;
    }
    if (status != STATUS_SUCCESS) return status;
    const Bytes data = Pattern(s.length, s.value);
    ObjectRef ref{file, SLOT_FILE_DATA};
    FragmentAddress* tree = s.deferred ? &record_->data : &root;
    DWORD done = 0;
    while (done < s.length) {
        DWORD written = 0;
        status = WriteObject(ctx, &ref, tree, data.data() + done, s.length - done, s.offset + done,
                             size, &written, s.deferred ? &record_->shapeBegun : nullptr,
                             s.deferred ? &record_->rootCommitted : nullptr,
                             s.deferred ? STORE_MODE_DEFERRED : STORE_MODE_IMMEDIATE, 1);
        done += written;
        if (s.offset + done > size) size = s.offset + done;
        if (status == STATUS_METADATA_CHANGED && !s.deferred) status = HeaderWalk(status, &ref.header);
        if (status == STATUS_METADATA_CHANGED) status = STATUS_SUCCESS;
        if (status != STATUS_SUCCESS) return status;
        if (written == 0) return STATUS_FAILURE;
    }
    if (!s.deferred) return STATUS_SUCCESS;
    record_->file = ref.header;
    record_->size = record_->treeSize = size;
    record_->written = 1;
    status = FlushOpenFile(record_);
    if (status == STATUS_SUCCESS) FreeRecord();
    return status;
}

// A smaller size set through a handle opened for deferred writes: the flush
// records the size and cuts the data to it.
FsStatus MetaCampaign::Truncate(const Step& s) {
    VolumeContext* ctx = ctx_.get();
    ObjectId file = kNoObject, parent = kNoObject;
    FsStatus status = ResolvePath(ctx, Now(s.object).c_str(), &parent, &file);
    DWORD size = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectSize(ctx, &size, &file);
    FragmentAddress root = kNoObject;
    if (status == STATUS_SUCCESS) status = ReadSlotEntry(ctx, &root, &file, SLOT_FILE_DATA);
    if (status == STATUS_SUCCESS)
        status = CreateOpenFileRecord(ctx, &record_, &file, &parent, 0, 0, SHARE_READ_WRITE,
                                      OPEN_KIND_HANDLE);
    if (status != STATUS_SUCCESS) return status;
    record_->data = root;
    record_->treeSize = record_->flushedSize = size;
    record_->size = s.length;
    status = PrepareValueRecord(ctx, &file);
    if (status != STATUS_SUCCESS) return status;
    record_->pendingFlush = 1;
    status = FlushOpenFile(record_);
    if (status == STATUS_SUCCESS) FreeRecord();
    return status;
}

FsStatus MetaCampaign::SetAttributes(const Step& s) {
    ObjectId object = kNoObject;
    FsStatus status = ResolvePath(ctx_.get(), Now(s.object).c_str(), nullptr, &object);
    if (status == STATUS_SUCCESS) status = AppendAttributes(ctx_.get(), &object, s.value);
    return HeaderWalk(status, &object);
}

FsStatus MetaCampaign::SetTimes(const Step& s) {
    ObjectId object = kNoObject;
    FsStatus status = ResolvePath(ctx_.get(), Now(s.object).c_str(), nullptr, &object);
    const FILETIME t{DWORD(TimeOf(s)), DWORD(TimeOf(s) >> 32)};
    ObjectTimes times{t, t};
    if (status == STATUS_SUCCESS) status = WriteObjectTimes(ctx_.get(), &times, &object, TRUE);
    return HeaderWalk(status, &object);
}

// As the namespace operation moves an object, in the order that keeps the
// old entry or the new one valid at every point: a new header (current
// attributes, new name and parent) with the old one's slots, the old entry
// marked moved, the new entry added, the old header discarded, then the old
// entry (found before the discard) deleted, the new header committed, room
// made in the new parent and the old one trimmed.
FsStatus MetaCampaign::Move(const Step& s) {
    VolumeContext* ctx = ctx_.get();
    const ObjectLayout& l = meta_->layout;
    ObjectId object = kNoObject, oldParent = kNoObject, newParent = meta_->rootId;
    FsStatus status = ResolvePath(ctx, Now(s.object).c_str(), &oldParent, &object);
    if (status == STATUS_SUCCESS && s.target != kRoot)
        status = ResolvePath(ctx, Now(s.target).c_str(), nullptr, &newParent);
    BYTE type = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, &object);
    if (status != STATUS_SUCCESS) return status;
    const bool dir = type == OBJECT_TYPE_DIRECTORY;
    DWORD reserved = 0;
    status = ReserveFragments(ctx, DWORD(s.name.size()), type, &reserved);
    if (status != STATUS_SUCCESS) return status;
    BYTE created[8];
    DWORD own = 0, parentNumber = 0, attributes = 0;
    status = ReadHeaderBytes(ctx, created, &object, 4, 8);
    if (status == STATUS_SUCCESS) status = ReadHeaderBytes(ctx, &own, &object, HEADER_OFFSET_OWN_NUMBER, 4);
    if (status == STATUS_SUCCESS && !SameFragment(&newParent, &meta_->rootId))
        status = ReadHeaderBytes(ctx, &parentNumber, &newParent, HEADER_OFFSET_OWN_NUMBER, 4);
    if (status == STATUS_SUCCESS) status = ReadAttributes(ctx, &attributes, &object);
    FILETIME creation{};
    std::memcpy(&creation.dwLowDateTime, created, 4);
    std::memcpy(&creation.dwHighDateTime, created + 4, 4);
    ObjectId fresh = kNoObject;
    if (status == STATUS_SUCCESS)
        status = WriteObjectHeader(ctx, s.name.c_str(), &fresh, &creation, own, parentNumber,
                                   attributes, type);
    // The data and value-record slots go along.
    for (BYTE slot : {BYTE(dir ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA),
                      BYTE(dir ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD)}) {
        if (status != STATUS_SUCCESS) break;
        ObjectId id = kNoObject;
        status = ReadSlotEntry(ctx, &id, &object, slot);
        if (status == STATUS_NO_SUCH_ENTRY) {
            status = STATUS_SUCCESS;
            continue;
        }
        if (status == STATUS_SUCCESS) status = WriteSlotEntry(ctx, &fresh, &id, slot, FALSE);
        status = status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS
                                                  : status == STATUS_SUCCESS ? STATUS_FAILURE : status;
    }
    ObjectId oldData = kNoObject, newData = kNoObject;
    DWORD oldSize = 0, newSize = 0, index = 0, hash = 0, newHash = 0;
    if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, &oldParent, &oldData, &oldSize);
    if (status == STATUS_SUCCESS)
        status = FindDirectoryEntry(ctx, &object, nullptr, &index, &oldData, oldSize);
    ObjectId named = kNoObject;
    if (status == STATUS_SUCCESS)
        status = ReadDirectoryEntry(ctx, &named, &hash, &oldData, oldSize, index);
    if (status == STATUS_SUCCESS) status = MarkDirectoryEntryMoved(ctx, &oldData, oldSize, index);
    if (status == STATUS_SUCCESS) status = HashPathComponent(s.name.c_str(), &newHash);
    // The old entry's data may have been the new parent's too.
    if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, &newParent, &newData, &newSize);
    if (status == STATUS_SUCCESS) {
        status = AddDirectoryEntry(ctx, &newData, &fresh, newHash, newSize);
        status = status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS
                                                  : status == STATUS_SUCCESS ? STATUS_FAILURE : status;
    }
    if (status == STATUS_SUCCESS) status = DiscardObjectHeader(ctx, &object);
    if (status == STATUS_SUCCESS) status = RemoveNameCacheIndex(ctx, hash, index);
    if (status == STATUS_SUCCESS) {
        const DWORD at = (index / l.entriesPerChunk) * l.chunk + (index % l.entriesPerChunk) * 12u + 6u;
        WORD flags = 0;
        DWORD length = 2;
        status = ReadObject(ctx, &flags, &oldData, &length, at, oldSize, 0);
        flags = WORD(flags & ENTRY_FLAGS_DELETE);
        if (status == STATUS_SUCCESS) status = UpdateObjectBytes(ctx, &flags, &oldData, 2, at, oldSize);
    }
    if (status == STATUS_SUCCESS) status = CommitObjectHeader(ctx, &fresh, HEADER_ORDER_EXTENSION_FIRST);
    if (status == STATUS_SUCCESS) {
        DirectoryDataStep room{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 0};
        status = CompactObjectChain(ctx, &newParent, &room, COMPACT_DATA_WALK);
    }
    if (status == STATUS_SUCCESS && !SameFragment(&oldParent, &newParent)) {
        // The walk on the new parent may have rewritten the old one's header.
        const std::u16string from = Now(s.object);
        const std::u16string holder = from.substr(0, from.rfind(u'\\'));
        ObjectId parent = meta_->rootId;
        if (!holder.empty()) status = ResolvePath(ctx, holder.c_str(), nullptr, &parent);
        DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
        if (status == STATUS_SUCCESS) status = CompactObjectChain(ctx, &parent, &trim, COMPACT_DATA_WALK);
    }
    FsStatus released = ReleaseReservation(ctx, reserved);
    return status != STATUS_SUCCESS ? status : released;
}

// Whether the object is as `want` says. With `partFrom`, an immediate write
// cut short: each byte is the new one or the one it replaced.
bool MetaCampaign::Matches(size_t o, const State& want, const State* partFrom, std::string* why,
                           const State* other) {
    VolumeContext* ctx = ctx_.get();
    const Object& obj = objects_[o];
    const std::u16string path = PathOf(o, want);
    ObjectId id = kNoObject;
    FsStatus status = ResolvePath(ctx, path.c_str(), nullptr, &id);
    if (!want.present) {
        if (status == STATUS_SUCCESS) {
            *why = "present, should be gone";
            return false;
        }
        const std::u16string parent = path.substr(0, path.rfind(u'\\'));
        bool parentHere = parent.empty() || ResolvePath(ctx, parent.c_str(), nullptr, &id) == STATUS_SUCCESS;
        if (parentHere ? status != STATUS_FILE_NOT_FOUND
                       : status != STATUS_FILE_NOT_FOUND && status != STATUS_PATH_NOT_FOUND) {
            *why = "gone, but resolves with " + Hex(status);
            return false;
        }
        return true;
    }
    if (status != STATUS_SUCCESS) {
        *why = "does not resolve: " + Hex(status);
        return false;
    }
    // A move leaves one name of the object, never both.
    if (other != nullptr && other->present && PathOf(o, *other) != path) {
        ObjectId twin = kNoObject;
        if (ResolvePath(ctx, PathOf(o, *other).c_str(), nullptr, &twin) == STATUS_SUCCESS) {
            *why = "also at " + Ascii(PathOf(o, *other));
            return false;
        }
    }
    BYTE type = 0;
    DWORD attributes = 0;
    if (ReadObjectType(ctx, &type, &id) != STATUS_SUCCESS || type != obj.type) {
        *why = "type " + Hex(type);
        return false;
    }
    if (ReadAttributes(ctx, &attributes, &id) != STATUS_SUCCESS || attributes != want.attributes) {
        *why = "attributes " + Hex(attributes) + ", not " + Hex(want.attributes);
        return false;
    }
    if (want.writeTime != 0 && TimeStampEnabled(ctx)) {
        ObjectTimes times{};
        if (ReadObjectTimes(ctx, &times, &id) != STATUS_SUCCESS ||
            ((uint64_t(times.writeTime.dwHighDateTime) << 32) | times.writeTime.dwLowDateTime) !=
                want.writeTime) {
            *why = "write time not the one set";
            return false;
        }
    }
    if (obj.type != OBJECT_TYPE_FILE) return true;
    DWORD size = 0;
    if (ReadObjectSize(ctx, &size, &id) != STATUS_SUCCESS) {
        *why = "size unreadable";
        return false;
    }
    const DWORD low = partFrom != nullptr ? DWORD(partFrom->bytes.size()) : DWORD(want.bytes.size());
    if (size < low || size > want.bytes.size()) {
        *why = "size " + std::to_string(size) + ", not " + std::to_string(want.bytes.size());
        return false;
    }
    Bytes got(size, 0xEE);
    if (size != 0) {
        ObjectId data = kNoObject;
        DWORD length = size;
        if (ReadSlotEntry(ctx, &data, &id, SLOT_FILE_DATA) != STATUS_SUCCESS ||
            ReadObject(ctx, got.data(), &data, &length, 0, size, 1) != STATUS_SUCCESS ||
            length != size) {
            *why = "bytes unreadable";
            return false;
        }
    }
    for (DWORD i = 0; i < size; i++) {
        if (got[i] == want.bytes[i]) continue;
        if (partFrom != nullptr && i < partFrom->bytes.size() && got[i] == partFrom->bytes[i]) continue;
        *why = "byte " + std::to_string(i) + " is " + Hex(got[i]);
        return false;
    }
    return true;
}

// Every path of the script, present or gone: the scan walk answers as the
// resolution does.
void MetaCampaign::CheckPaths(std::vector<std::string>* problems) {
    VolumeContext* ctx = ctx_.get();
    std::set<std::u16string> paths;
    for (const Object& obj : objects_) paths.insert(obj.path);
    for (const std::vector<State>& states : states_)
        for (const State& st : states)
            if (!st.path.empty()) paths.insert(st.path);
    for (const std::u16string& path : paths) {
        ObjectId resolved = kNoObject, scanned = kNoObject;
        FsStatus r = ResolvePath(ctx, path.c_str(), nullptr, &resolved);
        FsStatus s = ScanPath(ctx, &scanned, path.c_str(), &meta_->rootId, SCAN_PATH_OBJECT);
        if (r != s || (r == STATUS_SUCCESS && !SameFragment(&resolved, &scanned)))
            problems->push_back(Ascii(path) + ": the scan gives " + Hex(s) + ", the resolution " +
                                Hex(r));
    }
}

void MetaCampaign::CheckOnce(size_t cutStep, std::vector<std::string>* problems) {
    VolumeContext* ctx = ctx_.get();
    const size_t last = std::min(cutStep, steps_.size() - 1);
    const std::vector<State>* before = cutStep > 0 ? &states_[cutStep - 1] : nullptr;
    const std::vector<State>& after = states_[last];
    const Step* cut = cutStep < steps_.size() ? &steps_[cutStep] : nullptr;
    for (size_t o = 0; o < objects_.size(); o++) {
        std::string why, whyBefore;
        const State* was = before != nullptr ? &(*before)[o] : nullptr;
        if (Matches(o, after[o], nullptr, &why, was)) continue;
        if (was != nullptr && Matches(o, *was, nullptr, &whyBefore, &after[o])) continue;
        // An immediate write cut between its calls keeps what they did.
        if (before != nullptr && cut != nullptr && cut->op == Op::Write && !cut->deferred &&
            cut->object == o && Matches(o, after[o], &(*before)[o], &whyBefore))
            continue;
        problems->push_back(Ascii(PathOf(o, after[o])) + ": " + why +
                            (before != nullptr ? " (as before the step: " + whyBefore + ")" : ""));
    }
    CheckPaths(problems);
    std::string tree = CheckTree(ctx);
    if (!tree.empty()) problems->push_back("tree: " + tree);
    DWORD allocated = 0, highest = 0;
    FragmentAddress at{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE}, next;
    while (EnumerateFragments(ctx, &at, &next, 0xFF, kAllocated) == STATUS_SUCCESS) {
        allocated++;
        at = next;
    }
    if (allocated != 0) problems->push_back(std::to_string(allocated) + " fragments left allocated");
    at = FragmentAddress{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    while (EnumerateFragments(ctx, &at, &next, 0x80, 0x30) == STATUS_SUCCESS) {
        DWORD own = 0, length = 4;
        ReadObject(ctx, &own, &next, &length, HEADER_OFFSET_OWN_NUMBER, kCm, 0);
        if (own > highest) highest = own;
        at = next;
    }
    if (meta_->sequence <= highest)
        problems->push_back("counter " + std::to_string(meta_->sequence) + " not above object " +
                            std::to_string(highest));
}

// The words of every bucket of the name cache, in order.
std::vector<std::vector<DWORD>> CacheWords(const MetadataState* m) {
    std::vector<std::vector<DWORD>> words(m->nameCache.bucketCount);
    for (DWORD b = 0; b < m->nameCache.bucketCount; b++) {
        uintptr_t w = m->nameCache.buckets[b];
        if ((w & 3u) == 3u) {
            for (auto* n = reinterpret_cast<const NameCacheNode*>(w & ~uintptr_t(3)); n != nullptr;
                 n = n->next)
                words[b].push_back(n->word);
        } else if (w != 0) {
            words[b].push_back(DWORD(w));
        }
        std::sort(words[b].begin(), words[b].end());
    }
    return words;
}

// The cache as the work left it answers as one filled afresh.
void MetaCampaign::CheckCache(std::vector<std::string>* problems) {
    VolumeContext* ctx = ctx_.get();
    const std::vector<std::vector<DWORD>> kept = CacheWords(meta_.get());
    FsStatus status = DestroyNameCache(ctx);
    if (status == STATUS_SUCCESS) status = CreateNameCache(ctx);
    if (status == STATUS_SUCCESS) status = FillNameCache(ctx);
    if (status != STATUS_SUCCESS) {
        problems->push_back("the cache cannot be filled again: " + Hex(status));
        return;
    }
    const std::vector<std::vector<DWORD>> fresh = CacheWords(meta_.get());
    for (size_t b = 0; b < kept.size() && b < fresh.size(); b++)
        if (kept[b] != fresh[b]) {
            problems->push_back("cache bucket " + std::to_string(b) + " differs from a fresh fill");
            return;
        }
}

// More work on the recovered medium: a new file written over two chunks
// and deleted again, the first file of the script grown; the checks again.
void MetaCampaign::GoOn(std::vector<std::string>* problems) {
    const size_t o = objects_.size();
    running_ = steps_.size();
    objects_.push_back(Object{u"\\more", std::string::npos, OBJECT_TYPE_FILE});
    for (auto& states : states_) states.push_back(State{});
    Step write = MakeStep(Op::Write, o);
    write.length = 2u * 2u * kCm + 10;
    write.value = 7777;
    FsStatus status = Create(o);
    if (status == STATUS_SUCCESS) status = Write(write);
    State made;
    made.present = true;
    made.bytes = Pattern(write.length, write.value);
    std::string why;
    if (status != STATUS_SUCCESS) problems->push_back("more work: a new file fails: " + Hex(status));
    else if (!Matches(o, made, nullptr, &why)) problems->push_back("more work: \\more: " + why);
    CheckPaths(problems);
    std::string tree = CheckTree(ctx_.get());
    if (!tree.empty()) problems->push_back("more work: tree: " + tree);
    CheckCache(problems);
    status = Delete(o);
    if (status != STATUS_SUCCESS) problems->push_back("more work: the delete fails: " + Hex(status));
    else if (!Matches(o, State{}, nullptr, &why)) problems->push_back("more work: \\more: " + why);
    objects_.pop_back();
    for (auto& states : states_) states.pop_back();
}

void MetaCampaign::Check(size_t cutStep, std::vector<std::string>* problems) {
    CheckOnce(cutStep, problems);
    // A second mount (its own record left out) finds nothing to mend.
    flash::Snapshot first, second;
    Close();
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
        const size_t n = std::min(a.size(), b.size());
        if (std::memcmp(a.data(), b.data(), n) == 0) continue;
        const size_t k = size_t(std::mismatch(a.begin(), a.begin() + long(n), b.begin()).first - a.begin());
        problems->push_back("the second mount changes byte " + Hex(uint32_t(k)) + " from " +
                            Hex(a[k]) + " to " + Hex(b[k]));
    }
    CheckOnce(cutStep, problems);
    GoOn(problems);
    CheckOnce(cutStep, problems);
}

}  // namespace

std::unique_ptr<powercut::Workload> MakeMetaWorkload(const std::string& name) {
    for (const auto& k : kScripts)
        if (name == k.name) return std::make_unique<MetaCampaign>(k.script);
    return nullptr;
}
