// The object store's power-cut workloads over files as the engine keeps
// them: immediate writes (create, fill, append, overwrite, overwrite past
// the end), deferred transactions and their flush (with a pending cut),
// truncation (inside the last chunk, by whole chunks, to a shallower tree,
// to nothing) and delete. After any cut the mount-time walk (as the model
// of the metadata layer runs the tree checks) leaves every file as before
// its step or after it, every valid fragment reachable from a file and
// none left allocated, and a second walk and a second scan and repair
// change nothing on the flash.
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
        ImmediateQuick,  // short ones for the test run
        DeferredQuick,
    };
    explicit StoreCampaign(Script script);
    ~StoreCampaign() override;

    std::string Name() const override;
    powercut::Geometry FlashGeometry() const override;
    size_t StepCount() const override { return steps_.size(); }
    std::string DescribeStep(size_t step) const override;

    void Begin() override;
    uint32_t RunStep(size_t step) override;
    void Drop() override;
    uint32_t Recover(size_t cutStep) override;
    void Check(size_t cutStep, std::vector<std::string>* problems) override;
    void Close() override;

private:
    enum class Op { Format, Write, Begin, DeferredWrite, Flush, Truncate, Delete };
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
    bool Reads(size_t object, const Content& expected, std::string* why);
    // After an immediate write cut between its calls: a first part of it done.
    bool ReadsPartWritten(size_t object, const Step& s, const Content& before);
    void CheckReachable(std::vector<std::string>* problems);
    void CheckSecondPass(std::vector<std::string>* problems);
    void CheckStillWorks(std::vector<std::string>* problems);

    Script script_;
    HANDLE flashControl_ = nullptr;
    std::vector<Step> steps_;
    size_t objectCount_ = 0;
    // after_[s][o]: the committed content of file o once step s is done.
    std::vector<std::vector<Content>> after_;
    std::unique_ptr<VolumeContext> ctx_;
    bool open_ = false;
    ModelMetadata meta_, metaAtCut_;
    std::vector<ModelTransaction> transactions_;  // the engine's RAM
    Call last_ = Call::None;
};

// The store's workloads by name, for the campaign's list ("store-immediate",
// "store-deferred", "store-deep", "store-growth", "store-overflow" and the
// quick "store-immediate-quick" and "store-deferred-quick"); null for
// another name.
std::unique_ptr<powercut::Workload> MakeStoreWorkload(const std::string& name);
