// The object store's power-cut workloads over files as the engine keeps
// them: immediate writes (create, fill, append, overwrite, overwrite past
// the end), deferred transactions and their flush (with a pending cut),
// truncation (inside the last chunk, by whole chunks, to a shallower tree,
// to nothing), delete, and reclaims in the foreground and in the background
// on a nearly full medium, under trees and open transactions. After any cut
// the mount-time walk (as the model of the metadata layer runs the tree
// checks) leaves every file as before its step or after it (an immediate
// write also with a first part of it done, up to a chunk boundary), every
// valid fragment reached by exactly one file and none left allocated; a
// second mount and walk write nothing; and the files go on being used
// (overwrites in the middle, truncation, a new file, a delete), after which
// the same checks hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "campaign.h"
#include "store_model.h"
#include "volume_context.h"

class StoreCampaign : public powercut::Workload {
public:
    enum class Script {
        Immediate,       // one file through every immediate-mode step
        Deferred,        // transactions: writes, flush, a pending cut
        Deep,            // a tree of two levels cut to one and to a chunk, grown, deleted
        Full,            // a nearly full medium: reclaims under trees and open transactions
        Growth,          // one file grown by chunks until its tree gains a level
        Overflow,        // a two-chunk file overwritten until its root is copied
        ImmediateQuick,  // short ones for the test run
        DeferredQuick,
        FullQuick,
        Faults,          // both modes, a mount, reclaims, a delete and the close: for the fault loops
    };
    explicit StoreCampaign(Script script);
    ~StoreCampaign() override;

    std::string Name() const override;
    powercut::Geometry FlashGeometry() const override;
    size_t StepCount() const override { return steps_.size(); }
    std::string DescribeStep(size_t step) const override;
    uint32_t CutStride() const override { return script_ == Script::FullQuick ? 4 : 1; }

    void Begin() override;
    uint32_t RunStep(size_t step) override;
    void Drop() override;
    uint32_t Recover(size_t cutStep) override;
    void Check(size_t cutStep, std::vector<std::string>* problems) override;
    void Close() override;
    // Whether the store is open (the last step may close it), and its context.
    bool IsOpen() const { return open_; }
    VolumeContext* Context() const { return ctx_.get(); }

    // Many cuts in a row on one medium, each followed by a mount and the
    // walk: the files used as after a recovery, the power cut at a seeded
    // point of that use. Then every unit is reclaimed, and the free space
    // must be the total less the live data. Needs the region of
    // FlashGeometry().
    void CutMountCycles(int cycles, uint32_t seed, std::vector<std::string>* problems);
    // Units erased by the steps of the last run, the format's not counted;
    // and of them, those not erased by the background thread.
    uint64_t ErasesInSteps() const { return erasesInSteps_; }
    uint64_t ForegroundErases() const { return foregroundErases_; }

private:
    enum class Op {
        Format,
        Write,
        Begin,
        DeferredWrite,
        Flush,
        Truncate,
        Delete,
        Background,
        Reclaim,  // every unit in the foreground
        Mount,    // after a Close
        Close,
    };
    struct Step {
        Op op;
        size_t object;
        DWORD offset, length;  // writes; Truncate: length is the new size; Flush: the cut
        uint32_t seed;
        int repeat;  // writes: this many calls, the offset moving by `length` / 2
    };
    // What a file holds; absent before its first write and after its delete.
    struct Content {
        bool present = false;
        std::vector<uint8_t> bytes;
    };
    enum class Call { None, Step, Drop, DropInRecovery, Close, Recover, Check };

    void MakeScript();
    void Add(Op op, size_t object, DWORD offset = 0, DWORD length = 0, int repeat = 1);
    void Simulate();
    uint32_t Open(bool format);
    uint32_t RunWrites(const Step& s, bool deferred, DWORD size);
    uint32_t RunOp(const Step& s, DWORD size);
    uint32_t Background();
    bool Reads(size_t object, const Content& expected, std::string* why);
    bool ReadBack(size_t object, Content* content);
    // After an immediate write cut short: a first part of it done, up to a
    // chunk boundary.
    bool ReadsPartWritten(size_t object, const Step& s, const Content& before);
    void CheckFiles(size_t cutStep, std::vector<std::string>* problems);
    void CheckReachable(std::vector<std::string>* problems, size_t* live = nullptr);
    void CheckSecondMount(std::vector<std::string>* problems);
    // The use after a recovery; `problems` null: the power may be cut.
    void GoOn(std::vector<std::string>* problems);

    Script script_;
    HANDLE flashControl_ = nullptr;
    std::vector<Step> steps_;
    size_t objectCount_ = 0;  // of the script; one more slot is the new file of GoOn
    // after_[s][o]: the committed content of file o once step s is done.
    std::vector<std::vector<Content>> after_;
    std::unique_ptr<VolumeContext> ctx_;
    bool open_ = false;
    ModelMetadata meta_, metaAtCut_;
    std::vector<ModelTransaction> transactions_;  // the engine's RAM
    Call last_ = Call::None;
    uint64_t erasesInSteps_ = 0, foregroundErases_ = 0;
};

// The store's workloads by name, for the campaign's list ("store-immediate",
// "store-deferred", "store-deep", "store-full", "store-growth",
// "store-overflow" and the quick "store-immediate-quick",
// "store-deferred-quick" and "store-full-quick"); null for another name.
std::unique_ptr<powercut::Workload> MakeStoreWorkload(const std::string& name);
