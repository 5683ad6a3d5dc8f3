// Chanplex as the device sees it: the module "Chanplex.dll" with the
// multiplexer device's stream entries, in the module table of every program
// that links it.
#include "base_port.h"
#include "platform/modules.h"

namespace {

void InstallChanplex() {
    using platform::modules::Proc;
    platform::modules::Register(u"Chanplex.dll", {
        {"MPX_Init", Proc(MPX_Init)},
        {"MPX_Deinit", Proc(MPX_Deinit)},
        {"MPX_Open", Proc(MPX_Open)},
        {"MPX_Close", Proc(MPX_Close)},
        {"MPX_Read", Proc(MPX_Read)},
        {"MPX_Write", Proc(MPX_Write)},
        {"MPX_Seek", Proc(MPX_Seek)},
        {"MPX_IOControl", Proc(MPX_IOControl)},
        {"MPX_PowerUp", Proc(MPX_PowerUp)},
        {"MPX_PowerDown", Proc(MPX_PowerDown)},
    });
}

const platform::modules::BuiltIn chanplex(InstallChanplex);

}  // namespace
