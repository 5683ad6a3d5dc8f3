// Settings, the verbosity gate and the program's end.
#include "tool_settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

ToolSettings g_settings;

void Initial(ToolSettings* s) {
    std::memset(s, 0, sizeof *s);
    // Errors, parameters and progress: 0x004 + 0x040 + 0x400. VERB_INFO messages stay silent until
    // the mask changes.
    s->verbosity = 0x444;
    std::strcpy(s->imageName, "\\Storage Card\\Image.Dat");
    std::strcpy(s->imageId, "*** Unknown ***");
}

struct Init {
    Init() { Initial(&g_settings); }
} g_init;

}  // namespace

ToolSettings& Settings() { return g_settings; }

void ResetSettings() {
    // The list must go first: Initial zeroes args and argCount, and the allocations would be lost.
    FreeArgs();
    Initial(&g_settings);
}

void Say(DWORD bit, const char* format, ...) {
    // One shared bit is enough when a caller combines several.
    if ((g_settings.verbosity & bit) == 0) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void FreeArgs() {
    if (g_settings.args != nullptr) {
        for (int i = 0; i < g_settings.argCount; ++i) LocalFree(g_settings.args[i]);
        LocalFree(g_settings.args);
    }
    // Cleared so that a second call finds no list to free.
    g_settings.args = nullptr;
    g_settings.argCount = 0;
}

void EndProgram(int code) {
    std::fflush(stdout);
    ExitProcess(static_cast<UINT>(code));
}
