// The module program as a process, several at once on fresh board states,
// on a machine that the runs themselves keep busy: every run prints each
// line of its job in order, ends with "module: down" and exits 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using programs::Process;

namespace {

constexpr int kAtOnce = 8;

// The start of each line a run prints, in order: the first boot, the files,
// the cut, the boot after it, then every deliverable's report.
const char* const kLines[] = {
    "module: booted from ",
    "module: Flash Disk mounted (a blank medium, formatted)",
    "module: Flash Disk: ",
    "module: booted from ",
    "module: Flash Disk mounted (after a power cut: checked and repaired)",
    "module: FGS1: up, sensor chip 8",
    "module: Ridgemx: enrolment of print 6 (",
    "module: Ridgemx: verification of print 6, ",
    "module: Ridgemx: verification of print 8, ",
    "module: camera ",
    "module: USB modem ports up: VDU1: VDU2: QCN1: QCC1:",
    "module: QCC1: \"AT\" answered \"OK\"",
    "module: multiplexer over VDU1: ports up: VCA1: VCA2:",
    "module: VCA1: \"AT\" answered \"OK\"",
    "module: USB Ethernet uxethce1 up: address 00:0e:c6:45:12:01, link 10 Mbit/s",
    "module: uxethce1: ARP request for 10.77.0.1 sent, answered by 02:00:00:00:00:01",
    "module: LANBOX1 on the bus at 0xAB800300, pin 26: MAC address 00:80:0F:12:34:56, link up, one frame out "
    "(60 bytes), its answer in (60 bytes)",
    "module: PC card: detected as ",
    "module: LANBOX1: MAC address ",
    "module: LANBOX1: link up",
    "module: LANBOX1: one frame out (60 bytes), its answer in (60 bytes)",
    "module: ZWLAN.cpl: applet \"ZWLAN\", pages Status, Advanced, PCTI; Power On: \"WLAN enabled!\"",
    "module: up",
    "module: down",
};

// The first line of `out` at or after `from` that starts with `start`; the
// offset past its end, or npos.
size_t FindLine(const std::string& out, const std::string& start, size_t from) {
    for (size_t at = from; at < out.size();) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos) return std::string::npos;
        if (out.compare(at, start.size(), start) == 0) return end + 1;
        at = end + 1;
    }
    return std::string::npos;
}

// What is wrong with one run's output, or "".
std::string Problem(const std::string& out) {
    size_t at = 0;
    for (const char* line : kLines) {
        at = FindLine(out, line, at);
        if (at == std::string::npos) return std::string("no line \"") + line + "\" where it belongs";
    }
    if (at != out.size()) return "more after \"module: down\"";
    return "";
}

class ModuleParallelTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        base_ = fs::path(::testing::TempDir()) /
                ("module_parallel_" + std::to_string(::getpid()) + "_" + std::to_string(GetParam()));
        fs::remove_all(base_);
    }
    void TearDown() override { fs::remove_all(base_); }

    // A fresh board state: the checkout's registry and regions, nothing else.
    std::string FreshState(int n) {
        const fs::path state = base_ / ("state" + std::to_string(n));
        fs::create_directories(state);
        fs::copy_file(fs::path(BOARDSTATE_DIR) / "registry.reg", state / "registry.reg");
        fs::copy_file(fs::path(BOARDSTATE_DIR) / "regions.txt", state / "regions.txt");
        return state.string();
    }

    fs::path base_;
};

TEST_P(ModuleParallelTest, EveryRunPrintsItsWholeJobAndEndsDown) {
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < kAtOnce; i++) runs.push_back(std::make_unique<Process>(std::vector<std::string>{
                                           MODULE_PROGRAM, FreshState(i)}));
    for (int i = 0; i < kAtOnce; i++) {
        Process& p = *runs[size_t(i)];
        ASSERT_TRUE(p.Started());
        EXPECT_EQ(p.Wait(), 0) << "run " << i << ":\n" << p.out << p.err;
        EXPECT_EQ(Problem(p.out), "") << "run " << i << ":\n" << p.out;
        EXPECT_EQ(p.err, "") << "run " << i;
    }
}

// Three rounds, each its own case so that none runs long.
INSTANTIATE_TEST_SUITE_P(Rounds, ModuleParallelTest, ::testing::Range(0, 3));

}  // namespace
