// FGSSPIDMA as the device sees it: the module "FGSSPIDMA.dll" with its stream
// entries, in the module table of every program that links it.
#include "fgs_device.h"
#include "platform/modules.h"

namespace {

void InstallFgs() {
    using platform::modules::Proc;
    platform::modules::Register(u"FGSSPIDMA.dll", {
        {"FGS_Init", Proc(FGS_Init)},
        {"FGS_Deinit", Proc(FGS_Deinit)},
        {"FGS_Open", Proc(FGS_Open)},
        {"FGS_Close", Proc(FGS_Close)},
        {"FGS_Read", Proc(FGS_Read)},
        {"FGS_Write", Proc(FGS_Write)},
        {"FGS_Seek", Proc(FGS_Seek)},
        {"FGS_IOControl", Proc(FGS_IOControl)},
        {"FGS_PowerUp", Proc(FGS_PowerUp)},
        {"FGS_PowerDown", Proc(FGS_PowerDown)},
        {"DllEntry", Proc(DllEntry)},
    }, DllEntry);
}

const platform::modules::BuiltIn fgs(InstallFgs);

}  // namespace
