// A board state folder: its registry text and its region list.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/boot.h"
#include "platform/registry.h"
#include "wstr.h"

namespace platform::boot {
namespace {

// Turns a board state folder into a BoardState for the boot code. ReadFolder requires the registry
// text and checks it, while the saved registry and the region list may be absent; ParseRegions
// then turns each line of the list into one flash region. Failures return false with a message
// that names the file or line, and may leave the state partly filled.
std::string Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// Accepts a whole field as an unsigned 32-bit number and leaves `*out` alone on failure. Base 0
// follows C notation: "0x40" is 64 and "010" is 8.
bool ParseNumber(const std::string& field, uint32_t* out) {
    // strtoull would take "-1" and wrap it to a huge value, so signs are refused first.
    if (field.empty() || field[0] == '-' || field[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(field.c_str(), &end, 0);
    // The end check refuses trailing text such as "12k"; the last test refuses what does not fit
    // 32 bits.
    if (errno != 0 || end != field.c_str() + field.size() || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Images lie in the folder itself: a bare file name, nothing that leads out.
bool IsBareFileName(const std::string& name) {
    // A zero byte would cut the path short wherever it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Binary mode keeps carriage returns, which Trim later removes. An empty file is a success with
// empty text; false means it could not be opened.
bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

}  // namespace

// Appends to `state->regions`, so regions from lines before a faulty one remain there when it
// returns false.
bool ParseRegions(std::string_view text, const std::string& folder, BoardState* state, std::string* error) {
    int number = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string line = Trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Counted before blank and comment lines are skipped, so messages give the line number an
        // editor shows.
        number++;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::string_view rest = line;
        // A trailing comma yields one more, empty field: "a,b," has three.
        for (;;) {
            size_t comma = rest.find(',');
            fields.push_back(Trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
        const std::string where = std::string(kRegionsFile) + " line " + std::to_string(number) + ": ";
        if (fields.size() != 4 && fields.size() != 5) {
            *error = where + "expected name, unit size, unit count, image[, offset]";
            return false;
        }
        flash::RegionConfig c;
        c.name = platform::FromUtf8(fields[0]);
        if (c.name.empty() || !ParseNumber(fields[1], &c.unitSize) || !ParseNumber(fields[2], &c.unitCount)) {
            *error = where + "a name, and unit size and count as numbers";
            return false;
        }
        // Multiplied in 64 bits: 0x10000 units of 0x10000 bytes would come to 0 in 32 bits and
        // pass the limit.
        if (uint64_t(c.unitSize) * c.unitCount > kMaxRegionBytes) {
            *error = where + "a region holds at most " + std::to_string(kMaxRegionBytes >> 20) +
                     " MiB, the module's flash";
            return false;
        }
        const std::string& image = fields[3];
        if (!IsBareFileName(image)) {
            *error = where + "the image is a file name in the board state folder";
            return false;
        }
        const bool onBoard = image == kBoardImageFile;
        // Compares two yes-or-no facts, which catches both a board region without an offset and
        // another image with one.
        if (onBoard != (fields.size() == 5)) {
            *error = where + "a region on " + kBoardImageFile + " needs its offset there, and only it";
            return false;
        }
        if (onBoard) {
            uint32_t offset = 0;
            if (!ParseNumber(fields[4], &offset)) {
                *error = where + "the offset is a number";
                return false;
            }
            // A set offset is what marks the region as part of the board's chip when the flash is
            // set up; such a region gets no image path of its own.
            c.chipOffset = offset;
            state->boardImage = folder + "/" + kBoardImageFile;
        } else {
            c.imagePath = folder + "/" + image;
        }
        state->regions.push_back(std::move(c));
    }
    return true;
}

bool ReadFolder(const std::string& folder, BoardState* state, std::string* error) {
    *state = BoardState{};
    const std::string registry = folder + "/" + kRegistryFile;
    if (!ReadText(registry, &state->registryText)) {
        *error = "cannot read " + registry;
        return false;
    }
    if (!registry::CheckText(state->registryText, error)) {
        *error = registry + ": " + *error;
        return false;
    }
    // The result is ignored on purpose: without a saved registry the text stays empty, and
    // LoadRegistry then skips it.
    ReadText(folder + "/" + registry::kSavedFile, &state->savedRegistryText);
    std::string regions;
    if (!ReadText(folder + "/" + kRegionsFile, &regions)) return true;  // a board without flash regions
    return ParseRegions(regions, folder, state, error);
}

}  // namespace platform::boot
