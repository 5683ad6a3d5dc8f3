// Ridgemx as the device sees it: the module "Ridgemx.dll" with its exports,
// in the module table of every program that links it.
#include "platform/modules.h"
#include "ridgemx_api.h"

namespace {

void InstallRidgemx() {
    using platform::modules::Proc;
    platform::modules::Register(u"Ridgemx.dll", {
        {"FQListTemplate", Proc(ridgemx::FQListTemplate)},
        {"FQDeleteTemplate", Proc(ridgemx::FQDeleteTemplate)},
        {"FQCancelOperation", Proc(ridgemx::FQCancelOperation)},
        {"FQEnroll", Proc(ridgemx::FQEnroll)},
        {"FQVerify", Proc(ridgemx::FQVerify)},
        {"DllEntry", Proc(ridgemx::DllEntry)},
    }, ridgemx::DllEntry);
}

const platform::modules::BuiltIn ridgemx(InstallRidgemx);

}  // namespace
