// The keyboard focus: injected keys become messages of the focus window.
#include "window_table.h"

#include <atomic>

#include "platform/input.h"
#include "platform/messages.h"

namespace platform::messages {
namespace {

std::atomic<HWND> gFocus{nullptr};
// A window that stops reading its queue loses keys beyond this, as a full
// keyboard buffer would, rather than growing without bound.
const size_t kMostPendingKeys = 1024;

bool Down(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

// The character a key types on a US keyboard; 0 for none.
WCHAR CharacterOf(BYTE vk) {
    if (Down(VK_CONTROL) || Down(VK_MENU)) return 0;
    const bool shift = Down(VK_SHIFT);
    if (vk >= 'A' && vk <= 'Z') {
        const bool upper = shift != Down(VK_CAPITAL);
        return static_cast<WCHAR>(upper ? vk : vk - 'A' + 'a');
    }
    if (vk >= '0' && vk <= '9') return static_cast<WCHAR>(shift ? u")!@#$%^&*("[vk - '0'] : vk);
    struct Punctuation {
        BYTE vk;
        WCHAR plain, shifted;
    };
    static const Punctuation kPunctuation[] = {
        {186, u';', u':'}, {187, u'=', u'+'}, {188, u',', u'<'}, {189, u'-', u'_'},  {190, u'.', u'>'},
        {191, u'/', u'?'}, {192, u'`', u'~'}, {219, u'[', u'{'}, {220, u'\\', u'|'}, {221, u']', u'}'},
        {222, u'\'', u'"'},
    };
    for (const Punctuation& p : kPunctuation)
        if (p.vk == vk) return shift ? p.shifted : p.plain;
    if (vk == VK_SPACE || vk == VK_BACK || vk == VK_TAB || vk == VK_RETURN) return vk;
    return 0;
}

void DeliverKey(BYTE vk, BYTE scan, DWORD flags) {
    HWND focus = gFocus.load();
    if (focus == nullptr || platform::messages::Pending(focus) >= kMostPendingKeys) return;
    const bool up = (flags & KEYEVENTF_KEYUP) != 0;
    const LPARAM lParam = static_cast<LPARAM>(1u | DWORD{scan} << 16 | (up ? 0xC0000000u : 0u));
    PostMessageW(focus, up ? WM_KEYUP : WM_KEYDOWN, vk, lParam);
    if (up) return;
    const WCHAR character = CharacterOf(vk);
    if (character != 0) PostMessageW(focus, WM_CHAR, character, lParam);
}

}  // namespace

namespace internal {

void ResetFocus() { gFocus.store(nullptr); }

}  // namespace internal

}  // namespace platform::messages

HWND SetFocus(HWND window) {
    if (window != nullptr && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    platform::input::SetKeyDelivery(platform::messages::DeliverKey);
    return platform::messages::gFocus.exchange(window);
}

HWND GetFocus() { return platform::messages::gFocus.load(); }
