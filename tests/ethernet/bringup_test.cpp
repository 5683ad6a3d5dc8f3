// The chip's bring-up, the PHY accesses and the link watch, in virtual time.
#include "uxe_fixture.h"

namespace uxe_test {
namespace {

constexpr char16_t kName[] = u"uxethce1";

// The vendor requests the host driver saw of one kind.
size_t Requests(platform::usb::Device* d, uint8_t type, uint8_t request, uint16_t index) {
    size_t n = 0;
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
    size_t wake = SIZE_MAX, station = SIZE_MAX;
    for (size_t i = 0; i < controls.size(); i++) {
        if (controls[i].bRequest == 0x10 && wake == SIZE_MAX) wake = i;
        if (controls[i].bRequest == 0x0E && controls[i].wIndex == 0x0F && station == SIZE_MAX) station = i;
    }
    EXPECT_LT(wake, station);
    EXPECT_EQ(model->Phy(4), 0x0461);
    EXPECT_EQ(model->Phy(0), 0x1100) << "auto-negotiation and full duplex, the restart bit taken";
    EXPECT_EQ(model->Configuration(), 0x3A);
    EXPECT_EQ(model->PhyOverlaps(), 0u);
    // Negotiation takes 1.2 s: done at the third half-second look.
    EXPECT_EQ(platform::clock::NowMicroseconds(), 1'500'000u);
    ULONG v = 0;
    EXPECT_EQ(QueryU32(kName, OID_GEN_LINK_SPEED, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, 100000u);
    EXPECT_EQ(QueryU32(kName, OID_GEN_MEDIA_CONNECT_STATUS, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, 0u);
}

TEST_F(Uxe, NegotiationTimeDecidesHowLongBringUpWaits) {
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
        auto model = Plug(&d, kStation,
                          [&](Uxe4512Model& m) { m.SetNegotiationTime(c.negotiation); });
        const std::u16string name = platform::ndis::Adapters().back();
        EXPECT_EQ(platform::clock::NowMicroseconds() - start, c.bringUp);
        ULONG v = 99;
        EXPECT_EQ(QueryU32(name, OID_GEN_MEDIA_CONNECT_STATUS, &v), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(v, c.connected);
        Unplug(d);
    }
}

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
    EXPECT_EQ(Requests(d, 0xC0, 0x0E, 0x0D), 10u);
    EXPECT_EQ(model->PhyAccesses(), 1u) << "the bring-up ends with the failed access";
}

TEST_F(Uxe, AStalledRequestFailsTheBringUpAndTheNextPlugComesUp) {
    platform::usb::Device* d = nullptr;
    Plug(&d, kStation, [](Uxe4512Model& m) { m.StallRequests(1); });
    EXPECT_FALSE(platform::ndis::Registered(kName));
    Unplug(d);
    Plug(&d);
    EXPECT_TRUE(platform::ndis::Registered(u"uxethce2"));
}

TEST_F(Uxe, CheckForHangIndicatesEachChangeOfTheLinkOnce) {
    platform::usb::Device* d = nullptr;
    auto model = Plug(&d, kStation, [](Uxe4512Model& m) { m.SetCable(false); });
    ASSERT_TRUE(platform::ndis::Registered(kName));
    ASSERT_TRUE(Quiet(d));
    auto statuses = [&] {
        std::vector<NDIS_STATUS> s;
        for (const auto& i : platform::ndis::Statuses(kName)) s.push_back(i.status);
        return s;
    };
    auto checks = [&](uint32_t n) {
        const uint32_t target = platform::ndis::HangChecks(kName) + n;
        return RunUntil([&] { return platform::ndis::HangChecks(kName) >= target; });
    };
    // Down at the start: told at the first check, then never again while it stays so.
    ASSERT_TRUE(checks(3));
    EXPECT_EQ(statuses(), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT});

    model->SetCable(true);
    ASSERT_TRUE(checks(4));
    EXPECT_EQ(statuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}));
    ULONG v = 0;
    EXPECT_EQ(QueryU32(kName, OID_GEN_LINK_SPEED, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, 100000u) << "a partner with 100 Mbit/s too is met at the 10 advertised";

    model->SetCable(false);
    ASSERT_TRUE(checks(3));
    EXPECT_EQ(statuses().size(), 3u);
    EXPECT_EQ(statuses().back(), NDIS_STATUS_MEDIA_DISCONNECT);
    EXPECT_EQ(model->PhyOverlaps(), 0u);
}

TEST_F(Uxe, ARequestThatNeverEndsIsAbortedAndAwaited) {
    platform::usb::Device* d = nullptr;
    auto model = Plug(&d);
    ASSERT_TRUE(Quiet(d));
    platform::usb::SetDeviceFault(d, platform::usb::DeviceFault::ControlHang, 1);
    NDIS_STATUS result = NDIS_STATUS_PENDING;
    std::thread set([&] { result = SetU32(kName, OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS); });
    // The request waits its 20 ms of virtual time, then gives up.
    ASSERT_TRUE(Eventually([&] { return platform::clock::NextDeadline() <= platform::clock::NowMicroseconds() + 20000; }));
    platform::clock::Advance(20000);
    set.join();
    EXPECT_EQ(result, NDIS_STATUS_FAILURE);
    // Aborted and closed: only the posted receives are open.
    EXPECT_EQ(platform::usb::Record(d).pendingTransfers, platform::usb::PendingTransfers(d, 0x81));
    // The next request goes through.
    EXPECT_EQ(SetU32(kName, OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(model->Configuration() & 0x01, 0x01);
}

}  // namespace
}  // namespace uxe_test
