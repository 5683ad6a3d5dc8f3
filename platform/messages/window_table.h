// Between the window table (messages.cpp) and the dialogs (dialogs.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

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

// The thread a window belongs to; none when it is no window.
std::optional<std::thread::id> OwnerOf(HWND window);
// Wakes every thread waiting in GetMessageW to look again.
void WakeMessageLoops();

// Window timers (timers.cpp), asked by GetMessageW under its lock.
// The due timer of one of `owner`'s windows, as its WM_TIMER; false when none.
bool TakeDueTimer(std::thread::id owner, MSG* message);
bool TimerDue(std::thread::id owner);
// The platform clock's time of the next tick of `owner`'s timers; UINT64_MAX: none.
uint64_t NextTimerDue(std::thread::id owner);
void DropTimers(HWND window);
void ResetTimers();

}  // namespace platform::messages::internal
