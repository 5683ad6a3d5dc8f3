// The download tool's dialog: the commands, the progress of a download, the
// update after it, and the program entry.
#include "netfetch.h"

#include <commctrl.h>

namespace {

// Runs the download dialog from start to clean-up. Apply reads the controls, finds room for the
// file and starts DownloadThread, which reports back through window messages that UpdateDlgProc
// hands to OnProgress and OnDone. OnDone checks the image, puts it in place and may run the update
// tool. The dialog and its workers share g_net, whose fields are copied to locals under the lock
// so that network and window calls run without it. StartWorker counts a thread before creating it,
// because NetfetchMain waits for that count to reach zero before it deletes the files this run
// made.
void StartWorker(LPTHREAD_START_ROUTINE routine) {
    EnterCriticalSection(&g_net.lock);
    ++g_net.workers;
    ResetEvent(g_net.idle);
    LeaveCriticalSection(&g_net.lock);
    HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
    if (thread != nullptr) {
        CloseHandle(thread);
        return;
    }
    EnterCriticalSection(&g_net.lock);
    if (--g_net.workers == 0) SetEvent(g_net.idle);
    if (routine == &ListThread) g_net.listing = FALSE;
    else g_net.downloading = FALSE;
    LeaveCriticalSection(&g_net.lock);
}

// A list request; none while a download runs, and one list at a time (a
// request during a list makes it run once more).
void RequestList() {
    // The test and the setting of `listing` share one hold of the lock with ListThread's decision
    // to stop. A request therefore either finds a running thread that will still see listAgain, or
    // finds none and starts one. An empty PathSpec asks for nothing.
    EnterCriticalSection(&g_net.lock);
    bool start = false;
    if (!g_net.downloading && g_net.settings.PathSpec[0] != 0) {
        if (g_net.listing) {
            g_net.listAgain = TRUE;
        } else {
            g_net.listing = TRUE;
            start = true;
        }
    }
    LeaveCriticalSection(&g_net.lock);
    if (start) StartWorker(&ListThread);
}

// The part of `path` before its last separator (the separator kept); empty
// when there is none.
void DirectoryOf(const WCHAR* path, WCHAR* out) {
    CopyBounded(out, path);
    WCHAR* cut = nullptr;
    for (WCHAR* p = out; *p != 0; ++p)
        if (*p == u'\\' || *p == u'/') cut = p;
    if (cut != nullptr) cut[1] = 0;
    else out[0] = 0;
}

// Free bytes at the destination's directory, walking up while the query
// fails; FALSE (511 shown) when no part of the path answers.
BOOL DestinationFreeBytes(const WCHAR* destName, ULONGLONG* freeBytes) {
    WCHAR path[NETFETCH_STRING];
    DirectoryOf(destName, path);
    for (;;) {
        ULARGE_INTEGER available, total, totalFree;
        if (path[0] != 0 && GetDiskFreeSpaceExW(path, &available, &total, &totalFree)) {
            *freeBytes = available.QuadPart;
            // The figure is what the caller may use, which a quota can make smaller than the
            // volume's total free space.
            return TRUE;
        }
        const DWORD error = GetLastError();
        size_t n = wcslen(path);
        if (n > 0 && (path[n - 1] == u'\\' || path[n - 1] == u'/')) path[--n] = 0;
        WCHAR before[NETFETCH_STRING];
        CopyBounded(before, path);
        DirectoryOf(before, path);
        // Ends the walk when nothing is left to ask about or the cut changed nothing.
        if (path[0] == 0 || wcscmp(before, path) == 0) {
            ShowError(IDS_ERR_FREESPACE, error);
            return FALSE;
        }
    }
}

// Prepares a download on the dialog's thread and leaves the transfer to DownloadThread. Any return
// before `downloading` is set leaves the dialog ready for another try.
void Apply(HWND dialog) {
    EnterCriticalSection(&g_net.lock);
    const BOOL busy = g_net.downloading;
    LeaveCriticalSection(&g_net.lock);
    if (busy) return;

    WCHAR server[NETFETCH_STRING], name[NETFETCH_STRING], dest[NETFETCH_STRING];
    GetDlgItemTextW(dialog, IDC_SERVER, server, NETFETCH_STRING);
    GetDlgItemTextW(dialog, IDC_FILENAME, name, NETFETCH_STRING);
    GetDlgItemTextW(dialog, IDC_DESTNAME, dest, NETFETCH_STRING);
    WCHAR src[NETFETCH_STRING], temp[NETFETCH_STRING];
    EnterCriticalSection(&g_net.lock);
    CopyBounded(g_net.settings.FTPServer, server);
    CopyBounded(g_net.settings.DestName, dest);
    // `directory` holds no trailing separator, as ListOnce cuts it off, so one is put in here:
    // images and nk.bin give images/nk.bin. With no directory the name goes to the server as
    // typed.
    const BOOL srcFits = g_net.directory[0] == 0 ? CopyBounded(src, name)
                                                 : JoinBounded(src, g_net.directory, u"/", name);
    if (srcFits) CopyBounded(g_net.settings.SrcName, src);
    LeaveCriticalSection(&g_net.lock);
    if (!srcFits) {
        ShowError(IDS_ERR_FIND, ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    // The download goes beside the destination, so \a\nk.bin is fetched as \a\nk.bin.new and the
    // old file stays until the new one has passed its check.
    if (!JoinBounded(temp, dest, u".new", u"")) {
        ShowError(IDS_ERR_CREATEFILE, ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    // A temporary copy left by an earlier run of this program only.
    EnterCriticalSection(&g_net.lock);
    const BOOL madeTemp = g_net.madeTemp && wcscmp(g_net.tempName, temp) == 0;
    LeaveCriticalSection(&g_net.lock);
    // Deleted before the free space is measured, so that its bytes count as room for the new copy.
    if (madeTemp) DeleteFileW(temp);

    ULONGLONG size = 0, freeBytes = 0;
    if (!GetRemoteFileSize(src, &size)) return;
    if (!DestinationFreeBytes(dest, &freeBytes)) return;
    if (freeBytes < size) {
        // TRUE can also mean that the store already had enough free pages, so the space is
        // measured again rather than assumed.
        if (GrowStorage(size)) {
            if (!DestinationFreeBytes(dest, &freeBytes)) return;
        } else {
            MessageBoxW(nullptr, u"Cannot move Memory Slider !", g_net.caption,
                        MB_YESNO | MB_ICONEXCLAMATION | MB_SETFOREGROUND);
        }
    }
    if (freeBytes < size) {
        if (ShowString(IDS_NO_ROOM, 0, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
        // With the user's consent the download writes straight over the destination, which frees
        // the old file's space but gives up the old copy. OnDone sees the two equal names and
        // skips the move.
        CopyBounded(temp, dest);
    }
    EnterCriticalSection(&g_net.lock);
    CopyBounded(g_net.tempName, temp);
    g_net.startTick = GetTickCount();
    // No real percentage equals -1, so the first progress message is shown even at 0 %.
    g_net.lastPercent = -1;
    g_net.downloading = TRUE;
    LeaveCriticalSection(&g_net.lock);
    EnableWindow(GetDlgItem(dialog, IDC_APPLY), FALSE);
    // Started last, because the thread copies tempName and the settings as soon as it runs.
    StartWorker(&DownloadThread);
}

void ShowProgress(HWND dialog, ULONGLONG total, ULONGLONG size, DWORD percent, DWORD minutes, DWORD seconds) {
    WCHAR format[NETFETCH_STRING], text[NETFETCH_STRING];
    if (LoadStringW(g_net.instance, IDS_PROGRESS, format, NETFETCH_STRING) == 0) return;
    // The inserts must be pointer-sized for FORMAT_MESSAGE_ARGUMENT_ARRAY. Sizes are passed in KB,
    // which keeps them within 32 bits for files below 4 TB.
    DWORD_PTR args[5] = {DWORD_PTR(total / 1024), DWORD_PTR(size / 1024), percent, minutes, seconds};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, format, 0, 0, text,
                       NETFETCH_STRING, reinterpret_cast<va_list*>(args)) != 0)
        SetDlgItemTextW(dialog, IDC_PROGRESS_TEXT, text);
}

// Multiplies before dividing, in 64 bits: 50 of 200 bytes gives 5000 / 200 = 25. Rounding down
// means 100 appears only when all bytes are there, and an unknown or empty size gives 0 instead of
// a division by zero.
DWORD PercentOf(ULONGLONG total, ULONGLONG size) { return size == 0 ? 0 : DWORD(total * 100 / size); }

void OnProgress(HWND dialog) {
    EnterCriticalSection(&g_net.lock);
    const ULONGLONG total = g_net.total, size = g_net.size;
    const DWORD start = g_net.startTick;
    const DWORD percent = PercentOf(total, size);
    // DownloadThread sends a message for each block written, so the controls are redrawn only when
    // the whole percentage has moved.
    const bool same = int(percent) == g_net.lastPercent;
    g_net.lastPercent = int(percent);
    LeaveCriticalSection(&g_net.lock);
    if (same) return;
    // Shown as the time left while the percentage is still 0 and no rate can be worked out.
    ULONGLONG leftMs = 5 * 60 * 1000;
    if (percent >= 100) {
        leftMs = 0;
    } else if (percent > 0) {
        const ULONGLONG elapsed = DWORD(GetTickCount() - start);
        // Assumes the rate so far holds: 30000 ms at 25 % leaves 30000 * 75 / 25 = 90000 ms, shown
        // as 1 minute 30 seconds. The DWORD subtraction above stays right when the tick count
        // wraps once.
        leftMs = elapsed * (100 - percent) / percent;
    }
    const ULONGLONG leftSeconds = leftMs / 1000;
    ShowProgress(dialog, total, size, percent, DWORD(leftSeconds / 60), DWORD(leftSeconds % 60));
    SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETPOS, percent, 0);
}

// Runs once DownloadThread has closed its handles, so the file can be opened, moved or deleted
// here.
void OnDone(HWND dialog) {
    EnterCriticalSection(&g_net.lock);
    const ULONGLONG total = g_net.total, size = g_net.size;
    const BOOL done = g_net.done;
    WCHAR temp[NETFETCH_STRING], dest[NETFETCH_STRING];
    CopyBounded(temp, g_net.tempName);
    CopyBounded(dest, g_net.settings.DestName);
    // Cleared here and not by the thread, so no list or second download can start between the end
    // of the transfer and this handler.
    g_net.downloading = FALSE;
    LeaveCriticalSection(&g_net.lock);
    ShowProgress(dialog, total, size, PercentOf(total, size), 0, 0);
    EnableWindow(GetDlgItem(dialog, IDC_APPLY), TRUE);
    // A failed transfer leaves the dialog open with the button enabled for another try.
    if (!done) return;
    // A download that is no image with a matching checksum is never flashed.
    if (!CheckDownloadedImage(temp)) {
        // The rejected file stays on the device until the program ends or the next Apply to the
        // same name deletes it. The old destination is untouched if the download had its own
        // temporary name.
        ShowError(IDS_BAD_IMAGE, ERROR_INVALID_DATA);
        return;
    }
    if (wcscmp(temp, dest) != 0) {
        // MoveFileW does not replace an existing file, so the old one has to go first.
        DeleteFileW(dest);
        if (!MoveFileW(temp, dest)) {
            ShowError(IDS_ERR_CREATEFILE, GetLastError());
            return;
        }
        EnterCriticalSection(&g_net.lock);
        // The file changed its name, so the duty to delete it at the end moves from tempName to
        // DestName.
        g_net.madeTemp = FALSE;
        g_net.madeDest = TRUE;
        LeaveCriticalSection(&g_net.lock);
    }
    // RunUpdateTool returns only after the tool has ended. The dialog must outlive it, because
    // closing the dialog leads to the clean-up that deletes the image.
    if (ShowString(IDS_UPDATE_NOW, 0, MB_YESNO | MB_ICONQUESTION) == IDYES) RunUpdateTool();
    DestroyWindow(dialog);
}

}  // namespace

// Moves memory from programs to the object store when its free pages do not cover the file. TRUE
// means there was enough already or the new division is in force.
BOOL GrowStorage(ULONGLONG bytesNeeded) {
    DWORD storePages = 0, ramPages = 0, pageSize = 0;
    STORE_INFORMATION store;
    if (!GetSystemMemoryDivision(&storePages, &ramPages, &pageSize) || pageSize == 0 ||
        !GetStoreInformation(&store))
        return FALSE;
    const ULONGLONG freePages = store.dwFreeSize / pageSize;
    // The extra 250 pages cover the partial page lost in the division and leave a margin. With
    // 4096-byte pages, 8 MB needs 2048 + 250 = 2298.
    const ULONGLONG neededPages = bytesNeeded / pageSize + 250;
    if (freePages >= neededPages) return TRUE;
    // Pages in use plus pages needed: a store of 4000 with 1000 free and 2298 needed grows to
    // 5298.
    const ULONGLONG pages = ULONGLONG(storePages) - freePages + neededPages;
    if (pages > 0xFFFFFFFFull) return FALSE;
    // A change that would take effect only after a restart counts as failure, since the download
    // needs the room now.
    return SetSystemMemoryDivision(DWORD(pages)) == SYSMEM_CHANGED;
}

// Blocks the dialog's thread until the tool ends. The wait runs in slices of 2 seconds so that the
// idle timer is reset in between and the device does not suspend in the middle of an update.
void RunUpdateTool() {
    WCHAR tool[NETFETCH_STRING], pattern[NETFETCH_STRING], dest[NETFETCH_STRING];
    EnterCriticalSection(&g_net.lock);
    CopyBounded(tool, g_net.settings.UpdateTool);
    CopyBounded(pattern, g_net.settings.UpdateCmdLine);
    CopyBounded(dest, g_net.settings.DestName);
    LeaveCriticalSection(&g_net.lock);
    WCHAR commandLine[3 * NETFETCH_STRING];
    if (!BuildUpdateCommandLine(pattern, dest, commandLine, 3 * NETFETCH_STRING)) {
        ShowString(IDS_UPDATE_FAILED, ERROR_FILENAME_EXCED_RANGE, MB_OK | MB_ICONSTOP);
        return;
    }
    PROCESS_INFORMATION process;
    if (!CreateProcessW(tool, commandLine, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, nullptr,
                        &process)) {
        ShowString(IDS_UPDATE_FAILED, GetLastError(), MB_OK | MB_ICONSTOP);
        return;
    }
    // Waiting on the process itself: an exit code of 259 can't pass for "still running".
    DWORD code = STILL_ACTIVE;
    while (WaitForSingleObject(process.hProcess, 2000) == WAIT_TIMEOUT) SystemIdleTimerReset();
    // Must be read before the process handle is closed. Zero is the tool's success; other codes
    // are shown to the user.
    const BOOL known = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (!known || code != 0) ShowString(IDS_UPDATE_FAILED, known ? code : GetLastError(), MB_OK | MB_ICONSTOP);
}

INT_PTR UpdateDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG: {
            EnterCriticalSection(&g_net.lock);
            // Stored before RequestList, as ListThread sends its entries to this window.
            g_net.dialog = dialog;
            WCHAR server[NETFETCH_STRING], src[NETFETCH_STRING], dest[NETFETCH_STRING];
            CopyBounded(server, g_net.settings.FTPServer);
            CopyBounded(src, g_net.settings.SrcName);
            CopyBounded(dest, g_net.settings.DestName);
            LeaveCriticalSection(&g_net.lock);
            // Only the part after the last separator is shown: images/nk.bin appears as nk.bin.
            // `name` points into `src`.
            const WCHAR* name = src;
            for (const WCHAR* p = src; *p != 0; ++p)
                if (*p == u'/' || *p == u'\\') name = p + 1;
            SetDlgItemTextW(dialog, IDC_SERVER, server);
            SetDlgItemTextW(dialog, IDC_FILENAME, name);
            SetDlgItemTextW(dialog, IDC_DESTNAME, dest);
            // The same 0 to 100 scale as PercentOf.
            SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
            RequestList();
            return TRUE;
        }
        case WM_COMMAND: {
            const int id = LOWORD(wParam), code = HIWORD(wParam);
            if (id == IDC_SERVER && code == EN_KILLFOCUS) {
                WCHAR server[NETFETCH_STRING];
                GetDlgItemTextW(dialog, IDC_SERVER, server, NETFETCH_STRING);
                EnterCriticalSection(&g_net.lock);
                CopyBounded(g_net.settings.FTPServer, server);
                LeaveCriticalSection(&g_net.lock);
                RequestList();
            } else if (id == IDC_FILENAME) {
                WCHAR text[NETFETCH_STRING];
                GetDlgItemTextW(dialog, IDC_FILENAME, text, NETFETCH_STRING);
                const bool pattern = wcschr(text, u'*') != nullptr;
                EnterCriticalSection(&g_net.lock);
                CopyBounded(g_net.settings.SrcName, text);
                // A text with a * is a search pattern, and it becomes the new PathSpec only when
                // the field loses focus. Half-typed patterns therefore start no list.
                if (code == CBN_KILLFOCUS && pattern) CopyBounded(g_net.settings.PathSpec, text);
                LeaveCriticalSection(&g_net.lock);
                if (code == CBN_KILLFOCUS && pattern) RequestList();
            } else if (id == IDC_APPLY && code == BN_CLICKED) {
                Apply(dialog);
            } else if (id == IDC_VERSION && code == BN_CLICKED) {
                WCHAR format[NETFETCH_STRING], text[NETFETCH_STRING];
                DWORD_PTR args[2] = {NETFETCH_VERSION_MAJOR, NETFETCH_VERSION_MINOR};
                if (LoadStringW(g_net.instance, IDS_VERSION, format, NETFETCH_STRING) != 0 &&
                    FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, format, 0, 0, text,
                                   NETFETCH_STRING, reinterpret_cast<va_list*>(args)) != 0)
                    MessageBoxW(dialog, text, g_net.caption, MB_OK);
            } else if (id == IDCANCEL) {
                // Leads to WM_DESTROY, whose quit message ends the loop in NetfetchMain.
                DestroyWindow(dialog);
            }
            return TRUE;
        }
        case WM_DOWNLOAD_PROGRESS:
            OnProgress(dialog);
            return TRUE;
        case WM_DOWNLOAD_DONE:
            OnDone(dialog);
            return TRUE;
        case WM_DESTROY:
            PostQuitMessage(0);
            return TRUE;
        default:
            return FALSE;
    }
}

int NetfetchMain(HINSTANCE instance, HINSTANCE, LPWSTR, int show) {
    // The lock lives as long as the program's image: a board reset may end
    // a run anywhere.
    static CRITICAL_SECTION lock;
    // Keeps a second run in the same image from initialising the lock again.
    static bool initialised = false;
    if (!initialised) {
        InitializeCriticalSection(&lock);
        initialised = true;
    }
    g_net = NetfetchState{};
    g_net.lock = lock;
    // A manual-reset event that starts set: with no worker ever started, the wait at the end
    // returns at once.
    g_net.idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    g_net.instance = instance;
    if (g_net.idle == nullptr) return -1;
    // Comes after `instance` is stored, because ShowError loads its text from that module.
    if (!BindWinInet()) {
        ShowError(IDS_ERR_OPEN, GetLastError());
        CloseHandle(g_net.idle);
        return -1;
    }
    if (LoadStringW(instance, IDS_CAPTION, g_net.caption, 64) == 0) g_net.caption[0] = 0;
    InitCommonControls();
    // The settings must be in place before the dialog exists, since WM_INITDIALOG reads them
    // during the create call.
    EnterCriticalSection(&g_net.lock);
    ReadSettings();
    LeaveCriticalSection(&g_net.lock);
    HWND dialog = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_UPDATE), nullptr, &UpdateDlgProc, 0);
    if (dialog == nullptr) {
        CloseHandle(g_net.idle);
        return -1;
    }
    ShowWindow(dialog, show);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The end of the program ends its workers; then the files it made go.
    EnterCriticalSection(&g_net.lock);
    // Workers test this between blocks and list entries. The dialog is already destroyed here, so
    // a message sent to it fails at once instead of waiting for a thread that no longer handles
    // messages.
    g_net.quitting = TRUE;
    LeaveCriticalSection(&g_net.lock);
    WaitForSingleObject(g_net.idle, INFINITE);
    // No worker is left to change the flags or names, so they are read without the lock. An image
    // that was moved into place is deleted here too, whether or not it was flashed.
    if (g_net.madeDest) DeleteFileW(g_net.settings.DestName);
    if (g_net.madeTemp) DeleteFileW(g_net.tempName);
    CloseHandle(g_net.idle);
    return 0;
}
