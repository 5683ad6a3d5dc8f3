// The miniport over the bus-wired chip: bring-up, frames each way, the
// receive faults, RESOURCES batches, lost interrupts, invalid packets,
// reset, shutdown and halt.
#include <chrono>
#include <cstring>
#include <thread>

#include "lanbox_fixture.h"
#include "pcnic.h"
#include "platform/interrupts.h"
#include "support/leftovers.h"

namespace {

namespace ndis = platform::ndis;

const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The protocol holds 59 received packets: one of the 60 is left free.
#define HoldAllButOne()                                          \
    do {                                                         \
        ndis::HoldPackets(kInstance, true);                      \
        for (int i = 0; i < 59; i++) {                           \
            FromFar(FrameTo(kChipMac, 60, uint8_t(i)));          \
            ASSERT_TRUE(WaitReceived(size_t(i + 1)));            \
        }                                                        \
    } while (0)

TEST_F(Lanbox, ComesUpWithTheChipsAddressLinkAndInterrupt) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    const ndis::Attributes at = ndis::AttributesOf(kInstance);
    EXPECT_EQ(at.flags, NDIS_ATTRIBUTE_DESERIALIZE);
    EXPECT_EQ(at.ndisVersion, 4);
    EXPECT_EQ(at.hangSeconds, 0u);
    const std::vector<ndis::InterruptRegistration> irqs = ndis::Interrupts();
    ASSERT_EQ(irqs.size(), 1u);
    EXPECT_EQ(irqs[0].vector, 26u | 0x01000500u);
    EXPECT_EQ(irqs[0].level, 26u | 0x01000500u);
    EXPECT_FALSE(irqs[0].requestIsr);
    EXPECT_FALSE(irqs[0].shared);
    EXPECT_EQ(irqs[0].mode, NdisInterruptLatched);
    EXPECT_EQ(platform::interrupts::PinSysIntr(26), irqs[0].sysIntr);
    uint8_t mac[6];
    ASSERT_EQ(Query(OID_802_3_CURRENT_ADDRESS, mac, 6), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(mac, kChipMac, 6));
    EXPECT_EQ(QueryUlong(OID_GEN_MEDIA_CONNECT_STATUS), 0u);
    // Running: transmit 0x0081, receive 0x0300, interrupts 0x33 unmasked.
    EXPECT_EQ(chip.Register(0, 0), 0x0081);
    EXPECT_EQ(chip.Register(0, 4), 0x0300);
    EXPECT_EQ(chip.Register(2, 12) >> 8, 0x33);
    EXPECT_EQ(chip.Register(1, 12), 0x09A0);
}

TEST_F(Lanbox, FramesOfEverySizeGoOutAndComeIn) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    size_t expectSent = 0;
    for (size_t n : {14, 60, 61, 64, 65, 100, 1513, 1514}) {
        SCOPED_TRACE(n);
        Frame out = FrameTo(kBroadcast, n, uint8_t(n));
        // Several buffers with odd lengths: the bytes pair across them.
        const uint64_t id = ndis::Send(kInstance, out, nullptr, 7);
        ASSERT_TRUE(ndis::WaitSendsDone(kInstance));
        EXPECT_EQ(ndis::Outcome(kInstance, id).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(WaitSent(++expectSent));
        Frame expect = out;
        if (expect.size() < 60) expect.resize(60, 0);  // the chip pads
        EXPECT_EQ(Sent().back(), expect);

        Frame in = FrameTo(kChipMac, n, uint8_t(n + 1));
        FromFar(in);
        ASSERT_TRUE(WaitReceived(1));
        std::vector<Frame> got = ndis::TakeReceived(kInstance);
        ASSERT_EQ(got.size(), 1u);
        Frame padded = in;
        if (padded.size() < 60) padded.resize(60, 0);  // the wire pads toward the chip
        EXPECT_EQ(got[0], padded);
    }
    EXPECT_EQ(QueryUlong(OID_GEN_XMIT_OK), 8u);
    EXPECT_EQ(QueryUlong(OID_GEN_RCV_OK), 8u);
    EXPECT_EQ(chip.BadAccesses(), 0u);
    EXPECT_TRUE(ndis::Problems().empty());
}

TEST_F(Lanbox, InvalidLengthPacketsAreCompletedOnceAndNeverCopied) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    const uint64_t empty = ndis::Send(kInstance, Frame{});
    const uint64_t tooLong = ndis::Send(kInstance, FrameTo(kBroadcast, 1515));
    const uint64_t good = ndis::Send(kInstance, FrameTo(kBroadcast, 60));
    ASSERT_TRUE(ndis::WaitSendsDone(kInstance));
    EXPECT_EQ(ndis::Outcome(kInstance, empty).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(ndis::Outcome(kInstance, tooLong).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(ndis::Outcome(kInstance, good).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(chip.Transmitted(), 1u);
    EXPECT_EQ(chip.BadAccesses(), 0u);
    Deregister();
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
}

// A frame sent with success leaves the chip's memory by itself: no transmit
// interrupt, the line never rises for it. A failed one interrupts: counted,
// released, and the transmitter enabled again for the next.
TEST_F(Lanbox, SentFramesNeedNoInterruptAndAFailedOneIsCountedAndReleased) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    const uint32_t rises = chip.LineRises();
    for (int i = 0; i < 40; i++) ndis::Send(kInstance, FrameTo(kBroadcast, 60, uint8_t(i)));
    ASSERT_TRUE(ndis::WaitSendsDone(kInstance));
    ASSERT_TRUE(WaitSent(40));
    EXPECT_EQ(chip.LineRises(), rises);
    EXPECT_EQ(chip.PacketsAllocated(), 0);
    chip.SetTransmitFails(true);
    ndis::Send(kInstance, FrameTo(kBroadcast, 61));
    ASSERT_TRUE(ndis::WaitSendsDone(kInstance));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QueryUlong(OID_GEN_XMIT_ERROR) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(QueryUlong(OID_GEN_XMIT_ERROR), 1u);
    chip.SetTransmitFails(false);
    const Frame next = FrameTo(kBroadcast, 62, 7);
    ndis::Send(kInstance, next);
    ASSERT_TRUE(WaitSent(41)) << "the transmitter was not enabled again";
    EXPECT_EQ(Sent().back(), next);
    EXPECT_EQ(chip.PacketsAllocated(), 0);
    EXPECT_EQ(QueryUlong(OID_GEN_XMIT_OK), 42u);
    EXPECT_EQ(chip.BadAccesses(), 0u);
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
}

// Receive errors and byte counts that cannot be frames: dropped, counted,
// released in the chip; the next good frame still arrives.
TEST_F(Lanbox, BadReceivedFramesAreDroppedAndReleased) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    struct Case {
        platform::hw::BankedNicModel::RxFault fault;
        ULONG alignment, crc;
    } cases[] = {
        {{0x8000, 0}, 1, 0}, {{0x2000, 0}, 0, 1}, {{0x0800, 0}, 0, 0}, {{0x0400, 0}, 0, 0},
        {{0, -60}, 0, 0},    // byte count 6: no data at all
        {{0, -55}, 0, 0},    // 11 bytes: less than a header
        {{0, -66}, 0, 0},    // byte count 0: a negative length
        {{0, 1600}, 0, 0},   // more than the 1536-byte buffer
    };
    ULONG alignment = 0, crc = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(chip.Deliver(FrameTo(kChipMac, 60), c.fault));
        alignment += c.alignment;
        crc += c.crc;
        FromFar(FrameTo(kChipMac, 70, 9));
        ASSERT_TRUE(WaitReceived(1));
        std::vector<Frame> got = ndis::TakeReceived(kInstance);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], FrameTo(kChipMac, 70, 9));
    }
    EXPECT_EQ(QueryUlong(OID_802_3_RCV_ERROR_ALIGNMENT), alignment);
    EXPECT_EQ(QueryUlong(OID_GEN_RCV_ERROR), crc);
    EXPECT_EQ(chip.PacketsAllocated(), 0);
    EXPECT_EQ(chip.RxQueued(), 0u);
    EXPECT_EQ(chip.BadAccesses(), 0u);
}

// A byte count of 70 is a 64-byte packet; with the odd bit, 65.
TEST_F(Lanbox, ByteCountSeventyGivesSixtyFourOrSixtyFiveBytes) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    FromFar(FrameTo(kChipMac, 64));
    FromFar(FrameTo(kChipMac, 65));
    ASSERT_TRUE(WaitReceived(2));
    std::vector<Frame> got = ndis::TakeReceived(kInstance);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 64u);
    EXPECT_EQ(got[1], FrameTo(kChipMac, 65));
}

// A lost interrupt: the frames wait in the chip; the next interrupt drains them all.
TEST_F(Lanbox, TheNextInterruptDrainsWhatALostOneLeft) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    chip.SetLineDead(true);
    FromFar(FrameTo(kChipMac, 60, 1));
    FromFar(FrameTo(kChipMac, 61, 2));
    EXPECT_EQ(chip.RxQueued(), 2u);
    EXPECT_EQ(ndis::ReceivedCount(kInstance), 0u);
    chip.SetLineDead(false);
    FromFar(FrameTo(kChipMac, 62, 3));
    ASSERT_TRUE(WaitReceived(3));
    std::vector<Frame> got = ndis::TakeReceived(kInstance);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], FrameTo(kChipMac, 60, 1));
    EXPECT_EQ(got[2], FrameTo(kChipMac, 62, 3));
}

// Overrun: counted, the receiver off and on again, later frames arrive.
TEST_F(Lanbox, OverrunIsCountedAndTheReceiverComesBack) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    chip.SetLineDead(true);
    chip.SetRxFifoLimit(2);
    FromFar(FrameTo(kChipMac, 60, 1));
    FromFar(FrameTo(kChipMac, 60, 2));
    FromFar(FrameTo(kChipMac, 60, 3));  // overrun
    chip.SetLineDead(false);
    chip.SetRxFifoLimit(16);
    FromFar(FrameTo(kChipMac, 60, 4));
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_EQ(QueryUlong(OID_GEN_RCV_NO_BUFFER), 1u);
    EXPECT_EQ(chip.Register(0, 4) & 0x0100, 0x0100);
    ndis::TakeReceived(kInstance);
    FromFar(FrameTo(kChipMac, 60, 5));
    ASSERT_TRUE(WaitReceived(1));
}

// Packets the protocol holds: with none free the interrupt drops the frame;
// a batch taken while the free list is empty is indicated with RESOURCES
// (copied at once) and its packets come straight back.
TEST_F(Lanbox, ResourcesBatchesAndNoFreePacket) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    HoldAllButOne();
    EXPECT_EQ(ndis::HeldPackets(kInstance), 59u);
    // The last free packet: the batch goes with RESOURCES, is copied, comes back.
    FromFar(FrameTo(kChipMac, 60, 200));
    ASSERT_TRUE(WaitReceived(60));
    EXPECT_EQ(ndis::HeldPackets(kInstance), 59u);
    // Again, the same packet serves, once the receive thread has put it back
    // (until then a frame finds no free packet and is dropped).
    auto* adapter = static_cast<lanbox::PcNicAdapter*>(ndis::AttributesOf(kInstance).context);
    ASSERT_EQ(WaitForSingleObject(adapter->freeEvent, 10000), WAIT_OBJECT_0);
    FromFar(FrameTo(kChipMac, 60, 201));
    ASSERT_TRUE(WaitReceived(61));
    EXPECT_EQ(ndis::TakeReceived(kInstance).back(), FrameTo(kChipMac, 60, 201));
    ndis::ReturnHeld(kInstance);
    EXPECT_EQ(ndis::HeldPackets(kInstance), 0u);
    EXPECT_EQ(chip.PacketsAllocated(), 0);
    Deregister();
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
}

TEST_F(Lanbox, NoFreePacketDropsTheFrameAndReleasesIt) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    HoldAllButOne();
    // Three frames in one interrupt: the first takes the last free packet,
    // the others find none and are released in the chip.
    chip.SetLineDead(true);
    FromFar(FrameTo(kChipMac, 60, 100));
    FromFar(FrameTo(kChipMac, 60, 101));
    chip.SetLineDead(false);
    FromFar(FrameTo(kChipMac, 60, 102));
    ASSERT_TRUE(WaitReceived(60));
    EXPECT_EQ(ndis::TakeReceived(kInstance).back(), FrameTo(kChipMac, 60, 100));
    EXPECT_EQ(chip.RxQueued(), 0u);
    EXPECT_EQ(chip.PacketsAllocated(), 0);
    EXPECT_EQ(QueryUlong(OID_GEN_RCV_OK), 60u);
}

// Halt with packets waiting behind an allocation that never completes: the
// threads end, each packet is completed once, nothing is left.
TEST_F(Lanbox, HaltWithAllocationStuckEndsThreadsAndCompletesEachPacketOnce) {
    WriteKeys();
    const support::Leftovers before = support::Leftovers::Now();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    chip.SetAllocationStuck(true);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 5; i++) ids.push_back(ndis::Send(kInstance, FrameTo(kBroadcast, 100)));
    FromFar(FrameTo(kChipMac, 60));
    ASSERT_TRUE(WaitReceived(1));
    Deregister();
    for (uint64_t id : ids) {
        const ndis::SendOutcome o = ndis::Outcome(kInstance, id);
        EXPECT_TRUE(o.done);
        EXPECT_EQ(o.status, NDIS_STATUS_FAILURE);
    }
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
    EXPECT_EQ(ndis::LiveObjects(), ndis::Live{});
    EXPECT_EQ(ndis::IoPortRanges(), 0u);
    EXPECT_EQ(support::Leftovers::Now(), before);
}

// Halt while frames flow both ways.
TEST_F(Lanbox, HaltUnderTrafficLeavesNothing) {
    WriteKeys();
    const support::Leftovers before = support::Leftovers::Now();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    answer = [this](const Frame& f) {
        Frame back = f;
        std::copy(kChipMac, kChipMac + 6, back.begin());
        FromFar(back);
    };
    for (int i = 0; i < 40; i++) ndis::Send(kInstance, FrameTo(kBroadcast, size_t(60 + i * 30)));
    Deregister();
    answer = nullptr;
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
    EXPECT_EQ(ndis::LiveObjects(), ndis::Live{});
    EXPECT_EQ(support::Leftovers::Now(), before);
}

TEST_F(Lanbox, ResetAndShutdown) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    chip.ClearWrites();
    ASSERT_EQ(chip.Register(0, 4), 0x0300);
    // Shutdown: receiver off, and no query revives it.
    EXPECT_TRUE(ndis::ShutDown(kInstance));
    EXPECT_EQ(chip.Register(0, 4), 0);
    QueryUlong(OID_GEN_XMIT_OK);
    EXPECT_EQ(chip.Register(0, 4), 0);
}

// The receiver found off (the chip was reset behind the driver): the next
// query brings the chip up again.
TEST_F(Lanbox, AQueryRevivesAStoppedReceiver) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    chip.Write(14, 0x3300, 2);
    chip.Write(4, 0, 2);
    QueryUlong(OID_GEN_XMIT_OK);
    EXPECT_EQ(chip.Register(0, 4), 0x0300);
    FromFar(FrameTo(kChipMac, 60));
    ASSERT_TRUE(WaitReceived(1));
}

// The reset handler as NDIS calls it: the chip reset and brought up again;
// a soft reset bit that does not read back fails it.
TEST_F(Lanbox, ResetReinitialisesAndReportsTheResult) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    NDIS_HANDLE context = ndis::AttributesOf(kInstance).context;
    BOOLEAN addressing = TRUE;
    EXPECT_EQ(lanbox::PcNicReset(&addressing, context), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(chip.Register(0, 4), 0x0300);
    EXPECT_EQ(chip.Register(2, 12) >> 8, 0x33);
    FromFar(FrameTo(kChipMac, 60));
    ASSERT_TRUE(WaitReceived(1));
    chip.SetLink(false);
    chip.SetResetReadsBack(false);
    EXPECT_EQ(lanbox::PcNicReset(&addressing, context), NDIS_STATUS_FAILURE);
    chip.SetResetReadsBack(true);
    EXPECT_EQ(lanbox::PcNicReset(&addressing, context), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(QueryUlong(OID_GEN_MEDIA_CONNECT_STATUS), 1u) << "link down after 100000 reads";
    // A chip that is not found again fails the reset.
    chip.SetRevision(0x3350);
    EXPECT_EQ(lanbox::PcNicReset(&addressing, context), NDIS_STATUS_FAILURE);
    chip.SetRevision(0x3345);
    EXPECT_EQ(lanbox::PcNicReset(&addressing, context), NDIS_STATUS_SUCCESS);
}

// An MMU that stays busy: the interrupt handler gives up its waits and the
// frames still come in; halt still ends.
TEST_F(Lanbox, AStuckMmuNeverHangsTheInterruptHandler) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    chip.SetMmuBusyReads(-1);
    FromFar(FrameTo(kChipMac, 60, 1));
    FromFar(FrameTo(kChipMac, 60, 2));
    ASSERT_TRUE(WaitReceived(2));
    ndis::Send(kInstance, FrameTo(kBroadcast, 60));
    ASSERT_TRUE(ndis::WaitSendsDone(kInstance));
    Deregister();
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
}

}  // namespace
