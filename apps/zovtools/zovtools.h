// Zov_Tools: a two-page property sheet over the board library hwsvc_app that
// stores or erases the persistent registry, resets the board and shows its
// image and device identification.
#pragma once

#include <windows.h>

// Resources.
#define IDD_ZOVTOOLS_IDS 101
#define IDD_ZOVTOOLS_REGISTRY 103
#define IDI_ZOVTOOLS 105
#define IDC_ZOVTOOLS_STORE 1001
#define IDC_ZOVTOOLS_ERASE 1002
#define IDC_ZOVTOOLS_SOFTRESET 1005
#define IDC_ZOVTOOLS_DEVICEID 1006
#define IDC_ZOVTOOLS_IMAGEID 1007
#define IDC_ZOVTOOLS_CLEAN 1008
#define IDC_ZOVTOOLS_WATCHDOG 1009
#define IDC_ZOVTOOLS_TIMEOUT 1010
#define IDC_ZOVTOOLS_MSSTYLE 1011
#define IDC_ZOVTOOLS_UPDATE 1012

// Exit codes.
constexpr int kZovToolsNoWindow = 16;
constexpr int kZovToolsEnded = 18;  // after the sheet and after a missing library alike

// The program: 0 at once when another instance runs, else kZovToolsNoWindow
// or kZovToolsEnded.
int ZovToolsMain(HINSTANCE instance);
const MODULE_RESOURCES* ZovToolsResources();
