// Slotpop as a program on a board state folder: its registry, and the
// socket driver's eject event, acknowledged 100 ms after each request.
#pragma once

#include <string>

int RunSlotpopProgram(const std::string& boardState, const std::string& commandLine);
