// Canlink as the device sees it: the module "Canlink.dll" with its stream
// entries, in the module table of every program that links it.
#include "canlink.h"
#include "platform/modules.h"

namespace {

void InstallCanlink() {
    using platform::modules::Proc;
    platform::modules::Register(u"Canlink.dll", {
        {"CAN_Init", Proc(CAN_Init)},
        {"CAN_Deinit", Proc(CAN_Deinit)},
        {"CAN_Open", Proc(CAN_Open)},
        {"CAN_Close", Proc(CAN_Close)},
        {"CAN_Read", Proc(CAN_Read)},
        {"CAN_Write", Proc(CAN_Write)},
        {"CAN_Seek", Proc(CAN_Seek)},
        {"CAN_IOControl", Proc(CAN_IOControl)},
        {"CAN_PowerUp", Proc(CAN_PowerUp)},
        {"CAN_PowerDown", Proc(CAN_PowerDown)},
    });
}

const platform::modules::BuiltIn canlink(InstallCanlink);

}  // namespace
