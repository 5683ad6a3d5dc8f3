// "BTD0:": a stream device that records the stack's service calls; the
// Bluetooth power latch: one byte on the bus.
#include "platform/bluetooth.h"

#include <cstring>
#include <mutex>

#include <streamdrv.h>

#include "platform/clock.h"
#include "platform/hw.h"
#include "platform/modules.h"
#include "platform/registry.h"

namespace platform::bluetooth {
namespace {

// Stands in for the Bluetooth hardware and stack driver and keeps a record of how both are used. A
// built-in btd.dll logs the control codes sent to "BTD0:", and a register model logs the bytes
// written to the power latch. Both feed one shared State, guarded by a single mutex because
// drivers may call from their own threads. StackCalls and LatchWrites hand out copies of the two
// logs, and Reset returns everything to its starting point.
struct LatchModel : hw::RegisterModel {
    uint32_t Read(uint32_t, int) override;
    void Write(uint32_t offset, uint32_t value, int width) override;
};

// `mu` guards all the other fields. The register bus is given the address of `model`, so the
// object must not move.
struct State {
    std::mutex mu;
    std::vector<StackCall> calls;
    std::vector<LatchWrite> latch;
    uint8_t value = 0;
    HANDLE device = nullptr;
    LatchModel model;
    bool attached = false;
    uint32_t offset = 0;  // of the latch in its page
};

State& S() {
    static State* s = new State;  // reached from driver threads at exit
    return *s;
}

// Ignores the offset: a read anywhere in the attached window gives the latch byte.
uint32_t LatchModel::Read(uint32_t, int) {
    std::lock_guard lock(S().mu);
    return S().value;
}

void LatchModel::Write(uint32_t offset, uint32_t value, int) {
    std::lock_guard lock(S().mu);
    // The window is wider than the latch; writes beside it leave no trace.
    if (offset != S().offset) return;
    // Keeps the low byte: 0x1A5 is stored as 0xA5. Repeated values are logged again.
    S().value = uint8_t(value);
    S().latch.push_back({uint8_t(value), clock::NowMicroseconds()});
}

// Zero from Init or Open would mean failure to the device manager; there is no state per instance,
// so a constant will do.
DWORD_PTR BtdInit(LPCWSTR, LPCVOID) { return 1; }
BOOL BtdDeinit(DWORD_PTR) { return TRUE; }
DWORD_PTR BtdOpen(DWORD_PTR, DWORD, DWORD) { return 1; }
BOOL BtdClose(DWORD_PTR) { return TRUE; }

// Accepts any control code. The input is logged as UTF-16 text up to its first zero, next to the
// full size passed in.
BOOL BtdIoControl(DWORD_PTR, DWORD code, PBYTE in, DWORD inSize, PBYTE, DWORD, PDWORD) {
    StackCall call{code, {}, inSize};
    // Takes whole 16-bit units: a size of 5 reads those at 0 and 2 and drops the odd byte. The
    // memcpy allows for an unaligned buffer.
    for (DWORD i = 0; in != nullptr && i + 1 < inSize; i += 2) {
        char16_t c;
        std::memcpy(&c, in + i, sizeof c);
        if (c == 0) break;
        call.input.push_back(c);
    }
    std::lock_guard lock(S().mu);
    S().calls.push_back(call);
    return TRUE;
}

// The exported names start with the "BTD" that InstallStack writes as Prefix, which is how the
// device manager finds them.
void InstallModule() {
    using modules::Proc;
    modules::Register(u"btd.dll", {
        {"BTD_Init", Proc(BtdInit)},
        {"BTD_Deinit", Proc(BtdDeinit)},
        {"BTD_Open", Proc(BtdOpen)},
        {"BTD_Close", Proc(BtdClose)},
        {"BTD_IOControl", Proc(BtdIoControl)},
    });
}

const modules::BuiltIn module(InstallModule);

}  // namespace

bool InstallStack() {
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Bluetooth", 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const char16_t dll[] = u"btd.dll";
    const char16_t prefix[] = u"BTD";
    DWORD index = 0;
    RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll), sizeof dll);
    RegSetValueExW(key, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(prefix), sizeof prefix);
    RegSetValueExW(key, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index), sizeof index);
    RegCloseKey(key);
    HANDLE device = ActivateDeviceEx(u"Drivers\\Bluetooth", nullptr, 0, nullptr);
    // Locked only after activation: the mutex is not recursive, and a driver call made during
    // activation may need it. A null handle is stored too.
    std::lock_guard lock(S().mu);
    S().device = device;
    return device != nullptr;
}

// Takes the handle out under the lock and deactivates outside it, so a second call finds nothing
// to do.
void RemoveStack() {
    HANDLE device;
    {
        std::lock_guard lock(S().mu);
        device = S().device;
        S().device = nullptr;
    }
    if (device != nullptr) DeactivateDevice(device);
}

std::vector<StackCall> StackCalls() {
    std::lock_guard lock(S().mu);
    return S().calls;
}

void AttachLatch(uint32_t kernelAddress) {
    std::lock_guard lock(S().mu);
    if (S().attached) hw::Detach(&S().model);
    // Windows round out to whole pages and one more: the model owns both.
    S().offset = kernelAddress & 0xFFFu;
    // For 0x10001234 the offset is 0x234 and the window runs from 0x10001000 to 0x10002FFF.
    hw::Attach(kernelAddress - S().offset, 0x2000, &S().model);
    S().attached = true;
}

std::vector<LatchWrite> LatchWrites() {
    std::lock_guard lock(S().mu);
    return S().latch;
}

// Detaches the model before clearing, and forgets the device handle so that a later RemoveStack
// does not deactivate it again.
void Reset() {
    std::lock_guard lock(S().mu);
    if (S().attached) hw::Detach(&S().model);
    S().attached = false;
    S().calls.clear();
    S().latch.clear();
    S().value = 0;
    S().device = nullptr;  // the device manager's reset deactivated it
}

}  // namespace platform::bluetooth
