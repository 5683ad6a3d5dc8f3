// The chip level through the adapter's bring-up: detection (revisions, the
// MMU time-out, the reset bit), the register sequence, station address
// overrides, the adapter's refusals, the CIS walk over hand-built images and
// the PC card path from insertion to removal.
#include <cstring>

#include "lanbox.h"
#include "lanbox_fixture.h"
#include "pcnic.h"
#include "platform/board_models.h"
#include "platform/pccard.h"
#include "platform/registry.h"

namespace {

namespace ndis = platform::ndis;
namespace pc = platform::pccard;

// The cases show that the last hex digit is free and the rest must be 0x334: 0x3340 and 0x334F
// pass, while 0x3350 and 0x3240 do not.
TEST_F(Lanbox, DetectionTakesEveryRevisionOfTheFamilyAndNoOther) {
    struct Case {
        uint16_t revision;
        bool found;
    } cases[] = {{0x3340, true}, {0x3345, true}, {0x334F, true}, {0x3350, false}, {0x3240, false}, {0x0000, false}};
    WriteKeys();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.revision);
        chip.SetRevision(c.revision);
        // The log grows over the whole test, so the refusal is measured against its length before
        // this case: exactly one new entry.
        const size_t logged = ndis::ErrorLog().size();
        EXPECT_EQ(Register() == NDIS_STATUS_SUCCESS, c.found);
        if (!c.found) {
            ASSERT_EQ(ndis::ErrorLog().size(), logged + 1);
            EXPECT_EQ(ndis::ErrorLog().back().code, 0xC000138Bu);
        }
        // Runs after refusals too, so each case starts without an adapter.
        Deregister();
    }
    EXPECT_EQ(ndis::IoPortRanges(), 0u);
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
}

TEST_F(Lanbox, AStuckMmuOrAResetBitThatDoesNotReadBackRefusesTheAdapter) {
    WriteKeys();
    // One read below the limit: the MMU turns idle just in time and the adapter still comes up.
    chip.SetMmuBusyReads(9999);
    EXPECT_EQ(Register(), NDIS_STATUS_SUCCESS) << "cleared within 10000 reads";
    Deregister();
    // -1 keeps the MMU busy for good, so the wait runs out.
    chip.SetMmuBusyReads(-1);
    EXPECT_EQ(Register(), NDIS_STATUS_FAILURE);
    // The MMU is made well again first, so that the second refusal can come only from the reset
    // bit.
    chip.SetMmuBusyReads(0);
    chip.SetResetReadsBack(false);
    EXPECT_EQ(Register(), NDIS_STATUS_FAILURE);
    ASSERT_FALSE(ndis::ErrorLog().empty());
    EXPECT_EQ(ndis::ErrorLog().back().code, 0xC000138Bu);
    EXPECT_EQ(ndis::IoPortRanges(), 0u);
    // The list still holds the registration of the first adapter after it was removed, so one
    // entry shows that neither refused attempt got as far as the interrupt.
    EXPECT_EQ(ndis::Interrupts().size(), 1u) << "only the adapter that came up registered one";
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
}

// The registers written from detection to running, in order.
TEST_F(Lanbox, BringUpWritesTheRegisterSequence) {
    WriteKeys();
    // Cleared right before Register, so the record begins with detection.
    chip.ClearWrites();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    std::vector<std::tuple<int, uint32_t, uint32_t>> got;
    for (const auto& w : chip.Writes())
        if (w.offset != 14) got.emplace_back(w.bank, w.offset, w.value);
    // The comparison is exact, so an added, missing or reordered write fails. The reset pair on
    // bank 0, offset 4, appears twice because initialisation resets the chip again after detection
    // has done so.
    const std::vector<std::tuple<int, uint32_t, uint32_t>> expect = {
        {0, 4, 0x8000}, {0, 4, 0},      {1, 12, 0x00A0}, {1, 0, 0x10B2}, {2, 0, 0x40},   // detection
        {0, 4, 0x8000}, {0, 4, 0},      {1, 12, 0x09A0}, {0, 0, 0x0002},                  // initialisation
        {2, 12, 0x0004}, {2, 12, 0x3300},  // what was pending (transmitter empty) acknowledged, mask
        {3, 0, 0},      {3, 2, 0},      {3, 4, 0},       {3, 6, 0},                       // multicast table
        {0, 0, 0x0081}, {0, 4, 0x0300},                                                   // enable
    };
    EXPECT_EQ(got, expect);
}

// Each word gives two bytes, high byte first: 0x0012, 0x3456 and 0x789A make 00-12-34-56-78-9A.
// Words that are all zero or all 0xFFFF count as no override, and the chip's own address is used.
TEST_F(Lanbox, StationAddressOverrides) {
    struct Case {
        DWORD w0, w1, w2;
        std::vector<uint8_t> mac;
    } cases[] = {
        {0x0012, 0x3456, 0x789A, {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A}},
        {0x0000, 0x0000, 0x0000, {0x00, 0x80, 0x0F, 0x12, 0x34, 0x56}},
        {0xFFFF, 0xFFFF, 0xFFFF, {0x00, 0x80, 0x0F, 0x12, 0x34, 0x56}},
        {0x1FFFF, 0x0000, 0x0001, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}},  // low 16 bits only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w0);
        // Clears the last case's words, so that each case sees only its own.
        platform::registry::Clear();
        WriteKeys({{u"MAC0", c.w0}, {u"MAC1", c.w1}, {u"MAC2", c.w2}});
        ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
        uint8_t mac[6], perm[6];
        ASSERT_EQ(Query(OID_802_3_CURRENT_ADDRESS, mac, 6), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Query(OID_802_3_PERMANENT_ADDRESS, perm, 6), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), c.mac);
        EXPECT_EQ(std::vector<uint8_t>(perm, perm + 6), c.mac);
        uint8_t held[6];
        // An override must also be written to the chip, not just reported by the two queries.
        chip.StationAddress(held);
        EXPECT_EQ(std::vector<uint8_t>(held, held + 6), c.mac);
        Deregister();
        // A fresh load reads the driver's settings again.
        const uint8_t original[6] = {0x00, 0x80, 0x0F, 0x12, 0x34, 0x56};
        // The override has replaced the address in the chip model. Without restoring it, the
        // all-zero case would read back the first case's address instead of the chip's own.
        chip.SetStationAddress(original);
    }
    // The network address of the instance wins over the driver's words.
    platform::registry::Clear();
    // The same words as in the first case, which gave an address there, so the instance's setting
    // is seen to win over a valid override.
    WriteKeys({{u"MAC0", 0x0012}, {u"MAC1", 0x3456}, {u"MAC2", 0x789A}});
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText(
        "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX1\\Parms]\n\"NetworkAddress\"=\"02-11-22-33-44-55\"\n", &error));
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    uint8_t mac[6];
    ASSERT_EQ(Query(OID_802_3_CURRENT_ADDRESS, mac, 6), NDIS_STATUS_SUCCESS);
    const uint8_t expect[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, std::memcmp(mac, expect, 6));
}

TEST_F(Lanbox, RefusedConfigurations) {
    // An interrupt number of 200 is refused before any interrupt is registered.
    WriteKeys({}, {{u"InterruptNumber", 200}});
    EXPECT_EQ(Register(), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(ndis::Interrupts().empty());
    // Two processors: a second adapter is refused with the log entry.
    platform::registry::Clear();
    WriteKeys();
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText("[HKEY_LOCAL_MACHINE\\Comm\\LANBOX2\\Parms]\n", &error));
    // Set before the first adapter, which still comes up: two processors alone are no reason to
    // refuse, only a second adapter on them.
    ndis::SetProcessorCount(2);
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ndis::RegisterAdapter(u"LANBOX", u"LANBOX2"), NDIS_STATUS_FAILURE);
    ASSERT_FALSE(ndis::ErrorLog().empty());
    EXPECT_EQ(ndis::ErrorLog().back().code, 0xC0001391u);
    EXPECT_EQ(ndis::ErrorLog().back().values.size(), 1u);
    // Only 802.3 will do.
    Deregister();
    // Token ring is the only medium offered, so the driver finds nothing to select.
    ndis::SetMediaOffered({NdisMedium802_5});
    EXPECT_EQ(Register(), NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
}

// ---- The CIS walk over hand-built attribute images ---------------------------

struct CisCase {
    const char* what;
    std::vector<uint8_t> tuples;  // one byte per even address
    // On FALSE the two fields below are not compared.
    BOOL ok;
    ULONG configBase;
    USHORT maker;
};

TEST(LanboxCis, WalksStayInTheWindow) {
    // In tuple 0x1A the base follows two leading bytes, low byte first: 00 04 is 0x400. A body of
    // only four bytes is passed over, so the base stays 0 in the case with other tuples. Tuple
    // 0x20 starts with the maker, so 40 01 is 0x0140.
    const std::vector<CisCase> cases = {
        {"network card", pc::NetworkCis(0x0140, 0x800), TRUE, 0x800, 0x0140},
        {"null tuples are one byte",
         {0x00, 0x00, 0x1A, 0x05, 0x01, 0x01, 0x00, 0x04, 0x03, 0xFF}, TRUE, 0x400, 0},
        {"link 0xFF ends the chain", {0x20, 0x04, 0x40, 0x01, 0, 0, 0x10, 0xFF, 0x1A, 0x05, 1, 1, 0, 0x7F, 3},
         TRUE, 0, 0x0140},
        {"other tuples ignored", {0x15, 0x02, 'a', 'b', 0x1A, 0x04, 1, 1, 0, 4, 0xFF}, TRUE, 0, 0},
        {"configuration base past the window", {0x1A, 0x05, 0x01, 0x01, 0xF8, 0xFF, 0x03, 0xFF}, FALSE, 0, 0},
        {"body past the window", std::vector<uint8_t>(), FALSE, 0, 0},
        {"no terminator", std::vector<uint8_t>(), TRUE, 0, 0},
    };
    // Taken by copy, because two of the cases get their tuples built inside the loop.
    for (CisCase c : cases) {
        SCOPED_TRACE(c.what);
        // The filler 0xFF is also the end tuple, so a list shorter than the window ends where its
        // bytes stop.
        std::vector<uint8_t> window(0x1000, 0xFF);
        if (std::string(c.what) == "body past the window") {
            // A tuple near the end whose body runs past it.
            c.tuples.assign(0x800 - 2, 0x00);
            // The 0x7FE null tuples before it put this code at 0xFFC and its link at 0xFFE, the
            // last even address. The body of 0x40 bytes would then start at 0x1000, just outside.
            c.tuples.push_back(0x15);
            c.tuples.push_back(0x40);
        } else if (std::string(c.what) == "no terminator") {
            // 512 tuples of four bytes fill all 0x800 even addresses, so no 0xFF is left to stop
            // at. The walk must stop at the window's end and still succeed.
            c.tuples.clear();
            while (c.tuples.size() + 4 <= 0x800) c.tuples.insert(c.tuples.end(), {0x10, 0x02, 0x00, 0x00});
        }
        // Attribute memory carries data on even addresses only, so byte i goes to 2 * i and the
        // odd bytes keep the filler.
        for (size_t i = 0; i < c.tuples.size() && 2 * i < window.size(); i++) window[2 * i] = c.tuples[i];
        ULONG base = 0;
        USHORT maker = 0;
        EXPECT_EQ(lanbox::PcNicWalkCis(window.data(), ULONG(window.size()), &base, &maker), c.ok);
        if (c.ok) {
            EXPECT_EQ(base, c.configBase);
            EXPECT_EQ(maker, c.maker);
        }
    }
}

// ---- The PC card, from insertion to removal ----------------------------------

TEST_F(Lanbox, APcCardIsDetectedConfiguredAndRunsItsAdapter) {
    // The card's chip is a model of its own on the card's I/O, its line on pin 3.
    platform::hw::BankedNicModel card;
    // The driver is found from the card itself; no WriteKeys call comes before, unlike in the
    // tests for the fixed adapter.
    EXPECT_EQ(InsertCard(card), u"LANBOX");
    ASSERT_NE(pc::CardDevice(), nullptr);
    ASSERT_TRUE(ndis::Registered(kInstance));
    // Configured by the driver: function enabled, I/O at 0x300.
    EXPECT_EQ(pc::OptionRegister() & 0x01, 0x01);
    EXPECT_TRUE(pc::IoEnabled());
    const std::vector<ndis::InterruptRegistration> irqs = ndis::Interrupts();
    ASSERT_EQ(irqs.size(), 1u);
    EXPECT_EQ(irqs[0].vector, 3u | 0x01000500u);
    EXPECT_EQ(ndis::AttributesOf(kInstance).type, NDIS_INTERFACE_TYPE(8));
    uint8_t mac[6];
    ASSERT_EQ(Query(OID_802_3_CURRENT_ADDRESS, mac, 6), NDIS_STATUS_SUCCESS);
    // No override is set here, so the address must be the one the chip model holds.
    EXPECT_EQ(0, std::memcmp(mac, kChipMac, 6));
    // One frame each way.
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ndis::Send(kInstance, FrameTo(broadcast, 61));
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(Sent()[0], FrameTo(broadcast, 61));
    FromFar(FrameTo(kChipMac, 99));
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(ndis::TakeReceived(kInstance)[0], FrameTo(kChipMac, 99));
    // Out: the adapter halts, nothing stays.
    RemoveCard(card);
    EXPECT_FALSE(ndis::Registered(kInstance));
    EXPECT_EQ(ndis::IoPortRanges(), 0u);
    EXPECT_TRUE(ndis::Problems().empty()) << ndis::Problems().front();
}

}  // namespace
