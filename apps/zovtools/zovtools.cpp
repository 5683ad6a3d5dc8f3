// Zov_Tools: start-up, the board library's entries and the sheet's pages.
#include "zovtools.h"

#include <commctrl.h>
#include <hwsvc_app.h>

#include <cstdio>
#include <cstring>

namespace {

// Puts up a property sheet over entries bound at run time from hwsvc_app.dll. ZovToolsMain makes a
// hidden window, loads the library into a State on its own stack and publishes that through
// g_state, which is how the page procedures reach it. Buttons call straight into the library,
// while the timeout, clean and raw id choices wait in State until a button uses them. g_state must
// be set before the sheet runs, and the library may be freed only after the sheet has returned.
const WCHAR kClass[] = u"Zov_Tools";
const WCHAR kLibrary[] = u"hwsvc_app.dll";

constexpr int kImageIdRawBytes = 16;
constexpr int kImageIdRecordBytes = 36;
constexpr int kDeviceIdBytes = 64;
constexpr int kIdTextMax = 136;

// Mode 1's record, u32 little-endian.
struct ImageIdRecord {
    DWORD size;
    DWORD unshown[4];
    DWORD presetHigh;
    DWORD presetLow;
    DWORD platformHigh;
    DWORD platformLow;
};
// Nine DWORDs of 4 bytes make 36; an added field or padding would shift what the library fills in.
static_assert(sizeof(ImageIdRecord) == kImageIdRecordBytes);

struct Library {
    HMODULE module;
    PFN_WriteRegistry writeRegistry;
    PFN_ErasePersistantRegistry eraseRegistry;
    PFN_SoftReset softReset;
    PFN_ResetAfter_us resetAfter;
    PFN_GetImageId getImageId;
    PFN_GetDeviceID getDeviceId;
    PFN_GsmIgnition gsmIgnition;  // bound, never called
};

struct State {
    Library lib;
    // Must agree with the combo's first selection: kTimeouts[3] is 5 s, and selecting an entry
    // from code sends no CBN_SELCHANGE that would bring the two together.
    DWORD timeoutUs = 5000000;
    DWORD clean = 0;
    bool rawImageId = false;
};

// Points at ZovToolsMain's local State while the sheet is up and is null before and after; the
// page procedures rely on it being set.
State* g_state = nullptr;

// Same order and length as kTimeoutTexts, as the index selected in the combo picks the seconds
// here.
const DWORD kTimeouts[] = {1, 2, 3, 5, 10, 30};
const WCHAR* const kTimeoutTexts[] = {u"1", u"2", u"3", u"5", u"10", u"30"};
constexpr int kDefaultTimeout = 3;  // "5"

// F follows from the field passed in, so the cast always fits that field's type. A missing name
// leaves the field null and gives false.
template <typename F>
bool Bind(HMODULE module, const WCHAR* name, F* entry) {
    *entry = reinterpret_cast<F>(GetProcAddressW(module, name));
    return *entry != nullptr;
}

bool LoadBoardLibrary(Library* lib) {
    *lib = Library{};
    lib->module = LoadLibraryW(kLibrary);
    if (lib->module == nullptr) {
        MessageBoxW(nullptr, u"Could not open hwsvc_app.dll", u"Error", MB_OK);
        return false;
    }
    // The chain stops at the first missing name, so one absent entry refuses the whole library,
    // GsmIgnition included.
    const bool bound = Bind(lib->module, u"WriteRegistry", &lib->writeRegistry) &&
                       Bind(lib->module, u"ErasePersistantRegistry", &lib->eraseRegistry) &&
                       Bind(lib->module, u"SoftReset", &lib->softReset) &&
                       Bind(lib->module, u"ResetAfter_us", &lib->resetAfter) &&
                       Bind(lib->module, u"GetImageId", &lib->getImageId) &&
                       Bind(lib->module, u"GetDeviceID", &lib->getDeviceId) &&
                       Bind(lib->module, u"GsmIgnition", &lib->gsmIgnition);
    if (!bound) {
        // Entries bound before the missing one now point into a freed module, so lib must not be
        // used after a false result.
        FreeLibrary(lib->module);
        lib->module = nullptr;
    }
    return bound;
}

// Appends at the terminator already in out, which must therefore be there. Text that does not fit
// is cut, with one place kept for the zero.
void AppendAscii(WCHAR* out, size_t max, const char* text) {
    size_t n = 0;
    while (out[n] != 0) n++;
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9
    // becomes 0x00E9, not 0xFFE9.
    for (; *text != 0 && n + 1 < max; text++) out[n++] = WCHAR(static_cast<unsigned char>(*text));
    out[n] = 0;
}

// The image id as the Device ID group shows it.
void ImageIdText(const Library& lib, bool raw, WCHAR* out, size_t max) {
    // AppendAscii searches for a terminator, so the buffer has to start as an empty string.
    out[0] = 0;
    char piece[64];
    if (raw) {
        BYTE id[kImageIdRawBytes] = {};
        const int result = lib.getImageId(0, id);
        if (result == 0 || result == -1 || result == -2) {
            AppendAscii(out, max, "Not found");
            return;
        }
        AppendAscii(out, max, "Device ID: ");
        // Three characters a byte: 11 for the label and 16 x 3 for the id make 59, well inside the
        // 136 that ShowIds allows.
        for (BYTE b : id) {
            std::snprintf(piece, sizeof piece, "%02x ", b);
            AppendAscii(out, max, piece);
        }
        return;
    }
    // Zeroed so that nothing of the stack is shown of a record left unfilled.
    ImageIdRecord record;
    std::memset(&record, 0, sizeof record);
    // Set after the memset, which would otherwise wipe it.
    record.size = kImageIdRecordBytes;
    const int result = lib.getImageId(1, &record);
    // The two mutex failures each get a box and then share the "Not found" text with result 0; the
    // raw mode above shows the text alone.
    if (result == -2) MessageBoxW(nullptr, u"Wait For Flash Mutex failed", u"OK", MB_OK);
    if (result == -1) MessageBoxW(nullptr, u"Create   Flash Mutex failed", u"OK", MB_OK);
    if (result == 0 || result == -1 || result == -2) {
        AppendAscii(out, max, "Not found");
        return;
    }
    // Four numbers of eight hex digits make 61 characters at most, so piece's 64 bytes hold the
    // text and its zero.
    std::snprintf(piece, sizeof piece, "Preset ID:   %x.%x\nPlatform ID: %x.%x", unsigned(record.presetHigh),
                  unsigned(record.presetLow), unsigned(record.platformHigh), unsigned(record.platformLow));
    AppendAscii(out, max, piece);
}

// The device id: its 64 bytes at most, to the first zero.
void DeviceIdText(const Library& lib, WCHAR* out, size_t max) {
    char id[kDeviceIdBytes] = {};
    out[0] = 0;
    if (lib.getDeviceId(id) == 0) {
        AppendAscii(out, max, "Not found");
        return;
    }
    // The id may fill all 64 bytes with no zero among them, so the search is bounded by the array.
    const int length = int(strnlen(id, sizeof id));
    // With an explicit length no terminator is written, so the zero is put in at n. An empty id
    // skips the call, which treats a length of 0 as an error, and a failed conversion ends as
    // empty text.
    const int n = length == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, id, length, out, int(max) - 1);
    out[n > 0 ? n : 0] = 0;
}

// One buffer serves both texts, as each is set into its control before the next is built. The
// image id goes to the control in the Device ID group, and the device id to the one in the Image
// ID group.
void ShowIds(HWND page) {
    WCHAR text[kIdTextMax + 1];
    ImageIdText(g_state->lib, g_state->rawImageId, text, kIdTextMax + 1);
    SetDlgItemTextW(page, IDC_ZOVTOOLS_DEVICEID, text);
    DeviceIdText(g_state->lib, text, kIdTextMax + 1);
    SetDlgItemTextW(page, IDC_ZOVTOOLS_IMAGEID, text);
}

INT_PTR RegistryPageProc(HWND page, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            for (const WCHAR* t : kTimeoutTexts)
                SendDlgItemMessageW(page, IDC_ZOVTOOLS_TIMEOUT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
            SendDlgItemMessageW(page, IDC_ZOVTOOLS_TIMEOUT, CB_SETCURSEL, kDefaultTimeout, 0);
            return TRUE;
        case WM_CTLCOLORDLG:
            // For this message a dialog procedure returns the brush itself as its result. System
            // colour brushes belong to the system and must not be deleted.
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BACKGROUND));
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_ZOVTOOLS_STORE: {
                    // A result above zero is what counts as failure, here and for Erase.
                    const bool failed = g_state->lib.writeRegistry() > 0;
                    MessageBoxW(page, failed ? u"Store Registry: FAILED!" : u"Store Registry: Success!", u"Registry",
                                MB_OK | (failed ? MB_ICONEXCLAMATION : MB_ICONINFORMATION));
                    return TRUE;
                }
                case IDC_ZOVTOOLS_ERASE: {
                    if (MessageBoxW(page, u"Erase Registry?", u"Registry", MB_YESNO | MB_ICONQUESTION) != IDYES)
                        return TRUE;
                    const bool failed = g_state->lib.eraseRegistry() > 0;
                    MessageBoxW(page, failed ? u"Erase Registry: FAILED!" : u"Erase Registry: Success!", u"Registry",
                                MB_OK | (failed ? MB_ICONEXCLAMATION : MB_ICONINFORMATION));
                    return TRUE;
                }
                case IDC_ZOVTOOLS_SOFTRESET:
                    g_state->lib.softReset(g_state->clean);
                    return TRUE;
                case IDC_ZOVTOOLS_WATCHDOG:
                    g_state->lib.resetAfter(g_state->timeoutUs, g_state->clean);
                    return TRUE;
                case IDC_ZOVTOOLS_TIMEOUT:
                    if (HIWORD(wParam) == CBN_SELCHANGE) {
                        // CB_GETCURSEL gives -1 when nothing is selected; that, or an index beyond
                        // the table, falls back to 1 s. The longest choice, 30 s, makes 30000000,
                        // which still fits a DWORD.
                        const LRESULT i = SendDlgItemMessageW(page, IDC_ZOVTOOLS_TIMEOUT, CB_GETCURSEL, 0, 0);
                        const DWORD seconds = i >= 0 && i < LRESULT(sizeof kTimeouts / sizeof kTimeouts[0])
                                                  ? kTimeouts[i]
                                                  : 1;
                        g_state->timeoutUs = seconds * 1000000;
                    }
                    return TRUE;
                case IDC_ZOVTOOLS_CLEAN:
                    g_state->clean = IsDlgButtonChecked(page, IDC_ZOVTOOLS_CLEAN) == BST_CHECKED ? 1 : 0;
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

INT_PTR IdPageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            ShowIds(page);
            return TRUE;
        case WM_CTLCOLORDLG:
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BACKGROUND));
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_ZOVTOOLS_UPDATE:
                    ShowIds(page);
                    return TRUE;
                case IDC_ZOVTOOLS_MSSTYLE:
                    // Just remembered here; the text on the page changes when Update runs ShowIds
                    // again.
                    g_state->rawImageId = IsDlgButtonChecked(page, IDC_ZOVTOOLS_MSSTYLE) == BST_CHECKED;
                    return TRUE;
                default:
                    return FALSE;
            }
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header != nullptr && (header->code == PSN_APPLY || header->code == PSN_RESET))
                MessageBoxW(page, u"OK pressed", u"Zov Tools", MB_OK);
            return FALSE;
        }
        default:
            return FALSE;
    }
}

LRESULT MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int ZovToolsMain(HINSTANCE instance) {
    if (FindWindowW(kClass, nullptr) != nullptr) return 0;

    WNDCLASSW wc = {};
    wc.lpfnWndProc = &MainWindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
    wc.lpszClassName = kClass;
    // Remembered so that the exits below unregister the class only if this call registered it.
    const bool registered = RegisterClassW(&wc) != 0;
    // With no size and no WS_VISIBLE the window stays unseen. It lets a second start find this one
    // by its class, and it owns the sheet.
    HWND window = CreateWindowExW(0, kClass, kClass, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        if (registered) UnregisterClassW(kClass, instance);
        return kZovToolsNoWindow;
    }

    State state;
    // A library that cannot be opened has already had a box from LoadBoardLibrary, so this is its
    // second; for a missing entry it is the first.
    if (!LoadBoardLibrary(&state.lib)) {
        MessageBoxW(nullptr, u"Could not load hwsvc_app.dll or one of its components!", u"Error",
                    MB_OK | MB_ICONEXCLAMATION);
        DestroyWindow(window);
        if (registered) UnregisterClassW(kClass, instance);
        return kZovToolsEnded;
    }
    g_state = &state;

    PROPSHEETPAGEW pages[2] = {};
    pages[0].dwSize = sizeof pages[0];
    pages[0].dwFlags = PSP_USETITLE;
    pages[0].hInstance = instance;
    pages[0].pszTemplate = MAKEINTRESOURCEW(IDD_ZOVTOOLS_REGISTRY);
    pages[0].pszTitle = u"Registry+SoftReset";
    pages[0].pfnDlgProc = &RegistryPageProc;
    // Carries over the size, flags and instance; the template, title and procedure are then
    // replaced.
    pages[1] = pages[0];
    pages[1].pszTemplate = MAKEINTRESOURCEW(IDD_ZOVTOOLS_IDS);
    pages[1].pszTitle = u"Device- Image- ID";
    pages[1].pfnDlgProc = &IdPageProc;

    PROPSHEETHEADERW sheet = {};
    sheet.dwSize = sizeof sheet;
    sheet.dwFlags = PSH_PROPSHEETPAGE;
    sheet.hwndParent = window;
    sheet.hInstance = instance;
    sheet.pszCaption = u"Zov Tools";
    sheet.nPages = 2;
    sheet.nStartPage = 0;
    sheet.ppsp = pages;
    // Modal: both pages live inside this call, so the state on this stack frame outlasts each use
    // of g_state.
    PropertySheetW(&sheet);

    g_state = nullptr;
    FreeLibrary(state.lib.module);
    DestroyWindow(window);
    if (registered) UnregisterClassW(kClass, instance);
    return kZovToolsEnded;
}
