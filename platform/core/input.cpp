// Mouse and keyboard event injection: recorded in order; key events update
// the key state table that GetAsyncKeyState reads.
#include "platform/input.h"

#include "platform/clock.h"
#include "platform/recorder.h"

#include <array>
#include <mutex>

namespace platform::input {
namespace {

std::mutex gLock;
RecordWindow<InputEvent, kEventWindow> gEvents;
std::array<bool, 256> gDown{};

}  // namespace

std::vector<InputEvent> Events() {
    std::lock_guard<std::mutex> hold(gLock);
    return gEvents;
}

uint64_t EventsInjected() {
    std::lock_guard<std::mutex> hold(gLock);
    return gEvents.added();
}

void ClearEvents() {
    std::lock_guard<std::mutex> hold(gLock);
    gEvents.clear();
}

void SetKeyDown(BYTE vk, bool down) {
    std::lock_guard<std::mutex> hold(gLock);
    gDown[vk] = down;
}

// A fixed, distinct code per key, so tests can see it was looked up.
BYTE ScanCodeOf(BYTE vk) { return static_cast<BYTE>(vk ^ 0x5A); }

void Reset() {
    std::lock_guard<std::mutex> hold(gLock);
    gEvents.clear();
    gDown.fill(false);
}

}  // namespace platform::input

using platform::input::InputEvent;

void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD, ULONG_PTR) {
    std::lock_guard<std::mutex> hold(platform::input::gLock);
    platform::input::gEvents.push_back({InputEvent::kMouse, flags, dx, dy, 0, 0, platform::clock::NowMicroseconds()});
}

void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR) {
    std::lock_guard<std::mutex> hold(platform::input::gLock);
    platform::input::gEvents.push_back({InputEvent::kKey, flags, 0, 0, vk, scan, platform::clock::NowMicroseconds()});
    // Caps Lock is a toggle the tests own; every other key follows its events.
    if (vk != VK_CAPITAL) platform::input::gDown[vk] = (flags & KEYEVENTF_KEYUP) == 0;
}

UINT MapVirtualKeyW(UINT code, UINT mapType) {
    if (mapType != MAPVK_VK_TO_VSC || code > 0xFF) return 0;
    return platform::input::ScanCodeOf(static_cast<BYTE>(code));
}

SHORT GetAsyncKeyState(int vk) {
    if (vk < 0 || vk > 0xFF) return 0;
    std::lock_guard<std::mutex> hold(platform::input::gLock);
    return platform::input::gDown[vk] ? static_cast<SHORT>(0x8000) : 0;
}
