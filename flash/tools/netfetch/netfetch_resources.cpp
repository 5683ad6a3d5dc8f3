// The download tool's resource script: dialog 100 and the string table.
#include "netfetch.h"

namespace {

// Each row gives the control's id, window class, text, extra style and position. The labels share
// IDC_STATIC, so that id cannot pick out one of them. The combo box's height of 60 includes its
// dropped list, which is why it reaches down to 115, over the rows below it.
const DIALOG_ITEM_RESOURCE kItems[] = {
    {IDC_VERSION, u"BUTTON", u"ZOV NETFETCH TOOL", 0, 4, 4, 123, 14},
    {IDC_STATIC, u"STATIC", u"Server:", 0, 4, 22, 123, 8},
    {IDC_SERVER, u"EDIT", u"", 0, 4, 31, 123, 12},
    {IDC_STATIC, u"STATIC", u"FileName", 0, 4, 46, 123, 8},
    {IDC_FILENAME, u"COMBOBOX", u"", CBS_DROPDOWN | CBS_SORT, 4, 55, 123, 60},
    {IDC_STATIC, u"STATIC", u"DestName", 0, 4, 70, 123, 8},
    {IDC_DESTNAME, u"EDIT", u"", 0, 4, 79, 123, 12},
    {IDC_PROGRESS_TEXT, u"STATIC", u"", 0, 4, 94, 123, 20},
    {IDC_PROGRESS, u"msctls_progress32", u"", 0, 4, 116, 123, 8},
    {IDCANCEL, u"BUTTON", u"Cancel", 0, 4, 128, 58, 14},
    {IDC_APPLY, u"BUTTON", u"Apply", 0, 69, 128, 58, 14},
};

const DIALOG_RESOURCE kDialogs[] = {
    {IDD_UPDATE, u"ZOV UPDATE", u"System", 8, 131, 146, kItems, int(sizeof kItems / sizeof kItems[0])},
};

// The inserts are numbered, so callers must pass their values in this order and as integers. For
// IDS_PROGRESS the values 512, 2048, 25, 1, 5 give "Downloaded 512K of 2048K (25%), done in 1:05".
const STRING_RESOURCE kStrings[] = {
    {IDS_CAPTION, u"ZOV Netfetch"},
    {IDS_PROGRESS, u"Downloaded %1!d!K of %2!d!K (%3!d!%%), done in %4!d!:%5!02d!"},
    {IDS_UPDATE_NOW, u"Update Flash Now ???"},
    {IDS_NO_ROOM, u"Not enough room to get a temp copy, continue?"},
    {IDS_ERR_OPEN, u"Error %1!d! from InternetOpen"},
    {IDS_ERR_CONNECT, u"Error %1!d! from InternetConnect"},
    {IDS_ERR_FIND, u"Error %1!d! from FtpFindFirstFile"},
    {IDS_ERR_OPENFILE, u"Error %1!d! from FtpOpenFile"},
    {IDS_ERR_CREATEFILE, u"Error %1!d! from CreateFile"},
    {IDS_ERR_READ, u"Error %1!d! from InternetReadFile"},
    {IDS_ERR_WRITE, u"Error %1!d! from WriteFile"},
    {IDS_ERR_FREESPACE, u"Error %1!d! from GetDiskFreeSpaceEx(), probably wrong DestPath"},
    {IDS_VERSION, u"Netfetch for Windows CE v%1!d!.%2!02d!"},
    {IDS_ERR_FIND_SIZE, u"Error %1!d! from FtpFindFirstFile(Size)"},
    {IDS_BAD_IMAGE, u"Downloaded file is no valid flash image (%1!d!), no update"},
    {IDS_UPDATE_FAILED, u"Update failed, exit code %1!d!"},
};

// The dialog count is a plain 1 and has to be raised with a second dialog; the string count
// follows its table.
const MODULE_RESOURCES kResources = {kDialogs, 1, kStrings, int(sizeof kStrings / sizeof kStrings[0])};

}  // namespace

const MODULE_RESOURCES* NetfetchResources() { return &kResources; }
