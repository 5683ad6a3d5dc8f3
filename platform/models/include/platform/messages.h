// The least window manager: message queues behind 32-bit window handles,
// enough for PostMessageW from drivers and for tests to see what was posted,
// and the windows of programs (winuser.h) on the same queues.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

namespace platform::messages {

struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A window with an empty queue; its handle fits in 32 bits.
HWND CreateQueue();
void DestroyQueue(HWND window);

// Takes every message posted so far, oldest first.
std::vector<Message> Take(HWND window);
size_t Pending(HWND window);
// Blocks (real time) until `count` messages are queued; false on time-out.
bool WaitPending(HWND window, size_t count, uint32_t realTimeoutMs = 5000);

// Windows made by CreateWindowExW that still exist.
size_t WindowCount();

void Reset();

}  // namespace platform::messages
