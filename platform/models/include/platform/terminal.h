// The terminal front end of the dialogs, property sheets, message boxes and
// the open-file dialog, for a dialog program run from a shell: the window in
// front is printed (its title, its controls' texts and values, list entries,
// the progress) and reprinted line by line as it changes; the user answers by
// typing a choice's number or its text, or N=TEXT into a text field. A box
// takes its answer the same way (an empty line: its first button).
//
// The answers come from a terminal (each line acts at once; one that matches
// nothing is refused) or from a script file (each line waits until it
// matches: an entry listed, a button there and on, a box open).
#pragma once

#include <functional>
#include <string>

namespace platform::terminal {

// Takes "--script FILE" out of the arguments (argv is shortened). False,
// with `*error` set, when FILE is missing.
bool TakeScriptOption(int* argc, char** argv, std::string* script, std::string* error);

// Whether a program with this script (empty: none) runs the front end: with
// a script, or when its stdin is a terminal.
bool Wanted(const std::string& script);

// Starts the front end on stdin (or the script) and stdout. False, with
// `*error` set, when the script cannot be read.
bool Start(const std::string& script, std::string* error);
// Starts it on file descriptors of the caller's (a test's pseudo-terminal).
void StartOn(int input, int output, bool script);
// Stops it: its threads end, later boxes are answered as without it.
void Stop();

// Runs `program` with the front end when Wanted(script): its result, or 1
// after one line on stderr ("NAME: ...") when the script cannot be read.
int Run(const char* name, const std::string& script, const std::function<int()>& program);

}  // namespace platform::terminal
