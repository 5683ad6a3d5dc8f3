// Dialogs from a program's templates, their controls (edit, static, button,
// combo box, progress bar) kept as plain state, the string table, and the
// test driver.
#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "dialog_views.h"
#include "tree_view.h"
#include "platform/ui.h"
#include "window_table.h"

namespace platform::messages::internal {
namespace {

// Models dialogs, their controls and string resources as plain records in one table behind a
// single mutex. CreateDialogParamW finds a template registered through SetResources, builds a
// Dialog with its Controls, runs WM_INITDIALOG and only then marks the dialog ready for the views
// and the test driver. Messages to controls end in ControlMessageLocked, which edits the records
// and wakes waiters; messages to the dialog reach the program's procedure through DialogProc. The
// mutex is not recursive, so it is released before a program's procedure is called or a message is
// sent, as the handler may call back into these functions.
struct Control {
    HWND dialog = nullptr;
    int id = 0;
    std::u16string className;
    std::u16string text;
    DWORD style = 0;
    std::vector<std::u16string> items;
    int low = 0, high = 100, position = 0;
    bool enabled = true;
    // The value last given to BM_SETCHECK as it came; DialogViews reports only BST_CHECKED as
    // checked.
    UINT check = BST_UNCHECKED;
    int selection = CB_ERR;
    int limit = 0;  // EM_LIMITTEXT (0: none)
    std::shared_ptr<TreeItems> tree;  // a tree view's items
};

struct Dialog {
    DLGPROC proc = nullptr;
    int templateId = 0;
    std::u16string caption;
    // In template order, which decides which control wins when several share an id.
    std::vector<HWND> controls;
    uint64_t serial = 0;
    bool ready = false;  // WM_INITDIALOG has returned
};

struct Dialogs {
    std::mutex mu;
    // Notified after changes to this table; the driver's wait functions sleep on it and test their
    // condition again on each wake.
    std::condition_variable changed;
    std::map<uintptr_t, Control> controls;
    std::map<uintptr_t, Dialog> dialogs;
    // Borrowed pointers: the resource tables are not copied, so they must stay valid while
    // registered.
    std::map<uintptr_t, const MODULE_RESOURCES*> resources;
    // Control handles are made up from this counter in steps of 4: 0x00400000, 0x00400004 and so
    // on.
    uintptr_t nextControl = 0x00400000;
    uint64_t serial = 0;
};

// Allocated once and not destroyed, so the table outlives static destructors.
Dialogs& D() {
    static Dialogs* d = new Dialogs;
    return *d;
}

uintptr_t Key(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// Ignores case, so a template's "Edit" matches u"EDIT".
bool IsClass(const Control& c, const char16_t* name) { return _wcsicmp(c.className.c_str(), name) == 0; }

void SelectByUser(HWND control, HTREEITEM item);

// Procedure of the windows made by CreateDialogParamW. The tree selection message is taken here
// and does not reach the program.
LRESULT DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kSelectTreeItemMessage) {
        SelectByUser(reinterpret_cast<HWND>(wParam), reinterpret_cast<HTREEITEM>(lParam));
        return 0;
    }
    // Copied out under the lock and called after it, because the program's procedure may use
    // dialog functions that lock again. It stays null when the window has no Dialog record, as
    // before it is filled in or after WindowDestroyed, and the message then yields 0.
    DLGPROC proc = nullptr;
    {
        std::lock_guard lock(D().mu);
        auto it = D().dialogs.find(Key(window));
        if (it != D().dialogs.end()) proc = it->second.proc;
    }
    return proc == nullptr ? 0 : proc(window, message, wParam, lParam);
}

// Under the lock.
Control* ControlOf(HWND dialog, int id) {
    // The returned pointer is good only while the caller keeps the lock, since WindowDestroyed may
    // erase the record afterwards. With duplicate ids the first control in template order is
    // found.
    auto it = D().dialogs.find(Key(dialog));
    if (it == D().dialogs.end()) return nullptr;
    for (HWND h : it->second.controls) {
        Control& c = D().controls[Key(h)];
        if (c.id == id) return &c;
    }
    return nullptr;
}

// Takes the lock itself, so it must not be called with it held. A handle, unlike the pointer from
// ControlOf, can be kept after unlocking: a stale one just fails the next lookup.
HWND ControlHandle(HWND dialog, int id) {
    std::lock_guard lock(D().mu);
    auto it = D().dialogs.find(Key(dialog));
    if (it == D().dialogs.end()) return nullptr;
    for (HWND h : it->second.controls)
        if (D().controls[Key(h)].id == id) return h;
    return nullptr;
}

// Max counts the terminator: "abcdef" with max 4 stores "abc" and a zero and returns 3. The test
// for 0 also keeps max - 1 from wrapping round.
size_t CopyOut(const std::u16string& text, LPWSTR buffer, size_t max) {
    if (buffer == nullptr || max == 0) return 0;
    const size_t n = std::min(text.size(), max - 1);
    text.copy(buffer, n);
    buffer[n] = 0;
    return n;
}

}  // namespace

namespace {

// A tree's selection moved: its dialog is told (on the calling thread's
// side of SendMessageW, no lock held).
void TellSelection(HWND control, UINT action, const SelectionChange& change) {
    HWND dialog = nullptr;
    int id = 0;
    {
        // The dialog and id are copied so that the lock is gone before WM_NOTIFY is sent; the
        // handler may well query the tree again.
        std::lock_guard lock(D().mu);
        auto it = D().controls.find(Key(control));
        if (it == D().controls.end()) return;
        dialog = it->second.dialog;
        id = it->second.id;
    }
    // Lives on this stack frame, which suffices because SendMessageW returns only after the dialog
    // has handled the notice.
    NMTREEVIEWW notice{};
    notice.hdr = {control, UINT_PTR(id), TVN_SELCHANGEDW};
    notice.action = action;
    notice.itemOld = change.before;
    notice.itemNew = change.after;
    SendMessageW(dialog, WM_NOTIFY, WPARAM(id), reinterpret_cast<LPARAM>(&notice));
}

// Declared ahead because SelectByUser and ControlMessage use it before its definition. A tree
// reports a moved selection through changed, so that the caller can notify the dialog once it has
// unlocked.
bool ControlMessageLocked(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                          std::optional<SelectionChange>* changed);

// Takes the same path as a program's TVM_SELECTITEM, but the notice carries TVC_BYMOUSE where
// ControlMessage sends TVC_UNKNOWN, so a handler can tell the user's choice from its own.
void SelectByUser(HWND control, HTREEITEM item) {
    std::optional<SelectionChange> changed;
    LRESULT result = 0;
    {
        std::lock_guard lock(D().mu);
        if (!ControlMessageLocked(control, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item), &result,
                                  &changed))
            return;
    }
    if (changed) TellSelection(control, TVC_BYMOUSE, *changed);
}

}  // namespace

// False means that the window is not a control of this table; result is then untouched and the
// caller has to handle the message otherwise.
bool ControlMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    std::optional<SelectionChange> changed;
    {
        std::lock_guard lock(D().mu);
        if (!ControlMessageLocked(window, message, wParam, lParam, result, &changed)) return false;
    }
    if (changed) TellSelection(window, TVC_UNKNOWN, *changed);
    return true;
}

namespace {

// Call with the lock held. A known control accepts every message: one that no case handles returns
// true with result 0.
bool ControlMessageLocked(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                          std::optional<SelectionChange>* changed) {
    auto it = D().controls.find(Key(window));
    if (it == D().controls.end()) return false;
    Control& c = it->second;
    *result = 0;
    // The tree gets the first try; what it declines, such as a text message it does not handle,
    // goes on to the common cases below.
    if (c.tree != nullptr && c.tree->Message(message, wParam, lParam, result, changed)) {
        D().changed.notify_all();
        return true;
    }
    switch (message) {
        case WM_SETTEXT:
            c.text = lParam == 0 ? u"" : reinterpret_cast<LPCWSTR>(lParam);
            // An edit control cuts new text to its limit: with limit 4, "abcdef" is kept as
            // "abcd".
            if (c.limit > 0 && IsClass(c, u"EDIT") && c.text.size() > size_t(c.limit)) c.text.resize(size_t(c.limit));
            *result = TRUE;
            break;
        case WM_GETTEXT:
            *result = LRESULT(CopyOut(c.text, reinterpret_cast<LPWSTR>(lParam), size_t(wParam)));
            break;
        case WM_GETTEXTLENGTH:
            *result = LRESULT(c.text.size());
            break;
        case CB_RESETCONTENT:
            c.items.clear();
            c.selection = CB_ERR;
            break;
        case CB_SETCURSEL:
            // An index past the end, including -1 as an unsigned wParam, clears the selection and
            // returns CB_ERR; the text is then left as it was.
            c.selection = wParam < c.items.size() ? int(wParam) : CB_ERR;
            if (c.selection != CB_ERR) c.text = c.items[size_t(c.selection)];
            *result = c.selection;
            break;
        case CB_GETCURSEL:
            *result = c.selection;
            break;
        case BM_SETCHECK:
            c.check = UINT(wParam);
            break;
        case BM_GETCHECK:
            *result = LRESULT(c.check);
            break;
        case EM_LIMITTEXT:
            c.limit = int(wParam);
            // Text already longer than the new limit is cut at once; 0 means no limit.
            if (c.limit > 0 && c.text.size() > size_t(c.limit)) c.text.resize(size_t(c.limit));
            break;
        case CB_ADDSTRING: {
            if (lParam == 0) {
                *result = CB_ERR;
                break;
            }
            std::u16string item(reinterpret_cast<LPCWSTR>(lParam));
            // Unsorted boxes append. With CBS_SORT the item goes after its equals, ignoring case:
            // adding "b" to "a", "B" returns index 2.
            auto at = c.items.end();
            if (c.style & CBS_SORT)
                at = std::upper_bound(c.items.begin(), c.items.end(), item, [](const auto& a, const auto& b) {
                    return _wcsicmp(a.c_str(), b.c_str()) < 0;
                });
            *result = LRESULT(c.items.insert(at, item) - c.items.begin());
            break;
        }
        case CB_GETCOUNT:
            *result = LRESULT(c.items.size());
            break;
        case CB_GETLBTEXT:
            if (wParam >= c.items.size() || lParam == 0) {
                *result = CB_ERR;
                break;
            }
            // The message carries no buffer size, so the caller must provide room for the whole
            // item and its terminator.
            c.items[wParam].copy(reinterpret_cast<LPWSTR>(lParam), c.items[wParam].size());
            reinterpret_cast<LPWSTR>(lParam)[c.items[wParam].size()] = 0;
            *result = LRESULT(c.items[wParam].size());
            break;
        case PBM_SETRANGE:
            *result = MAKELPARAM(c.low, c.high);
            // The new bounds are the two 16-bit halves of lParam: 0x00640000 means 0 to 100. The
            // old range was packed into result first. The position is not adjusted to the new
            // range until the next PBM_SETPOS.
            c.low = LOWORD(lParam);
            c.high = HIWORD(lParam);
            break;
        case PBM_SETRANGE32:
            *result = MAKELPARAM(c.low, c.high);
            // Takes both bounds as full ints, though the old range still returns packed into
            // 16-bit halves.
            c.low = int(wParam);
            c.high = int(lParam);
            break;
        case PBM_GETRANGE:
            // The structure is optional; the return value alone gives the low bound for a nonzero
            // wParam and the high bound for 0.
            if (lParam != 0) *reinterpret_cast<PBRANGE*>(lParam) = PBRANGE{c.low, c.high};
            *result = wParam ? c.low : c.high;
            break;
        case PBM_SETPOS:
            *result = c.position;
            // Kept within the range, so 150 in 0 to 100 is stored as 100; result holds the
            // position before the change.
            c.position = std::clamp(int(wParam), c.low, c.high);
            break;
        case PBM_GETPOS:
            *result = c.position;
            break;
        default:
            break;
    }
    // Reading messages get here too and cause a needless wake at worst, since waiters test their
    // condition again.
    D().changed.notify_all();
    return true;
}

}  // namespace

// The controls go first, because their handles are listed only in the dialog's record. A window
// that is no dialog is ignored.
void WindowDestroyed(HWND window) {
    std::lock_guard lock(D().mu);
    auto it = D().dialogs.find(Key(window));
    if (it == D().dialogs.end()) return;
    for (HWND h : it->second.controls) D().controls.erase(Key(h));
    D().dialogs.erase(it);
    D().changed.notify_all();
}

// Everything is copied under the lock, so the views stay usable after a dialog closes but do not
// follow later changes.
std::vector<DialogView> DialogViews() {
    std::lock_guard lock(D().mu);
    std::vector<DialogView> views;
    for (auto& [h, d] : D().dialogs) {
        if (!d.ready) continue;
        DialogView v{reinterpret_cast<HWND>(h), d.serial, d.caption, {}};
        for (HWND c : d.controls) {
            auto it = D().controls.find(Key(c));
            if (it == D().controls.end()) continue;
            const Control& k = it->second;
            v.controls.push_back({c, k.id, k.className, k.text, k.style, k.items, k.selection, k.low, k.high,
                                  k.position, k.enabled, k.check == BST_CHECKED,
                                  k.tree == nullptr ? std::vector<ui::TreeLine>{} : k.tree->Lines()});
        }
        views.push_back(std::move(v));
    }
    // The map is ordered by handle, which says nothing about age, so the serial sets the order.
    std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.serial < b.serial; });
    return views;
}

std::u16string TemplateCaption(HINSTANCE instance, LPCWSTR templateId) {
    // Integer resource ids travel as pointer values up to 0xFFFF. Anything larger would be a
    // pointer to a name, which is not looked up here.
    const uintptr_t id = reinterpret_cast<uintptr_t>(templateId);
    std::lock_guard lock(D().mu);
    auto it = D().resources.find(Key(reinterpret_cast<HWND>(instance)));
    if (it == D().resources.end() || it->second == nullptr || id > 0xFFFF) return u"";
    for (int i = 0; i < it->second->dialogCount; ++i)
        if (uintptr_t(it->second->dialogs[i].id) == id && it->second->dialogs[i].caption != nullptr)
            return it->second->dialogs[i].caption;
    return u"";
}

// The handle counter and the serial go on from where they were, so a control handle kept from
// before the reset does not match a new control.
void ResetDialogs() {
    std::lock_guard lock(D().mu);
    D().controls.clear();
    D().dialogs.clear();
    D().resources.clear();
}

}  // namespace platform::messages::internal

namespace pmi = platform::messages::internal;

namespace platform::ui {

void SetResources(HINSTANCE instance, const MODULE_RESOURCES* resources) {
    std::lock_guard lock(pmi::D().mu);
    // The cast only lets Key accept the instance; the map is keyed by the bare handle value. A
    // second call for the same instance replaces its table.
    pmi::D().resources[pmi::Key(reinterpret_cast<HWND>(instance))] = resources;
}

// Several dialogs may come from one template; the ready one with the highest serial is taken.
HWND FindDialog(int id) {
    std::lock_guard lock(pmi::D().mu);
    HWND found = nullptr;
    uint64_t newest = 0;
    for (auto& [h, d] : pmi::D().dialogs)
        if (d.templateId == id && d.ready && d.serial >= newest) {
            newest = d.serial;
            found = reinterpret_cast<HWND>(h);
        }
    return found;
}

// The condition is tested before sleeping, so a dialog that is ready already returns at once. Null
// means the time ran out.
HWND WaitForDialog(int id, uint32_t realTimeoutMs) {
    std::unique_lock lock(pmi::D().mu);
    HWND found = nullptr;
    pmi::D().changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        for (auto& [h, d] : pmi::D().dialogs)
            if (d.templateId == id && d.ready) found = reinterpret_cast<HWND>(h);
        return found != nullptr;
    });
    return found;
}

// Unlike WaitForDialog this ignores the ready flag: a dialog still inside WM_INITDIALOG counts as
// present.
bool WaitForNoDialog(int id, uint32_t realTimeoutMs) {
    std::unique_lock lock(pmi::D().mu);
    return pmi::D().changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        for (auto& [h, d] : pmi::D().dialogs)
            if (d.templateId == id) return false;
        return true;
    });
}

// The condition is tested at least once, even with a timeout of 0. With 120 ms and no
// notification, it is tested at about 0, 50 and 100 ms, and the wait that ends at 120 returns
// false.
bool WaitUntil(const std::function<bool()>& done, uint32_t realTimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    std::unique_lock lock(pmi::D().mu);
    for (;;) {
        // Released because the condition may call functions that take this lock, such as
        // ControlText. A change made before the lock is retaken is caught by the bounded wait
        // below.
        lock.unlock();
        const bool ok = done();
        lock.lock();
        if (ok) return true;
        // Woken by changes; the short bound covers changes made elsewhere.
        if (pmi::D().changed.wait_until(lock, std::min(end, std::chrono::steady_clock::now() +
                                                               std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= end)
            return false;
    }
}

std::u16string ControlText(HWND dialog, int id) {
    std::lock_guard lock(pmi::D().mu);
    auto* c = pmi::ControlOf(dialog, id);
    return c == nullptr ? u"" : c->text;
}

std::vector<std::u16string> ComboItems(HWND dialog, int id) {
    std::lock_guard lock(pmi::D().mu);
    auto* c = pmi::ControlOf(dialog, id);
    return c == nullptr ? std::vector<std::u16string>{} : c->items;
}

std::pair<int, int> ProgressRange(HWND dialog, int id) {
    std::lock_guard lock(pmi::D().mu);
    auto* c = pmi::ControlOf(dialog, id);
    return c == nullptr ? std::pair<int, int>{0, 0} : std::pair<int, int>{c->low, c->high};
}

// Returns -1 for a missing control, so that it differs from a bar standing at 0 in the default
// range.
int ProgressPosition(HWND dialog, int id) {
    std::lock_guard lock(pmi::D().mu);
    auto* c = pmi::ControlOf(dialog, id);
    return c == nullptr ? -1 : c->position;
}

std::vector<TreeLine> TreeItems(HWND dialog, int id) {
    std::lock_guard lock(pmi::D().mu);
    auto* c = pmi::ControlOf(dialog, id);
    return c == nullptr || c->tree == nullptr ? std::vector<TreeLine>{} : c->tree->Lines();
}

// Sent to the dialog rather than to the tree, since DialogProc makes the selection; the program's
// notification has run by the time this returns.
void SelectTreeItem(HWND dialog, int id, HTREEITEM item) {
    SendMessageW(dialog, pmi::kSelectTreeItemMessage, reinterpret_cast<WPARAM>(pmi::ControlHandle(dialog, id)),
                 reinterpret_cast<LPARAM>(item));
}

bool WaitIdle(HWND window, uint32_t realTimeoutMs) {
    return WaitUntil([&] { return pmi::ProgramWaits(window); }, realTimeoutMs);
}

bool ControlEnabled(HWND dialog, int id) {
    std::lock_guard lock(pmi::D().mu);
    auto* c = pmi::ControlOf(dialog, id);
    return c != nullptr && c->enabled;
}

namespace {

// Chooses the notification by the control's class, because edits and combo boxes have codes of
// their own for the same event. A missing control gives 0.
WORD NotifyCode(HWND dialog, int id, bool focusLost) {
    std::lock_guard lock(pmi::D().mu);
    auto* c = pmi::ControlOf(dialog, id);
    if (c == nullptr) return 0;
    if (pmi::IsClass(*c, u"COMBOBOX")) return focusLost ? CBN_KILLFOCUS : CBN_EDITCHANGE;
    if (pmi::IsClass(*c, u"EDIT")) return focusLost ? EN_KILLFOCUS : EN_CHANGE;
    return BN_CLICKED;
}

// The id goes into the low word of wParam and the code into the high word. ControlHandle has
// dropped the lock again before the message is sent.
void Notify(HWND dialog, int id, WORD code) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, code),
                 reinterpret_cast<LPARAM>(pmi::ControlHandle(dialog, id)));
}

}  // namespace

// The text is stored first, so the program's handler reads the new value. The notification is sent
// separately because WM_SETTEXT raises none here.
void Type(HWND dialog, int id, const std::u16string& text) {
    SetDlgItemTextW(dialog, id, text.c_str());
    Notify(dialog, id, NotifyCode(dialog, id, false));
}

void Click(HWND dialog, int id) { Notify(dialog, id, BN_CLICKED); }

void LoseFocus(HWND dialog, int id) { Notify(dialog, id, NotifyCode(dialog, id, true)); }

// Posted, so the caller goes on while the handler runs, which matters when the handler does not
// return soon, for example because it opens a dialog and waits. The control's handle is looked up
// now, not at delivery.
void ClickLater(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(pmi::ControlHandle(dialog, id)));
}

}  // namespace platform::ui

// ---- The calls ------------------------------------------------------------------

using pmi::D;
using pmi::Key;

// The parent window is ignored. Template ids must be integers, and a missing procedure or template
// returns null with the error set.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND, DLGPROC proc, LPARAM param) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(templateName);
    // Points into the registered resources and is read after the lock is dropped, so they must
    // remain valid throughout the call.
    const DIALOG_RESOURCE* t = nullptr;
    {
        std::lock_guard lock(D().mu);
        auto it = D().resources.find(Key(reinterpret_cast<HWND>(instance)));
        if (it != D().resources.end() && it->second != nullptr && id <= 0xFFFF)
            for (int i = 0; i < it->second->dialogCount; ++i)
                if (uintptr_t(it->second->dialogs[i].id) == id) t = &it->second->dialogs[i];
    }
    if (t == nullptr || proc == nullptr) {
        SetLastError(proc == nullptr ? ERROR_INVALID_PARAMETER : ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Made before the lock is taken. Until its record is filled in below, DialogProc finds no
    // procedure and answers 0.
    HWND dialog = pmi::NewWindow(&pmi::DialogProc, t->caption == nullptr ? u"" : t->caption);
    HWND first = nullptr;
    {
        std::lock_guard lock(D().mu);
        pmi::Dialog& d = D().dialogs[Key(dialog)];
        d.proc = proc;
        d.templateId = int(id);
        d.caption = t->caption == nullptr ? u"" : t->caption;
        d.serial = ++D().serial;
        for (int i = 0; i < t->itemCount; ++i) {
            const DIALOG_ITEM_RESOURCE& item = t->items[i];
            HWND h = reinterpret_cast<HWND>(D().nextControl);
            D().nextControl += 4;
            pmi::Control& c = D().controls[Key(h)];
            c.dialog = dialog;
            c.id = item.id;
            c.className = item.className == nullptr ? u"" : item.className;
            c.text = item.text == nullptr ? u"" : item.text;
            c.style = item.style;
            if (pmi::IsClass(c, WC_TREEVIEWW)) c.tree = std::make_shared<pmi::TreeItems>();
            d.controls.push_back(h);
            // The first control with an id other than IDC_STATIC is offered to WM_INITDIALOG as
            // the one to get the focus.
            if (first == nullptr && item.id != IDC_STATIC) first = h;
        }
    }
    // Called without the lock and after the controls exist, so the procedure can fill them at
    // once. Its return value is not used.
    proc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    // Seen from outside only once it is set up, as CreateDialog returns it.
    {
        std::lock_guard lock(D().mu);
        // Looked up again, because the procedure may have destroyed its own dialog during
        // WM_INITDIALOG.
        auto it = D().dialogs.find(Key(dialog));
        if (it != D().dialogs.end()) it->second.ready = true;
        D().changed.notify_all();
    }
    return dialog;
}

// A message for the dialog itself is dispatched, before the lock is taken because DialogProc needs
// it. One for its controls is only claimed as handled; any other is left to the caller's loop.
BOOL IsDialogMessageW(HWND dialog, LPMSG message) {
    if (dialog == nullptr || message == nullptr) return FALSE;
    if (message->hwnd == dialog) {
        DispatchMessageW(message);
        return TRUE;
    }
    std::lock_guard lock(D().mu);
    auto it = D().controls.find(Key(message->hwnd));
    return it != D().controls.end() && it->second.dialog == dialog;
}

HWND GetDlgItem(HWND dialog, int id) {
    HWND h = pmi::ControlHandle(dialog, id);
    if (h == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return h;
}

int GetDlgCtrlID(HWND control) {
    std::lock_guard lock(D().mu);
    auto it = D().controls.find(Key(control));
    return it == D().controls.end() ? 0 : it->second.id;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND h = GetDlgItem(dialog, id);
    return h != nullptr && SendMessageW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int max) {
    HWND h = GetDlgItem(dialog, id);
    // A negative max must stop here: cast to WPARAM it would become a huge buffer size.
    if (h == nullptr || max <= 0) return 0;
    return UINT(SendMessageW(h, WM_GETTEXT, WPARAM(max), reinterpret_cast<LPARAM>(text)));
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND h = GetDlgItem(dialog, id);
    return h == nullptr ? 0 : SendMessageW(h, message, wParam, lParam);
}

// A dialog's caption is kept in its record and set directly; other windows get WM_SETTEXT, sent
// after the inner block has released the lock.
BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    {
        std::lock_guard lock(D().mu);
        auto it = D().dialogs.find(Key(window));
        if (it != D().dialogs.end()) {
            it->second.caption = text == nullptr ? u"" : text;
            return TRUE;
        }
    }
    return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0;
}

int GetWindowTextW(HWND window, LPWSTR text, int max) {
    // Checked before the casts to unsigned types below, where a negative max would turn into a
    // huge size.
    if (max <= 0) return 0;
    {
        std::lock_guard lock(D().mu);
        auto it = D().dialogs.find(Key(window));
        if (it != D().dialogs.end()) return int(pmi::CopyOut(it->second.caption, text, size_t(max)));
    }
    return int(SendMessageW(window, WM_GETTEXT, WPARAM(max), reinterpret_cast<LPARAM>(text)));
}

// Returns the earlier state, not success: disabling an enabled control gives FALSE, enabling it
// again gives TRUE. Only controls keep this state, so a dialog's handle returns FALSE and changes
// nothing.
BOOL EnableWindow(HWND window, BOOL enable) {
    std::lock_guard lock(D().mu);
    auto it = D().controls.find(Key(window));
    if (it == D().controls.end()) return FALSE;
    const BOOL wasDisabled = !it->second.enabled;
    it->second.enabled = enable != FALSE;
    D().changed.notify_all();
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
    std::lock_guard lock(D().mu);
    auto it = D().controls.find(Key(window));
    // Dialogs have no enabled flag, so an existing one counts as enabled.
    return it == D().controls.end() ? D().dialogs.count(Key(window)) != 0 : it->second.enabled;
}

BOOL IsWindow(HWND window) {
    // Controls have made-up handles from this table, so both places have to be asked.
    if (platform::messages::internal::HasWindow(window)) return TRUE;
    std::lock_guard lock(D().mu);
    return D().controls.count(Key(window)) != 0 || D().dialogs.count(Key(window)) != 0;
}

BOOL SetForegroundWindow(HWND window) { return window != nullptr; }

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max) {
    std::lock_guard lock(D().mu);
    auto it = D().resources.find(Key(reinterpret_cast<HWND>(instance)));
    if (it != D().resources.end() && it->second != nullptr)
        for (int i = 0; i < it->second->stringCount; ++i)
            if (it->second->strings[i].id == id && it->second->strings[i].text != nullptr && max > 0)
                return int(pmi::CopyOut(it->second->strings[i].text, buffer, size_t(max)));
    if (buffer != nullptr && max > 0) buffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
}

// Nothing to register: controls are recognised by the class name in their template.
void InitCommonControls() {}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
    return init != nullptr && init->dwSize == sizeof(INITCOMMONCONTROLSEX);
}
