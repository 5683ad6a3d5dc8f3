// Between the window table (messages.cpp) and the dialogs (dialogs.cpp).
#pragma once

#include <string>

#include <windows.h>

namespace platform::messages::internal {

// A window of the calling thread with this procedure; WM_CREATE is not sent.
HWND NewWindow(WNDPROC proc, const std::u16string& title);

// A window made by CreateWindowExW or NewWindow that still exists.
bool HasWindow(HWND window);

// Messages to dialog controls, which keep their state without a queue: true
// when `window` is a control (the message then has been handled).
bool ControlMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
// After a window's WM_DESTROY: its controls go with it.
void WindowDestroyed(HWND window);
void ResetDialogs();
void ResetModal();   // modal_dialogs.cpp
void ResetSheets();  // property_sheet.cpp
void ResetFocus();   // focus.cpp

}  // namespace platform::messages::internal
