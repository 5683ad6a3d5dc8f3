// Reader of the .reg-style text that fills the registry at start.
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/registry.h"
#include "windows.h"

namespace platform::registry {
namespace {

// Registry text is read line by line: a [key] line opens, creates or deletes a key, and the lines
// after it set or delete values in that key. Walk drives this, with ParseData turning the text
// after '=' into a type and bytes. LoadText runs Walk twice, first to check and then to write, so
// a fault in the text is reported before the registry is touched. Both passes must therefore share
// the same checks, and writing starts only past them.
bool RootOf(const std::string& name, HKEY* root) {
    std::string n;
    for (char c : name) n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (n == "HKEY_LOCAL_MACHINE" || n == "HKLM") *root = HKEY_LOCAL_MACHINE;
    else if (n == "HKEY_CURRENT_USER" || n == "HKCU") *root = HKEY_CURRENT_USER;
    else if (n == "HKEY_CLASSES_ROOT" || n == "HKCR") *root = HKEY_CLASSES_ROOT;
    else if (n == "HKEY_USERS" || n == "HKU") *root = HKEY_USERS;
    else return false;
    return true;
}

std::string Trim(const std::string& s) {
    // The '\r' is here for files with CRLF line ends, since getline removes only the '\n'.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads a quoted string at s[pos] (with \\ and \" escapes); pos moves past it.
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out) {
    // On failure *pos does not move, but *out may already hold part of the text.
    if (*pos >= s.size() || s[*pos] != '"') return false;
    out->clear();
    for (size_t i = *pos + 1; i < s.size(); i++) {
        // The character after a backslash is taken as it is, whatever it may be: \n gives the
        // letter n, not a line end.
        if (s[i] == '\\' && i + 1 < s.size()) {
            out->push_back(s[++i]);
        } else if (s[i] == '"') {
            *pos = i + 1;
            return true;
        } else {
            out->push_back(s[i]);
        }
    }
    return false;
}

bool ParseHexBytes(const std::string& s, std::vector<BYTE>* out) {
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = Trim(item);
        // Empty items are skipped, so "01,2,,ff" gives the bytes 01 02 FF and a trailing comma
        // does no harm.
        if (item.empty()) continue;
        if (item.size() > 2 || !std::isxdigit(static_cast<unsigned char>(item[0])) ||
            (item.size() == 2 && !std::isxdigit(static_cast<unsigned char>(item[1]))))
            return false;
        out->push_back(static_cast<BYTE>(std::stoul(item, nullptr, 16)));
    }
    return true;
}

// Writes UTF-16 units low byte first and then a two-byte terminator: "A" becomes 41 00 00 00.
void AppendWide(const std::string& utf8, std::vector<BYTE>* out) {
    for (char16_t c : FromUtf8(utf8)) {
        out->push_back(static_cast<BYTE>(c & 0xFF));
        out->push_back(static_cast<BYTE>(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
}

// Parses the text after '=' into a type and bytes; `remove` for "-".
bool ParseData(const std::string& text, DWORD* type, std::vector<BYTE>* data, bool* remove) {
    *remove = false;
    data->clear();
    if (text == "-") {
        *remove = true;
        return true;
    }
    if (!text.empty() && text[0] == '"') {
        size_t pos = 0;
        std::string s;
        // Anything but blanks after the closing quote is an error.
        if (!ReadQuoted(text, &pos, &s) || !Trim(text.substr(pos)).empty()) return false;
        *type = REG_SZ;
        AppendWide(s, data);
        return true;
    }
    if (text.rfind("dword:", 0) == 0) {
        std::string digits = Trim(text.substr(6));
        // Eight hex digits are 32 bits, so the value always fits a DWORD; the digit check below
        // keeps stoul from throwing.
        if (digits.empty() || digits.size() > 8) return false;
        for (char c : digits)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        DWORD v = static_cast<DWORD>(std::stoul(digits, nullptr, 16));
        *type = REG_DWORD;
        // Low byte first: dword:12 is stored as 12 00 00 00.
        for (int i = 0; i < 4; i++) data->push_back(static_cast<BYTE>(v >> (8 * i)));
        return true;
    }
    if (text.rfind("multi_sz:", 0) == 0) {
        std::string rest = Trim(text.substr(9));
        size_t pos = 0;
        // Each string brings its own terminator and the list ends with one more: "a","b" gives 61
        // 00 00 00 62 00 00 00 00 00. An empty list is just the final two zero bytes.
        while (pos < rest.size()) {
            std::string s;
            if (!ReadQuoted(rest, &pos, &s)) return false;
            AppendWide(s, data);
            while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) pos++;
            if (pos < rest.size()) {
                // Strings must be parted by commas; one comma after the last string is accepted.
                if (rest[pos] != ',') return false;
                pos++;
                while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) pos++;
            }
        }
        data->push_back(0);
        data->push_back(0);
        *type = REG_MULTI_SZ;
        return true;
    }
    if (text.rfind("hex:", 0) == 0) {
        *type = REG_BINARY;
        return ParseHexBytes(text.substr(4), data);
    }
    if (text.rfind("hex(", 0) == 0) {
        size_t close = text.find("):");
        if (close == std::string::npos) return false;
        // The type number between the parentheses is hexadecimal: "hex(2):41,00" gives type 2 and
        // the bytes 41 00.
        std::string t = text.substr(4, close - 4);
        if (t.empty() || t.size() > 8) return false;
        for (char c : t)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        *type = static_cast<DWORD>(std::stoul(t, nullptr, 16));
        return ParseHexBytes(text.substr(close + 2), data);
    }
    return false;
}

// Why a key path below its root is beyond the registry's limits; empty when
// it is within them.
std::string KeyPathFault(const std::u16string& sub) {
    // The root itself has no name or depth to check.
    if (sub.empty()) return "";
    // Depth starts at 1 because separators are counted: "A\B" has one and lies two levels deep.
    size_t depth = 1, name = 0;
    for (char16_t c : sub) {
        if (c == u'\\') {
            depth++;
            name = 0;
        } else if (++name > kMaxNameChars) {
            return "a key name has at most " + std::to_string(kMaxNameChars) + " characters";
        }
    }
    if (depth > kMaxKeyDepth) return "a key lies at most " + std::to_string(kMaxKeyDepth) + " levels deep";
    return "";
}

// One pass over the text; with `apply` false nothing is written, so that a
// text beyond the limits or with a syntax error leaves the registry as it was.
bool Walk(std::string_view text, bool apply, std::string* error) {
    std::stringstream in{std::string(text)};
    std::string raw;
    HKEY current = nullptr;
    // Kept apart from `current`, which stays null in the checking pass, where values must still be
    // refused outside a key.
    bool inKey = false;
    int lineNo = 0;
    // Error returns go through here so that the open key is closed; the false result can be
    // returned directly.
    auto fail = [&](int line, const std::string& why) {
        if (current) RegCloseKey(current);
        if (error) *error = "line " + std::to_string(line) + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        lineNo++;
        // Errors in a continued value are reported at the line where it starts.
        int firstLine = lineNo;
        std::string line = Trim(raw);
        // A trailing backslash continues hex data on the next line.
        while (!line.empty() && line.back() == '\\' && line.find('=') != std::string::npos &&
               line.find("hex") != std::string::npos) {
            line.pop_back();
            // If the text ends after a backslash, what has been joined so far is parsed.
            if (!std::getline(in, raw)) break;
            lineNo++;
            line += Trim(raw);
        }
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line == "REGEDIT4" || line.rfind("Windows Registry Editor", 0) == 0) continue;
        if (line[0] == '[') {
            if (line.back() != ']') return fail(firstLine, "unterminated key name");
            std::string path = line.substr(1, line.size() - 2);
            bool remove = !path.empty() && path[0] == '-';
            if (remove) path.erase(0, 1);
            size_t slash = path.find('\\');
            HKEY root;
            // Without a backslash `slash` is npos and substr takes the whole text, so "[HKLM]"
            // means the root with an empty path below it.
            if (!RootOf(path.substr(0, slash), &root)) return fail(firstLine, "unknown root key");
            std::u16string sub = slash == std::string::npos ? u"" : FromUtf8(path.substr(slash + 1));
            const std::string fault = KeyPathFault(sub);
            if (!fault.empty()) return fail(firstLine, fault);
            if (current) RegCloseKey(current);
            current = nullptr;
            // After a [-key] line no key is current, so values are refused until the next key
            // line.
            inKey = !remove;
            if (!apply) continue;
            if (remove) {
                // The result is not looked at: deleting a key that is not there does not stop the
                // load.
                RegDeleteKeyW(root, sub.c_str());
                continue;
            }
            if (RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, 0, nullptr, &current, nullptr) !=
                ERROR_SUCCESS)
                return fail(firstLine, "cannot create key");
            continue;
        }
        if (!inKey) return fail(firstLine, "value outside a key");
        std::string name;
        size_t pos = 0;
        // '@' stands for the key's unnamed value, so `name` stays empty.
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, &pos, &name)) {
            return fail(firstLine, "bad value name");
        }
        std::u16string wname = FromUtf8(name);
        if (wname.size() > kMaxNameChars)
            return fail(firstLine, "a value name has at most " + std::to_string(kMaxNameChars) + " characters");
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
        if (pos >= line.size() || line[pos] != '=') return fail(firstLine, "expected '='");
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        bool remove = false;
        if (!ParseData(Trim(line.substr(pos + 1)), &type, &data, &remove))
            return fail(firstLine, "bad value data");
        if (data.size() > kMaxValueBytes)
            return fail(firstLine, "a value holds at most " + std::to_string(kMaxValueBytes) + " bytes");
        // All checks on a value lie above this line; moving one below it would let the first pass
        // accept text that fails halfway through writing.
        if (!apply) continue;
        if (remove) {
            RegDeleteValueW(current, wname.c_str());
        } else {
            RegSetValueExW(current, wname.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
        }
    }
    if (current) RegCloseKey(current);
    return true;
}

}  // namespace

bool CheckText(std::string_view text, std::string* error) { return Walk(text, false, error); }

bool LoadText(std::string_view text, std::string* error) {
    // The second pass runs only if the first found no fault. It can still fail where a key cannot
    // be created, and then the lines before that one have taken effect.
    return Walk(text, false, error) && Walk(text, true, error);
}

bool LoadFile(const std::string& path, std::string* error) {
    // Binary mode leaves line ends as they are; Trim deals with the '\r'.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path;
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return LoadText(buffer.str(), error);
}

}  // namespace platform::registry
