// The host's own socket calls, kept apart: their names are the same as the
// Winsock stand-in's. Results: >= 0 success, -1 failure.
#pragma once

#include <cstdint>

namespace platform::host {

int TcpSocket();
// Address and port in host order.
int Bind(int fd, uint32_t address, uint16_t port);
int Listen(int fd, int backlog);
// Connects within the time-out (real time); 0 or -1.
int Connect(int fd, uint32_t address, uint16_t port, int64_t timeoutMicroseconds);
// A dotted address or a host name to an IPv4 address (host order); -1 when
// it has none.
int Resolve(const char* name, uint32_t* address);
int Accept(int fd, uint32_t* peerAddress, uint16_t* peerPort);
// 1 readable, 0 not within the time-out, -1 error.
int WaitReadable(const int* fds, int count, bool* ready, int64_t timeoutMicroseconds);
int Recv(int fd, void* buffer, int size);
int Send(int fd, const void* buffer, int size);
int Close(int fd);
// how: 0 receive, 1 send, 2 both.
int Shutdown(int fd, int how);
int PeerName(int fd, uint32_t* address, uint16_t* port);
int LocalPort(int fd);

}  // namespace platform::host
