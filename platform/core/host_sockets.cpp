// Host sockets behind the Winsock stand-in.
#include "host_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::host {

// Wraps the host's IPv4 TCP calls in functions that report failure as -1. Addresses and ports pass
// in and out in host byte order and are converted at the system call. A server goes through
// TcpSocket, Bind, Listen and Accept, a client through TcpSocket and Connect; both then use Recv
// and Send. Descriptors belong to the caller, who ends them with Close, also after a failed
// Connect.
int TcpSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // Lets a listener bind its port again while old connections on it are still in TIME_WAIT.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    return fd;
}

int Bind(int fd, uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : -1;
}

int Listen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : -1; }

int Connect(int fd, uint32_t address, uint16_t port, int64_t timeoutMicroseconds) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    // The socket is made non-blocking only for the attempt, so the wait can be limited by poll;
    // the saved flags are put back afterwards.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Rounds up, so that a short wait does not become a poll with no wait: 1 microsecond gives
        // 1 ms and 1500 give 2. Negative means no limit.
        const int timeoutMs = timeoutMicroseconds < 0 ? -1 : static_cast<int>((timeoutMicroseconds + 999) / 1000);
        int ready;
        do {
            ready = ::poll(&p, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        // The socket also becomes writable when the attempt fails, so SO_ERROR has to tell the
        // outcome. On a timeout ready is 0 and the result stays a failure.
        int error = 0;
        socklen_t size = sizeof(error);
        if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) result = 0;
    }
    ::fcntl(fd, F_SETFL, flags);
    return result == 0 ? 0 : -1;
}

int Resolve(const char* name, uint32_t* address) {
    in_addr a{};
    // Numeric addresses are handled first and need no name lookup.
    if (::inet_pton(AF_INET, name, &a) == 1) {
        *address = ntohl(a.s_addr);
        return 0;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
    // first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return 0;
}

int Accept(int fd, uint32_t* peerAddress, uint16_t* peerPort) {
    sockaddr_in a{};
    socklen_t size = sizeof(a);
    int client;
    do {
        // The close-on-exec flag is asked for again because an accepted socket does not inherit
        // it.
        client = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) return -1;
    *peerAddress = ntohl(a.sin_addr.s_addr);
    *peerPort = ntohs(a.sin_port);
    return client;
}

int WaitReadable(const int* fds, int count, bool* ready, int64_t timeoutMicroseconds) {
    std::vector<pollfd> polls(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) polls[i] = {fds[i], POLLIN, 0};
    int timeoutMs = timeoutMicroseconds < 0 ? -1 : static_cast<int>((timeoutMicroseconds + 999) / 1000);
    int result;
    do {
        result = ::poll(polls.data(), polls.size(), timeoutMs);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return -1;
    for (int i = 0; i < count; ++i) {
        // A descriptor that is not open fails the whole call, and earlier entries of ready may
        // already be written.
        if (polls[i].revents & POLLNVAL) return -1;
        // Hang-ups and errors count as readable, since a Recv then returns at once and reports
        // them.
        ready[i] = (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return result > 0 ? 1 : 0;
}

int Recv(int fd, void* buffer, int size) {
    ssize_t got;
    do {
        got = ::recv(fd, buffer, static_cast<size_t>(size), 0);
    } while (got < 0 && errno == EINTR);
    // Zero means the peer has finished sending, when size was not zero.
    return got < 0 ? -1 : static_cast<int>(got);
}

int Send(int fd, const void* buffer, int size) {
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. The count sent may be less than size.
        sent = ::send(fd, buffer, static_cast<size_t>(size), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int Close(int fd) { return ::close(fd); }

int Shutdown(int fd, int how) {
    // Indexed directly by how, which must be 0, 1 or 2, the order Winsock uses for receive, send
    // and both.
    static const int kHow[3] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    return ::shutdown(fd, kHow[how]) == 0 ? 0 : -1;
}

int PeerName(int fd, uint32_t* address, uint16_t* port) {
    sockaddr_in a{};
    socklen_t size = sizeof(a);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return -1;
    *address = ntohl(a.sin_addr.s_addr);
    *port = ntohs(a.sin_port);
    return 0;
}

// After a Bind to port 0 this tells which port the system chose.
int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return -1;
    return ntohs(a.sin_port);
}

}  // namespace platform::host
