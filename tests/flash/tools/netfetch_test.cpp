// The download tool end to end in-process against a real FTP server: the
// list, downloads of each size, the errors, the check of the image, and the
// update it starts on the board state's flash.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <wininet.h>

#include "ftp_peer.h"
#include "image_test_util.h"
#include "netfetch.h"
#include "netfetch_program.h"
#include "platform/clock.h"
#include "platform/hwsvc.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "platform/wininet.h"
#include "romburn_program.h"

namespace {

namespace fs = std::filesystem;
using image_test::Bytes;
namespace ui = platform::ui;
namespace sys = platform::system;

// The default board: two x16 chips, 256 KB blocks, OS area from 0x80000,
// registry area 0x1F80000-0x2000000.
constexpr uint32_t kBlock = 0x40000, kOs = 0x80000, kFlash = 0x2000000;

// A linear congruential generator, so the bytes look random but depend only on length and seed.
// Tests rely on this to build the expected content a second time instead of keeping it, and use
// different seeds to tell files apart.
Bytes Pattern(size_t length, uint32_t seed) {
    Bytes b(length);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

// A direct image for the OS area, `size` bytes in all, its checksum right.
Bytes Image(size_t size, uint32_t start = kOs, uint32_t seed = 3) {
    // `size` counts the 512 bytes of the header and must be at least that, as size - 512 is
    // unsigned and would wrap.
    Bytes f = image_test::BareHeader();
    Bytes data = Pattern(size - 512, seed);
    f.insert(f.end(), data.begin(), data.end());
    image_test::Put32(f, 16, 0xC0100000u);
    image_test::Put32(f, 24, start);
    image_test::Put32(f, 28, uint32_t(size - 512));
    image_test::Put16(f, 284, 8);
    // The sum is taken before its own field is written and after the others are, so a header field
    // or data byte changed later makes the image invalid.
    image_test::Put32(f, 320, image_test::Sum(f));
    return f;
}

std::string Narrow(const std::u16string& s) { return platform::ToUtf8(s); }

// Runs the whole program on its own thread while the test plays the user. A test serves its files,
// creates the FtpPeer, calls Start, waits for the list, then clicks and reads the message boxes,
// and at last calls Finish. Boxes are held open until released, which gives the test time to look
// at files and controls in the middle of a run.
class NetfetchTest : public ::testing::Test {
protected:
    // Also called by hand where one test runs several cases, so it has to build everything anew.
    // The progress texts expect 0:00 even for the large transfers, which real time could not
    // promise.
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
        sys::HoldMessageBoxes(true);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Names of parameterized tests contain slashes, such as Sizes/NetfetchSize, which would
        // turn into nested folders in the path below.
        for (char& c : name)
            if (c == '/') c = '_';
        // The process id keeps test processes that run at the same time out of each other's
        // folders. What an earlier process with the same id left behind is removed first.
        board_ = ::testing::TempDir() + "netfetch_" + std::to_string(::getpid()) + "_" + name;
        fs::remove_all(board_);
        fs::create_directories(board_ + "/root");
        fs::create_directories(board_ + "/ftp/test");
        // The device's files live in root, so \nk.tft on the device is root/nk.tft here. The flash
        // image and the reset record lie beside root, and ftp is the server's tree.
        platform::storage::SetHostRoot(board_ + "/root");
        // User is left unset on purpose: Start looks whether a test has chosen one before it sets
        // its own for vsftpd.
        Setting(u"FTPServer", u"127.0.0.1");
        Setting(u"Passwd", u"goodpass");
    }
    // The boxes are released and no longer held before the join, because a program thread waiting
    // in a box would never end. The platform is reset only after the join, when that thread can no
    // longer use it.
    void TearDown() override {
        sys::ReleaseMessageBoxes();
        sys::HoldMessageBoxes(false);
        if (program_.joinable()) program_.join();
        platform::Reset();
        fs::remove_all(board_);
    }

    static void Setting(const char16_t* name, const std::u16string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, NETFETCH_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 DWORD((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    void Serve(const std::string& name, const Bytes& bytes) { image_test::WriteFile(board_ + "/ftp/" + name, bytes); }

    // A key that does not exist counts as a setting that is absent, not as a failure of the test.
    static bool HasSetting(const char16_t* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, NETFETCH_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
        // Without buffers the query only tells whether the value exists.
        const bool has = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        RegCloseKey(key);
        return has;
    }

    // Settings and served files have to be in place before this call, since the program connects
    // and lists without waiting for a click. A failed ASSERT in here leaves only this function,
    // not the test that called it.
    void Start(FtpPeer& peer) {
        ASSERT_NE(peer.port(), 0) << "the FTP server did not start";
        // vsftpd serves anonymous logins (any password).
        if (peer.vsftpd() && !HasSetting(u"User")) Setting(u"User", u"anonymous");
        // Set before the thread starts, because the program's first connection already needs the
        // port of this peer.
        platform::wininet::SetDefaultPort(peer.port());
        // The thread writes result_ and the test reads it only after the join in Finish, so no
        // lock is needed.
        program_ = std::thread([this] { result_ = RunNetfetchProgram(board_); });
        dialog_ = ui::WaitForDialog(IDD_UPDATE);
        ASSERT_NE(dialog_, nullptr);
    }
    // The program's end (the dialog gone).
    int Finish() {
        // Blocks until the program ends, so the test must first have cancelled the dialog or
        // answered the update question. The check for joinable allows a second call, and TearDown
        // after it.
        if (program_.joinable()) program_.join();
        return result_;
    }

    // The box now open (waiting for it); Close lets it return its answer.
    static sys::MessageBoxRecord OpenBox() {
        // The wait is bounded, so a box that never comes fails the test instead of hanging it. The
        // empty record returned then makes the comparisons of the caller fail too.
        EXPECT_TRUE(sys::WaitForOpenMessageBoxes(1, 60000)) << "no box";
        auto boxes = sys::MessageBoxes();
        return boxes.empty() ? sys::MessageBoxRecord{} : boxes.back();
    }
    // Returns once the box is gone (or the next one has opened).
    static void Close() {
        // Counted before the release. If the next box opened before the count was taken, it would
        // be counted as already shown, and the wait below would see neither zero open boxes nor a
        // larger count. After the answer Yes in a failed update, the count goes from 1 to 2 and
        // ends the wait although a box is open.
        const size_t shown = sys::MessageBoxes().size();
        sys::ReleaseMessageBoxes();
        EXPECT_TRUE(ui::WaitUntil(
            [&] { return sys::OpenMessageBoxes() == 0 || sys::MessageBoxes().size() > shown; }));
    }
    // For boxes where nothing has to be checked while they are open. The record is a copy and
    // stays valid after the close.
    static sys::MessageBoxRecord NextBox() {
        auto box = OpenBox();
        Close();
        return box;
    }
    // Only the number of entries is compared, so a second listing can be awaited only if its count
    // differs from the first, as with 3 entries and then 1.
    void WaitForList(size_t entries) {
        EXPECT_TRUE(ui::WaitUntil([&] { return ui::ComboItems(dialog_, IDC_FILENAME).size() == entries; }))
            << ui::ComboItems(dialog_, IDC_FILENAME).size() << " entries";
    }
    // Types the name instead of selecting an entry, so names that are not in the list can be asked
    // for as well.
    void Choose(const std::u16string& name) { ui::Type(dialog_, IDC_FILENAME, name); }
    void Cancel() { ui::ClickLater(dialog_, IDCANCEL); }

    bool RootHas(const std::string& name) const { return fs::exists(board_ + "/root/" + name); }
    Bytes RootFile(const std::string& name) const { return image_test::ReadFile(board_ + "/root/" + name); }
    std::string Progress() const { return Narrow(ui::ControlText(dialog_, IDC_PROGRESS_TEXT)); }

    std::string board_;
    std::thread program_;
    // Differs from the 0 of a normal end, so a run that never stored its result cannot pass for
    // one.
    int result_ = -100;
    HWND dialog_ = nullptr;
};

// ---- The list -------------------------------------------------------------------

class NetfetchList : public NetfetchTest, public ::testing::WithParamInterface<const char*> {};

// The files are served out of order and one has no dot in its name: the box must sort them, and
// *.* must match noext too.
TEST_P(NetfetchList, ShowsTheEntriesOfTestStarDotStar) {
    Serve("test/nk.tft", Pattern(10, 1));
    Serve("test/b.bin", Pattern(20, 2));
    Serve("test/noext", Pattern(30, 3));
    Serve("other.bin", Pattern(40, 4));  // outside the pattern's directory
    FtpPeer peer(board_ + "/ftp", GetParam());
    Start(peer);
    WaitForList(3);
    EXPECT_EQ(ui::ComboItems(dialog_, IDC_FILENAME), (std::vector<std::u16string>{u"b.bin", u"nk.tft", u"noext"}));
    // The edit field holds the default source name, not b.bin, the first entry of the list.
    EXPECT_EQ(ui::ControlText(dialog_, IDC_FILENAME), u"nk.tft");
    EXPECT_EQ(ui::ControlText(dialog_, IDC_SERVER), u"127.0.0.1");
    EXPECT_EQ(ui::ControlText(dialog_, IDC_DESTNAME), u"\\nk.tft");
    EXPECT_EQ(ui::ProgressRange(dialog_, IDC_PROGRESS), (std::pair<int, int>{0, 100}));

    // A pattern typed into the combo box lists again when it loses the focus.
    Choose(u"test/*.bin");
    ui::LoseFocus(dialog_, IDC_FILENAME);
    // Going from three entries to one proves that the list was cleared and filled again. other.bin
    // fits *.bin but lies outside test/.
    WaitForList(1);
    EXPECT_EQ(ui::ComboItems(dialog_, IDC_FILENAME), (std::vector<std::u16string>{u"b.bin"}));
    Cancel();
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(sys::MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Listings, NetfetchList, ::testing::Values("plain", "nolist", "vsftpd"),
                         [](const auto& info) { return std::string(info.param); });

// ---- Downloads of each size ---------------------------------------------------------

struct Size {
    const char* name;
    // Bytes served, for an image including its header of 512.
    size_t size;
    bool image;  // a valid image (else 514)
    const char* progress;
};

class NetfetchSize : public NetfetchTest, public ::testing::WithParamInterface<Size> {};

// A valid image leads to the question and any other file to a refusal. Both ways must start no
// process and leave no downloaded file behind after the end.
TEST_P(NetfetchSize, DownloadsWholeThenAsksOrRefuses) {
    const Size& t = GetParam();
    const Bytes served = t.image ? Image(t.size) : Pattern(t.size, 5);
    Serve("test/nk.tft", served);
    FtpPeer peer(board_ + "/ftp", "plain");
    Start(peer);
    WaitForList(1);
    ui::ClickLater(dialog_, IDC_APPLY);
    // The box stays open through the checks below, so progress and files are seen as they are at
    // the moment of the question.
    const auto box = OpenBox();
    EXPECT_EQ(Progress(), t.progress);
    // An empty file has no whole to take a percentage of, so the bar stays at 0.
    EXPECT_EQ(ui::ProgressPosition(dialog_, IDC_PROGRESS), t.size == 0 ? 0 : 100);
    if (t.image) {
        EXPECT_EQ(Narrow(box.text), "Update Flash Now ???");
        // The low four bits of a box's type hold its buttons, the next four its icon.
        EXPECT_EQ(box.type & 0x0F, UINT(MB_YESNO));
        // No answer was scripted, so the box answers No. That ends the program, which is why this
        // branch needs no Cancel while the other does.
        EXPECT_EQ(box.answer, IDNO);
        // The copy was moved over the destination before the question.
        EXPECT_EQ(RootFile("nk.tft"), served);
        EXPECT_FALSE(RootHas("nk.tft.new"));
        Close();
    } else {
        Close();
        EXPECT_EQ(Narrow(box.text), "Downloaded file is no valid flash image (13), no update");
        // Has to be read before Cancel, as the end of the program deletes the copy.
        EXPECT_EQ(RootFile("nk.tft.new"), served);  // kept under its temporary name
        EXPECT_FALSE(RootHas("nk.tft"));
        Cancel();
    }
    EXPECT_EQ(Narrow(box.caption), "ZOV Netfetch");
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(sys::StartedProcesses().empty());
    EXPECT_FALSE(RootHas("nk.tft"));
    EXPECT_FALSE(RootHas("nk.tft.new"));
}

// Kilobytes are rounded down, while the percentage comes from the bytes: one byte is 0K of 0K but
// 100%, and 300001 bytes are 292K. Odd also ends in the middle of a 128K buffer. Large times 100
// is 4718592300, which is more than 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Sizes, NetfetchSize,
    ::testing::Values(Size{"Empty", 0, false, "Downloaded 0K of 0K (0%), done in 0:00"},
                      Size{"OneByte", 1, false, "Downloaded 0K of 0K (100%), done in 0:00"},
                      Size{"HeaderOnly", 512, true, "Downloaded 0K of 0K (100%), done in 0:00"},
                      Size{"OneBuffer", 128 * 1024, true, "Downloaded 128K of 128K (100%), done in 0:00"},
                      Size{"ThreeBuffers", 3 * 128 * 1024, true, "Downloaded 384K of 384K (100%), done in 0:00"},
                      Size{"Odd", 300001, true, "Downloaded 292K of 292K (100%), done in 0:00"},
                      // Past 42 MB the percentage no longer fits 32 bits before the division.
                      Size{"Large", 45 * 1024 * 1024 + 3, false, "Downloaded 46080K of 46080K (100%), done in 0:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetfetchTest, AKeptCopyIsWhatTheServerSentAndNoImageWithAWrongSumIsFlashed) {
    Bytes bad = Image(200000);
    // One bit in the data is flipped after the sum was stored. The header stays as it was, so only
    // the checksum can give the file away.
    bad[100000] ^= 0x40;
    Serve("test/nk.tft", bad);
    FtpPeer peer(board_ + "/ftp", "plain");
    Start(peer);
    WaitForList(1);
    ui::ClickLater(dialog_, IDC_APPLY);
    EXPECT_EQ(Narrow(NextBox().text), "Downloaded file is no valid flash image (13), no update");
    EXPECT_EQ(RootFile("nk.tft.new"), bad);
    EXPECT_TRUE(ui::ControlEnabled(dialog_, IDC_APPLY));
    Cancel();
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(sys::StartedProcesses().empty());
    EXPECT_FALSE(RootHas("nk.tft.new"));
}

// ---- The update it starts ------------------------------------------------------------

class NetfetchUpdate : public NetfetchTest {
protected:
    // The board's flash in the folder: erased, the registry area written.
    void MakeFlash() {
        // 32 MB, with 0xFF for erased flash and 0x5A in the registry area, so a test can tell
        // whether either was touched.
        Bytes flash(kFlash, 0xFF);
        std::fill(flash.begin() + 0x1F80000, flash.end(), 0x5A);
        image_test::WriteFile(board_ + "/flash.bin", flash);
    }
    // Reads the whole flash file on each call. A range past its end gives no bytes, so the
    // comparison fails instead of reading out of bounds.
    Bytes Flash(uint32_t offset, size_t length) const {
        Bytes all = image_test::ReadFile(board_ + "/flash.bin");
        if (all.size() < offset + length) return {};
        return Bytes(all.begin() + offset, all.begin() + offset + length);
    }
    std::string ResetRecord() const {
        // Without a reset record the word stays empty, so a comparison with "cold" fails.
        std::ifstream in(board_ + "/reset");
        std::string word;
        in >> word;
        return word;
    }
};

TEST_F(NetfetchUpdate, YesRunsTheUpdateToolOnTheDownloadWhichUpdatesTheOsAreaAndResetsCold) {
    MakeFlash();
    // The data is 524553 bytes long: two full blocks and 265 bytes of a third, so the update must
    // also handle a block that is only partly filled.
    const Bytes image = Image(2 * kBlock + 777);
    Serve("test/nk.tft", image);
    FtpPeer peer(board_ + "/ftp", "plain");
    Start(peer);
    WaitForList(1);
    // Scripted before the click, so the answer is ready when the question opens.
    sys::ScriptMessageBoxAnswers({IDYES});
    ui::ClickLater(dialog_, IDC_APPLY);
    EXPECT_EQ(Narrow(NextBox().text), "Update Flash Now ???");
    // The board's reset ends the download tool too.
    EXPECT_EQ(Finish(), kRomburnResetStatus);
    const auto started = sys::StartedProcesses();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(Narrow(started[0].application), "\\Windows\\Romburn.exe");
    // The name is quoted and its backslash doubled. Splitting the line in the update tool turns it
    // back into \nk.tft.
    EXPECT_EQ(Narrow(started[0].commandLine), "/UO /F\"\\\\nk.tft\" /Y /RC /Q");
    EXPECT_EQ(started[0].flags, UINT(CREATE_NEW_CONSOLE));
    // Only the data goes to flash, starting at the image's start address. The 512 bytes of the
    // header are not written.
    EXPECT_EQ(Flash(kOs, image.size() - 512), Bytes(image.begin() + 512, image.end()));
    EXPECT_EQ(platform::hwsvc::RegistryErases(), 1);
    EXPECT_EQ(ResetRecord(), "cold");
    // The question is the only box: a successful update reports nothing.
    EXPECT_TRUE(sys::MessageBoxes().size() == 1u);
}

// Counterpart of the test above: the same download, but after No the flash stays erased and no
// reset is recorded.
TEST_F(NetfetchUpdate, NoStartsNothingAndTheFilesGoAtTheEnd) {
    MakeFlash();
    Serve("test/nk.tft", Image(kBlock + 5));
    FtpPeer peer(board_ + "/ftp", "plain");
    Start(peer);
    WaitForList(1);
    sys::ScriptMessageBoxAnswers({IDNO});
    ui::ClickLater(dialog_, IDC_APPLY);
    EXPECT_EQ(Narrow(NextBox().text), "Update Flash Now ???");
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(sys::StartedProcesses().empty());
    EXPECT_EQ(Flash(kOs, 16), Bytes(16, 0xFF));
    EXPECT_FALSE(fs::exists(board_ + "/reset"));
    // Neither the moved file nor its temporary copy may remain.
    EXPECT_TRUE(fs::is_empty(board_ + "/root"));
}

TEST_F(NetfetchUpdate, AFailedUpdateShowsItsExitCode) {
    MakeFlash();
    // A checksum the download tool accepts, a target outside the OS area
    // that the update tool refuses before writing.
    Serve("test/nk.tft", Image(kBlock, 0x1F80000));
    FtpPeer peer(board_ + "/ftp", "plain");
    Start(peer);
    WaitForList(1);
    sys::ScriptMessageBoxAnswers({IDYES});
    ui::ClickLater(dialog_, IDC_APPLY);
    EXPECT_EQ(Narrow(NextBox().text), "Update Flash Now ???");
    // A second box can be awaited right away, because closing the first returns as soon as this
    // one has opened.
    const auto box = NextBox();
    EXPECT_EQ(Narrow(box.text), "Update failed, exit code 2");
    EXPECT_EQ(box.type & 0xF0, UINT(MB_ICONSTOP));
    // The failed update does not become the result of the download tool.
    EXPECT_EQ(Finish(), 0);
    EXPECT_EQ(sys::StartedProcesses().size(), 1u);
    // The image was aimed at the start of the registry area, so this pattern would be gone if
    // anything had been erased or written there.
    EXPECT_EQ(Flash(0x1F80000, 16), Bytes(16, 0x5A));
    EXPECT_FALSE(fs::exists(board_ + "/reset"));
}

// ---- Errors ---------------------------------------------------------------------------

struct Failure {
    // Also picks extra steps in the test body, which compares it with "WriteFile" and
    // "GetDiskFreeSpaceEx". Renaming one of these cases would silently drop its setup.
    const char* name;
    const char* mode;  // of the server
    // Depends on the mode: the bytes sent before the connection drops, the size the listing gives,
    // or the number of entries listed.
    int arg;
    const char16_t* setting;  // set before the start, with `value`
    const char16_t* value;
    const char* file;  // the name chosen before Apply (null: no Apply)
    const char* text;  // of the error box
    uint32_t replyMs = 0;  // the bound of a whole reply, when not 0
};

class NetfetchError : public NetfetchTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(NetfetchError, IsShownOnceAndNothingIsUpdated) {
    const Failure& t = GetParam();
    // 786432 bytes, well past both the 200000 at which the server drops the connection and the
    // limit on file size, so these cases fail in the middle of the file.
    Serve("test/nk.tft", Image(3 * kBlock));
    // Serves as the second entry of the list and as the name that can be listed but not opened as
    // a file.
    fs::create_directories(board_ + "/ftp/test/adir");
    // Comes after SetUp, so a password or user given by the case replaces the usual one.
    if (t.setting != nullptr) Setting(t.setting, t.value);
    FtpPeer peer(board_ + "/ftp", t.mode, t.arg);
    if (t.replyMs != 0) platform::wininet::SetReplyTimeMs(t.replyMs);
    // No file of this process may grow past 200000 bytes.
    const bool limited = std::string(t.name) == "WriteFile";
    rlimit before{};
    // The served file is larger than the limit and had to be written before it. SIGXFSZ would by
    // default end the process; when it is ignored, the write fails with an error that the program
    // can report.
    if (limited) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &before);
        // Only the soft limit is lowered, since a process without privileges could not raise the
        // hard one again.
        rlimit small = before;
        small.rlim_cur = 200000;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    Start(peer);
    // Changed only once the dialog is up, so the start still runs with the usual root.
    if (std::string(t.name) == "GetDiskFreeSpaceEx") platform::storage::SetHostRoot("");
    // Cases without a file fail while connecting or listing, before there is anything to choose.
    if (t.file != nullptr) {
        WaitForList(2);
        Choose(platform::FromUtf8(t.file));
        ui::ClickLater(dialog_, IDC_APPLY);
    }
    const auto box = OpenBox();
    EXPECT_EQ(Narrow(box.text), t.text);
    EXPECT_EQ(Narrow(box.caption), "ZOV Netfetch");
    EXPECT_EQ(box.type & 0xF0, UINT(MB_ICONSTOP));
    Close();
    // The limit holds for the whole process, so leaving it would break the files of later tests.
    if (limited) ::setrlimit(RLIMIT_FSIZE, &before);
    // The dialog stays: the request was abandoned.
    EXPECT_TRUE(ui::WaitUntil([&] { return ui::ControlEnabled(dialog_, IDC_APPLY); }));
    Cancel();
    EXPECT_EQ(Finish(), 0);
    // One failure gives one box, with no second message from a later step.
    EXPECT_EQ(sys::MessageBoxes().size(), 1u);
    EXPECT_TRUE(sys::StartedProcesses().empty());
    EXPECT_FALSE(RootHas("nk.tft"));
    EXPECT_FALSE(RootHas("nk.tft.new"));
    // Neither shown nor sent in clear into any record.
    for (const auto& b : sys::MessageBoxes()) EXPECT_EQ(Narrow(b.text).find("pass"), std::string::npos);
    // Both passwords contain "pass" in lower case. The FTP command PASS is in upper case and does
    // not match, so a hit means that the password itself was recorded.
    for (const auto& c : platform::wininet::Commands()) EXPECT_EQ(c.find("pass"), std::string::npos) << c;
}

// When the server sends more than the listed size, here 6, the read ends with error 13; when it
// sends less, here 786432 of 1000000, with error 38. The 16385 entries are one more than the
// bound. The dripped cases lower the reply bound to 500 ms so that they end soon.
INSTANTIATE_TEST_SUITE_P(
    Errors, NetfetchError,
    ::testing::Values(
        Failure{"InternetConnect", "plain", 0, u"Passwd", u"badpass", nullptr,
                "Error 12015 from InternetConnect"},
        Failure{"FtpFindFirstFile", "plain", 0, nullptr, nullptr, "missing.bin", "Error 18 from FtpFindFirstFile"},
        Failure{"FtpOpenFile", "plain", 0, nullptr, nullptr, "adir", "Error 12003 from FtpOpenFile"},
        Failure{"CreateFile", "plain", 0, u"DestName", u"\\nofolder\\nk.tft", "nk.tft",
                "Error 3 from CreateFile"},
        Failure{"InternetReadFile", "drop", 200000, nullptr, nullptr, "nk.tft",
                "Error 12030 from InternetReadFile"},
        Failure{"WriteFile", "plain", 0, nullptr, nullptr, "nk.tft", "Error 29 from WriteFile"},
        Failure{"InternetConnectVsftpd", "vsftpd", 0, u"User", u"nobody", nullptr,
                "Error 12015 from InternetConnect"},
        Failure{"ListedSizeTooSmall", "size", 6, nullptr, nullptr, "nk.tft", "Error 13 from InternetReadFile"},
        Failure{"ListedSizeTooLarge", "size", 1000000, nullptr, nullptr, "nk.tft",
                "Error 38 from InternetReadFile"},
        Failure{"GetDiskFreeSpaceEx", "plain", 0, nullptr, nullptr, "nk.tft",
                "Error 3 from GetDiskFreeSpaceEx(), probably wrong DestPath"},
        // Hostile servers: each stops only far past the bound.
        Failure{"EndlessReply", "endless-reply", 0, nullptr, nullptr, nullptr, "Error 12003 from InternetConnect"},
        Failure{"DrippedReply", "drip-reply", 0, nullptr, nullptr, nullptr, "Error 12002 from InternetConnect",
                500},
        Failure{"EndlessListing", "endless-listing", 0, nullptr, nullptr, nullptr,
                "Error 12003 from FtpFindFirstFile"},
        Failure{"ListingOfTooManyEntries", "many-entries", 16385, nullptr, nullptr, nullptr,
                "Error 12003 from FtpFindFirstFile"},
        Failure{"DrippedListing", "drip-listing", 0, nullptr, nullptr, nullptr, "Error 12002 from FtpFindFirstFile",
                500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetfetchTest, WithoutWinInetTheProgramEndsWithMinusOne) {
    platform::modules::SetAbsent(u"WININET.DLL", true);
    // The program runs on the test's own thread here, so a held box would block the test with
    // nobody left to release it.
    sys::HoldMessageBoxes(false);
    EXPECT_EQ(RunNetfetchProgram(board_), -1);
    const auto boxes = sys::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Narrow(boxes[0].text), "Error 126 from InternetOpen");
    // The failure comes before the dialog, so there is nothing to cancel.
    EXPECT_EQ(ui::FindDialog(IDD_UPDATE), nullptr);
}

// vsftpd: the listing from LIST (MLSD refused), a whole download, and a link
// whose listing gives the length of its target's name.
TEST_F(NetfetchTest, VsftpdListsDownloadsAndALinkStopsAtItsListedSize) {
    const Bytes served = Image(3 * 128 * 1024);
    Serve("test/nk.tft", served);
    Serve("test/b.bin", Pattern(20, 2));
    // The target's name nk.tft has 6 characters, so the link is listed with 6 bytes although
    // reading it gives the whole image.
    fs::create_symlink("nk.tft", board_ + "/ftp/test/link.tft");
    FtpPeer peer(board_ + "/ftp", "vsftpd");
    Start(peer);
    WaitForList(3);
    EXPECT_EQ(ui::ComboItems(dialog_, IDC_FILENAME),
              (std::vector<std::u16string>{u"b.bin", u"link.tft", u"nk.tft"}));
    Choose(u"link.tft");
    ui::ClickLater(dialog_, IDC_APPLY);
    EXPECT_EQ(Narrow(NextBox().text), "Error 13 from InternetReadFile");
    // The next name is chosen only when the failed download has let go of the dialog. Before that,
    // Apply is disabled.
    EXPECT_TRUE(ui::WaitUntil([&] { return ui::ControlEnabled(dialog_, IDC_APPLY); }));
    // The listed 6 bytes are 0K, and nothing of the first buffer is counted when it runs past
    // them.
    EXPECT_EQ(Progress(), "Downloaded 0K of 0K (0%), done in 0:00");
    Choose(u"nk.tft");
    ui::ClickLater(dialog_, IDC_APPLY);
    const auto box = OpenBox();
    EXPECT_EQ(Narrow(box.text), "Update Flash Now ???");
    EXPECT_EQ(Progress(), "Downloaded 384K of 384K (100%), done in 0:00");
    EXPECT_EQ(RootFile("nk.tft"), served);
    // Answers No, which ends the program without a Cancel.
    Close();
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(sys::StartedProcesses().empty());
}

// A listing that gives the wrong size (a link lists its own length): the
// transfer stops at the listed size with the read error, and the progress
// never passes 100 %.
TEST_F(NetfetchTest, AWrongListedSizeNeverShowsMoreThanTheWhole) {
    struct Case {
        int listed;
        const char* box;
        const char* progress;
        int position;
    };
    // In the second case all 786432 bytes arrive: 768K of the listed 976K, and 78.6% cut to 78.
    const Case cases[] = {
        {6, "Error 13 from InternetReadFile", "Downloaded 0K of 0K (0%), done in 0:00", 0},
        {1000000, "Error 38 from InternetReadFile", "Downloaded 768K of 976K (78%), done in 0:00", 78},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed);
        // Each case needs a new folder, platform state and record of boxes. The framework has
        // already called SetUp once and will call TearDown once more, which both tolerate: the
        // first clears the folder again and the second finds no thread to join.
        SetUp();
        Serve("test/nk.tft", Image(3 * kBlock));
        FtpPeer peer(board_ + "/ftp", "size", c.listed);
        Start(peer);
        WaitForList(1);
        ui::ClickLater(dialog_, IDC_APPLY);
        EXPECT_EQ(Narrow(OpenBox().text), c.box);
        Close();
        EXPECT_TRUE(ui::WaitUntil([&] { return ui::ControlEnabled(dialog_, IDC_APPLY); }));
        EXPECT_EQ(Progress(), c.progress);
        EXPECT_EQ(ui::ProgressPosition(dialog_, IDC_PROGRESS), c.position);
        Cancel();
        EXPECT_EQ(Finish(), 0);
        EXPECT_TRUE(sys::StartedProcesses().empty());
        EXPECT_FALSE(RootHas("nk.tft"));
        TearDown();
    }
}

TEST_F(NetfetchTest, WhileADownloadRunsApplyAndListingAreOff) {
    Serve("test/nk.tft", Image(3 * kBlock));
    // The connection drops 100 bytes after the second full buffer, so the text shows 256K of 768K
    // and the bar a third.
    FtpPeer peer(board_ + "/ftp", "drop", 2 * 128 * 1024 + 100);
    Start(peer);
    WaitForList(1);
    ui::ClickLater(dialog_, IDC_APPLY);
    // The read error holds the download thread in its box: still downloading.
    EXPECT_EQ(Narrow(OpenBox().text), "Error 12030 from InternetReadFile");
    EXPECT_FALSE(ui::ControlEnabled(dialog_, IDC_APPLY));
    EXPECT_EQ(ui::ProgressPosition(dialog_, IDC_PROGRESS), 33);
    // Clicking Apply and leaving the server field would normally lead to new FTP commands. An
    // unchanged count proves that both were ignored, not merely delayed in the dialog.
    const size_t commands = platform::wininet::Commands().size();
    ui::Click(dialog_, IDC_APPLY);
    ui::LoseFocus(dialog_, IDC_SERVER);
    EXPECT_EQ(platform::wininet::Commands().size(), commands);
    Close();
    EXPECT_TRUE(ui::WaitUntil([&] { return ui::ControlEnabled(dialog_, IDC_APPLY); }));
    EXPECT_EQ(Progress(), "Downloaded 256K of 768K (33%), done in 0:00");
    Cancel();
    EXPECT_EQ(Finish(), 0);
    EXPECT_TRUE(sys::StartedProcesses().empty());
    EXPECT_FALSE(RootHas("nk.tft.new"));
}

// The cleanup at the end may delete only what this run has downloaded. The names are the very ones
// a download would use, and different seeds show if the two files were swapped.
TEST_F(NetfetchTest, FilesItDidNotMakeStay) {
    image_test::WriteFile(board_ + "/root/nk.tft", Pattern(100, 9));
    image_test::WriteFile(board_ + "/root/nk.tft.new", Pattern(100, 8));
    Serve("test/nk.tft", Image(kBlock));
    FtpPeer peer(board_ + "/ftp", "plain");
    Start(peer);
    WaitForList(1);
    Cancel();
    EXPECT_EQ(Finish(), 0);
    EXPECT_EQ(RootFile("nk.tft"), Pattern(100, 9));
    EXPECT_EQ(RootFile("nk.tft.new"), Pattern(100, 8));
}

}  // namespace

// The bound of a listing's entries, through the module's entries: at the
// bound every entry is found, one past it the find fails.
TEST_F(NetfetchTest, AListingOfAsManyEntriesAsTheBoundIsFoundWhole) {
    // Calls the functions directly, without the program and its dialog, so Start is not used and
    // the port goes to the connect call itself.
    HMODULE wininet = LoadLibraryW(u"WININET.DLL");
    ASSERT_NE(wininet, nullptr);
    auto open = reinterpret_cast<PFN_InternetOpenW>(GetProcAddressW(wininet, u"InternetOpenW"));
    auto connect = reinterpret_cast<PFN_InternetConnectW>(GetProcAddressW(wininet, u"InternetConnectW"));
    auto findFirst = reinterpret_cast<PFN_FtpFindFirstFileW>(GetProcAddressW(wininet, u"FtpFindFirstFileW"));
    auto findNext = reinterpret_cast<PFN_InternetFindNextFileW>(GetProcAddressW(wininet, u"InternetFindNextFileW"));
    auto close = reinterpret_cast<PFN_InternetCloseHandle>(GetProcAddressW(wininet, u"InternetCloseHandle"));
    for (int entries : {16384, 16385}) {
        SCOPED_TRACE(entries);
        FtpPeer peer(board_ + "/ftp", "many-entries", entries);
        ASSERT_NE(peer.port(), 0);
        HINTERNET internet = open(u"test", 0, nullptr, nullptr, 0);
        HINTERNET c = connect(internet, u"127.0.0.1", peer.port(), u"u", u"p", INTERNET_SERVICE_FTP, 0, 0);
        ASSERT_NE(c, nullptr) << GetLastError();
        WIN32_FIND_DATAW data{};
        HINTERNET find = findFirst(c, u"*", &data, 0, 0);
        if (entries == 16384) {
            ASSERT_NE(find, nullptr) << GetLastError();
            // The first entry came with the find handle, so counting starts at one.
            int found = 1;
            while (findNext(find, &data)) ++found;
            EXPECT_EQ(found, entries);
            // Tells the true end of the listing from an error that cut it short.
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
            close(find);
        } else {
            EXPECT_EQ(find, nullptr);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_EXTENDED_ERROR));
        }
        // Handles are closed from the inside out, and the library is freed last because the
        // function pointers lead into it.
        close(c);
        close(internet);
    }
    FreeLibrary(wininet);
}
