// The input the system injects: mouse and key events in order, and the key
// state table they update (tests set toggles such as Caps Lock).
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

namespace platform::input {

struct InputEvent {
    enum Kind { kMouse, kKey } kind;
    DWORD flags;
    DWORD x;     // mouse
    DWORD y;     // mouse
    BYTE vk;     // key
    BYTE scan;   // key
    uint64_t timeUs = 0;  // platform clock
    // Mouse: the relative motion as the caller meant it.
    LONG DeltaX() const { return static_cast<LONG>(x); }
    LONG DeltaY() const { return static_cast<LONG>(y); }
};

// The events injected since the last reset, oldest first: the newest
// kEventWindow of them.
constexpr size_t kEventWindow = 1 << 14;
std::vector<InputEvent> Events();
// Events injected since the last reset, the window's and those before it.
uint64_t EventsInjected();
void ClearEvents();
// Sets a key's state as GetAsyncKeyState reports it (bit 15 when down).
void SetKeyDown(BYTE vk, bool down);
// The scan code MapVirtualKeyW gives for a virtual key.
BYTE ScanCodeOf(BYTE vk);

// Where key events go once recorded: the window manager's keyboard focus
// (set by SetFocus). Called on the injecting thread, no lock held.
using KeyDelivery = void (*)(BYTE vk, BYTE scan, DWORD flags);
void SetKeyDelivery(KeyDelivery deliver);

void Reset();

}  // namespace platform::input
