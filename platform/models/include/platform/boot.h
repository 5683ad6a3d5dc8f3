// The boot of the simulated module, one call for programs, tests and the
// power-cut campaign: a board state becomes the registry, the flash regions
// and the device manager's built-in drivers.
//
// A board state folder holds:
//   registry.reg   the registry (platform/registry.h)
//   regions.txt    optional: the kernel flash service's regions, one a line
//                  "name, unit size, unit count, image[, offset]"; numbers
//                  in decimal or 0x hex; ';' or '#' starts a comment line.
//                  The image "flash.bin" is the board's flash array (the
//                  chips the image tools program) and needs the offset of
//                  the region in it; any other bare file name is the
//                  region's own image.
//   flash.bin ...  the images
//   registry.saved optional: the roots the registry's flushes saved; each
//                  takes the place of that root of registry.reg
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/devices.h"
#include "platform/flash_model.h"
#include "platform/storage.h"

namespace platform::boot {

constexpr char kRegistryFile[] = "registry.reg";
constexpr char kRegionsFile[] = "regions.txt";
constexpr char kBoardImageFile[] = "flash.bin";
// The largest region regions.txt may name: the module's flash (32 MiB; the
// board state's own regions take 8 MiB of it).
constexpr uint64_t kMaxRegionBytes = 32u << 20;

struct BoardState {
    std::string registryText;
    std::string savedRegistryText;  // empty: nothing saved
    std::string boardImage;  // host file of the board's flash array; empty: in memory
    std::vector<flash::RegionConfig> regions;  // chipOffset set: a window onto the board's array
};

// Reads a board state folder; false with the reason in `error`.
bool ReadFolder(const std::string& folder, BoardState* state, std::string* error);
// The region list of a folder (the text of regions.txt); images lie in `folder`.
bool ParseRegions(std::string_view text, const std::string& folder, BoardState* state, std::string* error);

struct BootReport {
    std::vector<devices::BootResult> drivers;
    std::vector<storage::DiskResult> disks;   // the disks block devices announced at this boot
    std::vector<storage::MountInfo> volumes;  // the volumes mounted when the boot ends
    std::vector<std::u16string> blankRegions;  // regions all erased before the drivers came up
};

// Brings the module up: the file systems of an earlier boot lose their power
// (storage::CyclePower(Cut); a caller that wants a clean shutdown asks for it
// first), its drivers are deactivated, the registry is replaced by the
// state's, the board's flash array and the regions are set up (a region that
// exists with the same size keeps its bytes, as after a reboot), and the
// built-in drivers are activated; the storage manager mounts the volume of
// each block device as it comes up. BootFolder also makes the folder's
// "root" the device's root folder (storage::UseBoardState) and its
// "registry.saved" the registry's save file. The
// flash's power is the caller's: after a cut, flash::PowerOn first. False
// with the reason in `error` when the registry or a region cannot be set up;
// drivers that do not come up and volumes that do not mount are reported,
// not failures.
bool Boot(const BoardState& state, BootReport* report, std::string* error);
bool BootFolder(const std::string& folder, BootReport* report, std::string* error);

// A program's start on a board state folder: what BootFolder sets up but
// the drivers (the registry with "registry.saved" applied, the flash
// regions, the root folder, the save file). A folder whose files cannot be
// read, or whose registry does not load, is refused before anything in it
// is written. `state` is what the folder held.
bool BringUp(const std::string& folder, BoardState* state, std::string* error);

}  // namespace platform::boot
