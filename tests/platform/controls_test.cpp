// The tree view, 32-bit progress ranges, window timers on the platform
// clock and _wfopen, as a dialog on its own thread uses them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <commctrl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "platform/ui.h"

namespace {

namespace ui = platform::ui;
namespace clk = platform::clock;

// Dialog 300, built from these tables, gives the tests a tree view (20), a progress bar (21) and
// an OK button. It runs on its own thread while the test thread works on it through window
// handles. Proc gathers what it is told in g_seen, and a test reads that once its call has
// returned or the dialog is idle. Time is virtual, so a timer comes due when the test advances the
// clock. The _wfopen test needs no dialog and works on host files.
const DIALOG_ITEM_RESOURCE kItems[] = {
    {20, WC_TREEVIEWW, u"", 0, 0, 0, 10, 10},
    {21, PROGRESS_CLASSW, u"", 0, 0, 0, 10, 10},
    {IDOK, u"BUTTON", u"OK", 0, 0, 0, 10, 10},
};
const DIALOG_RESOURCE kDialogs[] = {{300, u"Controls", nullptr, 8, 10, 10, kItems, 3}};
const MODULE_RESOURCES kResources = {kDialogs, 1, nullptr, 0};
HINSTANCE const kInstance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00A50000});

// Filled by Proc on the dialog's thread and read by the test's thread without a lock, so read it
// after a synchronous call or after WaitIdle.
struct Seen {
    std::vector<UINT_PTR> timers;
    std::vector<std::pair<UINT, LPARAM>> selections;  // action, new item's data
};
Seen g_seen;

INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            g_seen.timers.push_back(wParam);
            return TRUE;
        case WM_NOTIFY: {
            const auto* n = reinterpret_cast<const NMTREEVIEWW*>(lParam);
            // The header is checked before itemNew is read, because other notifications arrive
            // through the same case and need not carry an NMTREEVIEWW.
            if (n->hdr.code == TVN_SELCHANGEDW && n->hdr.idFrom == 20)
                g_seen.selections.push_back({n->action, n->itemNew.lParam});
            return TRUE;
        }
        case WM_COMMAND:
            // Ending the dialog lets DialogBoxParamW return, and with it the thread that TearDown
            // joins.
            if (LOWORD(wParam) == IDOK) EndDialog(dialog, 1);
            return TRUE;
        default:
            return FALSE;
    }
}

class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        clk::UseVirtualTime();
        ui::SetResources(kInstance, &kResources);
        g_seen = {};
        // DialogBoxParamW blocks until EndDialog, hence the separate thread. The resources, the
        // virtual clock and the emptied g_seen have to be in place before it starts.
        program_ = std::thread([] { DialogBoxParamW(kInstance, MAKEINTRESOURCEW(300), nullptr, &Proc, 0); });
        dialog_ = ui::WaitForDialog(300);
        ASSERT_NE(dialog_, nullptr);
        tree_ = GetDlgItem(dialog_, 20);
    }
    void TearDown() override {
        // The click must come before the join, which would otherwise wait for a dialog nobody
        // closes. gtest runs TearDown even when SetUp stopped at its assertion, so the handle may
        // be null here.
        if (dialog_ != nullptr) ui::ClickLater(dialog_, IDOK);
        program_.join();
        platform::Reset();
    }
    HTREEITEM Insert(HTREEITEM parent, const char16_t* text, UINT state, LPARAM data, HTREEITEM after = TVI_LAST) {
        TVINSERTSTRUCTW in{};
        in.hParent = parent;
        in.hInsertAfter = after;
        in.item.mask = TVIF_TEXT | TVIF_STATE | TVIF_PARAM;
        in.item.pszText = const_cast<char16_t*>(text);
        in.item.state = state;
        // With the mask equal to the value, the bits given are set and the rest are left alone.
        in.item.stateMask = state;
        in.item.lParam = data;
        return TreeView_InsertItem(tree_, &in);
    }
    std::thread program_;
    HWND dialog_ = nullptr;
    HWND tree_ = nullptr;
};

TEST_F(Controls, TreeItemsKeepOrderTextStateAndData) {
    HTREEITEM a = Insert(TVI_ROOT, u"a", 0, 1);
    HTREEITEM c = Insert(TVI_ROOT, u"c", TVIS_BOLD, 3);
    // c is already the last root here, so going in after a puts b between them. With TVI_FIRST
    // below, the roots end up as first, a, b, c.
    HTREEITEM b = Insert(TVI_ROOT, u"b", 0, 2, a);  // after a
    HTREEITEM a1 = Insert(a, u"a1", TVIS_SELECTED, 11);
    HTREEITEM first = Insert(TVI_ROOT, u"first", 0, 0, TVI_FIRST);
    EXPECT_EQ(TreeView_GetRoot(tree_), first);
    EXPECT_EQ(TreeView_GetNextSibling(tree_, first), a);
    EXPECT_EQ(TreeView_GetNextSibling(tree_, a), b);
    EXPECT_EQ(TreeView_GetNextSibling(tree_, b), c);
    EXPECT_EQ(TreeView_GetNextSibling(tree_, c), nullptr);
    EXPECT_EQ(TreeView_GetChild(tree_, a), a1);
    EXPECT_EQ(TreeView_GetChild(tree_, b), nullptr);
    // Inserting an item selected selects it, without a notification.
    EXPECT_EQ(TreeView_GetSelection(tree_), a1);
    EXPECT_TRUE(g_seen.selections.empty());
    // A parent handle that no insert returned is refused, and the five lines counted further down
    // show that nothing was added.
    EXPECT_EQ(Insert(reinterpret_cast<HTREEITEM>(uintptr_t{0x12345}), u"orphan", 0, 0), nullptr);

    TVITEMW set{};
    set.mask = TVIF_HANDLE | TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    set.hItem = c;
    set.pszText = const_cast<char16_t*>(u"c, renamed");
    set.lParam = 33;
    set.state = 0;
    // State 0 under this mask clears the bold that c was inserted with.
    set.stateMask = TVIS_BOLD;
    EXPECT_TRUE(TreeView_SetItem(tree_, &set));
    WCHAR text[4];
    TVITEMW get{};
    get.mask = TVIF_HANDLE | TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    get.hItem = c;
    get.pszText = text;
    // The limit counts the terminator, so 4 leaves room for three characters: "c", the comma and
    // the space.
    get.cchTextMax = 4;  // cut to fit, terminated
    get.stateMask = ~0u;
    EXPECT_TRUE(TreeView_GetItem(tree_, &get));
    EXPECT_EQ(std::u16string(text), u"c, ");
    EXPECT_EQ(get.lParam, 33);
    EXPECT_EQ(get.state, 0u);

    // The lines come parent before child: first, a, a1, b, c. So index 2 is a1 at depth 1 and
    // index 4 is the renamed c.
    const auto lines = ui::TreeItems(dialog_, 20);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].text, u"a");
    EXPECT_EQ(lines[2].text, u"a1");
    EXPECT_EQ(lines[2].depth, 1);
    EXPECT_EQ(lines[2].state, UINT(TVIS_SELECTED));
    EXPECT_EQ(lines[4].text, u"c, renamed");

    EXPECT_TRUE(TreeView_DeleteAllItems(tree_));
    EXPECT_EQ(TreeView_GetRoot(tree_), nullptr);
    EXPECT_EQ(TreeView_GetSelection(tree_), nullptr);
    EXPECT_EQ(TreeView_GetCount(tree_), 0u);
}

TEST_F(Controls, SelectingTellsTheDialogOnceWithTheNewItem) {
    HTREEITEM a = Insert(TVI_ROOT, u"a", 0, 1);
    HTREEITEM b = Insert(TVI_ROOT, u"b", 0, 2);
    EXPECT_TRUE(TreeView_SelectItem(tree_, a));
    EXPECT_TRUE(TreeView_SelectItem(tree_, a));  // no change: no word
    ui::SelectTreeItem(dialog_, 20, b);
    // Three selections give two notices: the repeated one is silent, and the cause tells a
    // selection made by the program from one made as a user would. The second number is the item's
    // own data.
    const std::vector<std::pair<UINT, LPARAM>> want = {{TVC_UNKNOWN, 1}, {TVC_BYMOUSE, 2}};
    EXPECT_EQ(g_seen.selections, want);
    TVITEMW get{};
    get.mask = TVIF_HANDLE | TVIF_STATE;
    get.hItem = a;
    get.stateMask = TVIS_SELECTED;
    TreeView_GetItem(tree_, &get);
    EXPECT_EQ(get.state, 0u);  // one selected item at most
    EXPECT_EQ(TreeView_GetSelection(tree_), b);
}

TEST_F(Controls, ProgressRangesAreThirtyTwoBitsAndReadBack) {
    SendMessageW(GetDlgItem(dialog_, 21), PBM_SETRANGE32, WPARAM(-200), -10);
    PBRANGE range{};
    // TRUE asks for the low limit as the return value and FALSE for the high one; the PBRANGE gets
    // both either way. The cast to int brings the negative number back.
    EXPECT_EQ(int(SendMessageW(GetDlgItem(dialog_, 21), PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range))), -200);
    EXPECT_EQ(range.iLow, -200);
    EXPECT_EQ(range.iHigh, -10);
    EXPECT_EQ(int(SendMessageW(GetDlgItem(dialog_, 21), PBM_GETRANGE, FALSE, 0)), -10);
    SendMessageW(GetDlgItem(dialog_, 21), PBM_SETPOS, WPARAM(-300), 0);
    // -300 lies below the range, so the position stops at the low limit.
    EXPECT_EQ(ui::ProgressPosition(dialog_, 21), -200);
    SendMessageW(GetDlgItem(dialog_, 21), PBM_SETRANGE32, 0, 100000);
    SendMessageW(GetDlgItem(dialog_, 21), PBM_SETPOS, 70000, 0);
    // 70000 does not fit in 16 bits; cut to them it would read 4464.
    EXPECT_EQ(ui::ProgressPosition(dialog_, 21), 70000);
}

TEST_F(Controls, TimersTickOnThePlatformClockOneQueuedAtATime) {
    ASSERT_EQ(SetTimer(dialog_, 7, 2000, nullptr), 7u);
    ASSERT_TRUE(ui::WaitIdle(dialog_));
    // SetTimer counts milliseconds and the clock microseconds: 1999000 is one millisecond short of
    // the 2000 asked for, and the next 1000 completes it.
    clk::Advance(1999000);
    ASSERT_TRUE(ui::WaitIdle(dialog_));
    EXPECT_TRUE(g_seen.timers.empty());
    clk::Advance(1000);
    ASSERT_TRUE(ui::WaitIdle(dialog_));
    EXPECT_EQ(g_seen.timers, std::vector<UINT_PTR>{7});
    // Ticks missed while the thread did not look come as one.
    clk::Advance(10000000);
    ASSERT_TRUE(ui::WaitIdle(dialog_));
    // Ten seconds hold five periods, yet the count goes from 1 to 2 only.
    EXPECT_EQ(g_seen.timers.size(), 2u);
    EXPECT_EQ(ui::Timers(dialog_), (std::vector<std::pair<UINT_PTR, UINT>>{{7, 2000}}));
    EXPECT_TRUE(KillTimer(dialog_, 7));
    EXPECT_FALSE(KillTimer(dialog_, 7));
    // Two more periods pass after the kill, and the count stays at 2.
    clk::Advance(4000000);
    ASSERT_TRUE(ui::WaitIdle(dialog_));
    EXPECT_EQ(g_seen.timers.size(), 2u);
    EXPECT_EQ(SetTimer(nullptr, 1, 10, nullptr), 0u);
}

TEST(Wfopen, ANonAsciiPathOpensItsOwnFile) {
    platform::Reset();
    // The process id keeps the directories of runs going on at the same time apart.
    const auto root = std::filesystem::temp_directory_path() / ("wfopen_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    platform::storage::SetHostRoot(root.string());
    // The name is U+00E4 in UTF-8. The stream is a temporary, so the file is written and closed by
    // the end of the statement, before _wfopen looks for it.
    std::ofstream(root / "\xC3\xA4rger.bin") << "own";
    std::ofstream(root / "\xE4rger.bin") << "other";  // what the low bytes would name
    FILE* f = _wfopen(u"\\\u00E4rger.bin", u"rb");
    ASSERT_NE(f, nullptr);
    char text[8] = {};
    // The file holds three bytes and no terminator; the zeroed buffer supplies it for the string
    // comparison.
    EXPECT_EQ(fread(text, 1, sizeof text, f), 3u);
    fclose(f);
    EXPECT_STREQ(text, "own");
    EXPECT_EQ(_wfopen(u"\\missing.bin", u"rb"), nullptr);
    std::filesystem::remove_all(root);
    platform::Reset();
}

}  // namespace
