// A small IPv4 host: ARP, ICMP echo and UDP echo on port 7. What a host's
// stack drops it drops: a bad header checksum, a bad ICMP or UDP check
// value, fragments that overlap or run past 64 KiB; fragments are put
// together again (at most four datagrams at a time, each for 30 s) and
// answers larger than the Ethernet's 1500 bytes go out in fragments.
#include "platform/ip_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace platform::net {
namespace {

// Turns one received Ethernet frame into the frames a host would send back, and also builds
// requests and reads replies for the asking side. Answer filters by destination address, settles
// ARP at once, then checks the IP header, collects fragments through Reassemble and replies
// through Frames. Fields are big-endian at fixed offsets, and each check value is written last
// because it covers the bytes around it. The counters, the identification and the partial
// datagrams share one lock, which Answer does not hold while it builds frames, since NextId and
// Dropped take it themselves.
constexpr uint16_t kArp = 0x0806, kIpv4 = 0x0800;
constexpr uint8_t kIcmp = 1, kUdp = 17;
constexpr size_t kEth = 14, kIpHeader = 20;
constexpr size_t kMtu = 1500;
constexpr size_t kMaxDatagram = 65535;
// The low 13 bits hold the offset in units of 8 bytes. The don't-fragment bit, 0x4000, lies
// outside both masks, so a whole packet that carries it is not taken for a fragment.
constexpr uint16_t kMoreFragments = 0x2000, kOffsetMask = 0x1FFF;

// No bounds check here or in the helpers below: callers test the frame's size first.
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

// Adds 16-bit big-endian words, folds the carries back in and inverts: 0xFFFF + 0x0002 = 0x10001
// folds to 0x0002 and gives 0xFFFD. The check field must be 0 when a value is computed; run over
// data that includes a right value, the result is 0.
uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word, so 0xAB adds 0xAB00.
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

Bytes Ethernet(const Mac& to, const Mac& from, uint16_t type, size_t payload) {
    // Zero-filled, which later steps rely on: check fields start at 0 and fields not written stay
    // 0.
    Bytes f(kEth + payload, 0);
    std::memcpy(f.data(), to.data(), 6);
    std::memcpy(f.data() + 6, from.data(), 6);
    Put16(f, 12, type);
    return f;
}

// An IPv4 packet of `payload` bytes after the header, its header filled.
Bytes IpFrame(const Mac& to, const Mac& from, uint32_t fromIp, uint32_t toIp, uint8_t protocol, size_t payload) {
    Bytes f = Ethernet(to, from, kIpv4, kIpHeader + payload);
    // Version 4 and a header of 5 words, 20 bytes.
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
    // The size is tested first, so the reads after it stay inside the frame.
    if (f.size() < kEth + kIpHeader || Get16(f, 12) != kIpv4 || (f[kEth] >> 4) != 4) return false;
    *header = static_cast<size_t>(f[kEth] & 0x0F) * 4;
    *total = Get16(f, kEth + 2);
    // Total must not be below header, or callers' subtraction would wrap. The frame may be longer
    // than the packet because of padding: a total of 28 in a 60-byte frame passes, as 14 + 28 =
    // 42.
    return *header >= kIpHeader && *total >= *header && kEth + *total <= f.size();
}

// The ones' complement sum over the pseudo-header and the UDP datagram as
// it stands: 0 for a datagram whose check value is right.
uint16_t UdpSum(uint32_t fromIp, uint32_t toIp, const uint8_t* udp, size_t udpLength) {
    // Each address enters as two 16-bit halves; the sum is then carried on as the starting value
    // for the datagram's own words.
    uint32_t sum = (fromIp >> 16) + (fromIp & 0xFFFF) + (toIp >> 16) + (toIp & 0xFFFF);
    sum += kUdp + static_cast<uint32_t>(udpLength);
    return Checksum(udp, udpLength, sum);
}

uint16_t UdpChecksum(const Bytes& f, size_t ipHeader, size_t udpLength) {
    const uint16_t c = UdpSum(Get32(f, kEth + 12), Get32(f, kEth + 16), f.data() + kEth + ipHeader, udpLength);
    // A value of 0 in the field means that none was computed, so a computed 0 is sent as 0xFFFF,
    // which is equal in ones' complement.
    return c == 0 ? 0xFFFF : c;
}

// A datagram as frames: one when it fits the Ethernet (don't fragment set),
// else fragments of 1480 bytes of payload and the rest.
std::vector<Bytes> Frames(const Mac& to, const Mac& from, uint32_t fromIp, uint32_t toIp, uint8_t protocol,
                          const Bytes& payload, uint16_t id) {
    std::vector<Bytes> out;
    // 1480 bytes of payload still fit, 20 + 1480 being 1500; 1481 make two fragments. The
    // identification stays 0 in the single frame.
    if (kIpHeader + payload.size() <= kMtu) {
        Bytes f = IpFrame(to, from, fromIp, toIp, protocol, payload.size());
        std::copy(payload.begin(), payload.end(), f.begin() + kEth + kIpHeader);
        out.push_back(std::move(f));
        return out;
    }
    // Rounded down to a multiple of 8, because the offset field counts units of 8 bytes.
    constexpr size_t kPiece = (kMtu - kIpHeader) / 8 * 8;
    for (size_t at = 0; at < payload.size(); at += kPiece) {
        const size_t n = std::min(kPiece, payload.size() - at);
        Bytes f = IpFrame(to, from, fromIp, toIp, protocol, n);
        std::copy(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n),
                  f.begin() + kEth + kIpHeader);
        Put16(f, kEth + 4, id);
        const bool more = at + n < payload.size();
        // Replaces the don't-fragment bit set by IpFrame. A payload of 3000 bytes goes out as
        // 1480, 1480 and 40 bytes with offset fields 0, 185 and 370, the last without the
        // more-fragments flag.
        Put16(f, kEth + 6, static_cast<uint16_t>((more ? kMoreFragments : 0) | at / 8));
        // The value from IpFrame covered the old identification and flags, so the field is zeroed
        // and summed again.
        Put16(f, kEth + 10, 0);
        Put16(f, kEth + 10, Checksum(f.data() + kEth, kIpHeader));
        out.push_back(std::move(f));
    }
    return out;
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

// An empty result means that there is nothing to send: the frame was for someone else, was of no
// interest, was dropped or was a fragment of an unfinished datagram. Only the drops are counted.
std::vector<Bytes> IpPeer::Answer(const Bytes& f) {
    std::vector<Bytes> out;
    if (f.size() < kEth) return out;
    const bool toUs = std::memcmp(f.data(), mac_.data(), 6) == 0 || std::memcmp(f.data(), kBroadcast.data(), 6) == 0;
    if (!toUs) return out;
    Mac from;
    std::memcpy(from.data(), f.data() + 6, 6);
    // Takes a request (operation 1) whose target address is this host's; the size test covers the
    // 28 bytes of ARP behind the Ethernet header.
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
    // A broadcast frame gets this far too, so the IP destination must match as well; a mismatch is
    // ignored without being counted.
    if (!IpOf(f, &header, &total) || Get32(f, kEth + 16) != ip_) return out;
    if (Checksum(f.data() + kEth, header) != 0) return Dropped();
    const uint32_t fromIp = Get32(f, kEth + 12);
    const uint8_t protocol = f[kEth + 9];
    const uint16_t fragment = Get16(f, kEth + 6);
    // Cut at the packet's total length, so Ethernet padding does not enter the check values or a
    // fragment's size.
    Bytes datagram(f.begin() + static_cast<long>(kEth + header), f.begin() + static_cast<long>(kEth + total));
    // The first fragment has only the flag, the last only an offset and those between have both.
    if ((fragment & (kMoreFragments | kOffsetMask)) != 0) {
        Bytes whole;
        const int put = Reassemble(fromIp, Get16(f, kEth + 4), protocol, size_t(fragment & kOffsetMask) * 8,
                                   (fragment & kMoreFragments) != 0, datagram, &whole);
        if (put < 0) return Dropped();
        if (put == 0) return out;  // more to come
        datagram.swap(whole);
    }
    const size_t length = datagram.size();
    if (protocol == kIcmp && length >= 8 && datagram[0] == 8) {
        if (Checksum(datagram.data(), length) != 0) return Dropped();
        // Starts as a copy, so the identifier, the sequence number and the data go back unchanged.
        Bytes reply = datagram;
        reply[0] = 0;  // echo reply
        // Zeroed first, because the sum runs over this field too.
        Put16(reply, 2, 0);
        Put16(reply, 2, Checksum(reply.data(), length));
        out = Frames(from, mac_, ip_, fromIp, kIcmp, reply, NextId());
        std::lock_guard<std::mutex> lock(lock_);
        echo_++;
    } else if (protocol == kUdp && length >= 8 && Get16(datagram, 2) == 7) {
        const uint16_t udpLength = Get16(datagram, 4);
        // The UDP length must cover its own 8-byte header and stay within the bytes received; the
        // reply is cut to it.
        if (udpLength < 8 || udpLength > length) return Dropped();
        // A check value of 0: the sender computed none.
        if (Get16(datagram, 6) != 0 && UdpSum(fromIp, ip_, datagram.data(), udpLength) != 0) return Dropped();
        Bytes reply(datagram.begin(), datagram.begin() + udpLength);
        Put16(reply, 0, 7);
        // The asker's source port becomes the destination, and the reply comes from port 7.
        Put16(reply, 2, Get16(datagram, 0));
        Put16(reply, 6, 0);
        const uint16_t c = UdpSum(ip_, fromIp, reply.data(), udpLength);
        Put16(reply, 6, c == 0 ? 0xFFFF : c);
        out = Frames(from, mac_, ip_, fromIp, kUdp, reply, NextId());
        std::lock_guard<std::mutex> lock(lock_);
        udp_++;
    }
    return out;
}

// Counts the drop and returns an empty list, so Answer can leave with it in one statement.
std::vector<Bytes> IpPeer::Dropped() {
    std::lock_guard<std::mutex> lock(lock_);
    dropped_++;
    return {};
}

uint16_t IpPeer::NextId() {
    std::lock_guard<std::mutex> lock(lock_);
    // Wraps after 65535. A reply that fits one frame uses up a number as well, although it does
    // not carry it.
    return ++id_;
}

// Returns -1 when the piece or its datagram is dropped, 0 while more is to come and 1 with the
// datagram in whole. Address, identification and protocol together tell datagrams apart; offset is
// in bytes.
int IpPeer::Reassemble(uint32_t fromIp, uint16_t id, uint8_t protocol, size_t offset, bool more, const Bytes& piece,
                       Bytes* whole) {
    const uint64_t now = platform::clock::NowMicroseconds();
    std::lock_guard<std::mutex> lock(lock_);
    // There is no timer: old datagrams are thrown out when the next fragment arrives. The age runs
    // from the first piece received, and later pieces do not extend it.
    std::erase_if(partial_, [&](const Partial& p) { return now - p.startedUs > kReassemblyMs * 1000ull; });
    auto it = std::find_if(partial_.begin(), partial_.end(), [&](const Partial& p) {
        return p.fromIp == fromIp && p.id == id && p.protocol == protocol;
    });
    const size_t end = offset + piece.size();
    // All but the last hold a multiple of 8 bytes; none reaches past 64 KiB.
    const bool sound = !piece.empty() && (!more || piece.size() % 8 == 0) && kIpHeader + end <= kMaxDatagram;
    if (!sound) {
        // An unsound piece takes the pieces collected so far with it.
        if (it != partial_.end()) partial_.erase(it);
        return -1;
    }
    if (it == partial_.end()) {
        // New entries go to the back, so the front one is the oldest.
        if (partial_.size() >= kMaxReassemblies) partial_.erase(partial_.begin());  // the oldest
        partial_.push_back(Partial{fromIp, id, protocol, now, Bytes(kMaxDatagram - kIpHeader), {}, 0, 0});
        // One flag for each block of 8 bytes, rounded up: 65515 bytes need 8190.
        partial_.back().have.assign((kMaxDatagram - kIpHeader + 7) / 8, false);
        it = partial_.end() - 1;
    }
    Partial& p = *it;
    // Blocks from first up to but not including last: 40 bytes at offset 1480 end at 1520 and
    // cover blocks 185 to 189.
    const size_t first = offset / 8, last = (end + 7) / 8;
    // Once the final piece has fixed the total, no piece may reach beyond it, and another final
    // piece must end at the same place.
    bool overlap = (p.total != 0 && (end > p.total || (!more && end != p.total)));
    for (size_t b = first; b < last && !overlap; b++) overlap = p.have[b];
    if (overlap) {
        partial_.erase(it);  // overlapping or contradicting pieces: the whole datagram goes
        return -1;
    }
    std::copy(piece.begin(), piece.end(), p.data.begin() + static_cast<long>(offset));
    std::fill(p.have.begin() + static_cast<long>(first), p.have.begin() + static_cast<long>(last), true);
    p.got += piece.size();
    // Total stays 0 until the final piece arrives, so that piece need not be the last to come in.
    if (!more) p.total = end;
    if (p.total == 0 || p.got != p.total) return 0;
    // Copied out before the erase, because p refers into the list.
    whole->assign(p.data.begin(), p.data.begin() + static_cast<long>(p.total));
    partial_.erase(it);
    return 1;
}

// The target's hardware address is left at 0, being what the request asks for.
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
    // The payload counts 0, 1, 2 and so on, starting again from 0 after 255.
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
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!payload.empty()) std::memcpy(r.data() + at + 8, payload.data(), payload.size());
    // Comes last: it reads the addresses from the IP header and sums the finished datagram, its
    // own field still 0.
    Put16(r, at + 6, UdpChecksum(r, kIpHeader, udpLength));
    return r;
}

bool IpPeer::ArpReply(const Bytes& f, uint32_t fromIp, Mac* mac) {
    if (f.size() < kEth + 28 || Get16(f, 12) != kArp || Get16(f, kEth + 6) != 2 || Get32(f, kEth + 14) != fromIp)
        return false;
    // Takes the sender's hardware address from the ARP body, not from the Ethernet header; mac is
    // left untouched when the frame does not match.
    std::memcpy(mac->data(), f.data() + kEth + 8, 6);
    return true;
}

bool IpPeer::EchoReply(const Bytes& f, uint32_t fromIp, uint16_t id, uint16_t sequence) {
    size_t header, total;
    if (!IpOf(f, &header, &total) || f[kEth + 9] != kIcmp || Get32(f, kEth + 12) != fromIp) return false;
    const size_t at = kEth + header;
    // The length test comes first and guards the reads after it; the sum covers the ICMP message
    // without any padding.
    return total - header >= 8 && f[at] == 0 && Get16(f, at + 4) == id && Get16(f, at + 6) == sequence &&
           Checksum(f.data() + at, total - header) == 0;
}

bool IpPeer::ReadUdp(const Bytes& f, Datagram* out) {
    size_t header, total;
    if (!IpOf(f, &header, &total) || f[kEth + 9] != kUdp || total - header < 8) return false;
    const size_t at = kEth + header;
    const uint16_t udpLength = Get16(f, at + 4);
    // Guarantees that the payload range below is not negative and ends inside the packet. Until
    // this has passed, nothing is written to out.
    if (udpLength < 8 || udpLength > total - header) return false;
    std::memcpy(out->fromMac.data(), f.data() + 6, 6);
    out->fromIp = Get32(f, kEth + 12);
    out->toIp = Get32(f, kEth + 16);
    out->fromPort = Get16(f, at);
    out->toPort = Get16(f, at + 2);
    // The length includes the 8-byte header, so 12 yields 4 bytes of payload.
    out->payload.assign(f.begin() + static_cast<long>(at + 8), f.begin() + static_cast<long>(at + udpLength));
    return true;
}

uint32_t IpPeer::arpAnswered() const {
    std::lock_guard<std::mutex> lock(lock_);
    return arp_;
}
// Counts requests answered, not frames: a reply sent in several fragments adds one.
uint32_t IpPeer::echoAnswered() const {
    std::lock_guard<std::mutex> lock(lock_);
    return echo_;
}
uint32_t IpPeer::udpAnswered() const {
    std::lock_guard<std::mutex> lock(lock_);
    return udp_;
}
// Includes fragments refused by Reassemble, but not frames addressed to others.
uint32_t IpPeer::dropped() const {
    std::lock_guard<std::mutex> lock(lock_);
    return dropped_;
}

}  // namespace platform::net
