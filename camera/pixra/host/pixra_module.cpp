// Pixra as the camera driver sees it: the module "Pixra.dll".
#include "pixra.h"
#include "platform/modules.h"

namespace pixra {

void InstallModule() {
    using platform::modules::Proc;
    platform::modules::Register(u"Pixra.dll",
                                {
                                    {"ATM_DllEntry", Proc(ATM_DllEntry)},
                                    {"InitCamera", Proc(InitCamera)},
                                    {"IoctlCamera", Proc(IoctlCamera)},
                                    {"DeInitCamera", Proc(DeInitCamera)},
                                },
                                ATM_DllEntry);
}

}  // namespace pixra
