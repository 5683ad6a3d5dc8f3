// Common controls: the progress bar.
#pragma once

#include "windows.h"

#define PROGRESS_CLASSW u"msctls_progress32"
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_GETPOS (WM_USER + 8)
#define MAKELPARAM(low, high) (static_cast<LPARAM>(MAKEWPARAM(low, high)))

#define ICC_PROGRESS_CLASS 0x00000020u
struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
};
void InitCommonControls(void);
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// ---- Property sheets -------------------------------------------------------------
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
typedef NMHDR* LPNMHDR;

#define PSN_FIRST (0u - 200u)
#define PSN_SETACTIVE (PSN_FIRST - 0u)
#define PSN_KILLACTIVE (PSN_FIRST - 1u)
#define PSN_APPLY (PSN_FIRST - 2u)
#define PSN_RESET (PSN_FIRST - 3u)

#define PSP_DEFAULT 0x0000u
#define PSP_USETITLE 0x0008u
#define PSH_PROPSHEETPAGE 0x0008u
#define PSH_USESTARTPAGE 0x0040u
#define PSM_SETCURSEL (WM_USER + 101)

struct PROPSHEETPAGEW {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    LPCWSTR pszTemplate;
    HICON hIcon;
    LPCWSTR pszTitle;
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    void* pfnCallback;
    UINT* pcRefParent;
};
typedef PROPSHEETPAGEW* LPPROPSHEETPAGEW;
typedef const PROPSHEETPAGEW* LPCPROPSHEETPAGEW;

struct PROPSHEETHEADERW {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    HICON hIcon;
    LPCWSTR pszCaption;
    UINT nPages;
    UINT nStartPage;
    LPCPROPSHEETPAGEW ppsp;
    void* pfnCallback;
};
typedef PROPSHEETHEADERW* LPPROPSHEETHEADERW;
typedef const PROPSHEETHEADERW* LPCPROPSHEETHEADERW;

// Modal on the calling thread: the pages' dialogs are made from their
// templates when first shown (the start page first); each is told
// PSN_SETACTIVE when shown, PSN_KILLACTIVE when left. OK tells every page
// made PSN_APPLY and returns 1; Cancel tells them PSN_RESET and returns 0;
// -1 when the sheet cannot be made.
INT_PTR PropertySheetW(LPCPROPSHEETHEADERW header);
#define PropertySheet PropertySheetW

// ---- Progress bars: 32-bit ranges ------------------------------------------------
#define PBM_SETRANGE32 (WM_USER + 6)  // wParam the low end, lParam the high end (ints)
#define PBM_GETRANGE (WM_USER + 7)    // wParam TRUE: the low end, FALSE: the high end; lParam a PBRANGE* or 0
struct PBRANGE {
    int iLow;
    int iHigh;
};
typedef PBRANGE* PPBRANGE;

// ---- Tree views ------------------------------------------------------------------
#define WC_TREEVIEWW u"SysTreeView32"
typedef struct _TREEITEM* HTREEITEM;
#define TVI_ROOT (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x10000)))
#define TVI_FIRST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFF)))
#define TVI_LAST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(-0x0FFFE)))

#define TVIF_TEXT 0x0001u
#define TVIF_IMAGE 0x0002u
#define TVIF_PARAM 0x0004u
#define TVIF_STATE 0x0008u
#define TVIF_HANDLE 0x0010u
#define TVIS_SELECTED 0x0002u
#define TVIS_BOLD 0x0010u

struct TVITEMW {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    int cChildren;
    LPARAM lParam;
};
typedef TVITEMW* LPTVITEMW;
struct TVINSERTSTRUCTW {
    HTREEITEM hParent;
    HTREEITEM hInsertAfter;
    TVITEMW item;
};
typedef TVINSERTSTRUCTW* LPTVINSERTSTRUCTW;

#define TVM_FIRST 0x1100u
#define TVM_DELETEITEM (TVM_FIRST + 1)  // lParam the item, TVI_ROOT for all
#define TVM_GETCOUNT (TVM_FIRST + 5)
#define TVM_GETNEXTITEM (TVM_FIRST + 10)  // wParam a TVGN_ code, lParam the item
#define TVM_SELECTITEM (TVM_FIRST + 11)   // wParam TVGN_CARET, lParam the item (0: none)
#define TVM_INSERTITEMW (TVM_FIRST + 50)
#define TVM_GETITEMW (TVM_FIRST + 62)
#define TVM_SETITEMW (TVM_FIRST + 63)
#define TVGN_ROOT 0x0000u
#define TVGN_NEXT 0x0001u
#define TVGN_PARENT 0x0003u
#define TVGN_CHILD 0x0004u
#define TVGN_CARET 0x0009u

// Sent to the tree's dialog as WM_NOTIFY when the selection changes (by the
// user or by TVM_SELECTITEM); inserting or setting an item selected does not.
#define TVN_FIRST (0u - 400u)
#define TVN_SELCHANGEDW (TVN_FIRST - 51u)
#define TVC_UNKNOWN 0x0000u
#define TVC_BYMOUSE 0x0001u
struct NMTREEVIEWW {
    NMHDR hdr;
    UINT action;
    TVITEMW itemOld;
    TVITEMW itemNew;
    POINT ptDrag;
};
typedef NMTREEVIEWW* LPNMTREEVIEWW;

inline HTREEITEM TreeView_InsertItem(HWND w, const TVINSERTSTRUCTW* insert) {
    return reinterpret_cast<HTREEITEM>(SendMessageW(w, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(insert)));
}
inline BOOL TreeView_DeleteAllItems(HWND w) {
    return SendMessageW(w, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)) != 0;
}
inline HTREEITEM TreeView_GetNextItem(HWND w, HTREEITEM item, UINT code) {
    return reinterpret_cast<HTREEITEM>(SendMessageW(w, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}
inline HTREEITEM TreeView_GetRoot(HWND w) { return TreeView_GetNextItem(w, nullptr, TVGN_ROOT); }
inline HTREEITEM TreeView_GetChild(HWND w, HTREEITEM item) { return TreeView_GetNextItem(w, item, TVGN_CHILD); }
inline HTREEITEM TreeView_GetNextSibling(HWND w, HTREEITEM item) { return TreeView_GetNextItem(w, item, TVGN_NEXT); }
inline HTREEITEM TreeView_GetSelection(HWND w) { return TreeView_GetNextItem(w, nullptr, TVGN_CARET); }
inline BOOL TreeView_SelectItem(HWND w, HTREEITEM item) {
    return SendMessageW(w, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)) != 0;
}
inline BOOL TreeView_GetItem(HWND w, TVITEMW* item) {
    return SendMessageW(w, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(item)) != 0;
}
inline BOOL TreeView_SetItem(HWND w, const TVITEMW* item) {
    return SendMessageW(w, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(item)) != 0;
}
inline UINT TreeView_GetCount(HWND w) { return static_cast<UINT>(SendMessageW(w, TVM_GETCOUNT, 0, 0)); }
