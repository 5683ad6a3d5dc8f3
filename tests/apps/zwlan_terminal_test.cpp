// ZWLAN as run from a shell: the program on a board state folder, its sheet
// on the terminal front end, driven by lines typed as a user types them,
// each once what it answers has been shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/boot.h"
#include "platform/platform.h"
#include "platform/terminal.h"
#include "platform/wlan_module.h"
#include "zwlan_program.h"

namespace {

namespace fs = std::filesystem;

class Screen {
public:
    explicit Screen(int fd) : fd_(fd), reader_([this] { Read(); }) {}
    ~Screen() { reader_.join(); }
    // Waits (real time) until `text` is shown after what was found last
    // (`anywhere`: at all; the lines of one change come in any order).
    bool Shows(const std::string& text, bool anywhere = false) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(90), [&] {
            const size_t at = output_.find(text, anywhere ? 0 : seen_);
            if (at == std::string::npos) return false;
            seen_ = std::max(seen_, at + text.size());
            return true;
        });
    }
    std::string All() {
        std::lock_guard lock(mu_);
        return output_;
    }

private:
    void Read() {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            std::lock_guard lock(mu_);
            output_.append(buffer, size_t(n));
            cv_.notify_all();
        }
    }
    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string output_;
    size_t seen_ = 0;
    std::thread reader_;
};

TEST(ZwlanTerminal, TheStationsAndStatisticsAreShownAndDrivenByTypedChoices) {
    platform::Reset();
    const fs::path state = fs::temp_directory_path() / ("zwlan_terminal_" + std::to_string(::getpid()));
    fs::remove_all(state);
    fs::create_directories(state);
    fs::copy_file(fs::path(BOARDSTATE_DIR) / "registry.reg", state / "registry.reg");
    platform::boot::BoardState board;
    std::string error;
    ASSERT_TRUE(platform::boot::BringUp(state.string(), &board, &error)) << error;
    int keys[2], out[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    int code = -1;
    {
        Screen screen(out[0]);
        platform::terminal::StartOn(keys[0], out[1], false);
        std::thread program([&] { code = RunZwlanProgram(state.string()); });
        auto type = [&](const std::string& line) {
            const std::string text = line + "\n";
            EXPECT_EQ(::write(keys[1], text.data(), text.size()), ssize_t(text.size()));
        };
        EXPECT_TRUE(screen.Shows("** ERROR: Power on BGW211!"));
        type("OK");
        EXPECT_TRUE(screen.Shows("== ZWLAN ==   (x closes it)\n  1 (Status) 2 Advanced 3 PCTI\n"));
        type("Advanced");
        EXPECT_TRUE(screen.Shows("<Power On>"));
        type("Power On");
        EXPECT_TRUE(screen.Shows("** ZWLAN: WLAN enabled!"));
        type("OK");
        type("Status");
        // The next poll lists the stations, the joined one in bold and selected.
        EXPECT_TRUE(screen.Shows(" castrel-lab (associated) *"));
        EXPECT_TRUE(screen.Shows("  MAC: [00:0b:6c:10:20:02]", true));
        EXPECT_TRUE(screen.Shows("    castrel-lab [00:0b:6c:10:20:01]", true));
        type("guest");
        EXPECT_TRUE(screen.Shows("    guest [00:0b:6c:10:20:02]"));
        type("Advanced");
        EXPECT_TRUE(screen.Shows(" Rate: 54.0 Mbps"));
        EXPECT_TRUE(screen.Shows(" A2 CRC OK: 630", true));
        type("Cancel");
        program.join();
        platform::terminal::Stop();
        ::close(out[1]);
        if (::testing::Test::HasFailure()) ADD_FAILURE() << screen.All();
    }
    ::close(out[0]);
    ::close(keys[0]);
    ::close(keys[1]);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(platform::wlan::Bound());
    platform::Reset();
    fs::remove_all(state);
}

}  // namespace
