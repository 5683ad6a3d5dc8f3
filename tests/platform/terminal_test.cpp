// The terminal front end over a pseudo-terminal: the window in front as it
// is printed and reprinted, and the typed choices that pick, tick, type,
// press, switch pages and answer boxes and the open-file dialog; a script's
// lines, each waiting until it matches.
#include <gtest/gtest.h>
#include <commctrl.h>
#include <commdlg.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/system.h"
#include "platform/terminal.h"
#include "platform/ui.h"

namespace {

namespace ui = platform::ui;
namespace sys = platform::system;

// The page ids must stay consecutive, since the sheet test works out the second one as kPageA + 1.
enum { kDialog = 300, kPageA = 301, kPageB = 302 };
enum { kName = 21, kList = 22, kAsk = 23, kKeep = 24, kBar = 25, kOpen = 26 };

// The order here decides the numbers that the tests type. The label and the progress bar get none,
// while each entry of the list gets its own: the field is 1, alpha 2, beta 3, Ask 4, Keep 5, Open
// 6 and Close 7. A control added in between shifts all the later ones.
const DIALOG_ITEM_RESOURCE kItems[] = {
    {IDC_STATIC, u"STATIC", u"Name:", 0, 0, 0, 10, 10},
    {kName, u"EDIT", u"", 0, 0, 0, 10, 10},
    {kList, u"COMBOBOX", u"", CBS_DROPDOWNLIST, 0, 0, 10, 10},
    {kAsk, u"BUTTON", u"&Ask", 0, 0, 0, 10, 10},
    {kKeep, u"BUTTON", u"Keep", BS_AUTOCHECKBOX, 0, 0, 10, 10},
    {kBar, u"msctls_progress32", u"", 0, 0, 0, 10, 10},
    {kOpen, u"BUTTON", u"Open", 0, 0, 0, 10, 10},
    {IDCANCEL, u"BUTTON", u"Close", 0, 0, 0, 10, 10},
};
// Both pages use these items, so the same control id exists on each of them and only the page in
// front tells which one is meant.
const DIALOG_ITEM_RESOURCE kPageItems[] = {
    {kKeep, u"BUTTON", u"Keep", BS_AUTOCHECKBOX, 0, 0, 10, 10},
};
const DIALOG_RESOURCE kDialogs[] = {
    {kDialog, u"Tester", nullptr, 8, 10, 10, kItems, int(sizeof kItems / sizeof kItems[0])},
    {kPageA, u"Page A", nullptr, 8, 10, 10, kPageItems, 1},
    {kPageB, u"Page B", nullptr, 8, 10, 10, kPageItems, 1},
};
const MODULE_RESOURCES kResources = {kDialogs, 3, nullptr, 0};
HINSTANCE const kInstance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00A30000});

// What the dialog was told, read by the test once the program has ended
// or through the controls' state.
std::u16string g_typed;
int g_answer = 0;
std::u16string g_opened;

// Runs on the dialog's own thread. The tests see its effects through the globals and through what
// the front end prints.
INT_PTR TesterProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        SendDlgItemMessageW(dialog, kList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"alpha"));
        SendDlgItemMessageW(dialog, kList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"beta"));
        return TRUE;
    }
    if (message == WM_CLOSE) {
        // Ends with 0 where the Close button ends with IDCANCEL, so a test can tell from the
        // result which way the dialog was closed.
        EndDialog(dialog, 0);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    const int id = LOWORD(wParam), code = HIWORD(wParam);
    if (id == kList && code == CBN_SELCHANGE) {
        // Makes the selection's notification visible: the bar moves only if the front end reports
        // the choice as a user's click would, not if it merely sets the selection.
        SendDlgItemMessageW(dialog, kBar, PBM_SETPOS, 50, 0);
    } else if (id == kName && code == EN_KILLFOCUS) {
        // The text is read when the field loses the focus, so typing into it must end with the
        // focus moving away.
        WCHAR text[64];
        GetDlgItemTextW(dialog, kName, text, 64);
        g_typed = text;
    } else if (id == kAsk && code == BN_CLICKED) {
        // Blocks until the box is answered. The answer is stored before the field's text changes,
        // so a test that has seen the new text printed can read g_answer.
        g_answer = MessageBoxW(dialog, u"Go on?", u"Tester", MB_YESNO);
        SetDlgItemTextW(dialog, kName, g_answer == IDYES ? u"went on" : u"stopped");
    } else if (id == kOpen && code == BN_CLICKED) {
        WCHAR file[MAX_PATH] = {0};
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        // Pairs of label and pattern, closed by an empty string: the literal's own terminator
        // supplies the second null at the end.
        ofn.lpstrFilter = u"Ini\0*.ini\0";
        ofn.lpstrFile = file;
        ofn.nMaxFile = MAX_PATH;
        g_opened = GetOpenFileNameW(&ofn) ? file : u"(cancelled)";
    } else if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
    }
    return TRUE;
}

INT_PTR PageProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

// The dialog runs on program_, the front end reads typed lines from a pseudo-terminal or a pipe
// and prints into out_, and the test thread types with Type and follows the output with Printed.
class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        ui::SetResources(kInstance, &kResources);
        g_typed.clear();
        g_answer = 0;
        g_opened.clear();
        ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    }
    void TearDown() override {
        // The front end is stopped before its descriptors are closed. The thread is joined next,
        // because destroying a std::thread that is still joinable ends the process.
        platform::terminal::Stop();
        if (program_.joinable()) program_.join();
        // A value of -1 marks an end that was never opened, was closed by the test or was handed
        // over, so nothing is closed twice.
        for (int fd : {out_[0], out_[1], master_, slave_, script_[0], script_[1]})
            if (fd >= 0) ::close(fd);
        platform::Reset();
    }

    // The user's terminal: its lines reach the front end as typed.
    void StartTerminal() {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        platform::terminal::StartOn(slave_, out_[1], false);
    }
    void StartScript() {
        ASSERT_EQ(::pipe2(script_, O_CLOEXEC), 0);
        platform::terminal::StartOn(script_[0], out_[1], true);
        script_[0] = -1;  // the front end closes it
    }
    void Type(const std::string& line) {
        const std::string text = line + "\n";
        // Goes to the terminal if one was started and to the script's pipe otherwise, so
        // StartTerminal or StartScript must come first.
        ASSERT_EQ(::write(master_ >= 0 ? master_ : script_[1], text.data(), text.size()), ssize_t(text.size()));
    }
    void RunDialog() {
        // DialogBoxParamW returns only when the dialog ends, hence the separate thread. result_
        // may be read only after joining it.
        program_ = std::thread([this] {
            result_ = DialogBoxParamW(kInstance, MAKEINTRESOURCEW(kDialog), nullptr, &TesterProc, 0);
        });
    }

    // Waits until the output holds `text` after what was taken before (a
    // generous real-time guard only); true when it came.
    bool Printed(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // The search starts after the last match, so text that was seen once can't satisfy a
            // later wait. Calls must follow the order of the output, though anything in between is
            // skipped.
            const size_t at = printed_.find(text, taken_);
            if (at != std::string::npos) {
                taken_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            // Waits at most 100 ms at a time, so the deadline is checked even when nothing is
            // printed. Reads are collected in printed_ because a line may arrive in pieces.
            pollfd p{out_[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(out_[0], buffer, sizeof buffer);
                if (n > 0) printed_.append(buffer, size_t(n));
            }
        }
    }

    int out_[2] = {-1, -1};
    int master_ = -1, slave_ = -1;
    int script_[2] = {-1, -1};
    std::string printed_;
    size_t taken_ = 0;
    std::thread program_;
    INT_PTR result_ = 0;
};

TEST_F(TerminalTest, TheDialogIsPrintedAndTypedChoicesActOnIt) {
    StartTerminal();
    RunDialog();
    ASSERT_TRUE(Printed("== Tester ==   (x closes it)\n"
                        "    Name:\n"
                        "  1 []\n"
                        "    []\n"
                        "       2 alpha\n"
                        "       3 beta\n"
                        "  4 <Ask>\n"
                        "  5 [ ] Keep\n"
                        "    [....................] 0%\n"
                        "  6 <Open>\n"
                        "  7 <Close>\n"))
        << printed_;
    HWND d = ui::FindDialog(kDialog);
    ASSERT_NE(d, nullptr);

    // An entry by its number: picked, and the changed lines printed again.
    Type("3");
    ASSERT_TRUE(Printed("    [beta]\n")) << printed_;
    ASSERT_TRUE(Printed("     > 3 beta\n")) << printed_;
    ASSERT_TRUE(Printed("    [##########..........] 50%\n")) << printed_;
    EXPECT_EQ(ui::ComboSelection(d, kList), 1);

    // A line that matches nothing is answered with a message and dropped, unlike a script's line,
    // which waits.
    Type("bogus");
    ASSERT_TRUE(Printed("  nothing here is called \"bogus\"")) << printed_;

    // Typing into a field, a check box by its name (case aside).
    Type("1=some name");
    ASSERT_TRUE(Printed("  1 [some name]\n")) << printed_;
    // g_typed is set on the dialog's thread once the focus leaves the field, which may be later
    // than the printing.
    EXPECT_TRUE(ui::WaitUntil([] { return g_typed == u"some name"; }));
    Type("KEEP");
    ASSERT_TRUE(Printed("  5 [x] Keep\n")) << printed_;
    EXPECT_TRUE(ui::Checked(d, kKeep));

    // A button by its name: its box is printed and takes a typed answer.
    Type("ask");
    ASSERT_TRUE(Printed("** Tester: Go on?\n    1 <Yes>  2 <No>\n")) << printed_;
    // An answer that is no button of the box leaves it open and lists the choices again.
    Type("maybe");
    ASSERT_TRUE(Printed("  the box takes:  1 <Yes>  2 <No>\n")) << printed_;
    Type("yes");
    ASSERT_TRUE(Printed("  1 [went on]\n")) << printed_;
    EXPECT_EQ(g_answer, IDYES);
    ASSERT_FALSE(sys::MessageBoxes().empty());
    EXPECT_EQ(sys::MessageBoxes().back().answer, IDYES);

    // The open-file dialog takes a typed path.
    Type("Open");
    // The nulls of the filter are shown as bars, so "Ini\0*.ini\0" appears as Ini|*.ini|.
    ASSERT_TRUE(Printed("** Open file (Ini|*.ini|): type its path; an empty line cancels\n")) << printed_;
    Type("\\x.ini");
    EXPECT_TRUE(ui::WaitUntil([] { return g_opened == u"\\x.ini"; }));

    Type("7");
    program_.join();
    EXPECT_EQ(result_, IDCANCEL);
}

TEST_F(TerminalTest, AnEmptyLineTakesTheBoxsFirstButtonAndXClosesTheWindow) {
    StartTerminal();
    RunDialog();
    ASSERT_TRUE(Printed("  7 <Close>\n")) << printed_;
    Type("4");
    ASSERT_TRUE(Printed("** Tester: Go on?\n")) << printed_;
    Type("");
    ASSERT_TRUE(Printed("  1 [went on]\n")) << printed_;
    EXPECT_EQ(g_answer, IDYES);
    Type("Open");
    ASSERT_TRUE(Printed("** Open file")) << printed_;
    Type("");
    EXPECT_TRUE(ui::WaitUntil([] { return g_opened == u"(cancelled)"; }));
    // The close box.
    Type("x");
    program_.join();
    EXPECT_EQ(result_, 0);
}

TEST_F(TerminalTest, AScriptLineWaitsUntilItMatchesAndItsEndAnswersQuietly) {
    StartScript();
    RunDialog();
    // "gamma" is not listed yet: the line waits for it.
    Type("gamma");
    Type("ask");
    Type("2");
    ASSERT_TRUE(Printed("  7 <Close>\n")) << printed_;
    HWND d = ui::FindDialog(kDialog);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ui::ComboSelection(d, kList), CB_ERR);
    EXPECT_EQ(g_answer, 0);
    SendDlgItemMessageW(d, kList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"gamma"));
    ASSERT_TRUE(Printed("> gamma\n")) << printed_;
    // The new entry is appended after alpha and beta, so its index is 2.
    EXPECT_TRUE(ui::WaitUntil([&] { return ui::ComboSelection(d, kList) == 2; }));
    ASSERT_TRUE(Printed("** Tester: Go on?\n")) << printed_;
    // Numbers belong to the window in front: in the box 2 is No, while in the dialog behind it 2
    // is alpha.
    ASSERT_TRUE(Printed("> 2\n")) << printed_;
    EXPECT_TRUE(ui::WaitUntil([] { return g_answer == IDNO; }));
    // At the script's end a box gets the answer that changes nothing.
    ::close(script_[1]);
    script_[1] = -1;
    // The click is left for the dialog's thread to carry out, so this thread is free to wait for
    // the box.
    ui::ClickLater(d, kAsk);
    ASSERT_TRUE(Printed("  (no more answers: No)\n")) << printed_;
    ui::ClickLater(d, IDCANCEL);
    program_.join();
    EXPECT_EQ(result_, IDCANCEL);
}

TEST_F(TerminalTest, ASheetShowsItsPagesWhichAreSwitchedByName) {
    StartTerminal();
    PROPSHEETPAGEW pages[2] = {};
    for (int i = 0; i < 2; ++i) {
        pages[i].dwSize = sizeof(PROPSHEETPAGEW);
        pages[i].hInstance = kInstance;
        pages[i].pszTemplate = MAKEINTRESOURCEW(kPageA + i);
        pages[i].pfnDlgProc = &PageProc;
    }
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof header;
    // With this flag ppsp is read as an array of page structures and not of page handles.
    header.dwFlags = PSH_PROPSHEETPAGE;
    header.pszCaption = u"Sheet";
    header.nPages = 2;
    header.ppsp = pages;
    program_ = std::thread([&] { result_ = PropertySheetW(&header); });
    // The numbering runs through the page tabs first, then the controls of the page in front, then
    // the sheet's own buttons. The brackets mark the current page.
    ASSERT_TRUE(Printed("== Sheet ==   (x closes it)\n  1 (Page A) 2 Page B\n  3 [ ] Keep\n  4 <OK> 5 <Cancel>\n"))
        << printed_;
    Type("page b");
    ASSERT_TRUE(Printed("  1 Page A 2 (Page B)\n")) << printed_;
    Type("3");
    ASSERT_TRUE(Printed("  3 [x] Keep\n")) << printed_;
    Type("OK");
    program_.join();
    // PropertySheetW returns a positive value when the sheet is closed with OK and 0 when it is
    // cancelled.
    EXPECT_EQ(result_, 1);
}

}  // namespace
