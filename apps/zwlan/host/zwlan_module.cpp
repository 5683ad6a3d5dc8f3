// ZWLAN in the module table as "ZWLAN.cpl": its one export and its entry,
// which ties the library's resources to its instance.
#include "platform/modules.h"
#include "platform/ui.h"
#include "zwlan.h"

namespace {

BOOL Entry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) platform::ui::SetResources(instance, ZwlanResources());
    return ZwlanDllEntry(instance, reason, reserved);
}

void Install() {
    platform::modules::Register(u"ZWLAN.cpl", {{"CPlApplet", platform::modules::Proc(CPlApplet)}}, &Entry);
}

const platform::modules::BuiltIn module(Install);

}  // namespace
