// Oculon as the camera driver sees it: the module "Oculon.dll".
#include "oculon.h"
#include "platform/modules.h"

namespace oculon {

void InstallModule() {
    using platform::modules::Proc;
    platform::modules::Register(u"Oculon.dll",
                                {
                                    {"ATM_DllEntry", Proc(ATM_DllEntry)},
                                    {"InitCamera", Proc(InitCamera)},
                                    {"IoctlCamera", Proc(IoctlCamera)},
                                    {"DeInitCamera", Proc(DeInitCamera)},
                                },
                                ATM_DllEntry);
}

}  // namespace oculon
