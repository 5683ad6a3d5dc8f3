// The interrupt controller behind InterruptInitialize and the system
// interrupt request: hardware models raise a line or an edge, tests look at
// what drivers asked for and bound. A source that fires signals its bound
// event once and stays masked until InterruptDone; it fires again then if
// its line is still asserted or an edge came meanwhile.
#pragma once

#include <cstdint>
#include <vector>

#include <windows.h>

namespace platform::interrupts {

// Numbers below this are system interrupts used directly; the request hands
// out numbers from here on, so the two never collide.
constexpr DWORD kFirstRequested = 128;

// A level source (a model's interrupt line wired to a system interrupt).
void SetLine(DWORD sysIntr, bool asserted);
// An edge on a source.
void RaiseEdge(DWORD sysIntr);

// GPIO pins fire on an edge of the pin's level (falling by default: the
// board's interrupt lines are active low), once a system interrupt was
// requested for the pin.
enum class PinEdge { Falling, Rising, Both };
void SetPinEdge(int pin, PinEdge edge);

// The system interrupt handed out for a pin or an interrupt request number;
// 0 when none was asked for.
DWORD PinSysIntr(int pin);
DWORD IrqSysIntr(DWORD irq);
DWORD DmaSysIntr(int channel);  // SYSINTR_REQUEST_DMA | channel
// The inputs of every request, oldest first.
std::vector<DWORD> Requests();

bool Bound(DWORD sysIntr);
bool Masked(DWORD sysIntr);
uint32_t Signals(DWORD sysIntr);    // times the source signalled its event
uint32_t DoneCalls(DWORD sysIntr);  // InterruptDone calls that took effect
size_t BoundCount();

// Forgets every binding and request (platform::Reset).
void Reset();

}  // namespace platform::interrupts
