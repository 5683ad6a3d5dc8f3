// The boot of the simulated module from a board state.
#include "platform/board_profile.h"
#include "platform/boot.h"
#include "platform/registry.h"

namespace platform::boot {
namespace {

bool SetUpFlash(const BoardState& state, std::string* error) {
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
        const uint32_t existing = flash::FindRegion(c.name.c_str());
        if (existing != KFLASH_NO_REGION) {
            if (flash::RegionSize(existing) == uint64_t(c.unitSize) * c.unitCount) continue;  // a reboot
            flash::DestroyRegion(existing);
        }
        if (flash::CreateRegion(c, &why) == KFLASH_NO_REGION) {
            *error = "region " + platform::ToUtf8(c.name) + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace

bool Boot(const BoardState& state, BootReport* report, std::string* error) {
    *report = BootReport{};
    devices::Reset();
    registry::Clear();
    std::string why;
    if (!registry::LoadText(state.registryText, &why)) {
        *error = "registry: " + why;
        return false;
    }
    if (!SetUpFlash(state, error)) return false;
    report->drivers = devices::LoadBuiltInDrivers();
    // The storage manager's turn comes here: it takes each activated block
    // device (devices::kBlockDeviceClass) as a disk and mounts its volume.
    return true;
}

bool BootFolder(const std::string& folder, BootReport* report, std::string* error) {
    BoardState state;
    if (!ReadFolder(folder, &state, error)) return false;
    return Boot(state, report, error);
}

}  // namespace platform::boot
