// Internet client functions (FTP), reached through the module "WININET.DLL".
// Programs load the module at run time and look the entries up by name; the
// types of those entries are declared here.
#pragma once

#include "windows.h"

typedef LPVOID HINTERNET;
typedef WORD INTERNET_PORT;

#define INTERNET_OPEN_TYPE_PRECONFIG 0u
#define INTERNET_OPEN_TYPE_DIRECT 1u
#define INTERNET_DEFAULT_FTP_PORT 21
#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_SERVICE_FTP 1u
#define INTERNET_FLAG_PASSIVE 0x08000000u
#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_TRANSFER_BINARY 0x00000002u
#define FTP_TRANSFER_TYPE_BINARY 0x00000002u

#define INTERNET_ERROR_BASE 12000
#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_EXTENDED_ERROR 12003L
#define ERROR_INTERNET_INTERNAL_ERROR 12004L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_LOGIN_FAILURE 12015L
#define ERROR_INTERNET_CONNECTION_ABORTED 12030L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_FTP_TRANSFER_IN_PROGRESS 12110L
#define ERROR_FTP_DROPPED 12111L

typedef HINTERNET (*PFN_InternetOpenW)(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass,
                                       DWORD flags);
typedef HINTERNET (*PFN_InternetConnectW)(HINTERNET internet, LPCWSTR server, INTERNET_PORT port, LPCWSTR user,
                                          LPCWSTR password, DWORD service, DWORD flags, DWORD_PTR context);
typedef HINTERNET (*PFN_FtpFindFirstFileW)(HINTERNET connection, LPCWSTR searchFile,
                                           LPWIN32_FIND_DATAW findData, DWORD flags, DWORD_PTR context);
typedef BOOL (*PFN_InternetCloseHandle)(HINTERNET handle);
typedef BOOL (*PFN_InternetFindNextFileW)(HINTERNET find, LPVOID findData);
typedef HINTERNET (*PFN_FtpOpenFileW)(HINTERNET connection, LPCWSTR fileName, DWORD access, DWORD flags,
                                      DWORD_PTR context);
// Fills the buffer unless the data ends first; 0 bytes read: the end.
typedef BOOL (*PFN_InternetReadFile)(HINTERNET file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);
