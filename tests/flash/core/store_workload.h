// The object store's power-cut workloads: one object of plain chunks,
// written in immediate mode through WriteObject, one call a step. "growth":
// created, filled, grown by chunks until its tree gains a level, overwritten
// inside single chunks. "overflow": a two-chunk object overwritten inside one
// chunk until its root runs out of overflow slots and is copied. After any
// cut the object reads back as before its step or after it, never a mix;
// what the tree callback recorded decides which, as the mount-time walk
// would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "campaign.h"
#include "fragment_address.h"
#include "fake_metadata.h"
#include "volume_context.h"

class StoreWorkload : public powercut::Workload {
public:
    enum class Script { Growth, Overflow };
    explicit StoreWorkload(Script script);
    ~StoreWorkload() override;

    std::string Name() const override {
        return script_ == Script::Growth ? "store-growth" : "store-overflow";
    }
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
    struct Step {
        bool format;
        DWORD offset, length;
        uint32_t seed;
    };
    // The object as the steps leave it.
    struct Version {
        FragmentAddress root{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
        DWORD size = 0;
        std::vector<uint8_t> bytes;
    };

    void MakeScript();
    uint32_t Open(bool format);
    Version After(const Version& before, const Step& s) const;
    bool Reads(const FragmentAddress& root, DWORD size, const std::vector<uint8_t>& expected,
               std::string* why);

    Script script_;
    HANDLE flashControl_ = nullptr;
    std::vector<Step> steps_;
    std::unique_ptr<VolumeContext> ctx_;
    bool open_ = false;
    FakeMetadata meta_;
    Version current_;          // after the last step that finished
    Version before_, next_;    // around the running step
    size_t eventsAtStep_ = 0;  // callback events before the running step
    ObjectRef ref_{{0, 0}, 5};  // a file's data
};
