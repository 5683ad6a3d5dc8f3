// Vistor as the camera driver sees it: the module "Vistor.dll".
#include "vistor.h"
#include "platform/modules.h"

namespace vistor {

void InstallModule() {
    using platform::modules::Proc;
    platform::modules::Register(u"Vistor.dll",
                                {
                                    {"ATM_DllEntry", Proc(ATM_DllEntry)},
                                    {"InitCamera", Proc(InitCamera)},
                                    {"IoctlCamera", Proc(IoctlCamera)},
                                    {"DeInitCamera", Proc(DeInitCamera)},
                                },
                                ATM_DllEntry);
}

}  // namespace vistor
