// Processes: the programs CreateProcessW can start, each run on a thread of
// its own, and their exit codes.
#include <map>
#include <mutex>

#include "kobjects_internal.h"
#include "platform/recorder.h"
#include "platform/system.h"

namespace platform::system {
namespace {

// A process here is a registered Program run on a new thread. CreateProcessW looks the program up
// by folded path, records the start and passes a Start block to RunStarted; the thread's handle
// then serves as the process handle, so GetExitCodeProcess reads the thread's exit code. The mutex
// guards the table and the start records, and is not held while a program runs.
struct Programs {
    std::mutex mu;
    std::map<std::u16string, Program> table;  // folded path
    RecordWindow<StartedProcess, 1024> started;
};

Programs& P() {
    static Programs* p = new Programs;
    return *p;
}

// Makes spellings of one path equal: "bin/a.exe" and "BIN\A.EXE" give the same key.
std::u16string Fold(LPCWSTR path) {
    std::u16string out(path);
    for (auto& c : out) c = c == u'/' ? u'\\' : towupper(c);
    return out;
}

struct Start {
    Program program;
    std::u16string commandLine;
};

DWORD RunStarted(LPVOID param) {
    // The thread owns the block from here and frees it once the program has returned.
    Start* start = static_cast<Start*>(param);
    const int code = RunProgram([&] { return static_cast<int>(start->program(start->commandLine)); });
    delete start;
    return static_cast<DWORD>(code);
}

}  // namespace

void RegisterProgram(const std::u16string& path, Program program) {
    std::lock_guard lock(P().mu);
    P().table[Fold(path.c_str())] = std::move(program);
}

std::vector<StartedProcess> StartedProcesses() {
    std::lock_guard lock(P().mu);
    return P().started;
}

void ResetProcesses() {
    std::lock_guard lock(P().mu);
    // Programs already running are not stopped; each works from the copy in its Start block.
    P().table.clear();
    P().started.clear();
}

}  // namespace platform::system

namespace ps = platform::system;

BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD flags, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION information) {
    if (application == nullptr || information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto start = new ps::Start;
    {
        std::lock_guard lock(ps::P().mu);
        auto it = ps::P().table.find(ps::Fold(application));
        if (it == ps::P().table.end()) {
            delete start;
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        start->program = it->second;
        start->commandLine = commandLine == nullptr ? u"" : commandLine;
        // The path is recorded as the caller wrote it, not folded.
        ps::P().started.push_back({application, start->commandLine, flags});
    }
    DWORD threadId = 0;
    HANDLE process = CreateThread(nullptr, 0, &ps::RunStarted, start, 0, &threadId);
    // No thread took the block over, so it is still ours to free.
    if (process == nullptr) {
        delete start;
        return FALSE;
    }
    HANDLE thread;
    {
        std::lock_guard<std::mutex> lock(platform::internal::KernelMutex());
        // A second handle to the same object, so the caller can close the process and thread
        // handles separately.
        thread = platform::internal::InsertHandle(platform::internal::LookupHandle(process));
    }
    *information = PROCESS_INFORMATION{process, thread, threadId, threadId};
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    // *exitCode is read below only after this call has succeeded.
    if (!GetExitCodeThread(process, exitCode)) return FALSE;
    // The board went down under the program that ended: this one goes too.
    if (*exitCode == ps::kBoardResetStatus) ps::BoardWasReset();
    return TRUE;
}
