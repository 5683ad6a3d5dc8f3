// The campaign runner.
#include "campaign.h"

#include <cstdio>
#include <ostream>
#include <sstream>

namespace powercut {
namespace flash = platform::flash;

const char* ModeName(CutMode mode) {
    switch (mode) {
    case CutMode::Drop: return "drop";
    case CutMode::Complete: return "complete";
    case CutMode::Tear: return "tear";
    default: return "none";
    }
}

bool ParseMode(const std::string& text, CutMode* mode) {
    for (CutMode m : {CutMode::Drop, CutMode::Complete, CutMode::Tear})
        if (text == ModeName(m)) {
            *mode = m;
            return true;
        }
    return false;
}

std::string Describe(const Workload& workload, const Failure& f) {
    std::ostringstream s;
    s << "workload " << workload.Name() << ", step " << f.step << " (" << f.stepName << "), cut "
      << f.cut << " " << ModeName(f.mode);
    if (f.nestedCut != 0) s << ", recovery cut " << f.nestedCut << " " << ModeName(f.nestedMode);
    s << ": " << f.problem << "\n  replay: powercut --workload " << workload.Name() << " --replay "
      << f.cut << ":" << ModeName(f.mode);
    if (f.nestedCut != 0) s << ":" << f.nestedCut << ":" << ModeName(f.nestedMode);
    return s.str();
}

namespace {

std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%X", v);
    return text;
}

class Runner {
public:
    Runner(Workload& workload, const Options& options) : w_(workload), o_(options) {}

    bool Setup() {
        Geometry g = w_.FlashGeometry();
        flash::RegionConfig config;
        config.name = g.regionName;
        config.unitSize = g.unitSize;
        config.unitCount = g.unitCount;
        config.splitStride = g.splitStride;
        std::string error;
        region_ = flash::CreateRegion(config, &error);
        if (region_ == KFLASH_NO_REGION) {
            Fail(0, 0, CutMode::None, 0, CutMode::None, "cannot create the region: " + error);
            return false;
        }
        flash::TakeSnapshot(&start_);
        return true;
    }

    void Teardown() {
        if (region_ != KFLASH_NO_REGION) flash::DestroyRegion(region_);
        flash::Configure(flash::Knobs{});
    }

    // The run without a cut: every step must succeed; counts the operations.
    bool Golden() {
        Arm(0, CutMode::None, 0);
        w_.Begin();
        for (size_t s = 0; s < w_.StepCount(); s++) {
            uint32_t status = w_.RunStep(s);
            if (status != 0) {
                Fail(s, 0, CutMode::None, 0, CutMode::None, "the step fails without a cut: " + Hex(status));
                w_.Close();
                return false;
            }
        }
        result_.operations = uint32_t(flash::GetCounters().countedOps);
        std::vector<std::string> problems;
        ModelProblems(&problems);
        w_.Close();
        Arm(0, CutMode::None, 0);
        RecoverAndCheck(w_.StepCount(), &problems);
        for (const std::string& p : problems) Fail(w_.StepCount(), 0, CutMode::None, 0, CutMode::None, p);
        return problems.empty();
    }

    void Sweep() {
        for (CutMode mode : o_.modes) {
            size_t before = result_.failures.size();
            for (uint32_t cut = 1; cut <= result_.operations; cut += o_.cutEvery)
                Cut(cut, mode, o_.nested, 0, CutMode::None);
            if (o_.progress != nullptr)
                *o_.progress << "powercut: " << w_.Name() << " " << ModeName(mode) << ": "
                             << result_.operations << " operations, "
                             << result_.failures.size() - before << " failures\n";
        }
    }

    // The workload with the power cut at `cut`, its recovery and checks;
    // then, when asked, each cut of that recovery.
    void Cut(uint32_t cut, CutMode mode, bool nested, uint32_t onlyNested, CutMode onlyNestedMode) {
        result_.cuts++;
        flash::RestoreSnapshot(start_);
        Arm(cut, mode, cut);
        w_.Begin();
        size_t cutStep = w_.StepCount();
        for (size_t s = 0; s < w_.StepCount(); s++) {
            uint32_t status = w_.RunStep(s);
            if (!flash::PowerIsOn()) {
                cutStep = s;
                break;
            }
            if (status != 0) {
                Fail(s, cut, mode, 0, CutMode::None, "the step fails without a cut: " + Hex(status));
                break;
            }
        }
        std::vector<std::string> problems;
        ModelProblems(&problems);
        w_.Drop();
        flash::PowerOn();
        if (cutStep == w_.StepCount()) problems.push_back("the workload ended before the cut");
        for (const std::string& p : problems) Fail(cutStep, cut, mode, 0, CutMode::None, p);
        if (!problems.empty()) return;

        flash::TakeSnapshot(&afterCut_);
        Arm(0, CutMode::None, 0);
        uint32_t recoveryOps = RecoverAndCheck(cutStep, &problems);
        for (const std::string& p : problems) Fail(cutStep, cut, mode, 0, CutMode::None, p);
        if (!problems.empty()) return;

        if (onlyNested != 0) {
            Nested(cut, mode, cutStep, onlyNested, onlyNestedMode);
        } else if (nested) {
            for (uint32_t n = o_.nestedEvery; n <= recoveryOps; n += o_.nestedEvery)
                for (CutMode nestedMode : o_.modes) Nested(cut, mode, cutStep, n, nestedMode);
        }
    }

    Result& result() { return result_; }

private:
    void Nested(uint32_t cut, CutMode mode, size_t cutStep, uint32_t nested, CutMode nestedMode) {
        result_.cuts++;
        flash::RestoreSnapshot(afterCut_);
        Arm(nested, nestedMode, cut * 7919u + nested);
        w_.Recover(cutStep);
        bool wasCut = !flash::PowerIsOn();
        std::vector<std::string> problems;
        ModelProblems(&problems);
        w_.Drop();
        flash::PowerOn();
        if (!wasCut) problems.push_back("the recovery ended before the cut");
        Arm(0, CutMode::None, 0);
        if (problems.empty()) RecoverAndCheck(cutStep, &problems);
        for (const std::string& p : problems) Fail(cutStep, cut, mode, nested, nestedMode, p);
    }

    // Returns the counted operations of the recovery.
    uint32_t RecoverAndCheck(size_t cutStep, std::vector<std::string>* problems) {
        uint32_t status = w_.Recover(cutStep);
        uint32_t ops = uint32_t(flash::GetCounters().countedOps);
        if (status != 0) {
            problems->push_back("the recovery fails: " + Hex(status));
            w_.Drop();
            return ops;
        }
        ModelProblems(problems);
        w_.Check(cutStep, problems);
        ModelProblems(problems);
        w_.Close();
        return ops;
    }

    // What the flash model saw of the system: a program that would set a bit
    // (the system never needs one) or a write without "Flash Control".
    void ModelProblems(std::vector<std::string>* problems) {
        flash::Counters c = flash::GetCounters();
        if (c.bitSetAttempts != 0)
            problems->push_back("a program tries to set a bit from 0 to 1 at " +
                                Hex(c.firstBitSetAddress));
        if (c.flashControlViolations != 0)
            problems->push_back("a write without \"Flash Control\" held");
        // Reported once; the cut count is the model's own and stays.
        if (c.bitSetAttempts != 0 || c.flashControlViolations != 0) flash::ClearCounters();
    }

    static void Arm(uint32_t cut, CutMode mode, uint32_t seed) {
        flash::Knobs knobs;
        knobs.strict = true;
        knobs.requireFlashControl = true;
        knobs.log = false;
        if (cut != 0) {
            knobs.cutMode = mode;
            knobs.cutAt = cut;
            knobs.tearSeed = seed;
        }
        flash::Configure(knobs);
        flash::ClearCounters();
    }

    void Fail(size_t step, uint32_t cut, CutMode mode, uint32_t nested, CutMode nestedMode,
              const std::string& problem) {
        Failure f{step, step < w_.StepCount() ? w_.DescribeStep(step) : "after the last step", cut,
                  mode, nested, nestedMode, problem};
        if (o_.progress != nullptr) *o_.progress << "powercut: FAIL " << Describe(w_, f) << "\n";
        result_.failures.push_back(f);
    }

    Workload& w_;
    Options o_;
    Result result_;
    uint32_t region_ = KFLASH_NO_REGION;
    flash::Snapshot start_, afterCut_;
};

}  // namespace

Result RunCampaign(Workload& workload, const Options& options) {
    Runner runner(workload, options);
    if (runner.Setup() && runner.Golden()) runner.Sweep();
    runner.Teardown();
    return runner.result();
}

Result Replay(Workload& workload, uint32_t cut, CutMode mode, uint32_t nestedCut,
              CutMode nestedMode) {
    Options options;
    options.progress = nullptr;
    Runner runner(workload, options);
    if (runner.Setup()) runner.Cut(cut, mode, false, nestedCut, nestedMode);
    runner.Teardown();
    return runner.result();
}

}  // namespace powercut
