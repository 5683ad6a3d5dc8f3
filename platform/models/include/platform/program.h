// What the host programs share on their command lines: the help option and
// the check of a board state folder before anything in it is touched.
#pragma once

#include <cstdint>
#include <string>

namespace platform::program {

// "--help" or "-h".
bool IsHelp(const char* arg);
// A host option: begins with '-' (device options begin with '/').
bool IsOption(const char* arg);
// A program started without arguments: its usage on stderr; returns 2.
int NoArguments(const char* usage);

// Empty when `folder` is a board state that can be used (a folder with a
// readable "registry.reg"); otherwise what is wrong with it, for the one
// line on stderr.
std::string BoardStateProblem(const std::string& folder);

// The command line of a program that takes one board state and nothing else:
// --help prints `usage` (exit 0), no argument prints it on stderr (exit 2),
// an unknown option or a second folder is one line on stderr (exit 2), a
// folder that cannot be used (no "registry.reg" among them) is one line
// (exit 1). Returns -1 with `*state` set when the program may run.
int ParseBoardStateOnly(const char* name, const char* usage, int argc, char** argv, std::string* state);

// The same for a program that takes a board state and, optionally, its
// device command line in one argument (empty when not given).
int ParseBoardStateAndLine(const char* name, const char* usage, int argc, char** argv, std::string* state,
                           std::string* line);

// Brings the program up on its board state (boot::BringUp); false after
// one line on stderr ("NAME: board state FOLDER: ...") when it cannot be.
bool BringUp(const char* name, const std::string& folder);

// Empty when a host socket can listen on `*port` now (of 127.0.0.1 when
// `loopback`, else of every address); otherwise why not. Port 0 becomes a
// free port.
std::string ListenProblem(bool loopback, uint16_t* port);

}  // namespace platform::program
