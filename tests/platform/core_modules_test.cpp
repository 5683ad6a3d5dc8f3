// Modules, tokens and 16-bit strings.
#include <gtest/gtest.h>

#include <vector>

#include "platform/faults.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/tokens.h"
#include "windows.h"

namespace {

// Exercises module loading, token lookup and 16-bit string calls. The module tests register a
// table of export names and function pointers under a file name, load it through LoadLibraryW,
// then check lookups, load counts and the calls made to the entry routine. The fixture resets the
// platform around each of them. The token and string tests use plain TEST and get no reset, so the
// token test revokes what it still holds.
class Modules : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

// Two distinct results let a test tell, by calling the pointer, which export a lookup returned.
int Seven() { return 7; }
int Eight() { return 8; }

TEST_F(Modules, LoadByAnyPathAndFindExportsWithoutCase) {
    // The two export names differ only in case, so a lookup that ignores case matches both. The
    // result 7 below shows that the first one registered wins.
    platform::modules::Register(u"QORFSD.dll", {{"QORFSD_MountDisk", platform::modules::Proc(Seven)},
                                                {"qorfsd_MountDisk", platform::modules::Proc(Eight)}});
    HMODULE m = LoadLibraryW(u"\\Windows\\qorfsd.DLL");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LoadLibraryW(u"QORFSD"), m);
    EXPECT_EQ(platform::modules::LoadCount(u"qorfsd.dll"), 2);
    auto f = reinterpret_cast<int (*)()>(GetProcAddressW(m, u"QORFSD_MOUNTDISK"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f(), 7);
    EXPECT_EQ(GetProcAddressW(m, u"QORFSD_Nothing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Two loads, by path and by bare name, share one count, so it takes two frees to unload and a
    // third one fails.
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_FALSE(FreeLibrary(m));
    EXPECT_EQ(GetProcAddressW(m, u"QORFSD_MountDisk"), nullptr);  // unloaded
}

// Global because the entry routine is a plain function with no context argument. The fixture does
// not touch it, so a test clears it before use.
std::vector<DWORD> g_entryCalls;
BOOL g_attachResult = TRUE;

BOOL RecordingEntry(HINSTANCE instance, DWORD reason, LPVOID) {
    g_entryCalls.push_back(reason);
    // The reason is recorded before this call can refuse, so a failed attach still shows up in
    // g_entryCalls.
    if (reason == DLL_PROCESS_ATTACH && !DisableThreadLibraryCalls(instance)) return FALSE;
    return reason == DLL_PROCESS_ATTACH ? g_attachResult : TRUE;
}

TEST_F(Modules, DllEntryRunsAtFirstLoadAndLastFree) {
    g_entryCalls.clear();
    g_attachResult = TRUE;
    platform::modules::Register(u"Entry.dll", {{"E_Seven", platform::modules::Proc(Seven)}}, RecordingEntry);
    HMODULE a = LoadLibraryW(u"entry.dll");
    HMODULE b = LoadLibraryW(u"ENTRY.DLL");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(g_entryCalls, std::vector<DWORD>{DLL_PROCESS_ATTACH});
    // Restarting runs a detach and an attach but leaves the load count at two, so both handles
    // still have to be freed.
    EXPECT_TRUE(platform::modules::RestartEntry(u"Entry.dll"));
    EXPECT_EQ(g_entryCalls, (std::vector<DWORD>{DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH, DLL_PROCESS_ATTACH}));
    FreeLibrary(b);
    // Freeing b only drops the count from 2 to 1, so no detach is recorded until a is freed.
    EXPECT_EQ(g_entryCalls.size(), 3u);
    FreeLibrary(a);
    EXPECT_EQ(g_entryCalls.back(), DWORD(DLL_PROCESS_DETACH));
    EXPECT_FALSE(platform::modules::RestartEntry(u"Entry.dll")) << "not loaded";

    // A failing entry fails the load and leaves the module unloaded.
    g_entryCalls.clear();
    platform::faults::Arm(platform::faults::Point::ThreadLibraryCalls);
    EXPECT_EQ(LoadLibraryW(u"Entry.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    // The first load failed through the armed fault while g_attachResult was still TRUE. This one
    // fails through the entry's own return value.
    g_attachResult = FALSE;
    EXPECT_EQ(LoadLibraryW(u"Entry.dll"), nullptr);
    EXPECT_EQ(platform::modules::LoadCount(u"Entry.dll"), 0);
    EXPECT_EQ(g_entryCalls, (std::vector<DWORD>{DLL_PROCESS_ATTACH, DLL_PROCESS_ATTACH}));
    EXPECT_FALSE(DisableThreadLibraryCalls(a)) << "no longer a loaded module";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Modules, AbsentModuleOrExportFailsAsAMissingFile) {
    EXPECT_EQ(LoadLibraryW(u"WININET.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    platform::modules::Register(u"WININET.DLL", {{"InternetOpenW", platform::modules::Proc(Seven)}});
    // Absence hides a registered module without removing it, so clearing the switch makes it
    // loadable again with no second Register.
    platform::modules::SetAbsent(u"wininet.dll", true);
    EXPECT_EQ(LoadLibraryW(u"WININET.DLL"), nullptr);
    platform::modules::SetAbsent(u"wininet.dll", false);
    HMODULE m = LoadLibraryW(u"WININET.DLL");
    ASSERT_NE(m, nullptr);
    platform::modules::SetExportAbsent(u"WININET.DLL", "internetopenw", true);
    EXPECT_EQ(GetProcAddressW(m, u"InternetOpenW"), nullptr);
    platform::modules::SetExportAbsent(u"WININET.DLL", "InternetOpenW", false);
    EXPECT_NE(GetProcAddressW(m, u"InternetOpenW"), nullptr);
    FreeLibrary(m);
}

TEST(Tokens, StaleForeignAndZeroTokensAreRefused) {
    int a = 0, b = 0;
    uint32_t ta = platform::tokens::Issue(&a, 1);
    uint32_t tb = platform::tokens::Issue(&b, 2);
    ASSERT_NE(ta, 0u);
    EXPECT_NE(ta, tb);
    EXPECT_EQ(platform::tokens::Lookup(ta, 1), &a);
    // The second argument has to match the one given to Issue, so a live token of another kind
    // finds nothing.
    EXPECT_EQ(platform::tokens::Lookup(ta, 2), nullptr);
    EXPECT_EQ(platform::tokens::Lookup(0, 1), nullptr);
    EXPECT_TRUE(platform::tokens::Revoke(ta, 1));
    EXPECT_EQ(platform::tokens::Lookup(ta, 1), nullptr);
    uint32_t again = platform::tokens::Issue(&a, 1);
    EXPECT_NE(again, ta);  // never reused
    // A null pointer yields 0, the value Lookup refuses above, so 0 can stand for no token.
    EXPECT_EQ(platform::tokens::Issue(nullptr, 1), 0u);
    platform::tokens::Revoke(again, 1);
    platform::tokens::Revoke(tb, 2);
}

TEST(WideStrings, CompareCopyAndFold) {
    EXPECT_EQ(wcslen(u"Flash"), 5u);
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    EXPECT_EQ(_wcsicmp(u"Flash Disk", u"FLASH disk"), 0);
    EXPECT_EQ(_wcsicmp(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
    EXPECT_NE(_wcsicmp(u"a", u"ab"), 0);
    EXPECT_EQ(_wcsnicmp(u"abcX", u"ABCy", 3), 0);
    // This upper case lies outside Latin-1, so folding by a fixed offset of 0x20 would get it
    // wrong.
    EXPECT_EQ(towupper(u'\u00ff'), u'\u0178');
    EXPECT_EQ(towupper(u'\u03c2'), u'\u03a3');
    EXPECT_EQ(towupper(u'\u0431'), u'\u0411');
    // The division sign sits among the lower-case Latin-1 letters but has no upper case.
    EXPECT_EQ(towupper(u'\u00f7'), u'\u00f7');
    EXPECT_TRUE(iswalpha(u'\u00e9'));
    EXPECT_FALSE(iswalpha(u'1'));
    WCHAR buf[8];
    // wcsncpy fills the rest of the count with zeros: three letters, then five zeros up to buf[7].
    wcsncpy(buf, u"abc", 8);
    EXPECT_EQ(buf[7], 0);
    wcscat(buf, u"de");
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_EQ(wcsrchr(buf, u'd') - buf, 3);
    EXPECT_EQ(wcschr(buf, u'z'), nullptr);
    WCHAR* end = nullptr;
    // Base 0 takes the base from the 0x prefix, and end stops at the first character that is not a
    // digit.
    EXPECT_EQ(wcstoul(u"0x1F!", &end, 0), 31u);
    EXPECT_EQ(*end, u'!');
    // The second character is a surrogate pair in 16 bits and must become one four-byte sequence,
    // not two of three bytes.
    EXPECT_EQ(platform::ToUtf8(u"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(platform::FromUtf8("\xc3\xa9\xf0\x9f\x98\x80"), u"\u00e9\U0001F600");
    // A byte that cannot start a sequence and a lead byte cut off by the end each become one
    // U+FFFD. The literal is split because b would otherwise be read as another hex digit.
    EXPECT_EQ(platform::FromUtf8("a\xff" "b\xc3"), u"a\uFFFDb\uFFFD");
}

}  // namespace
