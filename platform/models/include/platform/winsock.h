// The Winsock stand-in: sockets are host sockets. Tests move a port's bind
// to 127.0.0.1 and a host port of their choice (0: any free one).
#pragma once

#include <cstdint>

namespace platform::winsock {

void RedirectPort(uint16_t devicePort, uint16_t hostPort);
// The host port the last bind of `devicePort` got; 0 when none is bound.
uint16_t BoundHostPort(uint16_t devicePort);
// Blocks (real time) until `devicePort` is listening; its host port, or 0.
uint16_t WaitForListening(uint16_t devicePort, uint32_t realTimeoutMs = 5000);
// Bytes that recv has handed to its callers since the last reset, and a
// wait (real time) until they reach `total`: lets a test peer send its next
// piece only once the server has read everything before it.
uint64_t ReceivedBytes();
bool WaitForReceivedBytes(uint64_t total, uint32_t realTimeoutMs = 30000);
// Bytes that send has taken since the last reset.
uint64_t SentBytes();
// Sockets open now, and WSAStartup calls not yet matched by WSACleanup.
int OpenSockets();
int Startups();

void Reset();

}  // namespace platform::winsock
