// LANBOX against the host's own network stack: the TAP of a namespace of the
// test's own on the chip's cable, for the bus-wired chip and for a PC card;
// ARP, ping both ways, UDP echo of every frame size, multicast groups, and
// bursts from a UDP socket of the host's (receive batches, overrun).
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "lanbox_fixture.h"
#include "pcnic.h"
#include "tap_stack.h"

namespace {

namespace ndis = platform::ndis;
using ethernet_test::TapStack;

enum class Attached { kBus, kCard };
void PrintTo(Attached a, std::ostream* os) { *os << (a == Attached::kBus ? "the bus-wired chip" : "a PC card"); }

class LanboxTap : public Lanbox, public ::testing::WithParamInterface<Attached> {
protected:
    void SetUp() override {
        const std::string refused = stack.Open();
        if (!refused.empty()) GTEST_SKIP() << refused;
        if (HasFatalFailure()) return;
        Lanbox::SetUp();
        up_ = true;
        ASSERT_TRUE(wire.AttachTap(stack.fd()));
        if (GetParam() == Attached::kCard) {
            inserted_ = true;  // taken out again even when the detection fails
            ASSERT_EQ(InsertCard(card_), u"LANBOX");
        } else {
            WriteKeys();
            ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
        }
        ASSERT_TRUE(ndis::Registered(kInstance));
        platform::net::Mac station;
        std::copy(kChipMac, kChipMac + 6, station.begin());
        stack.Bind(kInstance, station);
    }
    void TearDown() override {
        if (up_) {
            wire.DetachFar();
            if (inserted_) RemoveCard(card_);
            Lanbox::TearDown();
        }
        stack.Close();
    }

    // The chip the adapter drives.
    platform::hw::BankedNicModel& Nic() { return GetParam() == Attached::kCard ? card_ : chip; }

    // The next datagram to our port 9, in the order received; empty when none came.
    std::string NextToPort9(int realMs = 5000) {
        platform::net::IpPeer::Datagram dg;
        const bool got = stack.Take(
            [&](const Frame& f) { return platform::net::IpPeer::ReadUdp(f, &dg) && dg.toPort == 9; }, nullptr,
            realMs);
        return got ? std::string(dg.payload.begin(), dg.payload.end()) : "";
    }

    static bool Eventually(const std::function<bool()>& done, int realMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    TapStack stack{"lanbox0"};

private:
    platform::hw::BankedNicModel card_;
    bool up_ = false, inserted_ = false;
};

TEST_P(LanboxTap, ArpAndPingWorkBothWays) { stack.CheckPingBothWays(); }

TEST_P(LanboxTap, AFragmentedPingIsAnsweredWhole) { stack.CheckFragmentedPing(); }

TEST_P(LanboxTap, ACorruptFrameGetsNoAnswer) { stack.CheckCorruptFramesGetNoAnswer(); }

TEST_P(LanboxTap, UdpEchoOfEveryFrameSizeComesBackWhole) { stack.CheckUdpEchoOfEveryFrameSize(); }

// Directed and broadcast: the chip's table alone lets groups in.
TEST_P(LanboxTap, AListedGroupIsReceivedAnotherDroppedUntilPromiscuous) {
    stack.CheckListedGroupOnly(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
}

// The multicast filter sets the chip's all-multicast bit: every group comes in.
TEST_P(LanboxTap, WithTheMulticastFilterAnUnlistedGroupComesInToo) {
    const uint8_t listed[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    ULONG read = 0, needed = 0;
    ASSERT_EQ(ndis::Set(kInstance, OID_802_3_MULTICAST_LIST, listed, 6, &read, &needed), NDIS_STATUS_SUCCESS);
    const int s = stack.HostSocket();
    ASSERT_GE(s, 0);
    stack.SendText(s, "239.9.9.9", 5000, "unlisted");
    EXPECT_TRUE(stack.TakeText("unlisted"));
    EXPECT_EQ(Nic().Register(0, 4) & 0x0004, 0x0004);
    close(s);
}

// A burst the chip held (its interrupt lost) comes in one drain, whole and in
// order, when the next interrupt is raised.
TEST_P(LanboxTap, AHeldBurstIsDrainedInOrderByTheNextInterrupt) {
    const int s = stack.HostSocket();
    ASSERT_GE(s, 0);
    stack.SendText(s, "10.77.0.2", 9, "first");  // the host learns our address
    ASSERT_EQ(NextToPort9(), "first");
    constexpr int kBurst = 12;  // within the chip's receive FIFO and memory
    Nic().SetLineDead(true);
    for (int i = 0; i < kBurst; i++) stack.SendText(s, "10.77.0.2", 9, "held-" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return Nic().RxQueued() >= size_t(kBurst); })) << Nic().RxQueued();
    EXPECT_EQ(Nic().Overruns(), 0u);
    Nic().SetLineDead(false);
    stack.SendText(s, "10.77.0.2", 9, "last");
    for (int i = 0; i < kBurst; i++) EXPECT_EQ(NextToPort9(), "held-" + std::to_string(i));
    EXPECT_EQ(NextToPort9(), "last");
    EXPECT_TRUE(Eventually([&] { return Nic().PacketsAllocated() == 0; })) << "packets left in the chip";
    close(s);
}

// A burst past what the chip holds: the rest overruns and is counted, the
// receiver comes back; what the chip took arrives once each, in order, and
// traffic goes on.
TEST_P(LanboxTap, AnOverrunBurstLosesOnlyWhatDidNotFitAndTrafficGoesOn) {
    const int s = stack.HostSocket();
    ASSERT_GE(s, 0);
    stack.SendText(s, "10.77.0.2", 9, "first");
    ASSERT_EQ(NextToPort9(), "first");
    constexpr int kBurst = 40;  // past the chip's 16-frame receive FIFO
    const uint32_t overrunsBefore = Nic().Overruns(), takenBefore = Nic().Received();
    const uint64_t indicatedBefore = ndis::ReceivedCount(kInstance);
    Nic().SetLineDead(true);
    for (int i = 0; i < kBurst; i++) stack.SendText(s, "10.77.0.2", 9, "burst-" + std::to_string(i));
    // Every frame of it reached the chip: taken or refused for want of room.
    ASSERT_TRUE(Eventually([&] { return Nic().RxQueued() + (Nic().Overruns() - overrunsBefore) >= size_t(kBurst); }));
    EXPECT_GT(Nic().Overruns(), overrunsBefore);
    // The next frame finds no room either; its overrun raises the line.
    Nic().SetLineDead(false);
    stack.SendText(s, "10.77.0.2", 9, "kick");
    ASSERT_TRUE(Eventually([&] {
        return Nic().RxQueued() == 0 && ndis::ReceivedCount(kInstance) - indicatedBefore == Nic().Received() - takenBefore;
    })) << "what the chip took was not all indicated: queued " << Nic().RxQueued()
      << ", indicated " << ndis::ReceivedCount(kInstance) - indicatedBefore << " of "
      << Nic().Received() - takenBefore;
    ASSERT_TRUE(ndis::WaitIndicationsDone(kInstance));
    int next = 0, got = 0;
    for (std::string text; !(text = NextToPort9(0)).empty();) {
        if (text == "kick") continue;
        ASSERT_EQ(text.rfind("burst-", 0), 0u) << text;
        const int i = std::stoi(text.substr(6));
        EXPECT_GE(i, next) << "out of order or twice";
        next = i + 1;
        got++;
    }
    EXPECT_GE(got, 1);
    EXPECT_GE(got + int(Nic().Overruns() - overrunsBefore), kBurst);
    ULONG v = 0, written = 0, needed = 0;
    EXPECT_EQ(ndis::Query(kInstance, OID_GEN_RCV_NO_BUFFER, &v, 4, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_GE(v, 1u);
    EXPECT_EQ(Nic().Register(0, 4) & 0x0100, 0x0100) << "the receiver is on again";
    stack.SendText(s, "10.77.0.2", 9, "after");
    EXPECT_EQ(NextToPort9(), "after");
    // The same host answers us at once.
    platform::net::Mac host;
    ASSERT_TRUE(stack.ResolveHost(&host));
    ndis::Send(kInstance, stack.peer().EchoRequest(host, ethernet_test::kHostIp, 0x4343, 1, 56));
    EXPECT_TRUE(stack.Take(
        [](const Frame& f) { return platform::net::IpPeer::EchoReply(f, ethernet_test::kHostIp, 0x4343, 1); }));
    close(s);
}

// A burst at the host's own pace, the interrupt live: what the chip took
// (the rest overran or met the receiver off while an overrun was drained) is
// indicated once each, in order, and its memory freed.
TEST_P(LanboxTap, AFullSpeedBurstIsIndicatedInOrder) {
    const int s = stack.HostSocket();
    ASSERT_GE(s, 0);
    stack.SendText(s, "10.77.0.2", 9, "first");
    ASSERT_EQ(NextToPort9(), "first");
    constexpr int kBurst = 200;
    const uint32_t takenBefore = Nic().Received();
    const uint64_t indicatedBefore = ndis::ReceivedCount(kInstance), toChipBefore = wire.FramesToChip();
    for (int i = 0; i < kBurst; i++) stack.SendText(s, "10.77.0.2", 9, "fast-" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return wire.FramesToChip() - toChipBefore >= uint64_t(kBurst); }));
    // A frame that finds all of the driver's packets under way (indicated,
    // or waiting for the receive thread) is dropped and released in the
    // chip, as on the real card: the shortfall is allowed only then.
    ASSERT_TRUE(Eventually([&] {
        const uint64_t indicated = ndis::ReceivedCount(kInstance) - indicatedBefore;
        return Nic().RxQueued() == 0 && Nic().PacketsAllocated() == 0 &&
               (indicated == Nic().Received() - takenBefore || indicated >= lanbox::kPackets);
    })) << "what the chip took was not all indicated: queued " << Nic().RxQueued()
      << ", indicated " << ndis::ReceivedCount(kInstance) - indicatedBefore << " of "
      << Nic().Received() - takenBefore;
    ASSERT_TRUE(ndis::WaitIndicationsDone(kInstance));
    int next = 0, got = 0;
    for (std::string text; !(text = NextToPort9(0)).empty();) {
        ASSERT_EQ(text.rfind("fast-", 0), 0u) << text;
        const int i = std::stoi(text.substr(5));
        EXPECT_GE(i, next) << "out of order or twice";
        next = i + 1;
        got++;
    }
    // The host stack may hand the last of the burst over only now: still in
    // order, before the next datagram.
    stack.SendText(s, "10.77.0.2", 9, "after");
    for (std::string text; (text = NextToPort9()) != "after";) {
        ASSERT_EQ(text.rfind("fast-", 0), 0u) << text;
        const int i = std::stoi(text.substr(5));
        EXPECT_GE(i, next) << "out of order or twice";
        next = i + 1;
        got++;
    }
    EXPECT_GE(got, 16);
    close(s);
}

INSTANTIATE_TEST_SUITE_P(Chips, LanboxTap, ::testing::Values(Attached::kBus, Attached::kCard),
                         [](const ::testing::TestParamInfo<Attached>& p) {
                             return p.param == Attached::kBus ? "BusWired" : "PcCard";
                         });

}  // namespace
