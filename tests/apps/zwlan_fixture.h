// The WLAN applet in the control panel stand-in, over the WLAN module model,
// on virtual time: the sheet, its pages, and a driver that lets the
// program's 2 s sleeps and the pages' timers pass.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <commctrl.h>

#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/control_panel.h"
#include "platform/debug_output.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "platform/wlan_module.h"
#include "zwlan.h"

namespace zwlan_test {

namespace ui = platform::ui;
namespace clk = platform::clock;
namespace wlan = platform::wlan;
namespace sys = platform::system;

constexpr int kStatus = 0, kAdvanced = 1, kPcti = 2;

struct Box {
    std::u16string text;
    std::u16string caption;
    bool operator==(const Box&) const = default;
};
inline void PrintTo(const Box& b, std::ostream* os) {
    *os << '"' << platform::ToUtf8(b.text) << "\" / " << platform::ToUtf8(b.caption);
}

inline std::vector<Box> Boxes() {
    std::vector<Box> boxes;
    for (const auto& b : sys::MessageBoxes()) boxes.push_back({b.text, b.caption});
    return boxes;
}

inline std::vector<std::u16string> Texts(const std::vector<ui::TreeLine>& lines) {
    std::vector<std::u16string> texts;
    for (const auto& l : lines) texts.push_back(l.text);
    return texts;
}

class Zwlan : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        clk::UseVirtualTime();
        root_ = std::filesystem::temp_directory_path() /
                ("zwlan_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        platform::storage::SetHostRoot(root_.string());
        ASSERT_TRUE(wlan::Install());
        // NDIS's own timed waits (the adapter's check for hang) are the base.
        ASSERT_TRUE(clk::Settle());
        base_ = clk::TimedWaiters();
    }
    void TearDown() override {
        Close();
        panel_.Unload();
        platform::Reset();
        std::filesystem::remove_all(root_);
    }
    void Load() {
        std::string error;
        ASSERT_TRUE(panel_.Load(u"ZWLAN.cpl", &error)) << error;
    }
    // The applet loaded and opened: its sheet on the Status page.
    HWND Open() {
        if (!loaded_) Load();
        loaded_ = true;
        panel_.Open(0);
        sheet_ = ui::WaitForSheet(u"ZWLAN");
        if (sheet_ != nullptr) Drive(ui::SheetPage(sheet_, kStatus));
        return sheet_;
    }
    void Close() {
        if (sheet_ == nullptr) return;
        ui::PressSheetLater(sheet_, IDCANCEL);
        EXPECT_TRUE(panel_.WaitDone());
        sheet_ = nullptr;
    }
    HWND Page(int index) {
        ui::SwitchPage(sheet_, index);
        return ui::SheetPage(sheet_, index);
    }
    // Until the page's thread waits for messages, letting each sleep it is
    // in pass on the platform clock (only while it sleeps).
    bool Drive(HWND page) {
        for (int i = 0; i < 6000; ++i) {
            if (ui::WaitIdle(page, 10)) return true;
            if (clk::TimedWaiters() <= base_) continue;
            const uint64_t next = clk::NextDeadline(), now = clk::NowMicroseconds();
            if (next != UINT64_MAX && next > now) clk::Advance(next - now);
        }
        return false;
    }
    void Press(HWND page, int id) {
        ui::ClickLater(page, id);
        ASSERT_TRUE(Drive(page));
    }
    // One poll period of the pages' timers.
    void Tick(HWND page) {
        clk::Advance(2000000);
        ASSERT_TRUE(Drive(page));
    }
    void PowerOn() {
        HWND advanced = Page(kAdvanced);
        Press(advanced, IDC_ADV_POWER_ON);
        ui::SwitchPage(sheet_, kStatus);
        sys::ClearMessageBoxes();
    }
    std::filesystem::path root_;
    platform::control_panel::Panel panel_;
    HWND sheet_ = nullptr;
    bool loaded_ = false;
    int base_ = 0;
};

}  // namespace zwlan_test
