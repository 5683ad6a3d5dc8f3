// Frames both ways, the transmit ring's limits, faults on the bulk pipes,
// power, Halt under traffic, and many callers at once.
#include <atomic>
#include <mutex>

#include "uxe_fixture.h"

namespace uxe_test {
namespace {

constexpr char16_t kName[] = u"uxethce1";
using platform::usb::EndpointFault;

// Each test starts with one adapter up and idle and a peer on the far end of the wire that records
// what the chip sends. The record is kept under lock_, since frames can arrive while the test
// thread reads it.
class UxeData : public Uxe {
protected:
    void SetUp() override {
        Uxe::SetUp();
        // The peer is attached before the plug, so that it sees the adapter's frames from the
        // first one on.
        wire.AttachPeer([this](const platform::net::Frame& f) {
            std::lock_guard<std::mutex> lock(lock_);
            atPeer_.push_back(f);
        });
        model = Plug(&d);
        ASSERT_TRUE(platform::ndis::Registered(kName));
        // Bring-up traffic must be over before a test sets a fault, or a fault counted for one
        // transfer could hit the wrong one.
        ASSERT_TRUE(Quiet(d));
    }
    void TearDown() override {
        // The peer's callback holds this, so it is detached before the fixture and its members go.
        wire.DetachFar();
        Uxe::TearDown();
    }
    std::vector<Frame> AtPeer() {
        // Returns a copy, so the caller can look through it while further frames arrive.
        std::lock_guard<std::mutex> lock(lock_);
        return atPeer_;
    }
    // For polling: it takes the count without copying the frames.
    size_t AtPeerCount() {
        std::lock_guard<std::mutex> lock(lock_);
        return atPeer_.size();
    }
    NDIS_STATUS SendAndWait(const Frame& f, size_t chunk = 0) {
        NDIS_STATUS immediate = 0;
        const uint64_t id = platform::ndis::Send(kName, f, &immediate, chunk);
        // Any status other than pending is already the final one, and no completion is waited for.
        // A refused frame returns here.
        if (immediate != NDIS_STATUS_PENDING) return immediate;
        EXPECT_TRUE(Eventually([&] { return platform::ndis::Outcome(kName, id).done; }));
        return platform::ndis::Outcome(kName, id).status;
    }
    // Fifteen receives on the IN pipe are the driver's full set, so reaching that count shows that
    // each finished one has been posted again.
    bool Posted15() { return Eventually([&] { return platform::usb::PendingTransfers(d, 0x81) == 15; }); }

    std::shared_ptr<Uxe4512Model> model;
    platform::usb::Device* d = nullptr;

private:
    std::mutex lock_;
    std::vector<Frame> atPeer_;
};

TEST_F(UxeData, FramesCrossBothWaysWhole) {
    const platform::net::Mac to = {0x02, 0, 0, 0, 0, 0x09};
    size_t sent = 0;
    // The sizes run from a bare 14-byte header to the largest frame, 1514, and sit on both sides
    // of the 60-byte minimum. With three ways of chunking that makes 24 sends.
    for (size_t n : {14, 42, 59, 60, 61, 600, 1513, 1514}) {
        for (size_t chunk : {0, 7, 512}) {
            SCOPED_TRACE(std::to_string(n) + " bytes in chunks of " + std::to_string(chunk));
            const Frame f = TestFrame(n, to, static_cast<uint8_t>(n + chunk));
            ASSERT_EQ(SendAndWait(f, chunk), NDIS_STATUS_SUCCESS);
            sent++;
            // The send's completion and the frame's arrival at the peer are separate events, so
            // arrival is awaited on its own.
            ASSERT_TRUE(Eventually([&] { return AtPeerCount() == sent; }));
            Frame got = AtPeer().back();
            Frame want = f;
            // A 14-byte frame is expected as 60 bytes with 46 zeros at the end; one of 61 stays as
            // it is.
            want.resize(std::max<size_t>(n, 60), 0);  // the chip pads what is short
            EXPECT_EQ(got, want);
        }
    }
    for (size_t n : {60, 61, 1000, 1514}) {
        SCOPED_TRACE(n);
        const Frame f = ToStation(n, static_cast<uint8_t>(n));
        wire.ToChip(f);
        ASSERT_TRUE(platform::ndis::WaitReceived(kName, 1));
        // Taking the frames empties the list, so the next round's wait for one frame is not met by
        // this one.
        EXPECT_EQ(platform::ndis::TakeReceived(kName), std::vector<Frame>{f});
    }
    // A 42-byte frame arrives padded to 60.
    Frame arp = ToStation(42);
    wire.ToChip(arp);
    ASSERT_TRUE(platform::ndis::WaitReceived(kName, 1));
    arp.resize(60, 0);
    EXPECT_EQ(platform::ndis::TakeReceived(kName), std::vector<Frame>{arp});
    ULONG v = 0;
    EXPECT_EQ(QueryU32(kName, OID_GEN_XMIT_OK, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, sent);
    EXPECT_EQ(QueryU32(kName, OID_GEN_RCV_OK, &v), NDIS_STATUS_SUCCESS);
    // Four sizes from the loop and the padded 42-byte frame.
    EXPECT_EQ(v, 5u);
    EXPECT_TRUE(Posted15());
}

TEST_F(UxeData, TheRingHolds199FramesThenSaysResources) {
    // A count of -1 keeps the fault on, so no OUT transfer ends and every accepted frame keeps its
    // place in the ring.
    platform::usb::SetEndpointFault(d, 0x02, EndpointFault::Hang, -1);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 199; i++) {
        NDIS_STATUS s = 0;
        ids.push_back(platform::ndis::Send(kName, ToStation(100, static_cast<uint8_t>(i)), &s));
        ASSERT_EQ(s, NDIS_STATUS_PENDING) << "frame " << i;
    }
    NDIS_STATUS s = 0;
    platform::ndis::Send(kName, ToStation(100), &s);
    EXPECT_EQ(s, NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(Eventually([&] { return platform::usb::PendingTransfers(d, 0x02) == 3; }));
    // The count could pass through 3 on its way up, so it is read again once everything has
    // settled.
    EXPECT_TRUE(platform::clock::Settle());
    EXPECT_EQ(platform::usb::PendingTransfers(d, 0x02), 3u) << "three in flight at most";
    // Halt with all of it under way: every frame ends once, failed.
    Unplug(d);
    for (uint64_t id : ids) {
        const auto o = platform::ndis::Outcome(kName, id);
        EXPECT_TRUE(o.done);
        EXPECT_EQ(o.status, NDIS_STATUS_FAILURE);
    }
}

TEST_F(UxeData, FramesOfNoBytesOrMoreThan1514AreRefused) {
    const struct {
        size_t bytes;
        NDIS_STATUS status;
    } cases[] = {{0, NDIS_STATUS_INVALID_LENGTH}, {1515, NDIS_STATUS_INVALID_LENGTH}, {1514, NDIS_STATUS_SUCCESS},
                 {1, NDIS_STATUS_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A single byte is accepted although it is shorter than an Ethernet header: the driver
        // checks only for nothing and for more than 1514.
        EXPECT_EQ(SendAndWait(Frame(c.bytes, 0x5A)), c.status);
    }
    // Only the frames of 1514 bytes and of 1 byte reach the chip.
    EXPECT_EQ(model->FramesSent(), 2u);
}

// The lasting stall has to stay last in the table, because the pipe does not recover from it and
// later cases would fail with it.
TEST_F(UxeData, EachFaultOfTheOutPipeEndsItsFrameOnceFailed) {
    const struct {
        const char* what;
        EndpointFault fault;
        uint32_t bits;
        bool lasting;  // later sends are refused
    } cases[] = {
        {"a stall that clears", EndpointFault::Stall, 0, false},
        {"CRC error", EndpointFault::ErrorBits, USB_CRC_ERROR, false},
        {"cancelled", EndpointFault::ErrorBits, USB_CANCELED_ERROR, false},
        {"a stall that does not clear", EndpointFault::StickyStall, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::usb::SetEndpointFault(d, 0x02, c.fault, 1, c.bits);
        EXPECT_EQ(SendAndWait(ToStation(80)), NDIS_STATUS_FAILURE);
        // The second send meets no new fault, so it shows whether the pipe was recovered after the
        // first.
        EXPECT_EQ(SendAndWait(ToStation(80)), c.lasting ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
    }
    // One for each of the three cases that recover: their second frames. The failed frames never
    // reached the chip.
    EXPECT_EQ(model->FramesSent(), 3u);
}

TEST_F(UxeData, AFrameThatCannotBeIssuedWaitsForTheNext) {
    // The issue call itself fails once, so no transfer exists whose completion could move the
    // first frame on. It stays queued until the second send starts the ring again.
    platform::usb::SetEndpointFault(d, 0x02, EndpointFault::FailIssue, 1, ERROR_GEN_FAILURE);
    NDIS_STATUS s = 0;
    const uint64_t first = platform::ndis::Send(kName, ToStation(70, 1), &s);
    ASSERT_EQ(s, NDIS_STATUS_PENDING);
    EXPECT_EQ(SendAndWait(ToStation(70, 2)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return platform::ndis::Outcome(kName, first).done; }));
    EXPECT_EQ(platform::ndis::Outcome(kName, first).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AtPeerCount(), 2u);
    // Byte 14 is the first after the header and comes from the seed, so it tells the two frames
    // apart.
    EXPECT_EQ(AtPeer()[0][14], ToStation(70, 1)[14]) << "in the order sent";
}

TEST_F(UxeData, AReceiveFaultCancelsEverythingThenFifteenArePostedAgain) {
    // Frames wait behind transfers that do not end.
    platform::usb::SetEndpointFault(d, 0x02, EndpointFault::Hang, 3);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 10; i++) ids.push_back(platform::ndis::Send(kName, ToStation(64, static_cast<uint8_t>(i))));
    ASSERT_TRUE(Eventually([&] { return platform::usb::PendingTransfers(d, 0x02) == 3; }));
    platform::usb::SetEndpointFault(d, 0x81, EndpointFault::ErrorBits, 1, USB_CRC_ERROR);
    // The fault hits the next IN transfer issued: take one receive to make room for it.
    wire.ToChip(ToStation(60));
    ASSERT_TRUE(Eventually([&] {
        for (uint64_t id : ids)
            if (!platform::ndis::Outcome(kName, id).done) return false;
        return true;
    }));
    // The receive fault also fails the frames that were never issued, not just the three in
    // flight.
    for (uint64_t id : ids) EXPECT_EQ(platform::ndis::Outcome(kName, id).status, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(Posted15());
    // And the adapter carries frames again.
    EXPECT_EQ(SendAndWait(ToStation(64)), NDIS_STATUS_SUCCESS);
    // Drops the frame that set off the fault, so that the wait below can only be met by the new
    // one.
    platform::ndis::TakeReceived(kName);
    wire.ToChip(ToStation(61));
    EXPECT_TRUE(platform::ndis::WaitReceived(kName, 1));
}

TEST_F(UxeData, AStallOfTheInPipeStopsTheAdapterForGood) {
    platform::usb::SetEndpointFault(d, 0x81, EndpointFault::Stall, 1);
    // The frame completes a posted receive, and the transfer issued in its place meets the stall.
    wire.ToChip(ToStation(60));
    // The driver notices the stall on its own time and sends may still succeed until then, so
    // sending is repeated until one is refused.
    ASSERT_TRUE(Eventually([&] { return SendAndWait(ToStation(60)) == NDIS_STATUS_FAILURE; }));
    EXPECT_TRUE(Eventually([&] { return platform::usb::PendingTransfers(d, 0x81) == 0; }));
    EXPECT_TRUE(platform::clock::Settle());
    EXPECT_EQ(platform::usb::PendingTransfers(d, 0x81), 0u) << "nothing posted while stalled";
}

TEST_F(UxeData, ReceivesTooShortToHoldAFrameAreDroppedAndPostedAgain) {
    const uint64_t before = platform::ndis::ReceivedCount(kName);
    platform::usb::SetEndpointFault(d, 0x81, EndpointFault::ZeroLength, 1);
    wire.ToChip(ToStation(60));  // completes one posted transfer; its replacement meets the fault
    ASSERT_TRUE(platform::ndis::WaitReceived(kName, 1));
    // A receive needs at least 15 bytes, a 14-byte header and the status byte. One and 14 both
    // fall short, the second by a single byte.
    for (size_t n : {1, 14}) platform::usb::QueueIn(d, 0x81, std::vector<uint8_t>(n, 0xEE));
    EXPECT_TRUE(Posted15());
    // Fifteen may still be posted before the short data is taken up, so the queue must be empty
    // before the count means anything.
    ASSERT_TRUE(Eventually([&] { return platform::usb::QueuedIn(d, 0x81) == 0; }));
    EXPECT_TRUE(Posted15());
    // 15 bytes: a header and the status byte, a frame of 14.
    platform::usb::QueueIn(d, 0x81, std::vector<uint8_t>(15, 0xAB));
    // The first frame has not been taken yet, so the wait is for two.
    ASSERT_TRUE(platform::ndis::WaitReceived(kName, 2));
    const auto got = platform::ndis::TakeReceived(kName);
    ASSERT_EQ(got.size(), 2u);
    // The last of the 15 bytes is the chip's status and is cut off before the frame is passed up.
    EXPECT_EQ(got[1], Frame(14, 0xAB));
    // Only the two real frames count; the receives of 0, 1 and 14 bytes leave the counter alone.
    EXPECT_EQ(platform::ndis::ReceivedCount(kName), before + 2);
}

TEST_F(UxeData, LowPowerRefusesSendsAndD0PostsFifteenAgain) {
    ASSERT_EQ(SetU32(kName, OID_PNP_SET_POWER, NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    NDIS_STATUS s = 0;
    platform::ndis::Send(kName, ToStation(60), &s);
    EXPECT_EQ(s, NDIS_STATUS_RESET_IN_PROGRESS);
    // Receives already posted still deliver in D3 but are not replaced: five frames take the
    // fifteen down to ten.
    for (int i = 0; i < 5; i++) wire.ToChip(ToStation(60, static_cast<uint8_t>(i)));
    ASSERT_TRUE(platform::ndis::WaitReceived(kName, 5));
    ASSERT_TRUE(Eventually([&] { return platform::usb::PendingTransfers(d, 0x81) == 10; }));
    EXPECT_TRUE(platform::clock::Settle());
    EXPECT_EQ(platform::usb::PendingTransfers(d, 0x81), 10u) << "nothing posted in D3";
    ASSERT_EQ(SetU32(kName, OID_PNP_SET_POWER, NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Posted15());
    // Compares only the bits 0x10, 0x08 and 0x02 of the running value 0x3A.
    EXPECT_EQ(model->Configuration() & 0x1A, 0x1A);
    EXPECT_EQ(SendAndWait(ToStation(60)), NDIS_STATUS_SUCCESS);
}

TEST_F(UxeData, HaltWithTransfersThatNeverEndLeavesNothing) {
    platform::usb::SetEndpointFault(d, 0x02, EndpointFault::Hang, -1);
    // Three of the twenty get into flight and never end; the other seventeen wait in the ring.
    for (int i = 0; i < 20; i++) platform::ndis::Send(kName, ToStation(100));
    ASSERT_TRUE(Eventually([&] { return platform::usb::PendingTransfers(d, 0x02) == 3; }));
    // The fixture's teardown judges what is left; the wrapper judges every frame.
    const uint64_t sent = model->FramesSent();
    EXPECT_EQ(platform::ndis::DeregisterAdapter(kName), NDIS_STATUS_SUCCESS);
    // Read without waiting: once the deregistration returns, every send is completed and every
    // transfer and pipe is gone.
    EXPECT_EQ(platform::ndis::PendingSends(kName), 0u);
    EXPECT_EQ(model->FramesSent(), sent);
    EXPECT_EQ(platform::usb::PendingTransfers(d, 0x02), 0u);
    EXPECT_EQ(platform::usb::PendingTransfers(d, 0x81), 0u);
    EXPECT_EQ(platform::usb::Record(d).openPipes, 0u);
}

TEST_F(UxeData, ManyCallersAtOnceLoseAndDoubleNothing) {
    // That is 600 frames out and 300 in.
    constexpr int kSenders = 4, kPerSender = 150, kIncoming = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    std::mutex idsLock;
    std::vector<uint64_t> ids;
    for (int t = 0; t < kSenders; t++)
        threads.emplace_back([&, t] {
            // The counter moves only when a frame is accepted. One refused by a full ring is tried
            // again with the same number, so the sequence has no gaps.
            for (int i = 0; i < kPerSender;) {
                // The remainder is 0 to 1454, so sizes run from 60 to 1514, the largest allowed.
                // For t = 1 and i = 40 it is 1637 % 1455 = 182, a frame of 242 bytes.
                Frame f = ToStation(60 + static_cast<size_t>((t * 397 + i * 31) % 1455), static_cast<uint8_t>(t));
                // The sender and its sequence number, low byte first, go into the payload. The
                // pair is unique among the 600 frames, and the peer's record is checked by it.
                f[14] = static_cast<uint8_t>(t);
                f[15] = static_cast<uint8_t>(i);
                f[16] = static_cast<uint8_t>(i >> 8);
                NDIS_STATUS s = 0;
                const uint64_t id = platform::ndis::Send(kName, f, &s);
                if (s == NDIS_STATUS_RESOURCES) {
                    std::this_thread::yield();
                    continue;
                }
                EXPECT_EQ(s, NDIS_STATUS_PENDING);
                std::lock_guard<std::mutex> lock(idsLock);
                ids.push_back(id);
                accepted++;
                i++;
            }
        });
    threads.emplace_back([&] {  // OIDs while it runs
        while (!stop) {
            ULONG v;
            EXPECT_EQ(QueryU32(kName, OID_GEN_XMIT_OK, &v), NDIS_STATUS_SUCCESS);
            // The same filter each time, so that the configuration can still be compared with 0x3A
            // at the end.
            EXPECT_EQ(SetU32(kName, OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST),
                      NDIS_STATUS_SUCCESS);
        }
    });
    threads.emplace_back([&] {  // CheckForHang, every 2 s of virtual time
        while (!stop) {
            // Half a second of virtual time for about each millisecond of real time, so many hang
            // checks fall within the traffic.
            platform::clock::Advance(500000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < kIncoming; i++) {
        Frame f = ToStation(60 + static_cast<size_t>(i * 7 % 1455), 9);
        // 300 numbers need two bytes: frame 299 carries 43 and 1, as 43 + 256 = 299.
        f[14] = static_cast<uint8_t>(i);
        f[15] = static_cast<uint8_t>(i >> 8);
        wire.ToChip(f);
        // A short pause after each 16 frames gives the driver time to take frames in and post
        // receives again.
        if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // The senders are the first four threads in the vector; the two that run until stop come after
    // them, so the order of creation matters.
    for (int t = 0; t < kSenders; t++) threads[t].join();
    // Waited for before stop is set, so that the clock goes on moving while the last sends
    // complete.
    ASSERT_TRUE(platform::ndis::WaitSendsDone(kName, 30000));
    stop = true;
    for (size_t t = kSenders; t < threads.size(); t++) threads[t].join();
    // Everything the chip queued must have been passed up and nothing may be left on the IN pipe,
    // or the counts below would be taken too early.
    ASSERT_TRUE(Eventually([&] { return model->FramesQueued() == platform::ndis::ReceivedCount(kName) &&
                                        platform::usb::QueuedIn(d, 0x81) == 0; }));

    // Every send done once and successful, each frame out exactly once.
    for (uint64_t id : ids) EXPECT_EQ(platform::ndis::Outcome(kName, id).status, NDIS_STATUS_SUCCESS);
    const auto out = AtPeer();
    EXPECT_EQ(out.size(), static_cast<size_t>(kSenders * kPerSender));
    std::set<std::pair<int, int>> seen;
    for (const auto& f : out) seen.insert({f[14], f[15] | f[16] << 8});
    EXPECT_EQ(seen.size(), out.size()) << "no frame doubled";
    // What the chip took in reached the protocol, none twice.
    const auto in = platform::ndis::TakeReceived(kName);
    std::set<int> got;
    for (const auto& f : in) got.insert(f[14] | f[15] << 8);
    EXPECT_EQ(got.size(), in.size());
    // The chip may drop frames when they come faster than they are taken, so the two counts
    // together must make 300; a frame lost in the driver would leave the sum short.
    EXPECT_EQ(in.size() + model->FramesDropped(), static_cast<size_t>(kIncoming));
    EXPECT_EQ(model->PhyOverlaps(), 0u);
    EXPECT_EQ(model->Configuration(), 0x3A);
    ULONG v = 0;
    EXPECT_EQ(QueryU32(kName, OID_GEN_XMIT_OK, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, static_cast<ULONG>(kSenders * kPerSender));
}

}  // namespace
}  // namespace uxe_test
