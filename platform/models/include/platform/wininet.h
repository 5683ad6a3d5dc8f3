// The WinINet stand-in: the module "WININET.DLL" whose FTP entries speak
// real FTP over the host's sockets (passive mode only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::wininet {

// The port a connection takes when it is given none (default 21).
void SetDefaultPort(uint16_t port);
// Real-time bound of every wait for the server (default 30 s).
void SetTimeoutMs(uint32_t ms);
// Real-time bound of a whole reply, all its lines, and of a whole listing.
constexpr uint32_t kMaxReplyMs = 60000;
void SetReplyTimeMs(uint32_t ms);

// Commands sent to servers since the last reset, one line each (the
// password's line is recorded as "PASS ****").
std::vector<std::string> Commands();

// Puts the module (back) into the module table; drops open connections.
void Reset();

}  // namespace platform::wininet
