// Chanplex as the device sees it: the module "Chanplex.dll" with the
// stream entries of the multiplexer device and of the virtual COM ports, in
// the module table of every program that links it.
#include "base_port.h"
#include "virtual_port.h"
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
        {"VCA_Init", Proc(VCA_Init)},
        {"VCA_Deinit", Proc(VCA_Deinit)},
        {"VCA_Open", Proc(VCA_Open)},
        {"VCA_Close", Proc(VCA_Close)},
        {"VCA_Read", Proc(VCA_Read)},
        {"VCA_Write", Proc(VCA_Write)},
        {"VCA_Seek", Proc(VCA_Seek)},
        {"VCA_IOControl", Proc(VCA_IOControl)},
        {"VCA_PowerUp", Proc(VCA_PowerUp)},
        {"VCA_PowerDown", Proc(VCA_PowerDown)},
    });
}

const platform::modules::BuiltIn chanplex(InstallChanplex);

}  // namespace
