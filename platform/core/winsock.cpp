// Winsock 2 over host sockets (platform/core/host_sockets.cpp). SOCKET
// values are host descriptors plus one, so a socket is never 0.
#include "platform/winsock.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <winsock2.h>

#include "host_sockets.h"
#include "platform/clock.h"
#include "platform/faults.h"

namespace platform::winsock {
namespace {

// Carries Winsock calls over to host TCP sockets and keeps records of them that other code can
// query, wait on and reset. A socket number enters the open set in socket or accept, is checked
// there by later calls, and leaves in closesocket or Reset. bind applies any port redirect and
// records the host port it got; listen and recv wake the threads waiting on these records. This
// mutex guards the shared state and is not held while accept, recv, send or select wait in the
// host. The last error is per thread.
std::mutex gLock;
// Signals both a new listener and newly received bytes, so a waiter must retest its own condition
// and a notify must reach all of them.
std::condition_variable gChanged;
std::map<uint16_t, uint16_t> gRedirects;
std::map<uint16_t, uint16_t> gBound;        // device port -> host port
std::map<SOCKET, uint16_t> gSocketPort;     // bound socket -> device port
std::set<SOCKET> gOpen;
std::set<SOCKET> gListening;
int gStartups = 0;
uint64_t gReceived = 0;  // bytes handed to recv callers
uint64_t gSent = 0;      // bytes send took
thread_local int tLastError = 0;

int Fd(SOCKET s) { return static_cast<int>(s) - 1; }

// Takes the lock itself, so a caller must not hold it already: the mutex is not recursive.
bool Known(SOCKET s) {
    std::lock_guard<std::mutex> hold(gLock);
    return gOpen.count(s) != 0;
}

// Touches only thread-local data, so it works with or without the lock. Calls that return a SOCKET
// set the error by hand, as they must return INVALID_SOCKET instead.
int Fail(int error) {
    tLastError = error;
    return SOCKET_ERROR;
}

}  // namespace

void RedirectPort(uint16_t devicePort, uint16_t hostPort) {
    std::lock_guard<std::mutex> hold(gLock);
    gRedirects[devicePort] = hostPort;
}

uint16_t BoundHostPort(uint16_t devicePort) {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = gBound.find(devicePort);
    return it == gBound.end() ? 0 : it->second;
}

uint16_t WaitForListening(uint16_t devicePort, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> hold(gLock);
    // The listening set holds no ports, so each socket's port is found through the bound map; a
    // socket that listens without having been bound is passed over.
    auto listening = [&] {
        for (SOCKET s : gListening) {
            auto it = gSocketPort.find(s);
            if (it != gSocketPort.end() && it->second == devicePort) return true;
        }
        return false;
    };
    if (!gChanged.wait_for(hold, std::chrono::milliseconds(realTimeoutMs), listening)) return 0;
    return gBound[devicePort];
}

uint64_t ReceivedBytes() {
    std::lock_guard<std::mutex> hold(gLock);
    return gReceived;
}

// The total runs from the start or the last Reset, not from this call: after 100 bytes, waiting
// for 40 more means asking for 140.
bool WaitForReceivedBytes(uint64_t total, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> hold(gLock);
    return gChanged.wait_for(hold, std::chrono::milliseconds(realTimeoutMs), [&] { return gReceived >= total; });
}

uint64_t SentBytes() {
    std::lock_guard<std::mutex> hold(gLock);
    return gSent;
}

int OpenSockets() {
    std::lock_guard<std::mutex> hold(gLock);
    return static_cast<int>(gOpen.size());
}

int Startups() {
    std::lock_guard<std::mutex> hold(gLock);
    return gStartups;
}

void Reset() {
    std::lock_guard<std::mutex> hold(gLock);
    // Closed before the set is cleared, as the set is the only record of which host descriptors
    // are open.
    for (SOCKET s : gOpen) host::Close(Fd(s));
    gOpen.clear();
    gListening.clear();
    gSocketPort.clear();
    gBound.clear();
    gRedirects.clear();
    gStartups = 0;
    gReceived = 0;
    gSent = 0;
}

}  // namespace platform::winsock

namespace ws = platform::winsock;
using platform::faults::Point;
using platform::faults::ShouldFail;

int WSAStartup(WORD version, LPWSADATA data) {
    if (data == nullptr) return WSAEINVAL;
    // This call returns its error code directly and leaves WSAGetLastError unchanged.
    if (ShouldFail(Point::WsaStartup)) return WSASYSNOTREADY;
    *data = WSADATA{};
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
    std::lock_guard<std::mutex> hold(ws::gLock);
    ++ws::gStartups;
    return 0;
}

int WSACleanup() {
    std::lock_guard<std::mutex> hold(ws::gLock);
    if (ws::gStartups == 0) return ws::Fail(WSAEINVAL);
    --ws::gStartups;
    return 0;
}

int WSAGetLastError() { return ws::tLastError; }

SOCKET socket(int family, int type, int protocol) {
    // Only IPv4 TCP streams are taken, with protocol 0 meaning TCP. The fault check stands last,
    // so it is consulted only for arguments that would otherwise pass.
    if (family != AF_INET || type != SOCK_STREAM || (protocol != 0 && protocol != IPPROTO_TCP) ||
        ShouldFail(Point::SocketCreate)) {
        ws::tLastError = WSAEINVAL;
        return INVALID_SOCKET;
    }
    int fd = platform::host::TcpSocket();
    if (fd < 0) {
        ws::tLastError = WSAEINVAL;
        return INVALID_SOCKET;
    }
    SOCKET s = static_cast<SOCKET>(fd) + 1;
    std::lock_guard<std::mutex> hold(ws::gLock);
    ws::gOpen.insert(s);
    return s;
}

int bind(SOCKET s, const sockaddr* address, int size) {
    if (!ws::Known(s)) return ws::Fail(WSAENOTSOCK);
    if (address == nullptr || size < static_cast<int>(sizeof(sockaddr_in))) return ws::Fail(WSAEINVAL);
    sockaddr_in in;
    memcpy(&in, address, sizeof(in));
    if (in.sin_family != AF_INET || ShouldFail(Point::SocketBind)) return ws::Fail(WSAEINVAL);
    uint16_t devicePort = ntohs(in.sin_port);
    uint32_t hostAddress = ntohl(in.sin_addr.s_addr);
    uint16_t hostPort = devicePort;
    {
        std::lock_guard<std::mutex> hold(ws::gLock);
        auto it = ws::gRedirects.find(devicePort);
        if (it != ws::gRedirects.end()) {
            // A redirected port is bound to loopback, whatever address the caller asked for. The
            // value is in host byte order, like the ntohl result it replaces.
            hostAddress = 0x7F000001u;
            hostPort = it->second;
        }
    }
    if (platform::host::Bind(ws::Fd(s), hostAddress, hostPort) != 0) return ws::Fail(WSAEINVAL);
    std::lock_guard<std::mutex> hold(ws::gLock);
    // Read back from the host, since a request for port 0 lets it choose a free one: device port
    // 8000 redirected to 0 might be recorded as 49321.
    ws::gBound[devicePort] = static_cast<uint16_t>(platform::host::LocalPort(ws::Fd(s)));
    ws::gSocketPort[s] = devicePort;
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (!ws::Known(s)) return ws::Fail(WSAENOTSOCK);
    if (platform::host::Listen(ws::Fd(s), backlog) != 0) return ws::Fail(WSAEINVAL);
    std::lock_guard<std::mutex> hold(ws::gLock);
    // Added only once the host socket listens, so a thread woken from WaitForListening can connect
    // at once.
    ws::gListening.insert(s);
    ws::gChanged.notify_all();
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* size) {
    if (!ws::Known(s)) {
        ws::tLastError = WSAENOTSOCK;
        return INVALID_SOCKET;
    }
    uint32_t peer = 0;
    uint16_t port = 0;
    int fd = platform::host::Accept(ws::Fd(s), &peer, &port);
    // The fault check follows a successful host accept, so an injected failure uses up a real
    // connection, which must be closed here or its descriptor would leak.
    if (fd < 0 || ShouldFail(Point::SocketAccept)) {
        if (fd >= 0) platform::host::Close(fd);
        ws::tLastError = WSAEINVAL;
        return INVALID_SOCKET;
    }
    // A missing or short address buffer is no error here: the connection is accepted and the peer
    // goes unreported.
    if (address != nullptr && size != nullptr && *size >= static_cast<int>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(peer);
        memcpy(address, &in, sizeof(in));
        *size = sizeof(in);
    }
    SOCKET client = static_cast<SOCKET>(fd) + 1;
    std::lock_guard<std::mutex> hold(ws::gLock);
    ws::gOpen.insert(client);
    return client;
}

int __WSAFDIsSet(SOCKET s, fd_set* set) {
    for (UINT i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) return 1;
    }
    return 0;
}

// Only readability is watched. In virtual time a wait that finds nothing
// ready advances the clock by its time-out.
int select(int, fd_set* readable, fd_set* writable, fd_set* failed, const timeval* timeout) {
    if (writable != nullptr) writable->fd_count = 0;
    if (failed != nullptr) failed->fd_count = 0;
    if (readable == nullptr || readable->fd_count == 0) return ws::Fail(WSAEINVAL);
    int fds[FD_SETSIZE];
    bool ready[FD_SETSIZE] = {};
    for (UINT i = 0; i < readable->fd_count; ++i) {
        if (!ws::Known(readable->fd_array[i])) return ws::Fail(WSAENOTSOCK);
        fds[i] = ws::Fd(readable->fd_array[i]);
    }
    // In microseconds, with -1 for no limit: 2 seconds and 500000 microseconds give 2500000.
    int64_t wait = timeout == nullptr ? -1 : int64_t{timeout->tv_sec} * 1000000 + timeout->tv_usec;
    bool virtualTime = platform::clock::IsVirtual();
    // In virtual time the peer still runs in real time: give it a moment.
    int64_t hostWait = virtualTime ? (wait == 0 ? 0 : 20000) : wait;
    int count = static_cast<int>(readable->fd_count);
    int result = platform::host::WaitReadable(fds, count, ready, hostWait);
    if (result < 0) return ws::Fail(WSAENOTSOCK);
    if (result == 0) {
        // The clock moves by the time asked for, not by the short real wait: a 5 second time-out
        // waits about 20 ms and advances the clock by 5000000. A time-out of 0 only polls and
        // leaves the clock alone.
        if (virtualTime && wait > 0) platform::clock::Advance(static_cast<uint64_t>(wait));
        readable->fd_count = 0;
        return 0;
    }
    UINT kept = 0;
    for (int i = 0; i < count; ++i) {
        // Packs the ready sockets to the front in place; kept never passes i, so no entry is
        // overwritten before it is read. From 4, 7, 9 with 7 and 9 ready, the set becomes 7, 9.
        if (ready[i]) readable->fd_array[kept++] = readable->fd_array[i];
    }
    readable->fd_count = kept;
    return static_cast<int>(kept);
}

int recv(SOCKET s, char* buffer, int size, int) {
    if (!ws::Known(s)) return ws::Fail(WSAENOTSOCK);
    if (buffer == nullptr || size < 0) return ws::Fail(WSAEINVAL);
    int got = platform::host::Recv(ws::Fd(s), buffer, size);
    if (got < 0) return ws::Fail(WSAECONNRESET);
    // A result of 0, as when the peer has closed its sending side, is returned as it is; the total
    // has not moved, so no one is woken.
    if (got > 0) {
        std::lock_guard<std::mutex> hold(ws::gLock);
        ws::gReceived += static_cast<uint64_t>(got);
        ws::gChanged.notify_all();
    }
    return got;
}

int send(SOCKET s, const char* buffer, int size, int) {
    if (!ws::Known(s)) return ws::Fail(WSAENOTSOCK);
    if (buffer == nullptr || size < 0) return ws::Fail(WSAEINVAL);
    int sent = platform::host::Send(ws::Fd(s), buffer, size);
    if (sent < 0) return ws::Fail(WSAECONNRESET);
    std::lock_guard<std::mutex> hold(ws::gLock);
    ws::gSent += static_cast<uint64_t>(sent);
    return sent;
}

// Host sockets already reuse addresses (TcpSocket); the option is checked
// and taken.
int setsockopt(SOCKET s, int level, int name, const char* value, int size) {
    if (!ws::Known(s)) return ws::Fail(WSAENOTSOCK);
    if (level != SOL_SOCKET || name != SO_REUSEADDR || value == nullptr || size < 1) return ws::Fail(WSAEINVAL);
    return 0;
}

// As on the host: wakes an accept or recv blocked on the socket; a socket
// neither connected nor listening has nothing to end (an error).
int shutdown(SOCKET s, int how) {
    if (!ws::Known(s)) return ws::Fail(WSAENOTSOCK);
    if (how < SD_RECEIVE || how > SD_BOTH) return ws::Fail(WSAEINVAL);
    if (platform::host::Shutdown(ws::Fd(s), how) != 0) return ws::Fail(WSAEINVAL);
    return 0;
}

int closesocket(SOCKET s) {
    {
        std::lock_guard<std::mutex> hold(ws::gLock);
        // The erase decides who closes: of two threads closing the same socket, one goes on and
        // the other gets WSAENOTSOCK.
        if (ws::gOpen.erase(s) == 0) return ws::Fail(WSAENOTSOCK);
        ws::gListening.erase(s);
        auto it = ws::gSocketPort.find(s);
        if (it != ws::gSocketPort.end()) {
            ws::gBound.erase(it->second);
            ws::gSocketPort.erase(it);
        }
    }
    // Closed only after the records are gone, because the host may reuse the descriptor at once,
    // and a new socket with the same number must not lose its own entries.
    platform::host::Close(ws::Fd(s));
    return 0;
}

int getpeername(SOCKET s, sockaddr* address, int* size) {
    if (!ws::Known(s)) return ws::Fail(WSAENOTSOCK);
    if (address == nullptr || size == nullptr || *size < static_cast<int>(sizeof(sockaddr_in))) {
        return ws::Fail(WSAEINVAL);
    }
    uint32_t peer = 0;
    uint16_t port = 0;
    if (platform::host::PeerName(ws::Fd(s), &peer, &port) != 0) return ws::Fail(WSAEINVAL);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(peer);
    memcpy(address, &in, sizeof(in));
    *size = sizeof(in);
    return 0;
}

char* inet_ntoa(in_addr address) {
    // Each thread's next call overwrites its text. Sixteen characters fit the longest result:
    // twelve digits, three dots and the terminator.
    static thread_local char text[16];
    uint32_t a = ntohl(address.s_addr);
    snprintf(text, sizeof(text), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return text;
}

// Swaps the two bytes, so 0x1F90 becomes 0x901F. Swapping twice restores the value, which is why
// ntohs can call this. The swap is unconditional and so relies on a little-endian machine.
USHORT htons(USHORT value) { return static_cast<USHORT>((value << 8) | (value >> 8)); }
USHORT ntohs(USHORT value) { return htons(value); }
ULONG htonl(ULONG value) { return __builtin_bswap32(value); }
ULONG ntohl(ULONG value) { return htonl(value); }
