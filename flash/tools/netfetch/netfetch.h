// The FTP download tool: fetches a flash image into a local file and, when
// the user agrees, runs the image update tool on it.
#pragma once

#include <windows.h>
#include <wininet.h>

#define NETFETCH_VERSION_MAJOR 5
#define NETFETCH_VERSION_MINOR 0

#define WM_DOWNLOAD_DONE 0x401u
#define WM_DOWNLOAD_PROGRESS 0x402u

// Dialog 100 and its controls
#define IDD_UPDATE 100
#define IDC_SERVER 101
#define IDC_FILENAME 102
#define IDC_DESTNAME 103
#define IDC_APPLY 104
#define IDC_VERSION 105
#define IDC_PROGRESS_TEXT 106
#define IDC_PROGRESS 107

// String table
#define IDS_CAPTION 500
#define IDS_PROGRESS 501
#define IDS_UPDATE_NOW 502
#define IDS_NO_ROOM 503
#define IDS_ERR_OPEN 504
#define IDS_ERR_CONNECT 505
#define IDS_ERR_FIND 506
#define IDS_ERR_OPENFILE 507
#define IDS_ERR_CREATEFILE 508
#define IDS_ERR_READ 509
#define IDS_ERR_WRITE 510
#define IDS_ERR_FREESPACE 511
#define IDS_VERSION 512
#define IDS_ERR_FIND_SIZE 513
#define IDS_BAD_IMAGE 514
#define IDS_UPDATE_FAILED 515

#define NETFETCH_AGENT u"WinCE Netfetch"
#define NETFETCH_KEY u"Software\\Microsoft\\Netfetch"
#define NETFETCH_FIND_FLAGS 0x04000000u
#define NETFETCH_OPEN_FLAGS 0x84000802u
#define NETFETCH_STRING 260  // characters, the terminator included

struct NetfetchSettings {
    WCHAR User[NETFETCH_STRING];
    WCHAR Passwd[NETFETCH_STRING];
    WCHAR FTPServer[NETFETCH_STRING];
    WCHAR PathSpec[NETFETCH_STRING];
    WCHAR SrcName[NETFETCH_STRING];
    WCHAR DestName[NETFETCH_STRING];
    WCHAR UpdateTool[NETFETCH_STRING];
    WCHAR UpdateCmdLine[NETFETCH_STRING];
};

// The WinINet entries the tool uses.
struct WinInetEntries {
    PFN_InternetOpenW InternetOpenW;
    PFN_InternetConnectW InternetConnectW;
    PFN_FtpFindFirstFileW FtpFindFirstFileW;
    PFN_InternetCloseHandle InternetCloseHandle;
    PFN_InternetFindNextFileW InternetFindNextFileW;
    PFN_FtpOpenFileW FtpOpenFileW;
    PFN_InternetReadFile InternetReadFile;
};

// What the dialog and the worker threads share; every field under `lock`.
struct NetfetchState {
    CRITICAL_SECTION lock;
    HINSTANCE instance;
    HWND dialog;
    WCHAR caption[64];
    NetfetchSettings settings;
    WCHAR directory[NETFETCH_STRING];  // PathSpec's directory part, as the last list cut it
    WCHAR tempName[NETFETCH_STRING];
    ULONGLONG total;
    ULONGLONG size;
    BOOL done;
    DWORD startTick;
    int lastPercent;
    BOOL downloading;
    BOOL listing;
    BOOL listAgain;  // a list request came while one ran
    BOOL quitting;  // the program ends: workers stop at their next step
    int workers;    // list and download threads still running
    HANDLE idle;    // set while no worker runs
    BOOL madeTemp;  // files this run created, deleted at its end
    BOOL madeDest;
};

extern WinInetEntries g_inet;
extern NetfetchState g_net;

// Copies `text` into a string of the tool (at most NETFETCH_STRING - 1
// characters); FALSE, leaving `out` unchanged, when it does not fit.
BOOL CopyBounded(WCHAR* out, const WCHAR* text);
BOOL JoinBounded(WCHAR* out, const WCHAR* first, const WCHAR* second, const WCHAR* third);

BOOL BindWinInet();
void ShowError(UINT id, DWORD value);
// Shows string `id` (formatted with `value`) with the tool's caption.
int ShowString(UINT id, DWORD value, UINT type);
void ReadSettings();
// The remote file's size; FALSE (the error shown) when it can't be found.
BOOL GetRemoteFileSize(const WCHAR* srcName, ULONGLONG* size);
DWORD ListThread(LPVOID param);
DWORD DownloadThread(LPVOID param);
BOOL GrowStorage(ULONGLONG bytesNeeded);
void RunUpdateTool();
INT_PTR UpdateDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// TRUE when the file holds an image header whose checksum matches its bytes.
BOOL CheckDownloadedImage(const WCHAR* path);
// `UpdateCmdLine` with `DestName` quoted in place of its one "%s"; FALSE
// when the result does not fit `size` characters.
BOOL BuildUpdateCommandLine(const WCHAR* pattern, const WCHAR* destName, WCHAR* out, size_t size);

// The program entry: -1 when WinINet can't be bound, else 0.
int NetfetchMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);
// The dialog and string resources (the resource script).
const MODULE_RESOURCES* NetfetchResources();
