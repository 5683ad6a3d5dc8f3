// GPIO pins: function, direction and level through the GPIO window, the
// function and direction changes serialised across deliverables by
// "GPIO--MUTEX".
#include "board_regs.h"

namespace BOARD_COPY {
namespace {

// Byte offsets of each bank's registers in the GPIO window.
constexpr DWORD kGplr[4] = {0x00, 0x04, 0x08, 0x100};
constexpr DWORD kGpdr[4] = {0x0C, 0x10, 0x14, 0x10C};
constexpr DWORD kGpsr[4] = {0x18, 0x1C, 0x20, 0x118};
constexpr DWORD kGpcr[4] = {0x24, 0x28, 0x2C, 0x124};
constexpr DWORD kGafrLow[4] = {0x54, 0x5C, 0x64, 0x6C};
constexpr DWORD kGafrHigh[4] = {0x58, 0x60, 0x68, 0x70};

constexpr DWORD kGpioMutexWaitMs = 30000;

HANDLE gpioMutex = nullptr;  // kept as long as the module

bool ValidPin(PVOID regs, int pin) { return regs != nullptr && pin >= 0 && pin < 128; }

}  // namespace

void SetGpioMode(PVOID regs, int pin, int output, int level) {
    if (!ValidPin(regs, pin)) return;
    int bank = pin / 32;
    int n = pin % 32;
    ULONG bit = 1u << n;
    DWORD gafr = n < 16 ? kGafrLow[bank] : kGafrHigh[bank];
    ULONG function = detail::ReadReg(regs, gafr);
    detail::WriteReg(regs, gafr, function & ~(3u << (2 * (n % 16))));
    // Latch before direction, so that an output starts at the asked level.
    detail::WriteReg(regs, level ? kGpsr[bank] : kGpcr[bank], bit);
    ULONG dir = detail::ReadReg(regs, kGpdr[bank]);
    detail::WriteReg(regs, kGpdr[bank], output ? (dir | bit) : (dir & ~bit));
}

void SetGpioModeLocked(PVOID regs, int pin, int output, int level) {
    if (gpioMutex == nullptr) gpioMutex = CreateMutexW(nullptr, FALSE, u"GPIO--MUTEX");
    // Whatever the wait gives, the pin is changed: a deliverable that died
    // holding the mutex must not stop the board.
    DWORD wait = WAIT_FAILED;
    if (gpioMutex != nullptr) wait = WaitForSingleObject(gpioMutex, kGpioMutexWaitMs);
    SetGpioMode(regs, pin, output, level);
    // Released only when owned: a release after a timed-out wait would drop
    // a hold this thread took further out.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(gpioMutex);
}

void SetGpioLevel(PVOID regs, int pin, int level) {
    if (!ValidPin(regs, pin)) return;
    // The set and clear registers change only the bit written: no lock.
    detail::WriteReg(regs, level ? kGpsr[pin / 32] : kGpcr[pin / 32], 1u << (pin % 32));
}

int GetGpioLevel(PVOID regs, int pin) {
    if (!ValidPin(regs, pin)) return 0;
    return (detail::ReadReg(regs, kGplr[pin / 32]) >> (pin % 32)) & 1;
}

}  // namespace BOARD_COPY
