// The metadata layer's power-cut campaign: the workload runner (its steps
// as the engine drives the layer, its recovery and its checks) shared by the
// workloads' scripts, each in a file of its own: meta_tree_script.cpp
// (creates and deletes), meta_write_script.cpp, meta_move_script.cpp and
// meta_compact_script.cpp.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "campaign.h"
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

namespace metacampaign {

namespace flash = platform::flash;

inline constexpr WORD kCm = 512;
inline constexpr uint64_t kStartFileTime = 134168400000000000ull;  // 2026-03-01 12:00 UTC
inline constexpr BYTE kAllocated = 0x3C;

inline std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%X", v);
    return text;
}

inline std::string Ascii(const std::u16string& s) { return std::string(s.begin(), s.end()); }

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

struct ScriptName {
    const char* name;
    Script script;
};
inline constexpr ScriptName kScripts[] = {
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

inline Bytes Pattern(DWORD n, DWORD seed) {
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

    // Format, then the workload's steps (one file each), then Simulate.
    void MakeScript();
    // Creates of a tree (one directory grown past a chunk), and with
    // `deletes` the deletes of its objects, children first.
    void TreeScript(bool quick, bool deletes);
    // Immediate or deferred writes, attribute and time changes, sizes cut.
    void WriteScript(bool quick, bool deferred);
    void MoveScript(bool quick);
    void CompactScript(bool quick);

    void AddMove(size_t object, size_t target, const std::u16string& name) {
        AddStep(Op::Move, object);
        steps_.back().target = target;
        steps_.back().name = name;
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

}  // namespace metacampaign
