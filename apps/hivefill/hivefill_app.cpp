// Hivefill's start-up and its two dialogs.
#include <commdlg.h>

#include "hivefill.h"

namespace {

// Runs the import and the flush either straight from the command line or behind a modal dialog.
// HivefillMain parses the line into one HivefillOptions on its stack. In silent mode it turns the
// results into an exit code; otherwise it passes the struct's address to MainProc, which takes
// only the file name from it to fill the edit field. From then on the field's text, not the
// struct, names the file to import, and results appear in message boxes.
const WCHAR kCaption[] = u"Hivefill";

INT_PTR HelpProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        case WM_CLOSE:
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        default:
            return FALSE;
    }
}

// Carries the instance through the parser's untyped context pointer; ShowHelp needs it to find the
// dialog template.
struct Help {
    HINSTANCE instance;
};

// Runs modally in the middle of parsing, so the rest of the command line is read only after the
// box closes: "/x /s" shows the help and then goes on silently.
void ShowHelp(void* context) {
    DialogBoxParamW(static_cast<Help*>(context)->instance, MAKEINTRESOURCEW(IDD_HIVEFILL_HELP), nullptr, &HelpProc,
                    0);
}

// One buffer both gives the picker its starting name and receives the choice; on cancel the field
// keeps its text.
void Open(HWND dialog) {
    WCHAR file[kHivefillNameMax + 1] = {};
    GetDlgItemTextW(dialog, IDC_HIVEFILL_FILE, file, kHivefillNameMax + 1);
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = dialog;
    // Pairs of label and pattern, each ended by a null. The literal's own terminator adds the
    // second null that ends the list.
    ofn.lpstrFilter = u"INI Files (*.ini)\0*.ini\0All Files (*.*)\0*.*\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = kHivefillNameMax + 1;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    if (GetOpenFileNameW(&ofn)) SetDlgItemTextW(dialog, IDC_HIVEFILL_FILE, file);
}

INT_PTR MainProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            auto* options = reinterpret_cast<HivefillOptions*>(lParam);
            SendDlgItemMessageW(dialog, IDC_HIVEFILL_FILE, EM_LIMITTEXT, kHivefillNameMax, 0);
            SetDlgItemTextW(dialog, IDC_HIVEFILL_FILE, options->fileName[0] != 0 ? options->fileName : u"\\registry.ini");
            return TRUE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_HIVEFILL_OPEN:
                    Open(dialog);
                    return TRUE;
                case IDC_HIVEFILL_IMPORT: {
                    WCHAR file[kHivefillNameMax + 1] = {};
                    GetDlgItemTextW(dialog, IDC_HIVEFILL_FILE, file, kHivefillNameMax + 1);
                    const bool ok = ImportRegistryFile(file) == 1;
                    MessageBoxW(dialog, ok ? u"Finish Importing." : u"Fail Importing.", kCaption,
                                ok ? MB_OK | MB_ICONINFORMATION : MB_OK | MB_ICONEXCLAMATION);
                    return TRUE;
                }
                case IDC_HIVEFILL_SAVE: {
                    const bool ok = FlushRegistryRoots() == 1;
                    MessageBoxW(dialog, ok ? u"Save Registry Successful!" : u"Save Registry Failure!", kCaption,
                                ok ? MB_OK | MB_ICONINFORMATION : MB_OK | MB_ICONEXCLAMATION);
                    return TRUE;
                }
                case IDOK:
                case IDCANCEL:
                    EndDialog(dialog, LOWORD(wParam));
                    return TRUE;
                default:
                    return FALSE;
            }
        case WM_CLOSE:
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

int HivefillMain(HINSTANCE instance, LPCWSTR commandLine) {
    HivefillOptions options = {};
    Help help{instance};
    ParseHivefillCommandLine(commandLine, &options, &ShowHelp, &help);
    if (options.silent) {
        int code = 0;
        // The flush goes with an import: with no /f: name a silent run does nothing and returns 0.
        // A name that is too long sets code 1 without importing, yet /b still flushes.
        if (options.fileName[0] != 0 || options.nameTooLong) {
            if (options.nameTooLong || ImportRegistryFile(options.fileName) != 1) code = 1;
            if (options.flush && FlushRegistryRoots() != 1) code = 1;
        }
        return code;
    }
    // The call is modal, so `options` outlives the dialog that was given its address.
    DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_HIVEFILL), nullptr, &MainProc,
                    reinterpret_cast<LPARAM>(&options));
    return 0;
}
