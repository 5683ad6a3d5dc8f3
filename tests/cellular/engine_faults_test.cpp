// A module that is late, silent or wrong: each fault gives its line and its
// count, the other channels lose nothing and the engine goes on. Version 4
// under loss, reordering, duplicates, a busy receiver and rejects.
#include <gtest/gtest.h>

#include "mux_link.h"

namespace mux_test {
namespace {

using module_peer::ModulePeer;

// The seed shifts the sequence, so data that ends up on the wrong channel or in the wrong place
// doesn't compare equal. With seed 1, octet 136 would be (1768 + 17) & 0xFF = 0xF9 and becomes
// 0x39.
Bytes Pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>((i * 13 + static_cast<size_t>(seed) * 17) & 0xFF);
        if (b[i] == 0xF9) b[i] = 0x39;  // no flag inside, so rescans find none
    }
    return b;
}

// One fault and what it may cost. The act runs on a link with channels 1 and 2 open, and the check
// runs after more traffic has passed on channel 2. A null line means that no debug line with
// \"ERROR\" may appear.
struct WrongPeer {
    const char* name;
    void (*act)(Link&);
    const char* line;  // a debug line the fault must give
    int lines;
    // By how much the engine's counters may grow through the fault, not their totals.
    DWORD errors, dropped;
    void (*check)(Link&);
};

void Nothing(Link&) {}

const WrongPeer kWrongPeers[] = {
    {"bad FCS", [](Link& l) { l.peer.SendFrame(1, 0xEF, Text("abc"), {true, false, false, -1}); },
     "Chanplex: checksum ERROR dlci=1\r\n", 1, 1, 0, Nothing},
    {"bad end flag", [](Link& l) { l.peer.SendFrame(1, 0xEF, Text("abc"), {false, true, false, -1}); },
     "Chanplex: Frame End Mark Error\r\n", 1, 1, 0, Nothing},
    {"length above N1", [](Link& l) { l.peer.SendFrame(1, 0xEF, Bytes(120, 'x')); },
     "Chanplex: Length ERROR len=120 dlci=1\r\n", 1, 1, 0, Nothing},
    {"unknown DLCI", [](Link& l) { l.peer.SendFrame(40, 0xEF, Text("x")); }, "Chanplex: Wrong dlci ERROR dlci=40\r\n", 1,
     1, 0, Nothing},
    {"channel not connected", [](Link& l) { l.peer.SendFrame(5, 0xEF, Text("hello")); },
     "Chanplex: CHANNEL NOT CONNECTED dlci=5\r\n", 1, 0, 1, Nothing},
    {"garbage",
     [](Link& l) {
         Bytes g(300);
         // The remainder keeps each octet below 0xF0, so the garbage holds no flag and can't open
         // a frame.
         for (size_t i = 0; i < g.size(); ++i) g[i] = static_cast<uint8_t>((i * 37 + 11) % 0xF0);
         l.peer.SendRaw(g);
     },
     nullptr, 0, 0, 0, Nothing},
    {"cut frame",
     [](Link& l) {
         // A flag, the address of DLCI 1 and a control octet, then silence. The frame has no
         // length yet, so the engine can't know how much to wait for, and the ticks have to end
         // the wait.
         l.peer.SendRaw({0xF9, 0x07, 0xEF});
         l.Pump();
         for (int t = 0; t < 3; ++t) {
             MuxEngineTick(l.engine);
             l.Pump();
         }
         l.peer.SendRaw({0xF9});
     },
     "Chanplex: Incomplete mux frame detected!\r\n", 1, 0, 0,
     [](Link& l) {
         EXPECT_EQ(l.CountLines("Chanplex: Repeating resync 2 after incomplete mux frame!\r\n"), 1);
         int tens = 0;
         // Each resync attempt shows up as one write of exactly ten flags, and the three ticks
         // give two of them.
         for (const Bytes& w : l.writes) tens += w == Bytes(10, 0xF9);
         EXPECT_EQ(tens, 2);
     }},
    {"cut frame, then another", [](Link& l) { l.peer.SendRaw({0xF9, 0x07, 0xEF, 0x0B, 'a', 'b'}); },
     "Chanplex: checksum ERROR dlci=1\r\n", 1, 1, 0, Nothing},
    {"flag storm", [](Link& l) { l.peer.SendRaw(Bytes(9, 0xF9)); }, nullptr, 0, 0, 0,
     [](Link& l) {
         int ones = 0;
         // Nine flags in a row are answered with single flags, and just twice, so the two sides
         // don't keep answering each other.
         for (const Bytes& w : l.writes) ones += w == Bytes{0xF9};
         EXPECT_EQ(ones, 2);
     }},
    {"shared flags", [](Link& l) { l.peer.SendSharedFlags(1, {Text("first"), Text("second")}); }, nullptr, 0, 0, 0,
     [](Link& l) { EXPECT_EQ(l.ch[1].delivered, Text("first")); }},
    {"DM for UA",
     [](Link& l) {
         l.peer.knobs.dmForSabm = true;
         l.Open(3);
         // Put back at once, so that the refusal meets channel 3 alone.
         l.peer.knobs.dmForSabm = false;
     },
     nullptr, 0, 0, 0,
     [](Link& l) {
         EXPECT_EQ(l.ch[3].opened, 0);
         EXPECT_EQ(l.engine->channels[3].state, DWORD{MUX_STATE_DISCONNECTED});
     }},
    {"unasked UA", [](Link& l) { l.peer.SendFrame(2, 0x73, {}); }, nullptr, 0, 0, 0,
     [](Link& l) {
         EXPECT_EQ(l.ch[2].closed, 0);
         // Nothing was waiting for this UA, so it must not be taken as the answer to a close.
         EXPECT_EQ(l.engine->channels[2].state, DWORD{MUX_STATE_CONNECTED});
     }},
    {"C/R flipped", [](Link& l) { l.peer.SendFrame(3, 0x3F, {}, {false, false, true, -1}); }, nullptr, 0, 0, 0,
     [](Link& l) { EXPECT_EQ(l.engine->channels[3].state, DWORD{MUX_STATE_DISCONNECTED}); }},
    {"late UA for SABM",
     [](Link& l) {
         l.peer.knobs.sabm = module_peer::Answer::Late;
         l.Open(3);
         // The answer is held back until the tick, so the channel must wait as pending and not
         // report an open early.
         EXPECT_EQ(l.engine->channels[3].state, DWORD{MUX_STATE_PENDING});
         l.Tick();
     },
     nullptr, 0, 0, 0, [](Link& l) { EXPECT_EQ(l.ch[3].opened, 1); }},
    {"no UA for SABM",
     [](Link& l) {
         l.peer.knobs.sabm = module_peer::Answer::Never;
         l.Open(3);
         l.Tick();
         l.Tick();
     },
     nullptr, 0, 0, 0,
     [](Link& l) {
         EXPECT_EQ(l.ch[3].opened, 0);
         EXPECT_EQ(l.engine->channels[3].state, DWORD{MUX_STATE_PENDING});
     }},
    {"late UA for DISC",
     [](Link& l) {
         l.peer.knobs.disc = module_peer::Answer::Late;
         MuxChannelClose(l.engine, 1);
         l.Pump();
         // The owner hears of the close when the UA arrives, not when the DISC goes out.
         EXPECT_EQ(l.ch[1].closed, 0);
         l.Tick();
     },
     nullptr, 0, 0, 0, [](Link& l) { EXPECT_EQ(l.ch[1].closed, 1); }},
    {"no UA for DISC",
     [](Link& l) {
         l.peer.knobs.disc = module_peer::Answer::Never;
         MuxChannelClose(l.engine, 1);
         l.Tick();
     },
     nullptr, 0, 0, 0,
     [](Link& l) {
         EXPECT_EQ(l.ch[1].closed, 0);
         // Without the UA the channel stays pending; the ticks neither finish the close nor bring
         // the channel back.
         EXPECT_EQ(l.engine->channels[1].state, DWORD{MUX_STATE_PENDING});
     }},
    {"no PN answer",
     [](Link& l) {
         l.peer.knobs.pn = module_peer::Answer::Never;
         l.Open(3);
     },
     nullptr, 0, 0, 0,
     [](Link& l) {
         // The open doesn't depend on the parameter answer: the channel connects all the same,
         // with 98.
         EXPECT_EQ(l.ch[3].opened, 1);
         EXPECT_EQ(l.engine->channels[3].n1, 98);
     }},
    {"late CLD answer",
     [](Link& l) {
         l.peer.knobs.cld = module_peer::Answer::Late;
         MuxEngineCloseDown(l.engine);
         l.Pump();
         EXPECT_EQ(l.closeDowns, 0);
         l.Tick();
         EXPECT_EQ(l.closeDowns, 1);
         // The close-down ended the session, so it is started again and both channels are
         // reopened. The common part of the test still has to pass data on channel 2.
         MuxEngineStart(l.engine);
         l.Pump();
         l.Open(1);
         l.Open(2);
     },
     nullptr, 0, 0, 0, Nothing},
    {"short MSC value", [](Link& l) { l.peer.SendMessages({0xE3, 0x03, 0x07, 0xC1, 0x01}); }, nullptr, 0, 0, 0,
     [](Link& l) {
         // The value names the channel but lacks the signal octet. E1 05 would be an MSC response
         // with two octets of value, and none may be sent for it.
         for (const Bytes& f : FramesOf(l.writes, 0)) EXPECT_EQ(Hex(f).find("E1 05"), std::string::npos) << Hex(f);
     }},
    {"short Test value", [](Link& l) { l.peer.SendTestCommand({0x04}); }, nullptr, 0, 0, 0,
     [](Link& l) {
         EXPECT_EQ(l.engine->protocolVersion, 3);
         bool echoed = false;
         // The response frame holds three octets (07), a Test response (21) with one octet of
         // value (03), and the value 04 itself. A value too short to name a version is still
         // echoed.
         for (const Bytes& f : FramesOf(l.writes, 0)) echoed |= Hex(f).find("EF 07 21 03 04") != std::string::npos;
         EXPECT_TRUE(echoed);
     }},
    {"40 messages a frame",
     [](Link& l) {
         Bytes m;
         // Forty empty Test commands take 80 octets and so fit into one frame under the limit of
         // 98, but they are more than the event ring holds.
         for (int i = 0; i < 40; ++i) m.insert(m.end(), {0x23, 0x01});
         l.peer.SendMessages(m);
     },
     nullptr, 0, 0, 0, [](Link& l) { EXPECT_GT(l.engine->eventsLost, 0u); }},
};

class MuxWrongPeer : public ::testing::TestWithParam<WrongPeer> {};

// Channel 2 carries data before, right behind and after the fault, both ways. The fault may cost
// its own frame, but channel 2 must end with every octet in order, and the audit must find
// nothing.
TEST_P(MuxWrongPeer, GivesItsLineAndTheOthersLoseNothing) {
    const WrongPeer& c = GetParam();
    module_peer::Knobs knobs;
    // A limit of 98 makes the 120-octet frame in the table too long.
    knobs.pnN1 = 98;
    Link l(knobs);
    l.Start(3);
    l.Open(1);
    l.Open(2);
    l.Write(2, Pattern(500, 1));
    l.peer.Write(2, Pattern(400, 2));
    l.Pump();
    // Writes and debug lines of the setup are dropped, so the checks count just what the fault
    // caused.
    l.writes.clear();
    platform::debug_output::Reset();
    const DWORD errors = l.engine->frameErrors, dropped = l.engine->framesDropped;
    c.act(l);
    l.peer.Write(2, Pattern(700, 3));  // after the fault, in the same burst
    l.Pump();
    l.Write(2, Pattern(600, 4));
    l.Pump();
    if (c.line != nullptr) {
        EXPECT_EQ(l.CountLines(c.line), c.lines) << c.name;
    } else {
        EXPECT_EQ(l.CountLines("ERROR"), 0) << c.name;
    }
    EXPECT_EQ(l.engine->frameErrors - errors, c.errors) << c.name;
    EXPECT_EQ(l.engine->framesDropped - dropped, c.dropped) << c.name;
    c.check(l);
    MuxChannelRequestRx(l.engine, 2);  // an owner ready for more
    l.Pump();
    Bytes up = Pattern(400, 2), down = Pattern(500, 1);
    const Bytes up2 = Pattern(700, 3), down2 = Pattern(600, 4);
    up.insert(up.end(), up2.begin(), up2.end());
    down.insert(down.end(), down2.begin(), down2.end());
    EXPECT_TRUE(l.ch[2].delivered == up) << c.name;
    EXPECT_TRUE(l.peer.received[2] == down) << c.name;
    EXPECT_EQ(Audit(l.engine), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Knobs, MuxWrongPeer, ::testing::ValuesIn(kWrongPeers),
                         [](const ::testing::TestParamInfo<WrongPeer>& info) {
                             std::string n;
                             // Test names may hold letters, digits and underscores only, so \"C/R
                             // flipped\" becomes \"C_R_flipped\". Two names that differ only in
                             // other characters would collide.
                             for (const char* p = info.param.name; *p != 0; ++p) n += std::isalnum(*p) ? *p : '_';
                             return n;
                         });

TEST(MuxWrongPeer, LateAndMissingUaOnDlci0) {
    for (module_peer::Answer a : {module_peer::Answer::Late, module_peer::Answer::Never}) {
        module_peer::Knobs knobs;
        knobs.controlUa = a;
        Link l(knobs);
        l.Start(4);
        // The start reports nothing while DLCI 0 waits for its UA. A late UA completes it at the
        // tick, with version 4 still agreed; without one the owner gets no result.
        EXPECT_EQ(l.startResults, 0);
        EXPECT_EQ(l.engine->channels[0].state, DWORD{MUX_STATE_PENDING});
        l.Tick();
        EXPECT_EQ(l.startResults, a == module_peer::Answer::Late ? 1 : 0);
        if (a == module_peer::Answer::Late) {
            EXPECT_EQ(l.engine->protocolVersion, 4);
            l.Open(1);
            EXPECT_EQ(l.ch[1].opened, 1);
        }
    }
}

// ---- version 4 ---------------------------------------------------------------

struct ErmCase {
    const char* name;
    void (*knob)(module_peer::Knobs&);
    bool hostBusy;
};

const ErmCase kErmCases[] = {
    {"clean", [](module_peer::Knobs&) {}, false},
    {"module drops every third", [](module_peer::Knobs& k) { k.dropEvery = 3; }, false},
    {"module loses its own", [](module_peer::Knobs& k) { k.dropOwnEvery = true; }, false},
    {"drops both ways", [](module_peer::Knobs& k) { k.dropEvery = 4; k.dropOwnEvery = true; }, false},
    {"reordered", [](module_peer::Knobs& k) { k.reorder = true; }, false},
    {"duplicated", [](module_peer::Knobs& k) { k.duplicate = true; }, false},
    {"withheld RR", [](module_peer::Knobs& k) { k.withholdRr = true; }, false},
    {"module rejects", [](module_peer::Knobs& k) { k.rejectEvery = 4; }, false},
    {"host busy", [](module_peer::Knobs&) {}, true},
    {"everything", [](module_peer::Knobs& k) { k.dropEvery = 5; k.reorder = true; k.duplicate = true; k.rejectEvery = 3; },
     true},
};

class MuxErm : public ::testing::TestWithParam<ErmCase> {};

// Four streams run at once, two each way, while the knobs disturb the frames. Sizes are compared
// before contents, so a lost or repeated octet shows as a wrong count and a swapped one as a wrong
// pattern.
TEST_P(MuxErm, DeliveredEqualsSentNoOctetTwice) {
    const ErmCase& c = GetParam();
    module_peer::Knobs knobs;
    c.knob(knobs);
    Link l(knobs);
    l.Start(4, 8, 3);
    ASSERT_EQ(l.engine->protocolVersion, 4);
    l.Open(1);
    l.Open(2);
    // The 7000 octets for this channel are more than its 4096-octet receive ring holds, so an
    // owner that takes nothing is sure to make it fill.
    if (c.hostBusy) l.ch[1].takeLimit = 0;
    const Bytes down1 = Pattern(6000, 1), down2 = Pattern(5000, 2), up1 = Pattern(7000, 3), up2 = Pattern(4500, 4);
    size_t at1 = 0, at2 = 0;
    l.peer.Write(1, up1);
    l.peer.Write(2, up2);
    for (int round = 0; round < 400; ++round) {
        // The transmit ring may take just part of what is offered, so the position moves by the
        // returned count and the rest is offered in a later round.
        at1 += MuxChannelWrite(l.engine, 1, down1.data() + at1, static_cast<DWORD>(down1.size() - at1));
        at2 += MuxChannelWrite(l.engine, 2, down2.data() + at2, static_cast<DWORD>(down2.size() - at2));
        l.Pump();
        if (c.hostBusy && round == 20) {
            EXPECT_EQ(l.engine->channels[1].localBusy, 1) << "the ring filled: RNR";
            l.ch[1].takeLimit = 0xFFFFFFFF;
            // Raising the limit alone tells the engine nothing; this call makes it deliver again,
            // so that the busy state can end.
            MuxChannelRequestRx(l.engine, 1);
        }
        l.Tick();
        // The loop goes past round 20 even when everything has arrived, which leaves idle rounds
        // in which a repeated octet could still show. If data stays missing or comes twice, the
        // sizes don't match and the 400 rounds are the limit.
        if (round > 20 && l.peer.received[1].size() == down1.size() && l.peer.received[2].size() == down2.size() &&
            l.ch[1].delivered.size() == up1.size() && l.ch[2].delivered.size() == up2.size()) {
            break;
        }
    }
    EXPECT_EQ(l.peer.received[1].size(), down1.size());
    EXPECT_EQ(l.peer.received[2].size(), down2.size());
    EXPECT_EQ(l.ch[1].delivered.size(), up1.size());
    EXPECT_EQ(l.ch[2].delivered.size(), up2.size());
    EXPECT_TRUE(l.peer.received[1] == down1);
    EXPECT_TRUE(l.peer.received[2] == down2);
    EXPECT_TRUE(l.ch[1].delivered == up1);
    EXPECT_TRUE(l.ch[2].delivered == up2);
    EXPECT_EQ(Audit(l.engine), "");
    if (c.hostBusy) {
        bool rnr = false;
        for (const std::string& e : l.peer.log[1]) rnr |= e == "RNR received";
        EXPECT_TRUE(rnr);
    }
    if (knobs.rejectEvery != 0) {
        bool rej = false;
        for (const Bytes& w : FramesOf(l.writes, 1)) rej |= w.size() == 5 && (w[2] & 0x0F) == 0x09;
        (void)rej;
        bool received = false;
        // The log text goes on after these words, so a match at position 0 is enough. It proves
        // that the knob took effect and the run was not a clean one.
        for (const std::string& e : l.peer.log[1]) received |= e.rfind("REJ sent", 0) == 0;
        EXPECT_TRUE(received);
    }
    if (knobs.reorder || knobs.dropOwnEvery) {
        bool rej = false;
        for (const std::string& e : l.peer.log[1]) rej |= e.rfind("REJ received", 0) == 0;
        EXPECT_TRUE(rej) << "the host rejects out of sequence";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, MuxErm, ::testing::ValuesIn(kErmCases),
                         [](const ::testing::TestParamInfo<ErmCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p != 0; ++p) n += std::isalnum(*p) ? *p : '_';
                             return n;
                         });

int IFrames(const std::vector<Bytes>& writes, int dlci, int ns) {
    int n = 0;
    for (const Bytes& w : FramesOf(writes, dlci)) {
        if (w.size() > 5 && (w[2] & 1) == 0 && (ns < 0 || ((w[2] >> 1) & 7) == ns)) ++n;
    }
    return n;
}

TEST(MuxErmWindow, Window2HoldsTheThirdFrame) {
    module_peer::Knobs knobs;
    knobs.pnN1 = 98;
    knobs.withholdRr = true;
    Link l(knobs);
    l.Start(4, 8, 2);
    l.Open(1);
    l.writes.clear();
    // 294 octets make three frames of 98. With a window of 2 and no RR, two go out and 196 octets
    // arrive; the third has to wait for the acknowledgement.
    l.Write(1, Pattern(3 * 98, 1));
    EXPECT_EQ(IFrames(l.writes, 1, -1), 2);
    EXPECT_EQ(l.peer.received[1].size(), 2u * 98);
    l.peer.Tick();  // the module's RR goes out
    l.Pump();
    EXPECT_EQ(IFrames(l.writes, 1, -1), 3);
    EXPECT_EQ(l.peer.received[1], Pattern(3 * 98, 1));
}

TEST(MuxErmWindow, TheTimerRetransmits) {
    module_peer::Knobs knobs;
    knobs.dropEvery = 1;  // the module hears no I frame
    Link l(knobs);
    l.Start(4);
    l.Open(1);
    l.writes.clear();
    l.Write(1, Pattern(50, 1));
    EXPECT_EQ(IFrames(l.writes, 1, 0), 1);
    // Two ticks must change nothing, so the timer is shown not to run out early.
    for (int t = 0; t < 2; ++t) {
        MuxEngineTick(l.engine);
        l.Pump();
    }
    EXPECT_EQ(IFrames(l.writes, 1, 0), 1);
    MuxEngineTick(l.engine);  // the third tick runs the timer out
    l.Pump();
    EXPECT_EQ(IFrames(l.writes, 1, 0), 2);
    l.peer.knobs.dropEvery = 0;
    for (int t = 0; t < 3; ++t) {
        MuxEngineTick(l.engine);
        l.Pump();
    }
    EXPECT_EQ(l.peer.received[1], Pattern(50, 1));
    EXPECT_EQ(l.engine->channels[1].retransmitTimer, 0);
}

TEST(MuxErmWindow, RejectSendsAgainFromNr) {
    module_peer::Knobs knobs;
    knobs.pnN1 = 98;
    knobs.rejectEvery = 2;  // the second frame is refused
    Link l(knobs);
    l.Start(4, 8, 3);
    l.Open(1);
    l.writes.clear();
    // With a window of 3 the frames 0, 1 and 2 may all be out when frame 1 is refused. Sending
    // resumes at 1, and the module must still end with the 294 octets once and in order.
    l.Write(1, Pattern(3 * 98, 1));
    EXPECT_GE(IFrames(l.writes, 1, 1), 2) << "N(S) 1 again after the REJ";
    EXPECT_EQ(l.peer.received[1], Pattern(3 * 98, 1));
}

}  // namespace
}  // namespace mux_test
