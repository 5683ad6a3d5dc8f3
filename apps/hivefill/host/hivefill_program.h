// Hivefill as a program on a board state folder brought up
// (platform::program::BringUp: the registry, whose flushes write its
// "registry.saved", and its root folder).
#pragma once

#include <string>

int RunHivefillProgram(const std::string& boardState, const std::string& commandLine);
