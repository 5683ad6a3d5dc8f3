// The engine against a responder written from TS 27.010 alone: every frame
// the engine sends is parsed and checked, and the standard's procedures run
// through: start-up on DLCI 0, DLCIs 1 and 2, data holding flag octets both
// ways, MSC, Test, PSC and close-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mux_engine.h"
#include "ts27010_peer.h"

namespace ts27010 {
namespace {

// The engine and the responder in one thread: the port's writes go to the
// responder, its octets come back, events are worked off.
struct Link {
    // The table is filled by position, so its order must match the fields of MuxPortCallbacks. The
    // Link passes itself as the user pointer, through which the static callbacks find it again.
    Link() {
        const MuxPortCallbacks port = {Allocate, Release, StartResult, Nothing, CloseDownDone, TickMs,
                                       Nothing, Nothing, Send, RequestRoom, FreeBytes, QueueSizes};
        EXPECT_EQ(MuxEngineCreate(this, &port, 8, 3, 2, &engine), MUX_OK);
    }
    // The count is checked after the engine is destroyed, when each block it allocated must have
    // been released. The pointer is still null if creation failed.
    ~Link() {
        if (engine != nullptr) MuxEngineDestroy(engine);
        EXPECT_EQ(outstanding, 0);
    }
    // The engine keeps working with this object's address, so a copy would leave its callbacks on
    // the wrong Link.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Each round works off one engine event, hands the engine's octets to the peer and returns the
    // peer's answers. It ends with the first round in which none of the three had work; the limit
    // turns an endless exchange into a test failure.
    void Pump() {
        for (int guard = 0; guard < 100000; guard++) {
            bool progress = false;
            // A non-null readEvent is taken as the sign that the engine has an event to work off.
            if (engine->readEvent != nullptr) {
                MuxEngineWork(engine);
                progress = true;
            }
            if (!toPeer.empty()) {
                Bytes b;
                b.swap(toPeer);
                peer.Receive(b.data(), b.size());
                progress = true;
            }
            if (peer.HasOutput()) {
                const Bytes b = peer.TakeOutput();
                MuxFeedReceived(engine, b.data(), static_cast<DWORD>(b.size()));
                progress = true;
            }
            if (!progress) return;
        }
        ADD_FAILURE() << "the link does not settle";
    }
    void Start() {
        MuxEngineStart(engine);
        Pump();
    }
    // The code returned only says that the request was accepted. The peer's UA or DM arrives
    // during Pump, so a refused DLCI still returns MUX_OK, and the opened count tells the outcome.
    DWORD Open(DWORD dlci) {
        const MuxChannelCallbacks cb = {Opened, Closed, TxRoom, RxData, Signals, ResetClosed};
        const DWORD code = MuxChannelOpen(engine, this, dlci, &cb);
        Pump();
        return code;
    }
    // Frames of the engine on `dlci` with the control field `control` (P/F masked).
    size_t Count(int dlci, uint8_t control) const {
        // P/F is masked, so kSabm also finds a SABM sent with the poll bit, 0x3F.
        return static_cast<size_t>(std::count_if(peer.frames.begin(), peer.frames.end(), [&](const Frame& f) {
            return f.dlci == dlci && (f.control & ~kPf) == control;
        }));
    }
    // Finds the first command of that type, or null. The pointer goes into the peer's vector, so
    // it must not be used after another Pump, which may grow the vector.
    const Message* Command(uint8_t type) const {
        for (const Message& m : peer.commands)
            if ((m.type & ~kCommand) == type) return &m;
        return nullptr;
    }
    // Recorded responses have their C/R bit clear, so the type is compared without a mask.
    const Message* Response(uint8_t type) const {
        for (const Message& m : peer.responses)
            if (m.type == type) return &m;
        return nullptr;
    }

    // The engine's user pointer and each channel's owner pointer are both the Link, so one cast
    // serves all callbacks.
    static Link* Of(void* p) { return static_cast<Link*>(p); }
    // Counts successful allocations only, so that a failed one does not look like a leak.
    static void* Allocate(void* user, DWORD size) {
        void* p = LocalAlloc(LMEM_FIXED, size);
        if (p != nullptr) Of(user)->outstanding++;
        return p;
    }
    static void Release(void* user, void* p) {
        Of(user)->outstanding--;
        LocalFree(p);
    }
    static void StartResult(MuxEngineContext*, void* user, DWORD) { Of(user)->started++; }
    static void Nothing(MuxEngineContext*, void*) {}
    static void CloseDownDone(MuxEngineContext*, void* user) { Of(user)->closedDown++; }
    // Time stands still for the engine: each call reports tick 0.
    static DWORD TickMs(MuxEngineContext*, void*) { return 0; }
    // Only queues the octets and takes them all. The peer gets them later in Pump, so its answer
    // does not re-enter the engine from within this callback.
    static DWORD Send(MuxEngineContext*, void* user, const BYTE* data, DWORD n) {
        Of(user)->toPeer.insert(Of(user)->toPeer.end(), data, data + n);
        return n;
    }
    static void RequestRoom(MuxEngineContext*, void*, DWORD) {}
    // Reports the same ample room on each call, so these tests do not exercise a full port.
    static DWORD FreeBytes(MuxEngineContext*, void*) { return 65536; }
    static void QueueSizes(MuxEngineContext*, void*, DWORD, DWORD) {}
    static void Opened(MuxEngineContext*, void* owner, BYTE dlci, DWORD) { Of(owner)->opened[dlci]++; }
    static void Closed(MuxEngineContext*, void* owner, BYTE dlci, DWORD) { Of(owner)->closed[dlci]++; }
    static void TxRoom(MuxEngineContext*, void*, BYTE) {}
    // Appends, so that data arriving in several frames can be compared as one run, and accepts
    // every octet offered.
    static DWORD RxData(MuxEngineContext*, void* owner, BYTE dlci, const BYTE* data, DWORD n) {
        Bytes& b = Of(owner)->delivered[dlci];
        b.insert(b.end(), data, data + n);
        return n;
    }
    static void Signals(MuxEngineContext*, void* owner, BYTE dlci, DWORD s) { Of(owner)->signals[dlci] = s; }
    static void ResetClosed(MuxEngineContext*, void*, BYTE) {}

    Peer peer;
    MuxEngineContext* engine = nullptr;
    Bytes toPeer;
    int outstanding = 0, started = 0, closedDown = 0;
    // Reading a missing key yields 0, so a DLCI whose callback was not called compares as a count
    // of zero.
    std::map<int, int> opened, closed;
    std::map<int, Bytes> delivered;
    std::map<int, DWORD> signals;
};

std::string Faults(const Peer& p) {
    std::string s;
    for (const std::string& f : p.faults) s += f + "\n";
    return s;
}

// Data that holds the flag octet, at its ends too.
Bytes WithFlags(size_t n, int seed) {
    Bytes b(n);
    // Every fifth octet from the first on is a flag. The seed shifts the others, so that data for
    // different DLCIs and directions does not match by accident: with seed 1, octet 1 is 14. The
    // size must be at least 1, since the last octet is overwritten.
    for (size_t i = 0; i < n; i++) b[i] = i % 5 == 0 ? kFlag : static_cast<uint8_t>(i * 13 + static_cast<size_t>(seed));
    b.back() = kFlag;
    return b;
}

// The check sequence against frames as the standard's stations send them.
TEST(Ts27010Peer, CheckSequenceOfFixedFrames) {
    struct Case {
        int dlci;
        bool cr;
        uint8_t control;
        Bytes info;
        Bytes octets;
    };
    const Case cases[] = {
        {0, true, kSabm | kPf, {}, {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}},
        {0, true, kUa | kPf, {}, {0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}},
        {0, true, kDisc | kPf, {}, {0xF9, 0x03, 0x53, 0x01, 0xFD, 0xF9}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Build(c.dlci, c.cr, c.control, c.info), c.octets) << int(c.control);
        // Drops both flags and the FCS, so the six octets of these frames leave three. The
        // information is taken off as well only for UIH.
        const size_t covered = c.octets.size() - 3 - ((c.control & ~kPf) == kUih ? c.info.size() : 0);
        EXPECT_TRUE(FcsGood(c.octets.data() + 1, covered, c.octets[c.octets.size() - 2]));
        Bytes bad = c.octets;
        // Turns address 0x03 into 0x07, DLCI 0 into DLCI 1, and leaves the FCS as it was.
        bad[1] ^= 0x04;
        EXPECT_FALSE(FcsGood(bad.data() + 1, covered, bad[bad.size() - 2]));
    }
    // A UIH frame's FCS covers its address, control and length, not its
    // information; any other frame's covers the information too.
    const Bytes at = Build(1, true, kUih, {'A', 'T'}), xy = Build(1, true, kUih, {'x', 'y'});
    // Index 6 is the FCS: flag, address, control, length and two information octets come before
    // it.
    EXPECT_EQ(at[6], xy[6]);
    EXPECT_EQ(at[6], Fcs(at.data() + 1, 3));
    const Bytes uiAt = Build(1, true, kUi, {'A', 'T'}), uiXy = Build(1, true, kUi, {'x', 'y'});
    EXPECT_NE(uiAt[6], uiXy[6]);
    // Five octets are covered here, the three of the header and the two of the information.
    EXPECT_EQ(uiAt[6], Fcs(uiAt.data() + 1, 5));
}

// The responder's parser sees each kind of fault in a frame sent to it.
TEST(Ts27010Peer, ItsParserSeesEachFault) {
    struct Case {
        const char* name;
        Bytes octets;
        const char* fault;
    };
    Bytes badFcs = Build(0, true, kSabm | kPf, {});
    // In a frame without information the FCS is at index 4, behind flag, address, control and
    // length.
    badFcs[4] ^= 1;
    Bytes noClosingFlag = Build(0, true, kSabm | kPf, {});
    noClosingFlag.back() = 0x00;
    // Address 0x02 has C/R set and EA clear. The FCS is computed over it, so the frame passes that
    // check and reaches the one for the EA bit.
    Bytes noEa = {kFlag, 0x02, kSabm | kPf, 0x01};
    noEa.push_back(Fcs(noEa.data() + 1, 3));
    noEa.push_back(kFlag);
    const Case cases[] = {
        {"FCS", badFcs, "FCS"},
        {"ClosingFlag", noClosingFlag, "closing flag"},
        {"AddressEa", noEa, "EA bit"},
        {"CommandWithCr0", Build(0, false, kSabm | kPf, {}), "C/R 0 wrong"},
        {"ResponseWithCr1", Build(0, true, kUa | kPf, {}), "C/R 1 wrong"},
        {"NoPoll", Build(0, true, kSabm, {}), "P/F clear"},
        {"NoFrameType", Build(0, true, 0x77, {}), "no frame type"},
        {"TwoOctetLengthForFew", {kFlag, 0x03, kUih, 0x04, 0x00, 0x23, 0x01, 0x00, kFlag}, "two-octet length"},
        {"MessageWithoutEa", Build(0, true, kUih, {0x22, 0x01}), "without its EA bit"},
        {"MessagePastItsFrame", Build(0, true, kUih, {0x23, 0x09, 0x01}), "past its frame"},
    };
    for (const Case& c : cases) {
        Peer p;
        p.open[0] = true;
        Bytes octets = c.octets;
        if (std::string(c.name) == "TwoOctetLengthForFew") {
            // The 0x00 at index 7 gives way to the real FCS, over address, control and both length
            // octets. Otherwise the frame would be dropped for its FCS before its length is
            // judged.
            octets[7] = Fcs(octets.data() + 1, 4);
        }
        p.Receive(octets.data(), octets.size());
        // Looks for the expected words anywhere in the list, so a frame may raise other faults
        // too.
        EXPECT_NE(Faults(p).find(c.fault), std::string::npos) << c.name << ": " << Faults(p);
    }
    // The counterpart: a sound frame raises no fault and is answered with UA, whose C/R is 1
    // because the responder sends it.
    Peer sound;
    const Bytes f = Build(0, true, kSabm | kPf, {});
    sound.Receive(f.data(), f.size());
    EXPECT_TRUE(sound.faults.empty()) << Faults(sound);
    EXPECT_EQ(sound.TakeOutput(), Build(0, true, kUa | kPf, {}));
}

TEST(Ts27010, StartUpDlcisDataMscAndTest) {
    Link l;
    l.Start();
    EXPECT_EQ(l.started, 1);
    ASSERT_TRUE(l.peer.open[0]);
    ASSERT_FALSE(l.peer.frames.empty());
    EXPECT_EQ(l.peer.frames[0].dlci, 0);
    EXPECT_EQ(l.peer.frames[0].control, kSabm | kPf) << "the start-up begins with SABM on DLCI 0";

    for (DWORD d = 1; d <= 2; d++) {
        ASSERT_EQ(l.Open(d), MUX_OK);
        EXPECT_EQ(l.opened[d], 1) << d;
        EXPECT_TRUE(l.peer.open[d]) << d;
        // Exactly one SABM, so the engine did not repeat it.
        EXPECT_EQ(l.Count(static_cast<int>(d), kSabm), 1u) << d;
        EXPECT_EQ(MuxChannelIsConnected(l.engine, d), MUX_OK);
    }
    // After its DLCI is up the engine states its lines with an MSC command.
    const Message* msc = l.Command(kMsc);
    ASSERT_NE(msc, nullptr);
    ASSERT_EQ(msc->value.size(), 2u);
    // The shift drops the two low bits and leaves the DLCI. The first MSC recorded belongs to DLCI
    // 1 because that one was opened first.
    EXPECT_EQ(msc->value[0] >> 2, 1) << "the MSC names DLCI 1";

    // Data with flag octets, in frames of one and of two length octets.
    for (DWORD d = 1; d <= 2; d++) {
        // 100 octets fit a one-octet length. The 700 on DLCI 2 are there to bring a frame of more
        // than 127 octets, which is checked after the loop.
        const Bytes out = WithFlags(d == 1 ? 100 : 700, static_cast<int>(d));
        EXPECT_EQ(MuxChannelWrite(l.engine, d, out.data(), static_cast<DWORD>(out.size())), out.size());
        l.Pump();
        EXPECT_EQ(l.peer.received[static_cast<int>(d)], out) << d;
        const Bytes in = WithFlags(d == 1 ? 90 : 500, static_cast<int>(d) + 7);
        // The peer cuts this into frames of at most its N1, so the comparison below also shows
        // that the engine delivers the pieces complete and in order.
        l.peer.Write(static_cast<int>(d), in);
        l.Pump();
        EXPECT_EQ(l.delivered[static_cast<int>(d)], in) << d;
    }
    EXPECT_TRUE(std::any_of(l.peer.frames.begin(), l.peer.frames.end(),
                            [](const Frame& f) { return f.dlci == 2 && f.info.size() > 127; }))
        << "a frame with a two-octet length";

    // The responder's MSC: the engine answers with the same value and
    // reports the lines.
    l.peer.SendControl(kMsc, {2 << 2 | 3, 0x8D});
    l.Pump();
    // This is the first MSC command the peer has sent, so the first response recorded is the
    // answer to it.
    const Message* mscAnswer = l.Response(kMsc);
    ASSERT_NE(mscAnswer, nullptr);
    EXPECT_EQ(mscAnswer->value, (Bytes{2 << 2 | 3, 0x8D}));
    // Shows that the line callback ran for DLCI 2; the reported value is not compared.
    EXPECT_NE(l.signals.count(2), 0u);

    // Test: the engine returns the pattern as it came.
    const Bytes pattern = {0x00, kFlag, 0x55, 0xAA, kFlag, 0x7E};
    l.peer.SendControl(kTest, pattern);
    l.Pump();
    const Message* test = l.Response(kTest);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->value, pattern);

    EXPECT_TRUE(l.peer.faults.empty()) << Faults(l.peer);
    // Guards the empty fault list above against being empty merely because little was sent.
    EXPECT_GT(l.peer.frames.size(), 10u);
}

TEST(Ts27010, PowerSavingIsAnsweredAndTheEngineHolds) {
    Link l;
    l.Start();
    ASSERT_EQ(l.Open(1), MUX_OK);
    ASSERT_EQ(MuxSendPowerSaving(l.engine, 0), MUX_OK);
    l.Pump();
    const Message* psc = l.Command(kPsc);
    ASSERT_NE(psc, nullptr);
    EXPECT_TRUE(psc->value.empty());
    // Taken after the PSC exchange has settled, so any frame beyond this count comes from the
    // write below.
    const size_t before = l.peer.frames.size();
    const Bytes data = {'a', 't', kFlag};
    MuxChannelWrite(l.engine, 1, data.data(), 3);
    l.Pump();
    EXPECT_EQ(l.peer.frames.size(), before) << "nothing is sent while the responder sleeps";
    EXPECT_TRUE(l.peer.faults.empty()) << Faults(l.peer);
}

TEST(Ts27010, TheEnginesCloseDown) {
    Link l;
    l.Start();
    ASSERT_EQ(l.Open(1), MUX_OK);
    ASSERT_EQ(l.Open(2), MUX_OK);
    ASSERT_EQ(MuxEngineCloseDown(l.engine), MUX_OK);
    l.Pump();
    ASSERT_NE(l.Command(kCld), nullptr);
    EXPECT_TRUE(l.peer.closedDown);
    // The callback has to come exactly once for the engine's own close-down, after the peer has
    // answered the CLD.
    EXPECT_EQ(l.closedDown, 1);
    EXPECT_NE(MuxChannelIsConnected(l.engine, 1), MUX_OK);
    EXPECT_TRUE(l.peer.faults.empty()) << Faults(l.peer);
}

TEST(Ts27010, TheRespondersCloseDownIsAnswered) {
    Link l;
    l.Start();
    ASSERT_EQ(l.Open(1), MUX_OK);
    // Sending CLD does not change the peer's own flags, so the checks below look at the engine:
    // its empty answer, its callback and its closed channel.
    l.peer.SendControl(kCld, {});
    l.Pump();
    const Message* cld = l.Response(kCld);
    ASSERT_NE(cld, nullptr);
    EXPECT_TRUE(cld->value.empty());
    EXPECT_EQ(l.closedDown, 1);
    EXPECT_NE(MuxChannelIsConnected(l.engine, 1), MUX_OK);
    EXPECT_TRUE(l.peer.faults.empty()) << Faults(l.peer);
}

TEST(Ts27010, ADlciClosedWithDiscAndARefusedOne) {
    Link l;
    l.Start();
    ASSERT_EQ(l.Open(1), MUX_OK);
    ASSERT_EQ(MuxChannelClose(l.engine, 1), MUX_OK);
    l.Pump();
    EXPECT_EQ(l.Count(1, kDisc), 1u);
    // The peer clears this flag on receiving the DISC, while the closed count below comes from the
    // engine's callback, so both ends are checked.
    EXPECT_FALSE(l.peer.open[1]);
    EXPECT_EQ(l.closed[1], 1);
    // Set before the open, because the peer answers the SABM within the Pump that Open runs.
    l.peer.refuse[2] = true;
    ASSERT_EQ(l.Open(2), MUX_OK);
    // The request was accepted, but the DM must not lead to an opened callback.
    EXPECT_EQ(l.opened[2], 0);
    EXPECT_NE(MuxChannelIsConnected(l.engine, 2), MUX_OK);
    EXPECT_TRUE(l.peer.faults.empty()) << Faults(l.peer);
}

}  // namespace
}  // namespace ts27010
