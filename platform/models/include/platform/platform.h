// Start and reset of the whole platform, for programs and test fixtures.
#pragma once

namespace platform {

// Puts every service back to its first state: real time, no faults, no
// active drivers, an empty registry, a module table holding only the
// program's built-in deliverables, a fresh board. Named objects that are still
// open stay; tests close what they open.
void Reset();

}  // namespace platform
