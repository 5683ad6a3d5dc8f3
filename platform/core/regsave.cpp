// The persistent registry: the roots a flush saved, kept in a board state's
// "registry.saved" beside its "registry.reg", in the same text.
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/registry.h"
#include "windows.h"

namespace platform::registry {
namespace {

std::mutex g_mu;  // the save file's name and its writes
std::string g_saveFile;

constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

// The root a section line "[NAME...]" belongs to (0-3), else -1.
int RootOfSection(const std::string& line) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] != '[') return -1;
    std::string name = line.substr(b + 1, line.find_first_of("\\]", b + 1) - b - 1);
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < 4; i++)
        if (name == kRootNames[i]) return i;
    return -1;
}

// The saved text split into its roots' blocks.
std::map<int, std::string> Blocks(const std::string& text) {
    std::map<int, std::string> blocks;
    std::istringstream in(text);
    std::string line;
    int current = -1;
    while (std::getline(in, line)) {
        const int root = RootOfSection(line);
        if (root >= 0) current = root;
        if (current >= 0) blocks[current] += line + "\n";
    }
    return blocks;
}

bool ReadAll(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

int RootIndex(HKEY root) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(root);
    return v >= 0x80000000u && v <= 0x80000003u ? int(v - 0x80000000u) : -1;
}

HKEY RootKey(int r) { return reinterpret_cast<HKEY>(uintptr_t{0x80000000u} + uintptr_t(r)); }

// Replaces the saved blocks of the roots given. The texts are taken before
// the file's lock (a flush holds the registry's lock while it saves).
bool Save(const std::map<int, std::string>& texts) {
    std::lock_guard lock(g_mu);
    if (g_saveFile.empty()) return true;
    std::string old;
    ReadAll(g_saveFile, &old);
    auto blocks = Blocks(old);
    for (const auto& [r, text] : texts) blocks[r] = text;
    // Written beside it and renamed over it: a cut leaves one whole file.
    const std::string temp = g_saveFile + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << "; the registry roots last flushed\n";
        for (const auto& [r, block] : blocks) out << block;
        out.flush();
        if (!out) {
            out.close();
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), g_saveFile.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

void SetSaveFile(const std::string& path) {
    std::lock_guard lock(g_mu);
    g_saveFile = path;
}

std::string SaveFile() {
    std::lock_guard lock(g_mu);
    return g_saveFile;
}

bool SaveRoot(HKEY root) {
    const int r = RootIndex(root);
    if (r < 0) return false;
    return Save({{r, RootText(root)}});
}

bool SaveAllRoots() {
    std::map<int, std::string> texts;
    for (int r = 0; r < 4; r++) texts[r] = RootText(RootKey(r));
    return Save(texts);
}

bool DropSaved() {
    std::lock_guard lock(g_mu);
    if (g_saveFile.empty()) return true;
    return std::remove(g_saveFile.c_str()) == 0 || !std::ifstream(g_saveFile).good();
}

bool ApplySaved(std::string_view text, std::string* error) {
    const auto blocks = Blocks(std::string(text));
    // Every root checked before any is replaced.
    for (const auto& [r, block] : blocks)
        if (!CheckText(block, error)) return false;
    for (const auto& [r, block] : blocks) {
        ClearRoot(RootKey(r));
        if (!LoadText(block, error)) return false;
    }
    return true;
}

bool LoadFolder(const std::string& folder, std::string* error) {
    const std::string registry = folder + "/registry.reg";
    if (std::ifstream(registry).good() && !LoadFile(registry, error)) return false;
    const std::string saved = folder + "/" + kSavedFile;
    std::string text;
    if (ReadAll(saved, &text) && !ApplySaved(text, error)) {
        if (error) *error = std::string(kSavedFile) + ": " + *error;
        return false;
    }
    SetSaveFile(saved);
    return true;
}

}  // namespace platform::registry
