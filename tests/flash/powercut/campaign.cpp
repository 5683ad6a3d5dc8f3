// The campaign runner.
#include "campaign.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <ostream>
#include <sstream>

namespace powercut {
namespace flash = platform::flash;

// These names are also the replay syntax: Describe prints them and ParseMode reads them back, so
// both sides follow a change made here.
const char* ModeName(CutMode mode) {
    switch (mode) {
    case CutMode::Drop: return "drop";
    case CutMode::Complete: return "complete";
    case CutMode::Tear: return "tear";
    case CutMode::Prefix: return "prefix";
    default: return "none";
    }
}

// Searches the ModeName spellings. "none" is refused like unknown text, and *mode is left
// untouched when the result is false.
bool ParseMode(const std::string& text, CutMode* mode) {
    for (CutMode m : {CutMode::Drop, CutMode::Complete, CutMode::Tear, CutMode::Prefix})
        if (text == ModeName(m)) {
            *mode = m;
            return true;
        }
    return false;
}

// The second line gives the replay argument. A torn cut 12 whose recovery is cut at 3 in drop mode
// prints 12:tear:3:drop; a nestedCut of 0 leaves off the last two fields.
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

// Holds one campaign's state. Setup must come first, since it fills start_, then Golden, since it
// fills stepEnds_ and the operation count that the cuts are measured against. Cut can then be
// called in any order, because each one begins by restoring start_. Teardown may follow at any
// point, even a failed Setup.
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

    // The region test covers a Setup that failed. Default knobs are put back so that no armed cut
    // or strict checking outlives this runner.
    void Teardown() {
        if (region_ != KFLASH_NO_REGION) flash::DestroyRegion(region_);
        flash::Configure(flash::Knobs{});
    }

    // The run without a cut: every step must succeed; counts the operations.
    bool Golden() {
        Arm(0, CutMode::None, 0);
        w_.Begin();
        stepEnds_.clear();
        for (size_t s = 0; s < w_.StepCount(); s++) {
            uint32_t status = w_.RunStep(s);
            if (status != 0) {
                Fail(s, 0, CutMode::None, 0, CutMode::None, "the step fails without a cut: " + Hex(status));
                w_.Close();
                return false;
            }
            // A running total, not a count per step: steps of 4 and 5 operations store 4 and 9,
            // the sorted form StepOf searches.
            stepEnds_.push_back(uint32_t(flash::GetCounters().countedOps));
        }
        // Read before ModelProblems, which may clear the counters.
        result_.operations = uint32_t(flash::GetCounters().countedOps);
        std::vector<std::string> problems;
        ModelProblems(&problems);
        w_.Close();
        // A clean close must also be recoverable. StepCount() as the cut step tells the workload
        // that no step was interrupted.
        Arm(0, CutMode::None, 0);
        RecoverAndCheck(w_.StepCount(), &problems);
        for (const std::string& p : problems) Fail(w_.StepCount(), 0, CutMode::None, 0, CutMode::None, p);
        return problems.empty();
    }

    // Every cut of every mode, shared out over the workers.
    void Sweep() {
        std::vector<Job> jobs;
        const size_t setup = std::min(w_.SetupSteps(), stepEnds_.size());
        // Cuts are numbered from 1, so the first one after the setup steps is one past their last
        // operation. With ends 4 and 9 and one setup step, the sweep starts at 5.
        const uint32_t first = setup == 0 ? 1 : stepEnds_[setup - 1] + 1;
        size_t index = 0;
        for (CutMode mode : o_.modes)
            for (uint32_t cut = first; cut <= result_.operations; cut++) {
                // The stride counts from the first cut, not from zero: starting at 5 with a stride
                // of 3 gives 5, 8, 11. The larger of the two strides wins, and steps the workload
                // singles out ignore it.
                if ((cut - first) % std::max(o_.cutEvery, w_.CutStride()) != 0 &&
                    !w_.CutsEveryOperationOf(StepOf(cut)))
                    continue;
                // The index counts only cuts that passed the stride and runs on across modes, so
                // the shards split the sweep without overlap. With 3 shards, shard 1 takes indexes
                // 1, 4, 7.
                if (index++ % std::max(1u, o_.shards) == o_.shard) jobs.push_back({cut, mode});
            }
        // Never more workers than jobs. An empty job list still gives 1 and falls through to a
        // loop that does nothing.
        unsigned workers = std::max(1u, std::min(o_.workers, unsigned(jobs.size())));
        if (workers == 1) {
            for (const Job& j : jobs) Cut(j.cut, j.mode, o_.nested, 0, CutMode::None);
            return;
        }
        Share(jobs, workers);
    }

    // The step each counted operation of the cut-free run fell in.
    size_t StepOf(uint32_t cut) const {
        // Finds the first step whose running total reaches the cut. With ends 4 and 9, cut 4 is in
        // step 0 and cut 5 in step 1. A step without operations repeats the previous total and is
        // never chosen.
        return size_t(std::lower_bound(stepEnds_.begin(), stepEnds_.end(), cut) - stepEnds_.begin());
    }

    // The workload with the power cut at `cut`, its recovery and checks;
    // then, when asked, each cut of that recovery.
    void Cut(uint32_t cut, CutMode mode, bool nested, uint32_t onlyNested, CutMode onlyNestedMode) {
        result_.cuts++;
        flash::RestoreSnapshot(start_);
        // The cut number is also the tear seed, so a replay asks for the same tear as the sweep
        // did.
        Arm(cut, mode, cut);
        w_.Begin();
        size_t cutStep = w_.StepCount();
        for (size_t s = 0; s < w_.StepCount(); s++) {
            uint32_t status = w_.RunStep(s);
            // Power is tested before the status, because a step interrupted by the cut is expected
            // to fail and only a failure with the power still on is a problem.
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
        // Drop comes before PowerOn so that whatever the workload still has running is stopped
        // while nothing can reach the flash.
        w_.Drop();
        flash::PowerOn();
        // The sweep relies on the workload issuing the same operations in every run. A cut that is
        // never reached, or that lands in another step than in the cut-free run, shows that it did
        // not.
        if (cutStep == w_.StepCount()) problems.push_back("the workload ended before the cut");
        else if (!stepEnds_.empty() && cutStep != StepOf(cut))
            problems.push_back("the cut fell in step " + std::to_string(cutStep) +
                               ", without a cut its operation is in step " +
                               std::to_string(StepOf(cut)));
        for (const std::string& p : problems) Fail(cutStep, cut, mode, 0, CutMode::None, p);
        if (!problems.empty()) return;

        // Taken before the recovery changes the flash, so that each nested cut can start from
        // exactly this state.
        flash::TakeSnapshot(&afterCut_);
        Arm(0, CutMode::None, 0);
        uint32_t recoveryOps = RecoverAndCheck(cutStep, &problems);
        for (const std::string& p : problems) Fail(cutStep, cut, mode, 0, CutMode::None, p);
        if (!problems.empty()) return;

        if (onlyNested != 0) {
            Nested(cut, mode, cutStep, onlyNested, onlyNestedMode);
        } else if (nested) {
            // A sample of the recovery's operations, its first and last among them.
            const uint32_t every = std::max(o_.nestedEvery, w_.RecoveryCutStride());
            std::vector<uint32_t> cuts;
            if (every > 1 && recoveryOps > 0) cuts.push_back(1);
            for (uint32_t n = every; n <= recoveryOps; n += every) cuts.push_back(n);
            if (every > 1 && recoveryOps > 1 && recoveryOps % every != 0) cuts.push_back(recoveryOps);
            for (uint32_t n : cuts)
                for (CutMode nestedMode : o_.modes) Nested(cut, mode, cutStep, n, nestedMode);
        }
    }

    Result& result() { return result_; }

private:
    struct Job {
        uint32_t cut;
        CutMode mode;
    };

    // Each worker is a process with its own flash and platform state: it
    // takes the next job from a shared counter and writes its cut count and
    // failures to its own file. A worker that dies is reported at the job it
    // was running; the others take the jobs it would have had.
    void Share(const std::vector<Job>& jobs, unsigned workers) {
        // One slot for the job counter, then one per worker. The mapping is shared so that the
        // atomics stay common to all processes after fork, unlike ordinary memory, which each
        // child gets as its own copy.
        size_t bytes = sizeof(std::atomic<uint32_t>) * (workers + 1);
        void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            Fail(0, 0, CutMode::None, 0, CutMode::None, "no shared memory for the workers");
            return;
        }
        auto* next = new (shared) std::atomic<uint32_t>(0);
        std::atomic<uint32_t>* running = next + 1;  // job + 1 per worker; 0 = idle
        for (unsigned w = 0; w < workers; w++) new (&running[w]) std::atomic<uint32_t>(0);
        // Output still buffered at fork would be copied into every child, so it is written out
        // first.
        if (o_.progress != nullptr) o_.progress->flush();
        fflush(nullptr);

        std::vector<FILE*> files(workers, nullptr);
        std::vector<pid_t> pids(workers, -1);
        for (unsigned w = 0; w < workers; w++) {
            // Created before fork so that parent and child hold the same open file. The first
            // failure to open or fork ends the loop; workers already started still share out all
            // the jobs.
            files[w] = tmpfile();
            if (files[w] == nullptr) break;
            pids[w] = fork();
            if (pids[w] == 0) Work(jobs, next, &running[w], files[w]);
            if (pids[w] < 0) break;
        }
        struct Found {
            uint32_t job;
            Failure failure;
        };
        std::vector<Found> found;
        for (unsigned w = 0; w < workers; w++) {
            if (pids[w] <= 0) {
                if (files[w] != nullptr) fclose(files[w]);
                if (pids[w] < 0 || files[w] == nullptr)
                    Fail(0, 0, CutMode::None, 0, CutMode::None, "a worker cannot be started");
                continue;
            }
            int status = 0;
            // The file and the running slot are read only after the worker has ended, when neither
            // can change any more.
            waitpid(pids[w], &status, 0);
            Read(files[w], &found);
            fclose(files[w]);
            uint32_t job = running[w].load();
            // A nonzero slot names the job under way at the end: 7 means jobs[6]. No failure of
            // that job is in the file, since Work writes them after Cut returns.
            if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && job != 0) {
                const Job& j = jobs[job - 1];
                std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                      : "status " + std::to_string(WEXITSTATUS(status));
                size_t step = StepOf(j.cut);
                found.push_back({job - 1, Failure{step, StepName(step), j.cut, j.mode, 0, CutMode::None,
                                                  "the worker ended with " + how + " during this cut"}});
            }
        }
        munmap(shared, bytes);
        // Workers finish in no fixed order. Sorting by job restores the order of the sweep, and
        // stability keeps several failures of one job as they were found.
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& a, const Found& b) { return a.job < b.job; });
        for (const Found& f : found) Report(f.failure);
    }

    [[noreturn]] void Work(const std::vector<Job>& jobs, std::atomic<uint32_t>* next,
                           std::atomic<uint32_t>* running, FILE* out) {
        // The child only records failures; the parent prints them once they are sorted.
        o_.progress = nullptr;
        // fetch_add hands each index to exactly one worker. The counter runs past the end as each
        // worker makes its final, failing request.
        for (uint32_t j; (j = next->fetch_add(1)) < jobs.size();) {
            running->store(j + 1);
            size_t before = result_.failures.size();
            Cut(jobs[j].cut, jobs[j].mode, o_.nested, 0, CutMode::None);
            for (size_t i = before; i < result_.failures.size(); i++) Write(out, j, result_.failures[i]);
            // Flushed per job so that these failures survive if a later cut kills the process.
            fflush(out);
            running->store(0);
        }
        fprintf(out, "cuts %llu\n", static_cast<unsigned long long>(result_.cuts));
        fflush(out);
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent.
        _exit(0);
    }

    static void Write(FILE* out, uint32_t job, const Failure& f) {
        std::string problem = f.problem;
        // Read takes one record per line, so a line break inside the text would split it.
        std::replace(problem.begin(), problem.end(), '\n', ' ');
        fprintf(out, "fail %u %zu %u %d %u %d %s\n", job, f.step, f.cut, int(f.mode), f.nestedCut,
                int(f.nestedMode), problem.c_str());
    }

    template <typename Found>
    void Read(FILE* in, std::vector<Found>* found) {
        // The child's writes moved the file position that both processes share.
        rewind(in);
        char line[4096];
        while (fgets(line, sizeof(line), in) != nullptr) {
            unsigned long long cuts = 0;
            unsigned job = 0, cut = 0, nested = 0;
            size_t step = 0;
            int mode = 0, nestedMode = 0, used = 0;
            if (sscanf(line, "cuts %llu", &cuts) == 1) {
                result_.cuts += cuts;
            } else if (sscanf(line, "fail %u %zu %u %d %u %d %n", &job, &step, &cut, &mode, &nested,
                              &nestedMode, &used) == 6) {
                // The conversion that sets `used` is not counted in the 6, and the blank before it
                // skips the separator, so the text starts right at `used`.
                std::string problem(line + used);
                if (!problem.empty() && problem.back() == '\n') problem.pop_back();
                found->push_back({job, Failure{step, StepName(step), cut, CutMode(mode), nested,
                                               CutMode(nestedMode), problem}});
            }
        }
    }

    void Nested(uint32_t cut, CutMode mode, size_t cutStep, uint32_t nested, CutMode nestedMode) {
        result_.cuts++;
        flash::RestoreSnapshot(afterCut_);
        // Mixes both cut numbers, so the same nested cut gets different seeds under different
        // outer cuts: cut 2 with nested 3 gives 15841.
        Arm(nested, nestedMode, cut * 7919u + nested);
        // The status is ignored because a recovery that loses power may well fail. What counts is
        // that the power went and that the uncut recovery below succeeds.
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
        // Taken before the checks, so flash operations made by Check do not become nested cut
        // positions.
        uint32_t ops = uint32_t(flash::GetCounters().countedOps);
        if (status != 0) {
            problems->push_back("the recovery fails: " + Hex(status));
            w_.Drop();
            return ops;
        }
        ModelProblems(problems);
        w_.Check(cutStep, problems);
        // Asked again because Check may itself use the flash.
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

    // Starts a counted stretch: the counters are cleared so that cut numbers and operation counts
    // begin at this call. A cut of 0 arms nothing but keeps the strict checks on.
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

    // Accepts StepCount(), which callers pass when no step was cut.
    std::string StepName(size_t step) const {
        return step < w_.StepCount() ? w_.DescribeStep(step) : "after the last step";
    }

    void Fail(size_t step, uint32_t cut, CutMode mode, uint32_t nested, CutMode nestedMode,
              const std::string& problem) {
        Report(Failure{step, StepName(step), cut, mode, nested, nestedMode, problem});
    }

    void Report(const Failure& f) {
        if (o_.progress != nullptr) *o_.progress << "powercut: FAIL " << Describe(w_, f) << std::endl;
        result_.failures.push_back(f);
    }

    Workload& w_;
    // A copy, so that a worker can silence its own progress.
    Options o_;
    Result result_;
    uint32_t region_ = KFLASH_NO_REGION;
    flash::Snapshot start_, afterCut_;
    std::vector<uint32_t> stepEnds_;  // counted operations after each step of the cut-free run
};

}  // namespace

// The sweep runs only if the cut-free run passes, as its cuts would otherwise be measured against
// a broken baseline. The time includes that run.
Result RunCampaign(Workload& workload, const Options& options) {
    auto start = std::chrono::steady_clock::now();
    Runner runner(workload, options);
    if (runner.Setup() && runner.Golden()) runner.Sweep();
    runner.Teardown();
    Result result = runner.result();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// Repeats the cut-free run first, because Cut compares against its step boundaries. Nothing is
// printed; the caller reads the failures from the result.
Result Replay(Workload& workload, uint32_t cut, CutMode mode, uint32_t nestedCut,
              CutMode nestedMode) {
    Options options;
    options.progress = nullptr;
    Runner runner(workload, options);
    if (runner.Setup() && runner.Golden()) runner.Cut(cut, mode, false, nestedCut, nestedMode);
    runner.Teardown();
    return runner.result();
}

}  // namespace powercut
