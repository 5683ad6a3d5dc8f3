// The chip's bring-up, the PHY accesses and the link watch, in virtual time.
#include <atomic>

#include "support/fault_loop.h"
#include "uxe_fixture.h"

namespace uxe_test {
namespace {

// The instance name the first plugged device gets. The number rises with each plug, even after a
// failed one, so a test that plugs again takes the name from Adapters().back() or writes the next
// one out.
constexpr char16_t kName[] = u"uxethce1";

// The vendor requests the host driver saw of one kind.
size_t Requests(platform::usb::Device* d, uint8_t type, uint8_t request, uint16_t index) {
    size_t n = 0;
    // Type, request and index must all match. The request's value field is not compared, so reads
    // of one register count together whatever they carry there.
    for (const auto& r : platform::usb::Record(d).controls)
        if (r.bmRequestType == type && r.bRequest == request && r.wIndex == index) n++;
    return n;
}

TEST_F(Uxe, BringUpWakesTheChipReadsItsAddressAndNegotiates10Mbit) {
    platform::usb::Device* d = nullptr;
    auto model = Plug(&d);
    ASSERT_TRUE(platform::ndis::Registered(kName));
    EXPECT_EQ(model->Requests10(), 1u);
    // Request 0x10 comes before the station address is read.
    const auto controls = platform::usb::Record(d).controls;
    // SIZE_MAX means not seen yet, and only the first request of each kind is kept. If request
    // 0x10 never came, wake would stay SIZE_MAX, which is below nothing, and the comparison would
    // fail.
    size_t wake = SIZE_MAX, station = SIZE_MAX;
    for (size_t i = 0; i < controls.size(); i++) {
        if (controls[i].bRequest == 0x10 && wake == SIZE_MAX) wake = i;
        if (controls[i].bRequest == 0x0E && controls[i].wIndex == 0x0F && station == SIZE_MAX) station = i;
    }
    EXPECT_LT(wake, station);
    // PHY register 4 holds what this side advertises. 0x0461 is 0x0400 (pause), 0x0040 and 0x0020
    // (10BASE-T full and half duplex) and 0x0001 (the 802.3 selector); the 100 Mbit/s bits 0x0080
    // and 0x0100 are clear.
    EXPECT_EQ(model->Phy(4), 0x0461);
    EXPECT_EQ(model->Phy(0), 0x1100) << "auto-negotiation and full duplex, the restart bit taken";
    EXPECT_EQ(model->Configuration(), 0x3A);
    EXPECT_EQ(model->PhyOverlaps(), 0u);
    // Negotiation takes 1.2 s: done at the third half-second look.
    EXPECT_GE(platform::clock::NowMicroseconds(), 1'500'000u);
    EXPECT_LT(platform::clock::NowMicroseconds(), 2'000'000u);
    ULONG v = 0;
    EXPECT_EQ(QueryU32(kName, OID_GEN_LINK_SPEED, &v), NDIS_STATUS_SUCCESS);
    // NDIS gives the speed in units of 100 bit/s, so 100000 is 10 Mbit/s.
    EXPECT_EQ(v, 100000u);
    EXPECT_EQ(QueryU32(kName, OID_GEN_MEDIA_CONNECT_STATUS, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, 0u);
}

TEST_F(Uxe, NegotiationTimeDecidesHowLongBringUpWaits) {
    // Bring-up looks every 500 ms, so the wait rounds up to the next look: 300 ms ends at the
    // first (0.5 s), 1 s exactly at the second, 3.6 s at the eighth (4 s). Twenty looks without
    // success make 10 s.
    const struct {
        uint64_t negotiation;  // microseconds
        uint64_t bringUp;      // the virtual time Initialize took
        ULONG connected;       // OID_GEN_MEDIA_CONNECT_STATUS
    } cases[] = {
        {300'000, 500'000, 0},
        {1'000'000, 1'000'000, 0},
        {3'600'000, 4'000'000, 0},
        {60'000'000, 10'000'000, 1},  // never within the 20 looks: up anyway, link down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.negotiation);
        const uint64_t start = platform::clock::NowMicroseconds();
        platform::usb::Device* d = nullptr;
        // The time has to be set before Initialize starts looking, so it goes in through Plug's
        // callback and not after Plug returns.
        auto model = Plug(&d, kStation,
                          [&](Uxe4512Model& m) { m.SetNegotiationTime(c.negotiation); });
        // Each round plugs a new device under a new number, so the fixed kName would name the
        // wrong adapter from the second round on.
        const std::u16string name = platform::ndis::Adapters().back();
        EXPECT_GE(platform::clock::NowMicroseconds() - start, c.bringUp);
        // The window is one look wide: for 3.6 s the elapsed time must lie from 4.0 s up to but
        // not including 4.5 s, so one look too many fails.
        EXPECT_LT(platform::clock::NowMicroseconds() - start, c.bringUp + 500'000);
        // 99 is neither connected (0) nor disconnected (1), so a query that succeeds without
        // writing its result is noticed.
        ULONG v = 99;
        EXPECT_EQ(QueryU32(name, OID_GEN_MEDIA_CONNECT_STATUS, &v), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(v, c.connected);
        Unplug(d);
    }
}

// The shared abilities are the partner's word ANDed with the advertised 0x0461. 0x05E1 gives
// 0x0461 and 0x0061 gives 0x0061, both with 10BASE-T bits; 0x0181 gives 0x0001, the selector
// alone, so no speed is found.
TEST_F(Uxe, LinkSpeedIsTheBestAbilityBothSidesShare) {
    const struct {
        uint16_t partner;
        ULONG speed;
    } cases[] = {
        {0x05E1, 100000},  // everything: the 10 Mbit/s advertised
        {0x0061, 100000},  // 10BASE-T only
        {0x0181, 0},       // 100BASE-TX only: nothing shared, the speed stays unset
        {0x0041, 100000},  // 10BASE-T full duplex only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partner);
        platform::usb::Device* d = nullptr;
        auto model = Plug(&d, kStation, [&](Uxe4512Model& m) { m.SetPartnerAbilities(c.partner); });
        const std::u16string name = platform::ndis::Adapters().back();
        ULONG v = 99;
        EXPECT_EQ(QueryU32(name, OID_GEN_LINK_SPEED, &v), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(v, c.speed);
        Unplug(d);
    }
}

TEST_F(Uxe, APhyWhoseDoneBitNeverRisesFailsAfterTenLooks) {
    platform::usb::Device* d = nullptr;
    auto model = Plug(&d, kStation, [](Uxe4512Model& m) { m.StickDoneBit(1); });
    EXPECT_FALSE(platform::ndis::Registered(kName));
    // Type 0xC0 is a vendor request from device to host, so only the reads of index 0x0D are
    // counted, not writes to it. The tenth read without the done bit ends the access.
    EXPECT_EQ(Requests(d, 0xC0, 0x0E, 0x0D), 10u);
    EXPECT_EQ(model->PhyAccesses(), 1u) << "the bring-up ends with the failed access";
}

TEST_F(Uxe, AStalledRequestFailsTheBringUpAndTheNextPlugComesUp) {
    platform::usb::Device* d = nullptr;
    Plug(&d, kStation, [](Uxe4512Model& m) { m.StallRequests(1); });
    EXPECT_FALSE(platform::ndis::Registered(kName));
    // The failed device is taken out first, so that the second Plug is a fresh attach. The failure
    // has used up number 1, hence uxethce2 below.
    Unplug(d);
    Plug(&d);
    EXPECT_TRUE(platform::ndis::Registered(u"uxethce2"));
}

TEST_F(Uxe, CheckForHangIndicatesEachChangeOfTheLinkOnce) {
    platform::usb::Device* d = nullptr;
    auto model = Plug(&d, kStation, [](Uxe4512Model& m) { m.SetCable(false); });
    ASSERT_TRUE(platform::ndis::Registered(kName));
    ASSERT_TRUE(Quiet(d));
    // Collects the status codes alone, in the order indicated, so a repeated or missing indication
    // shows as a different list.
    auto statuses = [&] {
        std::vector<NDIS_STATUS> s;
        for (const auto& i : platform::ndis::Statuses(kName)) s.push_back(i.status);
        return s;
    };
    auto checks = [&](uint32_t n) {
        // The target counts from the checks already made, so each call waits for n further ones
        // whatever came before. RunUntil moves virtual time on until they have happened.
        const uint32_t target = platform::ndis::HangChecks(kName) + n;
        return RunUntil([&] { return platform::ndis::HangChecks(kName) >= target; });
    };
    // Down at the start: told at the first check, then never again while it stays so.
    ASSERT_TRUE(checks(3));
    EXPECT_EQ(statuses(), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT});

    model->SetCable(true);
    // The extra checks leave room for the link to come up and then for at least one more look,
    // which must not indicate the connection a second time.
    ASSERT_TRUE(checks(4));
    EXPECT_EQ(statuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}));
    ULONG v = 0;
    EXPECT_EQ(QueryU32(kName, OID_GEN_LINK_SPEED, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, 100000u) << "a partner with 100 Mbit/s too is met at the 10 advertised";

    model->SetCable(false);
    ASSERT_TRUE(checks(3));
    // Three in all: disconnect, connect, disconnect. A count above that would mean an unchanged
    // state was told again.
    EXPECT_EQ(statuses().size(), 3u);
    EXPECT_EQ(statuses().back(), NDIS_STATUS_MEDIA_DISCONNECT);
    EXPECT_EQ(model->PhyOverlaps(), 0u);
}

TEST_F(Uxe, ARequestThatNeverEndsIsAbortedAndAwaited) {
    platform::usb::Device* d = nullptr;
    auto model = Plug(&d);
    ASSERT_TRUE(Quiet(d));
    // Set only after Quiet, so that the one hanging control transfer is the one the filter request
    // below makes.
    platform::usb::SetDeviceFault(d, platform::usb::DeviceFault::ControlHang, 1);
    NDIS_STATUS result = NDIS_STATUS_PENDING;
    // SetU32 blocks until the hung request is given up, and that needs virtual time to pass. It
    // therefore runs on its own thread while this one moves the clock.
    std::thread set([&] { result = SetU32(kName, OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS); });
    // The request waits its 20 ms of virtual time, then gives up.
    ASSERT_TRUE(Eventually([&] { return platform::clock::NextDeadline() <= platform::clock::NowMicroseconds() + 20000; }));
    platform::clock::Advance(20000);
    // The join also makes the write to result visible here, so result must not be read before it.
    set.join();
    EXPECT_EQ(result, NDIS_STATUS_FAILURE);
    // Aborted and closed: only the posted receives are open.
    EXPECT_EQ(platform::usb::Record(d).pendingTransfers, platform::usb::PendingTransfers(d, 0x81));
    // The next request goes through.
    EXPECT_EQ(SetU32(kName, OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
    // Promiscuous mode shows as bit 0, which is clear in the 0x3A that bring-up leaves.
    EXPECT_EQ(model->Configuration() & 0x01, 0x01);
}

}  // namespace
}  // namespace uxe_test

namespace uxe_test {
namespace {

TEST_F(Uxe, PhySequencesAndOtherRequestsNeverInterleave) {
    platform::usb::Device* d = nullptr;
    auto model = Plug(&d);
    ASSERT_TRUE(Quiet(d));
    // The miniport context gives the driver's own adapter object, so the threads can call the PHY
    // routines directly instead of going through OIDs.
    auto* adapter = static_cast<uxethce::UsbNicAdapter*>(platform::ndis::AttributesOf(u"uxethce1").context);
    ASSERT_NE(adapter, nullptr);
    // Read while nothing else runs, as the value that every concurrent read must return.
    const USHORT status = model->Phy(1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Three threads make 60 reads and 60 writes each, 360 PHY accesses in all, against 60 filter
    // requests from the fourth thread.
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 60; i++) {
                USHORT v = 0;
                if (uxethce::UsbNicPhyRead(adapter->device, 1, &v) != NDIS_STATUS_SUCCESS || v != status) wrong++;
                // This is the value register 4 already holds after bring-up, so the writes leave
                // nothing changed and any other value at the end comes from a mixed-up sequence.
                if (uxethce::UsbNicPhyWrite(adapter->device, 4, 0x0461) != NDIS_STATUS_SUCCESS) wrong++;
            }
        });
    threads.emplace_back([&] {
        // The filter also stays the same from call to call, so the configuration must end at the
        // 0x3A that bring-up set.
        for (int i = 0; i < 60; i++)
            if (SetU32(u"uxethce1", OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST) !=
                NDIS_STATUS_SUCCESS)
                wrong++;
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(model->PhyOverlaps(), 0u);
    EXPECT_EQ(model->Configuration(), 0x3A);
    EXPECT_EQ(model->Phy(4), 0x0461);
}

TEST_F(Uxe, RouteKeepsALongValueWhole) {
    // Names a driver loaded before wrote, longer than one name per attach so far.
    std::u16string earlier;
    // Nine names of 8 characters, three of 9 and 11 commas make 110 characters, a value of 222
    // bytes with its terminator.
    for (int i = 1; i <= 12; i++) {
        if (i > 1) earlier.push_back(u',');
        earlier.append(u"uxethce");
        earlier.append(platform::FromUtf8(std::to_string(i)));
    }
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\uxethce\\Linkage", 0, nullptr, 0, 0, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Route", 0, REG_SZ, reinterpret_cast<const BYTE*>(earlier.c_str()),
                             static_cast<DWORD>((earlier.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    Plug();
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\uxethce\\Linkage", 0, 0, &key), ERROR_SUCCESS);
    WCHAR buffer[512] = {};
    // Two bytes are held back from the query. They stay zero from the initialiser, so the buffer
    // ends in a null whatever is stored.
    DWORD size = sizeof buffer - 2, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Route", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    // The new name is appended even though uxethce1 already heads the list: earlier entries are
    // neither replaced nor merged.
    EXPECT_EQ(std::u16string(buffer), earlier + u",uxethce1");
}

// Refuses each use of one resource in turn while Initialize runs on a device
// that stays plugged; what Initialize built is undone each time.
class UxeRefused : public Uxe, public ::testing::WithParamInterface<std::pair<platform::faults::Point, support::FaultKind>> {};

TEST_P(UxeRefused, InitializeUndoesWhatItBuilt) {
    platform::usb::Device* d = nullptr;
    // With no negotiation time the repeated bring-ups below need not wait for a link.
    auto model = Plug(&d, kStation, [](Uxe4512Model& m) { m.SetNegotiationTime(0); });
    // Only the adapter goes; the device stays plugged. Each round of the loop can then run
    // Initialize alone, without a new attach.
    ASSERT_EQ(platform::ndis::DeregisterAdapter(u"uxethce1"), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(platform::clock::Settle());
    support::FaultLoop loop;
    loop.point = GetParam().first;
    loop.kind = GetParam().second;
    // Shared by body, which sets it, and check, which reads it to know whether there is an adapter
    // to remove.
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    loop.body = [&] {
        std::atomic<bool> done{false};
        // RegisterAdapter may wait on virtual time, so it runs on its own thread while RunUntil
        // moves the clock. The join comes before status is read.
        std::thread t([&] {
            status = platform::ndis::RegisterAdapter(u"uxethce", u"uxethce1");
            done = true;
        });
        RunUntil([&] { return done.load(); });
        t.join();
        return status == NDIS_STATUS_SUCCESS;
    };
    loop.check = [&](const support::FaultRun&) {
        // A round that came up is taken down again, so the next one starts without an adapter. A
        // refused round must have cleaned up by itself.
        if (status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(platform::ndis::DeregisterAdapter(u"uxethce1"), NDIS_STATUS_SUCCESS);
        }
        platform::clock::Settle();
    };
    const auto r = support::RunFaultLoop(loop);
    EXPECT_TRUE(r.Clean()) << r;
    // At least one refusal must have happened; otherwise the loop would pass without Initialize
    // ever meeting the fault.
    EXPECT_GT(r.refused, 0u) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Points, UxeRefused,
    ::testing::Values(std::pair{platform::faults::Point::Alloc, support::FaultKind::Persistent},
                      std::pair{platform::faults::Point::EventCreate, support::FaultKind::Transient},
                      std::pair{platform::faults::Point::EventCreate, support::FaultKind::Persistent},
                      std::pair{platform::faults::Point::ThreadCreate, support::FaultKind::Transient},
                      std::pair{platform::faults::Point::ThreadCreate, support::FaultKind::Persistent}));

}  // namespace
}  // namespace uxe_test
