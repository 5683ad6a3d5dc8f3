// Zov_Tools' resource script: the sheet's pages 103 and 101.
#include "zovtools.h"

namespace {

// Lays out the sheet's pages as constant tables, which ZovToolsResources hands out as one module
// resource. The control ids tie each item to the page procedures, so an item with an id of its own
// must keep it in step with zovtools.h. IDC_STATIC marks the labels and frames that no procedure
// addresses.
const DIALOG_ITEM_RESOURCE kRegistryItems[] = {
    {IDC_STATIC, u"BUTTON", u"Permanent Registry", BS_GROUPBOX, 7, 7, 130, 58},
    {IDC_ZOVTOOLS_STORE, u"BUTTON", u"&Store", 0, 14, 20, 50, 14},
    {IDC_ZOVTOOLS_ERASE, u"BUTTON", u"&Erase", 0, 80, 20, 50, 14},
    {IDC_STATIC, u"STATIC", u"Erasing the permanent registry", 0, 14, 40, 118, 8},
    {IDC_STATIC, u"STATIC", u"will restore default settings!", 0, 14, 50, 118, 8},
    {IDC_STATIC, u"BUTTON", u"Be careful ! System will reboot !", BS_GROUPBOX, 7, 70, 130, 70},
    {IDC_ZOVTOOLS_SOFTRESET, u"BUTTON", u"Soft &Reset", 0, 14, 83, 50, 14},
    {IDC_ZOVTOOLS_WATCHDOG, u"BUTTON", u"&Watchdog", 0, 80, 83, 50, 14},
    {IDC_STATIC, u"STATIC", u"Timeout (sec):", 0, 14, 104, 50, 8},
    {IDC_ZOVTOOLS_TIMEOUT, u"COMBOBOX", u"", CBS_DROPDOWNLIST, 80, 102, 50, 60},
    {IDC_ZOVTOOLS_CLEAN, u"BUTTON", u"Clean Reset", BS_AUTOCHECKBOX, 14, 122, 80, 10},
};

// The "searching" texts are placeholders that ShowIds replaces while the page is being
// initialised. Both fields are 20 units high, enough for two lines such as the preset and platform
// ids.
const DIALOG_ITEM_RESOURCE kIdItems[] = {
    {IDC_STATIC, u"STATIC", u"#105", SS_ICON, 7, 7, 21, 20},
    {IDC_STATIC, u"STATIC", u"DEMO", SS_CENTER, 30, 7, 100, 8},
    {IDC_STATIC, u"STATIC", u"HWSVC_APP.DLL", SS_CENTER, 30, 17, 100, 8},
    {IDC_STATIC, u"BUTTON", u"Device ID", BS_GROUPBOX, 7, 32, 130, 56},
    {IDC_ZOVTOOLS_DEVICEID, u"STATIC", u"searching....", 0, 14, 44, 118, 20},
    {IDC_ZOVTOOLS_MSSTYLE, u"BUTTON", u"Microsoft style", BS_AUTOCHECKBOX, 14, 70, 70, 10},
    {IDC_ZOVTOOLS_UPDATE, u"BUTTON", u"&Update", 0, 90, 68, 40, 14},
    {IDC_STATIC, u"BUTTON", u"Image ID", BS_GROUPBOX, 7, 92, 130, 40},
    {IDC_ZOVTOOLS_IMAGEID, u"STATIC", u"searching...", 0, 14, 104, 118, 20},
};

// Pages are picked by template id, so the order here does not set the order of the tabs;
// ZovToolsMain's pages array does.
const DIALOG_RESOURCE kDialogs[] = {
    {IDD_ZOVTOOLS_IDS, u"Device- Image- ID", u"System", 8, 144, 140, kIdItems,
     int(sizeof kIdItems / sizeof kIdItems[0])},
    {IDD_ZOVTOOLS_REGISTRY, u"Registry+SoftReset", u"System", 8, 144, 147, kRegistryItems,
     int(sizeof kRegistryItems / sizeof kRegistryItems[0])},
};

// The 2 is the number of entries in kDialogs and has to change with it.
const MODULE_RESOURCES kResources = {kDialogs, 2, nullptr, 0};

}  // namespace

const MODULE_RESOURCES* ZovToolsResources() { return &kResources; }
