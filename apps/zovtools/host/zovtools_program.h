// Zov_Tools as a program on a board state folder brought up
// (platform::program::BringUp: the registry, whose "registry.saved" Store
// writes and Erase removes) and the board library.
#pragma once

#include <string>

// The program's exit code; a reset of the board ends it with 0 after the
// line "Zov_Tools: the board was reset".
int RunZovToolsProgram(const std::string& boardState);
