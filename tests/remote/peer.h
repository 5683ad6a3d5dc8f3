// A viewer on host sockets, for the handshake tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peer {

// Connects to 127.0.0.1:port; -1 on failure.
int Connect(uint16_t port);
// Sends the bytes in pieces of the given sizes (the rest in one).
bool Send(int fd, const std::vector<uint8_t>& bytes, const std::vector<size_t>& pieces = {});
// Reads `size` bytes, or fewer when the server closes; waits at most 5 s.
std::vector<uint8_t> Recv(int fd, size_t size);
// Everything until the server closes (at most 5 s).
std::vector<uint8_t> RecvAll(int fd);
void Close(int fd);

}  // namespace peer
