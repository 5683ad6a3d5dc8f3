// The module table entry "UXETH.DLL": the USB client entries and the NDIS
// driver entry.
#include "platform/modules.h"
#include "uxethce.h"

namespace {

void InstallUxethce() {
    using platform::modules::Proc;
    platform::modules::Register(u"UXETH.DLL",
                                {
                                    {"USBInstallDriver", Proc(uxethce::USBInstallDriver)},
                                    {"USBUnInstallDriver", Proc(uxethce::USBUnInstallDriver)},
                                    {"USBDeviceAttach", Proc(uxethce::USBDeviceAttach)},
                                    {"DriverEntry", Proc(uxethce::DriverEntry)},
                                },
                                uxethce::DllEntry);
}

const platform::modules::BuiltIn uxethceModule(InstallUxethce);

}  // namespace
