// Message boxes for the user, one at a time, each on a thread of its own.
#include "rfbsrv.h"

#include <wstr.h>

namespace rfbsrv {
namespace {

// Shows at most one message box at a time and sends texts that find it busy to the debug output.
// Report claims the single Box under its lock, fills it and starts ShowBox, which clears `showing`
// once the user closes the box.
struct Box {
    Box() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    bool showing = false;
    HANDLE thread = nullptr;
    WCHAR text[160];
    WCHAR caption[32];
};

Box& TheBox() {
    static Box box;
    return box;
}

// Cuts the text to size - 1 characters; a null source gives an empty string.
void CopyText(WCHAR* to, size_t size, LPCWSTR from) {
    size_t i = 0;
    for (; from != nullptr && from[i] != 0 && i + 1 < size; ++i) to[i] = from[i];
    to[i] = 0;
}

DWORD ShowBox(LPVOID) {
    Box& box = TheBox();
    // The texts stay put while `showing` is set.
    MessageBoxW(nullptr, box.text, box.caption, MB_OK);
    EnterCriticalSection(&box.lock);
    box.showing = false;
    LeaveCriticalSection(&box.lock);
    return 0;
}

}  // namespace

void Report(LPCWSTR text, LPCWSTR caption, DWORD threshold) {
    if (threshold > 0 && ReadSettingDword(u"Verbosity", 0) < threshold) return;
    Box& box = TheBox();
    bool shown = false;
    EnterCriticalSection(&box.lock);
    if (!box.showing) {
        if (box.thread != nullptr) CloseHandle(box.thread);  // that box has closed
        CopyText(box.text, sizeof(box.text) / sizeof(box.text[0]), text);
        CopyText(box.caption, sizeof(box.caption) / sizeof(box.caption[0]), caption);
        box.showing = true;
        box.thread = CreateThread(nullptr, 0, ShowBox, nullptr, 0, nullptr);
        shown = box.thread != nullptr;
        // Still under the lock, so ShowBox cannot have cleared `showing` yet and this store cannot
        // undo that.
        box.showing = shown;
    }
    LeaveCriticalSection(&box.lock);
    if (!shown) OutputDebugStringW(text);
}

void WaitForReportBox() {
    Box& box = TheBox();
    EnterCriticalSection(&box.lock);
    HANDLE thread = box.thread;
    box.thread = nullptr;
    LeaveCriticalSection(&box.lock);
    if (thread == nullptr) return;
    // Waits outside the lock, because ShowBox needs it to finish; holding it here would deadlock.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace rfbsrv
