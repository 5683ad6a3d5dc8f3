// Property sheets: a modal frame window over page dialogs made from their
// templates, driven by WM_NOTIFY, and the test driver's view of them.
#include <commctrl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "dialog_views.h"
#include "platform/ui.h"
#include "window_table.h"

namespace platform::messages::internal {
namespace {

struct Sheet {
    std::u16string caption;
    // The sheet's own copy. Page dialogs get pointers into it, so it must not be resized while the
    // sheet lives.
    std::vector<PROPSHEETPAGEW> pages;
    // Runs parallel to pages, with the same index for the same page.
    std::vector<HWND> dialogs;  // null until first shown
    // Stays -1 until the first page is up; the test driver's functions skip such a sheet.
    int current = -1;
    // Stops the modal loop. The entry itself remains until PropertySheetW has destroyed the
    // windows.
    bool ended = false;
    INT_PTR result = 0;
};

struct Sheets {
    std::mutex mu;
    // Signalled when a page is shown, a sheet finishes or an entry is erased, for driver threads
    // waiting on those.
    std::condition_variable changed;
    std::map<uintptr_t, Sheet> sheets;
};

Sheets& S() {
    static Sheets* s = new Sheets;
    return *s;
}

uintptr_t Key(HWND h) { return reinterpret_cast<uintptr_t>(h); }

LRESULT Notify(HWND sheet, HWND page, UINT code) {
    // The header can live on the stack because SendMessageW returns only after the page has
    // handled it.
    NMHDR header{sheet, 0, code};
    return SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&header));
}

// On the sheet's thread.
void Show(HWND sheet, int index) {
    // Works in three steps: read the state under the lock, run page code without it, then lock
    // again to record the outcome. Page code may call functions that take the same lock.
    HWND old = nullptr, page = nullptr;
    PROPSHEETPAGEW* info = nullptr;
    {
        std::lock_guard lock(S().mu);
        auto it = S().sheets.find(Key(sheet));
        // An unknown sheet, a bad index or the page already shown changes nothing and sends no
        // notifications.
        if (it == S().sheets.end() || index < 0 || size_t(index) >= it->second.pages.size() ||
            index == it->second.current)
            return;
        if (it->second.current >= 0) old = it->second.dialogs[size_t(it->second.current)];
        page = it->second.dialogs[size_t(index)];
        info = &it->second.pages[size_t(index)];  // map nodes stay put
    }
    if (old != nullptr) Notify(sheet, old, PSN_KILLACTIVE);
    // A page is created on its first visit and reused afterwards. Its lParam points to the sheet's
    // copy of the page description.
    if (page == nullptr) {
        page = CreateDialogParamW(info->hInstance, info->pszTemplate, sheet, info->pfnDlgProc,
                                  reinterpret_cast<LPARAM>(info));
        if (page == nullptr) return;
    }
    {
        std::lock_guard lock(S().mu);
        // Looked up again, as the sheet may have gone while page code ran.
        auto it = S().sheets.find(Key(sheet));
        if (it == S().sheets.end()) return;
        it->second.dialogs[size_t(index)] = page;
        it->second.current = index;
        S().changed.notify_all();
    }
    // Sent after current is updated, so a handler that asks for the current page gets the new one.
    Notify(sheet, page, PSN_SETACTIVE);
}

void Finish(HWND sheet, bool ok) {
    std::vector<HWND> made;
    {
        std::lock_guard lock(S().mu);
        auto it = S().sheets.find(Key(sheet));
        // A sheet that has already ended ignores further OK, Cancel or close messages.
        if (it == S().sheets.end() || it->second.ended) return;
        // Pages not yet visited have no dialog and so get no notification.
        for (HWND d : it->second.dialogs)
            if (d != nullptr) made.push_back(d);
    }
    for (HWND d : made) Notify(sheet, d, ok ? PSN_APPLY : PSN_RESET);
    std::lock_guard lock(S().mu);
    auto it = S().sheets.find(Key(sheet));
    if (it == S().sheets.end()) return;
    // Set only after the notifications return, so the modal loop does not tear pages down before
    // they have applied or reset.
    it->second.ended = true;
    it->second.result = ok ? 1 : 0;
    S().changed.notify_all();
}

LRESULT SheetProc(HWND sheet, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case PSM_SETCURSEL:
            // Runs on the sheet's thread even when SwitchPage is called from another one, because
            // SendMessageW hands the message over.
            Show(sheet, int(wParam));
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) Finish(sheet, LOWORD(wParam) == IDOK);
            return 0;
        case WM_CLOSE:
            // Closing counts as cancel. The window is not destroyed here; PropertySheetW does that
            // after its loop.
            Finish(sheet, false);
            return 0;
        default:
            return 0;
    }
}

bool Ended(HWND sheet) {
    std::lock_guard lock(S().mu);
    auto it = S().sheets.find(Key(sheet));
    // A missing entry counts as ended, so the loop also stops after ResetSheets.
    return it == S().sheets.end() || it->second.ended;
}

}  // namespace

std::vector<SheetView> SheetViews() {
    std::vector<SheetView> views;
    std::vector<std::vector<PROPSHEETPAGEW>> pages;
    {
        std::lock_guard lock(S().mu);
        for (auto& [h, s] : S().sheets) {
            if (s.ended || s.current < 0) continue;
            views.push_back({reinterpret_cast<HWND>(h), s.caption, {}, s.dialogs, s.current});
            // Kept in step with views, so that titles can be worked out after the lock is
            // released.
            pages.push_back(s.pages);
        }
    }
    // Pages without a title of their own show their template's caption.
    for (size_t v = 0; v < views.size(); ++v)
        for (const auto& page : pages[v])
            views[v].titles.push_back(page.pszTitle != nullptr && page.pszTitle[0] != 0
                                          ? std::u16string(page.pszTitle)
                                          : TemplateCaption(page.hInstance, page.pszTemplate));
    return views;
}

void ResetSheets() {
    std::lock_guard lock(S().mu);
    S().sheets.clear();
}

}  // namespace platform::messages::internal

namespace pmi = platform::messages::internal;

INT_PTR PropertySheetW(LPCPROPSHEETHEADERW header) {
    // Only the form with an array of page structures is accepted, and it needs at least one page.
    if (header == nullptr || header->dwSize != sizeof(PROPSHEETHEADERW) || header->ppsp == nullptr ||
        header->nPages == 0 || (header->dwFlags & PSH_PROPSHEETPAGE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    HWND sheet = nullptr;
    {
        // Nothing owned by the caller's frame stays alive across the modal
        // loop: a program's end (a board reset) leaves it without unwinding.
        const std::u16string caption = header->pszCaption == nullptr ? u"" : header->pszCaption;
        sheet = pmi::NewWindow(&pmi::SheetProc, caption);
        std::lock_guard lock(pmi::S().mu);
        pmi::Sheet& s = pmi::S().sheets[pmi::Key(sheet)];
        s.caption = caption;
        s.pages.assign(header->ppsp, header->ppsp + header->nPages);
        // Sized up front so that Show can index it by page number.
        s.dialogs.assign(header->nPages, nullptr);
    }
    // A start page out of range falls back to the first: with 3 pages, nStartPage 3 gives 0.
    const UINT start = (header->dwFlags & PSH_USESTARTPAGE) && header->nStartPage < header->nPages
                           ? header->nStartPage
                           : 0;
    pmi::Show(sheet, int(start));
    while (!pmi::Ended(sheet)) {
        MSG msg;
        // The quit is posted again for the outer loop, and the sheet returns 0 unless it had
        // already finished with OK.
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            PostQuitMessage(int(msg.wParam));
            break;
        }
        DispatchMessageW(&msg);
    }
    INT_PTR result = 0;
    // Handles are copied out because DestroyWindow runs window procedures, which must not happen
    // under the lock.
    std::vector<HWND> made;
    {
        std::lock_guard lock(pmi::S().mu);
        auto it = pmi::S().sheets.find(pmi::Key(sheet));
        if (it != pmi::S().sheets.end()) {
            result = it->second.result;
            for (HWND d : it->second.dialogs)
                if (d != nullptr) made.push_back(d);
        }
    }
    // Pages go before their frame, and one that is already gone is skipped.
    for (HWND d : made)
        if (IsWindow(d)) DestroyWindow(d);
    DestroyWindow(sheet);
    {
        std::lock_guard lock(pmi::S().mu);
        // Erased last, so WaitForNoSheet succeeds only once the windows are destroyed.
        pmi::S().sheets.erase(pmi::Key(sheet));
        pmi::S().changed.notify_all();
    }
    return result;
}

namespace platform::ui {

HWND WaitForSheet(const std::u16string& caption, uint32_t realTimeoutMs) {
    std::unique_lock lock(pmi::S().mu);
    HWND found = nullptr;
    pmi::S().changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        // A sheet counts only when its first page is up. If several share the caption, the one
        // with the highest handle is returned; null means the time ran out.
        for (auto& [h, s] : pmi::S().sheets)
            if (s.caption == caption && !s.ended && s.current >= 0) found = reinterpret_cast<HWND>(h);
        return found != nullptr;
    });
    return found;
}

bool WaitForNoSheet(const std::u16string& caption, uint32_t realTimeoutMs) {
    std::unique_lock lock(pmi::S().mu);
    return pmi::S().changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        // A finished sheet still counts here until its entry is erased, unlike in WaitForSheet.
        for (auto& [h, s] : pmi::S().sheets)
            if (s.caption == caption) return false;
        return true;
    });
}

int SheetPageCount(HWND sheet) {
    std::lock_guard lock(pmi::S().mu);
    auto it = pmi::S().sheets.find(pmi::Key(sheet));
    return it == pmi::S().sheets.end() ? 0 : int(it->second.pages.size());
}

int SheetCurrentPage(HWND sheet) {
    std::lock_guard lock(pmi::S().mu);
    auto it = pmi::S().sheets.find(pmi::Key(sheet));
    // Gives -1 both for an unknown sheet and for one whose first page is not up yet.
    return it == pmi::S().sheets.end() ? -1 : it->second.current;
}

HWND SheetPage(HWND sheet, int index) {
    std::lock_guard lock(pmi::S().mu);
    auto it = pmi::S().sheets.find(pmi::Key(sheet));
    if (it == pmi::S().sheets.end() || index < 0 || size_t(index) >= it->second.dialogs.size()) return nullptr;
    // Null for a page that has not been visited.
    return it->second.dialogs[size_t(index)];
}

// Sent, so the switch and its notifications are over when this returns.
void SwitchPage(HWND sheet, int index) { SendMessageW(sheet, PSM_SETCURSEL, WPARAM(index), 0); }

// Posted, so the caller does not wait while the pages apply or reset.
void PressSheetLater(HWND sheet, int id) { PostMessageW(sheet, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

}  // namespace platform::ui
