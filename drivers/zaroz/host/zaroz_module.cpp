// Zaroz as the device sees it: the module "Zaroz.dll" with its stream
// entries, in the module table of every program that links it.
#include "platform/modules.h"
#include "zaroz.h"

namespace {

void InstallZaroz() {
    using platform::modules::Proc;
    platform::modules::Register(u"Zaroz.dll", {
        {"ZPF_DllEntry", Proc(ZPF_DllEntry)},
        {"ZPF_Init", Proc(ZPF_Init)},
        {"ZPF_Deinit", Proc(ZPF_Deinit)},
        {"ZPF_Open", Proc(ZPF_Open)},
        {"ZPF_Close", Proc(ZPF_Close)},
        {"ZPF_Read", Proc(ZPF_Read)},
        {"ZPF_Write", Proc(ZPF_Write)},
        {"ZPF_Seek", Proc(ZPF_Seek)},
        {"ZPF_IOControl", Proc(ZPF_IOControl)},
        {"ZPF_PowerUp", Proc(ZPF_PowerUp)},
        {"ZPF_PowerDown", Proc(ZPF_PowerDown)},
        {"ZPF_PowerHandler", Proc(ZPF_PowerHandler)},
    });
}

const platform::modules::BuiltIn zaroz(InstallZaroz);

}  // namespace
