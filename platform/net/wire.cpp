// The Ethernet cable between a chip model and its far end.
#include "platform/wire.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform::net {

Wire::~Wire() {
    DetachFar();
    DetachChip();
}

void Wire::AttachChip(std::function<void(const Frame&)> receiver, const void* chip) {
    std::lock_guard<std::mutex> lock(lock_);
    chip_ = std::move(receiver);
    chipOwner_ = chip;
}

void Wire::DetachChip(const void* chip) {
    std::unique_lock<std::mutex> lock(lock_);
    if (chip != nullptr && chip != chipOwner_) return;
    chip_ = nullptr;
    chipOwner_ = nullptr;
    // A receiver call under way may still touch the chip: wait it out.
    changed_.wait(lock, [&] { return chipCalls_ == 0; });
}

void Wire::FromChip(const uint8_t* data, size_t length) {
    Frame frame(data, data + length);
    std::function<void(const Frame&)> peer;
    int tap;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!plugged_) return;
        fromChip_++;
        peer = peer_;
        tap = tap_;
        if (!peer && tap < 0) {
            kept_.push_back(std::move(frame));
            changed_.notify_all();
            return;
        }
        if (tap < 0) peerCalls_++;
    }
    if (tap >= 0) {
        // A TAP takes whole frames; a full queue drops them, as a cable would.
        const ssize_t n = write(tap, frame.data(), frame.size());
        (void)n;
    } else {
        peer(frame);
        // Told under the lock: a detach that sees the count fall may free the
        // wire as soon as it has the lock again.
        std::lock_guard<std::mutex> lock(lock_);
        peerCalls_--;
        changed_.notify_all();
    }
}

void Wire::AttachPeer(std::function<void(const Frame&)> peer) {
    DetachFar();
    std::lock_guard<std::mutex> lock(lock_);
    peer_ = std::move(peer);
}

bool Wire::AttachTap(int fd) {
    DetachFar();
    if (pipe(stopPipe_) != 0) return false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        tap_ = fd;
    }
    reader_ = std::thread([this] { ReadTap(); });
    return true;
}

void Wire::DetachFar() {
    if (reader_.joinable()) {
        const char stop = 1;
        const ssize_t n = write(stopPipe_[1], &stop, 1);
        (void)n;
        reader_.join();
    }
    if (stopPipe_[0] >= 0) {
        close(stopPipe_[0]);
        close(stopPipe_[1]);
        stopPipe_[0] = stopPipe_[1] = -1;
    }
    std::unique_lock<std::mutex> lock(lock_);
    tap_ = -1;
    peer_ = nullptr;
    // A peer call under way may still reach the wire or its owner: wait it out.
    changed_.wait(lock, [&] { return peerCalls_ == 0; });
}

void Wire::ReadTap() {
    for (;;) {
        pollfd fds[2] = {{tap_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        const int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        uint8_t buffer[2048];
        const ssize_t n = read(tap_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return;
        }
        // Longer than the wire carries: not a frame this cable delivers.
        if (static_cast<size_t>(n) > kMaxFrame) continue;
        ToChip(Frame(buffer, buffer + n));
    }
}

void Wire::ToChip(Frame frame) {
    if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
    std::function<void(const Frame&)> chip;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!plugged_ || !chip_) return;
        toChip_++;
        chip = chip_;
        chipCalls_++;
    }
    chip(frame);
    std::lock_guard<std::mutex> lock(lock_);
    chipCalls_--;
    changed_.notify_all();
}

void Wire::SetPlugged(bool plugged) {
    std::lock_guard<std::mutex> lock(lock_);
    plugged_ = plugged;
}

bool Wire::Plugged() const {
    std::lock_guard<std::mutex> lock(lock_);
    return plugged_;
}

std::vector<Frame> Wire::TakeFromChip() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Frame> frames(kept_.begin(), kept_.end());
    kept_.clear();
    return frames;
}

bool Wire::WaitFromChip(size_t count, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] { return kept_.size() >= count; });
}

uint64_t Wire::FramesFromChip() const {
    std::lock_guard<std::mutex> lock(lock_);
    return fromChip_;
}

uint64_t Wire::FramesToChip() const {
    std::lock_guard<std::mutex> lock(lock_);
    return toChip_;
}

}  // namespace platform::net
