// Hivefill as a program on a board state folder: the module's registry
// ("registry.reg" with the roots of "registry.saved", which the flushes
// write) and its root folder ("root").
#pragma once

#include <string>

int RunHivefillProgram(const std::string& boardState, const std::string& commandLine);
