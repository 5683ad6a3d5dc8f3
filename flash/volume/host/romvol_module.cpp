// Romvol as the device sees it: the module "Romvol.dll" with its DLL entry
// and stream entries, in the module table of every program that links it.
#include "platform/modules.h"
#include "romvol.h"

namespace {

void InstallRomvol() {
    using platform::modules::Proc;
    platform::modules::Register(u"Romvol.dll", {
        {"DllMain", Proc(romvol::DllMain)},
        {"QOR_Init", Proc(QOR_Init)},
        {"QOR_Deinit", Proc(QOR_Deinit)},
        {"QOR_Open", Proc(QOR_Open)},
        {"QOR_Close", Proc(QOR_Close)},
        {"QOR_Read", Proc(QOR_Read)},
        {"QOR_Write", Proc(QOR_Write)},
        {"QOR_Seek", Proc(QOR_Seek)},
        {"QOR_IOControl", Proc(QOR_IOControl)},
        {"QOR_PowerUp", Proc(QOR_PowerUp)},
        {"QOR_PowerDown", Proc(QOR_PowerDown)},
    });
}

const platform::modules::BuiltIn romvol_module(InstallRomvol);

}  // namespace
