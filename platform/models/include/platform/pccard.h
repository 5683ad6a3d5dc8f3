// The CompactFlash socket driver's eject side: it owns the event
// "FORCE_EJECT_SOCK_0", takes each request from the event data and
// acknowledges it by setting bit 15 there, after a delay on the platform
// clock, or never.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::pccard {

constexpr uint32_t kEjectAcknowledged = 0x8000;

// Makes the event and starts listening; `ackDelayMs` empty: never
// acknowledges. Replaces an earlier install.
void InstallEjectEvent(std::optional<uint32_t> ackDelayMs);
// The requests taken, oldest first (the event data as set).
std::vector<uint32_t> EjectRequests();
// Acknowledgements given so far.
uint32_t EjectAcknowledgements();
// Stops listening and closes the event.
void Reset();

}  // namespace platform::pccard
