// The wrapper's hardware services as tests see them: the error log, the
// interrupt a miniport registered, its I/O port ranges, the shutdown of an
// adapter, and the processor count the wrapper reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ndis_hardware.h>

namespace platform::ndis {

struct ErrorLogEntry {
    std::u16string instance;
    NDIS_ERROR_CODE code = 0;
    std::vector<ULONG> values;
};
std::vector<ErrorLogEntry> ErrorLog();

// What NdisSystemProcessorCount answers (default 1).
void SetProcessorCount(int count);

struct InterruptRegistration {
    std::u16string instance;
    UINT vector = 0, level = 0;
    bool requestIsr = false, shared = false;
    NDIS_INTERRUPT_MODE mode = NdisInterruptLevelSensitive;
    DWORD sysIntr = 0;
    bool live = false;
    uint32_t handled = 0;  // interrupts served
};
// Every registration, oldest first.
std::vector<InterruptRegistration> Interrupts();

// I/O port ranges registered and not yet released.
size_t IoPortRanges();

// A system shutdown of the adapter: its shutdown handler runs; false when
// it registered none.
bool ShutDown(const std::u16string& instance);

}  // namespace platform::ndis
