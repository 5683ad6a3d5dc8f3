/*
 * Puts the host's own network stack on the adapter's cable: a TAP in a private network namespace,
 * with a UDP echo thread behind it, while an IpPeer plays the protocol above the miniport. Open
 * comes first, since it makes the descriptor that the cable is attached to; Bind follows once the
 * instance is registered, and the Check methods need both. A received frame goes to Bind's
 * receiver, which lets the peer answer it and then queues it under lock_, where Take looks for it.
 * Close stops the child process and the thread before it closes the descriptors they use.
 */
#include "tap_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <ndis.h>

#include "platform/ndis.h"

// Handed to posix_spawnp in Ping, so that the child gets this process's environment.
extern char** environ;

namespace ethernet_test {

// Both addresses are kept in host byte order and go through htonl wherever a socket structure
// takes them. They share one /24, so the host reaches ours directly over the TAP without a
// gateway.
const uint32_t kHostIp = platform::net::Ipv4("10.77.0.1");
const uint32_t kOurIp = platform::net::Ipv4("10.77.0.2");

// The top six bits of the address's CRC-32, a number from 0 to 63, with address bits fed in least
// significant first. Two addresses with the same number cannot be told apart by a 64-bit hash
// table.
unsigned HashBit(const uint8_t* a) {
    uint32_t c = 0xFFFFFFFF;
    for (int i = 0; i < 6; i++)
        for (int b = 0; b < 8; b++) c = (c << 1) ^ ((((c >> 31) ^ (a[i] >> b)) & 1) != 0 ? 0x04C11DB7u : 0);
    return c >> 26;
}

// Returns why the system refused, for the caller to skip the test, or an empty string. An empty
// string alone does not mean success: a failed assertion in BringUp or StartEcho also ends here,
// so the caller has to look at HasFatalFailure as well.
std::string TapStack::Open() {
    // The new namespace applies to the calling thread and to threads it starts afterwards. The TAP
    // and the sockets must therefore be made after this call, and from this thread or one of
    // those.
    if (unshare(CLONE_NEWNET) != 0) return std::string("no network namespace of its own: ") + std::strerror(errno);
    tap_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tap_ < 0) return std::string("/dev/net/tun refused: ") + std::strerror(errno);
    ifreq ifr{};
    // Without IFF_NO_PI the kernel would put four bytes of packet information before each frame;
    // with it a read or write carries the bare Ethernet frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The structure is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated even when it is cut.
    std::strncpy(ifr.ifr_name, tapName_.c_str(), IFNAMSIZ - 1);
    if (ioctl(tap_, TUNSETIFF, &ifr) != 0) return std::string("TUNSETIFF refused: ") + std::strerror(errno);
    BringUp();
    // A fatal assertion only leaves the function it stands in, so the result of BringUp has to be
    // asked for here. The echo socket binds to the TAP's address and could not do so had that
    // address not been set.
    if (!::testing::Test::HasFatalFailure()) StartEcho();
    return "";
}

// lo and the TAP up, the TAP at 10.77.0.1/24 without IPv6.
void TapStack::BringUp() {
    // Used only as a handle for the interface requests; nothing is sent through it.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    // In a new namespace lo is down as well, so both are brought up. Only the TAP gets an address
    // here.
    for (const std::string& name : {std::string("lo"), tapName_}) {
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (name == tapName_) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(kHostIp);
            ASSERT_EQ(ioctl(s, SIOCSIFADDR, &ifr), 0) << std::strerror(errno);
            // The same structure is used again for the mask: address and mask share one union in
            // ifreq, so the family set above still holds.
            a->sin_addr.s_addr = htonl(0xFFFFFF00u);
            ASSERT_EQ(ioctl(s, SIOCSIFNETMASK, &ifr), 0) << std::strerror(errno);
            const std::string path = "/proc/sys/net/ipv6/conf/" + tapName_ + "/disable_ipv6";
            const int f = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            // Done before the interface comes up, so that the kernel sends no IPv6 discovery
            // frames of its own down the cable. If the path cannot be opened, as on a kernel
            // without IPv6, the step is passed over.
            if (f >= 0) {
                EXPECT_EQ(write(f, "1", 1), 1);
                close(f);
            }
        }
        // The flags share a union with the address, so they can be read only after the address
        // requests are done. IFF_UP is then added to what was read, which keeps the other flags.
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
    }
    close(s);
}

// UDP echo on 10.77.0.1:7, as the host's own service.
void TapStack::StartEcho() {
    echo_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(echo_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7);
    a.sin_addr.s_addr = htonl(kHostIp);
    ASSERT_EQ(bind(echo_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // Close writes a byte into this pipe to wake the thread out of its poll, which has no timeout.
    ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    // Started last, after every assertion, so a joinable thread implies that the socket is bound
    // and the pipe exists. Close relies on this when it writes to the pipe.
    echoThread_ = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{echo_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
            // The stop pipe is looked at before the socket, so the thread ends even while
            // datagrams are waiting.
            if ((fds[1].revents & POLLIN) != 0) return;
            uint8_t b[2048];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(echo_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // An empty datagram gives n = 0 and is echoed too; only an error is passed over.
            if (n >= 0) sendto(echo_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
}

// Each step first looks at whether there is something to undo and then marks it undone, so a
// second call finds nothing left to do.
void TapStack::Close() {
    if (ping_ > 0) {
        kill(ping_, SIGKILL);
        // Collects the killed child, which would otherwise stay behind as a zombie.
        waitpid(ping_, nullptr, 0);
        ping_ = -1;
    }
    if (echoThread_.joinable()) {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        // The join has to come before the descriptors are closed, because the thread polls echo_
        // and the read end of the pipe until it returns.
        echoThread_.join();
    }
    for (int* fd : {&echo_, &stop_[0], &stop_[1], &tap_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// Makes this object the protocol on the adapter: it sets the filter, clears the multicast list and
// then takes the received frames. The receiver keeps a pointer to this object, so the object must
// outlive the indications.
void TapStack::Bind(const std::u16string& instance, const Mac& station) {
    instance_ = instance;
    // Made before the receiver is installed, since the receiver uses the peer on the first frame.
    peer_ = std::make_unique<platform::net::IpPeer>(station, kOurIp);
    // CheckListedGroupOnly compares its filter with kBoundFilter to see whether it has to set one,
    // so the constant must stay equal to what is set here.
    static_assert(kBoundFilter == (NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST));
    ULONG filter = kBoundFilter;
    ULONG read = 0, needed = 0;
    ASSERT_EQ(platform::ndis::Set(instance, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &read, &needed),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(platform::ndis::Set(instance, OID_802_3_MULTICAST_LIST, nullptr, 0, &read, &needed),
              NDIS_STATUS_SUCCESS);
    platform::ndis::SetReceiver(instance, [this](const Frame& f) {
        // Answers go out before the lock is taken, so no send happens while lock_ is held. The
        // frame is queued last: once Take returns it, the peer has already answered or dropped it
        // and its counters include it.
        for (auto& answer : peer_->Answer(f)) platform::ndis::Send(instance_, answer);
        std::lock_guard<std::mutex> lock(lock_);
        frames_.push_back(f);
        changed_.notify_all();
    });
}

// Removes the oldest queued frame that matches and leaves the others in order: from A, B, C a
// match on B leaves A and C for later calls. The queue is searched once before any waiting, so a
// realMs of 0 just looks. The match function runs with lock_ held and must not call Take itself.
bool TapStack::Take(const std::function<bool(const Frame&)>& match, Frame* out, int realMs) {
    std::unique_lock<std::mutex> lock(lock_);
    bool found = false;
    changed_.wait_for(lock, std::chrono::milliseconds(realMs), [&] {
        for (auto it = frames_.begin(); it != frames_.end(); ++it)
            if (match(*it)) {
                if (out != nullptr) *out = *it;
                frames_.erase(it);
                found = true;
                return true;
            }
        return false;
    });
    return found;
}

// Compares the whole UDP payload and neither ports nor addresses, so texts must be unique within a
// test to tell datagrams apart.
bool TapStack::TakeText(const std::string& text, int realMs) {
    return Take(
        [&](const Frame& f) {
            platform::net::IpPeer::Datagram dg;
            return platform::net::IpPeer::ReadUdp(f, &dg) && std::string(dg.payload.begin(), dg.payload.end()) == text;
        },
        nullptr, realMs);
}

// The address is filled in by the matching function itself, which is given mac; on a false return
// the caller must not use it.
bool TapStack::ResolveHost(Mac* mac) {
    platform::ndis::Send(instance_, peer_->ArpRequest(kHostIp));
    return Take([&](const Frame& f) { return platform::net::IpPeer::ArpReply(f, kHostIp, mac); });
}

// The caller owns the socket and closes it. A failure is recorded without stopping the test, so
// callers check the descriptor themselves.
int TapStack::HostSocket() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0) << std::strerror(errno);
    in_addr via{};
    via.s_addr = htonl(kHostIp);
    // The namespace has no default route, so a multicast datagram needs to be told to leave
    // through the TAP's address.
    EXPECT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0) << std::strerror(errno);
    return s;
}

void TapStack::SendText(int socket, const char* ip, uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    EXPECT_EQ(sendto(socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()))
        << std::strerror(errno);
}

// Runs the system's ping and adds its output and error text to text. True means that it exited
// with status 0; a child that was killed, or one that could not be started, gives false.
bool TapStack::Ping(const std::vector<std::string>& args, std::string* text) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies at 1 and 2 stay open in the child, while the pipe's own descriptors close on
    // exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> all = {"ping"};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&ping_, "ping", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the read loop below would never see the end
    // of the output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        ADD_FAILURE() << "ping is not installed";
        return false;
    }
    char b[512];
    // Read to the end before waiting: a child with more output than the pipe holds would block on
    // its write and never exit.
    for (ssize_t n; (n = read(out[0], b, sizeof b)) > 0;) text->append(b, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    const bool waited = waitpid(ping_, &status, 0) == ping_;
    // The process is gone and its number may be given out again, so Close must not find it here
    // and kill it.
    ping_ = -1;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void TapStack::CheckPingBothWays() {
    // The host pings us: it asks for our address, we answer, five echoes come back.
    std::string text;
    EXPECT_TRUE(Ping({"-c", "5", "-i", "0.2", "-W", "5", "10.77.0.2"}, &text)) << text;
    // The leading space matters: without it "100% packet loss" would match as well.
    EXPECT_NE(text.find(" 0% packet loss"), std::string::npos) << text;
    EXPECT_GE(peer_->echoAnswered(), 5u);
    EXPECT_GE(peer_->arpAnswered(), 1u);

    // We ping the host.
    Mac host;
    ASSERT_TRUE(ResolveHost(&host));
    // Each reply is awaited before the next request, and the sequence number ties it to its own
    // request.
    for (uint16_t seq = 1; seq <= 3; seq++) {
        platform::ndis::Send(instance_, peer_->EchoRequest(host, kHostIp, 0x4242, seq, 56));
        EXPECT_TRUE(Take([&](const Frame& f) { return platform::net::IpPeer::EchoReply(f, kHostIp, 0x4242, seq); }))
            << "echo " << seq;
    }
}

void TapStack::CheckFragmentedPing() {
    std::string text;
    // 1473 data bytes and the 8-byte ICMP header make 1481, one more than the 1480 that fit behind
    // an IP header in a 1500-byte packet. Each ping therefore travels as two fragments.
    EXPECT_TRUE(Ping({"-c", "3", "-i", "0.2", "-W", "5", "-s", "1473", "10.77.0.2"}, &text)) << text;
    EXPECT_NE(text.find("3 received"), std::string::npos) << text;
    EXPECT_NE(text.find(" 0% packet loss"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong data"), std::string::npos) << text;
    EXPECT_EQ(text.find("DUP!"), std::string::npos) << text;
    // An exact count, so nothing else may ping the peer earlier in the same test. Six fragments
    // arrive for the three requests.
    EXPECT_EQ(peer_->echoAnswered(), 3u) << "one answer per datagram, none per fragment";
    EXPECT_EQ(peer_->dropped(), 0u);
}

// For each case sends a frame with one bit changed and then a sound one. Order does the proof:
// once the sound frame's answer is on the cable, an answer to the corrupt one would have been seen
// before it.
void TapStack::CheckCorruptFramesGetNoAnswer() {
    Mac host;
    ASSERT_TRUE(ResolveHost(&host));
    // A packet socket on the TAP: what it sends the host's stack transmits
    // as it stands; what it reads came in on the cable.
    const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(s, 0) << std::strerror(errno);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, tapName_.c_str(), IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(s, SIOCGIFINDEX, &ifr), 0) << std::strerror(errno);
    // Binding to the TAP's index keeps frames of lo out of this socket, which otherwise hears
    // every interface of the namespace.
    at.sll_ifindex = ifr.ifr_ifindex;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    // Builds frames as if the host had sent them, with its address as the source.
    const platform::net::IpPeer sender(host, kHostIp);
    const Mac us = peer_->mac();
    struct Case {
        const char* name;
        bool udp;
        // Counted from the start of the frame: 14 bytes of Ethernet header, 20 of IP, then 8 of
        // ICMP or UDP. So 14 + 20 + 6 = 40 is the UDP checksum, and 14 + 20 + 8 + 3 = 45 is the
        // fourth byte of UDP data.
        size_t flipped;  // the byte changed on the way
    };
    const Case cases[] = {
        {"IpHeaderChecksum", false, 14 + 10},
        {"IcmpChecksum", false, 14 + 20 + 2},
        {"IcmpData", false, 14 + 20 + 8 + 5},
        {"UdpChecksum", true, 14 + 20 + 6},
        {"UdpData", true, 14 + 20 + 8 + 3},
    };
    uint16_t seq = 0;
    for (const Case& c : cases) {
        // The corrupt echo carries 1 to 5 and the sound one 101 to 105, so a reply shows which
        // request it belongs to. The UDP cases are told apart by their text.
        seq++;
        const std::string badText = std::string("bad-") + c.name, goodText = std::string("good-") + c.name;
        auto build = [&](uint16_t n, const std::string& text) {
            return c.udp ? sender.Udp(us, kOurIp, 40001, 7, platform::net::Bytes(text.begin(), text.end()))
                         : sender.EchoRequest(us, kOurIp, 0x5151, n, 56);
        };
        Frame bad = build(seq, badText);
        // Changed after the frame is built, so the checksum no longer agrees with the contents.
        bad[c.flipped] ^= 0x10;
        const Frame good = build(static_cast<uint16_t>(seq + 100), goodText);
        // Read before sending, so the checks below see only what this pair of frames adds.
        const uint32_t dropped = peer_->dropped(), echoes = peer_->echoAnswered(), udp = peer_->udpAnswered();
        ASSERT_EQ(send(s, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size())) << std::strerror(errno);
        ASSERT_EQ(send(s, good.data(), good.size(), 0), static_cast<ssize_t>(good.size())) << std::strerror(errno);
        // Both came through the adapter in order: the corrupt one first.
        ASSERT_TRUE(Take([&](const Frame& f) { return f.size() >= bad.size() && std::equal(bad.begin(), bad.end(), f.begin()); }))
            << c.name << ": the corrupt frame did not reach the protocol";
        // The received frame may be longer than the one sent; only the bytes that were sent are
        // compared.
        ASSERT_TRUE(Take([&](const Frame& f) { return f.size() >= good.size() && std::equal(good.begin(), good.end(), f.begin()); }))
            << c.name;
        EXPECT_EQ(peer_->dropped(), dropped + 1) << c.name;
        // The two counters are added up so that one check serves both kinds of case: exactly one
        // answer for the pair, whether echo or UDP.
        EXPECT_EQ(peer_->echoAnswered() + peer_->udpAnswered(), echoes + udp + 1) << c.name;
        // On the cable: the good one's answer, and none before it.
        bool answered = false;
        while (!answered) {
            pollfd p{s, POLLIN, 0};
            // Five seconds for each wait, not for the whole loop. Silence ends the loop with
            // answered still false, which the check after it reports.
            if (poll(&p, 1, 5000) <= 0) break;
            uint8_t b[2048];
            sockaddr_ll from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // The socket also hears what the host itself transmits; only frames that came in from
            // the adapter's side can be answers.
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            const Frame f(b, b + n);
            platform::net::IpPeer::Datagram dg;
            const bool isUdp = platform::net::IpPeer::ReadUdp(f, &dg) && dg.fromIp == kOurIp;
            const std::string text = isUdp ? std::string(dg.payload.begin(), dg.payload.end()) : "";
            EXPECT_FALSE(platform::net::IpPeer::EchoReply(f, kOurIp, 0x5151, seq)) << c.name << ": answered";
            EXPECT_NE(text, badText) << c.name << ": answered";
            answered = c.udp ? text == goodText
                             : platform::net::IpPeer::EchoReply(f, kOurIp, 0x5151, static_cast<uint16_t>(seq + 100));
        }
        EXPECT_TRUE(answered) << c.name << ": the sound frame got no answer";
    }
    close(s);
}

// Sends one datagram for each frame length to the echo service and waits for it before the next,
// so a failure names its exact length.
void TapStack::CheckUdpEchoOfEveryFrameSize() {
    Mac host;
    ASSERT_TRUE(ResolveHost(&host));
    constexpr size_t kHeaders = 14 + 20 + 8;
    size_t mismatches = 0;
    for (size_t frame = platform::net::kMinFrame; frame <= platform::net::kMaxFrame; frame++) {
        platform::net::Bytes payload(frame - kHeaders);
        // Contents depend on both length and position, so a shifted or stale payload shows: a
        // 60-byte frame starts with 68, 75, 82, since 60 * 31 is 1860 and 1860 modulo 256 is 68.
        for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(frame * 31 + i * 7);
        const Frame sent = peer_->Udp(host, kHostIp, 40000, 7, payload);
        ASSERT_EQ(sent.size(), frame);
        platform::ndis::Send(instance_, sent);
        Frame got;
        const bool back = Take(
            [&](const Frame& f) {
                platform::net::IpPeer::Datagram dg;
                // The echo comes back with the ports exchanged, from 7 to 40000.
                return platform::net::IpPeer::ReadUdp(f, &dg) && dg.fromPort == 7 && dg.toPort == 40000 &&
                       dg.payload.size() == payload.size() && dg.payload == payload;
            },
            &got);
        if (!back || got.size() != frame) {
            ADD_FAILURE() << "a frame of " << frame << " bytes did not come back whole";
            // A lost frame costs the full wait in Take, so the loop gives up at the sixth failure.
            if (++mismatches > 5) break;
        }
    }
    ULONG v = 0, written = 0, needed = 0;
    EXPECT_EQ(platform::ndis::Query(instance_, OID_GEN_XMIT_OK, &v, 4, &written, &needed), NDIS_STATUS_SUCCESS);
    // One send for each length from 60 to 1514 makes 1455. The address request counts too, so this
    // is a lower bound.
    EXPECT_GE(v, 1455u);
}

// Expects the given filter to admit multicast through the hash table alone; a filter that lets in
// every group would deliver the unlisted one and fail. The adapter is left promiscuous at the end.
void TapStack::CheckListedGroupOnly(ULONG filter) {
    // Two groups whose hash bits differ.
    const uint8_t listed[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};  // 239.1.2.3
    const char* listedIp = "239.1.2.3";
    const char* otherIp = "239.9.9.9";
    const uint8_t other[6] = {0x01, 0x00, 0x5E, 0x09, 0x09, 0x09};
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A hash table passes any address whose bit is set. If the unlisted group shared its bit with
    // the listed one, or with the broadcast address, which a driver may hash in as well, it would
    // rightly be received and the test would prove nothing.
    ASSERT_NE(HashBit(listed), HashBit(other));
    ASSERT_NE(HashBit(other), HashBit(broadcast));
    ULONG read = 0, needed = 0;
    if (filter != kBoundFilter) {
        ASSERT_EQ(platform::ndis::Set(instance_, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &read, &needed),
                  NDIS_STATUS_SUCCESS);
    }
    ASSERT_EQ(platform::ndis::Set(instance_, OID_802_3_MULTICAST_LIST, listed, 6, &read, &needed),
              NDIS_STATUS_SUCCESS);

    const int s = HostSocket();
    ASSERT_GE(s, 0);
    SendText(s, listedIp, 5000, "listed-1");
    EXPECT_TRUE(TakeText("listed-1"));
    SendText(s, otherIp, 5000, "other-1");
    SendText(s, listedIp, 5000, "listed-2");  // behind it on the cable: when this one is here, the other was dropped
    EXPECT_TRUE(TakeText("listed-2"));
    EXPECT_FALSE(TakeText("other-1", 0));
    // The same unlisted group now has to arrive, which shows that its earlier absence came from
    // the filter and not from the route.
    ULONG promiscuous = NDIS_PACKET_TYPE_PROMISCUOUS;
    ASSERT_EQ(platform::ndis::Set(instance_, OID_GEN_CURRENT_PACKET_FILTER, &promiscuous, 4, &read, &needed),
              NDIS_STATUS_SUCCESS);
    SendText(s, otherIp, 5000, "other-2");
    EXPECT_TRUE(TakeText("other-2"));
    close(s);
}

}  // namespace ethernet_test
