// uxethce's names for the UXE4512 against the adapter model's own: a number
// that differs between the driver and the model shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "platform/uxe4512.h"
#include "uxe4512_regs.h"

namespace {

namespace drv = uxethce::regs;
namespace usb = platform::usb;

// Puts each constant of the driver beside the model's in tables of label, driver value and model
// value, and hands each table to one shared comparison, a test per table. Two further tests check
// what equality of pairs cannot: that the model covers the speeds the driver names, and that two
// driver values keep their exact bits. No adapter is plugged in and no state is kept, so the tests
// can run in any order.
struct Same {
    const char* name;
    uint32_t driver;
    uint32_t model;
};

const Same kIdentity[] = {
    {"vendor", drv::kVendorId, usb::kUxeVendor},
    {"product", drv::kProductId, usb::kUxeProduct},
    {"bulk OUT endpoint", drv::kBulkOutEndpoint, usb::kUxeEndpointOut},
    {"bulk IN endpoint", drv::kBulkInEndpoint, usb::kUxeEndpointIn},
};

const Same kRequests[] = {
    {"request type out", drv::kRequestTypeOut, usb::kUxeTypeOut},
    {"request type in", drv::kRequestTypeIn, usb::kUxeTypeIn},
    {"write register", drv::kRequestWriteRegister, usb::kUxeRequestWrite},
    {"read register", drv::kRequestReadRegister, usb::kUxeRequestRead},
    {"wake", drv::kRequestWake, usb::kUxeRequest10},
};

const Same kRegisters[] = {
    {"multicast hash", drv::kMulticastHash, usb::kUxeRegHash},
    {"PHY data", drv::kPhyData, usb::kUxeRegPhyData},
    {"PHY command 1", drv::kPhyCommand1, usb::kUxeRegPhyCmd1},
    {"PHY command 2", drv::kPhyCommand2, usb::kUxeRegPhyCmd2},
    {"configuration", drv::kConfiguration, usb::kUxeRegConfig},
    {"station address", drv::kStationAddress, usb::kUxeRegStation},
    {"PHY read", drv::kPhyCommandRead, uint32_t(usb::kUxePhyOpRead | usb::kUxePhyAddress)},
    {"PHY write", drv::kPhyCommandWrite, uint32_t(usb::kUxePhyOpWrite | usb::kUxePhyAddress)},
    {"PHY start", drv::kPhyStart, usb::kUxePhyStart},
    {"PHY done", drv::kPhyDone, usb::kUxePhyDone},
    {"PHY register bits", drv::kPhyRegisterMask, usb::kUxePhyRegMask},
    {"promiscuous", drv::kConfigPromiscuous, usb::kUxeConfigAll},
    {"multicast", drv::kConfigMulticast, usb::kUxeConfigGroups},
};

const Same kPhy[] = {
    {"control", drv::kPhyControl, usb::kUxePhyBmcr},
    {"status", drv::kPhyStatus, usb::kUxePhyBmsr},
    {"advertisement", drv::kPhyAdvertisement, usb::kUxePhyAnar},
    {"partner ability", drv::kPhyPartnerAbility, usb::kUxePhyAnlpar},
    {"restart auto-negotiation", drv::kControlRestartAutoNeg, usb::kUxeBmcrRestartAn},
    {"auto-negotiation complete", drv::kStatusAutoNegComplete, usb::kUxeBmsrAnComplete},
    {"link up", drv::kStatusLinkUp, usb::kUxeBmsrLink},
};

// EXPECT rather than ASSERT lets the loop run on after a mismatch, so one run names every row that
// differs. The array arrives as a bare pointer, so n must be that table's own length.
void ExpectSame(const Same* rows, size_t n) {
    for (size_t i = 0; i < n; i++) EXPECT_EQ(rows[i].driver, rows[i].model) << rows[i].name;
}

TEST(Uxe4512Registers, IdentityAndEndpointsAreTheModels) { ExpectSame(kIdentity, std::size(kIdentity)); }
TEST(Uxe4512Registers, VendorRequestsAreTheModels) { ExpectSame(kRequests, std::size(kRequests)); }
TEST(Uxe4512Registers, ChipRegistersAndCommandsAreTheModels) { ExpectSame(kRegisters, std::size(kRegisters)); }
TEST(Uxe4512Registers, PhyRegistersAndBitsAreTheModels) { ExpectSame(kPhy, std::size(kPhy)); }

TEST(Uxe4512Registers, TheModelNegotiatesEverySpeedTheDriverNames) {
    const uint32_t speeds = drv::kAbility10 | drv::kAbility100;
    // A subset check: the model may offer more abilities than these, but one missing speed bit
    // makes the masked value differ from speeds.
    EXPECT_EQ(usb::kUxeAbilities & speeds, speeds);
}

// Compared with literals, so changing either driver constant means changing this test too. In the
// MII advertisement register 0x0461 has bits 5 and 6 set (10 Mbit half and full duplex) and bits 7
// to 9 clear (the 100 Mbit modes).
TEST(Uxe4512Registers, TheAdvertisementIsTenMegabitsOnly) {
    EXPECT_EQ(drv::kAdvertised10, 0x0461);
    EXPECT_EQ(drv::kControlBringUp, 0x1300);
}

}  // namespace
