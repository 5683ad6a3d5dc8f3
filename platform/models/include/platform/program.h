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

// Empty when `folder` is a board state that can be used; otherwise what is
// wrong with it, for the one line on stderr. `registryNeeded`: its
// "registry.reg" must be there and readable (else only when present).
std::string BoardStateProblem(const std::string& folder, bool registryNeeded);

// The command line of a program that takes one board state and nothing else:
// --help or no argument prints `usage` (exit 0), an unknown option or a second
// folder is one line on stderr (exit 2), a folder that cannot be used is one
// line (exit 1). Returns -1 with `*state` set when the program may run.
int ParseBoardStateOnly(const char* name, const char* usage, int argc, char** argv, std::string* state);

// The same for a program that takes a board state and, optionally, its
// device command line in one argument (empty when not given).
int ParseBoardStateAndLine(const char* name, const char* usage, int argc, char** argv, std::string* state,
                           std::string* line);

// Empty when a host socket can listen on `*port` now (of 127.0.0.1 when
// `loopback`, else of every address); otherwise why not. Port 0 becomes a
// free port.
std::string ListenProblem(bool loopback, uint16_t* port);

}  // namespace platform::program
