// The download tool as a program on a board state folder brought up
// (platform::program::BringUp: its registry, its root folder) and its flash, on which "\Windows\Romburn.exe" runs as the image update
// tool. A board reset ends the run with kRomburnResetStatus ("reset" in the
// folder then says warm or cold).
#pragma once

#include <string>

int RunNetfetchProgram(const std::string& boardState);
