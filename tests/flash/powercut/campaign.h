// The power-cut campaign: a scripted workload on a small medium is run again
// and again from the same starting flash, the power cut at each of its flash
// operations in turn (and a second time inside the recovery), and after every
// recovery the workload's invariants are checked.
//
// A layer adds its own workload by implementing Workload: the steps of its
// scripted use of the storage, how the system is brought up after a power
// cycle and what must hold then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/flash_model.h"

namespace powercut {

struct Geometry {
    std::u16string regionName = u"Flash Disk";
    uint32_t unitSize = 0x8000;
    uint32_t unitCount = 5;
    uint32_t splitStride = 0;
};

class Workload {
public:
    virtual ~Workload() = default;
    virtual std::string Name() const = 0;
    virtual Geometry FlashGeometry() const = 0;
    virtual size_t StepCount() const = 0;
    virtual std::string DescribeStep(size_t step) const = 0;
    // Every n-th operation is cut (at least Options::cutEvery): a short
    // workload for the test run that must be long to reach its point.
    virtual uint32_t CutStride() const { return 1; }
    // A step whose every operation is cut, whatever the stride: the few
    // calls a short workload is there to reach.
    virtual bool CutsEveryOperationOf(size_t /*step*/) const { return false; }
    // Every n-th operation of a recovery is cut (at least
    // Options::nestedEvery): a workload whose recoveries are long samples
    // them to keep the campaign's time in bounds; the output says so.
    virtual uint32_t RecoveryCutStride() const { return 1; }
    // The leading steps that only set the volume up: no cut falls in them.
    virtual size_t SetupSteps() const { return 0; }

    // A run starts: the flash is as at the start, nothing is open.
    virtual void Begin() = 0;
    // One step; its status as the layer reports it. After a power cut the
    // step fails: that is expected, and the runner notices the cut.
    virtual uint32_t RunStep(size_t step) = 0;
    // The power has gone: the system's RAM state is dropped, its threads are
    // stopped and nothing more reaches the flash.
    virtual void Drop() = 0;
    // The boot after a power cycle: the system is brought up over the flash
    // as it is. `cutStep` is the step the cut fell in (StepCount(): none).
    virtual uint32_t Recover(size_t cutStep) = 0;
    // What must hold after a recovery that succeeded; each broken invariant
    // is added to `problems`.
    virtual void Check(size_t cutStep, std::vector<std::string>* problems) = 0;
    // A clean shutdown.
    virtual void Close() = 0;
};

using CutMode = platform::flash::CutMode;
const char* ModeName(CutMode mode);
bool ParseMode(const std::string& text, CutMode* mode);

struct Options {
    std::vector<CutMode> modes{CutMode::Drop, CutMode::Complete, CutMode::Tear, CutMode::Prefix};
    bool nested = true;          // cut the recovery a second time
    uint32_t nestedEvery = 1;    // every n-th operation of the recovery
    uint32_t cutEvery = 1;       // every n-th operation of the workload
    unsigned workers = 1;        // processes that share the cuts
    // Of the sweep's cuts (every mode, in order), only those whose index
    // is `shard` modulo `shards`: one test case each.
    unsigned shard = 0, shards = 1;
    std::ostream* progress = nullptr;  // a line per failure, when set
};

struct Failure {
    size_t step;             // the workload step the cut fell in
    std::string stepName;
    uint32_t cut;            // counted flash operation of the workload, from 1
    CutMode mode;
    uint32_t nestedCut;      // of the recovery; 0 when the recovery was not cut
    CutMode nestedMode;
    std::string problem;
};

struct Result {
    uint64_t cuts = 0;        // power cuts made, nested ones included
    uint32_t operations = 0;  // counted flash operations of the workload
    std::vector<Failure> failures;
    double seconds = 0;       // wall time of the campaign
};

// The sweep's cuts are shared out over `options.workers` processes, each
// with its own copy of the flash and the platform; failures come back in the
// order of the cuts.
Result RunCampaign(Workload& workload, const Options& options);
// One cut (and, with nestedCut > 0, one cut of its recovery), as a failure
// names it.
Result Replay(Workload& workload, uint32_t cut, CutMode mode, uint32_t nestedCut,
              CutMode nestedMode);

// The line that lets a failure be replayed.
std::string Describe(const Workload& workload, const Failure& failure);

}  // namespace powercut
