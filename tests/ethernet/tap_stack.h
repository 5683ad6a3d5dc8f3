// The host's own network stack as the far end of an adapter's cable: in a
// network namespace of the test's own, a TAP with 10.77.0.1/24 and a UDP echo
// on its port 7; the protocol above NDIS plays 10.77.0.2 (ARP, ICMP echo, UDP
// echo) and keeps what it received. The checks every Ethernet adapter passes
// against it are here once.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ndis.h>

#include "platform/ip_peer.h"
#include "platform/wire.h"

namespace ethernet_test {

using platform::net::Frame;
using platform::net::Mac;

extern const uint32_t kHostIp;  // 10.77.0.1, the TAP
extern const uint32_t kOurIp;   // 10.77.0.2, the protocol above NDIS

// The multicast hash bit (top six bits of the CRC) of a group address.
unsigned HashBit(const uint8_t* address);

class TapStack {
public:
    explicit TapStack(const char* tapName) : tapName_(tapName) {}
    ~TapStack() { Close(); }
    TapStack(const TapStack&) = delete;
    TapStack& operator=(const TapStack&) = delete;

    // Takes a network namespace for the calling thread (and the threads and
    // programs it starts from now on), opens the TAP, brings lo and the TAP
    // up and starts the echo. Returns why the namespace or the TAP is
    // refused here (the test skips), empty when up; later faults fail.
    std::string Open();
    // Stops ping and the echo, closes the TAP (after the wire let it go).
    void Close();
    int fd() const { return tap_; }

    // The protocol binds to `instance` (station address `station`) as a
    // stack does: its filter (directed, multicast, broadcast), an empty
    // group list, and a receiver that answers through the IP peer and keeps
    // every frame.
    void Bind(const std::u16string& instance, const Mac& station);
    platform::net::IpPeer& peer() { return *peer_; }

    // Waits (real time) for a kept frame `match` accepts, and takes it.
    bool Take(const std::function<bool(const Frame&)>& match, Frame* out = nullptr, int realMs = 5000);
    // A datagram with exactly this payload text.
    bool TakeText(const std::string& text, int realMs = 5000);
    // The host's address on the cable, by ARP from 10.77.0.2.
    bool ResolveHost(Mac* mac);
    // A UDP socket of the host's, sending from 10.77.0.1 (multicast too).
    int HostSocket();
    // Sends `text` from the host socket to `ip`:`port`.
    void SendText(int socket, const char* ip, uint16_t port, const std::string& text);

    // The checks. The host pings us (`ping -c 5`, 0 % loss) and we ping it.
    void CheckPingBothWays();
    // `ping -s 1473` from the host: each echo in two fragments, each answer
    // put together by the host whole and right.
    void CheckFragmentedPing();
    // Frames the host's own stack would never send (bad IP, ICMP and UDP
    // check values), sent onto the cable as they stand: each reaches the
    // protocol and gets no answer; the sound frame behind it is answered.
    void CheckCorruptFramesGetNoAnswer();
    // A UDP echo through the host of every frame size 60-1514, each whole.
    void CheckUdpEchoOfEveryFrameSize();
    // Under `filter` (where the adapter's group table alone decides) a
    // listed group reaches the protocol, an unlisted one not, until promiscuous.
    void CheckListedGroupOnly(ULONG filter = kBoundFilter);

    static constexpr ULONG kBoundFilter = 0x0B;  // directed, multicast, broadcast

private:
    void BringUp();
    // Runs ping with `args`; its output and whether it ended with status 0.
    bool Ping(const std::vector<std::string>& args, std::string* output);
    void StartEcho();

    std::string tapName_;
    std::u16string instance_;
    std::unique_ptr<platform::net::IpPeer> peer_;
    int tap_ = -1, echo_ = -1, stop_[2] = {-1, -1};
    pid_t ping_ = -1;
    std::thread echoThread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Frame> frames_;
};

}  // namespace ethernet_test
