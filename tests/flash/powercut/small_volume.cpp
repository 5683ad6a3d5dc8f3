// The small volume through the boot path and the Win32 calls.
#include "small_volume.h"

#include "platform/boot.h"
#include "platform/flash_model.h"
#include "qorfsd.h"
#include "reclaim_thread.h"
#include "wstr.h"

namespace powercut {
namespace {

// Boots a board state held in memory with one flash region, then reads the mounted volume back
// through Win32 calls into a map of files by path. BootSmallVolume has to return 0 before
// ReadFileTree or FreeBytes can find the volume. They share no state but the volume's name, which
// OnVolume puts before each path. The boot reports failure as a code, the readers as false with a
// text in `why`.
constexpr char16_t kVolume[] = u"Flash Disk";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The attribute bits kept in a FileNode; others, such as the archive bit, would make two trees
// differ although the files are equal.
constexpr DWORD kCompared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY;

std::string Ascii(const std::u16string& s) { return platform::ToUtf8(s); }

// "path" followed by `rest`; kept out of line, where GCC's release build
// sees no overlap in the sum.
[[gnu::noinline]] std::string Quoted(const std::u16string& path, const std::string& rest) {
    std::string s = "\"";
    s += Ascii(path);
    s += "\"";
    s += rest;
    return s;
}

}  // namespace

// VolumeName has to stay equal to kVolume: BootSmallVolume looks for that name among the mounted
// volumes and OnVolume builds paths from it.
const char kSmallRegistry[] = R"(REGEDIT4
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol]
"Dll"="Romvol.dll"
"Prefix"="QOR"
"IClass"="{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"
"VolumeNumber"=dword:00000001
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol\QOR1]
"VolumeName"="Flash Disk"
"FragmentGranularity"=dword:00000400
"TimeStampEnabled"=dword:00000000
)";

Geometry SmallGeometry() {
    Geometry g;
    g.regionName = kVolume;
    g.unitSize = 0x8000;
    g.unitCount = 10;
    return g;
}

std::u16string OnVolume(const std::u16string& path) { return u"\\" + std::u16string(kVolume) + path; }

// Besides a disk's own error the result can be 0xB007 (the boot fails), 0xFFFF (a disk fails
// without an error, or the volume is not mounted) or 0xFFFE (no volume in the driver's slot, or
// its reclaim thread does not stop).
uint32_t BootSmallVolume(const Geometry& g, const std::string& registry) {
    platform::boot::BoardState state;
    state.registryText = registry;
    platform::flash::RegionConfig region;
    region.name = g.regionName;
    region.unitSize = g.unitSize;
    region.unitCount = g.unitCount;
    state.regions.push_back(region);
    platform::boot::BootReport report;
    std::string error;
    if (!platform::boot::Boot(state, &report, &error)) return 0xB007u;
    // Disks come before volumes, so that a refused one gives its own error and not just a missing
    // volume.
    for (const auto& d : report.disks)
        if (!d.loaded) return d.error != 0 ? d.error : 0xFFFFu;
    for (const auto& v : report.volumes)
        if (v.name == kVolume) {
            FlashVolume* volume = GetQorfsdDriver()->volumes[0].load();
            if (volume == nullptr || StopReclaimThread(volume->ctx()) != 0) return 0xFFFEu;
            return 0;
        }
    return 0xFFFFu;
}

bool ReadFileTree(FileTree* tree, std::string* why) {
    // Folders still to list, as paths within the volume; the empty path is the root. A stack in
    // place of recursion keeps one search open at a time.
    std::vector<std::u16string> folders{u""};
    while (!folders.empty()) {
        const std::u16string folder = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW data;
        std::u16string pattern = folder;
        pattern += u"\\*";
        HANDLE search = FindFirstFileW(OnVolume(pattern).c_str(), &data);
        if (search == INVALID_HANDLE_VALUE) {
            // A folder without entries fails its first search with one of these errors; it adds
            // nothing to the tree.
            if (GetLastError() == ERROR_NO_MORE_FILES || GetLastError() == ERROR_FILE_NOT_FOUND) continue;
            *why = "the search of \"" + Ascii(folder) + "\" fails: " + std::to_string(GetLastError());
            return false;
        }
        do {
            // Built piece by piece: GCC's release build warns on the sum.
            std::u16string path = folder;
            path += u'\\';
            path.append(data.cFileName);
            FileNode node;
            node.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            node.attributes = data.dwFileAttributes & kCompared;
            node.created = (uint64_t(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
            if (node.directory) {
                folders.push_back(path);
            } else {
                HANDLE f = CreateFileW(OnVolume(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0,
                                       nullptr);
                if (f == INVALID_HANDLE_VALUE) {
                    *why = Quoted(path, " is listed but does not open: " + std::to_string(GetLastError()));
                    FindClose(search);
                    return false;
                }
                // One byte more than listed, so that a longer file shows: listed with 700 bytes,
                // it gets room for 701, and a read of 701 is reported below.
                node.bytes.resize(size_t(data.nFileSizeLow) + 1);
                DWORD read = 0;
                const bool ok = ReadFile(f, node.bytes.data(), DWORD(node.bytes.size()), &read, nullptr);
                CloseHandle(f);
                if (!ok || read != data.nFileSizeLow) {
                    *why = Quoted(path, " reads " + std::to_string(read) + " of its " +
                                          std::to_string(data.nFileSizeLow) + " bytes");
                    FindClose(search);
                    return false;
                }
                // Takes the spare byte off again, or equal files would carry an extra zero.
                node.bytes.resize(read);
            }
            (*tree)[path] = std::move(node);
        } while (FindNextFileW(search, &data));
        // Taken before FindClose, which may change the last error.
        const DWORD last = GetLastError();
        FindClose(search);
        if (last != ERROR_NO_MORE_FILES) {
            *why = "the search of \"" + Ascii(folder) + "\" ends with " + std::to_string(last);
            return false;
        }
    }
    return true;
}

bool FreeBytes(uint64_t* free, std::string* why) {
    ULARGE_INTEGER available{}, total{};
    if (!GetDiskFreeSpaceExW(OnVolume(u"").c_str(), &available, &total, nullptr)) {
        *why = "GetDiskFreeSpaceExW fails: " + std::to_string(GetLastError());
        return false;
    }
    *free = available.QuadPart;
    return true;
}

uint64_t CountedOps() { return platform::flash::GetCounters().countedOps; }

}  // namespace powercut
