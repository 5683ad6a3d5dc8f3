// System services that tests steer: the version the system reports, the
// message boxes shown (recorded, answered, optionally held open) and the end
// of a program run in-process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace platform::system {

// GetVersionExW reports this version (default 5.0); unreadable: it fails.
void SetVersion(DWORD major, DWORD minor);
void SetVersionUnreadable(bool unreadable);

struct MessageBoxRecord {
    std::u16string text;
    std::u16string caption;
    UINT type;
    int answer;
};

// Every box shown since the last reset, oldest first.
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();
// The answer of the next boxes (default IDOK).
void SetMessageBoxAnswer(int answer);
// While held, MessageBoxW stays open until ReleaseMessageBoxes; the box is
// recorded when it opens.
void HoldMessageBoxes(bool hold);
// Boxes now open (held).
int OpenMessageBoxes();
// Blocks (real time) until at least `count` boxes are open; false after the time-out.
bool WaitForOpenMessageBoxes(int count, uint32_t realTimeoutMs = 5000);
// Lets every open box return its answer.
void ReleaseMessageBoxes();

// The numbers programs reported with SignalStarted, oldest first.
std::vector<DWORD> StartedSignals();

// Runs `program` on the calling thread; ExitProcess inside it ends the run
// there instead of ending the host process. Returns the program's result or
// the code passed to ExitProcess.
int RunProgram(const std::function<int()>& program);
// Exit codes of the runs that ended through ExitProcess.
int ProgramEnds();

// SystemIdleTimerReset calls since the last reset.
int IdleTimerResets();

// A board reset (the board library's or the kernel's reboot) ends the program
// run in-process with this status while switched on (default off).
constexpr UINT kBoardResetStatus = 0x0B00700Bu;
void SetResetEndsProgram(bool ends);
// Called by the board's reset paths after the restart.
void BoardWasReset();

void Reset();

}  // namespace platform::system
