// Modal dialogs, check boxes and combo selection, property sheets, and the
// persistent registry with the board library's store and erase.
#include <gtest/gtest.h>
#include <unistd.h>

#include <commctrl.h>
#include <hwsvc_app.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/boot.h"
#include "platform/faults.h"
#include "platform/hwsvc.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/ui.h"

namespace {

namespace ui = platform::ui;

// Both dialog templates share these three controls, so the count 3 in kDialogs must follow any
// change here. PageProc and the tests address the controls by the ids 10, 11 and IDOK.
const DIALOG_ITEM_RESOURCE kItems[] = {
    {10, u"BUTTON", u"Tick", BS_AUTOCHECKBOX, 0, 0, 10, 10},
    {11, u"COMBOBOX", u"", CBS_DROPDOWNLIST, 0, 0, 10, 10},
    {IDOK, u"BUTTON", u"OK", 0, 0, 0, 10, 10},
};
const DIALOG_RESOURCE kDialogs[] = {
    {200, u"Page A", nullptr, 8, 10, 10, kItems, 3},
    {201, u"Page B", nullptr, 8, 10, 10, kItems, 3},
};
const MODULE_RESOURCES kResources = {kDialogs, 2, nullptr, 0};
// Only a number cast to a handle. SetResources ties it to kResources, so every dialog and page
// must pass this same value for its template to be found.
HINSTANCE const kInstance = reinterpret_cast<HINSTANCE>(uintptr_t{0x00A20000});

// Filled by PageProc without a lock. The tests read it only after joining program_, and SetUp
// empties it so that one test's events never reach the next.
std::vector<std::pair<int, UINT>> g_events;  // page template, notification or command

// Serves the plain dialog and both sheet pages alike, logging what arrives so that a test can
// compare the whole sequence at the end.
INT_PTR PageProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // DialogBoxParamW is called with 0 as its parameter, which means template 200. A sheet
        // page instead gets a pointer to its PROPSHEETPAGEW, whose lParam the sheet test set to
        // the template number, so the second page logs 201.
        const int id = lParam == 0 ? 200 : int(reinterpret_cast<const PROPSHEETPAGEW*>(lParam)->lParam);
        g_events.push_back({id, WM_INITDIALOG});
        // The strings take indexes 0 and 1, so picking index 1 shows "two". Nothing is selected by
        // adding them, hence the CB_ERR expected before Pick.
        SendDlgItemMessageW(dialog, 11, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"one"));
        SendDlgItemMessageW(dialog, 11, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"two"));
        return TRUE;
    }
    if (message == WM_NOTIFY) {
        g_events.push_back({GetDlgCtrlID(dialog), reinterpret_cast<NMHDR*>(lParam)->code});
        return TRUE;
    }
    if (message == WM_COMMAND) {
        // The low word is the control id and the high word its notification, so ticking the box
        // logs {10, BN_CLICKED}. OK also ends the dialog, and the 42 becomes the return value of
        // DialogBoxParamW.
        g_events.push_back({LOWORD(wParam), HIWORD(wParam)});
        if (LOWORD(wParam) == IDOK) EndDialog(dialog, 42);
        return TRUE;
    }
    return FALSE;
}

class ModalTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        ui::SetResources(kInstance, &kResources);
        g_events.clear();
    }
    void TearDown() override {
        // A failed ASSERT can leave a test before its own join, and destroying a thread that is
        // still joinable calls std::terminate. The join also comes before Reset, so the modal call
        // is over when the platform is cleared.
        if (program_.joinable()) program_.join();
        platform::Reset();
    }
    // Runs the blocking modal call while the test's own thread plays the user.
    std::thread program_;
};

TEST_F(ModalTest, DialogBoxRunsUntilEndDialogWithChecksAndSelection) {
    INT_PTR result = 0;
    // result is captured by reference and written on the other thread; the join below is what
    // makes reading it valid.
    program_ = std::thread([&] { result = DialogBoxParamW(kInstance, MAKEINTRESOURCEW(200), nullptr, &PageProc, 0); });
    HWND d = ui::WaitForDialog(200);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(ui::Checked(d, 10));
    ui::Tick(d, 10, true);
    EXPECT_TRUE(ui::Checked(d, 10));
    EXPECT_EQ(IsDlgButtonChecked(d, 10), UINT(BST_CHECKED));
    EXPECT_EQ(ui::ComboSelection(d, 11), CB_ERR);
    ui::Pick(d, 11, 1);
    EXPECT_EQ(ui::ComboSelection(d, 11), 1);
    EXPECT_EQ(ui::ControlText(d, 11), u"two");
    ui::ClickLater(d, IDOK);
    program_.join();
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(IsWindow(d));
    // Ticking and picking through ui must notify the dialog just as a user would, once each, while
    // the two CB_ADDSTRING calls in PageProc raise no CBN_SELCHANGE.
    EXPECT_EQ(g_events, (std::vector<std::pair<int, UINT>>{
                            {200, WM_INITDIALOG}, {10, BN_CLICKED}, {11, CBN_SELCHANGE}, {IDOK, BN_CLICKED}}));
    // No template 999 exists, so the call fails at once with -1. It can therefore run on the
    // test's thread without blocking, and it logs nothing.
    EXPECT_EQ(DialogBoxParamW(kInstance, MAKEINTRESOURCEW(999), nullptr, &PageProc, 0), -1);
}

// The button pressed, what PropertySheetW then returns, and the notification both pages get last.
struct SheetCase {
    int pressed;
    INT_PTR result;
    UINT last;
};

class ModalSheet : public ModalTest, public ::testing::WithParamInterface<SheetCase> {};

TEST_P(ModalSheet, PagesMadeWhenShownAndToldOfEachStep) {
    PROPSHEETPAGEW pages[2] = {};
    for (int i = 0; i < 2; i++) {
        pages[i].dwSize = sizeof pages[i];
        pages[i].hInstance = kInstance;
        pages[i].pszTemplate = MAKEINTRESOURCEW(200 + i);
        pages[i].pfnDlgProc = &PageProc;
        pages[i].lParam = 200 + i;
    }
    PROPSHEETHEADERW header = {};
    header.dwSize = sizeof header;
    // With this flag the sheet reads the pages from the ppsp array instead of from ready-made page
    // handles.
    header.dwFlags = PSH_PROPSHEETPAGE;
    header.pszCaption = u"Sheet";
    header.nPages = 2;
    header.ppsp = pages;
    // A value neither case expects, so a result that was never written fails the test.
    INT_PTR result = -5;
    program_ = std::thread([&] { result = PropertySheetW(&header); });
    HWND sheet = ui::WaitForSheet(u"Sheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(ui::SheetPageCount(sheet), 2);
    EXPECT_EQ(ui::SheetCurrentPage(sheet), 0);
    // The second page has no dialog until it is first shown; its WM_INITDIALOG must come from
    // SwitchPage, not from opening the sheet.
    EXPECT_EQ(ui::SheetPage(sheet, 1), nullptr);
    ui::SwitchPage(sheet, 1);
    ASSERT_NE(ui::SheetPage(sheet, 1), nullptr);
    EXPECT_EQ(ui::SheetCurrentPage(sheet), 1);
    ui::PressSheetLater(sheet, GetParam().pressed);
    program_.join();
    EXPECT_EQ(result, GetParam().result);
    EXPECT_TRUE(ui::WaitForNoSheet(u"Sheet", 1000));
    const int a = 0, b = 0;  // pages answer WM_NOTIFY under their dialog's id (0)
    // The page being left hears PSN_KILLACTIVE before the new page is even created, and a page is
    // initialized before its PSN_SETACTIVE. The closing notification reaches both pages in page
    // order, although only the second one is showing.
    EXPECT_EQ(g_events, (std::vector<std::pair<int, UINT>>{{200, WM_INITDIALOG}, {a, PSN_SETACTIVE},
                                                           {a, PSN_KILLACTIVE}, {201, WM_INITDIALOG}, {b, PSN_SETACTIVE},
                                                           {a, GetParam().last}, {b, GetParam().last}}));
}

INSTANTIATE_TEST_SUITE_P(Buttons, ModalSheet,
                         ::testing::Values(SheetCase{IDOK, 1, PSN_APPLY}, SheetCase{IDCANCEL, 0, PSN_RESET}));

// Each test gets a board folder of its own with a registry.reg as the base. Calling Boot again
// plays a restart: memory is cleared but the folder stays, so a changed value can survive only if
// it was saved there.
class PersistentRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        // The process id and test name keep the folders of parallel runs apart.
        board_ = ::testing::TempDir() + "persist_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(board_);
        std::filesystem::create_directories(board_);
        std::ofstream(board_ + "/registry.reg") << "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"base\"\n[HKEY_CURRENT_USER\\U]\n\"u\"=dword:1\n";
        Boot();
    }
    void TearDown() override {
        platform::Reset();
        std::filesystem::remove_all(board_);
    }
    // The ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    void Boot() {
        platform::Reset();
        platform::boot::BootReport report;
        std::string error;
        ASSERT_TRUE(platform::boot::BootFolder(board_, &report, &error)) << error;
    }
    // Creates the key or opens the one already there. The data is stored as raw bytes, so a string
    // must bring its UTF-16 terminator: "new" takes 8 bytes.
    static void Set(HKEY root, const char16_t* key, const char16_t* name, DWORD type, std::vector<BYTE> data) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, 0, nullptr, &k, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, name, 0, type, data.data(), DWORD(data.size())), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // An empty result can mean a missing key, a failed query, a value over 64 bytes or a value
    // with no data. The type tells the last case apart: a failed query gives 0. When the key
    // cannot be opened, *type keeps its earlier value.
    static std::vector<BYTE> Get(HKEY root, const char16_t* key, const char16_t* name, DWORD* type = nullptr) {
        HKEY k;
        if (RegOpenKeyExW(root, key, 0, 0, &k) != ERROR_SUCCESS) return {};
        BYTE data[64];
        DWORD size = sizeof data, t = 0;
        std::vector<BYTE> out;
        if (RegQueryValueExW(k, name, nullptr, &t, data, &size) == ERROR_SUCCESS) out.assign(data, data + size);
        if (type) *type = t;
        RegCloseKey(k);
        return out;
    }
    std::string board_;
};

TEST_F(PersistentRegistry, AFlushedRootReplacesItsRootAtTheNextBootValueForValue) {
    Set(HKEY_LOCAL_MACHINE, u"A", u"v", REG_SZ, {'n', 0, 'e', 0, 'w', 0, 0, 0});
    // The quote and backslash in the name and the unusual type 0x99 must survive being written out
    // and read back.
    Set(HKEY_LOCAL_MACHINE, u"B\\C", u"odd \"name\\", 0x99, {1, 2, 3});
    Set(HKEY_LOCAL_MACHINE, u"B", u"", REG_DWORD, {1, 2, 3, 4});
    Set(HKEY_LOCAL_MACHINE, u"B", u"empty", REG_BINARY, {});
    Set(HKEY_CURRENT_USER, u"U", u"u", REG_DWORD, {9, 0, 0, 0});  // not flushed
    HKEY sub;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"B", 0, 0, &sub), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(sub), ERROR_SUCCESS);  // any key: its whole root
    RegCloseKey(sub);
    EXPECT_EQ(platform::registry::Flushes(HKEY_LOCAL_MACHINE), 1);
    Boot();
    DWORD type = 0;
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"A", u"v"), (std::vector<BYTE>{'n', 0, 'e', 0, 'w', 0, 0, 0}));
    // Looked up in lower case though created as "B\\C": key names match without regard to case.
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"b\\c", u"odd \"name\\", &type), (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(type, 0x99u);
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"B", u"", &type), (std::vector<BYTE>{1, 2, 3, 4}));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_TRUE(Get(HKEY_LOCAL_MACHINE, u"B", u"empty", &type).empty());
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, u"U", u"u"), (std::vector<BYTE>{1, 0, 0, 0}));  // registry.reg's
}

TEST_F(PersistentRegistry, AFailedFlushSavesNothing) {
    Set(HKEY_LOCAL_MACHINE, u"A", u"v", REG_SZ, {'x', 0, 0, 0});
    // The armed fault makes the flush fail, so it must not be counted, and the next boot must
    // bring back "base" from registry.reg, 10 bytes with its terminator.
    platform::faults::Arm(platform::faults::Point::RegFlush);
    EXPECT_NE(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(platform::registry::Flushes(HKEY_LOCAL_MACHINE), 0);
    Boot();
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"A", u"v"), (std::vector<BYTE>{'b', 0, 'a', 0, 's', 0, 'e', 0, 0, 0}));
}

TEST_F(PersistentRegistry, BoardLibraryStoresErasesResetsAndIdentifies) {
    platform::hwsvc::Install();
    HMODULE m = LoadLibraryW(u"hwsvc_app.dll");
    ASSERT_NE(m, nullptr);
    auto write = reinterpret_cast<PFN_WriteRegistry>(GetProcAddressW(m, u"WriteRegistry"));
    auto erase = reinterpret_cast<PFN_ErasePersistantRegistry>(GetProcAddressW(m, u"ErasePersistantRegistry"));
    auto image = reinterpret_cast<PFN_GetImageId>(GetProcAddressW(m, u"GetImageId"));
    auto device = reinterpret_cast<PFN_GetDeviceID>(GetProcAddressW(m, u"GetDeviceID"));
    ASSERT_TRUE(write && erase && image && device && GetProcAddressW(m, u"SoftReset") && GetProcAddressW(m, u"GsmIgnition"));
    Set(HKEY_CURRENT_USER, u"U", u"u", REG_DWORD, {7, 0, 0, 0});
    platform::hwsvc::SetRegistryWriteResult(1);
    EXPECT_EQ(write(), 1);  // refused: nothing saved
    EXPECT_FALSE(std::filesystem::exists(board_ + "/registry.saved"));
    platform::hwsvc::SetRegistryWriteResult(0);
    EXPECT_EQ(write(), 0);
    // The refused call counts too: one refused and one that saved make 2.
    EXPECT_EQ(platform::hwsvc::RegistryWrites(), 2);
    Boot();
    EXPECT_EQ(Get(HKEY_CURRENT_USER, u"U", u"u"), (std::vector<BYTE>{7, 0, 0, 0}));
    // Boot reset the platform, so the library is installed and loaded again and its functions
    // looked up afresh.
    platform::hwsvc::Install();
    m = LoadLibraryW(u"hwsvc_app.dll");
    erase = reinterpret_cast<PFN_ErasePersistantRegistry>(GetProcAddressW(m, u"ErasePersistantRegistry"));
    image = reinterpret_cast<PFN_GetImageId>(GetProcAddressW(m, u"GetImageId"));
    device = reinterpret_cast<PFN_GetDeviceID>(GetProcAddressW(m, u"GetDeviceID"));
    // With the saved copy erased, the next boot falls back to registry.reg, so "u" reads 1 again
    // rather than the stored 7.
    EXPECT_EQ(erase(), 0);
    Boot();
    EXPECT_EQ(Get(HKEY_CURRENT_USER, u"U", u"u"), (std::vector<BYTE>{1, 0, 0, 0}));

    platform::hwsvc::Install();
    m = LoadLibraryW(u"hwsvc_app.dll");
    image = reinterpret_cast<PFN_GetImageId>(GetProcAddressW(m, u"GetImageId"));
    device = reinterpret_cast<PFN_GetDeviceID>(GetProcAddressW(m, u"GetDeviceID"));
    std::vector<uint8_t> record(36, 0);
    record[20] = 1;
    platform::hwsvc::SetImageId(1, {5, 6}, record);
    BYTE raw[16] = {};
    EXPECT_EQ(image(0, raw), 1);
    EXPECT_EQ(raw[0], 5);
    // The caller puts the record size, 36, in the first byte. The stored record has 0 there, yet
    // rec[0] must still read 36 after the call.
    BYTE rec[36] = {36};
    EXPECT_EQ(image(1, rec), 1);
    EXPECT_EQ(rec[20], 1);
    EXPECT_EQ(rec[0], 36);
    EXPECT_EQ(platform::hwsvc::ImageIdModes(), (std::vector<uint32_t>{0, 1}));
    platform::hwsvc::SetDeviceId(1, {'I', 'D'});
    // Zero-filled, so that the two id bytes end in a terminator for the string comparison.
    char id[64] = {};
    EXPECT_EQ(device(id), 1);
    EXPECT_STREQ(id, "ID");
}

}  // namespace
