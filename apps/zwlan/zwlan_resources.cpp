// ZWLAN's resource script: the pages 133, 138 and 135 and the string table.
#include <commctrl.h>

#include "zwlan.h"

namespace {

// Holds the applet's dialogs and strings as constant tables, reached through the one pointer that
// ZwlanResources returns. Each item array lists the controls of one page, kDialogs joins it to a
// dialog id and caption, and kResources gathers the dialogs and strings. All of it has static
// storage, so callers have nothing to free.
const DIALOG_ITEM_RESOURCE kStatusItems[] = {
    {IDC_STATUS_STATION, u"STATIC", u"No Station selected", 0, 7, 7, 200, 8},
    {IDC_STATUS_CHANNEL, u"STATIC", u"Channel 11: 2.462.000 kHz", 0, 7, 18, 200, 8},
    {IDC_STATUS_RSSI_BAR, PROGRESS_CLASSW, u"", 0, 7, 30, 150, 10},
    {IDC_STATUS_RSSI, u"STATIC", u"-200 dBm", 0, 162, 30, 45, 8},
    {IDC_STATUS_TREE, WC_TREEVIEWW, u"", 0, 7, 45, 200, 110},
};

// Plain labels share IDC_STATIC, while the "Error" label has an id of its own and can be addressed
// separately. BS_AUTOCHECKBOX lets the check box toggle itself when clicked.
const DIALOG_ITEM_RESOURCE kAdvancedItems[] = {
    {IDC_STATIC, u"STATIC", u"Power-Management:", 0, 7, 7, 80, 8},
    {IDC_ADV_POWER_ON, u"BUTTON", u"Power On", 0, 7, 18, 50, 14},
    {IDC_ADV_POWER_OFF, u"BUTTON", u"Power Off", 0, 62, 18, 50, 14},
    {IDC_STATIC, u"STATIC", u"Signal", 0, 7, 38, 30, 8},
    {IDC_ADV_SIGNAL, PROGRESS_CLASSW, u"", 0, 40, 38, 160, 8},
    {IDC_STATIC, u"STATIC", u"Noise", 0, 7, 50, 30, 8},
    {IDC_ADV_NOISE, PROGRESS_CLASSW, u"", 0, 40, 50, 160, 8},
    {IDC_ADV_CAPTION, u"STATIC", u"Error", 0, 7, 62, 30, 8},
    {IDC_ADV_CUSTOM, PROGRESS_CLASSW, u"", 0, 40, 62, 160, 8},
    {IDC_ADV_DELTA, u"BUTTON", u"delta-mode for custom bar.", BS_AUTOCHECKBOX, 7, 74, 120, 10},
    {IDC_ADV_TREE, WC_TREEVIEWW, u"", 0, 7, 88, 200, 70},
};

const DIALOG_ITEM_RESOURCE kPctiItems[] = {
    {IDC_PCTI_LOAD, u"BUTTON", u"Load PCTI Firmware", 0, 7, 7, 95, 14},
    {IDC_PCTI_DRIVER, u"BUTTON", u"Load Driver Firmware", 0, 107, 7, 95, 14},
    {IDC_PCTI_TREE, WC_TREEVIEWW, u"", 0, 7, 25, 200, 80},
    {IDC_PCTI_ANT_AUX, u"BUTTON", u"Ant. Aux", 0, 7, 110, 45, 14},
    {IDC_PCTI_ANT_MAIN, u"BUTTON", u"Ant. Main", 0, 57, 110, 45, 14},
    {IDC_PCTI_STOP, u"BUTTON", u"Stop", 0, 107, 110, 45, 14},
    {IDC_PCTI_STORE, u"BUTTON", u"Store Configuration", 0, 7, 128, 95, 14},
    {IDC_PCTI_READ, u"BUTTON", u"Read Configuration", 0, 107, 128, 95, 14},
};

// N is deduced from the array itself, so a row added to a table is counted without further edits;
// kStatusItems gives 5.
template <size_t N>
constexpr int Count(const DIALOG_ITEM_RESOURCE (&)[N]) {
    return int(N);
}

const DIALOG_RESOURCE kDialogs[] = {
    {IDD_ZWLAN_STATUS, u"Status", u"System", 8, 214, 160, kStatusItems, Count(kStatusItems)},
    {IDD_ZWLAN_PCTI, u"PCTI", u"System", 8, 214, 160, kPctiItems, Count(kPctiItems)},
    {IDD_ZWLAN_ADVANCED, u"Advanced", u"System", 8, 214, 160, kAdvancedItems, Count(kAdvancedItems)},
};

const STRING_RESOURCE kStrings[] = {
    {IDS_ZWLAN_NAME, u"ZWLAN"},
    {IDS_ZWLAN_INFO, u"WLAN Tool for Varnhold GmbH Castrel-Modules."},
};

// The counts 3 and 2 are written by hand and must change together with the rows of kDialogs and
// kStrings.
const MODULE_RESOURCES kResources = {kDialogs, 3, kStrings, 2};

}  // namespace

const MODULE_RESOURCES* ZwlanResources() { return &kResources; }
