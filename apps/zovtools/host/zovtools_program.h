// Zov_Tools as a program on a board state folder: the module's registry
// ("registry.reg" with the roots of "registry.saved", which Store writes and
// Erase removes) and the board library.
#pragma once

#include <string>

// The program's exit code; a reset of the board ends it with 0 after the
// line "Zov_Tools: the board was reset".
int RunZovToolsProgram(const std::string& boardState);
