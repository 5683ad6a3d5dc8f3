// System information, the system version, recorded message boxes and the end
// of a program.
#include "platform/recorder.h"
#include "platform/system.h"

#include "platform/faults.h"
#include "kernel_lock.h"
#include "kobjects_internal.h"

#include <csetjmp>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace platform::system {
namespace {

// Stands in for the process-level services: the system version, message boxes, the start signal
// and the end of a program. One mutex guards the shared State, and its condition variable
// announces both that a box has opened and that held boxes are released. MessageBoxW chooses an
// answer, records it and may then block until ReleaseMessageBoxes. RunProgram marks its thread
// through `t_run`, which lets ExitProcess jump back to it instead of ending the host process.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    DWORD major = 5, minor = 0;
    bool unreadable = false;
    RecordWindow<MessageBoxRecord, 1024> boxes;
    int answer = 0;  // 0: by the box's kind
    std::deque<int> script;
    bool hold = false;
    int open = 0;
    uint64_t releases = 0;  // generation of ReleaseMessageBoxes
    int ends = 0;
    RecordWindow<DWORD, 1024> started;
    int idleResets = 0;
    bool resetEnds = false;
    MessageBoxHandler handler;
};

State& S() {
    static State* s = new State;  // reached by threads that outlive statics
    return *s;
}

// The run of RunProgram on this thread, if any.
struct Run {
    // Valid only while the RunProgram call that filled it is still active.
    std::jmp_buf env;
    // Kept here because longjmp cannot deliver 0: it would arrive as 1, and an exit code of 0
    // would be lost.
    UINT code = 0;
};
// The innermost run; RunProgram keeps the outer one in a local, so runs can nest.
thread_local Run* t_run = nullptr;

}  // namespace

void SetVersion(DWORD major, DWORD minor) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().major = major;
    S().minor = minor;
}

void SetVersionUnreadable(bool unreadable) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().unreadable = unreadable;
}

std::vector<MessageBoxRecord> MessageBoxes() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().boxes;
}

void ClearMessageBoxes() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().boxes.clear();
}

void SetMessageBoxAnswer(int answer) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().answer = answer;
}

void ScriptMessageBoxAnswers(const std::vector<int>& answers) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().script.assign(answers.begin(), answers.end());
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().handler = std::move(handler);
}

void HoldMessageBoxes(bool hold) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().hold = hold;
}

int OpenMessageBoxes() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().open;
}

// Returns false if fewer than `count` boxes are held open when the time is up. Only held boxes
// count, since MessageBoxW raises `open` only under `hold`.
bool WaitForOpenMessageBoxes(int count, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(S().mu);
    return S().cv.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                           [&] { return S().open >= count; });
}

// Frees the boxes waiting now by moving the generation on. `hold` stays set, so a box opened later
// takes the new generation and waits for the next release.
void ReleaseMessageBoxes() {
    std::lock_guard<std::mutex> lock(S().mu);
    ++S().releases;
    S().cv.notify_all();
}

// Runs the program on the calling thread and gives its return value, or the code it passed to
// ExitProcess.
int RunProgram(const std::function<int()>& program) {
    Run run;
    Run* outer = t_run;
    t_run = &run;
    int result;
    // setjmp gives 0 on the direct call and 1 when ExitProcess jumps back here.
    if (setjmp(run.env) == 0) {
        result = program();
    } else {
        result = static_cast<int>(run.code);
    }
    // Restored first, so that a later ExitProcess in an outer program lands in that program's own
    // run.
    t_run = outer;
    // The process is gone: what its thread still owned is abandoned.
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    internal::AbandonMutexesOf(self);
    return result;
}

int ProgramEnds() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().ends;
}

std::vector<DWORD> StartedSignals() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().started;
}

int IdleTimerResets() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().idleResets;
}

void SetResetEndsProgram(bool ends) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().resetEnds = ends;
}

bool ResetEndsProgram() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().resetEnds;
}

// Outside a RunProgram this does nothing, since ExitProcess would then end the whole host process.
void BoardWasReset() {
    bool ends;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        // Copied inside a scope of its own because ExitProcess locks the same mutex.
        ends = S().resetEnds;
    }
    if (ends && t_run != nullptr) ExitProcess(kBoardResetStatus);
}

void ResetProcesses();
void ResetMemoryDivision();

void Reset() {
    ResetProcesses();
    ResetMemoryDivision();
    // Must come before the lock below, which it takes itself. `open` is not zeroed here, since
    // each woken box counts itself down.
    ReleaseMessageBoxes();
    std::lock_guard<std::mutex> lock(S().mu);
    S().started.clear();
    S().major = 5;
    S().minor = 0;
    S().unreadable = false;
    S().boxes.clear();
    S().answer = 0;
    S().script.clear();
    S().hold = false;
    S().ends = 0;
    S().idleResets = 0;
    S().resetEnds = false;
}

}  // namespace platform::system

using platform::system::S;

void SignalStarted(DWORD sequence) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().started.push_back(sequence);
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (info == nullptr) return;
    *info = SYSTEM_INFO{};
    info->dwPageSize = 4096;
    info->dwAllocationGranularity = 65536;
    info->dwNumberOfProcessors = 1;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x10000});
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x7FFFFFFF});
}

// The one process's pseudo handle, as on the device (-1).
HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }
HANDLE GetCallerProcess() { return GetCurrentProcess(); }

LPVOID MapPtrToProcess(LPVOID pointer, HANDLE process) {
    // With a single process there is nothing to translate, so a pointer for that process comes
    // back unchanged.
    if (platform::faults::ShouldFail(platform::faults::Point::MapPtr) || process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return pointer;
}

DWORD GetCurrentPermissions(void) { return 0xFFFFFFFFu; }
DWORD SetProcPermissions(DWORD) { return 0xFFFFFFFFu; }

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    // The caller must fill in the size before the call; any other value is refused.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().unreadable) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    info->dwMajorVersion = S().major;
    info->dwMinorVersion = S().minor;
    info->dwBuildNumber = 0;
    info->dwPlatformId = 3;  // CE
    info->szCSDVersion[0] = 0;
    return TRUE;
}

// The answer comes from the script first, then the handler, then the fixed answer, and last from
// the kind of box. A handler therefore wins over a fixed answer, and an exhausted script falls
// through to the others.
int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
    std::unique_lock<std::mutex> lock(S().mu);
    int answer = S().answer;
    if (!S().script.empty()) {
        answer = S().script.front();
        S().script.pop_front();
    } else if (S().handler) {
        // The user on the terminal answers; the lock is not held meanwhile.
        const platform::system::MessageBoxHandler handler = S().handler;
        lock.unlock();
        answer = handler(text ? text : u"", caption ? caption : u"", type);
        lock.lock();
    } else if (answer == 0) {
        // Unscripted questions get the answer that changes nothing.
        const UINT buttons = type & 0x0Fu;
        // The low four bits hold the button set. A type of 0x24, for example, is masked to 4,
        // which is MB_YESNO, and gives IDNO.
        answer = buttons == MB_YESNO || buttons == 3u ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
    }
    // Recorded before any hold, so MessageBoxes already lists a box that is still open, with the
    // answer it will give.
    S().boxes.push_back({text ? text : u"", caption ? caption : u"", type, answer});
    if (S().hold) {
        ++S().open;
        // Wakes WaitForOpenMessageBoxes, which watches `open`.
        S().cv.notify_all();
        // Read under the lock that wait() gives up, so a release cannot slip in between unnoticed.
        uint64_t generation = S().releases;
        S().cv.wait(lock, [&] { return S().releases != generation; });
        --S().open;
    }
    return answer;
}

void SystemIdleTimerReset() {
    std::lock_guard<std::mutex> lock(S().mu);
    ++S().idleResets;
}

void ExitProcess(UINT code) {
    using platform::system::t_run;
    {
        // The scope must close before the jump: longjmp is no way to run the guard's destructor,
        // and the mutex could stay locked.
        std::lock_guard<std::mutex> lock(S().mu);
        ++S().ends;
    }
    if (t_run != nullptr) {
        t_run->code = code;
        std::longjmp(t_run->env, 1);
    }
    std::fflush(nullptr);
    std::exit(static_cast<int>(code));
}
