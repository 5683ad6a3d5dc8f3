// LANBOX as the device sees it: the module "LANBOX.DLL" with its exports, in
// the module table of every program that links it.
#include "lanbox.h"
#include "platform/modules.h"

namespace {

void InstallLanbox() {
    using platform::modules::Proc;
    platform::modules::Register(u"LANBOX.DLL", {
        {"DriverEntry", Proc(lanbox::DriverEntry)},
        {"Install_Driver", Proc(lanbox::Install_Driver)},
        {"DetectLANBOX", Proc(lanbox::DetectLANBOX)},
    }, lanbox::DllEntry);
}

const platform::modules::BuiltIn lanbox_entry(InstallLanbox);

}  // namespace
