// Dialogs for tests: the resources a program's loader ties to its instance,
// and a driver that reads the controls and plays the user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <commctrl.h>

namespace platform::ui {

// The resource compiler's output of a program, found through `instance`.
void SetResources(HINSTANCE instance, const MODULE_RESOURCES* resources);

// The newest dialog made from template `id` that still exists, or null.
HWND FindDialog(int id);
// Blocks (real time) until such a dialog exists; null after the time-out.
HWND WaitForDialog(int id, uint32_t realTimeoutMs = 60000);
// Blocks (real time) until no dialog of template `id` exists.
bool WaitForNoDialog(int id, uint32_t realTimeoutMs = 60000);

// Blocks (real time) until `done` holds; it is tested again after each
// change of a dialog or control. False after the time-out.
bool WaitUntil(const std::function<bool()>& done, uint32_t realTimeoutMs = 60000);

std::u16string ControlText(HWND dialog, int id);
std::vector<std::u16string> ComboItems(HWND dialog, int id);
std::pair<int, int> ProgressRange(HWND dialog, int id);
int ProgressPosition(HWND dialog, int id);
bool ControlEnabled(HWND dialog, int id);

// The user: typing sets the text and notifies (EN_CHANGE, CBN_EDITCHANGE);
// these return once the dialog has handled the notification.
void Type(HWND dialog, int id, const std::u16string& text);
void Click(HWND dialog, int id);
void LoseFocus(HWND dialog, int id);
// A click that returns at once (its handling may open a box that waits).
void ClickLater(HWND dialog, int id);

// ---- Check boxes, combo selection, modal dialogs (modal_dialogs.cpp) ----
bool Checked(HWND dialog, int id);
int ComboSelection(HWND dialog, int id);
// Ticks or clears a check box, then BN_CLICKED; returns once handled.
void Tick(HWND dialog, int id, bool checked);
// Selects a combo box entry, then CBN_SELCHANGE; returns once handled.
void Pick(HWND dialog, int id, int index);
// Posts WM_CLOSE to the dialog (the close box).
void CloseLater(HWND dialog);

// The open-file dialog's answers, in order: a path, or nothing for Cancel.
// Unscripted, the dialog is cancelled.
void ScriptOpenFile(const std::vector<std::optional<std::u16string>>& answers);
struct OpenFileRequest {
    std::u16string filter;  // the filter pairs, zeros shown as '|'
    uint32_t maxFile;
};
std::vector<OpenFileRequest> OpenFileRequests();

// ---- Property sheets (property_sheet.cpp) ----
// The open sheet with this caption, waiting for it (null after the time-out).
HWND WaitForSheet(const std::u16string& caption, uint32_t realTimeoutMs = 60000);
bool WaitForNoSheet(const std::u16string& caption, uint32_t realTimeoutMs = 60000);
int SheetPageCount(HWND sheet);
// The shown page's index, and the dialog of page `index` (null until it is first shown).
int SheetCurrentPage(HWND sheet);
HWND SheetPage(HWND sheet, int index);
// Shows page `index` (made when first shown); returns once handled.
void SwitchPage(HWND sheet, int index);
// Presses the sheet's OK or Cancel (IDOK, IDCANCEL); returns at once.
void PressSheetLater(HWND sheet, int id);

// ---- Tree views (tree_view.cpp) and timers (timers.cpp) ----
struct TreeLine {
    HTREEITEM item;
    int depth;  // 0 at the root
    std::u16string text;
    UINT state;  // TVIS_ bits
    LPARAM data;
};
// The items of tree `id`, depth first in order.
std::vector<TreeLine> TreeItems(HWND dialog, int id);
// Selects `item` as the user does (TVN_SELCHANGED by WM_NOTIFY, TVC_BYMOUSE);
// returns once handled.
void SelectTreeItem(HWND dialog, int id, HTREEITEM item);
// Blocks (real time) until the thread of `window` waits for messages with
// none queued and no timer of its windows due: what was posted, and every
// timer tick the platform clock has reached, has been handled.
bool WaitIdle(HWND window, uint32_t realTimeoutMs = 60000);
// The timers of `window` now: id and period (ms).
std::vector<std::pair<UINT_PTR, UINT>> Timers(HWND window);

}  // namespace platform::ui
