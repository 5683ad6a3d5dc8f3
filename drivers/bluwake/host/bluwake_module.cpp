// Bluwake as the device sees it: the module "Bluwake.dll" with its stream
// entries, in the module table of every program that links it.
#include "platform/modules.h"
#include "bluwake.h"

namespace {

void InstallBluwake() {
    using platform::modules::Proc;
    platform::modules::Register(u"Bluwake.dll", {
        {"PWR_DllEntry", Proc(PWR_DllEntry)},
        {"PWR_Init", Proc(PWR_Init)},
        {"PWR_Deinit", Proc(PWR_Deinit)},
        {"PWR_Open", Proc(PWR_Open)},
        {"PWR_Close", Proc(PWR_Close)},
        {"PWR_Read", Proc(PWR_Read)},
        {"PWR_Write", Proc(PWR_Write)},
        {"PWR_Seek", Proc(PWR_Seek)},
        {"PWR_IOControl", Proc(PWR_IOControl)},
        {"PWR_PowerUp", Proc(PWR_PowerUp)},
        {"PWR_PowerDown", Proc(PWR_PowerDown)},
        {"PWR_PowerHandler", Proc(PWR_PowerHandler)},
    });
}

const platform::modules::BuiltIn bluwake(InstallBluwake);

}  // namespace
