// Delays: the busy-wait on the OS timer's 3.25 MHz counter, the uncalibrated
// delay loop, and the processor id.
#include <oal_ioctl.h>

#include "board_regs.h"

namespace BOARD_COPY {
namespace {

constexpr DWORD kOsTimerAddress = 0xA6C00000;
constexpr unsigned kOsTimerSize = 128;
constexpr DWORD kOscr0 = 0x10;
constexpr ULONGLONG kMaxPiece = 0x80000000ull;  // ticks one unsigned difference measures safely

}  // namespace

namespace detail {
PVOID ostWindow = nullptr;
}  // namespace detail

PVOID AllocOSTimer() {
    if (detail::ostWindow == nullptr)
        detail::ostWindow = VirtualAllocCopy(kOsTimerSize, "OST VirtualAllocCopy failed", kOsTimerAddress);
    return detail::ostWindow;
}

// Waits on elapsed ticks (counter - start, unsigned 32-bit), so neither the
// counter's wrap nor a pre-emption past the end makes it wait a whole extra
// counter period. 3.25 ticks per microsecond for every value, in 64 bits;
// a wait of more than 2^31 ticks goes in pieces, each measured from where
// the previous one was due to end.
DWORD udelay(DWORD us) {
    PVOID ost = detail::ostWindow;
    if (ost == nullptr || us == 0) return us;  // no timer mapped: nothing to wait on
    ULONGLONG ticks = static_cast<ULONGLONG>(us) * 13 / 4;
    ULONG start = detail::ReadReg(ost, kOscr0);
    while (ticks != 0) {
        ULONG piece = static_cast<ULONG>(ticks < kMaxPiece ? ticks : kMaxPiece);
        while (static_cast<ULONG>(detail::ReadReg(ost, kOscr0) - start) < piece) {
        }
        start += piece;
        ticks -= piece;
    }
    return us;
}

DWORD DelayLoopMs(DWORD count) {
    for (DWORD round = 0; round < count; ++round) {
        for (int i = 0; i < 1000; ++i) {
            // volatile: the empty count-down must not be optimised away.
            volatile int n = 100;
            while (n > 0) n = n - 1;
        }
    }
    return 0;
}

// The kernel reads coprocessor 15 for us; 0 when it cannot (no processor
// matches 0, so callers treat it as an unknown one).
DWORD ReadCpuId() {
    DWORD id = 0;
    if (!KernelIoControl(IOCTL_OAL_READ_CPU_ID, nullptr, 0, &id, sizeof id, nullptr)) return 0;
    return id;
}

}  // namespace BOARD_COPY
