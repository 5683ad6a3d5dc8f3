// The OID answers and sets: every query as a table, short buffers, the
// packet filter and the multicast list with the chip's table.
#include <cstring>

#include "lanbox_fixture.h"
#include "pcnic.h"

namespace {

namespace ndis = platform::ndis;

// Puts queries and sets to a registered adapter and checks the status, the byte counts and the
// data, and for filter and multicast sets also what the chip model then holds. The tests write the
// configuration keys before Register() and talk to the adapter only once that has succeeded.
// QueryCase pairs an OID with the exact bytes expected, so one comparison covers both value and
// length. The last test calls the driver's query handler directly with the adapter's context
// instead of going through the fixture.
struct QueryCase {
    NDIS_OID oid;
    std::vector<uint8_t> answer;
};

// Least significant byte first, as a ULONG lies in memory on a little-endian machine: 1514 is
// 0x05EA and becomes EA 05 00 00. U16 does the same for the two-byte version answers, so 0x0400
// becomes 00 04.
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
std::vector<uint8_t> U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

TEST_F(Lanbox, EveryQueryAnswersItsTableValueAndSize) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    const std::vector<uint8_t> mac(kChipMac, kChipMac + 6);
    // The answer is these 24 characters without the terminating NUL, which is why the table copies
    // text to text + 24 and not sizeof text.
    const char text[] = "Varnhold GmbH Tessarine.";
    // These are the answers of a freshly registered adapter: counters at zero, no packet filter
    // and an empty multicast list. The table has to run before any traffic or set. The link speed
    // counts in units of 100 bit/s, so 100000 is 10 Mbit/s.
    const std::vector<QueryCase> cases = {
        {OID_GEN_HARDWARE_STATUS, U32(0)},
        {OID_GEN_MEDIA_SUPPORTED, U32(0)},
        {OID_GEN_MEDIA_IN_USE, U32(0)},
        {OID_GEN_MAXIMUM_LOOKAHEAD, U32(1514)},
        {OID_GEN_MAXIMUM_FRAME_SIZE, U32(1500)},
        {OID_GEN_LINK_SPEED, U32(100000)},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, U32(2048)},
        {OID_GEN_RECEIVE_BUFFER_SPACE, U32(4096)},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, U32(256)},
        {OID_GEN_RECEIVE_BLOCK_SIZE, U32(1514)},
        {OID_GEN_VENDOR_ID, {0x01, 0x80, 0x0F, 0x00}},
        {OID_GEN_VENDOR_DESCRIPTION, std::vector<uint8_t>(text, text + 24)},
        {OID_GEN_CURRENT_PACKET_FILTER, U32(0)},
        {OID_GEN_CURRENT_LOOKAHEAD, U32(1514)},
        {OID_GEN_DRIVER_VERSION, U16(0x0400)},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, U32(1514)},
        {OID_GEN_MAC_OPTIONS, U32(13)},
        {OID_GEN_MEDIA_CONNECT_STATUS, U32(0)},
        {OID_GEN_MAXIMUM_SEND_PACKETS, U32(3)},
        {OID_GEN_VENDOR_DRIVER_VERSION, U16(1)},
        {OID_GEN_XMIT_OK, U32(0)},
        {OID_GEN_RCV_OK, U32(0)},
        {OID_GEN_XMIT_ERROR, U32(0)},
        {OID_GEN_RCV_ERROR, U32(0)},
        {OID_GEN_RCV_NO_BUFFER, U32(0)},
        {OID_802_3_PERMANENT_ADDRESS, mac},
        {OID_802_3_CURRENT_ADDRESS, mac},
        {OID_802_3_MULTICAST_LIST, {}},
        {OID_802_3_MAXIMUM_LIST_SIZE, U32(8)},
        {OID_802_3_RCV_ERROR_ALIGNMENT, U32(0)},
        {OID_802_3_XMIT_ONE_COLLISION, U32(0)},
        {OID_802_3_XMIT_MORE_COLLISIONS, U32(0)},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.oid);
        uint8_t buffer[256];
        // A byte the handler reports as written but leaves alone shows up as 0xEE; a zeroed buffer
        // would hide it behind the many zero answers.
        std::memset(buffer, 0xEE, sizeof buffer);
        ULONG written = 77, needed = 77;
        ASSERT_EQ(Query(c.oid, buffer, sizeof buffer, &written, &needed), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, c.answer.size()) << "set, not added to";
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + written), c.answer);
        // An empty answer has no shorter buffer, and size() - 1 would wrap round to a huge length.
        // For the others one byte less, such as 3 for a ULONG, must write nothing and report the
        // full size as needed.
        if (!c.answer.empty()) {
            ULONG w = 0, n = 0;
            EXPECT_EQ(Query(c.oid, buffer, ULONG(c.answer.size() - 1), &w, &n), NDIS_STATUS_INVALID_LENGTH);
            EXPECT_EQ(n, c.answer.size());
            EXPECT_EQ(w, 0u);
        }
    }
    // The supported list: 34 OIDs in order, 136 bytes.
    uint32_t list[40];
    ULONG written = 0, needed = 0;
    // The buffer has room for 40 entries, so a list that has grown past 34 shows as a wrong count
    // and not as a length error.
    ASSERT_EQ(Query(OID_GEN_SUPPORTED_LIST, list, sizeof list, &written, &needed), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(written, 136u);
    // The order counts as well as the content, since the whole block is compared. It is not
    // ascending: 0x00010111, 0x00010113 and 0x00010112 come before 0x00010107.
    const uint32_t expect[34] = {
        0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010105, 0x00010106, 0x00010111, 0x00010113, 0x00010112,
        0x00010107, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010D, 0x0001010C, 0x00010110, 0x0001010E,
        0x0001010F, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105, 0x01010101, 0x01010102, 0x01010103,
        0x01010104, 0x01020101, 0x01020102, 0x01020103, 0x00010114, 0x00010115, 0x00010116};
    EXPECT_EQ(0, std::memcmp(list, expect, sizeof expect));
    // Listed but not answered, and unknown ones.
    for (NDIS_OID oid : {NDIS_OID(OID_GEN_PROTOCOL_OPTIONS), NDIS_OID(OID_PNP_CAPABILITIES), NDIS_OID(0x12345678)})
        EXPECT_EQ(Query(oid, list, sizeof list), NDIS_STATUS_INVALID_OID);
    ULONG w = 0, n = 0;
    EXPECT_EQ(Query(OID_GEN_LINK_SPEED, list, 2, &w, &n), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(n, 4u);
}

TEST_F(Lanbox, PacketFilterRulesAndTheChipsReceiveControl) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    // The rows run in order on one adapter, so each also checks the step from the row before. The
    // three refused filters leave receive control and table as they were. 0x0D, with the
    // all-multicast bit 0x04, fills all 64 table bits, 0x2F adds promiscuous mode as 0x0002, and
    // the final 0x01 must clear both again.
    struct Case {
        ULONG filter;
        NDIS_STATUS status;
        uint16_t rcr;
        uint64_t table;
    } cases[] = {
        {0x10, NDIS_STATUS_NOT_SUPPORTED, 0x0300, 0},
        {0x40, NDIS_STATUS_NOT_SUPPORTED, 0x0300, 0},
        {0x1000, NDIS_STATUS_NOT_SUPPORTED, 0x0300, 0},
        {0x80, NDIS_STATUS_SUCCESS, 0x0300, 0},
        {0x09, NDIS_STATUS_SUCCESS, 0x0300, 0},
        {0x0B, NDIS_STATUS_SUCCESS, 0x0304, 0},
        {0x0D, NDIS_STATUS_SUCCESS, 0x0304, ~0ull},
        {0x2F, NDIS_STATUS_SUCCESS, 0x0306, ~0ull},
        {0x01, NDIS_STATUS_SUCCESS, 0x0300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.filter);
        ULONG read = 0;
        EXPECT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, &c.filter, 4, &read), c.status);
        // A filter refused for its bits still counts as read, all four bytes; only a wrong length,
        // as below, reports 0.
        EXPECT_EQ(read, 4u);
        EXPECT_EQ(chip.Register(0, 4), c.rcr);
        EXPECT_EQ(chip.MulticastTable(), c.table);
    }
    EXPECT_EQ(QueryUlong(OID_GEN_CURRENT_PACKET_FILTER), 0x01u);
    ULONG read = 9;
    // From here on the array serves merely as readable memory. A ULONG set needs exactly 4 bytes:
    // 3 is refused for the filter and 5 for the lookahead.
    EXPECT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, cases, 3, &read), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(Set(OID_GEN_CURRENT_LOOKAHEAD, cases, 4, &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Set(OID_GEN_CURRENT_LOOKAHEAD, cases, 5, &read), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(Set(OID_802_3_PERMANENT_ADDRESS, cases, 6, &read), NDIS_STATUS_INVALID_OID);
    EXPECT_EQ(read, 0u);
}

// The hash of a group address: CRC-32 (0x04C11DB7, left-shifting, bits
// least significant first, no final inversion); bit (c >> 26) & 7 of byte
// c >> 29. 01:00:5E:00:00:01 sets byte 3 bit 7, 01:00:5E:7F:FF:FA byte 5 bit 3.
TEST_F(Lanbox, MulticastListFillsTheChipsTable) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(0x09), NDIS_STATUS_SUCCESS);
    const uint8_t two[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};
    ULONG read = 0;
    ASSERT_EQ(Set(OID_802_3_MULTICAST_LIST, two, 12, &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 12u);
    // Byte 0 of the table is the lowest byte of this number: byte 3 bit 7 is bit 31, and byte 5
    // bit 3 is bit 43.
    EXPECT_EQ(chip.MulticastTable(), 0x0000080080000000ull);
    uint8_t back[48];
    ULONG written = 0;
    ASSERT_EQ(Query(OID_802_3_MULTICAST_LIST, back, sizeof back, &written), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 12u);
    EXPECT_EQ(0, std::memcmp(back, two, 12));
    // The listed group comes in through the table; another does not.
    const uint8_t listed[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const uint8_t unlisted[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
    // The unlisted frame goes first, so the arrival of the listed one shows that the other was
    // filtered and is not just late.
    FromFar(FrameTo(unlisted, 60));
    FromFar(FrameTo(listed, 60));
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(platform::ndis::TakeReceived(kInstance).front(), FrameTo(listed, 60));
    EXPECT_EQ(chip.Filtered(), 1u);

    // Eight addresses are taken; nine are refused and nothing changes.
    uint8_t nine[54];
    // Makes nine different group addresses: every sixth byte is 0x01, which sets the group bit,
    // and the rest count up, so the second is 01:07:08:09:0A:0B.
    for (int i = 0; i < 54; i++) nine[i] = uint8_t(i % 6 == 0 ? 0x01 : i);
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, nine, 48, &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 48u);
    const uint64_t eightTable = chip.MulticastTable();
    // The list is refused as a whole and not cut to its first eight: the table stays, and the
    // query still returns the earlier 48 bytes.
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, nine, 54, &read), NDIS_STATUS_MULTICAST_FULL);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(chip.MulticastTable(), eightTable);
    ASSERT_EQ(Query(OID_802_3_MULTICAST_LIST, back, sizeof back, &written), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 48u);
    // Seven bytes are not a multiple of the six-byte address.
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, nine, 7, &read), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(read, 0u);
    // An empty list, as a protocol sends it without a buffer, clears the table; its query needs none.
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, nullptr, 0, &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(chip.MulticastTable(), 0u);
    ASSERT_EQ(Query(OID_802_3_MULTICAST_LIST, nullptr, 0, &written), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    // With all-multicast the list does not touch the table.
    ASSERT_EQ(SetFilter(0x0D), NDIS_STATUS_SUCCESS);
    // Filling the table from this list would leave two bits set in place of all 64.
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, two, 12, &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(chip.MulticastTable(), ~0ull);
}

// The limit comes from the configuration key and replaces the 8 seen in the query table. Four
// addresses, 24 bytes, are one too many, while three, 18 bytes, fit. Only the first has its group
// bit set; the others are all zero and are accepted too, as it is the count that decides here.
TEST_F(Lanbox, ASmallerMaximumListSize) {
    WriteKeys({}, {{u"MaximumMulticastList", 3}});
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(QueryUlong(OID_802_3_MAXIMUM_LIST_SIZE), 3u);
    uint8_t four[24] = {1};
    ULONG read = 0;
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, four, 24, &read), NDIS_STATUS_MULTICAST_FULL);
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, four, 18, &read), NDIS_STATUS_SUCCESS);
}

}  // namespace

namespace {

// The handler's answer sets the count it is given, whatever it held.
TEST_F(Lanbox, QueryAnswersSetTheBytesWritten) {
    WriteKeys();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    NDIS_HANDLE context = platform::ndis::AttributesOf(kInstance).context;
    // Both counts start at 1000, so a handler that added its 4 bytes would leave 1004.
    ULONG value = 0, written = 1000, needed = 1000;
    ASSERT_EQ(lanbox::PcNicQueryInformation(context, OID_GEN_LINK_SPEED, &value, 4, &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(value, 100000u);
}

}  // namespace
