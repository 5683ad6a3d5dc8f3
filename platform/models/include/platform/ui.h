// Dialogs for tests: the resources a program's loader ties to its instance,
// and a driver that reads the controls and plays the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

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

}  // namespace platform::ui
