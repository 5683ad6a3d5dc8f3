// The download tool's FTP side: WinINet bound at run time, the list of the
// remote directory and the download into the temporary file.
#include <cstring>

#include "image_header.h"
#include "netfetch.h"

// Talks to the FTP server and checks what came back. BindWinInet must succeed first, since the
// requests go through the pointers in g_inet. A request copies the login under the lock, opens its
// own session and connection, and closes them when done. ListThread fills the dialog's combo box
// with names, while DownloadThread streams one file to disk and keeps g_net's counters current for
// the progress display. CheckDownloadedImage later reads that file back and compares its checksum,
// on the dialog's thread.
WinInetEntries g_inet;

namespace {

template <typename T>
bool Entry(HMODULE module, LPCWSTR name, T* out) {
    *out = reinterpret_cast<T>(GetProcAddressW(module, name));
    // A missing entry leaves null in the table and stops the chain in BindWinInet, so the entries
    // after it are not looked up.
    return *out != nullptr;
}

// A connection as every request makes it; null (the error shown) on failure.
struct Link {
    // Null means not opened; Disconnect relies on this to close just what Connect got.
    HINTERNET internet = nullptr;
    HINTERNET connection = nullptr;
};

// When the second step fails, the session handle stays in `s`. Callers therefore call Disconnect
// after a failure as well as after a success.
bool Connect(Link* s, const WCHAR* server, const WCHAR* user, const WCHAR* password) {
    s->internet = g_inet.InternetOpenW(NETFETCH_AGENT, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (s->internet == nullptr) {
        ShowError(IDS_ERR_OPEN, GetLastError());
        return false;
    }
    // The invalid port number selects the default FTP port. In passive mode the client opens the
    // data connection too, which works from behind most firewalls and address translation.
    s->connection = g_inet.InternetConnectW(s->internet, server, INTERNET_INVALID_PORT_NUMBER, user, password,
                                            INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    if (s->connection == nullptr) {
        ShowError(IDS_ERR_CONNECT, GetLastError());
        return false;
    }
    return true;
}

// Closes the connection before the session it was opened from. A Link that was never connected
// passes through with nothing to do.
void Disconnect(Link* s) {
    if (s->connection != nullptr) g_inet.InternetCloseHandle(s->connection);
    if (s->internet != nullptr) g_inet.InternetCloseHandle(s->internet);
    s->connection = s->internet = nullptr;
}

// The connection's settings, taken under the lock.
struct Login {
    WCHAR server[NETFETCH_STRING];
    WCHAR user[NETFETCH_STRING];
    WCHAR password[NETFETCH_STRING];
};

// One hold of the lock takes all the fields, so a server changed in the dialog can't be mixed into
// a request already under way.
void TakeLogin(Login* l) {
    EnterCriticalSection(&g_net.lock);
    CopyBounded(l->server, g_net.settings.FTPServer);
    CopyBounded(l->user, g_net.settings.User);
    CopyBounded(l->password, g_net.settings.Passwd);
    LeaveCriticalSection(&g_net.lock);
}

void WipeLogin(Login* l) {
    for (WCHAR& c : l->password) c = 0;
}

// The counterpart of StartWorker's count. Once the last worker sets `idle`, NetfetchMain may go on
// to delete files, so this comes after a thread has finished with its own.
void WorkerDone(BOOL* flag) {
    EnterCriticalSection(&g_net.lock);
    if (flag != nullptr) *flag = FALSE;
    if (--g_net.workers == 0) SetEvent(g_net.idle);
    LeaveCriticalSection(&g_net.lock);
}

BOOL Quitting() {
    EnterCriticalSection(&g_net.lock);
    const BOOL q = g_net.quitting;
    LeaveCriticalSection(&g_net.lock);
    return q;
}

}  // namespace

// HTTPLITE.DLL is tried only when WININET.DLL can't be loaded, not when an entry is missing from
// it. The module stays loaded because g_inet points into it.
BOOL BindWinInet() {
    HMODULE module = LoadLibraryW(u"WININET.DLL");
    if (module == nullptr) module = LoadLibraryW(u"HTTPLITE.DLL");
    if (module == nullptr) return FALSE;
    return Entry(module, u"InternetOpenW", &g_inet.InternetOpenW) &&
           Entry(module, u"InternetConnectW", &g_inet.InternetConnectW) &&
           Entry(module, u"FtpFindFirstFileW", &g_inet.FtpFindFirstFileW) &&
           Entry(module, u"InternetCloseHandle", &g_inet.InternetCloseHandle) &&
           Entry(module, u"InternetFindNextFileW", &g_inet.InternetFindNextFileW) &&
           Entry(module, u"FtpOpenFileW", &g_inet.FtpOpenFileW) &&
           Entry(module, u"InternetReadFile", &g_inet.InternetReadFile);
}

// Returns the button pressed, or 0 when the string can't be loaded, which a caller asking for
// IDYES takes as a no. It blocks until the user answers, so it must not be called with the lock
// held: the dialog's handlers need that lock.
int ShowString(UINT id, DWORD value, UINT type) {
    WCHAR format[NETFETCH_STRING], text[2 * NETFETCH_STRING];
    if (LoadStringW(g_net.instance, id, format, NETFETCH_STRING) == 0) return 0;
    DWORD_PTR args[1] = {value};
    // If formatting fails, the unformatted string is shown rather than nothing.
    if (FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, format, 0, 0, text,
                       2 * NETFETCH_STRING, reinterpret_cast<va_list*>(args)) == 0)
        CopyBounded(text, format);
    return MessageBoxW(nullptr, text, g_net.caption, type | MB_SETFOREGROUND);
}

void ShowError(UINT id, DWORD value) { ShowString(id, value, MB_OK | MB_ICONSTOP); }

// Apply calls this on the dialog's thread, so the dialog does not respond while the server is
// asked. The size comes from the directory listing; no file is opened.
BOOL GetRemoteFileSize(const WCHAR* srcName, ULONGLONG* size) {
    *size = 0;
    Login login;
    TakeLogin(&login);
    Link s;
    BOOL found = FALSE;
    if (Connect(&s, login.server, login.user, login.password)) {
        WIN32_FIND_DATAW data;
        HINTERNET find = g_inet.FtpFindFirstFileW(s.connection, srcName, &data, NETFETCH_FIND_FLAGS, 0);
        if (find == nullptr) {
            ShowError(IDS_ERR_FIND, GetLastError());
        } else {
            *size = ULONGLONG(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
            found = TRUE;
            g_inet.InternetCloseHandle(find);
        }
    }
    Disconnect(&s);
    WipeLogin(&login);
    return found;
}

namespace {

void ListOnce() {
    // Old names go first, so a failed connection leaves an empty list and not one from another
    // server.
    SendDlgItemMessageW(g_net.dialog, IDC_FILENAME, CB_RESETCONTENT, 0, 0);
    Login login;
    TakeLogin(&login);
    WCHAR pattern[NETFETCH_STRING];
    EnterCriticalSection(&g_net.lock);
    CopyBounded(pattern, g_net.settings.PathSpec);
    // The directory part: up to the last separator (none: the server's own).
    WCHAR* cut = nullptr;
    for (WCHAR* p = pattern; *p != 0; ++p)
        if (*p == u'/' || *p == u'\\') cut = p;
    CopyBounded(g_net.directory, pattern);
    if (cut != nullptr) g_net.directory[cut - pattern] = 0;
    else g_net.directory[0] = 0;
    LeaveCriticalSection(&g_net.lock);

    Link s;
    if (Connect(&s, login.server, login.user, login.password)) {
        WIN32_FIND_DATAW data;
        HINTERNET find = g_inet.FtpFindFirstFileW(s.connection, pattern, &data, NETFETCH_FIND_FLAGS, 0);
        if (find == nullptr) {
            ShowError(IDS_ERR_FIND, GetLastError());
        } else {
            do {
                // The find call already delivered the first entry, hence the loop that tests at
                // its end. `data` is reused for the next entry, which works because
                // SendDlgItemMessageW returns only after the combo box has handled the string.
                SendDlgItemMessageW(g_net.dialog, IDC_FILENAME, CB_ADDSTRING, 0,
                                    reinterpret_cast<LPARAM>(data.cFileName));
            } while (!Quitting() && g_inet.InternetFindNextFileW(find, &data));
            g_inet.InternetCloseHandle(find);
        }
    }
    Disconnect(&s);
    WipeLogin(&login);
}

}  // namespace

DWORD ListThread(LPVOID) {
    for (;;) {
        ListOnce();
        // Decided under the lock with the end of the list: no request is lost.
        EnterCriticalSection(&g_net.lock);
        // A request that came during the list is dropped if a download has started meanwhile or
        // the program is ending.
        const BOOL again = g_net.listAgain && !g_net.quitting && !g_net.downloading;
        g_net.listAgain = FALSE;
        if (!again) {
            g_net.listing = FALSE;
            // `listing` and the count fall in the same hold as the decision. A request that comes
            // later finds `listing` FALSE and starts a new thread.
            if (--g_net.workers == 0) SetEvent(g_net.idle);
        }
        LeaveCriticalSection(&g_net.lock);
        if (!again) return 0;
    }
}

DWORD DownloadThread(LPVOID) {
    DWORD bufferSize = 128 * 1024;
    BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bufferSize));
    if (buffer == nullptr) {
        // A small buffer only makes the transfer slower, so low memory need not stop it.
        bufferSize = 4 * 1024;
        buffer = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bufferSize));
    }
    Login login;
    TakeLogin(&login);
    WCHAR srcName[NETFETCH_STRING], tempName[NETFETCH_STRING];
    EnterCriticalSection(&g_net.lock);
    CopyBounded(srcName, g_net.settings.SrcName);
    CopyBounded(tempName, g_net.tempName);
    // Clears the figures of an earlier download before the dialog can show them as this one's.
    g_net.total = 0;
    g_net.size = 0;
    g_net.done = FALSE;
    LeaveCriticalSection(&g_net.lock);

    Link s;
    HINTERNET remote = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    ULONGLONG total = 0, size = 0;
    BOOL complete = FALSE;
    if (buffer == nullptr) {
        ShowError(IDS_ERR_READ, ERROR_NOT_ENOUGH_MEMORY);
    } else if (Connect(&s, login.server, login.user, login.password)) {
        WIN32_FIND_DATAW data;
        HINTERNET find = g_inet.FtpFindFirstFileW(s.connection, srcName, &data, NETFETCH_FIND_FLAGS, 0);
        if (find == nullptr) {
            ShowError(IDS_ERR_FIND, GetLastError());
        } else {
            size = ULONGLONG(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
            // WinINet allows one open find per FTP session, so it is closed before the file is
            // opened on the same connection.
            g_inet.InternetCloseHandle(find);
            EnterCriticalSection(&g_net.lock);
            g_net.size = size;
            LeaveCriticalSection(&g_net.lock);
            remote = g_inet.FtpOpenFileW(s.connection, srcName, GENERIC_READ, NETFETCH_OPEN_FLAGS, 0);
            if (remote == nullptr) ShowError(IDS_ERR_OPENFILE, GetLastError());
        }
    }
    if (remote != nullptr) {
        // Created only once the remote file is open, because CREATE_ALWAYS empties an existing
        // file. An unreachable server therefore leaves the local file as it was.
        file = CreateFileW(tempName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            ShowError(IDS_ERR_CREATEFILE, GetLastError());
        } else {
            EnterCriticalSection(&g_net.lock);
            // Recorded as soon as the file exists, so that even a partial download is deleted at
            // the end. The names are equal when Apply chose to write straight over the
            // destination.
            if (wcscmp(tempName, g_net.settings.DestName) == 0) g_net.madeDest = TRUE;
            else g_net.madeTemp = TRUE;
            LeaveCriticalSection(&g_net.lock);
        }
    }
    if (file != INVALID_HANDLE_VALUE) {
        // Until a read of 0 bytes: a network read may stop short of the buffer.
        bool failed = false;
        for (;;) {
            DWORD got = 0;
            if (!g_inet.InternetReadFile(remote, buffer, bufferSize, &got)) {
                ShowError(IDS_ERR_READ, GetLastError());
                failed = true;
                break;
            }
            if (got == 0) break;
            // More than the listing gave (a link lists its own length): the
            // progress could pass 100 % and the file is not the one listed.
            if (got > size - total) {
                // With 1000 bytes listed and 900 received, a block of 200 exceeds the remaining
                // 100 and ends the transfer. As the test comes before the addition, `total` never
                // passes `size` and the subtraction can't wrap.
                ShowError(IDS_ERR_READ, ERROR_INVALID_DATA);
                failed = true;
                break;
            }
            total += got;
            DWORD written = 0;
            // A write that succeeds but stores fewer bytes counts as failed, or the file would
            // have a gap.
            if (!WriteFile(file, buffer, got, &written, nullptr) || written != got) {
                ShowError(IDS_ERR_WRITE, written != got && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError());
                failed = true;
                break;
            }
            EnterCriticalSection(&g_net.lock);
            g_net.total = total;
            LeaveCriticalSection(&g_net.lock);
            // Waits until the dialog has handled the message. The lock must be free here, because
            // OnProgress takes it on the other thread and both would wait forever.
            SendMessageW(g_net.dialog, WM_DOWNLOAD_PROGRESS, 0, 0);
            SystemIdleTimerReset();
            if (Quitting()) {
                // Marks the file as incomplete without an error box, since the user chose to close
                // the program.
                failed = true;
                break;
            }
        }
        // A transfer that ends short of the size was dropped: say so.
        if (!failed && total != size && !Quitting()) ShowError(IDS_ERR_READ, ERROR_HANDLE_EOF);
        // Success needs both a clean end of the stream and the listed length.
        complete = !failed && total == size;
    }
    // Everything closed before the dialog hears of the end: it may move the file.
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // Closed before Disconnect, as this handle belongs to the connection.
    if (remote != nullptr) g_inet.InternetCloseHandle(remote);
    Disconnect(&s);
    WipeLogin(&login);
    if (buffer != nullptr) LocalFree(buffer);
    EnterCriticalSection(&g_net.lock);
    // Set before the message is posted, because OnDone reads it to decide whether to go on.
    g_net.done = complete;
    LeaveCriticalSection(&g_net.lock);
    // Posted and not sent: OnDone may ask questions and wait for the update tool, and this thread
    // should end without waiting for that.
    PostMessageW(g_net.dialog, WM_DOWNLOAD_DONE, 0, 0);
    // No flag is passed because OnDone clears `downloading`.
    WorkerDone(nullptr);
    return complete ? 1 : 0;
}

// A file that can't be opened or read, is shorter than a header or lacks the magic gives FALSE,
// the same as a wrong checksum.
BOOL CheckDownloadedImage(const WCHAR* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    BYTE* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, 0x10000));
    BOOL ok = FALSE;
    DWORD got = 0;
    if (block != nullptr && ReadFile(file, block, IMAGE_HEADER_SIZE, &got, nullptr) && got == IMAGE_HEADER_SIZE &&
        std::memcmp(block, IMAGE_MAGIC, IMAGE_MAGIC_LENGTH) == 0) {
        const DWORD stored = HeaderWord(block, 320);
        // The stored checksum is not part of its own sum, so its word is zeroed before the header
        // is summed.
        SetHeaderWord(block, 320, 0);
        ImageSum sum;
        if (BeginImageSum(block, 0, &sum)) {
            // The header has gone to BeginImageSum already, so the data starts right behind it in
            // the file, where the first read left off. `block` is overwritten from here on.
            ULONGLONG position = IMAGE_HEADER_SIZE;
            bool failed = false;
            for (;;) {
                if (!ReadFile(file, block, 0x10000, &got, nullptr)) {
                    failed = true;
                    break;
                }
                if (got == 0) break;
                // `position` is the file offset of block[0], so it is advanced only after the
                // block has been added.
                AddImageSum(&sum, position, block, got);
                position += got;
            }
            // A read error rejects the file even if the partial sum happens to match.
            ok = !failed && sum.sum == stored;
        }
    }
    if (block != nullptr) LocalFree(block);
    CloseHandle(file);
    return ok;
}
