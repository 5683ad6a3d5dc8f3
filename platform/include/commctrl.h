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
