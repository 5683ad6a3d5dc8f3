// Dialogs and their controls, the string table, the message formatter,
// message-box answers and processes started by path.
#include <gtest/gtest.h>

#include <commctrl.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/system.h"
#include "platform/ui.h"

namespace {

namespace sys = platform::system;

// Resetting on both sides keeps a test from inheriting platform state or handing it on. The file's
// own g_seen is outside that reset, so the dialog test clears it by hand.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

// ---- The message formatter -----------------------------------------------------------

struct Format {
    const char* name;
    const char16_t* text;
    // A row with fewer than five arguments leaves the rest zero, through aggregate initialisation.
    DWORD_PTR args[5];
    const char16_t* out;  // null: refused
};

class UiFormat : public UiTest, public ::testing::WithParamInterface<Format> {};

TEST_P(UiFormat, InsertsAsTheSystemDoes) {
    const Format& t = GetParam();
    WCHAR out[128];
    DWORD_PTR args[5];
    // The parameter is const, while the call wants a va_list pointer. With
    // FORMAT_MESSAGE_ARGUMENT_ARRAY that pointer really addresses a plain array of DWORD_PTR, so a
    // writable copy is cast.
    std::copy(t.args, t.args + 5, args);
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, t.text, 0, 0, out, 128,
                                   reinterpret_cast<va_list*>(args));
    // A refused text is judged by the zero result alone, because the buffer was never initialised
    // and may hold anything.
    if (t.out == nullptr) {
        EXPECT_EQ(n, 0u);
        return;
    }
    EXPECT_EQ(std::u16string(out), t.out);
    // The result counts characters without the closing null: "v5.00" gives 5.
    EXPECT_EQ(n, std::u16string(t.out).size());
}

// The rows cover reuse and reordering of arguments as well as padding: %5!02d! turns 5 into "05",
// and %1 may appear twice. 0xFFFFFFFF must print as -1, so !d! reads the low 32 bits as signed
// even where DWORD_PTR is wider. The names become test suffixes and so have to stay unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Texts, UiFormat,
    ::testing::Values(
        Format{"Progress", u"Downloaded %1!d!K of %2!d!K (%3!d!%%), done in %4!d!:%5!02d!", {12, 345, 3, 4, 5},
               u"Downloaded 12K of 345K (3%), done in 4:05"},
        Format{"Negative", u"code %1!d!", {0xFFFFFFFFu}, u"code -1"},
        Format{"Version", u"v%1!d!.%2!02d!", {5, 0}, u"v5.00"},
        Format{"Hex", u"%1!x!-%1!X!", {0xAB}, u"ab-AB"},
        Format{"Order", u"%2!d!%1!d!", {1, 2}, u"21"},
        Format{"Percent", u"100%%", {0}, u"100%"},
        Format{"Unclosed", u"%1!d", {1}, nullptr},
        Format{"NoSuchForm", u"%1!n!", {1}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// "12345" needs six units with its null and the buffer has four. The call must fail as a whole
// instead of cutting the text short.
TEST_F(UiTest, AFormattedTextThatDoesNotFitIsRefused) {
    WCHAR out[4];
    DWORD_PTR args[1] = {12345};
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1!d!", 0, 0, out, 4,
                             reinterpret_cast<va_list*>(args)),
              0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

// ---- Message boxes --------------------------------------------------------------------

TEST_F(UiTest, UnscriptedQuestionsAreAnsweredNo) {
    EXPECT_EQ(MessageBoxW(nullptr, u"Update?", u"c", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"Go?", u"c", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(MessageBoxW(nullptr, u"Done", u"c", MB_OK), IDOK);
    // Scripted answers are used up in order. Two are given for three questions, so the third falls
    // back to the unscripted IDNO.
    sys::ScriptMessageBoxAnswers({IDYES, IDNO});
    EXPECT_EQ(MessageBoxW(nullptr, u"1", u"c", MB_YESNO), IDYES);
    EXPECT_EQ(MessageBoxW(nullptr, u"2", u"c", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"3", u"c", MB_YESNO), IDNO);
}

// ---- Dialogs ------------------------------------------------------------------------

const DIALOG_ITEM_RESOURCE kItems[] = {
    {10, u"EDIT", u"start", 0, 0, 0, 10, 10},
    {11, u"COMBOBOX", u"", CBS_DROPDOWN | CBS_SORT, 0, 0, 10, 10},
    {12, u"msctls_progress32", u"", 0, 0, 0, 10, 10},
    {13, u"BUTTON", u"Go", 0, 0, 0, 10, 10},
};
// Each array is followed by its length, here and in kResources. A control, dialog or string added
// to an array needs its count raised too.
const DIALOG_RESOURCE kDialogs[] = {{7, u"Test", u"System", 8, 100, 100, kItems, 4}};
const STRING_RESOURCE kStrings[] = {{500, u"Caption"}};
const MODULE_RESOURCES kResources = {kDialogs, 1, kStrings, 1};
// An invented handle that merely has to be the same in SetResources and in the later lookups.
HINSTANCE const kInstance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00B00000});

// Proc writes this on the dialog's thread and the test reads it without a lock. That relies on
// WaitForDialog returning after WM_INITDIALOG and on Type returning after WM_COMMAND was handled.
struct Seen {
    int commands = 0;
    WPARAM last = 0;
    bool initialised = false;
} g_seen;

INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        // A slow set-up: the dialog must not be seen from outside before it ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Finding control 10 here shows that the controls exist before WM_INITDIALOG is sent.
        g_seen.initialised = GetDlgItem(dialog, 10) != nullptr;
        return TRUE;
    }
    if (message == WM_COMMAND) {
        ++g_seen.commands;
        g_seen.last = wParam;
        // Button 13 ends the whole program thread: DestroyWindow brings WM_DESTROY, which posts
        // the quit message, which makes GetMessageW return 0 and the loop stop.
        if (LOWORD(wParam) == 13) DestroyWindow(dialog);
        return TRUE;
    }
    if (message == WM_DESTROY) PostQuitMessage(3);
    return FALSE;
}

TEST_F(UiTest, ADialogFromItsTemplateKeepsItsControlsAndTalksToItsThread) {
    platform::ui::SetResources(kInstance, &kResources);
    g_seen = Seen{};
    // A window's messages go to the thread that created it, so creation and message loop share
    // this thread while the test drives the dialog from outside.
    std::thread program([] {
        HWND d = CreateDialogParamW(kInstance, MAKEINTRESOURCEW(7), nullptr, &Proc, 0);
        ASSERT_NE(d, nullptr);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0))
            if (!IsDialogMessageW(d, &msg)) DispatchMessageW(&msg);
    });
    HWND d = platform::ui::WaitForDialog(7);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(g_seen.initialised);
    EXPECT_EQ(platform::ui::ControlText(d, 10), u"start");
    WCHAR text[4];
    EXPECT_EQ(GetDlgItemTextW(d, 10, text, 4), 3u);  // bounded by the buffer
    EXPECT_EQ(std::u16string(text), u"sta");
    for (const char16_t* item : {u"nk.tft", u"B.bin", u"a.bin"})
        SendDlgItemMessageW(d, 11, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    // The order shows that CBS_SORT ignores case: by code unit, "B.bin" would come before "a.bin".
    EXPECT_EQ(platform::ui::ComboItems(d, 11), (std::vector<std::u16string>{u"a.bin", u"B.bin", u"nk.tft"}));
    SendDlgItemMessageW(d, 12, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendDlgItemMessageW(d, 12, PBM_SETPOS, 250, 0);
    // Position 250 is clamped to the range's upper end, 100.
    EXPECT_EQ(platform::ui::ProgressPosition(d, 12), 100);
    // EnableWindow returns whether the window was disabled before, so FALSE means it had been
    // enabled, not that the call failed.
    EXPECT_FALSE(EnableWindow(GetDlgItem(d, 13), FALSE));
    EXPECT_FALSE(platform::ui::ControlEnabled(d, 13));
    // A notification is handled on the dialog's thread before Type returns.
    platform::ui::Type(d, 10, u"typed");
    // Exactly one command so far, so filling the combo box and moving the progress bar sent none.
    EXPECT_EQ(g_seen.commands, 1);
    EXPECT_EQ(g_seen.last, MAKEWPARAM(10, EN_CHANGE));
    platform::ui::LoseFocus(d, 11);
    EXPECT_EQ(g_seen.last, MAKEWPARAM(11, CBN_KILLFOCUS));
    WCHAR caption[16];
    EXPECT_EQ(LoadStringW(kInstance, 500, caption, 16), 7);
    EXPECT_EQ(LoadStringW(kInstance, 501, caption, 16), 0);
    platform::ui::ClickLater(d, 13);
    // The join returns only if the click ended the message loop, so the window is already
    // destroyed when the checks below run.
    program.join();
    EXPECT_FALSE(IsWindow(d));
    EXPECT_EQ(GetDlgItem(d, 10), nullptr);
}

TEST_F(UiTest, AnUnknownTemplateMakesNoDialog) {
    platform::ui::SetResources(kInstance, &kResources);
    EXPECT_EQ(CreateDialogParamW(kInstance, MAKEINTRESOURCEW(8), nullptr, &Proc, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
}

// ---- Processes ------------------------------------------------------------------------

TEST_F(UiTest, AProcessIsStillActiveUntilItsProgramEnds) {
    // The event holds the program back, which makes the first exit-code query certain to find it
    // running.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sys::RegisterProgram(u"\\Windows\\Tool.exe", [go](const std::u16string& line) {
        WaitForSingleObject(go, INFINITE);
        // The command line must arrive verbatim, quotes included. STILL_ACTIVE is 259, so a match
        // returns 260, which can't be mistaken for a running process.
        return line == u"/A \"b c\"" ? DWORD(259 + 1) : DWORD(1);
    });
    PROCESS_INFORMATION info{};
    WCHAR line[] = u"/A \"b c\"";
    // The path differs in case from the registered one and must still be found.
    ASSERT_TRUE(CreateProcessW(u"\\windows\\tool.EXE", line, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                               nullptr, nullptr, &info));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 260u);
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
    // Checked before the failing start below, so the list holds just the one process.
    ASSERT_EQ(sys::StartedProcesses().size(), 1u);
    EXPECT_EQ(sys::StartedProcesses()[0].flags, UINT(CREATE_NEW_CONSOLE));
    EXPECT_FALSE(CreateProcessW(u"\\Windows\\None.exe", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                                &info));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    CloseHandle(go);
}

TEST_F(UiTest, AProgramEndedByABoardResetEndsTheProgramWaitingForIt) {
    sys::SetResetEndsProgram(true);
    sys::RegisterProgram(u"\\Windows\\Reset.exe", [](const std::u16string&) {
        sys::BoardWasReset();
        return DWORD(0);
    });
    bool after = false;
    // The child's reset must also end this lambda inside its wait. RunProgram then reports
    // kBoardResetStatus instead of 2, and the assignment to after is not reached.
    const int code = sys::RunProgram([&] {
        PROCESS_INFORMATION info{};
        WCHAR line[] = u"";
        if (!CreateProcessW(u"\\Windows\\Reset.exe", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                            &info))
            return 1;
        WaitForSingleObject(info.hProcess, INFINITE);
        DWORD exitCode = 0;
        GetExitCodeProcess(info.hProcess, &exitCode);
        after = true;
        return 2;
    });
    EXPECT_EQ(DWORD(code), sys::kBoardResetStatus);
    EXPECT_FALSE(after);
}

}  // namespace
