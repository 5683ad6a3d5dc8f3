// ZWLAN: the control-panel applet of the board's WLAN module, a property
// sheet of three pages (Status, Advanced, PCTI) over NDIS user-mode I/O.
#pragma once

#include <cpl.h>
#include <windows.h>

// Resources.
#define IDS_ZWLAN_NAME 1
#define IDS_ZWLAN_INFO 2
#define IDI_ZWLAN 129
#define IDD_ZWLAN_STATUS 133
#define IDD_ZWLAN_PCTI 135
#define IDD_ZWLAN_ADVANCED 138

#define IDC_STATUS_RSSI_BAR 1010
#define IDC_STATUS_RSSI 1011
#define IDC_STATUS_TREE 1012
#define IDC_STATUS_STATION 1013
#define IDC_STATUS_CHANNEL 1014
#define IDC_ADV_POWER_OFF 1018
#define IDC_PCTI_LOAD 1020
#define IDC_PCTI_DRIVER 1021
#define IDC_PCTI_TREE 1022
#define IDC_PCTI_ANT_AUX 1023
#define IDC_PCTI_STOP 1024
#define IDC_ADV_POWER_ON 1026
#define IDC_PCTI_STORE 1027
#define IDC_PCTI_ANT_MAIN 1028
#define IDC_PCTI_READ 1029
#define IDC_ADV_SIGNAL 1030
#define IDC_ADV_NOISE 1031
#define IDC_ADV_CUSTOM 1032
#define IDC_ADV_TREE 1033
#define IDC_ADV_CAPTION 1034
#define IDC_ADV_DELTA 1035

#define ZWLAN_STATUS_TIMER 102
#define ZWLAN_ADVANCED_TIMER 103

extern "C" LONG CPlApplet(HWND controlPanel, UINT message, LPARAM lParam1, LPARAM lParam2);
// The library's entry: keeps the instance; the applets go at the unload.
BOOL ZwlanDllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);
const MODULE_RESOURCES* ZwlanResources();
