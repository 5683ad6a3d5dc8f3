// The Ethernet cable between a chip model and its far end: an in-process
// peer (a function the test or a program gives), or a TAP device the test
// opened (its file descriptor), or nothing (frames from the chip are kept
// until taken). Frames toward the chip shorter than 60 bytes are padded to
// 60 with zeros, as the far end's MAC would pad them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::net {

using Frame = std::vector<uint8_t>;

constexpr size_t kMinFrame = 60;    // without the frame check sequence
constexpr size_t kMaxFrame = 1514;

class Wire {
public:
    Wire() = default;
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // The chip's side. Its receiver runs on the sender's thread (the peer's,
    // or the wire's TAP reader); frames come one at a time. A later chip
    // takes the cable over; detaching names the chip (null: whichever).
    void AttachChip(std::function<void(const Frame&)> receiver, const void* chip = nullptr);
    void DetachChip(const void* chip = nullptr);
    // A frame the chip sends onto the cable.
    void FromChip(const uint8_t* data, size_t length);

    // The far end. An in-process peer runs on the chip's sending thread;
    // detaching it waits for a call under way (never detach from inside one).
    void AttachPeer(std::function<void(const Frame&)> peer);
    // A TAP (IFF_TAP | IFF_NO_PI) opened by the caller, who keeps and closes
    // it after DetachFar: frames from the chip are written to it, frames
    // read from it go to the chip. False when the reader cannot start.
    bool AttachTap(int fd);
    void DetachFar();
    // A frame from the far end toward the chip (the peer may call it).
    void ToChip(Frame frame);

    // The cable itself: unplugged, nothing passes either way.
    void SetPlugged(bool plugged);
    bool Plugged() const;

    // With no far end attached: the frames the chip sent, in order.
    std::vector<Frame> TakeFromChip();
    bool WaitFromChip(size_t count, uint32_t realTimeoutMs = 10000);
    uint64_t FramesFromChip() const;
    uint64_t FramesToChip() const;

private:
    void ReadTap();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::function<void(const Frame&)> chip_;
    const void* chipOwner_ = nullptr;
    std::function<void(const Frame&)> peer_;
    std::deque<Frame> kept_;
    int tap_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread reader_;
    bool plugged_ = true;
    uint64_t fromChip_ = 0, toChip_ = 0;
    int chipCalls_ = 0;  // receiver calls under way
    int peerCalls_ = 0;  // in-process peer calls under way
};

}  // namespace platform::net
