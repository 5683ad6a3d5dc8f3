// The install entry: the detection key search and the five tables, undone
// on any failing write.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lanbox.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"
#include "wstr.h"

namespace {

using platform::faults::Point;

// Only key 40 has a value; 41 to 45 are bare, so the mere existence of a key has to count as
// taken.
const char kExisting[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect\\40]\n\"Dll\"=\"other.dll\"\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect\\41]\n[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect\\42]\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect\\43]\n[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect\\44]\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect\\45]\n";

// A string value's bytes as the registry's text shows them: UTF-16, low
// byte first, with its terminator (two for a multi-string).
std::string Hex(const char* type, const std::string& text, int terminators) {
    // Each character becomes its byte and a zero, so the text must be plain ASCII. "NDS" with type
    // 1 and one terminator gives hex(1):4e,00,44,00,53,00,00,00.
    std::string out = std::string("hex(") + type + "):";
    char b[8];
    for (size_t i = 0; i < text.size() + terminators; i++) {
        unsigned c = i < text.size() ? uint8_t(text[i]) : 0;
        std::snprintf(b, sizeof b, "%s%02x,00", i ? "," : "", c);
        out += b;
    }
    return out;
}
// Type 1 is REG_SZ, with a single terminator; the multi-string below uses type 7 and two.
std::string Sz(const std::string& t) { return Hex("1", t, 1); }

// What the install adds, in the registry's own text form.
const std::string kMiniportText = "\"DisplayName\"=" + Sz("LANBOX Compatible Ethernet Driver") +
                                  "\n\"Group\"=" + Sz("NDIS") + "\n\"ImagePath\"=" + Sz("lanbox.dll") + "\n";
// Searched for as one unbroken piece, so the order of keys and values counts as well as their
// content. It ends at the bare Detect key because the numbered keys that were already there follow
// it. It is built from kMiniportText, which must stay defined above it.
const std::string kInstalled =
    "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX]\n" + kMiniportText +
    "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX\\Linkage]\n"
    "\"Route\"=" + Hex("7", "LANBOX1", 2) + "\n"
    "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX1]\n" + kMiniportText +
    "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX1\\Parms]\n"
    "\"BusNumber\"=dword:00000000\n"
    "\"BusType\"=dword:00000008\n"
    "\"InterruptNumber\"=dword:00000003\n"
    "\"IoBaseAddress\"=dword:00000300\n"
    "\"Transceiver\"=dword:00000003\n"
    "\"CardType\"=dword:00000001\n"
    "[HKEY_LOCAL_MACHINE\\Drivers]\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA]\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect]\n";
// Kept apart from the block above because the text of keys 40 to 45 stands between the two.
const std::string kDetect46 = "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect\\46]\n\"Dll\"=" + Sz("LANBOX.DLL") +
                              "\n\"Entry\"=" + Sz("DetectLANBOX") + "\n";
const std::string kDriverText = "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\LANBOX]\n\"Dll\"=" + Sz("ndis.dll") +
                                "\n\"Prefix\"=" + Sz("NDS") + "\n\"Miniport\"=" + Sz("LANBOX") + "\n";

// The text without the bare "Comm" key an undone install leaves (it made the
// parent of the keys it deleted).
std::string WithoutComm(std::string text) {
    // The key is removed only when it is truly bare: another key header must follow at once, so it
    // has no values, and that header must not begin with the 25 characters of the Comm path and
    // its backslash, so it has no subkeys. Any other Comm key stays and makes the comparison fail.
    const std::string comm = "[HKEY_LOCAL_MACHINE\\Comm]\n";
    size_t at = text.find(comm);
    if (at != std::string::npos && text.compare(at + comm.size(), 4, "[HKE") == 0 &&
        text.compare(at + comm.size(), 25, "[HKEY_LOCAL_MACHINE\\Comm\\") != 0)
        text.erase(at, comm.size());
    return text;
}

class LanboxInstall : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        std::string error;
        ASSERT_TRUE(platform::registry::LoadText(kExisting, &error)) << error;
        // The snapshot is taken from the registry's own output rather than from kExisting, so it
        // has the same form as the later texts it is compared with.
        before = platform::registry::RootText(HKEY_LOCAL_MACHINE);
    }
    static bool KeyExists(const char16_t* path) {
        HKEY key;
        // The handle is closed again on success, so the check itself leaves nothing open.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    static std::u16string Text(HKEY key, const char16_t* name, DWORD* type, DWORD* bytes) {
        // The buffer is zeroed, so a shorter value ends in a terminator in any case. The byte
        // count goes in as the capacity, 256, and comes back as the stored length; a failed read
        // gives "?", which matches no expected value.
        char16_t buf[128] = {};
        *bytes = sizeof buf;
        if (RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<LPBYTE>(buf), bytes) != ERROR_SUCCESS)
            return u"?";
        return std::u16string(buf);
    }
    std::string before;
};

TEST_F(LanboxInstall, WithKeys40To45TakesKey46AndWritesTheTablesExactly) {
    WCHAR buffer[64];
    // Success is shown by returning the caller's own buffer, now holding the driver key's path.
    EXPECT_EQ(lanbox::Install_Driver(nullptr, buffer, 64), buffer);
    EXPECT_EQ(std::u16string(buffer), u"Drivers\\PCMCIA\\LANBOX");
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\PCMCIA\\Detect\\46", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type, bytes;
    EXPECT_EQ(Text(key, u"Dll", &type, &bytes), u"LANBOX.DLL");
    EXPECT_EQ(type, REG_SZ);
    // Ten characters and one terminator at two bytes each make 22.
    EXPECT_EQ(bytes, 22u) << "characters and terminator";
    EXPECT_EQ(Text(key, u"Entry", &type, &bytes), u"DetectLANBOX");
    RegCloseKey(key);
    // The search has to stop at the first free number and not write a second detection key.
    EXPECT_FALSE(KeyExists(u"Drivers\\PCMCIA\\Detect\\47"));
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\PCMCIA\\LANBOX", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(Text(key, u"Dll", &type, &bytes), u"ndis.dll");
    EXPECT_EQ(Text(key, u"Prefix", &type, &bytes), u"NDS");
    EXPECT_EQ(Text(key, u"Miniport", &type, &bytes), u"LANBOX");
    RegCloseKey(key);
    // The multi-string: the one string and two terminators.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\LANBOX\\Linkage", 0, KEY_READ, &key), ERROR_SUCCESS);
    uint8_t raw[64];
    // Set again because the earlier reads left their own lengths in it.
    bytes = sizeof raw;
    ASSERT_EQ(RegQueryValueExW(key, u"Route", nullptr, &type, raw, &bytes), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // Seven characters and two terminators make nine units, 18 bytes. Comparing the vectors checks
    // the length too.
    const uint8_t route[] = {'L', 0, 'A', 0, 'N', 0, 'B', 0, 'O', 0, 'X', 0, '1', 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + bytes), std::vector<uint8_t>(route, route + sizeof route));
    // Every table as text.
    const std::string text = platform::registry::RootText(HKEY_LOCAL_MACHINE);
    EXPECT_NE(text.find(kInstalled), std::string::npos) << text;
    EXPECT_NE(text.find(kDetect46), std::string::npos) << text;
    EXPECT_NE(text.find(kDriverText), std::string::npos) << text;
    // A second install takes the next key.
    EXPECT_EQ(lanbox::Install_Driver(nullptr, buffer, 64), buffer);
    // The first install's own key 46 now counts as taken, so repeating the install adds another
    // detection key rather than reusing the old one.
    EXPECT_TRUE(KeyExists(u"Drivers\\PCMCIA\\Detect\\47"));
}

TEST_F(LanboxInstall, NoFreeKeyOrAShortBufferWritesNothing) {
    // The path "Drivers\PCMCIA\LANBOX" has 21 characters, so with its terminator it needs 22 and
    // this buffer is one short.
    WCHAR small[21];
    EXPECT_EQ(lanbox::Install_Driver(nullptr, small, 21), nullptr);
    EXPECT_EQ(lanbox::Install_Driver(nullptr, nullptr, 64), nullptr);
    EXPECT_EQ(platform::registry::RootText(HKEY_LOCAL_MACHINE), before);
    std::string all;
    // Together with the existing 40 to 45 this takes every number up to 98. Key 99 stays free and
    // the install must still fail, so 98 is the last number it may use.
    for (int n = 46; n <= 98; n++) all += "[HKEY_LOCAL_MACHINE\\Drivers\\PCMCIA\\Detect\\" + std::to_string(n) + "]\n";
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText(all, &error));
    // A new snapshot, since the added keys make the one from SetUp out of date.
    const std::string full = platform::registry::RootText(HKEY_LOCAL_MACHINE);
    WCHAR buffer[64];
    EXPECT_EQ(lanbox::Install_Driver(nullptr, buffer, 64), nullptr);
    EXPECT_EQ(platform::registry::RootText(HKEY_LOCAL_MACHINE), full);
}

// Any refused registry write or key creation: nothing of the install stays,
// the keys that were there stay, no key handle is left open.
TEST_F(LanboxInstall, AFailingWriteUndoesEverything) {
    for (Point point : {Point::RegSet, Point::RegOpen}) {
        for (support::FaultKind kind : support::kFaultKinds) {
            support::FaultLoop loop;
            loop.point = point;
            loop.kind = kind;
            WCHAR buffer[64];
            LPWSTR result = nullptr;
            // Each run starts again from the same keys. Otherwise a successful run would leave its
            // tables behind, and the next failed one could not match the snapshot.
            loop.prep = [&] {
                platform::registry::Clear();
                std::string error;
                platform::registry::LoadText(kExisting, &error);
            };
            // The result is kept outside the body because the check must know whether this run
            // failed or got past the refusal.
            loop.body = [&] { return (result = lanbox::Install_Driver(nullptr, buffer, 64)) != nullptr; };
            loop.check = [&](const support::FaultRun& run) {
                const std::string text = WithoutComm(platform::registry::RootText(HKEY_LOCAL_MACHINE));
                if (result == nullptr) {
                    // A refused key creation in the search only skips that number.
                    EXPECT_EQ(text, before) << "use " << run.n;
                } else {
                    // Only the common tables are looked for here: when a number was skipped, the
                    // detection key is not 46.
                    EXPECT_NE(text.find(kInstalled), std::string::npos) << "use " << run.n;
                }
            };
            const support::FaultLoopResult r = support::RunFaultLoop(loop);
            EXPECT_TRUE(r.Clean()) << r;
            // At least one call must really have been refused, or the loop has proved nothing
            // about undoing.
            EXPECT_GT(r.refused, 0u);
        }
    }
}

}  // namespace
