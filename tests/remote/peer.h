// A viewer on host sockets, for the handshake tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace peer {

// Connects to 127.0.0.1:port; -1 on failure.
int Connect(uint16_t port);
// Sends the bytes in pieces of the given sizes (the rest in one), calling
// `between` with the count sent so far after each piece but the last.
bool Send(int fd, const std::vector<uint8_t>& bytes, const std::vector<size_t>& pieces = {},
          const std::function<void(size_t)>& between = {});
// Reads `size` bytes, or fewer when the server closes. The 30-s limit only
// keeps a broken server from hanging the test.
std::vector<uint8_t> Recv(int fd, size_t size);
// Everything until the server closes.
std::vector<uint8_t> RecvAll(int fd);
// Ends the viewer's sending side; the server reads the end of the stream.
void CloseSending(int fd);
void Close(int fd);

// Reads everything the server sends on a thread of its own, so that a large
// update never blocks the sender; owns the socket.
class Reader {
public:
    explicit Reader(int fd);
    ~Reader();
    // Waits until `total` bytes have come (or the server closed); all so far.
    std::vector<uint8_t> WaitFor(size_t total);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace peer
