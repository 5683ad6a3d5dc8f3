// The test host of the Ethernet tests: what a host's stack drops it drops
// (bad check values), fragments are put together or dropped, and answers
// past the Ethernet's size come back in fragments that make the datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/ip_peer.h"
#include "platform/platform.h"

namespace {

using platform::net::Bytes;
using platform::net::IpPeer;
using platform::net::Mac;

constexpr size_t kEth = 14, kIp = 20;
const Mac kHostMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const uint32_t kHostIp = platform::net::Ipv4("10.77.0.1");
const uint32_t kPeerIp = platform::net::Ipv4("10.77.0.2");

uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
uint16_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A whole datagram's frame cut into fragments of `piece` payload bytes (a
// multiple of 8), as a sending host cuts it.
std::vector<Bytes> Fragment(const Bytes& frame, size_t piece, uint16_t id) {
    const Bytes payload(frame.begin() + kEth + kIp, frame.end());
    std::vector<Bytes> out;
    for (size_t at = 0; at < payload.size(); at += piece) {
        const size_t n = std::min(piece, payload.size() - at);
        Bytes f(frame.begin(), frame.begin() + kEth + kIp);
        f.insert(f.end(), payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
        Put16(f, kEth + 2, static_cast<uint16_t>(kIp + n));
        Put16(f, kEth + 4, id);
        Put16(f, kEth + 6, static_cast<uint16_t>((at + n < payload.size() ? 0x2000 : 0) | at / 8));
        Put16(f, kEth + 10, 0);
        Put16(f, kEth + 10, Sum(f.data() + kEth, kIp));
        out.push_back(std::move(f));
    }
    return out;
}

// The datagram the answer's frames make (each a sound Ethernet frame with a
// sound header); empty when they make none.
Bytes Whole(const std::vector<Bytes>& frames, uint8_t* protocol) {
    std::map<size_t, Bytes> pieces;
    size_t total = 0;
    for (const Bytes& f : frames) {
        EXPECT_LE(f.size(), 1514u);
        if (f.size() < kEth + kIp || Sum(f.data() + kEth, kIp) != 0) return {};
        const uint16_t flags = Get16(f, kEth + 6);
        const size_t offset = size_t(flags & 0x1FFF) * 8, n = Get16(f, kEth + 2) - kIp;
        pieces[offset] = Bytes(f.begin() + kEth + kIp, f.begin() + static_cast<long>(kEth + kIp + n));
        if ((flags & 0x2000) == 0) total = offset + n;
        *protocol = f[kEth + 9];
    }
    Bytes whole;
    for (const auto& [offset, bytes] : pieces) {
        if (offset != whole.size()) return {};
        whole.insert(whole.end(), bytes.begin(), bytes.end());
    }
    return whole.size() == total ? whole : Bytes{};
}

class IpPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
    }
    void TearDown() override {
        platform::Reset();
        platform::clock::UseRealTime();
    }
    Bytes Echo(uint16_t seq, size_t payload) const { return host_.EchoRequest(kPeerMac, kPeerIp, 0x77, seq, payload); }
    Bytes UdpTo7(size_t payload) const {
        Bytes data(payload);
        for (size_t i = 0; i < payload; i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
        return host_.Udp(kPeerMac, kPeerIp, 40000, 7, data);
    }

    IpPeer host_{kHostMac, kHostIp};
    IpPeer peer_{kPeerMac, kPeerIp};
};

// One bit wrong anywhere a check value covers, and the datagram is dropped.
TEST_F(IpPeerTest, ACorruptDatagramIsDroppedASoundOneAnswered) {
    struct Case {
        const char* name;
        bool udp;
        size_t at;       // the byte flipped (0: none)
        bool answered;
    };
    const Case cases[] = {
        {"SoundEcho", false, 0, true},
        {"IpHeaderChecksum", false, kEth + 10, false},
        {"IpTimeToLive", false, kEth + 8, false},
        {"IcmpChecksum", false, kEth + kIp + 2, false},
        {"IcmpPayload", false, kEth + kIp + 30, false},
        {"SoundUdp", true, 0, true},
        {"UdpChecksum", true, kEth + kIp + 6, false},
        {"UdpPayload", true, kEth + kIp + 40, false},
        {"UdpSourceAddress", true, kEth + 12, false},  // the header's checksum sees it first
    };
    for (const Case& c : cases) {
        Bytes f = c.udp ? UdpTo7(100) : Echo(1, 100);
        if (c.at != 0) f[c.at] ^= 0x10;
        const uint32_t dropped = peer_.dropped();
        const std::vector<Bytes> answer = peer_.Answer(f);
        if (c.answered) {
            ASSERT_EQ(answer.size(), 1u) << c.name;
            IpPeer::Datagram dg;
            EXPECT_TRUE(c.udp ? IpPeer::ReadUdp(answer[0], &dg) : IpPeer::EchoReply(answer[0], kPeerIp, 0x77, 1))
                << c.name;
            EXPECT_EQ(peer_.dropped(), dropped) << c.name;
        } else {
            EXPECT_TRUE(answer.empty()) << c.name;
            EXPECT_EQ(peer_.dropped(), dropped + 1) << c.name;
        }
    }
    // A UDP datagram without a check value (0) is taken, as a host takes it.
    Bytes none = UdpTo7(20);
    Put16(none, kEth + kIp + 6, 0);
    EXPECT_EQ(peer_.Answer(none).size(), 1u);
}

// The ping of `ping -s 1473`: two fragments, in either order; the answer
// of 1501 bytes comes back in fragments that make the echo reply.
TEST_F(IpPeerTest, AFragmentedPingIsPutTogetherAndAnsweredInFragments) {
    for (const bool reversed : {false, true}) {
        const Bytes request = Echo(9, 1473);
        std::vector<Bytes> pieces = Fragment(request, 1480, reversed ? 0x1234 : 0x1235);
        ASSERT_EQ(pieces.size(), 2u);
        if (reversed) std::reverse(pieces.begin(), pieces.end());
        EXPECT_TRUE(peer_.Answer(pieces[0]).empty()) << "nothing before the datagram is whole";
        const std::vector<Bytes> answer = peer_.Answer(pieces[1]);
        ASSERT_EQ(answer.size(), 2u);
        uint8_t protocol = 0;
        const Bytes reply = Whole(answer, &protocol);
        ASSERT_EQ(reply.size(), 8u + 1473u);
        EXPECT_EQ(protocol, 1);
        EXPECT_EQ(reply[0], 0) << "an echo reply";
        EXPECT_EQ(Sum(reply.data(), reply.size()), 0) << "its checksum over the whole message";
        EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), request.begin() + kEth + kIp + 4));
        EXPECT_EQ(peer_.echoAnswered(), reversed ? 2u : 1u);
    }
    EXPECT_EQ(peer_.dropped(), 0u);
}

TEST_F(IpPeerTest, ALargeUdpEchoComesBackInFragments) {
    const Bytes sent = UdpTo7(4000);
    const std::vector<Bytes> answer = peer_.Answer(sent);  // one frame of 4042 bytes: the host took it whole
    ASSERT_EQ(answer.size(), 3u);
    uint8_t protocol = 0;
    const Bytes reply = Whole(answer, &protocol);
    ASSERT_EQ(reply.size(), 8u + 4000u);
    EXPECT_EQ(protocol, 17);
    EXPECT_TRUE(std::equal(reply.begin() + 8, reply.end(), sent.begin() + kEth + kIp + 8));
    uint32_t pseudo = (kPeerIp >> 16) + (kPeerIp & 0xFFFF) + (kHostIp >> 16) + (kHostIp & 0xFFFF) + 17 + 4008;
    EXPECT_EQ(Sum(reply.data(), reply.size(), pseudo), 0) << "the UDP check value over the whole datagram";
}

// Fragments a host drops: each case sends its pieces, and nothing answers.
TEST_F(IpPeerTest, FragmentsThatDoNotMakeADatagramGetNoAnswer) {
    struct Case {
        const char* name;
        std::vector<int> order;  // indexes into the pieces; -1: 31 s pass
        uint32_t dropped;
    };
    const Case cases[] = {
        {"OnlyTheFirst", {0}, 0},
        {"OnlyTheLast", {2}, 0},
        {"TheFirstTwice", {0, 0, 1, 2}, 1},
        {"TooLate", {0, 1, -1, 2}, 0},
    };
    uint16_t id = 100;
    for (const Case& c : cases) {
        const std::vector<Bytes> pieces = Fragment(Echo(3, 2000), 800, ++id);
        ASSERT_EQ(pieces.size(), 3u);
        const uint32_t dropped = peer_.dropped();
        for (int i : c.order) {
            if (i < 0) {
                platform::clock::Advance(31'000'000);
                continue;
            }
            EXPECT_TRUE(peer_.Answer(pieces[static_cast<size_t>(i)]).empty()) << c.name;
        }
        EXPECT_EQ(peer_.dropped() - dropped, c.dropped) << c.name;
    }
    EXPECT_EQ(peer_.echoAnswered(), 0u);

    // Pieces past 64 KiB, or not a multiple of 8 before the last.
    Bytes far = Fragment(Echo(4, 100), 1480, 7)[0];
    Put16(far, kEth + 6, 0x1FFF);  // offset 65528: 108 bytes end past 65535
    Put16(far, kEth + 10, 0);
    Put16(far, kEth + 10, Sum(far.data() + kEth, kIp));
    EXPECT_TRUE(peer_.Answer(far).empty());
    Bytes odd = Fragment(Echo(5, 100), 60, 8)[0];  // 60 bytes with more to come
    EXPECT_TRUE(peer_.Answer(odd).empty());
    EXPECT_EQ(peer_.dropped(), 3u);
}

// At most four datagrams are put together at a time: a fifth drops the oldest.
TEST_F(IpPeerTest, TheReassembliesAreBounded) {
    std::vector<std::vector<Bytes>> datagrams;
    for (uint16_t id = 1; id <= IpPeer::kMaxReassemblies + 1; id++) {
        datagrams.push_back(Fragment(Echo(id, 1000), 504, id));
        EXPECT_TRUE(peer_.Answer(datagrams.back()[0]).empty());
    }
    // The newest first, so that none of them pushes out another.
    for (size_t i = datagrams.size(); i-- > 0;) {
        const auto& d = datagrams[i];
        std::vector<Bytes> answer;
        for (size_t k = 1; k < d.size(); k++) answer = peer_.Answer(d[k]);
        EXPECT_EQ(answer.empty(), i == 0) << "datagram " << i;
    }
}

}  // namespace
