// Hivefill's resource script: the main dialog 102 and the help dialog 129.
#include "hivefill.h"

namespace {

// Describes the main and the help dialog as constant tables, handed out together as one module's
// resources. The control ids link each item to the dialog code, which reads the field and picks
// its action by them. Item counts are taken from the arrays with sizeof, so they follow when a
// control is added.
const DIALOG_ITEM_RESOURCE kMainItems[] = {
    {IDC_STATIC, u"STATIC", u"Config File:", 0, 7, 9, 44, 8},
    {IDC_HIVEFILL_FILE, u"EDIT", u"", 0, 53, 7, 120, 12},
    {IDC_HIVEFILL_OPEN, u"BUTTON", u"Open", 0, 177, 7, 32, 12},
    {IDC_HIVEFILL_IMPORT, u"BUTTON", u"Import", 0, 53, 26, 50, 14},
    {IDC_HIVEFILL_SAVE, u"BUTTON", u"Save Reg", 0, 123, 26, 50, 14},
};

const DIALOG_ITEM_RESOURCE kHelpItems[] = {
    {IDC_STATIC, u"STATIC", u"Hivefill.exe [/f:filename] [/s]  [/b]", 0, 7, 7, 200, 8},
    {IDC_STATIC, u"STATIC", u"f:filename: special the file name which you use to import.", 0, 7, 19, 200, 16},
    {IDC_STATIC, u"STATIC", u"s: turn the silence mode on. when during the silence , tool will not show you the GUI. ",
     0, 7, 37, 200, 16},
    {IDC_STATIC, u"STATIC", u"b: indicate if save the registry after the imported.", 0, 7, 55, 200, 16},
    {IDOK, u"BUTTON", u"OK", 0, 80, 75, 50, 14},
};

const DIALOG_RESOURCE kDialogs[] = {
    {IDD_HIVEFILL, u"Registry Tools!", u"System", 8, 216, 47, kMainItems, int(sizeof kMainItems / sizeof kMainItems[0])},
    {IDD_HIVEFILL_HELP, u"Registry Tool Help", u"System", 8, 214, 96, kHelpItems,
     int(sizeof kHelpItems / sizeof kHelpItems[0])},
};

// The 2 is written by hand and must follow the number of rows in kDialogs.
const MODULE_RESOURCES kResources = {kDialogs, 2, nullptr, 0};

}  // namespace

const MODULE_RESOURCES* HivefillResources() { return &kResources; }
