// QORFSD as the device sees it: the module "QORFSD.dll" with its entries,
// each QORFSD_ entry also under the prefix qorfsd_, in the module table of
// every program that links it.
#include "platform/modules.h"
#include "platform/storage.h"
#include "qorfsd.h"
#include "qorfsd_exports.h"

namespace {

void InstallQorfsd() {
    using platform::modules::Proc;
    std::vector<platform::modules::Export> exports = {
        {"FSD_MountDisk", Proc(QORFSD_MountDisk)},
        {"FSD_UnmountDisk", Proc(QORFSD_UnmountDisk)},
    };
    const std::pair<const char*, FARPROC> entries[] = {
        {"MountDisk", Proc(QORFSD_MountDisk)},
        {"UnmountDisk", Proc(QORFSD_UnmountDisk)},
        {"GetVolumeInfo", Proc(QORFSD_GetVolumeInfo)},
        {"GetDiskFreeSpaceW", Proc(QORFSD_GetDiskFreeSpaceW)},
    };
    for (const auto& [name, proc] : entries) {
        exports.push_back({std::string("QORFSD_") + name, proc});
        exports.push_back({std::string("qorfsd_") + name, proc});
    }
    AddQorfsdEntryExports(&exports);
    platform::modules::Register(u"QORFSD.dll", std::move(exports), QORFSD_DllMain);
    platform::storage::RegisterPowerHooks(u"QORFSD.dll", {CloseQorfsdVolumes, DropQorfsdDriver});
}

const platform::modules::BuiltIn qorfsd(InstallQorfsd);

}  // namespace
