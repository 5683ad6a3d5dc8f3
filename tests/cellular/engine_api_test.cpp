// The entry points' codes and limits, and the mended faults: each case fails
// with its mend taken out.
#include <gtest/gtest.h>

#include "mux_internal.h"
#include "mux_link.h"
#include "support/fault_loop.h"

namespace mux_test {
namespace {

// A peer that is linked to no engine builds the frame, so a test can feed the octets at the moment
// it chooses. The argument is a plain function pointer, so a lambda passed here can't capture
// anything.
Bytes FrameFromModule(void (*make)(module_peer::ModulePeer&)) {
    module_peer::ModulePeer p;
    make(p);
    return p.TakeOutput();
}

// A null read pointer means an empty ring, which leaves equal pointers to mean a full one: a
// difference of 0 gives MUX_EVENT_SLOTS, and -3 gives three fewer than that.
int QueuedEvents(const MuxEngineContext* e) {
    if (e->readEvent == nullptr) return 0;
    const long d = e->writeEvent - e->readEvent;
    return d > 0 ? static_cast<int>(d) : static_cast<int>(d + MUX_EVENT_SLOTS);
}

// The table pins how odd values are treated. Versions 0 and 0xFFFFFFFF become 3 and 4, and windows
// 1 and 8 fall back to 2 while 5 and 7 are kept. Channel counts are not adjusted: 0, 64 and 1000
// are refused.
TEST(MuxApi, CreateTakesItsLimits) {
    struct Case {
        DWORD channels, version, window;
        DWORD code;
        WORD usedRequest;
        BYTE usedWindow;
    };
    const Case cases[] = {
        {8, 0, 1, MUX_OK, 3, 2},          {8, 0xFFFFFFFF, 8, MUX_OK, 4, 2}, {8, 3, 7, MUX_OK, 3, 7},
        {8, 4, 2, MUX_OK, 4, 2},          {63, 4, 5, MUX_OK, 4, 5},         {0, 4, 2, MUX_BAD_CHANNEL, 0, 0},
        {64, 4, 2, MUX_BAD_CHANNEL, 0, 0}, {1000, 4, 2, MUX_BAD_CHANNEL, 0, 0},
    };
    for (const Case& c : cases) {
        Link l;
        EXPECT_EQ(l.Create(c.version, c.channels, c.window), c.code) << c.channels;
        if (c.code == MUX_OK) {
            EXPECT_EQ(l.engine->requestedVersion, c.usedRequest);
            EXPECT_EQ(l.engine->window, c.usedWindow);
            // The channel table has one entry more than was asked for, since DLCI 0 is the control
            // channel; 63 channels make 64 entries.
            EXPECT_EQ(l.engine->channelCount, c.channels + 1);
        } else {
            EXPECT_EQ(l.engine, nullptr);
            EXPECT_EQ(l.outstanding, 0);
        }
    }
    // Every one of the twelve port callbacks is required.
    for (int slot = 0; slot < 12; ++slot) {
        // The structure is taken fresh each round and walked as an array of pointers, so a single
        // callback is null at a time. This works only while it holds nothing but pointers, and the
        // bound must follow its size.
        MuxPortCallbacks port = Link::Port();
        void** p = reinterpret_cast<void**>(&port);
        p[slot] = nullptr;
        MuxEngineContext* e = nullptr;
        EXPECT_EQ(MuxEngineCreate(nullptr, &port, 8, 4, 2, &e), MUX_BAD_ARGUMENT) << slot;
        EXPECT_EQ(e, nullptr);
    }
    EXPECT_EQ(MuxEngineDestroy(nullptr), MUX_BAD_ARGUMENT);
}

TEST(MuxApi, CreateRefusedAllocationsLeaveNothing) {
    for (support::FaultKind kind : support::kFaultKinds) {
        Link* link = nullptr;
        DWORD code = 0;
        support::FaultLoop loop;
        loop.point = platform::faults::Point::Alloc;
        loop.kind = kind;
        // The link is made in the body and deleted in the check, so a run doesn't meet the state
        // of the run before it.
        loop.body = [&] {
            link = new Link;
            code = link->Create(4, 8, 2);
            return code == MUX_OK;
        };
        loop.check = [&](const support::FaultRun& run) {
            if (run.met) {
                EXPECT_EQ(code, MUX_NO_MEMORY);
                EXPECT_EQ(link->engine, nullptr);
            }
            // An engine that did get created must also be usable: after the pump its start has to
            // have reported once.
            if (link->engine != nullptr) {
                MuxEngineStart(link->engine);
                link->Pump();
                EXPECT_EQ(link->startResults, 1);
            }
            delete link;
        };
        const support::FaultLoopResult result = support::RunFaultLoop(loop);
        EXPECT_TRUE(result.Clean()) << result;
        EXPECT_EQ(result.refused, 4u) << "context, channel table, two ring pools";
    }
}

TEST(MuxApi, WritesTakeWhatTheRingHolds) {
    for (int v : {3, 4}) {
        Link l;
        l.Start(static_cast<DWORD>(v));
        l.Open(1);
        l.capacity = 0;  // nothing leaves
        const Bytes big(5000, 0x20);
        // A ring takes one octet less than its size: 1023 of 1024 in version 3, 4095 of 4096 in
        // version 4. The second write finds it full and returns 0 rather than an error code.
        EXPECT_EQ(MuxChannelWrite(l.engine, 1, big.data(), 5000), v == 3 ? 1023u : 4095u);
        EXPECT_EQ(MuxChannelWrite(l.engine, 1, big.data(), 5000), 0u);
        EXPECT_EQ(MuxChannelWrite(l.engine, 2, big.data(), 10), 0u) << "not connected";
        EXPECT_EQ(MuxChannelWrite(l.engine, 0, big.data(), 10), 0u);
        EXPECT_EQ(MuxChannelWrite(l.engine, 99, big.data(), 10), 0u);
    }
}

TEST(MuxApi, ChannelCallsReportBadAndUnconnectedChannels) {
    module_peer::Knobs knobs;
    // With its SABM unanswered, channel 1 stays pending. It is then a valid channel that is not
    // connected, so the calls below can tell that code from the one for a bad channel number.
    knobs.sabm = module_peer::Answer::Never;
    Link l(knobs);
    l.Start(3);
    const MuxChannelCallbacks full = Link::Channel();
    EXPECT_EQ(MuxChannelOpen(l.engine, &l, 0, &full), MUX_BAD_CHANNEL);
    EXPECT_EQ(MuxChannelOpen(l.engine, &l, 9, &full), MUX_BAD_CHANNEL);
    // Taken before the refused opens, so the later comparison shows that a missing callback is
    // noticed before anything is queued.
    const int before = QueuedEvents(l.engine);
    for (int slot = 0; slot < 6; ++slot) {
        MuxChannelCallbacks cb = full;
        reinterpret_cast<void**>(&cb)[slot] = nullptr;
        EXPECT_EQ(MuxChannelOpen(l.engine, &l, 1, &cb), MUX_BAD_ARGUMENT) << slot;
    }
    EXPECT_EQ(QueuedEvents(l.engine), before);
    EXPECT_EQ(l.engine->channels[1].callbacks.opened, nullptr) << "a refused open changes nothing";
    l.Open(1);  // the module never answers: state 4
    EXPECT_EQ(l.engine->channels[1].state, DWORD{MUX_STATE_PENDING});
    const BYTE b = 1;
    // The 7 is a marker: finding it afterwards shows that a refused status call leaves its outputs
    // untouched.
    DWORD fill = 7;
    EXPECT_EQ(MuxChannelWrite(l.engine, 1, &b, 1), 0u);
    EXPECT_EQ(MuxChannelIsConnected(l.engine, 1), MUX_NOT_CONNECTED);
    EXPECT_EQ(MuxChannelIsConnected(l.engine, 0), MUX_BAD_CHANNEL);
    EXPECT_EQ(MuxChannelRequestRx(l.engine, 1), MUX_NOT_CONNECTED);
    EXPECT_EQ(MuxChannelSendEscape(l.engine, 1), MUX_NOT_CONNECTED);
    EXPECT_EQ(MuxSetV24Signals(l.engine, 1, 0), MUX_NOT_CONNECTED);
    EXPECT_EQ(MuxChannelGetStatus(l.engine, 1, &fill, nullptr, nullptr, nullptr), MUX_NOT_CONNECTED);
    EXPECT_EQ(fill, 7u);
    EXPECT_EQ(MuxChannelPurge(l.engine, 12, TRUE, TRUE), MUX_BAD_CHANNEL);
    EXPECT_EQ(MuxChannelClose(l.engine, 0), MUX_BAD_CHANNEL);
    EXPECT_EQ(MuxSendPowerSaving(l.engine, 10), MUX_BAD_VALUE);
    // The calls above leave by their early returns, and a depth other than 0 would mean that one
    // of them kept the lock.
    EXPECT_EQ(l.lockDepth, 0);
}

TEST(MuxApi, StatusAndPurge) {
    for (int v : {3, 4}) {
        Link l;
        l.Start(static_cast<DWORD>(v));
        l.Open(1);
        // An owner that takes nothing keeps the 300 octets in the receive ring. Further down, a
        // port without capacity does the same for the 200 octets in the transmit ring, so both
        // fill counts are known exactly.
        l.ch[1].takeLimit = 0;
        l.peer.Write(1, Bytes(300, 0x61));
        l.Pump();
        l.capacity = 0;
        MuxChannelWrite(l.engine, 1, Bytes(200, 0x62).data(), 200);
        DWORD rx = 0, tx = 0, rxSize = 0, txSize = 0;
        EXPECT_EQ(MuxChannelGetStatus(l.engine, 1, &rx, &tx, &rxSize, &txSize), MUX_OK);
        EXPECT_EQ(rx, 300u);
        EXPECT_EQ(tx, 200u);
        EXPECT_EQ(rxSize, 4096u);
        EXPECT_EQ(txSize, v == 3 ? 1024u : 4096u);
        EXPECT_EQ(MuxChannelPurge(l.engine, 1, TRUE, TRUE), MUX_OK);
        // The sizes are passed as null here, so a caller may ask for just the values it wants.
        MuxChannelGetStatus(l.engine, 1, &rx, &tx, nullptr, nullptr);
        EXPECT_EQ(rx, 0u);
        EXPECT_EQ(tx, 0u);
    }
}

// Nothing works the events off between the closes, so they pile up even on a channel that was
// never opened. The ring keeps 30; the thirty-first is counted as lost and gives no work signal. A
// second report of room adds nothing while the first still waits.
TEST(MuxApi, AThirtyFirstEventIsDroppedAndTxRoomKicksOnce) {
    Link l;
    l.Create(3);
    for (int i = 0; i < 31; ++i) MuxChannelClose(l.engine, 1);
    EXPECT_EQ(QueuedEvents(l.engine), 30);
    EXPECT_EQ(l.workSignals, 30);
    EXPECT_EQ(l.engine->eventsLost, 1u);
    Link m;
    m.Create(3);
    MuxTxRoom(m.engine, 0);
    MuxTxRoom(m.engine, 0);
    EXPECT_EQ(QueuedEvents(m.engine), 1);
    EXPECT_EQ(m.workSignals, 1);
}

TEST(MuxApi, ResetClosesEveryOwnerWithoutAFrame) {
    Link l;
    l.Start(4);
    l.Open(1);
    l.Open(3);
    // The frames of the start and the opens are taken away here, so an empty result after the
    // reset proves that the reset itself wrote nothing.
    l.TakeWrites();
    const size_t sizes = l.queueSizes.size();
    EXPECT_EQ(MuxEngineReset(l.engine), MUX_OK);
    EXPECT_EQ(l.ch[1].resetClosed, 1);
    EXPECT_EQ(l.ch[3].resetClosed, 1);
    // Channel 2 had no owner, so there is nobody to tell.
    EXPECT_EQ(l.ch[2].resetClosed, 0);
    EXPECT_TRUE(l.TakeWrites().empty());
    EXPECT_EQ(QueuedEvents(l.engine), 0);
    EXPECT_EQ(l.queueSizes.size(), sizes);
    // The reset puts the version back to 3. Version 4 has to be agreed again, which the second
    // start below does on the same engine without a new create.
    EXPECT_EQ(l.engine->protocolVersion, 3);
    for (DWORD d = 0; d < l.engine->channelCount; ++d) EXPECT_EQ(l.engine->channels[d].state, 0u);
    MuxEngineStart(l.engine);
    l.Pump();
    EXPECT_EQ(l.startResults, 2);
    EXPECT_EQ(l.engine->protocolVersion, 4);
}

// ---- mends -------------------------------------------------------------------

TEST(MuxMends, PnAbove244GivesTheBufferSize) {
    module_peer::Knobs knobs;
    knobs.pnN1 = 300;
    Link l(knobs);
    l.Start(3);
    l.Open(1);
    EXPECT_EQ(l.engine->channels[1].n1, 244);
    // 245 is one octet above the limit the engine applied, so the frame is refused with a line and
    // none of it is delivered. The same write with 244 octets gets through, which fixes the
    // boundary from both sides.
    l.peer.n1[1] = 245;
    l.peer.Write(1, Bytes(245, 0x41));
    l.Pump();
    EXPECT_EQ(l.CountLines("Chanplex: Length ERROR len=245 dlci=1\r\n"), 1);
    EXPECT_TRUE(l.ch[1].delivered.empty());
    l.peer.n1[1] = 244;
    l.peer.Write(1, Bytes(244, 0x42));
    l.Pump();
    EXPECT_EQ(l.ch[1].delivered, Bytes(244, 0x42));
}

TEST(MuxMends, DlciAbove15HasItsOwnDeliveryAndSignalBits) {
    Link l;
    l.Start(3, 40);
    // 1, 17 and 33 leave the same remainder when divided by 16, so per-channel bits kept in a
    // 16-bit word would fall on one another. Here 33 and 1 would also meet in a 32-bit word.
    for (DWORD d : {1u, 17u, 33u}) ASSERT_EQ(l.Open(d), MUX_OK);
    l.TakeWrites();
    EXPECT_EQ(MuxSetV24Signals(l.engine, 33, 0), MUX_OK);
    EXPECT_EQ(MuxSetV24Signals(l.engine, 33, MUX_SIG_DTR | MUX_SIG_RTS), MUX_OK);
    EXPECT_EQ(MuxSetV24Signals(l.engine, 1, 0), MUX_OK);
    l.Pump();
    int msc33 = 0;
    // 0xE3 is an MSC command, 0x05 a length of two octets, and 0x87 the address of DLCI 33: 33 * 4
    // + 3 = 135. Two signal changes were made for it before the pump, yet one report goes out.
    for (const Bytes& f : FramesOf(l.TakeWrites(), 0)) msc33 += Hex(f).find("E3 05 87") != std::string::npos;
    EXPECT_EQ(msc33, 1) << "one queued report for DLCI 33";
    l.peer.Write(1, Text("one"));
    l.peer.Write(17, Text("seventeen"));
    l.peer.Write(33, Text("thirty-three"));
    l.Pump();
    EXPECT_EQ(l.ch[1].delivered, Text("one"));
    EXPECT_EQ(l.ch[17].delivered, Text("seventeen"));
    EXPECT_EQ(l.ch[33].delivered, Text("thirty-three"));
}

TEST(MuxMends, AFullRingNeverStallsAChannel) {
    Link l;
    l.Start(3);
    l.Open(1);
    // Thirty frames that each become an ignored event fill the ring.
    const Bytes dm = FrameFromModule([](module_peer::ModulePeer& p) { p.SendFrame(3, 0x1F, {}); });
    Bytes burst;
    for (int i = 0; i < 30; ++i) burst.insert(burst.end(), dm.begin(), dm.end());
    const Bytes data = FrameFromModule([](module_peer::ModulePeer& p) { p.SendFrame(1, 0xEF, Text("in")); });
    burst.insert(burst.end(), data.begin(), data.end());
    // The data frame comes last, when the ring has no slot left for an event about it. Its octets
    // must still reach the owner once the engine works again.
    l.FeedEngine(burst);
    EXPECT_EQ(MuxChannelWrite(l.engine, 1, Text("ab").data(), 2), 2u);  // its send-kick is lost
    EXPECT_GT(l.engine->eventsLost, 0u);
    // The pump has to move the waiting octets although the event that should have announced them
    // is gone. The checks below want \"ab\" before \"cd\" and \"in\" before \"more\", so nothing
    // is lost or overtaken.
    l.Pump();
    EXPECT_EQ(l.Write(1, Text("cd")), 2u);
    EXPECT_EQ(l.peer.received[1], Text("abcd"));
    l.peer.Write(1, Text("more"));
    l.Pump();
    EXPECT_EQ(l.ch[1].delivered, Text("inmore"));
}

TEST(MuxMends, StartDropsEventsOfTheRunBefore) {
    Link l;
    l.Start(3);
    const Bytes test = FrameFromModule([](module_peer::ModulePeer& p) { p.SendTestCommand(Text("ping")); });
    l.FeedEngine(test);  // a Test command waits in the ring with its buffer
    ASSERT_EQ(QueuedEvents(l.engine), 1);
    // The second start comes while the old event still holds its buffer. The audits before and
    // after the pump check that dropping the event leaves the engine's state consistent.
    MuxEngineStart(l.engine);
    EXPECT_EQ(Audit(l.engine), "");
    EXPECT_EQ(QueuedEvents(l.engine), 2) << "only the start's own events";
    l.Pump();
    EXPECT_EQ(l.startResults, 2);
    EXPECT_EQ(Audit(l.engine), "");
}

TEST(MuxMends, OnlyTemuxversionChangesTheVersion) {
    struct Case {
        const char* name;
        Bytes value;
        int used;
    };
    // Builds a Test value from a first octet, a word and digits, so that a row can spoil one part
    // alone. \"HELLOWORLD12\" has the twelve characters of \"TEMUXVERSION\", so the word itself is
    // what fails there, not the length.
    auto tagged = [](uint8_t first, const std::string& word, const std::string& digits) {
        Bytes v{first};
        const Bytes w = Text(word + digits);
        v.insert(v.end(), w.begin(), w.end());
        return v;
    };
    const Case cases[] = {
        {"version 4", tagged(0x08, "TEMUXVERSION", "4"), 4},
        {"version 3", tagged(0x04, "TEMUXVERSION", "3"), 3},
        {"no digits", tagged(0x08, "TEMUXVERSION", ""), 1},
        {"six digits", tagged(0x08, "TEMUXVERSION", "123456"), 4},
        {"other word", tagged(0x04, "HELLOWORLD12", "4"), 3},
        {"short", Bytes{0x04}, 3},
        {"short tag", tagged(0x04, "TEMUX", ""), 3},
        {"wrong first octet", tagged(0x05, "TEMUXVERSION", "4"), 3},
    };
    for (const Case& c : cases) {
        module_peer::Knobs knobs;
        // The peer keeps its version to itself, so the engine stays at 3 although 4 was requested,
        // and a change after this point can come only from the Test command sent below.
        knobs.announceVersion = false;
        Link l(knobs);
        l.Start(4);
        ASSERT_EQ(l.engine->protocolVersion, 3);
        l.TakeWrites();
        l.peer.SendTestCommand(c.value);
        l.Pump();
        EXPECT_EQ(l.engine->protocolVersion, c.used) << c.name;
        // Five digits are read at most: \"123456\" is kept as 12345, and the version used is held
        // at 4.
        if (std::string(c.name) == "six digits") {
            EXPECT_EQ(l.engine->moduleVersion, 12345) << c.name;
        }
        // Every Test command is echoed.
        Bytes echo{0x21, static_cast<uint8_t>(c.value.size() * 2 + 1)};
        echo.insert(echo.end(), c.value.begin(), c.value.end());
        bool echoed = false;
        for (const Bytes& f : FramesOf(l.TakeWrites(), 0)) {
            // A frame adds six octets to its message: flag, address, control and length in front,
            // check sequence and flag behind. The echo therefore starts at index 4. A value of 14
            // octets has the length octet 14 * 2 + 1 = 29.
            echoed |= f.size() == echo.size() + 6 && std::equal(echo.begin(), echo.end(), f.begin() + 4);
        }
        EXPECT_TRUE(echoed) << c.name;
    }
}

TEST(MuxMends, AWriteOf65536OctetsTakesWhatFits) {
    Link l;
    l.Start(3);
    l.Open(1);
    l.capacity = 0;
    const Bytes big(70000, 0x33);
    // 65536 has sixteen zero low bits, so a count cut to 16 bits would become 0 and the write
    // would take nothing.
    EXPECT_EQ(MuxChannelWrite(l.engine, 1, big.data(), 65536), 1023u);
}

TEST(MuxMends, NoRoomAtAllAsksForRoom) {
    Link l;
    l.Start(3);
    l.Open(1);
    l.queued = l.capacity;  // the port's queue is full
    const int requests = l.roomRequests;
    MuxChannelWrite(l.engine, 1, Text("wait").data(), 4);
    // The events are worked off directly instead of through Pump, which would drain the port and
    // answer the request before it could be checked.
    while (MuxEngineWork(l.engine) != 0) {
    }
    EXPECT_EQ(l.roomRequests, requests + 1);
    EXPECT_EQ(l.roomThreshold, 8u);
    l.queued = 0;
    l.toPeer.clear();
    l.Pump();  // the drained port answers the request
    EXPECT_EQ(l.peer.received[1], Text("wait"));
}

// A detached owner hears nothing more of its DLCI: not the module opening it
// again, its data, its MSC, nor a reset. Another owner's detach leaves the
// channel alone.
TEST(MuxMends, ADetachedOwnerIsReachedNoMore) {
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        module_peer::Knobs k;
        k.version = version;
        Link l(k);
        l.Start(static_cast<DWORD>(version));
        l.Open(1);
        int other = 0;
        // The owner pointer has to match for a detach to take effect. A stranger's call still
        // returns MUX_OK, and the MSC that follows must reach the real owner.
        EXPECT_EQ(MuxChannelDetach(l.engine, 1, &other), MUX_OK);
        l.peer.SendMsc(1, 0x8D);
        l.Pump();
        ASSERT_FALSE(l.ch[1].signals.empty());
        ASSERT_EQ(MuxChannelClose(l.engine, 1), MUX_OK);
        l.Pump();
        EXPECT_EQ(l.ch[1].closed, 1);
        EXPECT_EQ(MuxChannelDetach(l.engine, 1, &l), MUX_OK);
        EXPECT_EQ(MuxChannelDetach(l.engine, 0, &l), MUX_BAD_CHANNEL);
        EXPECT_EQ(MuxChannelDetach(nullptr, 1, &l), MUX_BAD_ARGUMENT);
        // This is a copy, while the later one is a reference to the live log, so the comparison
        // shows any callback made after the detach.
        const ChannelLog before = l.ch[1];
        l.peer.OpenChannel(1);
        l.Pump();
        EXPECT_EQ(MuxChannelIsConnected(l.engine, 1), MUX_OK);
        l.peer.open[1] = true;
        l.peer.Write(1, Text("late"));
        l.peer.SendMsc(1, 0x8F);
        l.Pump();
        l.Tick();
        // The reset comes last because it closes the channel; the owner must not hear of that
        // either.
        MuxEngineReset(l.engine);
        const ChannelLog& after = l.ch[1];
        EXPECT_EQ(after.opened, before.opened);
        EXPECT_EQ(after.txRoom, before.txRoom);
        EXPECT_EQ(after.resetClosed, 0);
        EXPECT_EQ(after.signals.size(), before.signals.size());
        EXPECT_EQ(after.delivered, before.delivered);
    }
}

TEST(MuxMends, AFrameForAClosedChannelIsDroppedWhole) {
    Link l;
    l.Start(3);
    l.Open(1);
    // The dropped frame's information holds a whole frame for DLCI 1.
    const Bytes inner = FrameFromModule([](module_peer::ModulePeer& p) { p.SendFrame(1, 0xEF, Text("inner")); });
    // The frame is well formed, so the scanner must skip its full length. If it resumed inside, it
    // would find the inner frame and deliver \"inner\" to channel 1.
    l.peer.SendFrame(5, 0xEF, inner);
    l.Pump();
    EXPECT_EQ(l.CountLines("Chanplex: CHANNEL NOT CONNECTED dlci=5\r\n"), 1);
    EXPECT_EQ(l.engine->framesDropped, 1u);
    EXPECT_TRUE(l.ch[1].delivered.empty());
    l.peer.Write(1, Text("after"));
    l.Pump();
    EXPECT_EQ(l.ch[1].delivered, Text("after"));
}

TEST(MuxMends, MalformedFramesAreRescannedAfterTheRestartPoint) {
    Link l;
    l.Start(3);
    l.Open(1);
    // A bad check sequence: the frame inside it is found.
    const Bytes inner = FrameFromModule([](module_peer::ModulePeer& p) { p.SendFrame(1, 0xEF, Text("inner")); });
    // Here the outer frame can't be believed, its length included, so scanning goes on inside it.
    // That is the opposite of the whole drop for a good frame on a closed channel.
    l.peer.SendFrame(1, 0xEF, inner, {true, false, false, -1});
    l.Pump();
    EXPECT_EQ(l.CountLines("Chanplex: checksum ERROR dlci=1\r\n"), 1);
    EXPECT_EQ(l.ch[1].delivered, Text("inner"));
}

// ---- decisions ---------------------------------------------------------------

TEST(MuxDecisions, DiscForADisconnectedDlciIsAnsweredWithDm) {
    Link l;
    l.Start(3);
    l.TakeWrites();
    l.peer.CloseChannel(4);
    l.Pump();
    const std::vector<Bytes> w = FramesOf(l.TakeWrites(), 4);
    ASSERT_EQ(w.size(), 1u);
    // 0x11 is the address of DLCI 4 (4 * 4 + 1), 0x1F is DM with its final bit set and 0x01 a
    // length of zero. The check sequence covers these three octets.
    EXPECT_EQ(Hex(w[0]), Hex(Bytes{0xF9, 0x11, 0x1F, 0x01, module_peer::FcsOf(Bytes{0x11, 0x1F, 0x01}.data(), 3), 0xF9}));
    EXPECT_EQ(l.engine->channels[4].state, DWORD{MUX_STATE_DISCONNECTED});
}

TEST(MuxDecisions, ALongTestValueIsNotAnswered) {
    Link l;
    l.Start(3);
    // The module raises DLCI 0's N1 first, so that the long value arrives.
    l.peer.SendMessages({0x83, 0x11, 0x00, 0x00, 0x00, 0xFF, 0xF4, 0x00, 0x00, 0x02});
    l.Pump();
    // The message carries N1 low octet first, so 0xF4 0x00 is 244. Without this step the 130-octet
    // value would be refused for its frame length and would not reach the check on Test values.
    ASSERT_EQ(l.engine->channels[0].n1, 244);
    l.peer.n1[0] = 244;
    l.TakeWrites();
    l.peer.SendTestCommand(Bytes(130, 0x55));
    l.Pump();
    EXPECT_EQ(l.CountLines("Chanplex: Test value too long len=130\r\n"), 1);
    for (const Bytes& f : FramesOf(l.TakeWrites(), 0)) EXPECT_NE(f[4], 0x21) << Hex(f);
    EXPECT_EQ(Audit(l.engine), "");
}

TEST(MuxDecisions, PnResponseCarriesTheAppliedValues) {
    Link l;
    l.Start(3);
    l.Open(1);
    l.TakeWrites();
    // The module proposes N1 300 and k 9 for DLCI 1.
    l.peer.SendMessages({0x83, 0x11, 0x01, 0x00, 0x01, 0xFF, 0x2C, 0x01, 0x00, 0x09});
    l.Pump();
    bool found = false;
    for (const Bytes& f : FramesOf(l.TakeWrites(), 0)) {
        if (f.size() > 6 && f[4] == 0x81) {
            found = true;
            // The proposed 300 travels as 2C 01 and comes back as F4 00, which is 244; the window
            // of 9 comes back as 2. The module thus learns what the engine really uses.
            EXPECT_EQ(Hex(Bytes(f.begin() + 4, f.end() - 2)), "81 11 01 00 01 FF F4 00 00 02");
        }
    }
    EXPECT_TRUE(found);
}

TEST(MuxDecisions, Version4ReportsAnEmptiedTransmitRing) {
    Link l;
    l.Start(4);
    l.Open(1);
    // Reports from the open are removed, so the first one left belongs to the write. It must show
    // the ring as not empty, and the last one as empty again.
    l.ch[1].signals.clear();
    l.Write(1, Bytes(100, 0x44));
    ASSERT_GE(l.ch[1].signals.size(), 2u);
    EXPECT_EQ(l.ch[1].signals.front() & MUX_SIG_TX_EMPTY, 0u);
    EXPECT_NE(l.ch[1].signals.back() & MUX_SIG_TX_EMPTY, 0u);
}

TEST(MuxDecisions, AShortWriteLosesTheFrameInVersion3AndIsSentAgainInVersion4) {
    for (int v : {3, 4}) {
        Link l;
        l.Start(static_cast<DWORD>(v));
        l.Open(1);
        // One write to the port is cut short, which spoils the frame. Version 3 has no
        // acknowledgement for it, so the data is gone; in version 4 the missing acknowledgement
        // makes the engine send it again within the eight ticks.
        l.shortWrites = 1;
        l.Write(1, Text("0123456789"));
        for (int t = 0; t < 8; ++t) l.Tick();
        EXPECT_EQ(l.peer.received[1], v == 3 ? Bytes{} : Text("0123456789")) << v;
        EXPECT_EQ(Audit(l.engine), "");
    }
}

}  // namespace
}  // namespace mux_test
