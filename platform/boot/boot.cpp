// The boot of the simulated module from a board state.
#include <algorithm>

#include "platform/board_profile.h"
#include "platform/boot.h"
#include "platform/registry.h"
#include "platform/storage.h"

namespace platform::boot {
namespace {

// Every byte erased: a medium that has never been written.
bool IsBlank(uint32_t region) {
    const uint32_t size = flash::RegionSize(region);
    uint8_t chunk[4096];
    for (uint32_t at = 0; at < size; at += sizeof chunk) {
        const uint32_t n = std::min<uint32_t>(sizeof chunk, size - at);
        if (!flash::Peek(region, at, chunk, n)) return false;
        for (uint32_t i = 0; i < n; i++)
            if (chunk[i] != 0xFF) return false;
    }
    return true;
}

bool SetUpFlash(const BoardState& state, BootReport* report, std::string* error) {
    bool onBoard = false;
    for (const auto& c : state.regions) onBoard = onBoard || c.chipOffset.has_value();
    std::string why;
    const uint32_t size = hw::BoardFlash().Size();
    if (!state.boardImage.empty()) {
        // Mapped afresh: the regions placed on the old array go with it.
        if (!flash::CreateChipArray({size, state.boardImage}, &why)) {
            *error = "board flash: " + why;
            return false;
        }
    } else if (onBoard && !flash::EnsureChipArray(size)) {
        *error = "no flash array for the board";
        return false;
    }
    for (size_t i = 0; i < state.regions.size(); i++) {
        const auto& c = state.regions[i];
        for (size_t j = 0; j < i; j++) {
            if (_wcsicmp(state.regions[j].name.c_str(), c.name.c_str()) == 0) {
                *error = "region " + platform::ToUtf8(c.name) + ": named twice";
                return false;
            }
        }
        uint32_t region = flash::FindRegion(c.name.c_str());
        if (region != KFLASH_NO_REGION && flash::RegionSize(region) != uint64_t(c.unitSize) * c.unitCount) {
            flash::DestroyRegion(region);
            region = KFLASH_NO_REGION;
        }
        // A region of the same size is kept, as after a reboot.
        if (region == KFLASH_NO_REGION && (region = flash::CreateRegion(c, &why)) == KFLASH_NO_REGION) {
            *error = "region " + platform::ToUtf8(c.name) + ": " + why;
            return false;
        }
        if (IsBlank(region)) report->blankRegions.push_back(c.name);
    }
    return true;
}

// The registry of a board state: its registry text, then each root that
// the saved registry holds in place of that root.
bool LoadRegistry(const BoardState& state, std::string* error) {
    registry::Clear();
    std::string why;
    if (!registry::LoadText(state.registryText, &why)) {
        *error = "registry: " + why;
        return false;
    }
    if (!state.savedRegistryText.empty() && !registry::ApplySaved(state.savedRegistryText, &why)) {
        *error = std::string(registry::kSavedFile) + ": " + why;
        return false;
    }
    return true;
}

}  // namespace

bool Boot(const BoardState& state, BootReport* report, std::string* error) {
    *report = BootReport{};
    // File systems that are still up lose their power here as on the device:
    // nothing more is written. They go before the drivers whose disks they hold.
    storage::CyclePower(storage::PowerCycle::Cut);
    devices::Reset();
    if (!LoadRegistry(state, error)) return false;
    if (!SetUpFlash(state, report, error)) return false;
    // Each block device is handed to the storage manager as it is activated;
    // loads its driver asked for asynchronously are run before the boot ends.
    const size_t earlierDisks = storage::Disks().size();
    report->drivers = devices::LoadBuiltInDrivers();
    storage::DrainLoads();
    auto disks = storage::Disks();
    report->disks.assign(disks.begin() + std::min(earlierDisks, disks.size()), disks.end());
    report->volumes = storage::Mounts();
    return true;
}

bool BringUp(const std::string& folder, BoardState* state, std::string* error) {
    if (!ReadFolder(folder, state, error) || !LoadRegistry(*state, error)) return false;
    if (!storage::UseBoardState(folder)) {
        *error = "cannot make the root folder in " + folder;
        return false;
    }
    BootReport unused;
    if (!SetUpFlash(*state, &unused, error)) return false;
    registry::SetSaveFile(folder + "/" + registry::kSavedFile);
    return true;
}

bool BootFolder(const std::string& folder, BootReport* report, std::string* error) {
    BoardState state;
    // A registry that does not load is refused before the root folder is made.
    if (!ReadFolder(folder, &state, error) || !LoadRegistry(state, error)) return false;
    if (!storage::UseBoardState(folder)) {
        *error = "cannot make the root folder in " + folder;
        return false;
    }
    if (!Boot(state, report, error)) return false;
    registry::SetSaveFile(folder + "/" + registry::kSavedFile);
    return true;
}

}  // namespace platform::boot
