// The medium's workload: format; store (allocate, write, commit), leave
// allocated, commit and discard fragments of every kind; reclaim in the
// foreground by request, by threshold and when allocation finds no room, and
// in the background thread. What must hold after any cut: the mount
// succeeds, the headers and the unit table agree with the status bytes,
// every fragment committed before the cut reads back unchanged, the one being
// written is absent or whole, and a second mount changes nothing.
#pragma once

#include <memory>
#include <vector>

#include <windows.h>

#include "campaign.h"
#include "fragment_address.h"
#include "volume_context.h"

namespace powercut {

class MediumWorkload : public Workload {
public:
    // `quick`: a short script for the test run.
    explicit MediumWorkload(bool quick);
    ~MediumWorkload() override;

    std::string Name() const override { return quick_ ? "medium-quick" : "medium"; }
    Geometry FlashGeometry() const override;
    size_t StepCount() const override { return steps_.size(); }
    std::string DescribeStep(size_t step) const override;

    void Begin() override;
    uint32_t RunStep(size_t step) override;
    void Drop() override;
    uint32_t Recover(size_t cutStep) override;
    void Check(size_t cutStep, std::vector<std::string>* problems) override;
    void Close() override;

private:
    enum class Op { Format, Store, StorePending, Commit, Discard, Reclaim, ReclaimIfDirty, Background };
    struct Step {
        Op op;
        int id;     // fragment of the script; the logical unit for Reclaim
        BYTE kind;
    };
    // Where a fragment of the script is in its life.
    enum class Life { Absent, Pending, Committed, Discarded };
    struct Fragment {
        FragmentAddress at{UNIT_NONE, UNIT_NONE};  // none until allocated
        BYTE kind = 0;
        uint8_t fill = 0;
        Life life = Life::Absent;
        bool uncertain = false;  // its step was cut: before or after
        Life before = Life::Absent, after = Life::Absent;
    };

    void Script();
    void Add(Op op, int id, BYTE kind = 0);
    int NewFragment(BYTE kind);
    uint32_t Store(Fragment* f, bool commit);
    uint32_t Background();
    uint32_t Open(bool format);
    // The fragment's state and bytes against what its life allows.
    bool Accepts(const Fragment& f, Life life, BYTE kind, BYTE state, bool whole) const;
    void CheckFragments(std::vector<std::string>* problems);
    void CheckSecondMount(std::vector<std::string>* problems);
    void CheckStillWorks(std::vector<std::string>* problems);

    bool quick_;
    HANDLE flashControl_ = nullptr;
    std::vector<Step> steps_;
    std::vector<Fragment> script_;     // as the script defines them
    std::vector<Fragment> fragments_;  // in this run
    std::unique_ptr<VolumeContext> ctx_;
    bool open_ = false;
};

}  // namespace powercut
