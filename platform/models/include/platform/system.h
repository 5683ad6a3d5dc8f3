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

// The boxes shown since the last reset, oldest first (the newest 1024).
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();
// The answer of every box after the scripted ones. Without one a box gets
// the answer that changes nothing: IDNO for yes/no questions, IDCANCEL for
// OK/Cancel, IDOK for a plain box.
void SetMessageBoxAnswer(int answer);
// The answers of the next boxes, in order.
void ScriptMessageBoxAnswers(const std::vector<int>& answers);
// While held, MessageBoxW stays open until ReleaseMessageBoxes; the box is
// recorded when it opens.
void HoldMessageBoxes(bool hold);
// Boxes now open (held).
int OpenMessageBoxes();
// Blocks (real time) until at least `count` boxes are open; false after the time-out.
bool WaitForOpenMessageBoxes(int count, uint32_t realTimeoutMs = 5000);
// Lets every open box return its answer.
void ReleaseMessageBoxes();

// While set, a box without a scripted answer is put to `handler` (the
// terminal's user), whose answer it returns; it is recorded as usual.
using MessageBoxHandler = std::function<int(const std::u16string& text, const std::u16string& caption, UINT type)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

// The numbers programs reported with SignalStarted, oldest first.
std::vector<DWORD> StartedSignals();

// Runs `program` on the calling thread; ExitProcess inside it ends the run
// there instead of ending the host process. Returns the program's result or
// the code passed to ExitProcess. Mutexes the calling thread still owns at
// the end are abandoned, as at the end of the program's process.
int RunProgram(const std::function<int()>& program);
// Exit codes of the runs that ended through ExitProcess.
int ProgramEnds();

// SystemIdleTimerReset calls since the last reset.
int IdleTimerResets();

// A board reset (the board library's or the kernel's reboot) ends the program
// run in-process with this status while switched on (default off).
constexpr UINT kBoardResetStatus = 0x0B00700Bu;
void SetResetEndsProgram(bool ends);
bool ResetEndsProgram();
// Called by the board's reset paths after the restart.
void BoardWasReset();

// Programs that CreateProcessW starts by path (without regard to case). The
// program runs on a thread of its own, as if through RunProgram; its result
// is the process's exit code. A program that ends by a board reset
// (kBoardResetStatus) takes the program waiting for it along: that one's
// next GetExitCodeProcess ends it the same way.
using Program = std::function<DWORD(const std::u16string& commandLine)>;
void RegisterProgram(const std::u16string& path, Program program);
struct StartedProcess {
    std::u16string application;
    std::u16string commandLine;
    DWORD flags;
};
std::vector<StartedProcess> StartedProcesses();

// The memory division between object store and programs, in pages, and the
// bytes the store holds. SetSystemMemoryDivision answers `result`; with
// SYSMEM_CHANGED the division takes effect at once.
void SetMemoryDivision(DWORD storePages, DWORD ramPages, DWORD pageSize);
void SetStoreUsedBytes(DWORD used);
void SetMemoryDivisionResult(DWORD result);
// The division asked for last (0: none).
DWORD RequestedStorePages();

void Reset();

}  // namespace platform::system
