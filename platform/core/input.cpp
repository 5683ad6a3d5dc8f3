// Mouse and keyboard event injection: recorded in order; key events update
// the key state table that GetAsyncKeyState reads and go to the window with
// the keyboard focus; absolute moves move the cursor.
#include "platform/input.h"

#include "platform/clock.h"
#include "platform/gdi.h"
#include "platform/recorder.h"

#include <array>
#include <atomic>
#include <mutex>

namespace platform::input {
namespace {

std::mutex gLock;
RecordWindow<InputEvent, kEventWindow> gEvents;
std::array<bool, 256> gDown{};
std::atomic<KeyDelivery> gDeliver{nullptr};

// 0..65535 across the screen to a pixel, rounded so that a position scaled
// by its width and back is the same pixel.
LONG PixelOf(DWORD normalized, int size) {
    if (size <= 0) return 0;
    const int64_t pixel = (int64_t{normalized & 0xFFFF} * size + 32768) / 65536;
    return static_cast<LONG>(pixel < size ? pixel : size - 1);
}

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

void SetKeyDelivery(KeyDelivery deliver) { gDeliver.store(deliver); }

void Reset() {
    gDeliver.store(nullptr);
    std::lock_guard<std::mutex> hold(gLock);
    gEvents.clear();
    gDown.fill(false);
}

}  // namespace platform::input

using platform::input::InputEvent;

void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD, ULONG_PTR) {
    {
        std::lock_guard<std::mutex> hold(platform::input::gLock);
        platform::input::gEvents.push_back(
            {InputEvent::kMouse, flags, dx, dy, 0, 0, platform::clock::NowMicroseconds()});
    }
    if ((flags & MOUSEEVENTF_MOVE) != 0 && (flags & MOUSEEVENTF_ABSOLUTE) != 0) {
        platform::gdi::SetCursorPos(platform::input::PixelOf(dx, GetSystemMetrics(SM_CXSCREEN)),
                                    platform::input::PixelOf(dy, GetSystemMetrics(SM_CYSCREEN)));
    }
}

void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR) {
    {
        std::lock_guard<std::mutex> hold(platform::input::gLock);
        platform::input::gEvents.push_back(
            {InputEvent::kKey, flags, 0, 0, vk, scan, platform::clock::NowMicroseconds()});
        // Caps Lock is a toggle the tests own; every other key follows its events.
        if (vk != VK_CAPITAL) platform::input::gDown[vk] = (flags & KEYEVENTF_KEYUP) == 0;
    }
    if (platform::input::KeyDelivery deliver = platform::input::gDeliver.load()) deliver(vk, scan, flags);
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
