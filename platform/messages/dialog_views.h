// What the terminal front end reads of the open dialogs and sheets, and the
// hook through which it answers the open-file dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/ui.h"

namespace platform::messages::internal {

struct ControlView {
    HWND handle;
    int id;
    std::u16string className;
    std::u16string text;
    DWORD style;
    std::vector<std::u16string> items;
    int selection;
    int low, high, position;
    bool enabled;
    bool checked;
    std::vector<platform::ui::TreeLine> tree;  // a tree view's items
};

struct DialogView {
    HWND handle;
    uint64_t serial;  // newer dialogs have higher serials
    std::u16string caption;
    std::vector<ControlView> controls;
};

// Posted or sent to a dialog: its tree view control (wParam) selects the item
// (lParam) as the user does, on the dialog's thread.
constexpr UINT kSelectTreeItemMessage = 0xBF01u;

// Every dialog set up (WM_INITDIALOG returned), oldest first.
std::vector<DialogView> DialogViews();

struct SheetView {
    HWND handle;
    std::u16string caption;
    std::vector<std::u16string> titles;  // of the pages, in order
    std::vector<HWND> pages;             // their dialogs (null until shown)
    int current;
};

// Every open sheet.
std::vector<SheetView> SheetViews();

// The thread of `window` waits for messages with none queued for it (or the
// window is gone): what was posted to it has been handled.
bool ProgramWaits(HWND window);

// The caption of template `templateId` of `instance`'s resources ("" when none).
std::u16string TemplateCaption(HINSTANCE instance, LPCWSTR templateId);

// While set, an open-file dialog without a scripted answer asks it: the
// filter (pairs joined by '|'), answered with a path or nothing (Cancel).
using OpenFileAsker = std::function<std::optional<std::u16string>(const std::u16string& filter)>;
void SetOpenFileAsker(OpenFileAsker asker);

}  // namespace platform::messages::internal
