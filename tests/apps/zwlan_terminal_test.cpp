// ZWLAN as run from a shell: the program on a board state folder, its sheet
// on the terminal front end and driven by a script of typed choices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "platform/terminal.h"
#include "platform/wlan_module.h"
#include "zwlan_program.h"

namespace {

namespace fs = std::filesystem;

TEST(ZwlanTerminal, TheStationsAndStatisticsAreShownAndDrivenByTypedChoices) {
    platform::Reset();
    const fs::path state = fs::temp_directory_path() / ("zwlan_terminal_" + std::to_string(::getpid()));
    fs::remove_all(state);
    fs::create_directories(state);
    fs::copy_file(fs::path(BOARDSTATE_DIR) / "registry.reg", state / "registry.reg");
    int script[2], out[2];
    ASSERT_EQ(::pipe2(script, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The first box asks for power; the station shows at the Status page's
    // next poll, the statistics at the Advanced page's.
    const std::string lines =
        "OK\nAdvanced\nPower On\nOK\nStatus\ncastrel-lab (associated)\nAdvanced\nRate: 54.0 Mbps\nCancel\n";
    ASSERT_EQ(::write(script[1], lines.data(), lines.size()), ssize_t(lines.size()));
    ::close(script[1]);
    std::string output;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
    });
    platform::terminal::StartOn(script[0], out[1], true);
    const int code = RunZwlanProgram(state.string());
    platform::terminal::Stop();
    ::close(out[1]);
    reader.join();
    ::close(out[0]);
    EXPECT_EQ(code, 0);
    EXPECT_NE(output.find("== ZWLAN ==   (x closes it)\n  1 (Status) 2 Advanced 3 PCTI\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("** ERROR: Power on BGW211!"), std::string::npos) << output;
    EXPECT_NE(output.find("** ZWLAN: WLAN enabled!"), std::string::npos) << output;
    EXPECT_NE(output.find(" castrel-lab (associated) *"), std::string::npos) << output;
    EXPECT_NE(output.find("  MAC: [00:0b:6c:10:20:02]"), std::string::npos) << output;
    EXPECT_NE(output.find("    castrel-lab [00:0b:6c:10:20:01]"), std::string::npos) << output;
    EXPECT_NE(output.find(" Rate: 54.0 Mbps"), std::string::npos) << output;
    EXPECT_NE(output.find(" A2 CRC OK: 630"), std::string::npos) << output;
    EXPECT_NE(output.find("> Cancel\n"), std::string::npos) << output;
    EXPECT_TRUE(platform::wlan::Bound());
    platform::Reset();
    fs::remove_all(state);
}

}  // namespace
