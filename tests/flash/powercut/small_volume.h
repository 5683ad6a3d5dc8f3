// A small, nearly full "Flash Disk" as an application meets it: booted
// through the boot path from a board state in memory, used through the
// Win32 calls, read back as a tree of files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "campaign.h"

namespace powercut {

// Ten units of 32 KiB, fragments of 1 KiB: reclaim runs under load.
Geometry SmallGeometry();
// The registry of the volume: 1 KiB fragments, no time stamps (so that the
// checks' opens and closes write nothing).
extern const char kSmallRegistry[];

// Boots the module over the flash as it is: 0 when "Flash Disk" mounts,
// else the disk's error (21 for a volume refused). The background reclaim
// is stopped once the volume is up, so that every run makes the same flash
// operations; the writers reclaim in the foreground.
uint32_t BootSmallVolume(const Geometry& geometry = SmallGeometry(),
                         const std::string& registry = kSmallRegistry);

std::u16string OnVolume(const std::u16string& path);  // "\Flash Disk" + path

// A file or directory as a listing and a read find it.
struct FileNode {
    bool directory = false;
    DWORD attributes = 0;  // read-only and directory bits
    std::vector<uint8_t> bytes;
    uint64_t created = 0;  // creation time as the listing reports it
    bool operator==(const FileNode&) const = default;
};
using FileTree = std::map<std::u16string, FileNode>;  // by path within the volume

// Every directory listed and every file read; false with the reason.
bool ReadFileTree(FileTree* tree, std::string* why);
bool FreeBytes(uint64_t* free, std::string* why);
// The counted flash operations since the counters were cleared.
uint64_t CountedOps();

}  // namespace powercut
