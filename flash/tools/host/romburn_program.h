// The image update tool as a program on a board state folder brought up
// (platform::program::BringUp: its registry and root folder, where the
// tool's file names lead) on the board's flash ("flash.bin", made erased
// when missing). A board reset ends the run; "reset" in
// the folder then records "warm" or "cold".
#pragma once

#include <string>

// Status of a run the board's reset ended.
constexpr int kRomburnResetStatus = 100;

// Runs the tool in-process: its exit code, or kRomburnResetStatus.
int RunRomburnProgram(const std::string& boardState, const std::string& commandLine);
