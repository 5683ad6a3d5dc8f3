// Hivefill as a program on a board state: silent imports and what a new boot
// finds of them, the help and main dialogs played by the scripted user.
#include <optional>
#include <thread>

#include "hivefill.h"
#include "hivefill_fixture.h"
#include "hivefill_program.h"
#include "platform/boot.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/ui.h"

namespace {

using namespace hivefill_test;
namespace ui = platform::ui;
namespace sys = platform::system;
namespace clk = platform::clock;

// Runs the program on its own thread against a board folder, while the test thread plays the user
// and moves a virtual clock. Start boots the board and launches the thread; the test then clicks,
// types and releases message boxes, and Finish steps the clock until the program ends and hands
// back its exit code. Reboot drops the registry in memory and boots the folder again, which shows
// what was really saved. The text here becomes x.ini, whose two values the silent cases look for
// before and after such a boot.
const char kIni[] = "[HKEY_LOCAL_MACHINE\\Comm\\New]\nName = fresh\nNum = dword:2a\n";

class HivefillProgram : public BoardFixture {
protected:
    void SetUp() override {
        // The base comes first: it resets the platform and makes the folder that the files below
        // go to.
        BoardFixture::SetUp();
        clk::UseVirtualTime();
        // The registry the board boots with; its one value has to outlast the silent imports.
        BoardFile("registry.reg", "[HKEY_LOCAL_MACHINE\\Base]\n\"Keep\"=\"yes\"\n");
        RootFile("x.ini", kIni);
    }
    void TearDown() override {
        // A test that stopped early may leave a box held, and the program would then wait in it
        // while the join waits for the program. The thread has to end before the platform is reset
        // and the folder removed.
        sys::ReleaseMessageBoxes();
        sys::HoldMessageBoxes(false);
        if (program_.joinable()) program_.join();
        BoardFixture::TearDown();
    }
    // Runs the program, moving the clock on while it sleeps.
    int Run(const std::string& line) {
        Start(line);
        return Finish();
    }
    void Start(const std::string& line) {
        done_ = false;
        platform::boot::BoardState state;
        std::string error;
        // The boot is complete before the thread starts, so the program finds the registry loaded.
        ASSERT_TRUE(platform::boot::BringUp(board_, &state, &error)) << error;
        // line is copied, since the thread can outlive the caller's string.
        program_ = std::thread([this, line] {
            result_ = RunHivefillProgram(board_, line);
            // Set after result_, so a true done_ means that the exit code is there.
            done_ = true;
        });
    }
    // Moves the clock to the next deadline once every sleeper waits for it.
    static void Step() {
        const uint64_t now = clk::NowMicroseconds(), next = clk::NextDeadline();
        // Nothing moves without a waiter or a deadline, and next > now keeps the unsigned
        // difference from wrapping round.
        if (clk::TimedWaiters() > 0 && next != UINT64_MAX && next > now) clk::Advance(next - now);
    }
    int Finish() {
        // done_ is read again after each wait, as the program can end without sleeping once more.
        while (!done_)
            if (clk::WaitForTimedWaiters(1, 20)) Step();
        program_.join();
        return result_;
    }
    // The box now open (moving the clock on until it is).
    static sys::MessageBoxRecord NextBox() {
        while (!sys::WaitForOpenMessageBoxes(1, 20)) Step();
        auto box = sys::MessageBoxes().back();
        // Counted before the release. The program may open its next box at once, and then the
        // count of open boxes need not be seen at 0, but the list has grown.
        const size_t shown = sys::MessageBoxes().size();
        sys::ReleaseMessageBoxes();
        EXPECT_TRUE(ui::WaitUntil([&] { return sys::OpenMessageBoxes() == 0 || sys::MessageBoxes().size() > shown; }));
        return box;
    }
    // A new boot of the board state.
    void Reboot() {
        // The reset drops what is in memory, so values found afterwards came from the board's
        // files.
        platform::Reset();
        platform::boot::BootReport report;
        std::string error;
        ASSERT_TRUE(platform::boot::BootFolder(board_, &report, &error)) << error;
    }

    std::thread program_;
    std::atomic<bool> done_{false};
    // No test expects -100, so a run that set no result stands out.
    int result_ = -100;
};

struct SilentCase {
    const char* name;
    const char* line;
    int code;
    bool imported;
    bool kept;   // a new boot finds it
    bool saved;  // registry.saved written
};

// A global, because the case in the table keeps a pointer to its characters. The 300 letters are
// over the 255 bytes a name may have.
const std::string kLongName = "/s /b /f:" + std::string(300, 'n');

class HivefillSilent : public HivefillProgram, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(HivefillSilent, ImportsWithoutAWindowAndFlushesWithB) {
    const SilentCase& c = GetParam();
    EXPECT_EQ(Run(c.line), c.code);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"comm\\new", u"name") == Sz(u"fresh"), c.imported);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"comm\\new", u"num") == Dword(0x2A), c.imported);
    EXPECT_TRUE(sys::MessageBoxes().empty());
    EXPECT_EQ(ui::FindDialog(IDD_HIVEFILL), nullptr);
    Reboot();
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"comm\\new", u"name") == Sz(u"fresh"), c.kept);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"comm\\new", u"num") == Dword(0x2A), c.kept);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"base", u"keep"), Sz(u"yes"));  // the rest of registry.reg stays
    EXPECT_EQ(BoardHas(platform::registry::kSavedFile), c.saved);
}

// Without /b the values are there until the boot and gone after it. With no file, /s /b ends with
// 0 and writes no registry.saved. A missing file or too long a name gives 1, yet registry.saved is
// written, so a failed import does not stop the flush. UpperCase turns the order and case of the
// options round and leaves out the backslash before the name.
INSTANTIATE_TEST_SUITE_P(
    Lines, HivefillSilent,
    ::testing::Values(SilentCase{"Flushed", "/s /f:\\x.ini /b", 0, true, true, true},
                      SilentCase{"UpperCase", "/B /F:x.ini /S", 0, true, true, true},
                      SilentCase{"NotFlushed", "/s /f:\\x.ini", 0, true, false, false},
                      SilentCase{"NoFile", "/s /b", 0, false, false, false},
                      SilentCase{"MissingFile", "/s /f:\\none.ini /b", 1, false, false, true},
                      SilentCase{"NameTooLong", kLongName.c_str(), 1, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HivefillProgram, AFailedWriteEndsWithExitCode1) {
    RootFile("bad.ini", "[HKEY_LOCAL_MACHINE\\a]\nv = dword:q\nw = ok\n");
    // The dword that cannot be read sets the exit code, but w on the line after it is still
    // imported.
    EXPECT_EQ(Run("/s /f:\\bad.ini"), 1);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"a", u"w"), Sz(u"ok"));
}

TEST_F(HivefillProgram, UnknownOptionsShowTheHelpEachThenTheMainDialog) {
    sys::HoldMessageBoxes(true);
    Start("/x /q /f:\\x.ini");
    // /x and /q bring one help dialog each, and the main dialog waits until both are closed. The
    // /f: after them is still taken and shows in its field.
    for (int shown = 0; shown < 2; shown++) {
        HWND help = ui::WaitForDialog(IDD_HIVEFILL_HELP);
        ASSERT_NE(help, nullptr);
        WCHAR caption[64];
        GetWindowTextW(help, caption, 64);
        EXPECT_EQ(std::u16string(caption), u"Registry Tool Help");
        EXPECT_EQ(ui::FindDialog(IDD_HIVEFILL), nullptr);
        ui::ClickLater(help, IDOK);
        // Waits until this window is gone, or the next turn could find the same one again.
        ASSERT_TRUE(ui::WaitUntil([&] { return !IsWindow(help); }));
    }
    HWND main = ui::WaitForDialog(IDD_HIVEFILL);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(ui::ControlText(main, IDC_HIVEFILL_FILE), u"\\x.ini");
    ui::CloseLater(main);
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(sys::MessageBoxes().empty());
}

TEST_F(HivefillProgram, HelpTexts) {
    Start("/h");
    HWND help = ui::WaitForDialog(IDD_HIVEFILL_HELP);
    ASSERT_NE(help, nullptr);
    // The labels come from the dialog at index 1; the check of its id tells when the order of the
    // resources has changed.
    const DIALOG_RESOURCE& t = HivefillResources()->dialogs[1];
    ASSERT_EQ(t.id, IDD_HIVEFILL_HELP);
    std::vector<std::u16string> texts;
    for (int i = 0; i < t.itemCount; i++)
        if (t.items[i].id == IDC_STATIC) texts.push_back(t.items[i].text);
    // Compared letter for letter, doubled and trailing spaces included, so a reworded label has to
    // be changed here as well.
    EXPECT_EQ(texts, (std::vector<std::u16string>{
                         u"Hivefill.exe [/f:filename] [/s]  [/b]",
                         u"f:filename: special the file name which you use to import.",
                         u"s: turn the silence mode on. when during the silence , tool will not show you the GUI. ",
                         u"b: indicate if save the registry after the imported."}));
    ui::ClickLater(help, IDOK);
    HWND main = ui::WaitForDialog(IDD_HIVEFILL);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(ui::ControlText(main, IDC_HIVEFILL_FILE), u"\\registry.ini");  // the default
    ui::CloseLater(main);
    EXPECT_EQ(Finish(), 0);
}

TEST_F(HivefillProgram, OpenImportAndSaveWithTheirBoxes) {
    RootFile("y.ini", "[HKEY_CURRENT_USER\\Y]\nv = hex:0a,0b\n");
    sys::HoldMessageBoxes(true);
    Start("");
    HWND main = ui::WaitForDialog(IDD_HIVEFILL);
    ASSERT_NE(main, nullptr);

    // Open: a path replaces the name; Cancel keeps it.
    ui::ScriptOpenFile({std::u16string(u"\\y.ini"), std::nullopt});
    ui::Click(main, IDC_HIVEFILL_OPEN);
    EXPECT_EQ(ui::ControlText(main, IDC_HIVEFILL_FILE), u"\\y.ini");
    // Takes the second scripted answer, std::nullopt, which stands for Cancel.
    ui::Click(main, IDC_HIVEFILL_OPEN);
    EXPECT_EQ(ui::ControlText(main, IDC_HIVEFILL_FILE), u"\\y.ini");
    ASSERT_EQ(ui::OpenFileRequests().size(), 2u);
    EXPECT_EQ(ui::OpenFileRequests()[0].filter, u"INI Files (*.ini)|*.ini|All Files (*.*)|*.*|");
    // Room for the 256 characters of the field and an ending null.
    EXPECT_EQ(ui::OpenFileRequests()[0].maxFile, 257u);

    // ClickLater and not Click: the import ends in a box that stays open until NextBox releases it
    // from this same thread.
    ui::ClickLater(main, IDC_HIVEFILL_IMPORT);
    EXPECT_EQ(NextBox().text, u"Finish Importing.");
    EXPECT_EQ(Read(HKEY_CURRENT_USER, u"y", u"v"), Bytes(REG_BINARY, {0x0A, 0x0B}));

    ui::Type(main, IDC_HIVEFILL_FILE, u"\\none.ini");
    ui::ClickLater(main, IDC_HIVEFILL_IMPORT);
    EXPECT_EQ(NextBox().text, u"Fail Importing.");

    ui::ClickLater(main, IDC_HIVEFILL_SAVE);
    // The clock is virtual and moves in the steps NextBox takes, so the time can be compared
    // exactly: four roots at 500,000 microseconds each.
    const uint64_t before = clk::NowMicroseconds();
    EXPECT_EQ(NextBox().text, u"Save Registry Successful!");
    EXPECT_EQ(clk::NowMicroseconds() - before, 2000000u);  // 500 ms after each root
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS})
        EXPECT_EQ(platform::registry::Flushes(root), 1);

    // The field takes 256 characters.
    ui::Type(main, IDC_HIVEFILL_FILE, std::u16string(300, u'z'));
    EXPECT_EQ(ui::ControlText(main, IDC_HIVEFILL_FILE).size(), 256u);

    ui::CloseLater(main);
    EXPECT_EQ(Finish(), 0);
    Reboot();
    // The import itself saved nothing for a new boot; the value is found because Save flushed its
    // root.
    EXPECT_EQ(Read(HKEY_CURRENT_USER, u"y", u"v"), Bytes(REG_BINARY, {0x0A, 0x0B}));
}

TEST_F(HivefillProgram, AFailedFlushStopsAtThatRoot) {
    sys::HoldMessageBoxes(true);
    Start("");
    HWND main = ui::WaitForDialog(IDD_HIVEFILL);
    ASSERT_NE(main, nullptr);
    // The 1 lets one flush through, so HKEY_LOCAL_MACHINE is saved and the second root is refused.
    platform::faults::Arm(platform::faults::Point::RegFlush, 1);  // HKEY_CURRENT_USER's
    ui::ClickLater(main, IDC_HIVEFILL_SAVE);
    EXPECT_EQ(NextBox().text, u"Save Registry Failure!");
    EXPECT_EQ(platform::registry::Flushes(HKEY_LOCAL_MACHINE), 1);
    // The refused root counts no flush, and the two after it are not tried.
    EXPECT_EQ(platform::registry::Flushes(HKEY_CURRENT_USER), 0);
    EXPECT_EQ(platform::registry::Flushes(HKEY_CLASSES_ROOT), 0);
    EXPECT_EQ(platform::registry::Flushes(HKEY_USERS), 0);
    ui::CloseLater(main);
    // A failed save is told in its box; the exit code after closing the dialog is still 0.
    EXPECT_EQ(Finish(), 0);
}

TEST_F(HivefillProgram, FailedCreationsAndWritesInTheDialog) {
    RootFile("z.ini", "[HKEY_LOCAL_MACHINE\\Z]\nv = 1\n");
    sys::HoldMessageBoxes(true);
    Start("/f:\\z.ini");
    HWND main = ui::WaitForDialog(IDD_HIVEFILL);
    ASSERT_NE(main, nullptr);
    for (auto point : {platform::faults::Point::RegOpen, platform::faults::Point::RegSet}) {
        // One point is armed in each turn: RegOpen refuses the key itself, RegSet the value in a
        // key that could be opened. The user sees the same box for both.
        platform::faults::Arm(point);
        ui::ClickLater(main, IDC_HIVEFILL_IMPORT);
        EXPECT_EQ(NextBox().text, u"Fail Importing.");
        platform::faults::Disarm(point);
    }
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"z", u"v"), Value{});
    ui::CloseLater(main);
    EXPECT_EQ(Finish(), 0);
}

}  // namespace
