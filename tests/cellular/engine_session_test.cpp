// Whole sessions against the module peer: the version exchange, channels,
// parameters, modem status, power saving, close-down, data and flow control.
#include <gtest/gtest.h>

#include "mux_link.h"

namespace mux_test {
namespace {

// Runs sessions between the engine and a simulated module and checks both ends: the engine's state
// and callbacks on one side, the peer's log and received data on the other. Peer settings go in
// through Knobs before the Link is built. A peer call only queues frames, Pump carries them
// across, and TakeWrites empties the list so that later checks see new frames only. Pattern gives
// the same octets for the same arguments, so expected data is rebuilt rather than stored, and its
// values vary with position to reveal lost or reordered pieces.
Bytes Pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(seed) * 31) ^ (i >> 8));
    return b;
}

// In each case listed, the version used is the lower of the other two: 3 against 5 gives 3, and 4
// against 1 gives 1.
struct VersionCase {
    int requested, module, used;
};

class MuxVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(MuxVersions, OpenExchangeAndClose) {
    const VersionCase c = GetParam();
    module_peer::Knobs knobs;
    knobs.version = c.module;
    Link l(knobs);
    l.Start(static_cast<DWORD>(c.requested));
    EXPECT_EQ(l.startResults, 1);
    EXPECT_EQ(l.engine->protocolVersion, c.used);
    EXPECT_EQ(l.peer.usedVersion, c.used);
    const std::string line = "Chanplex: Protocol-Version: Requested: " + std::to_string(c.requested) +
                             ", Supported: " + std::to_string(c.module) + ", Used: " + std::to_string(c.used) + "\r\n";
    EXPECT_EQ(l.CountLines(line), c.used >= 3 ? 1 : 0) << line;
    // Counts by the bare phrase as well, so a second line with other numbers, or any such line in
    // a version 1 session, is caught.
    EXPECT_EQ(l.CountLines("Protocol-Version"), c.used >= 3 ? 1 : 0);
    for (DWORD d = 1; d <= 7; ++d) {
        ASSERT_EQ(l.Open(d), MUX_OK);
        EXPECT_EQ(l.ch[d].opened, 1) << d;
        EXPECT_EQ(MuxChannelIsConnected(l.engine, d), MUX_OK) << d;
        EXPECT_TRUE(l.peer.open[d]);
    }
    // Data both ways on every DLCI, octet for octet.
    for (int round = 0; round < 3; ++round) {
        for (DWORD d = 1; d <= 7; ++d) {
            l.Write(d, Pattern(300 + d * 10, static_cast<int>(d) + round));
            l.peer.Write(static_cast<int>(d), Pattern(250 + d * 13, static_cast<int>(d) * 3 + round));
            l.Pump();
        }
        for (int t = 0; t < 4; ++t) l.Tick();
    }
    for (DWORD d = 1; d <= 7; ++d) {
        Bytes sent, got;
        for (int round = 0; round < 3; ++round) {
            // The arguments must stay the same as in the sending loop above. The rounds are joined
            // in order, so the comparison also covers the sequence across writes.
            const Bytes a = Pattern(300 + d * 10, static_cast<int>(d) + round);
            const Bytes b = Pattern(250 + d * 13, static_cast<int>(d) * 3 + round);
            sent.insert(sent.end(), a.begin(), a.end());
            got.insert(got.end(), b.begin(), b.end());
        }
        EXPECT_EQ(l.peer.received[static_cast<int>(d)], sent) << d;
        EXPECT_EQ(l.ch[d].delivered, got) << d;
    }
    for (DWORD d = 1; d <= 7; ++d) {
        ASSERT_EQ(MuxChannelClose(l.engine, d), MUX_OK);
        l.Pump();
        EXPECT_EQ(l.ch[d].closed, 1) << d;
        EXPECT_EQ(MuxChannelIsConnected(l.engine, d), MUX_NOT_CONNECTED);
        EXPECT_FALSE(l.peer.open[d]);
    }
    // Checked last, so the audit and both error counts cover the opening, the data and the closing
    // together.
    EXPECT_EQ(Audit(l.engine), "");
    EXPECT_EQ(l.peer.badFrames, 0);
    EXPECT_EQ(l.engine->frameErrors, 0u);
}

INSTANTIATE_TEST_SUITE_P(RequestedAndModule, MuxVersions,
                         ::testing::Values(VersionCase{3, 1, 1}, VersionCase{3, 3, 3}, VersionCase{3, 4, 3},
                                           VersionCase{3, 5, 3}, VersionCase{4, 1, 1}, VersionCase{4, 3, 3},
                                           VersionCase{4, 4, 4}, VersionCase{4, 5, 4}));

// The answered n1 is held between 98 and 244: 90 becomes 98, 200 stays and 300 becomes 244. A k of
// 5 or 7 is taken as answered, while 0 and 9 leave the 3 that was passed to Start.
struct PnCase {
    int requested, n1, k, wantN1, wantK;
};

class MuxParameters : public ::testing::TestWithParam<PnCase> {};

TEST_P(MuxParameters, ModuleAnswerAdjustsTheChannel) {
    const PnCase c = GetParam();
    module_peer::Knobs knobs;
    knobs.pnN1 = c.n1;
    knobs.pnK = c.k;
    Link l(knobs);
    l.Start(static_cast<DWORD>(c.requested), 8, 3);
    l.Open(2);
    EXPECT_EQ(l.engine->channels[2].n1, c.wantN1);
    EXPECT_EQ(l.engine->channels[2].window, c.wantK);
    // An N1 above 98 brings a second queue size request, for 504 both ways whether N1 ends at 200
    // or 244. At 98 there is just the first request.
    const bool raised = c.wantN1 > 98;
    EXPECT_EQ(l.queueSizes.size(), raised ? 2u : 1u);
    if (raised) {
        EXPECT_EQ(l.queueSizes.back(), std::make_pair(DWORD{504}, DWORD{504}));
    }
    // Data still flows in frames of the agreed size.
    l.peer.n1[2] = c.wantN1;
    // At N1 98 this needs eleven frames, ten full and one of 20 octets; at 244 it needs five.
    l.Write(2, Pattern(1000, 1));
    l.peer.Write(2, Pattern(900, 2));
    l.Pump();
    for (int t = 0; t < 3; ++t) l.Tick();
    EXPECT_EQ(l.peer.received[2], Pattern(1000, 1));
    EXPECT_EQ(l.ch[2].delivered, Pattern(900, 2));
    EXPECT_EQ(l.CountLines("Length ERROR"), 0);
}

INSTANTIATE_TEST_SUITE_P(N1AndK, MuxParameters,
                         ::testing::Values(PnCase{3, 90, 9, 98, 3}, PnCase{3, 200, 5, 200, 5}, PnCase{3, 300, 0, 244, 3},
                                           PnCase{4, 90, 9, 98, 3}, PnCase{4, 200, 5, 200, 5},
                                           PnCase{4, 300, 7, 244, 7}));

class MuxControl : public ::testing::TestWithParam<int> {};

TEST_P(MuxControl, ModemStatusBothWays) {
    Link l;
    l.Start(static_cast<DWORD>(GetParam()));
    l.Open(1);
    l.Open(2);
    l.TakeWrites();
    l.peer.SendMsc(1, 0x8D);
    l.Pump();
    ASSERT_FALSE(l.ch[1].signals.empty());
    const DWORD s = l.ch[1].signals.back();
    // 0x8D has the RTC (0x04), RTR (0x08) and DV (0x80) bits set besides the extension bit. The
    // mask includes IC, so the test also proves that IC stays clear.
    EXPECT_EQ(s & (MUX_SIG_PEER_RTC | MUX_SIG_PEER_RTR | MUX_SIG_PEER_DV | MUX_SIG_PEER_IC),
              DWORD{MUX_SIG_PEER_RTC | MUX_SIG_PEER_RTR | MUX_SIG_PEER_DV});
    bool answered = false;
    for (const Bytes& f : FramesOf(l.TakeWrites(), 0)) {
        // The type octet E1 is the command's E3 with the command bit 0x02 cleared, which makes it
        // the response. It returns the address 07 and the signals 8D unchanged.
        if (Hex(f).find("EF 09 E1 05 07 8D") != std::string::npos) answered = true;
    }
    EXPECT_TRUE(answered);
    // The host's lines to the module: DTR off, RTS on.
    EXPECT_EQ(MuxSetV24Signals(l.engine, 2, MUX_SIG_RTS), MUX_OK);
    l.Pump();
    // 0x09 is RTR (0x08) with the extension bit. RTC (0x04) is missing because DTR was not passed.
    EXPECT_EQ(l.peer.hostSignals[2], 0x09);
    EXPECT_EQ(MuxChannelSendEscape(l.engine, 2), MUX_OK);
    l.Pump();
    EXPECT_EQ(l.peer.log[2].back(), "MSC break");
}

TEST_P(MuxControl, PowerSavingStopsSending) {
    Link l;
    l.Start(static_cast<DWORD>(GetParam()));
    l.Open(1);
    l.peer.SendPsc(-1);
    l.Pump();
    EXPECT_EQ(l.peer.log[0].back(), "PSC response");
    // Answering the module's power saving command leaves linkState at 0; the host's own accepted
    // request is what takes it to 3.
    EXPECT_EQ(l.engine->linkState, 0u);
    EXPECT_EQ(MuxSendPowerSaving(l.engine, 10), MUX_BAD_VALUE);
    EXPECT_EQ(MuxSendPowerSaving(l.engine, 5), MUX_OK);
    l.Pump();
    EXPECT_EQ(l.engine->linkState, 3u);
    bool sawPsc = false;
    for (const std::string& e : l.peer.log[0]) sawPsc |= e == "PSC 5";
    EXPECT_TRUE(sawPsc);
    // Removes the power saving frame, which would otherwise make the empty check below fail.
    l.TakeWrites();
    l.Write(1, Pattern(100, 1));
    EXPECT_TRUE(l.TakeWrites().empty());
}

TEST_P(MuxControl, CloseDownFromTheHost) {
    Link l;
    l.Start(static_cast<DWORD>(GetParam()));
    l.Open(5);
    MuxEngineCloseDown(l.engine);
    l.Pump();
    EXPECT_EQ(l.closeDowns, 1);
    EXPECT_EQ(l.peer.log[0].back(), "CLD");
    // The loop starts at 0, so the control channel must be down as well as the data channels.
    for (DWORD d = 0; d < l.engine->channelCount; ++d) EXPECT_EQ(l.engine->channels[d].state, 0u);
}

TEST_P(MuxControl, CloseDownFromTheModule) {
    Link l;
    l.Start(static_cast<DWORD>(GetParam()));
    l.Open(5);
    l.peer.SendCloseDown();
    l.Pump();
    EXPECT_EQ(l.closeDowns, 1);
    EXPECT_EQ(l.peer.log[0].back(), "CLD response");
    for (DWORD d = 0; d < l.engine->channelCount; ++d) EXPECT_EQ(l.engine->channels[d].state, 0u);
    // A new start brings the multiplexer back.
    MuxEngineStart(l.engine);
    l.Pump();
    EXPECT_EQ(l.startResults, 2);
}

TEST_P(MuxControl, ModuleOpensAndClosesChannels) {
    Link l;
    l.Start(static_cast<DWORD>(GetParam()));
    l.TakeWrites();
    l.peer.OpenChannel(3);
    l.Pump();
    EXPECT_EQ(l.engine->channels[3].state, DWORD{MUX_STATE_CONNECTED});
    // The whole log is compared: the engine first accepts the channel with UA, then sends its
    // modem status unasked, and nothing else.
    EXPECT_EQ(l.peer.log[3], (std::vector<std::string>{"UA", "MSC"}));
    l.peer.CloseChannel(3);
    l.Pump();
    EXPECT_EQ(l.engine->channels[3].state, DWORD{MUX_STATE_DISCONNECTED});
}

INSTANTIATE_TEST_SUITE_P(Versions, MuxControl, ::testing::Values(3, 4));

TEST(MuxScheduling, QueuedDataGoesInN1FramesRoundRobin) {
    module_peer::Knobs knobs;
    knobs.pnN1 = 98;
    Link l(knobs);
    l.Start(3);
    l.Open(1);
    l.Open(2);
    l.TakeWrites();
    const Bytes a = Pattern(3000, 1), b = Pattern(3000, 2);
    size_t atA = 0, atB = 0;
    std::vector<int> order;
    std::vector<size_t> sizes;
    // A write may take only part of what is offered, so each pass continues from the count
    // accepted so far. The Pump inside the loop drains the rings; without it, writes would come to
    // accept nothing and the loop would not end.
    while (atA < a.size() || atB < b.size()) {
        atA += MuxChannelWrite(l.engine, 1, a.data() + atA, static_cast<DWORD>(a.size() - atA));
        atB += MuxChannelWrite(l.engine, 2, b.data() + atB, static_cast<DWORD>(b.size() - atB));
        l.Pump();
        for (const Bytes& w : l.TakeWrites()) {
            // Keeps UIH frames on data channels. The address holds the DLCI above its two low
            // bits, so 0x07 is channel 1 and 0x0B is channel 2, and DLCI 0 drops out.
            if (w.size() > 2 && w[2] == 0xEF && (w[1] >> 2) != 0) {
                order.push_back(w[1] >> 2);
                // One length octet is enough here because N1 is 98: 0xC5 >> 1 gives 98.
                sizes.push_back(w[3] >> 1);
            }
        }
    }
    EXPECT_EQ(l.peer.received[1], a);
    EXPECT_EQ(l.peer.received[2], b);
    // While both hold data they alternate, each frame N1 long but the last of a batch.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        // A short frame ends a batch, and the same channel may then go again, so only neighbouring
        // full frames have to alternate.
        if (sizes[i] == 98 && sizes[i + 1] == 98) {
            EXPECT_NE(order[i], order[i + 1]) << i;
        }
    }
    size_t full = 0;
    for (size_t s : sizes) full += s == 98;
    // Each channel can fill at most 30 frames from 3000 octets, so 54 of 60 are required. This
    // keeps the alternation check from passing on short frames alone.
    EXPECT_GE(full, 2 * (3000 / 98) - 6);
}

TEST(MuxFlowControl, ReceiveStopsAtHalfAndResumesAtAnEighth) {
    Link l;
    l.Start(3);
    l.Open(1);
    // The receiver takes nothing, so each arriving octet stays in the ring and rxFill can be set
    // exactly.
    l.ch[1].takeLimit = 0;
    l.peer.n1[1] = 98;
    l.peer.Write(1, Pattern(2047, 1));
    l.Pump();
    EXPECT_EQ(l.engine->channels[1].rxFill, 2047);
    EXPECT_EQ(l.engine->channels[1].flags & MUX_FLAG_LOCAL_FC, 0);
    // One octet more brings the fill to 2048, the first value at which the engine asks the module
    // to stop.
    l.peer.Write(1, Pattern(1, 2));
    l.Pump();
    EXPECT_NE(l.engine->channels[1].flags & MUX_FLAG_LOCAL_FC, 0);
    EXPECT_EQ(l.peer.hostSignals[1] & 0x02, 0x02);  // FC in the module's view
    EXPECT_NE(l.ch[1].signals.back() & MUX_SIG_LOCAL_FC, 0u);
    // Taking 1535 octets leaves 513, one above the level for resuming, so flow control must still
    // be on.
    l.ch[1].takeLimit = 2048 - 513;
    MuxChannelRequestRx(l.engine, 1);
    l.Pump();
    EXPECT_EQ(l.engine->channels[1].rxFill, 513);
    EXPECT_NE(l.engine->channels[1].flags & MUX_FLAG_LOCAL_FC, 0);
    l.ch[1].takeLimit = 1;
    MuxChannelRequestRx(l.engine, 1);
    // Runs the engine alone until it has no work left, so the fill is read before Pump exchanges
    // anything with the peer.
    while (MuxEngineWork(l.engine) != 0) {
    }
    EXPECT_EQ(l.engine->channels[1].rxFill, 512);
    l.Pump();
    EXPECT_EQ(l.engine->channels[1].flags & MUX_FLAG_LOCAL_FC, 0);
    EXPECT_EQ(l.peer.hostSignals[1] & 0x02, 0x00);
}

TEST(MuxFlowControl, ModuleFlowControlHoldsOneChannel) {
    Link l;
    l.Start(3);
    l.Open(1);
    l.Open(2);
    l.peer.SendMsc(1, 0x0F);  // FC set
    l.Pump();
    l.Write(1, Pattern(200, 1));
    l.Write(2, Pattern(200, 2));
    EXPECT_TRUE(l.peer.received[1].empty());
    EXPECT_EQ(l.peer.received[2], Pattern(200, 2));
    l.peer.SendMsc(1, 0x0D);
    l.Pump();
    // No further write is made: the 200 octets held back must go out once the module clears FC.
    EXPECT_EQ(l.peer.received[1], Pattern(200, 1));
}

TEST(MuxFlowControl, TransmitRoomAtAnEighthInVersion3AndHalfInVersion4) {
    for (int v : {3, 4}) {
        Link l;
        l.Start(static_cast<DWORD>(v));
        l.Open(1);
        l.capacity = 0;  // the port takes nothing: the ring holds what is written
        const WORD size = l.engine->channels[1].txSize;
        const DWORD n = MuxChannelWrite(l.engine, 1, Pattern(size, 1).data(), size);
        // The ring takes one octet less than its size.
        EXPECT_EQ(n, size - 1u);
        // Opening may already have raised the count, so only the increase after this point
        // matters.
        const int before = l.ch[1].txRoom;
        l.capacity = 65536;
        l.queued = 0;
        // Changing the link's own fields tells the engine nothing; this call reports that the port
        // has room again.
        MuxTxRoom(l.engine, 0);
        l.Pump();
        for (int t = 0; t < 3; ++t) l.Tick();
        EXPECT_GT(l.ch[1].txRoom, before) << v;
        // Pattern depends on index and seed only, so the shorter pattern equals the start of the
        // one written.
        EXPECT_EQ(l.peer.received[1], Pattern(size - 1u, 1)) << v;
    }
}

}  // namespace
}  // namespace mux_test
