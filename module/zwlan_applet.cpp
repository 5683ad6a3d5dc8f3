// The WLAN applet as the control panel runs it at boot, over the board's
// WLAN module; its message boxes are answered as without a user.
#include "zwlan_applet.h"

#include <cstdio>
#include <string>

#include <windows.h>

#include "platform/control_panel.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "platform/wlan_module.h"
#include "zwlan.h"
#include "zwlan_program.h"

namespace platform::boot {
namespace {

// Drives the WLAN control panel applet as a user would: open the sheet, visit its pages, press
// Power On, wait for the lists to fill, cancel. ReportZwlan owns the applet's life from loading to
// unloading, while RunSheet works the open sheet and returns the text to print. The applet acts in
// its own time, so each stage is followed by a wait with an upper limit.
constexpr char16_t kApplet[] = u"ZWLAN.cpl";
constexpr uint32_t kWaitMs = 30000;  // real time, a limit only: the pages poll every 2 s
constexpr int kStatusPage = 0, kAdvancedPage = 1;

// Visits each page before reading its title, since a property sheet creates a page when it is
// first shown. Titles are cut at 31 characters. The last page is left in front, so the caller has
// to choose its own.
std::u16string PageTitles(HWND sheet) {
    std::u16string titles;
    for (int i = 0; i < ui::SheetPageCount(sheet); ++i) {
        WCHAR title[32] = {};
        ui::SwitchPage(sheet, i);
        GetWindowTextW(ui::SheetPage(sheet, i), title, 32);
        titles += (i == 0 ? u"" : u", ") + std::u16string(title);
    }
    return titles;
}

// The sheet's pages, the switch and what the pages show after a poll.
std::string RunSheet(HWND sheet) {
    const std::u16string titles = PageTitles(sheet);
    ui::SwitchPage(sheet, kAdvancedPage);
    HWND advanced = ui::SheetPage(sheet, kAdvancedPage), status = ui::SheetPage(sheet, kStatusPage);
    // Old boxes are cleared so that the last one found below belongs to this click.
    system::ClearMessageBoxes();
    ui::ClickLater(advanced, IDC_ADV_POWER_ON);
    if (!ui::WaitIdle(advanced, kWaitMs)) return "the Advanced page did not answer";
    const auto boxes = system::MessageBoxes();
    const std::u16string answer = boxes.empty() ? u"no answer" : boxes.back().text;
    size_t stations = 0, counters = 0;
    std::u16string associated;
    // Runs again at each poll, so it resets its results first. They are captured by reference, and
    // after a time-out the line still reports what the last poll saw.
    const auto look = [&] {
        stations = 0;
        associated.clear();
        for (const auto& line : ui::TreeItems(status, IDC_STATUS_TREE)) {
            // Stations are the top-level items; deeper lines are not counted.
            if (line.depth != 0) continue;
            ++stations;
            constexpr std::u16string_view kMark = u" (associated)";
            // Cuts the 13-character mark off the end: "Home (associated)" gives "Home". An item
            // that is nothing but the mark is passed over.
            if (line.text.size() > kMark.size() && line.text.ends_with(kMark))
                associated = line.text.substr(0, line.text.size() - kMark.size());
        }
        counters = ui::TreeItems(advanced, IDC_ADV_TREE).size();
        return stations > 0 && counters == 64;
    };
    // Without a bound module there is no polling, and both counts are reported as 0.
    if (wlan::Bound()) ui::WaitUntil(look, kWaitMs);
    std::string line = "pages " + ToUtf8(titles) + "; Power On: \"" + ToUtf8(answer) + "\"; Status: " +
                       std::to_string(stations) + " stations";
    if (!associated.empty()) line += ", " + ToUtf8(associated) + " associated";
    return line + "; Advanced: " + std::to_string(counters) + " counters";
}

}  // namespace

void ReportZwlan() {
    HMODULE probe = LoadLibraryW(kApplet);
    if (probe == nullptr) return;  // not built into this program
    FreeLibrary(probe);
    if (!wlan::Install()) {
        std::printf("module: ZWLAN.cpl: the WLAN module's devices could not be started\n");
        return;
    }
    // The stations are set up before the applet loads, so that its pages have something to list.
    SetUpWlanNeighbourhood();
    std::string error;
    control_panel::Panel panel;
    if (!panel.Load(kApplet, &error)) {
        std::printf("module: ZWLAN.cpl: %s\n", error.c_str());
        return;
    }
    NEWCPLINFOW info = {};
    panel.Inquire(0, &info);
    panel.Open(0);
    // The sheet is found by its title, which is the applet name that Inquire has just filled in.
    HWND sheet = ui::WaitForSheet(info.szName, kWaitMs);
    const std::string shown = sheet == nullptr ? "its sheet did not open" : RunSheet(sheet);
    if (sheet != nullptr) ui::PressSheetLater(sheet, IDCANCEL);
    // Waits for the applet to finish with its sheet before the unload takes its code away.
    panel.WaitDone(kWaitMs);
    panel.Unload();
    std::printf("module: ZWLAN.cpl: applet \"%s\", %s\n", ToUtf8(info.szName).c_str(), shown.c_str());
}

}  // namespace platform::boot
