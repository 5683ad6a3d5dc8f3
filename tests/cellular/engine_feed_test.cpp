// However the octets arrive, whole, split anywhere or one a call, the engine
// gives the same events, deliveries and replies; bad input leaves it sound.
#include <gtest/gtest.h>

#include "deframer_harness.h"
#include "mux_link.h"

namespace mux_test {
namespace {

// Replays the same traffic with the input cut in different ways and compares what came out.
// LiveSession runs a two-way session under one feed mode, while the split test hands a recorded
// burst straight to MuxFeedReceived. Capture then copies the link's state into an Outcome, whose
// defaulted equality compares every field. The last suite feeds mutated recordings and expects an
// empty report.
struct Outcome {
    std::vector<Bytes> writes;
    std::map<int, Bytes> delivered;
    std::map<int, std::vector<DWORD>> signals;
    int opened = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome Capture(Link& l) {
    Outcome o;
    o.writes = l.writes;
    for (auto& [d, c] : l.ch) {
        o.delivered[d] = c.delivered;
        o.signals[d] = c.signals;
        o.opened += c.opened;
    }
    return o;
}

Outcome LiveSession(int version, Feed feed) {
    Link l;
    // The mode is set before Start, so the version exchange is cut up the same way as the data.
    l.feed = feed;
    l.Start(static_cast<DWORD>(version), 8, 3);
    for (DWORD d = 1; d <= 3; ++d) l.Open(d);
    for (int round = 0; round < 3; ++round) {
        l.Write(1, Bytes(700 + round, static_cast<uint8_t>(round)));
        l.peer.Write(2, Bytes(900, static_cast<uint8_t>(0x40 + round)));
        l.peer.SendMsc(3, 0x8D);
        l.Pump();
        l.Tick();
    }
    MuxChannelClose(l.engine, 3);
    l.Pump();
    return Capture(l);
}

class MuxFeeding : public ::testing::TestWithParam<int> {};

TEST_P(MuxFeeding, ASessionOctetByOctetEqualsItWhole) {
    const Outcome whole = LiveSession(GetParam(), Feed::Whole);
    const Outcome octets = LiveSession(GetParam(), Feed::OctetPerCall);
    EXPECT_EQ(whole.writes.size(), octets.writes.size());
    EXPECT_TRUE(whole == octets);
    // Three rounds of 900 octets must arrive, so two equally empty sessions cannot pass as equal.
    EXPECT_EQ(whole.delivered.at(2).size(), 2700u);
}

TEST_P(MuxFeeding, EverySplitPointGivesTheSameReplies) {
    const int version = GetParam();
    auto setup = [&](Link& l) {
        l.Start(static_cast<DWORD>(version), 8, 3);
        l.Open(1);
        l.Open(2);
        // Drops the frames sent while opening, so the captured writes are only the replies to the
        // burst.
        l.writes.clear();
    };
    Bytes burst;
    {
        Link l;
        setup(l);
        l.peer.Write(1, Bytes(130, 0x31));
        l.peer.Write(2, Bytes(20, 0x32));
        l.peer.SendMsc(1, 0x8D);
        l.peer.SendTestCommand(Text("split"));
        l.peer.OpenChannel(4);
        burst = l.peer.TakeOutput();
    }
    Outcome first;
    // Both ends are included: at k = 0 the first call passes zero octets, at k = burst.size() the
    // second does. Each split needs a fresh link, as the burst changes the engine's state.
    for (size_t k = 0; k <= burst.size(); ++k) {
        Link l;
        setup(l);
        MuxFeedReceived(l.engine, burst.data(), static_cast<DWORD>(k));
        MuxFeedReceived(l.engine, burst.data() + k, static_cast<DWORD>(burst.size() - k));
        l.Pump();
        const Outcome o = Capture(l);
        if (k == 0) {
            first = o;
            ASSERT_EQ(first.delivered[1].size(), 130u);
            ASSERT_EQ(first.delivered[2].size(), 20u);
        } else {
            ASSERT_TRUE(o == first) << "split at " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, MuxFeeding, ::testing::Values(3, 4));

class MuxDeframer : public ::testing::TestWithParam<int> {};

TEST_P(MuxDeframer, SeededMutationsOfRecordedSessionsKeepTheEngineSound) {
    const int version = GetParam() % 2 == 0 ? 3 : 4;
    // The parameter is a block number, not a version: block 3 runs seeds 3000 to 3149 on version
    // 4. Blocks lie 1000 apart, so no seed runs twice.
    const uint32_t first = static_cast<uint32_t>(GetParam()) * 1000;
    for (uint32_t seed = first; seed < first + 150; ++seed) {
        const Bytes input = Mutated(version, seed);
        ASSERT_EQ(RunDeframer(input.data(), input.size()), "") << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MuxDeframer, ::testing::Range(0, 4));

}  // namespace
}  // namespace mux_test
