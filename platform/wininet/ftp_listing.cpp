// Directory listings of FTP servers and the match of a find's pattern.
#include "ftp_listing.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace platform::wininet {
namespace {

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which a signed char holds for UTF-8 bytes.
char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Matches the whole name, not a part of it. For "*.jpg" against "a.b.jpg", the star first takes
// "a", fails at "b" after the first dot, and then grows until ".jpg" meets the end.
bool Glob(const char* p, const char* n) {
    // Iterative '*' with one backtrack point.
    const char* star = nullptr;
    // The place in the name where the latest star's match currently ends; each failure moves it on
    // by one, so the loop ends.
    const char* resume = nullptr;
    while (*n != 0) {
        if (*p == '*') {
            star = p++;
            resume = n;
        } else if (*p == '?' || (*p != 0 && Fold(*p) == Fold(*n))) {
            ++p;
            ++n;
        } else if (star != nullptr) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    // The name is used up here, so what is left of the pattern may be nothing but stars.
    return *p == 0;
}

bool ParseSize(const std::string& text, uint64_t* size) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so strtoull cannot
    // overflow.
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *size = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

std::optional<ListedFile> ParseMlsdLine(const std::string& line) {
    // The facts hold no space, so the first one ends them and later spaces belong to the name.
    const size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size()) return std::nullopt;
    ListedFile file;
    file.name = line.substr(space + 1);
    std::string type;
    std::istringstream facts(line.substr(0, space));
    std::string fact;
    while (std::getline(facts, fact, ';')) {
        const size_t eq = fact.find('=');
        if (eq == std::string::npos) continue;
        std::string key = fact.substr(0, eq);
        // Fact names and the type's value are folded, so "Type=DIR" reads like "type=dir". Unknown
        // facts are passed over.
        for (char& c : key) c = Fold(c);
        const std::string value = fact.substr(eq + 1);
        if (key == "type") {
            type = value;
            for (char& c : type) c = Fold(c);
        } else if (key == "size" && !ParseSize(value, &file.size)) {
            return std::nullopt;
        }
    }
    if (type == "cdir" || type == "pdir" || file.name == "." || file.name == "..") return std::nullopt;
    file.directory = type == "dir";
    return file;
}

std::optional<ListedFile> ParseListLine(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    // Mode, links, owner, group, size, month, day, time or year: the name is the rest.
    for (int i = 0; i < 8 && in >> w; ++i) words.push_back(w);
    // A heading such as "total 12" has too few words and drops out here. The mode needs ten
    // characters, as in "drwxr-xr-x".
    if (words.size() < 8 || words[0].size() < 10) return std::nullopt;
    std::string name;
    std::getline(in, name);
    const size_t start = name.find_first_not_of(' ');
    if (start == std::string::npos) return std::nullopt;
    name = name.substr(start);
    ListedFile file;
    if (!ParseSize(words[4], &file.size)) return std::nullopt;
    file.directory = words[0][0] == 'd';
    // A link shows as "name -> target"; the name alone is kept, and the entry counts as a file.
    if (words[0][0] == 'l') {
        const size_t arrow = name.find(" -> ");
        if (arrow != std::string::npos) name.resize(arrow);
    }
    if (name == "." || name == "..") return std::nullopt;
    file.name = name;
    return file;
}

bool MatchesPattern(const std::string& pattern, const std::string& name) {
    // The plain match comes first; for "*.*" and "README" it fails for want of a dot, and the
    // second try matches "*" instead.
    if (Glob(pattern.c_str(), name.c_str())) return true;
    // A trailing ".*" also matches where there is no extension.
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
        name.find('.') == std::string::npos)
        return Glob(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
    return false;
}

}  // namespace platform::wininet
