// Slotpop as a program on a board state folder brought up
// (platform::program::BringUp: its registry), and the
// socket driver's eject event, acknowledged 100 ms after each request.
#pragma once

#include <string>

int RunSlotpopProgram(const std::string& boardState, const std::string& commandLine);
