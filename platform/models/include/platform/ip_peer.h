// A small IPv4 host on an Ethernet, for the far end of a wire or the
// protocol above NDIS: it answers ARP requests for its address, ICMP echo
// requests and UDP datagrams to port 7 (echoed back), and builds and reads
// the frames a test exchanges with another host. As a host's stack, it
// drops datagrams with a bad header checksum or a bad ICMP or UDP check
// value, and puts fragments together again (or drops them: overlapping,
// past 64 KiB, not complete within 30 s); an answer larger than the
// Ethernet's 1500 bytes goes out in fragments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::net {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// "10.77.0.2" as a host-order address; 0 for text that is not one.
uint32_t Ipv4(const char* text);

class IpPeer {
public:
    IpPeer(Mac mac, uint32_t ip);

    static constexpr size_t kMaxReassemblies = 4;  // datagrams put together at a time; a fifth drops the oldest
    static constexpr uint32_t kReassemblyMs = 30000;

    // The frames that answer one received frame (none for frames to others).
    std::vector<Bytes> Answer(const Bytes& frame);

    Bytes ArpRequest(uint32_t targetIp) const;
    Bytes EchoRequest(const Mac& to, uint32_t toIp, uint16_t id, uint16_t sequence, size_t payload) const;
    Bytes Udp(const Mac& to, uint32_t toIp, uint16_t fromPort, uint16_t toPort, const Bytes& payload) const;

    // Readers: false when the frame is not of that kind.
    static bool ArpReply(const Bytes& frame, uint32_t fromIp, Mac* mac);
    static bool EchoReply(const Bytes& frame, uint32_t fromIp, uint16_t id, uint16_t sequence);
    struct Datagram {
        Mac fromMac;
        uint32_t fromIp, toIp;
        uint16_t fromPort, toPort;
        Bytes payload;
    };
    static bool ReadUdp(const Bytes& frame, Datagram* out);

    Mac mac() const { return mac_; }
    uint32_t ip() const { return ip_; }
    uint32_t arpAnswered() const;
    uint32_t echoAnswered() const;
    uint32_t udpAnswered() const;
    // Datagrams to this host dropped: a bad check value, a fragment refused.
    uint32_t dropped() const;

private:
    struct Partial {
        uint32_t fromIp;
        uint16_t id;
        uint8_t protocol;
        uint64_t startedUs;
        Bytes data;               // the payload so far, at its offsets
        std::vector<bool> have;   // per 8-byte block
        size_t got, total;        // total 0: the last fragment not yet here
    };

    std::vector<Bytes> Dropped();
    uint16_t NextId();
    // 1: `whole` is the datagram; 0: more to come; -1: dropped.
    int Reassemble(uint32_t fromIp, uint16_t id, uint8_t protocol, size_t offset, bool more, const Bytes& piece,
                   Bytes* whole);

    Mac mac_;
    uint32_t ip_;
    mutable std::mutex lock_;
    uint32_t arp_ = 0, echo_ = 0, udp_ = 0, dropped_ = 0;
    uint16_t id_ = 0;
    std::vector<Partial> partial_;
};

}  // namespace platform::net
