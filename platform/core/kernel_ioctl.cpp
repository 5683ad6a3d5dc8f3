// KernelIoControl: dispatch of kernel control codes to the platform service
// that answers them.
#include "platform/kernel_ioctl.h"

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

}  // namespace

void RegisterIoControl(DWORD code, IoControlHandler handler) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handlers()[code] = std::make_shared<const IoControlHandler>(std::move(handler));
}

void UnregisterIoControl(DWORD code) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handlers().erase(code);
}

}  // namespace platform::kernel

BOOL KernelIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    platform::counters::Count(platform::counters::Counter::IoControls);
    if (platform::faults::ShouldFail(platform::faults::Point::KernelIoControl) ||
        platform::faults::ShouldFailRange(platform::faults::Point::KernelIoControl, code, 1)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    std::shared_ptr<const platform::kernel::IoControlHandler> handler;
    {
        std::lock_guard<std::mutex> lock(platform::kernel::g_lock);
        auto it = platform::kernel::Handlers().find(code);
        if (it != platform::kernel::Handlers().end()) handler = it->second;
    }
    if (!handler || !*handler) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return (*handler)(in, inSize, out, outSize, returned);
}
