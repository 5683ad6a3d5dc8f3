// powercut: runs the power-cut campaign over the storage's workloads, with a
// line per workload (cuts, failures, seconds), and ends with one line
// "powercut: N cuts, F failures".
//
//   powercut                        every full workload, every cut, every mode
//   powercut --quick                the short workloads, a sample of the recovery cuts
//   powercut --workload NAME        one workload
//   powercut --no-nested            no second cut during the recovery
//   powercut --nested-every N       every N-th operation of the recovery
//   powercut --jobs N               N processes share the cuts (default: one a core)
//   powercut --shard K/N            only the sweep's cuts whose index is K modulo N
//   powercut --replay CUT:MODE[:RECOVERYCUT:MODE]
//                                   one cut, as a failure names it (needs --workload)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "campaign.h"
#include "platform/platform.h"
#include "workloads.h"

namespace {

int Usage() {
    std::cerr << "usage: powercut [--quick] [--workload NAME] [--no-nested] [--nested-every N] [--jobs N] [--shard K/N]\n"
                 "                [--replay CUT:MODE[:RECOVERYCUT:MODE]]   modes: drop, complete, tear, prefix\n";
    return 2;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream s(text);
    std::string part;
    while (std::getline(s, part, separator)) parts.push_back(part);
    return parts;
}

bool ParseReplay(const std::string& text, uint32_t* cut, powercut::CutMode* mode, uint32_t* nested,
                 powercut::CutMode* nestedMode) {
    std::vector<std::string> parts = Split(text, ':');
    if (parts.size() != 2 && parts.size() != 4) return false;
    *cut = uint32_t(strtoul(parts[0].c_str(), nullptr, 10));
    if (*cut == 0 || !powercut::ParseMode(parts[1], mode)) return false;
    *nested = 0;
    if (parts.size() == 4) {
        *nested = uint32_t(strtoul(parts[2].c_str(), nullptr, 10));
        if (*nested == 0 || !powercut::ParseMode(parts[3], nestedMode)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, replay = false;
    std::string workload, replayText;
    powercut::Options options;
    options.progress = &std::cout;
    options.workers = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--workload" && i + 1 < argc) {
            workload = argv[++i];
        } else if (arg == "--no-nested") {
            options.nested = false;
        } else if (arg == "--nested-every" && i + 1 < argc) {
            options.nestedEvery = uint32_t(strtoul(argv[++i], nullptr, 10));
            if (options.nestedEvery == 0) return Usage();
        } else if (arg == "--jobs" && i + 1 < argc) {
            options.workers = unsigned(strtoul(argv[++i], nullptr, 10));
            if (options.workers == 0) return Usage();
        } else if (arg == "--shard" && i + 1 < argc) {
            std::vector<std::string> parts = Split(argv[++i], '/');
            if (parts.size() != 2) return Usage();
            options.shard = unsigned(strtoul(parts[0].c_str(), nullptr, 10));
            options.shards = unsigned(strtoul(parts[1].c_str(), nullptr, 10));
            if (options.shards == 0 || options.shard >= options.shards) return Usage();
        } else if (arg == "--replay" && i + 1 < argc) {
            replay = true;
            replayText = argv[++i];
        } else {
            return Usage();
        }
    }
    if (quick && options.nestedEvery == 1) options.nestedEvery = 7;
    std::vector<std::string> names = quick ? powercut::QuickWorkloads() : powercut::FullWorkloads();
    if (!workload.empty()) names = {workload};
    if (replay && workload.empty()) return Usage();

    platform::Reset();
    uint64_t cuts = 0, failures = 0;
    for (const std::string& name : names) {
        std::unique_ptr<powercut::Workload> w = powercut::MakeWorkload(name);
        if (!w) {
            std::cerr << "powercut: no workload " << name << "\n";
            return 2;
        }
        powercut::Result result;
        if (replay) {
            uint32_t cut = 0, nested = 0;
            powercut::CutMode mode = powercut::CutMode::Drop, nestedMode = powercut::CutMode::Drop;
            if (!ParseReplay(replayText, &cut, &mode, &nested, &nestedMode)) return Usage();
            result = powercut::Replay(*w, cut, mode, nested, nestedMode);
            for (const powercut::Failure& f : result.failures)
                std::cout << "powercut: FAIL " << powercut::Describe(*w, f) << "\n";
        } else {
            result = powercut::RunCampaign(*w, options);
            const uint32_t every = std::max(options.nestedEvery, w->RecoveryCutStride());
            const std::string sampled =
                options.nested && every > 1
                    ? " (recovery cuts sampled: every " + std::to_string(every) + "th operation)"
                    : "";
            printf("powercut: %s: %u operations, %llu cuts%s, %zu failures, %.1f s\n", name.c_str(),
                   result.operations, static_cast<unsigned long long>(result.cuts), sampled.c_str(),
                   result.failures.size(), result.seconds);
            fflush(stdout);
        }
        cuts += result.cuts;
        failures += result.failures.size();
    }
    std::cout << "powercut: " << cuts << " cuts, " << failures << " failures" << std::endl;
    return failures == 0 ? 0 : 1;
}
