// The module table entry "QcUsbDrv.dll": the USB client entries and the
// stream entries of each port prefix.
#include <string>

#include "platform/modules.h"
#include "qc_driver.h"
#include "stream_entries.h"

namespace {

// Builds the export table of "QcUsbDrv.dll" and registers it with its entry point, pairing each
// exported name with a function.
void InstallQcUsbDrv() {
    using platform::modules::Proc;
    std::vector<platform::modules::Export> exports = {
        {"USBInstallDriver", Proc(QcUSBInstallDriver)},
        {"USBUnInstallDriver", Proc(QcUSBUnInstallDriver)},
        {"USBDeviceAttach", Proc(QcUSBDeviceAttach)},
    };
    const std::pair<const char*, PFN_DEVICE_INIT> inits[] = {
        {"QCC", QCC_Init}, {"VDU", VDU_Init}, {"QCN", QCN_Init}, {"VCU", VCU_Init}};
    const PortEntries& e = kPortEntries;
    for (const auto& [prefix, init] : inits) {
        const std::string p(prefix);
        // Only the init function differs between prefixes; the other nine entries are shared
        // through kPortEntries. Ten names for each of four prefixes and the three USB entries make
        // 43 exports.
        exports.push_back({p + "_Init", Proc(init)});
        exports.push_back({p + "_Deinit", Proc(e.deinit)});
        exports.push_back({p + "_Open", Proc(e.open)});
        exports.push_back({p + "_Close", Proc(e.close)});
        exports.push_back({p + "_Read", Proc(e.read)});
        exports.push_back({p + "_Write", Proc(e.write)});
        exports.push_back({p + "_Seek", Proc(e.seek)});
        exports.push_back({p + "_PowerUp", Proc(e.powerUp)});
        exports.push_back({p + "_PowerDown", Proc(e.powerDown)});
        exports.push_back({p + "_IOControl", Proc(e.ioControl)});
    }
    platform::modules::Register(u"QcUsbDrv.dll", std::move(exports), QcDllEntry);
}

// Constructed during static initialization, so no other code has to name the installer, which is
// local to this namespace.
const platform::modules::BuiltIn qcUsbDrv(InstallQcUsbDrv);

}  // namespace
