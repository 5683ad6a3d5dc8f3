// Windows, their classes and message loops.
#pragma once

#include "wingdi.h"

typedef struct HBRUSH__* HBRUSH;
typedef struct HMENU__* HMENU;
typedef WORD ATOM;
typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define SW_HIDE 0
#define SW_SHOW 5
#define WS_EX_NOACTIVATE 0x08000000u
#define COLOR_WINDOW 5

// Fails when the class name is registered already.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// By class name and, when not null, title.
HWND FindWindowW(LPCWSTR className, LPCWSTR title);
// The window belongs to the calling thread; WM_CREATE is sent before return.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL ShowWindow(HWND window, int command);
// Sends WM_DESTROY, then the handle is gone.
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The next message for the calling thread's windows (messages sent from
// other threads are handled meanwhile); FALSE for WM_QUIT.
BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);
// Runs the window procedure on the window's thread and returns its result.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
HBRUSH GetSysColorBrush(int index);
#define DefWindowProc DefWindowProcW

// ---- The keyboard focus -------------------------------------------------------
// Injected keys are posted to the focus window as WM_KEYDOWN or WM_KEYUP
// (wParam the virtual key, lParam the scan code in bits 16-23, bit 31 for a
// release); a key down that types a character (US layout, by the Shift and
// Caps Lock state at that moment, none while Ctrl or Alt is down) is
// followed by WM_CHAR with it.
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define VK_BACK 0x08u
#define VK_TAB 0x09u
#define VK_RETURN 0x0Du
#define VK_SPACE 0x20u
// The window that had the focus; 0 when `window` is not a window.
HWND SetFocus(HWND window);
HWND GetFocus();
#define SendMessage SendMessageW

// ---- Dialogs and their controls ---------------------------------------------
typedef INT_PTR (*DLGPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u

#define IDC_STATIC (-1)
#define BN_CLICKED 0
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define CBN_SELCHANGE 1
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5

#define CB_ERR (-1)
#define CB_GETCOUNT 0x0146u
#define CB_ADDSTRING 0x0143u
#define CB_GETLBTEXT 0x0148u
#define CB_RESETCONTENT 0x014Bu
#define CBS_DROPDOWN 0x0002u
#define CBS_SORT 0x0100u

#define MAKEINTRESOURCEW(id) reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id)))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define MAKEWPARAM(low, high) (static_cast<WPARAM>((static_cast<DWORD>(static_cast<WORD>(low))) | (static_cast<DWORD>(static_cast<WORD>(high)) << 16)))
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF))

// What the resource compiler makes of a program's dialogs and string table;
// the program's loader ties it to the instance handle.
struct DIALOG_ITEM_RESOURCE {
    int id;
    LPCWSTR className;  // "BUTTON", "EDIT", "STATIC", "COMBOBOX", "msctls_progress32"
    LPCWSTR text;
    DWORD style;
    short x, y, cx, cy;
};
struct DIALOG_RESOURCE {
    int id;
    LPCWSTR caption;
    LPCWSTR font;
    WORD pointSize;
    short cx, cy;
    const DIALOG_ITEM_RESOURCE* items;
    int itemCount;
};
struct STRING_RESOURCE {
    UINT id;
    LPCWSTR text;
};
struct MODULE_RESOURCES {
    const DIALOG_RESOURCE* dialogs;
    int dialogCount;
    const STRING_RESOURCE* strings;
    int stringCount;
};

// The dialog belongs to the calling thread; WM_INITDIALOG runs before return.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
#define CreateDialogParam CreateDialogParamW
#define CreateDialog(i, t, p, f) CreateDialogParamW(i, t, p, f, 0)
// TRUE when `message` was meant for `dialog` (it has then been handled).
BOOL IsDialogMessageW(HWND dialog, LPMSG message);
#define IsDialogMessage IsDialogMessageW
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// Copies at most max - 1 characters and the terminator; the number copied.
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int max);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
#define SetDlgItemText SetDlgItemTextW
#define GetDlgItemText GetDlgItemTextW
#define SendDlgItemMessage SendDlgItemMessageW
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR text, int max);
#define SetWindowText SetWindowTextW
// The previous state: TRUE when the window was disabled.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
BOOL IsWindow(HWND window);
BOOL SetForegroundWindow(HWND window);

// A string of the module's table; the number of characters copied, 0 when
// there is none.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max);
#define LoadString LoadStringW

// ---- Modal dialogs, check boxes, combo selection, cursors ---------------------
#define WM_NULL 0x0000u
#define WM_NOTIFY 0x004Eu
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define BS_AUTOCHECKBOX 0x0003u
#define BS_GROUPBOX 0x0007u
#define CB_GETCURSEL 0x0147u
#define CB_SETCURSEL 0x014Eu
#define CBS_DROPDOWNLIST 0x0003u
#define EM_LIMITTEXT 0x00C5u
#define SS_CENTER 0x0001u
#define SS_ICON 0x0003u
// A dialog's background: the brush its procedure returns.
#define WM_CTLCOLORDLG 0x0136u
#define COLOR_BACKGROUND 1

// Runs the dialog modally on the calling thread: its messages (and those of
// the thread's other windows) are handled until EndDialog; then it is
// destroyed. The value given to EndDialog, or -1 when it cannot be made.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
#define DialogBoxParam DialogBoxParamW
#define DialogBox(i, t, p, f) DialogBoxParamW(i, t, p, f, 0)
BOOL EndDialog(HWND dialog, INT_PTR result);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);

#define IDC_ARROW MAKEINTRESOURCEW(32512)
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
#define LoadCursor LoadCursorW

// ---- Window timers -------------------------------------------------------------
// WM_TIMER (wParam the timer's id) comes through the window's message loop
// when the period has passed on the platform clock, at most one queued per
// timer; the proc, when given, is called instead of the window's procedure.
#define WM_TIMER 0x0113u
typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);
// A timer of `window` with this id replaces the old one; 0 when `window` is none.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);
