// ZWLAN as a process on a fresh board state, answered from a script: the
// box at its start, the Advanced page switching the module on, OK.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process.h"

namespace fs = std::filesystem;
using programs::Process;

TEST(ZwlanProcess, SwitchesTheModuleOnFromItsAdvancedPageAndEndsWithOk) {
    const fs::path base = fs::path(::testing::TempDir()) / ("zwlan_process_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "state");
    fs::copy_file(fs::path(BOARDSTATE_DIR) / "registry.reg", base / "state" / "registry.reg");
    fs::copy_file(fs::path(BOARDSTATE_DIR) / "regions.txt", base / "state" / "regions.txt");
    std::ofstream(base / "answers.txt") << "OK\nAdvanced\nPower On\nOK\nOK\n";
    Process p({ZWLAN_PROGRAM, "--script", (base / "answers.txt").string(), (base / "state").string()});
    EXPECT_EQ(p.Wait(), 0) << p.out << p.err;
    EXPECT_NE(p.out.find("** ERROR: Power on BGW211!\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("== ZWLAN ==   (x closes it)\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("** ZWLAN: WLAN enabled!\n"), std::string::npos) << p.out;
    EXPECT_EQ(p.err, "");
    fs::remove_all(base);
}
