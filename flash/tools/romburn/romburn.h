// The image update tool's shell: command line, options and partitions, the
// confirmation prompts, the end steps and the exit code.
#pragma once

#include <windows.h>

#define ROMBURN_VERSION "3.10"

// The program entry; returns (or ends with) the exit code.
int WinMain(HANDLE instance, HANDLE previous, const WCHAR* commandLine, int show);

// Splits `text` into the argument list (argument 0 is "X"), each argument a
// string of its own. 1, or 0 when memory runs out (then there are none).
int SplitCommandLine(const char* text);
