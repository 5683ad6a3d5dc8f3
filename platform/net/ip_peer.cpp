// A small IPv4 host: ARP, ICMP echo and UDP echo on port 7.
#include "platform/ip_peer.h"

#include <cstdio>
#include <cstring>

namespace platform::net {
namespace {

constexpr uint16_t kArp = 0x0806, kIpv4 = 0x0800;
constexpr uint8_t kIcmp = 1, kUdp = 17;
constexpr size_t kEth = 14, kIpHeader = 20;

uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Get32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

Bytes Ethernet(const Mac& to, const Mac& from, uint16_t type, size_t payload) {
    Bytes f(kEth + payload, 0);
    std::memcpy(f.data(), to.data(), 6);
    std::memcpy(f.data() + 6, from.data(), 6);
    Put16(f, 12, type);
    return f;
}

// An IPv4 packet of `payload` bytes after the header, its header filled.
Bytes IpFrame(const Mac& to, const Mac& from, uint32_t fromIp, uint32_t toIp, uint8_t protocol, size_t payload) {
    Bytes f = Ethernet(to, from, kIpv4, kIpHeader + payload);
    f[kEth] = 0x45;
    Put16(f, kEth + 2, static_cast<uint16_t>(kIpHeader + payload));
    f[kEth + 6] = 0x40;  // don't fragment
    f[kEth + 8] = 64;
    f[kEth + 9] = protocol;
    Put32(f, kEth + 12, fromIp);
    Put32(f, kEth + 16, toIp);
    Put16(f, kEth + 10, Checksum(f.data() + kEth, kIpHeader));
    return f;
}

// The IPv4 packet's header length and total length, when it is a sound one.
bool IpOf(const Bytes& f, size_t* header, size_t* total) {
    if (f.size() < kEth + kIpHeader || Get16(f, 12) != kIpv4 || (f[kEth] >> 4) != 4) return false;
    *header = static_cast<size_t>(f[kEth] & 0x0F) * 4;
    *total = Get16(f, kEth + 2);
    return *header >= kIpHeader && *total >= *header && kEth + *total <= f.size();
}

uint16_t UdpChecksum(const Bytes& f, size_t ipHeader, size_t udpLength) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 8; i += 2) sum += static_cast<uint32_t>(f[kEth + 12 + i] << 8 | f[kEth + 13 + i]);
    sum += kUdp + static_cast<uint32_t>(udpLength);
    const uint16_t c = Checksum(f.data() + kEth + ipHeader, udpLength, sum);
    return c == 0 ? 0xFFFF : c;
}

}  // namespace

uint32_t Ipv4(const char* text) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        return 0;
    return a << 24 | b << 16 | c << 8 | d;
}

IpPeer::IpPeer(Mac mac, uint32_t ip) : mac_(mac), ip_(ip) {}

std::vector<Bytes> IpPeer::Answer(const Bytes& f) {
    std::vector<Bytes> out;
    if (f.size() < kEth) return out;
    const bool toUs = std::memcmp(f.data(), mac_.data(), 6) == 0 || std::memcmp(f.data(), kBroadcast.data(), 6) == 0;
    if (!toUs) return out;
    Mac from;
    std::memcpy(from.data(), f.data() + 6, 6);
    if (Get16(f, 12) == kArp && f.size() >= kEth + 28 && Get16(f, kEth + 6) == 1 && Get32(f, kEth + 24) == ip_) {
        Bytes r = Ethernet(from, mac_, kArp, 28);
        Put16(r, kEth, 1);
        Put16(r, kEth + 2, kIpv4);
        r[kEth + 4] = 6;
        r[kEth + 5] = 4;
        Put16(r, kEth + 6, 2);
        std::memcpy(r.data() + kEth + 8, mac_.data(), 6);
        Put32(r, kEth + 14, ip_);
        std::memcpy(r.data() + kEth + 18, f.data() + kEth + 8, 10);  // the asker's address pair
        out.push_back(std::move(r));
        std::lock_guard<std::mutex> lock(lock_);
        arp_++;
        return out;
    }
    size_t header, total;
    if (!IpOf(f, &header, &total) || Get32(f, kEth + 16) != ip_) return out;
    const uint32_t fromIp = Get32(f, kEth + 12);
    const size_t at = kEth + header, length = total - header;
    if (f[kEth + 9] == kIcmp && length >= 8 && f[at] == 8) {
        Bytes r = IpFrame(from, mac_, ip_, fromIp, kIcmp, length);
        std::memcpy(r.data() + kEth + kIpHeader, f.data() + at, length);
        r[kEth + kIpHeader] = 0;  // echo reply
        Put16(r, kEth + kIpHeader + 2, 0);
        Put16(r, kEth + kIpHeader + 2, Checksum(r.data() + kEth + kIpHeader, length));
        out.push_back(std::move(r));
        std::lock_guard<std::mutex> lock(lock_);
        echo_++;
    } else if (f[kEth + 9] == kUdp && length >= 8 && Get16(f, at + 2) == 7) {
        const uint16_t udpLength = Get16(f, at + 4);
        if (udpLength < 8 || udpLength > length) return out;
        Bytes payload(f.begin() + static_cast<long>(at + 8), f.begin() + static_cast<long>(at + udpLength));
        out.push_back(Udp(from, fromIp, 7, Get16(f, at), payload));
        std::lock_guard<std::mutex> lock(lock_);
        udp_++;
    }
    return out;
}

Bytes IpPeer::ArpRequest(uint32_t targetIp) const {
    Bytes r = Ethernet(kBroadcast, mac_, kArp, 28);
    Put16(r, kEth, 1);
    Put16(r, kEth + 2, kIpv4);
    r[kEth + 4] = 6;
    r[kEth + 5] = 4;
    Put16(r, kEth + 6, 1);
    std::memcpy(r.data() + kEth + 8, mac_.data(), 6);
    Put32(r, kEth + 14, ip_);
    Put32(r, kEth + 24, targetIp);
    return r;
}

Bytes IpPeer::EchoRequest(const Mac& to, uint32_t toIp, uint16_t id, uint16_t sequence, size_t payload) const {
    Bytes r = IpFrame(to, mac_, ip_, toIp, kIcmp, 8 + payload);
    const size_t at = kEth + kIpHeader;
    r[at] = 8;
    Put16(r, at + 4, id);
    Put16(r, at + 6, sequence);
    for (size_t i = 0; i < payload; i++) r[at + 8 + i] = static_cast<uint8_t>(i);
    Put16(r, at + 2, Checksum(r.data() + at, 8 + payload));
    return r;
}

Bytes IpPeer::Udp(const Mac& to, uint32_t toIp, uint16_t fromPort, uint16_t toPort, const Bytes& payload) const {
    const size_t udpLength = 8 + payload.size();
    Bytes r = IpFrame(to, mac_, ip_, toIp, kUdp, udpLength);
    const size_t at = kEth + kIpHeader;
    Put16(r, at, fromPort);
    Put16(r, at + 2, toPort);
    Put16(r, at + 4, static_cast<uint16_t>(udpLength));
    if (!payload.empty()) std::memcpy(r.data() + at + 8, payload.data(), payload.size());
    Put16(r, at + 6, UdpChecksum(r, kIpHeader, udpLength));
    return r;
}

bool IpPeer::ArpReply(const Bytes& f, uint32_t fromIp, Mac* mac) {
    if (f.size() < kEth + 28 || Get16(f, 12) != kArp || Get16(f, kEth + 6) != 2 || Get32(f, kEth + 14) != fromIp)
        return false;
    std::memcpy(mac->data(), f.data() + kEth + 8, 6);
    return true;
}

bool IpPeer::EchoReply(const Bytes& f, uint32_t fromIp, uint16_t id, uint16_t sequence) {
    size_t header, total;
    if (!IpOf(f, &header, &total) || f[kEth + 9] != kIcmp || Get32(f, kEth + 12) != fromIp) return false;
    const size_t at = kEth + header;
    return total - header >= 8 && f[at] == 0 && Get16(f, at + 4) == id && Get16(f, at + 6) == sequence &&
           Checksum(f.data() + at, total - header) == 0;
}

bool IpPeer::ReadUdp(const Bytes& f, Datagram* out) {
    size_t header, total;
    if (!IpOf(f, &header, &total) || f[kEth + 9] != kUdp || total - header < 8) return false;
    const size_t at = kEth + header;
    const uint16_t udpLength = Get16(f, at + 4);
    if (udpLength < 8 || udpLength > total - header) return false;
    std::memcpy(out->fromMac.data(), f.data() + 6, 6);
    out->fromIp = Get32(f, kEth + 12);
    out->toIp = Get32(f, kEth + 16);
    out->fromPort = Get16(f, at);
    out->toPort = Get16(f, at + 2);
    out->payload.assign(f.begin() + static_cast<long>(at + 8), f.begin() + static_cast<long>(at + udpLength));
    return true;
}

uint32_t IpPeer::arpAnswered() const {
    std::lock_guard<std::mutex> lock(lock_);
    return arp_;
}
uint32_t IpPeer::echoAnswered() const {
    std::lock_guard<std::mutex> lock(lock_);
    return echo_;
}
uint32_t IpPeer::udpAnswered() const {
    std::lock_guard<std::mutex> lock(lock_);
    return udp_;
}

}  // namespace platform::net
