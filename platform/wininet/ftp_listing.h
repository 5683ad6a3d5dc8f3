// Directory listings of FTP servers and the client-side match of a find's
// pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::wininet {

struct ListedFile {
    std::string name;
    uint64_t size = 0;
    bool directory = false;
};

// One line of an MLSD answer ("type=file;size=12; name"); none for the
// current and parent directory entries and for lines that are no entry.
std::optional<ListedFile> ParseMlsdLine(const std::string& line);
// One line of a Unix-style LIST answer ("-rw-r--r-- 1 u g 12 Jan 1 00:00 name").
std::optional<ListedFile> ParseListLine(const std::string& line);

// '*' and '?' without regard to ASCII case; "*.*" also takes names without
// a dot, as the system's own finds do.
bool MatchesPattern(const std::string& pattern, const std::string& name);

}  // namespace platform::wininet
