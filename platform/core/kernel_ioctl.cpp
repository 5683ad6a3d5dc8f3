// KernelIoControl: dispatch of kernel control codes to the platform service
// that answers them.
#include "platform/kernel_ioctl.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "kernel_counters_internal.h"
#include "platform/faults.h"

namespace platform::kernel {
namespace {

std::mutex g_lock;
// Held by reference so that a call copies no handler (a copy may allocate).
std::map<DWORD, std::shared_ptr<const IoControlHandler>>& Handlers() {
    static std::map<DWORD, std::shared_ptr<const IoControlHandler>> handlers;
    return handlers;
}
// Goes up with every change of the handlers, under g_lock.
std::atomic<uint64_t> g_version{1};

// The handler this thread called last, while the handlers stay as they were:
// a call of the same code takes no lock and touches no shared count. The
// cells read on every call are plain; t_keep holds the handler.
thread_local DWORD t_lastCode = 0;
thread_local uint64_t t_lastVersion = 0;
thread_local const IoControlHandler* t_lastHandler = nullptr;
thread_local bool t_ending = false;  // t_keep is gone: nothing more is kept
thread_local int t_depth = 0;        // a handler's own calls keep the last as it is
struct KeptHandler {
    std::shared_ptr<const IoControlHandler> handler;
    ~KeptHandler() {
        t_lastHandler = nullptr;
        t_ending = true;
    }
};
thread_local KeptHandler t_keep;

}  // namespace

void RegisterIoControl(DWORD code, IoControlHandler handler) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handlers()[code] = std::make_shared<const IoControlHandler>(std::move(handler));
    g_version.fetch_add(1);
}

void UnregisterIoControl(DWORD code) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handlers().erase(code);
    g_version.fetch_add(1);
}

}  // namespace platform::kernel

BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    platform::counters::Count(platform::counters::Counter::IoControls);
    if (platform::faults::ShouldFail(platform::faults::Point::KernelIoControl) ||
        platform::faults::ShouldFailRange(platform::faults::Point::KernelIoControl, code, 1)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    using namespace platform::kernel;
    const IoControlHandler* handler = t_lastHandler;
    std::shared_ptr<const IoControlHandler> held;
    if (t_depth != 0 || handler == nullptr || t_lastCode != code ||
        t_lastVersion != g_version.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = Handlers().find(code);
        if (it != Handlers().end()) held = it->second;
        if (!held || !*held) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        handler = held.get();
        if (t_depth == 0 && !t_ending) {
            t_keep.handler = held;
            t_lastHandler = handler;
            t_lastCode = code;
            t_lastVersion = g_version.load(std::memory_order_relaxed);
        }
    }
    t_depth++;
    const BOOL result = (*handler)(in, inSize, out, outSize, returned);
    t_depth--;
    return result;
}
