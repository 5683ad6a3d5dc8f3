// The power manager's suspend (the device manager's power broadcast) and the
// board kernel's power codes, each recorded.
#include "platform/recorder.h"
#include "platform/power.h"

#include <cstring>
#include <mutex>

#include <pwrmgr.h>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/kernel_ioctl.h"

namespace platform::power {
namespace {

// Keeps a record of each accepted power request for later queries, behind one mutex. Requests
// arrive as IO controls, through the Serve functions that Install registers, or as direct calls
// such as SetDevicePower. Query is the common way in for the rest: it installs the handlers,
// locks, and runs a lambda on the shared state. The mutex is not recursive, so a lambda given to
// Query must not call Query again, and calls out to drivers or class handlers are made with the
// lock released.
struct State {
    std::mutex mu;
    RecordWindow<uint32_t, 1024> wakes, display, stages;
    RecordWindow<ResetRequest, 1024> resets;
    bool displayOn = true;
    int suspends = 0;
    RecordWindow<DevicePowerCall, 1024> devicePower;
    uint32_t failingDevicePower = 0;
    std::vector<std::pair<std::u16string, ClassPower>> classes;
};

// The object is never deleted, so the mutex and the records outlast static destruction.
State& S() {
    static State* s = new State;  // reached from driver threads at exit
    return *s;
}

// Reads the 32-bit word at position index; index 1 needs at least 8 bytes of input. It sets the
// last error itself, so a handler only has to return FALSE.
bool ReadU32(LPVOID in, DWORD inSize, DWORD index, uint32_t* v) {
    if (in == nullptr || inSize < (index + 1) * sizeof(uint32_t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(v, static_cast<BYTE*>(in) + index * sizeof(uint32_t), sizeof *v);
    return true;
}

BOOL ServeWake(LPVOID in, DWORD inSize, LPVOID, DWORD, LPDWORD) {
    uint32_t sysIntr;
    if (!ReadU32(in, inSize, 0, &sysIntr)) return FALSE;
    std::lock_guard lock(S().mu);
    S().wakes.push_back(sysIntr);
    return TRUE;
}

BOOL ServeDisplay(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    uint32_t request;
    if (!ReadU32(in, inSize, 0, &request)) return FALSE;
    // Checked before the lock: a refused value is neither recorded nor changes displayOn.
    if (request != DISPLAY_POWER_OFF && request != DISPLAY_POWER_ON) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint32_t result = 0;
    {
        std::lock_guard lock(S().mu);
        S().display.push_back(request);
        S().displayOn = request == DISPLAY_POWER_ON;
        result = S().displayOn ? 1 : 0;
    }
    // The reply is optional. Without room for four bytes the call still succeeds, and *returned is
    // left untouched.
    if (out != nullptr && outSize >= sizeof result) {
        std::memcpy(out, &result, sizeof result);
        if (returned != nullptr) *returned = sizeof result;
    }
    return TRUE;
}

BOOL ServeReset(LPVOID in, DWORD inSize, LPVOID, DWORD, LPDWORD) {
    ResetRequest r{0, 0, clock::NowMicroseconds()};
    // Both words are read before anything is stored, so a 4-byte input fails on the second read
    // and leaves no half-filled entry.
    if (!ReadU32(in, inSize, 0, &r.first) || !ReadU32(in, inSize, 1, &r.second)) return FALSE;
    std::lock_guard lock(S().mu);
    S().resets.push_back(r);
    return TRUE;
}

void Install() {
    static std::once_flag once;
    std::call_once(once, [] {
        kernel::RegisterIoControl(IOCTL_HAL_ENABLE_WAKE, ServeWake);
        kernel::RegisterIoControl(IOCTL_BOARD_DISPLAY_POWER, ServeDisplay);
        kernel::RegisterIoControl(IOCTL_BOARD_RESET_REQUEST, ServeReset);
    });
}

// Install runs before the lock is taken, so registration happens without mu held. The result is
// built as T while the lock is still held, which gives callers a snapshot that later requests
// don't change.
template <typename T, typename F>
T Query(F f) {
    Install();
    std::lock_guard lock(S().mu);
    return f(S());
}

}  // namespace

std::vector<uint32_t> WakeSources() { return Query<std::vector<uint32_t>>([](State& s) { return s.wakes; }); }
std::vector<uint32_t> DisplayCalls() { return Query<std::vector<uint32_t>>([](State& s) { return s.display; }); }
bool DisplayOn() { return Query<bool>([](State& s) { return s.displayOn; }); }
std::vector<ResetRequest> ResetRequests() {
    return Query<std::vector<ResetRequest>>([](State& s) { return s.resets; });
}
std::vector<uint32_t> PowerFailStages() { return Query<std::vector<uint32_t>>([](State& s) { return s.stages; }); }
std::vector<DevicePowerCall> DevicePowerCalls() {
    return Query<std::vector<DevicePowerCall>>([](State& s) { return s.devicePower; });
}
// Sets the count rather than adding to it: after FailDevicePower(2) the next two well-formed
// SetDevicePower calls fail and the third goes through. The comma expression only supplies the int
// that Query returns.
void FailDevicePower(uint32_t times) {
    Query<int>([&](State& s) { return s.failingDevicePower = times, 0; });
}
void SetClassPower(const std::u16string& deviceClass, ClassPower handler) {
    Query<int>([&](State& s) {
        // Erasing first keeps one entry per class, compared without regard to case; a null handler
        // therefore just removes the class.
        std::erase_if(s.classes, [&](const auto& c) { return _wcsicmp(c.first.c_str(), deviceClass.c_str()) == 0; });
        if (handler != nullptr) s.classes.push_back({deviceClass, handler});
        return 0;
    });
}

int Suspends() { return Query<int>([](State& s) { return s.suspends; }); }

// Leaves the class handlers in place; SetClassPower with a null handler removes one.
void Reset() {
    Query<int>([](State& s) {
        s.wakes.clear();
        s.display.clear();
        s.stages.clear();
        s.resets.clear();
        s.displayOn = true;
        s.suspends = 0;
        s.devicePower.clear();
        s.failingDevicePower = 0;
        return 0;
    });
}

}  // namespace platform::power

void PowerOffSystem(void) {
    // Only the count is taken under the lock. Suspend and Resume run after it is released, so a
    // driver that calls SetDevicePower meanwhile can take it.
    platform::power::Query<int>([](platform::power::State& s) { return ++s.suspends; });
    platform::devices::Suspend();
    platform::devices::Resume();
}

void PowerFailStage(DWORD stage) {
    platform::power::Query<int>([&](platform::power::State& s) {
        s.stages.push_back(stage);
        return 0;
    });
}

DWORD SetDevicePower(PVOID device, DWORD flags, CEDEVICE_POWER_STATE state) {
    using platform::power::State;
    // Malformed calls return here, or at the missing backslash below, without being recorded or
    // using up a requested failure.
    if (device == nullptr || (flags & POWER_NAME) == 0) return ERROR_INVALID_PARAMETER;
    const std::u16string given(static_cast<const char16_t*>(device));
    std::u16string name = given;
    platform::power::ClassPower byClass = nullptr;
    // A name may carry a class in front: "{abc}\XYZ1:" splits into class "{abc}", braces included,
    // and name "XYZ1:". The record keeps the whole string in given.
    if (!name.empty() && name[0] == u'{') {
        const size_t slash = name.find(u'\\');
        if (slash == std::u16string::npos) return ERROR_INVALID_PARAMETER;
        const std::u16string deviceClass = name.substr(0, slash);
        name = name.substr(slash + 1);
        // The handler is only looked up here and is called further down, outside the lock.
        byClass = platform::power::Query<platform::power::ClassPower>([&](State& s) -> platform::power::ClassPower {
            for (const auto& c : s.classes)
                if (_wcsicmp(c.first.c_str(), deviceClass.c_str()) == 0) return c.second;
            return nullptr;
        });
    }
    auto record = [&](uint32_t result) {
        platform::power::Query<int>([&](State& s) {
            s.devicePower.push_back({given, static_cast<int>(state), result, platform::clock::NowMicroseconds()});
            return 0;
        });
        return result;
    };
    // Test and decrement share one lock, so two threads can't use up the same failure. This comes
    // before the handler and the device are tried, so neither sees a call that is made to fail.
    const bool failing = platform::power::Query<bool>([](State& s) {
        if (s.failingDevicePower == 0) return false;
        s.failingDevicePower--;
        return true;
    });
    if (failing) return record(ERROR_GEN_FAILURE);
    if (byClass != nullptr) return record(byClass(name, static_cast<int>(state)));
    HANDLE file = CreateFileW(name.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return record(ERROR_FILE_NOT_FOUND);
    // The requested state travels in the output buffer of IOCTL_POWER_SET; the input buffer stays
    // empty.
    DWORD value = static_cast<DWORD>(state);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(file, IOCTL_POWER_SET, nullptr, 0, &value, sizeof value, &returned, nullptr);
    // Read before CloseHandle, which may change the last error. A failure that left the last error
    // at zero becomes ERROR_GEN_FAILURE, so it isn't recorded as a success.
    const DWORD error = ok ? ERROR_SUCCESS : (GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE);
    CloseHandle(file);
    return record(error);
}
