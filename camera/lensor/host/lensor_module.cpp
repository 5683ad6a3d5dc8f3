// Lensor as the camera driver sees it: the module "Lensor.dll".
#include "lensor.h"
#include "platform/modules.h"

namespace lensor {

void InstallModule() {
    using platform::modules::Proc;
    platform::modules::Register(u"Lensor.dll",
                                {
                                    {"ATM_DllEntry", Proc(ATM_DllEntry)},
                                    {"InitCamera", Proc(InitCamera)},
                                    {"IoctlCamera", Proc(IoctlCamera)},
                                    {"DeInitCamera", Proc(DeInitCamera)},
                                },
                                ATM_DllEntry);
}

}  // namespace lensor
