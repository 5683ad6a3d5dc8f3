// Modal dialogs (a message loop on the calling thread until EndDialog), check
// boxes, the combo selection, cursors and the scripted open-file dialog.
#include <commctrl.h>
#include <commdlg.h>

#include <deque>
#include <map>
#include <mutex>

#include "dialog_views.h"
#include "platform/ui.h"
#include "window_table.h"

namespace platform::messages::internal {
namespace {

struct Modal {
    std::mutex mu;
    // The key's presence means ended. The value cannot tell, because 0 is a valid result.
    std::map<uintptr_t, INT_PTR> ended;  // dialogs EndDialog was called for
    // Scripted answers, used from the front; an empty optional acts as a cancelled dialog.
    std::deque<std::optional<std::u16string>> openFile;
    std::vector<ui::OpenFileRequest> requests;
    // Consulted only when no scripted answer is left. ResetModal keeps it.
    OpenFileAsker asker;
};

Modal& M() {
    static Modal* m = new Modal;
    return *m;
}

uintptr_t Key(HWND h) { return reinterpret_cast<uintptr_t>(h); }

bool Ended(HWND dialog) {
    std::lock_guard lock(M().mu);
    return M().ended.count(Key(dialog)) != 0;
}

}  // namespace

void SetOpenFileAsker(OpenFileAsker asker) {
    std::lock_guard lock(M().mu);
    M().asker = std::move(asker);
}

void ResetModal() {
    std::lock_guard lock(M().mu);
    M().ended.clear();
    M().openFile.clear();
    M().requests.clear();
}

}  // namespace platform::messages::internal

namespace pmi = platform::messages::internal;

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
    HWND dialog = CreateDialogParamW(instance, templateName, parent, proc, param);
    if (dialog == nullptr) return -1;
    // Checked between messages. The IsWindow test ends the loop when the dialog is destroyed
    // without EndDialog.
    while (!pmi::Ended(dialog) && IsWindow(dialog)) {
        MSG msg;
        // GetMessageW has already removed the quit, so without posting it again the outer loop
        // would not see it.
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            // The quit is for the loop outside; it ends the dialog first.
            PostQuitMessage(int(msg.wParam));
            break;
        }
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Stays 0 when the dialog ended by a quit or by plain destruction.
    INT_PTR result = 0;
    {
        std::lock_guard lock(pmi::M().mu);
        auto it = pmi::M().ended.find(pmi::Key(dialog));
        if (it != pmi::M().ended.end()) {
            result = it->second;
            pmi::M().ended.erase(it);
        }
    }
    // The dialog's own code may have destroyed it already.
    if (IsWindow(dialog)) DestroyWindow(dialog);
    return result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
    if (!IsWindow(dialog)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lock(pmi::M().mu);
        // Only records the result; DialogBoxParamW destroys the window. It is stored before the
        // post so that the woken loop finds it, and a second call replaces it.
        pmi::M().ended[pmi::Key(dialog)] = result;
    }
    PostMessageW(dialog, WM_NULL, 0, 0);  // wakes the loop
    return TRUE;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND h = GetDlgItem(dialog, id);
    if (h == nullptr) return FALSE;
    SendMessageW(h, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND h = GetDlgItem(dialog, id);
    // A missing button reads as unchecked.
    return h == nullptr ? BST_UNCHECKED : UINT(SendMessageW(h, BM_GETCHECK, 0, 0));
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    // The system's cursors only; a handle that stands for the shape.
    const uintptr_t id = reinterpret_cast<uintptr_t>(name);
    // A name up to 0xFFFF is a resource number carried in the pointer; anything larger would be a
    // real string and is refused.
    if (instance != nullptr || id == 0 || id > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // IDC_ARROW, number 0x7F00, gives 0x00C07F00.
    return reinterpret_cast<HCURSOR>(uintptr_t{0x00C00000} + id);
}

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) {
    if (ofn == nullptr || ofn->lStructSize != sizeof(OPENFILENAMEW) || ofn->lpstrFile == nullptr ||
        ofn->nMaxFile == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::u16string> answer;
    pmi::OpenFileAsker asker;
    std::u16string filter;
    {
        std::lock_guard lock(pmi::M().mu);
        platform::ui::OpenFileRequest request{u"", ofn->nMaxFile};
        // The filter is a run of null-terminated strings closed by an empty one. "Text", "*.txt"
        // becomes "Text|*.txt|".
        if (ofn->lpstrFilter != nullptr)
            for (LPCWSTR p = ofn->lpstrFilter; *p != 0; p += wcslen(p) + 1) {
                request.filter += p;
                request.filter += u'|';
            }
        // Recorded even if the dialog is then cancelled or the answer does not fit.
        pmi::M().requests.push_back(request);
        if (!pmi::M().openFile.empty()) {
            answer = pmi::M().openFile.front();
            pmi::M().openFile.pop_front();
        } else {
            asker = pmi::M().asker;
            filter = request.filter;
        }
    }
    // Called on a copy with the mutex free, so the asker may take its time or use the functions
    // here that lock it.
    if (asker) answer = asker(filter);
    // The extra 1 is for the closing null: a buffer of 260 takes 259 characters. On failure the
    // caller's buffer is untouched.
    if (!answer || answer->size() + 1 > ofn->nMaxFile) return FALSE;
    answer->copy(ofn->lpstrFile, answer->size());
    ofn->lpstrFile[answer->size()] = 0;
    const size_t slash = answer->find_last_of(u'\\');
    // For "C:\a\b.txt" the last backslash is at 4, so the name starts at 5 and the extension at 7.
    ofn->nFileOffset = WORD(slash == std::u16string::npos ? 0 : slash + 1);
    const size_t dot = answer->find_last_of(u'.');
    // A dot before the name belongs to a folder. "C:\a.b\c" has no extension, so the offset is 8,
    // that of the closing null.
    ofn->nFileExtension = WORD(dot == std::u16string::npos || dot < ofn->nFileOffset ? answer->size() : dot + 1);
    return TRUE;
}

namespace platform::ui {

bool Checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

int ComboSelection(HWND dialog, int id) { return int(SendDlgItemMessageW(dialog, id, CB_GETCURSEL, 0, 0)); }

// The state is set before WM_COMMAND goes out, so a handler that reads the box sees the new value.
void Tick(HWND dialog, int id, bool checked) {
    CheckDlgButton(dialog, id, checked ? BST_CHECKED : BST_UNCHECKED);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// CB_SETCURSEL does not itself report a change, so the notification a user's choice would cause is
// sent by hand.
void Pick(HWND dialog, int id, int index) {
    SendDlgItemMessageW(dialog, id, CB_SETCURSEL, WPARAM(index), 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// Posted, so the caller does not wait for the dialog to close.
void CloseLater(HWND dialog) { PostMessageW(dialog, WM_CLOSE, 0, 0); }

void ScriptOpenFile(const std::vector<std::optional<std::u16string>>& answers) {
    std::lock_guard lock(pmi::M().mu);
    // Replaces answers left over from an earlier script.
    pmi::M().openFile.assign(answers.begin(), answers.end());
}

std::vector<OpenFileRequest> OpenFileRequests() {
    std::lock_guard lock(pmi::M().mu);
    return pmi::M().requests;
}

}  // namespace platform::ui
