// Zov_Tools played by the scripted user: its start-up and exit codes, the
// board library's entries, both pages of its sheet, and what a new boot of
// the board state finds after Store and Erase.
#include <commctrl.h>

#include <atomic>
#include <thread>

#include "hivefill_fixture.h"
#include "platform/boot.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/hwsvc.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "support/fault_loop.h"
#include "zovtools.h"
#include "zovtools_program.h"

namespace {

using namespace hivefill_test;
namespace ui = platform::ui;
namespace sys = platform::system;
namespace clk = platform::clock;
namespace hw = platform::hwsvc;

// The sheet is looked up by this caption, and the same text is the caption of the "OK pressed"
// box.
const std::u16string kSheet = u"Zov Tools";
// One value serves both SetResources and ZovToolsMain, which have to agree on it for the dialogs
// to be found.
const HINSTANCE kInstance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00A30000});

// A copy of a shown message box with a member-wise ==, so that whole lists can be compared, order
// included.
struct Box {
    std::u16string text;
    std::u16string caption;
    UINT type;
    bool operator==(const Box&) const = default;
};

std::vector<Box> Boxes() {
    std::vector<Box> boxes;
    for (const auto& b : sys::MessageBoxes()) boxes.push_back({b.text, b.caption, b.type});
    return boxes;
}

// The program runs on program_ while the test's own thread plays the user. Start brings the sheet
// up, the test clicks, and Finish waits for the end and hands back the exit code. Finish presses
// nothing itself: the test must first have done something that ends the program.
class ZovTools : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        clk::UseVirtualTime();
        ui::SetResources(kInstance, ZovToolsResources());
        hw::Install();
    }
    void TearDown() override {
        // Still joinable means the test stopped before Finish. The sheet is cancelled and the
        // thread joined, because destroying a joinable std::thread ends the whole test process.
        if (program_.joinable()) {
            if (sheet_ != nullptr) ui::PressSheetLater(sheet_, IDCANCEL);
            program_.join();
        }
        platform::Reset();
    }
    // The program on its own thread; the sheet once it is up.
    HWND Start() {
        // Cleared before the thread exists, so that a wait on done_ can't see the end of an
        // earlier run.
        done_ = false;
        // With this set, a board reset ends the run, and the reset tests find kBoardResetStatus as
        // its result.
        sys::SetResetEndsProgram(true);
        program_ = std::thread([this] {
            // result_ is stored before done_ is set, so whoever has seen done_ can read the
            // finished result.
            result_ = sys::RunProgram([] { return ZovToolsMain(kInstance); });
            done_ = true;
        });
        sheet_ = ui::WaitForSheet(kSheet);
        return sheet_;
    }
    int Finish() {
        // An EXPECT, since the fatal ASSERT macros can't be used in a function that returns a
        // value.
        EXPECT_TRUE(ui::WaitUntil([&] { return done_.load(); }));
        program_.join();
        sheet_ = nullptr;
        return result_;
    }
    // The switch has to come first: the second page has no window until it is shown, and SheetPage
    // would give null for it.
    HWND Page(int index) {
        ui::SwitchPage(sheet_, index);
        return ui::SheetPage(sheet_, index);
    }

    std::thread program_;
    // Atomic because the program's thread sets it while the test's thread polls it. result_ can
    // stay a plain int, as it is read only after the join.
    std::atomic<bool> done_{false};
    HWND sheet_ = nullptr;
    int result_ = -100;
};

LRESULT PlainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

// A window of the program's own class and title stands in for a running first instance. The call
// is made on the test's thread, without Start, because no sheet is expected and the program should
// return by itself with 0.
TEST_F(ZovTools, ASecondInstanceEndsAtOnce) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = u"Zov_Tools";
    ASSERT_NE(RegisterClassW(&wc), 0);
    HWND first = CreateWindowExW(0, u"Zov_Tools", u"Zov_Tools", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sys::RunProgram([] { return ZovToolsMain(kInstance); }), 0);
    EXPECT_EQ(platform::modules::LoadCount(u"hwsvc_app.dll"), 0);
    EXPECT_TRUE(sys::MessageBoxes().empty());
    DestroyWindow(first);
}

// Each window creation refused in turn, once and from then on: without its
// own window (the first) it ends with 16 before it loads the board library;
// a refused sheet ends it as a cancelled one. Every run frees the class, so
// the next one starts.
TEST_F(ZovTools, WithoutItsWindowItEndsWith16) {
    // The body is one complete run of the program, and the loop repeats it with a different window
    // creation refused. The check then looks at the exit code and at what the run left.
    support::FaultLoop loop;
    loop.point = platform::faults::Point::WindowCreate;
    loop.prep = [] { sys::ClearMessageBoxes(); };
    loop.body = [&] {
        done_ = false;
        sys::SetResetEndsProgram(true);
        // Assigning to program_ is allowed only because the body joined the previous run's thread;
        // assigning over a joinable thread ends the process.
        program_ = std::thread([this] {
            result_ = sys::RunProgram([] { return ZovToolsMain(kInstance); });
            done_ = true;
        });
        HWND sheet = nullptr;
        // A refused creation may mean that the sheet never comes, so this waits for either
        // outcome. WaitForSheet gets a timeout of 0 to look just once per poll, and done_ is
        // looked at each time too.
        EXPECT_TRUE(ui::WaitUntil([&] { return done_.load() || (sheet = ui::WaitForSheet(kSheet, 0)) != nullptr; }));
        if (sheet != nullptr) ui::PressSheetLater(sheet, IDCANCEL);
        EXPECT_TRUE(ui::WaitUntil([&] { return done_.load(); }));
        program_.join();
        // Only kZovToolsEnded counts as success for the loop. A run with the sheet refused also
        // returns it, so the check below must not take a true result to mean that nothing was
        // refused.
        return result_ == kZovToolsEnded;
    };
    loop.check = [&](const support::FaultRun& run) {
        // run.n is the number of the creation refused, and refusals tells whether a refusal took
        // place at all. Only a real refusal of creation 1, the main window, gives
        // kZovToolsNoWindow; other runs end like a cancelled sheet.
        if (run.refusals > 0 && run.n == 1) {
            EXPECT_EQ(result_, kZovToolsNoWindow);
            EXPECT_EQ(platform::modules::LoadCount(u"hwsvc_app.dll"), 0);
        } else {
            EXPECT_EQ(result_, kZovToolsEnded);
        }
        EXPECT_TRUE(sys::MessageBoxes().empty());
        // Neither kind of ending may leave the main window, or the next pass would take it for a
        // running first instance and end at once.
        EXPECT_EQ(FindWindowW(u"Zov_Tools", nullptr), nullptr);
    };
    for (support::FaultKind kind : support::kFaultKinds) {
        loop.kind = kind;
        const support::FaultLoopResult result = support::RunFaultLoop(loop);
        EXPECT_TRUE(result.Clean()) << result;
        // At least one creation must have been refused, otherwise the loop would pass without
        // having tested a thing.
        EXPECT_GT(result.refused, 0u) << result;
    }
}

// A library that can't be opened gives this box and then kCouldNotLoad. One that opens but lacks
// an entry gives kCouldNotLoad alone.
const Box kCouldNotOpen{u"Could not open hwsvc_app.dll", u"Error", MB_OK};
const Box kCouldNotLoad{u"Could not load hwsvc_app.dll or one of its components!", u"Error",
                        MB_OK | MB_ICONEXCLAMATION};

struct MissingCase {
    const char* name;
    const char* entry;  // null: the whole library
    std::vector<Box> boxes;
};

class ZovToolsMissing : public ZovTools, public ::testing::WithParamInterface<MissingCase> {};

// Each entry is made absent by itself, so the program must check every one of those listed before
// it shows the sheet. As no sheet comes up, it runs directly on the test's thread.
TEST_P(ZovToolsMissing, ShowsItsMessagesAndEndsWith18) {
    const MissingCase& c = GetParam();
    if (c.entry == nullptr)
        platform::modules::SetAbsent(u"hwsvc_app.dll", true);
    else
        platform::modules::SetExportAbsent(u"hwsvc_app.dll", c.entry, true);
    EXPECT_EQ(sys::RunProgram([] { return ZovToolsMain(kInstance); }), kZovToolsEnded);
    EXPECT_EQ(Boxes(), c.boxes);
    // In the cases with one missing entry the library does open, so a count of 0 here means that
    // it was freed again on the way out.
    EXPECT_EQ(platform::modules::LoadCount(u"hwsvc_app.dll"), 0);
    EXPECT_EQ(FindWindowW(u"Zov_Tools", nullptr), nullptr);
    EXPECT_EQ(hw::RegistryWrites() + hw::RegistryErases(), 0);
    EXPECT_TRUE(hw::ImageIdModes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ZovToolsMissing,
    ::testing::Values(MissingCase{"Library", nullptr, {kCouldNotOpen, kCouldNotLoad}},
                      MissingCase{"WriteRegistry", "WriteRegistry", {kCouldNotLoad}},
                      MissingCase{"ErasePersistantRegistry", "ErasePersistantRegistry", {kCouldNotLoad}},
                      MissingCase{"SoftReset", "SoftReset", {kCouldNotLoad}},
                      MissingCase{"ResetAfter_us", "ResetAfter_us", {kCouldNotLoad}},
                      MissingCase{"GetImageId", "GetImageId", {kCouldNotLoad}},
                      MissingCase{"GetDeviceID", "GetDeviceID", {kCouldNotLoad}},
                      MissingCase{"GsmIgnition", "GsmIgnition", {kCouldNotLoad}}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts of a template's items, in order.
std::vector<std::u16string> Texts(int id) {
    // Reads the resource tables themselves and not the windows, so it gives the texts as they are
    // before the program changes them. An id that no dialog has gives an empty list.
    const MODULE_RESOURCES* r = ZovToolsResources();
    std::vector<std::u16string> texts;
    for (int d = 0; d < r->dialogCount; d++)
        if (r->dialogs[d].id == id)
            for (int i = 0; i < r->dialogs[d].itemCount; i++) texts.push_back(r->dialogs[d].items[i].text);
    return texts;
}

TEST_F(ZovTools, TheSheetItsPagesAndTheirControls) {
    ASSERT_NE(Start(), nullptr);
    EXPECT_EQ(ui::SheetPageCount(sheet_), 2);
    EXPECT_EQ(ui::SheetCurrentPage(sheet_), 0);
    EXPECT_NE(FindWindowW(u"Zov_Tools", u"Zov_Tools"), nullptr);  // the hidden main window
    EXPECT_EQ(platform::modules::LoadCount(u"hwsvc_app.dll"), 1);

    HWND registry = ui::SheetPage(sheet_, 0);
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(ui::FindDialog(IDD_ZOVTOOLS_REGISTRY), registry);
    EXPECT_EQ(ui::SheetPage(sheet_, 1), nullptr);  // made when first shown
    EXPECT_EQ(Texts(IDD_ZOVTOOLS_REGISTRY),
              (std::vector<std::u16string>{u"Permanent Registry", u"&Store", u"&Erase",
                                           u"Erasing the permanent registry", u"will restore default settings!",
                                           u"Be careful ! System will reboot !", u"Soft &Reset", u"&Watchdog",
                                           u"Timeout (sec):", u"", u"Clean Reset"}));
    // The reset cases choose by index into this list: 4 is "10" and 5 is "30".
    EXPECT_EQ(ui::ComboItems(registry, IDC_ZOVTOOLS_TIMEOUT),
              (std::vector<std::u16string>{u"1", u"2", u"3", u"5", u"10", u"30"}));
    EXPECT_EQ(ui::ComboSelection(registry, IDC_ZOVTOOLS_TIMEOUT), 3);  // "5"
    EXPECT_FALSE(ui::Checked(registry, IDC_ZOVTOOLS_CLEAN));
    // A dialog procedure answers WM_CTLCOLORDLG with the brush for its background, so sending the
    // message shows which brush the page would be painted with.
    EXPECT_EQ(HBRUSH(SendMessageW(registry, WM_CTLCOLORDLG, 0, 0)), GetSysColorBrush(1));

    HWND ids = Page(1);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ui::FindDialog(IDD_ZOVTOOLS_IDS), ids);
    EXPECT_EQ(Texts(IDD_ZOVTOOLS_IDS),
              (std::vector<std::u16string>{u"#105", u"DEMO", u"HWSVC_APP.DLL", u"Device ID", u"searching....",
                                           u"Microsoft style", u"&Update", u"Image ID", u"searching..."}));
    EXPECT_FALSE(ui::Checked(ids, IDC_ZOVTOOLS_MSSTYLE));
    EXPECT_EQ(HBRUSH(SendMessageW(ids, WM_CTLCOLORDLG, 0, 0)), GetSysColorBrush(1));
    // Nothing found by default.
    EXPECT_EQ(ui::ControlText(ids, IDC_ZOVTOOLS_DEVICEID), u"Not found");
    EXPECT_EQ(ui::ControlText(ids, IDC_ZOVTOOLS_IMAGEID), u"Not found");

    ui::PressSheetLater(sheet_, IDOK);
    EXPECT_EQ(Finish(), kZovToolsEnded);
    EXPECT_EQ(platform::modules::LoadCount(u"hwsvc_app.dll"), 0);
    EXPECT_EQ(FindWindowW(u"Zov_Tools", nullptr), nullptr);
}

// okPressed follows idsShown and not the button: the box is expected for OK and Cancel alike once
// the second page has been shown, and for neither if it has not.
struct CloseCase {
    const char* name;
    bool idsShown;
    int button;
    bool okPressed;
};

class ZovToolsClose : public ZovTools, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ZovToolsClose, OkAndCancelEndTheSheetWith18) {
    const CloseCase& c = GetParam();
    ASSERT_NE(Start(), nullptr);
    if (c.idsShown) {
        ASSERT_NE(Page(1), nullptr);
        // Drops whatever was shown while the page was made, so that only boxes from closing the
        // sheet are compared.
        sys::ClearMessageBoxes();
    }
    ui::PressSheetLater(sheet_, c.button);
    EXPECT_EQ(Finish(), kZovToolsEnded);
    const std::vector<Box> okPressed = {{u"OK pressed", u"Zov Tools", MB_OK}};
    EXPECT_EQ(Boxes(), c.okPressed ? okPressed : std::vector<Box>{});
    EXPECT_TRUE(hw::Resets().empty());
}

INSTANTIATE_TEST_SUITE_P(Buttons, ZovToolsClose,
                         ::testing::Values(CloseCase{"Ok", true, IDOK, true}, CloseCase{"Cancel", true, IDCANCEL, true},
                                           CloseCase{"OkFirstPageOnly", false, IDOK, false},
                                           CloseCase{"CancelFirstPageOnly", false, IDCANCEL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reset member is what the board library must receive: the delay in microseconds and the cold
// flag, which is 1 when Clean Reset is ticked.
struct ResetCase {
    const char* name;
    int pick;  // combo entry chosen first; -2: none
    bool clean;
    int button;
    hw::ResetRequest reset;
};

class ZovToolsReset : public ZovTools, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ZovToolsReset, ResetsWithTheTimeoutAndFlag) {
    const ResetCase& c = GetParam();
    ASSERT_NE(Start(), nullptr);
    HWND page = ui::SheetPage(sheet_, 0);
    // The marker for "leave the default" is -2 because -1 is itself a choice: it clears the
    // combo's selection.
    if (c.pick != -2) ui::Pick(page, IDC_ZOVTOOLS_TIMEOUT, c.pick);
    if (c.clean) ui::Tick(page, IDC_ZOVTOOLS_CLEAN, true);
    // This click leads to the reset that ends the program, hence ClickLater; the Update click in
    // the id tests returns to a sheet that is still up.
    ui::ClickLater(page, c.button);
    EXPECT_EQ(UINT(Finish()), sys::kBoardResetStatus);  // the reset ends the run
    ASSERT_EQ(hw::Resets().size(), 1u);
    EXPECT_EQ(hw::Resets()[0].microseconds, c.reset.microseconds);
    EXPECT_EQ(hw::Resets()[0].cold, c.reset.cold);
}

// The watchdog delay is the chosen text in seconds times 1000000: entry 4 is "10" and gives
// 10000000, and the untouched default "5" gives 5000000. With no selection the delay is one
// second. Soft Reset ignores the combo: SoftResetClean picks "2" and still expects 0, with only
// the tick passed on.
INSTANTIATE_TEST_SUITE_P(
    Buttons, ZovToolsReset,
    ::testing::Values(ResetCase{"WatchdogDefault", -2, false, IDC_ZOVTOOLS_WATCHDOG, {5000000, 0}},
                      ResetCase{"Watchdog10", 4, false, IDC_ZOVTOOLS_WATCHDOG, {10000000, 0}},
                      ResetCase{"Watchdog30Clean", 5, true, IDC_ZOVTOOLS_WATCHDOG, {30000000, 1}},
                      ResetCase{"Watchdog1", 0, false, IDC_ZOVTOOLS_WATCHDOG, {1000000, 0}},
                      ResetCase{"Watchdog3", 2, false, IDC_ZOVTOOLS_WATCHDOG, {3000000, 0}},
                      ResetCase{"WatchdogNoSelection", -1, false, IDC_ZOVTOOLS_WATCHDOG, {1000000, 0}},
                      ResetCase{"SoftReset", -2, false, IDC_ZOVTOOLS_SOFTRESET, {0, 0}},
                      ResetCase{"SoftResetClean", 1, true, IDC_ZOVTOOLS_SOFTRESET, {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The flag must come from the box's state at the time of the reset; a tick that was taken back
// must not stick.
TEST_F(ZovTools, CleanResetFollowsItsTick) {
    ASSERT_NE(Start(), nullptr);
    HWND page = ui::SheetPage(sheet_, 0);
    ui::Tick(page, IDC_ZOVTOOLS_CLEAN, true);
    ui::Tick(page, IDC_ZOVTOOLS_CLEAN, false);
    ui::ClickLater(page, IDC_ZOVTOOLS_SOFTRESET);
    EXPECT_EQ(UINT(Finish()), sys::kBoardResetStatus);
    ASSERT_EQ(hw::Resets().size(), 1u);
    EXPECT_EQ(hw::Resets()[0].cold, 0u);
}

// The first result group scripts GetImageId, the second GetDeviceID. For the image, a positive
// result means found, 0 means not found, and -1 and -2 are the two mutex failures. For the device,
// 1 is found and 0 is not.
struct IdCase {
    const char* name;
    bool raw;  // "Microsoft style" ticked before Update
    int imageResult;
    std::vector<uint8_t> rawId, record;
    int deviceResult;
    std::vector<uint8_t> deviceId;
    std::u16string imageText, deviceText;
    std::vector<Box> boxes;
};

// Builds the 36-byte record that GetImageId fills in. The four values go in as little-endian
// 32-bit numbers at offsets 20, 24, 28 and 32, ending exactly at byte 36. For ph = 0x12345678,
// bytes 20 to 23 are 78 56 34 12.
std::vector<uint8_t> Record(uint32_t ph, uint32_t pl, uint32_t fh, uint32_t fl) {
    // The first 20 bytes keep the filler 0xEE, so a text built from a wrong offset would not match
    // the expected one.
    std::vector<uint8_t> r(36, 0xEE);
    const uint32_t v[] = {ph, pl, fh, fl};
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++) r[size_t(20 + 4 * i + b)] = uint8_t(v[i] >> (8 * b));
    return r;
}

// Takes a std::string so that a zero byte inside the id survives, given a length as in
// std::string("AB\0CD", 5).
std::vector<uint8_t> Ascii(const std::string& s) { return {s.begin(), s.end()}; }

// Every byte is two lower-case hex digits followed by a space, including the last, so the trailing
// space is part of the expected text.
const std::u16string kRaw05 = u"Device ID: 05 ff 00 00 00 00 00 00 00 00 00 00 00 00 00 a0 ";

class ZovToolsIds : public ZovTools, public ::testing::WithParamInterface<IdCase> {};

TEST_P(ZovToolsIds, UpdateShowsTheIdTexts) {
    const IdCase& c = GetParam();
    ASSERT_NE(Start(), nullptr);
    // Scripted before the page is first shown, because showing it already asks for the ids once.
    // The Update click then asks a second time.
    hw::SetImageId(c.imageResult, c.rawId, c.record);
    hw::SetDeviceId(c.deviceResult, c.deviceId);
    HWND page = Page(1);
    ASSERT_NE(page, nullptr);
    // The first query runs unticked, and a mutex failure may show its box there. Without this,
    // RawMutexFailed could not expect an empty list.
    sys::ClearMessageBoxes();
    if (c.raw) ui::Tick(page, IDC_ZOVTOOLS_MSSTYLE, true);
    ui::Click(page, IDC_ZOVTOOLS_UPDATE);
    // Mind the pairing: the text made from GetImageId is expected in the control
    // IDC_ZOVTOOLS_DEVICEID, and the one from GetDeviceID in IDC_ZOVTOOLS_IMAGEID.
    EXPECT_EQ(ui::ControlText(page, IDC_ZOVTOOLS_DEVICEID), c.imageText);
    EXPECT_EQ(ui::ControlText(page, IDC_ZOVTOOLS_IMAGEID), c.deviceText);
    EXPECT_EQ(Boxes(), c.boxes);
    // Two queries: mode 1 when the page was shown, then the one from Update, which is mode 0 if
    // "Microsoft style" is ticked and 1 if not.
    EXPECT_EQ(hw::ImageIdModes(), (std::vector<uint32_t>{1, c.raw ? 0u : 1u}));
    // The record handed over: its size, then zeros.
    std::vector<uint8_t> given(36, 0);
    given[0] = 36;
    EXPECT_EQ(hw::ImageIdRecordGiven(), given);
}

// Boxes are compared whole, so the three spaces in the text and the caption "OK" both count.
const Box kCreateFailed{u"Create   Flash Mutex failed", u"OK", MB_OK};
const Box kWaitFailed{u"Wait For Flash Mutex failed", u"OK", MB_OK};

// The structured texts are unpadded hex: Record(1, 0x20, 0xA, 0) shows as "1.20" and "a.0". Mutex
// failures give a box only in that mode; the raw one just shows "Not found". A device id ends at
// its first zero or, lacking one, after all its 64 bytes. An empty id that was found shows as
// empty text, not as "Not found".
INSTANTIATE_TEST_SUITE_P(
    Results, ZovToolsIds,
    ::testing::Values(
        IdCase{"Structured", false, 1, {}, Record(1, 0x20, 0xA, 0), 1, Ascii("ZOV-0042"),
               u"Preset ID:   1.20\nPlatform ID: a.0", u"ZOV-0042", {}},
        IdCase{"StructuredLarge", false, 7, {}, Record(0xFFFFFFFF, 0x12345678, 0xABCDEF, 0x10), 1, Ascii("x"),
               u"Preset ID:   ffffffff.12345678\nPlatform ID: abcdef.10", u"x", {}},
        IdCase{"Raw", true, 1, {5, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0}, {}, 0, {}, kRaw05,
               u"Not found", {}},
        IdCase{"NotFound", false, 0, {}, Record(1, 2, 3, 4), 0, Ascii("id"), u"Not found", u"Not found", {}},
        IdCase{"CreateMutexFailed", false, -1, {}, Record(1, 2, 3, 4), 1, Ascii("id"), u"Not found", u"id",
               {kCreateFailed}},
        IdCase{"WaitMutexFailed", false, -2, {}, Record(1, 2, 3, 4), 1, Ascii("id"), u"Not found", u"id",
               {kWaitFailed}},
        IdCase{"RawMutexFailed", true, -2, {1, 2, 3}, {}, 1, Ascii("id"), u"Not found", u"id", {}},
        IdCase{"DeviceIdWithoutZero", false, 0, {}, {}, 1, Ascii(std::string(64, 'Q')), u"Not found",
               std::u16string(64, u'Q'), {}},
        IdCase{"DeviceIdToItsFirstZero", false, 0, {}, {}, 1, Ascii(std::string("AB\0CD", 5)), u"Not found", u"AB",
               {}},
        IdCase{"DeviceIdEmpty", false, 0, {}, {}, 1, {}, u"Not found", u"", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Store and Erase with their boxes, played on a board state.
class ZovToolsBoard : public BoardFixture {
protected:
    // The base fixture comes first, as it provides the board folder that BoardFile writes to. The
    // Keep value is part of the board's own registry, so every boot must find it, whatever Store
    // and Erase did.
    void SetUp() override {
        BoardFixture::SetUp();
        clk::UseVirtualTime();
        BoardFile("registry.reg", "[HKEY_LOCAL_MACHINE\\Base]\n\"Keep\"=\"yes\"\n");
    }
    void TearDown() override {
        // The program has to end before the base fixture takes down the board it is running on.
        if (program_.joinable()) {
            if (sheet_ != nullptr) ui::PressSheetLater(sheet_, IDCANCEL);
            program_.join();
        }
        BoardFixture::TearDown();
    }
    // Boots the board before the program starts and, unlike Start in ZovTools, returns the first
    // page and not the sheet. Null means that the boot failed or no sheet came up.
    HWND Start() {
        done_ = false;
        platform::boot::BoardState state;
        std::string error;
        if (!platform::boot::BringUp(board_, &state, &error)) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        program_ = std::thread([this] {
            result_ = RunZovToolsProgram(board_);
            done_ = true;
        });
        sheet_ = ui::WaitForSheet(kSheet);
        return sheet_ == nullptr ? nullptr : ui::SheetPage(sheet_, 0);
    }
    // Presses OK itself, so it needs a sheet that is still up; a test in which the program ends by
    // a reset must wait and join on its own.
    int Finish() {
        ui::PressSheetLater(sheet_, IDOK);
        EXPECT_TRUE(ui::WaitUntil([&] { return done_.load(); }));
        program_.join();
        sheet_ = nullptr;
        return result_;
    }
    // The reset drops the running state, so what is read afterwards can come only from the board's
    // folder. Call it after the program has ended.
    void Reboot() {
        platform::Reset();
        platform::boot::BootReport report;
        std::string error;
        ASSERT_TRUE(platform::boot::BootFolder(board_, &report, &error)) << error;
    }
    // Sets a value that registry.reg does not have. It exists only in the running registry, and a
    // later boot finds it only if Store saved it and no Erase removed it.
    static void SetFresh() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Fresh", 0, nullptr, 0, 0, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD v = 7;
        ASSERT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    std::thread program_;
    std::atomic<bool> done_{false};
    HWND sheet_ = nullptr;
    int result_ = -100;
};

const Box kStored{u"Store Registry: Success!", u"Registry", MB_OK | MB_ICONINFORMATION};
const Box kStoreFailed{u"Store Registry: FAILED!", u"Registry", MB_OK | MB_ICONEXCLAMATION};
const Box kEraseAsked{u"Erase Registry?", u"Registry", MB_YESNO | MB_ICONQUESTION};
const Box kErased{u"Erase Registry: Success!", u"Registry", MB_OK | MB_ICONINFORMATION};
const Box kEraseFailed{u"Erase Registry: FAILED!", u"Registry", MB_OK | MB_ICONEXCLAMATION};

// A writeResult or eraseResult of 0 means success, and any other value used here means failure.
// The counts are of calls, so a failed write still counts as one, while an Erase answered with
// IDNO counts as none.
struct RegistryCase {
    const char* name;
    bool store;        // Store first
    int writeResult;   // WriteRegistry's answer
    int eraseAnswer;   // 0: no Erase; IDYES or IDNO to its question
    int eraseResult;
    std::vector<Box> boxes;
    int writes, erases;
    bool kept;  // a new boot finds the value set meanwhile
};

class ZovToolsRegistry : public ZovToolsBoard, public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(ZovToolsRegistry, StoreAndEraseWithTheirBoxes) {
    const RegistryCase& c = GetParam();
    HWND page = Start();
    ASSERT_NE(page, nullptr);
    // Set after the boot inside Start, so that it is a change made to the running system.
    SetFresh();
    hw::SetRegistryWriteResult(c.writeResult);
    hw::SetRegistryEraseResult(c.eraseResult);
    if (c.store) ui::Click(page, IDC_ZOVTOOLS_STORE);
    if (c.eraseAnswer != 0) {
        // The answer must be waiting before the click, since the question comes up while the click
        // is being handled.
        sys::ScriptMessageBoxAnswers({c.eraseAnswer});
        ui::Click(page, IDC_ZOVTOOLS_ERASE);
    }
    EXPECT_EQ(hw::RegistryWrites(), c.writes);
    EXPECT_EQ(hw::RegistryErases(), c.erases);
    EXPECT_EQ(Finish(), kZovToolsEnded);
    EXPECT_EQ(Boxes(), c.boxes);
    // The saved file must exist exactly when the value is to survive: a failed write leaves none,
    // and a successful erase removes it.
    EXPECT_EQ(BoardHas(platform::registry::kSavedFile), c.kept);
    Reboot();
    // Both sides are truth values, so this also demands that the value is gone when kept is false.
    // The names are in lower case here because registry names ignore case.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"fresh", u"v") == Dword(7), c.kept);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"base", u"keep"), Sz(u"yes"));
}

// In StoreThenEraseFailed the write succeeds, the question is answered with yes and the erase
// returns 2: three boxes, one write, one erase, and the value is still there after the reboot.
INSTANTIATE_TEST_SUITE_P(
    Buttons, ZovToolsRegistry,
    ::testing::Values(RegistryCase{"Store", true, 0, 0, 0, {kStored}, 1, 0, true},
                      RegistryCase{"StoreFailed", true, 1, 0, 0, {kStoreFailed}, 1, 0, false},
                      RegistryCase{"StoreThenEraseYes", true, 0, IDYES, 0, {kStored, kEraseAsked, kErased}, 1, 1,
                                   false},
                      RegistryCase{"StoreThenEraseNo", true, 0, IDNO, 0, {kStored, kEraseAsked}, 1, 0, true},
                      RegistryCase{"StoreThenEraseFailed", true, 0, IDYES, 2, {kStored, kEraseAsked, kEraseFailed},
                                   1, 1, true},
                      RegistryCase{"EraseNothingSaved", false, 0, IDYES, 0, {kEraseAsked, kErased}, 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The program ends through the reset with no button of the sheet pressed, so the test does the
// waiting and joining itself. RunZovToolsProgram is expected to return 0 here, where the ZovTools
// tests look for kBoardResetStatus.
TEST_F(ZovToolsBoard, ASoftResetEndsTheProgram) {
    HWND page = Start();
    ASSERT_NE(page, nullptr);
    ui::ClickLater(page, IDC_ZOVTOOLS_SOFTRESET);
    EXPECT_TRUE(ui::WaitUntil([&] { return done_.load(); }));
    program_.join();
    sheet_ = nullptr;
    EXPECT_EQ(result_, 0);
    ASSERT_EQ(hw::Resets().size(), 1u);
    EXPECT_EQ(hw::Resets()[0].microseconds, 0u);
}

}  // namespace
