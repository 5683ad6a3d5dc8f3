// The applet's entry CPlApplet, the applet objects and the sheet.
#include <shellapi.h>

#include <vector>

#include "pages.h"
#include "zwlan.h"

namespace {

// Runs a control panel applet: CPlApplet creates an applet object on CPL_INIT, then answers
// inquiries and starts the sheet by index into one list. Each applet opens the "UIO1:" handle and
// publishes its shared state through g_wlan, and Run builds a modal sheet whose pages all go
// through one static dialog procedure. ZwlanDllEntry has to store the module instance first,
// because strings, icon and dialog templates are loaded from it, and it deletes the applets at the
// unload.
const WCHAR kAdapter[] = u"BGW1";

// The vector is allocated once and never freed, so no static destructor can destroy it before the
// detach branch of ZwlanDllEntry walks it.
std::vector<cWlanApplet*>& Applets() {
    static std::vector<cWlanApplet*>* applets = new std::vector<cWlanApplet*>;
    return *applets;
}

cWlanApplet* AppletAt(LPARAM index) {
    if (index < 0 || size_t(index) >= Applets().size()) return nullptr;
    return Applets()[size_t(index)];
}

// Copies at most max - 1 units, so 32 leaves room for 31 and the terminator. Null text gives an
// empty string; max must be at least 1, since the terminator is written in any case.
void CopyText(WCHAR* out, size_t max, const WCHAR* text) {
    size_t n = 0;
    for (; text != nullptr && text[n] != 0 && n + 1 < max; n++) out[n] = text[n];
    out[n] = 0;
}



}  // namespace

// The framework's per-module application object.
cWlanApp theApp;

// ---- Pages ---------------------------------------------------------------------

void cPage::Describe(PROPSHEETPAGEW* info, int dialog) {
    *info = PROPSHEETPAGEW{};
    info->dwSize = sizeof *info;
    info->dwFlags = PSP_DEFAULT;
    info->hInstance = g_zwlanInstance;
    info->pszTemplate = MAKEINTRESOURCEW(dialog);
    info->pfnDlgProc = &cPage::Proc;
    info->lParam = reinterpret_cast<LPARAM>(this);
}

INT_PTR cPage::Proc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    // The page object rides in with WM_INITDIALOG; the sheet keeps the
    // pages' order, so the binding is looked up by handle after that.
    struct Binding {
        HWND page;
        cPage* object;
    };
    static Binding bindings[8];
    cPage* object = nullptr;
    if (message == WM_INITDIALOG) {
        object = reinterpret_cast<cPage*>(reinterpret_cast<const PROPSHEETPAGEW*>(lParam)->lParam);
        for (Binding& b : bindings)
            if (b.page == nullptr) {
                b = {page, object};
                break;
            }
    } else {
        for (Binding& b : bindings)
            if (b.page == page) object = b.object;
    }
    // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no binding yet; FALSE leaves
    // them to the default handling.
    if (object == nullptr) return FALSE;
    const INT_PTR result = object->OnMessage(page, message, wParam, lParam);
    // The slot is released only after OnMessage, so the page object still gets its WM_DESTROY.
    // Left in place, a stale slot could match a later window that reuses the handle.
    if (message == WM_DESTROY)
        for (Binding& b : bindings)
            if (b.page == page) b = {};
    return result;
}

INT_PTR cMainPropertySheet::DoModal() {
    PROPSHEETPAGEW pages[3];
    status_.Describe(&pages[0], IDD_ZWLAN_STATUS);
    advanced_.Describe(&pages[1], IDD_ZWLAN_ADVANCED);
    pcti_.Describe(&pages[2], IDD_ZWLAN_PCTI);
    WCHAR caption[32];
    LoadStringW(g_zwlanInstance, IDS_ZWLAN_NAME, caption, 32);
    PROPSHEETHEADERW sheet{};
    sheet.dwSize = sizeof sheet;
    sheet.dwFlags = PSH_PROPSHEETPAGE;
    sheet.hInstance = g_zwlanInstance;
    sheet.pszCaption = caption;
    sheet.nPages = 3;
    sheet.ppsp = pages;
    // The sheet is modal, so the call returns only once it is closed, and the local page array and
    // caption last long enough.
    return PropertySheetW(&sheet);
}

// ---- The applet ------------------------------------------------------------------

cWlanApplet::cWlanApplet() {
    // The count includes the terminator: four characters plus one make 5 units, or 10 bytes.
    const size_t n = wcslen(kAdapter) + 1;
    shared_.adapter = static_cast<WCHAR*>(LocalAlloc(LPTR, UINT(n * sizeof(WCHAR))));
    if (shared_.adapter != nullptr) wcscpy(shared_.adapter, kAdapter);
    shared_.uio = CreateFileW(u"UIO1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // The applet is kept even when the open fails; uio then stays INVALID_HANDLE_VALUE, which the
    // destructor tests before closing.
    if (shared_.uio == INVALID_HANDLE_VALUE) MessageBoxW(nullptr, u"Could not open BGW211-driver", u"ERROR", MB_OK);
    g_wlan = &shared_;
}

cWlanApplet::~cWlanApplet() {
    // Another applet may have published its own state since, and that pointer must stay.
    if (g_wlan == &shared_) g_wlan = nullptr;
    if (shared_.uio != INVALID_HANDLE_VALUE) CloseHandle(shared_.uio);
    if (shared_.adapter != nullptr) LocalFree(shared_.adapter);
}

const WCHAR* cWlanApplet::Name() {
    LoadStringW(g_zwlanInstance, IDS_ZWLAN_NAME, name_, 32);
    return name_;
}

const WCHAR* cWlanApplet::Info() {
    LoadStringW(g_zwlanInstance, IDS_ZWLAN_INFO, info_, 64);
    return info_;
}

HICON cWlanApplet::Icon() {
    return static_cast<HICON>(LoadImageW(g_zwlanInstance, MAKEINTRESOURCEW(IDI_ZWLAN), IMAGE_ICON, 32, 32, 0));
}

void cWlanApplet::Run() {
    // Published again, because the constructor of a later applet points g_wlan at its own state.
    g_wlan = &shared_;
    cMainPropertySheet* sheet = new cMainPropertySheet;
    sheet->DoModal();
    delete sheet;
}

// ---- The entries -----------------------------------------------------------------

extern "C" LONG CPlApplet(HWND, UINT message, LPARAM lParam1, LPARAM lParam2) {
    switch (message) {
        case CPL_INIT:
            Applets().push_back(new cWlanApplet);
            return 1;
        case CPL_GETCOUNT:
            return LONG(Applets().size());
        case CPL_SELECT:
        case CPL_DBLCLK:
            if (cWlanApplet* applet = AppletAt(lParam1)) applet->Run();
            return 0;
        case CPL_NEWINQUIRE: {
            cWlanApplet* applet = AppletAt(lParam1);
            auto* info = reinterpret_cast<NEWCPLINFOW*>(lParam2);
            if (applet == nullptr || info == nullptr) return 0;
            info->dwSize = sizeof(NEWCPLINFOW);
            info->lData = 0;
            info->hIcon = applet->Icon();
            // The limits 32 and 64 are the sizes of szName and szInfo, terminator included.
            CopyText(info->szName, 32, applet->Name());
            CopyText(info->szInfo, 64, applet->Info());
            return 0;
        }
        default:
            return 0;
    }
}

BOOL ZwlanDllEntry(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_zwlanInstance = instance;
        ForgetPctiPageMade();
    } else if (reason == DLL_PROCESS_DETACH) {
        for (cWlanApplet* applet : Applets()) delete applet;
        Applets().clear();
    }
    return TRUE;
}
