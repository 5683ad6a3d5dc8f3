// The deframer under bad input: a recorded module session, mutated, fed to a
// connected engine in pieces with work and ticks between. Shared by the
// bounded run in the tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "peer/module_peer.h"

namespace mux_test {

// What the module sent after a session's start, in version 3 or 4.
module_peer::Bytes RecordedBurst(int version);

// Feeds `input` (its first octet picks the version and the piece sizes) to a
// fresh engine brought up by the peer; "" when every check held.
std::string RunDeframer(const uint8_t* input, size_t size);

// A seeded mutation of a recorded burst, as input for RunDeframer.
module_peer::Bytes Mutated(int version, uint32_t seed);

}  // namespace mux_test
