// Seeded mutations of valid registry.ini files (fixed seed, bounded): the
// reader's enumeration agrees with its lookups, and every value the import
// writes has a type of the table and the size its text gives.
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "hivefill.h"
#include "hivefill_fixture.h"
#include "ini.h"
#include "platform/registry.h"

namespace {

using namespace hivefill_test;

// Makes small valid INI files, damages them at random and checks that the reader and the import
// agree on what is left. The test lists the dictionary's sections and keys, works out which values
// belong under which root, key and name, with type and size, then imports the same file and looks
// each of them up. The helpers restate the import's rules for roots, paths and lists, so a rule
// changed in the import has to be changed here too.
std::string ValidFile(std::mt19937& rng) {
    static const char* const kRoots[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "hkey_local", "HKEY_",
                                         "HKEY_CLASSES_ROOT", "HKEY_USERS"};
    static const char* const kValues[] = {"text", "dword:1f", "dword:ffffffff", "hex:01,02,ff", "hex(7):61,00,00,00",
                                          "\"quoted text\"", "'single'", "\"\"", "hex:", "dword:zz", "5 ; note"};
    std::string f;
    const int sections = 1 + int(rng() % 4);
    for (int s = 0; s < sections; s++) {
        // Five key numbers here and six V names below make repeats likely, so that values replaced
        // by later lines are tested as well.
        f += std::string("[") + kRoots[rng() % 6] + "\\Soft\\K" + std::to_string(rng() % 5) + "]\n";
        const int keys = int(rng() % 5);
        for (int k = 0; k < keys; k++)
            f += (rng() % 4 == 0 ? std::string("@") : "V" + std::to_string(rng() % 6)) + " = " + kValues[rng() % 11] +
                 "\n";
        if (rng() % 3 == 0) f += "; comment\n";
    }
    return f;
}

std::string Mutate(std::string f, std::mt19937& rng) {
    static const char kBytes[] = "[]\\:=\"';#,\n @xhe(7)dword:0fF";
    const int edits = 1 + int(rng() % 6);
    // An erase can empty the text, and the remainder by a size of 0 is undefined, so the edits
    // stop there.
    for (int e = 0; e < edits && !f.empty(); e++) {
        const size_t at = rng() % f.size();
        switch (rng() % 5) {
            case 0: f[at] = char(rng() % 256); break;
            // sizeof counts the ending null, which the - 1 leaves out of the draw.
            case 1: f.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
            case 2: f.erase(at, 1 + rng() % 8); break;
            case 3: f.insert(at, f.substr(at, rng() % 40)); break;
            // Up to 299 letters can push a line over 255 characters, which makes the reader skip
            // it whole.
            default: f.insert(at, std::string(rng() % 300, 'a')); break;
        }
    }
    return f;
}

std::string Fold(const std::string& s) {
    std::string out;
    // toupper needs the value of an unsigned char; a byte such as 0xE9 is negative where char is
    // signed.
    for (char c : s) out += char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The subkey as the registry walks it: empty parts dropped, any case.
std::string KeyPath(const std::string& path) {
    std::string out, part;
    // The added backslash ends the last part. soft\\k1 gives SOFT\K1, as the empty part between
    // the two backslashes is dropped.
    for (char c : path + "\\") {
        if (c != '\\') {
            part += c;
            continue;
        }
        if (!part.empty()) out += (out.empty() ? "" : "\\") + Fold(part);
        part.clear();
    }
    return out;
}

size_t Pieces(const char* list) {
    size_t n = 1;
    for (const char* p = list; *p; p++) n += *p == ',';
    // A list stops at 260 bytes. 01,02,ff has two commas and gives 3, an empty list gives 1.
    return n < 260 ? n : 260;
}

HKEY RootFor(const std::string& part) {
    const std::pair<const char*, HKEY> roots[] = {{"HKEY_USERS", HKEY_USERS},
                                                  {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                                                  {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                                  {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};
    // An empty text is the beginning of any name and would otherwise choose HKEY_USERS.
    if (part.empty()) return nullptr;
    // The order of the table decides between roots that share a beginning: hkey_ gives HKEY_USERS
    // and HKEY_C gives HKEY_CURRENT_USER.
    for (auto [name, key] : roots)
        if (part.size() <= strlen(name) && Fold(part) == std::string(name).substr(0, part.size())) return key;
    return nullptr;
}

// As the import converts: code page 1252.
std::u16string Widen(const std::string& s) {
    std::u16string out(s.size(), u'\0');
    // Code page 1252 uses one byte for a character, so both sizes are equal. The call fails on a
    // length of 0, hence the test before it.
    if (!s.empty()) MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), out.data(), int(out.size()));
    return out;
}

class HivefillMutator : public BoardFixture, public ::testing::WithParamInterface<int> {};

TEST_P(HivefillMutator, ReaderAndImportHoldOverMutatedFiles) {
    // Each parameter starts its own sequence of 150 files.
    std::mt19937 rng(20261216u + unsigned(GetParam()));
    for (int run = 0; run < 150; run++) {
        const std::string text = Mutate(ValidFile(rng), rng);
        RootFile("m.ini", text);
        // This is the host path of the file that the import opens as \m.ini, so both read the same
        // bytes.
        IniDict* d = IniLoadFile((board_ + "/root/m.ini").c_str());
        ASSERT_NE(d, nullptr);
        // What the import is to write: (root, key, value name) -> (type, size), the last one winning.
        std::map<std::tuple<HKEY, std::string, std::string>, std::pair<DWORD, size_t>> want;
        const int sections = IniCountSections(d);
        for (int s = 0; s < sections; s++) {
            const std::string section = IniSectionAt(d, s);
            const int keys = IniCountKeys(d, section.c_str());
            const size_t slash = section.find('\\');
            // Without a backslash there is no root, and the loop goes on before slash + 1 is used.
            const HKEY root = slash == std::string::npos ? nullptr : RootFor(section.substr(0, slash));
            for (int k = 0; k < keys; k++) {
                const char* key = IniKeyAt(d, section.c_str(), k);
                ASSERT_NE(key, nullptr);
                const std::string full = section + ":" + key;
                const char* value = DictLookup(d, full.c_str(), nullptr);
                if (value == nullptr) continue;  // a section holding ':' seen as a key
                // Longer names are left out, 256 characters being the most that IniLowerCase
                // keeps.
                if (full.size() <= 256) {
                    EXPECT_STREQ(IniGetString(d, full.c_str(), nullptr), value) << full;
                }
                if (root == nullptr || value[0] == 0) continue;
                std::string name = key;
                DWORD type;
                size_t size;
                unsigned long v;
                // The prefixes are compared exactly, case and colon included, so DWORD: or hex(2):
                // falls through to text.
                if (!strncmp(value, "hex(7):", 7)) type = REG_MULTI_SZ, size = Pieces(value + 7);
                else if (!strncmp(value, "dword:", 6)) {
                    // Where long has 64 bits, a number of more than 32 bits shows in v and is
                    // passed over like one that cannot be read.
                    if (sscanf(value, "dword:%lx", &v) != 1 || v > 0xFFFFFFFFul) continue;
                    type = REG_DWORD, size = 4;
                } else if (!strncmp(value, "hex:", 4)) type = REG_BINARY, size = Pieces(value + 4);
                else {
                    // Two bytes for each character and for the null, so the text 5 takes 4.
                    type = REG_SZ, size = (strlen(value) + 1) * 2;
                    if (name == "@") name = "Default";
                }
                // hkey_local\Soft\K1 and HKEY_LOCAL_MACHINE\Soft\K1 are two sections but one
                // registry key. The folded path brings them together here, and the later one
                // overwrites the earlier.
                want[{root, KeyPath(section.substr(slash + 1)), Fold(name)}] = {type, size};
            }
        }
        // Listing and looking up must leave the dictionary as it was.
        EXPECT_EQ(IniCountSections(d), sections);
        DictDestroy(d);

        // Otherwise a value from the file before could stand in for one that this import left out.
        platform::registry::Clear();
        // The result is not checked, since even an undamaged file may hold dword:zz, which gives
        // 0.
        ImportRegistryFile(u"\\m.ini");
        for (const auto& [where, expected] : want) {
            const auto& [root, path, name] = where;
            const std::u16string wpath = Widen(path), wname = Widen(name);
            HKEY k = nullptr;
            ASSERT_EQ(RegOpenKeyExW(root, wpath.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS) << path;
            DWORD type = 0, size = 0;
            // Without a buffer the query gives type and size, which is all that the map holds.
            EXPECT_EQ(RegQueryValueExW(k, wname.c_str(), nullptr, &type, nullptr, &size), ERROR_SUCCESS) << name;
            EXPECT_EQ(type, expected.first) << path << " " << name << "\n" << text;
            EXPECT_EQ(size, expected.second) << path << " " << name << "\n" << text;
            RegCloseKey(k);
        }
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HivefillMutator, ::testing::Range(0, 4));

}  // namespace
