// The image update tool as a program on a board state folder: the module's
// registry ("registry.reg", when there is one) and its flash ("flash.bin",
// made erased when missing) and its root folder ("root", made when missing),
// where the tool's file names lead. A board reset ends the run; "reset" in
// the folder then records "warm" or "cold".
#pragma once

#include <string>

// Status of a run the board's reset ended.
constexpr int kRomburnResetStatus = 100;

// Runs the tool in-process: its exit code, or kRomburnResetStatus.
int RunRomburnProgram(const std::string& boardState, const std::string& commandLine);
