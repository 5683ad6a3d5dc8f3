// The download tool as a program on a board state folder: the module's
// registry ("registry.reg", when there is one), its root folder ("root")
// and its flash, on which "\Windows\Romburn.exe" runs as the image update
// tool. A board reset ends the run with kRomburnResetStatus ("reset" in the
// folder then says warm or cold).
#pragma once

#include <string>

int RunNetfetchProgram(const std::string& boardState);
