// The test viewer's host socket calls.
#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace peer {

// The returned descriptor belongs to the caller, who ends it with Close or hands it to a Reader.
int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The offset is shared by all pieces, so the last line sends whatever they left over, which may be
// nothing. Pieces that add up to more than the data give false, but those before the excess one
// have already gone out.
bool Send(int fd, const std::vector<uint8_t>& bytes, const std::vector<size_t>& pieces,
          const std::function<void(size_t)>& between) {
    size_t at = 0;
    auto put = [&](size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise
            // SIGPIPE would end the whole test program. send may also take less than asked, hence
            // the loop.
            ssize_t sent = ::send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            at += static_cast<size_t>(sent);
            n -= static_cast<size_t>(sent);
        }
        return true;
    };
    for (size_t piece : pieces) {
        if (at + piece > bytes.size() || !put(piece)) return false;
        if (between) between(at);
    }
    return put(bytes.size() - at);
}

std::vector<uint8_t> Recv(int fd, size_t size) {
    std::vector<uint8_t> out;
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        // The limit applies to each wait for data, not to the whole read. Running into it looks to
        // the caller like a close: fewer bytes come back.
        if (::poll(&p, 1, 30000) <= 0) break;
        uint8_t buffer[4096];
        // Asks for no more than is still missing, so that bytes after the wanted ones stay in the
        // socket for the next call.
        size_t want = size - out.size() < sizeof(buffer) ? size - out.size() : sizeof(buffer);
        ssize_t got = ::recv(fd, buffer, want, 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

std::vector<uint8_t> RecvAll(int fd) { return Recv(fd, SIZE_MAX); }

void CloseSending(int fd) { ::shutdown(fd, SHUT_WR); }

void Close(int fd) { ::close(fd); }

// The mutex guards the bytes and the ended flag, which both threads use. The descriptor is set
// before the thread starts and does not change afterwards.
struct Reader::State {
    int fd;
    std::mutex mu;
    std::condition_variable changed;
    std::vector<uint8_t> bytes;
    bool ended = false;
    std::thread thread;
};

Reader::Reader(int fd) : state_(std::make_unique<State>()) {
    state_->fd = fd;
    // The thread gets the address of the heap object, which stays valid until the destructor has
    // joined it.
    State* s = state_.get();
    s->thread = std::thread([s] {
        uint8_t buffer[65536];
        for (;;) {
            // Receives without holding the lock, so WaitFor can look at the bytes while this call
            // blocks.
            ssize_t got = ::recv(s->fd, buffer, sizeof(buffer), 0);
            std::lock_guard<std::mutex> lock(s->mu);
            if (got <= 0) {
                s->ended = true;
                s->changed.notify_all();
                return;
            }
            s->bytes.insert(s->bytes.end(), buffer, buffer + got);
            s->changed.notify_all();
        }
    });
}

Reader::~Reader() {
    ::shutdown(state_->fd, SHUT_RDWR);
    // The shutdown before this makes a blocked recv return, without which the join could wait
    // forever. The descriptor is closed after the join, so its number cannot be reused while the
    // thread still reads from it.
    state_->thread.join();
    ::close(state_->fd);
}

// On a timeout the test is marked as failed, but the bytes so far are still returned.
std::vector<uint8_t> Reader::WaitFor(size_t total) {
    std::unique_lock<std::mutex> lock(state_->mu);
    EXPECT_TRUE(state_->changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return state_->bytes.size() >= total || state_->ended; }))
        << "the viewer waited for " << total << " bytes";
    return state_->bytes;
}

}  // namespace peer
