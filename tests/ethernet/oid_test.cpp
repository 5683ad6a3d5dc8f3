// Every OID the miniport answers or takes, as tables.
#include <cstring>

#include "uxe_fixture.h"

namespace uxe_test {
namespace {

// The instance name the plugged adapter has to register under; the queries and sets in these tests
// reach the miniport through it.
constexpr char16_t kName[] = u"uxethce1";

// Lays a value out least significant byte first, the way the answers are compared: U32(1514),
// which is 0x5EA, gives EA 05 00 00.
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Plugs in a model of the chip before each test, so a test can change filters, lists and settings
// without the next one seeing them. Requests go in by name through the NDIS layer, and their
// effect is read back from the model's registers.
class UxeOid : public Uxe {
protected:
    void SetUp() override {
        // The base must be set up before anything is plugged in, and Plug fills in d, which Quiet
        // and Controls need. The assertions are fatal, so a test body does not run against an
        // adapter that failed to register or to settle.
        Uxe::SetUp();
        model = Plug(&d);
        ASSERT_TRUE(platform::ndis::Registered(kName));
        ASSERT_TRUE(Quiet(d));
    }
    // The length of the device's control record so far. Taken before and after a step, two equal
    // counts show that the step added no control request.
    size_t Controls() { return platform::usb::Record(d).controls.size(); }
    // Sends the bytes with their exact length, so a test can offer a wrong length as easily as a
    // right one. The count of bytes read starts at zero and is handed back whatever the status, so
    // a refused set that leaves it alone reports 0. The size needed is not passed on.
    NDIS_STATUS SetBytes(NDIS_OID oid, const std::vector<uint8_t>& bytes, ULONG* read = nullptr) {
        ULONG r = 0, needed = 0;
        const NDIS_STATUS s = platform::ndis::Set(kName, oid, bytes.data(), static_cast<ULONG>(bytes.size()), &r,
                                                  &needed);
        if (read != nullptr) *read = r;
        return s;
    }
    std::shared_ptr<Uxe4512Model> model;
    platform::usb::Device* d = nullptr;
};

// Runs each table row twice, once with room to spare and once one byte short, then checks the
// supported list and the codes that cannot be queried. The rows expect the state just after
// plugging in: a filter of zero and counters of zero.
TEST_F(UxeOid, EveryQueryAnswersItsBytesAndAShortBufferItsSize) {
    // The vendor code is the first three bytes of the station address, filled up with a zero to
    // four bytes.
    std::vector<uint8_t> vendor = {kStation[0], kStation[1], kStation[2], 0};
    // The answer is 50 bytes long: the 48 characters of the text and two zeros. The copy leaves
    // out the literal's own terminator because the vector is already zeroed.
    std::vector<uint8_t> description(50, 0);
    const char text[] = "USB-NDIS Driver for UXE4512 USB-Ethernet Adapter";
    std::memcpy(description.data(), text, 48);
    const std::vector<uint8_t> station(kStation.begin(), kStation.end());
    const struct {
        NDIS_OID oid;
        // The exact bytes, so the length is checked along with the value. The lengths differ:
        // OID_GEN_DRIVER_VERSION answers 0x0500 in two bytes, while OID_GEN_VENDOR_DRIVER_VERSION
        // answers the same number in four.
        std::vector<uint8_t> answer;
    } answered[] = {
        {OID_GEN_HARDWARE_STATUS, U32(0)},
        {OID_GEN_MEDIA_SUPPORTED, U32(0)},
        {OID_GEN_MEDIA_IN_USE, U32(0)},
        {OID_GEN_MAXIMUM_LOOKAHEAD, U32(1500)},
        {OID_GEN_MAXIMUM_FRAME_SIZE, U32(1500)},
        {OID_GEN_LINK_SPEED, U32(100000)},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, U32(302800)},
        {OID_GEN_RECEIVE_BUFFER_SPACE, U32(302800)},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, U32(1514)},
        {OID_GEN_RECEIVE_BLOCK_SIZE, U32(1514)},
        {OID_GEN_VENDOR_ID, vendor},
        {OID_GEN_VENDOR_DESCRIPTION, description},
        {OID_GEN_CURRENT_PACKET_FILTER, U32(0)},
        {OID_GEN_CURRENT_LOOKAHEAD, U32(1500)},
        {OID_GEN_DRIVER_VERSION, {0x00, 0x05}},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, U32(1514)},
        {OID_GEN_MAC_OPTIONS, U32(15)},
        {OID_GEN_MEDIA_CONNECT_STATUS, U32(0)},
        {OID_GEN_MAXIMUM_SEND_PACKETS, U32(1)},
        {OID_GEN_XMIT_OK, U32(0)},
        {OID_GEN_RCV_OK, U32(0)},
        {OID_GEN_XMIT_ERROR, U32(0)},
        {OID_GEN_RCV_ERROR, U32(0)},
        {OID_GEN_RCV_NO_BUFFER, U32(0)},
        {OID_GEN_RCV_CRC_ERROR, U32(0)},
        {OID_GEN_VENDOR_DRIVER_VERSION, U32(0x500)},
        {OID_802_3_PERMANENT_ADDRESS, station},
        {OID_802_3_CURRENT_ADDRESS, station},
        {OID_802_3_MAXIMUM_LIST_SIZE, U32(63)},
        {OID_802_3_RCV_ERROR_ALIGNMENT, U32(0)},
        {OID_802_3_XMIT_ONE_COLLISION, U32(0)},
        {OID_802_3_XMIT_MORE_COLLISIONS, U32(0)},
        {OID_PNP_CAPABILITIES, {1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
        {OID_PNP_ENABLE_WAKE_UP, U32(1)},
    };
    // Taken before the first query, so that the comparison after the loop covers both the full and
    // the short query of every row.
    const size_t controls = Controls();
    for (const auto& c : answered) {
        SCOPED_TRACE(testing::Message() << std::hex << c.oid);
        // Eight spare bytes filled with 0xCC follow the answer. A four-byte answer gets a buffer
        // of twelve, and the byte at index 4 must still be 0xCC afterwards.
        std::vector<uint8_t> buffer(c.answer.size() + 8, 0xCC);
        ULONG written = 0, needed = 0;
        ASSERT_EQ(platform::ndis::Query(kName, c.oid, buffer.data(), static_cast<ULONG>(buffer.size()), &written,
                                        &needed),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, c.answer.size());
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(written)), c.answer);
        EXPECT_EQ(buffer[c.answer.size()], 0xCC) << "nothing written past the answer";
        // One byte short: the size needed, nothing written.
        std::vector<uint8_t> shorter(c.answer.size() - 1, 0xCC);
        // Set to a value no row expects, so the zero checked below has to come from the call and
        // not from an earlier result.
        written = 99;
        EXPECT_EQ(platform::ndis::Query(kName, c.oid, shorter.data(), static_cast<ULONG>(shorter.size()), &written,
                                        &needed),
                  NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(needed, c.answer.size());
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(shorter, std::vector<uint8_t>(c.answer.size() - 1, 0xCC));
    }
    EXPECT_EQ(Controls(), controls) << "queries leave the device alone";

    // The supported list: 41 codes, answered ones among them.
    std::vector<ULONG> list(41);
    // 41 codes of four bytes make 164 bytes; the second query offers 163 to be refused for a
    // single missing byte.
    ULONG written = 0, needed = 0;
    ASSERT_EQ(platform::ndis::Query(kName, OID_GEN_SUPPORTED_LIST, list.data(), 164, &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 164u);
    EXPECT_EQ(list.front(), OID_GEN_SUPPORTED_LIST);
    EXPECT_EQ(list.back(), OID_PNP_ENABLE_WAKE_UP);
    // This goes one way only: the 34 codes of the table must be in the list of 41, but a listed
    // code without a row is not reported here.
    for (const auto& c : answered) EXPECT_NE(std::find(list.begin(), list.end(), c.oid), list.end());
    EXPECT_EQ(platform::ndis::Query(kName, OID_GEN_SUPPORTED_LIST, list.data(), 163, &written, &needed),
              NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(needed, 164u);

    // Query power: success with 4 bytes, the buffer untouched.
    uint8_t power[4] = {7, 7, 7, 7};
    EXPECT_EQ(platform::ndis::Query(kName, OID_PNP_QUERY_POWER, power, 4, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(power[0], 7);
    // Three of these, the power state and the two wake-up pattern codes, are accepted as sets in
    // TheOtherSettingsTakeTheirLengths; as queries they are refused.
    for (NDIS_OID oid : {OID_GEN_PROTOCOL_OPTIONS, OID_PNP_SET_POWER, OID_PNP_ADD_WAKE_UP_PATTERN,
                         OID_PNP_REMOVE_WAKE_UP_PATTERN, 0x00010199u})
        EXPECT_EQ(platform::ndis::Query(kName, oid, power, 4, &written, &needed), NDIS_STATUS_NOT_SUPPORTED)
            << std::hex << oid;
}

// The rows run in order on one adapter, so each expected register value depends on the rows before
// it. The multicast row expects 0x3B only because promiscuous has just set 0x01; the directed row
// then clears 0x01 and 0x02 to give 0x38, and directed with multicast brings 0x02 back for 0x3A. A
// new row in the middle can change what the later ones must expect.
TEST_F(UxeOid, PacketFiltersMoveTheConfigurationBits) {
    const struct {
        ULONG filter;
        NDIS_STATUS status;
        uint8_t config;  // the chip's configuration register after it
    } steps[] = {
        {0, NDIS_STATUS_SUCCESS, 0x3A},                                  // accepted, nothing changes
        {NDIS_PACKET_TYPE_SOURCE_ROUTING, NDIS_STATUS_NOT_SUPPORTED, 0x3A},
        {0x40, NDIS_STATUS_NOT_SUPPORTED, 0x3A},
        {NDIS_PACKET_TYPE_PROMISCUOUS, NDIS_STATUS_SUCCESS, 0x3B},
        {NDIS_PACKET_TYPE_MULTICAST, NDIS_STATUS_SUCCESS, 0x3B},         // without directed, 0x01 stays
        {NDIS_PACKET_TYPE_DIRECTED, NDIS_STATUS_SUCCESS, 0x38},
        {NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST, NDIS_STATUS_SUCCESS, 0x38},
        {NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST, NDIS_STATUS_SUCCESS, 0x3A},
    };
    // The filter a query must report. Refused rows leave it alone, so it stays 0 through the first
    // three rows and becomes the promiscuous bit at the fourth.
    ULONG last = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.filter);
        ULONG read = 0;
        EXPECT_EQ(SetBytes(OID_GEN_CURRENT_PACKET_FILTER, U32(s.filter), &read), s.status);
        // All four bytes count as read even when the filter is refused: the length was right and
        // only the value was not supported.
        EXPECT_EQ(read, 4u);
        EXPECT_EQ(model->Configuration(), s.config);
        if (s.status == NDIS_STATUS_SUCCESS && s.filter != 0) last = s.filter;
        ULONG v = 0;
        EXPECT_EQ(QueryU32(kName, OID_GEN_CURRENT_PACKET_FILTER, &v), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(v, last);
    }
    // Only exactly four bytes will do: nothing at all, one byte less, one more, and twice the
    // length are all refused.
    for (size_t n : {0, 3, 5, 8})
        EXPECT_EQ(SetBytes(OID_GEN_CURRENT_PACKET_FILTER, std::vector<uint8_t>(n, 1)), NDIS_STATUS_INVALID_LENGTH)
            << n;
}

// Follows a list through its three effects: the status and byte count, the hash table in the chip,
// and the copy a query returns. The expected hash is computed here apart from the driver, so an
// error in the driver's own calculation shows.
TEST_F(UxeOid, MulticastListsAreCheckedStoredAndHashed) {
    auto hashOf = [](const std::vector<std::array<uint8_t, 6>>& addresses) {
        // The chip's own rule, worked out here: CRC-32 of each address, its top six bits.
        std::array<uint8_t, 8> h{};
        // Address bits enter least significant first while the register shifts left. Of the top
        // six bits of the result, the upper three pick the byte and the lower three the bit: 43,
        // binary 101011, sets bit 3 of byte 5.
        auto add = [&](const uint8_t* a) {
            uint32_t c = 0xFFFFFFFF;
            for (int i = 0; i < 6; i++)
                for (int b = 0; b < 8; b++) {
                    const bool x = ((c >> 31) & 1) != ((a[i] >> b) & 1);
                    c = (c << 1) ^ (x ? 0x04C11DB7u : 0);
                }
            h[c >> 29] |= static_cast<uint8_t>(1 << ((c >> 26) & 7));
        };
        // The broadcast address is hashed in with every list, even an empty one, so the expected
        // table never comes out all zero.
        const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        add(all);
        for (const auto& a : addresses) add(a.data());
        return h;
    };
    // The index fills the last two bytes, so the addresses of a list all differ: index 63 ends in
    // 00 3F.
    auto list = [](size_t n) {
        std::vector<std::array<uint8_t, 6>> l;
        for (size_t i = 0; i < n; i++) l.push_back({0x01, 0x00, 0x5E, 0x00, uint8_t(i >> 8), uint8_t(i)});
        return l;
    };
    auto bytes = [](const std::vector<std::array<uint8_t, 6>>& l) {
        std::vector<uint8_t> b;
        for (const auto& a : l) b.insert(b.end(), a.begin(), a.end());
        return b;
    };
    // Empty: only the broadcast address's bit.
    ULONG read = 99;
    EXPECT_EQ(SetBytes(OID_802_3_MULTICAST_LIST, {}, &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(model->Hash(), hashOf({}));
    // Counting the bits checks the empty list without relying on hashOf: one address sets exactly
    // one bit.
    int bits = 0;
    for (uint8_t b : model->Hash()) bits += __builtin_popcount(b);
    EXPECT_EQ(bits, 1);

    // Seven bytes are one address and a stray byte; a length that is not a multiple of six is
    // refused.
    EXPECT_EQ(SetBytes(OID_802_3_MULTICAST_LIST, std::vector<uint8_t>(7, 1)), NDIS_STATUS_INVALID_LENGTH);
    const auto three = list(3);
    EXPECT_EQ(SetBytes(OID_802_3_MULTICAST_LIST, bytes(three), &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 18u);
    EXPECT_EQ(model->Hash(), hashOf(three));
    // Room for 64 addresses, one more than the adapter stores, so the length of the answer is set
    // by the stored list and not by the buffer.
    std::vector<uint8_t> back(64 * 6);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(platform::ndis::Query(kName, OID_802_3_MULTICAST_LIST, back.data(), static_cast<ULONG>(back.size()),
                                    &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<long>(written)), bytes(three));

    // 63 fit; 64 do not, and nothing of them is kept.
    EXPECT_EQ(SetBytes(OID_802_3_MULTICAST_LIST, bytes(list(63))), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(model->Hash(), hashOf(list(63)));
    // 64 addresses are 384 bytes, a valid multiple of six, so the refusal is for the count. The
    // hash and the stored list must both still be those of the 63 before it, 378 bytes.
    EXPECT_EQ(SetBytes(OID_802_3_MULTICAST_LIST, bytes(list(64))), NDIS_STATUS_MULTICAST_FULL);
    EXPECT_EQ(model->Hash(), hashOf(list(63)));
    ASSERT_EQ(platform::ndis::Query(kName, OID_802_3_MULTICAST_LIST, back.data(), static_cast<ULONG>(back.size()),
                                    &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 63u * 6);
}

// Pairs each setting with lengths and values it takes or refuses. The one power state accepted
// here is D0, so the adapter is not put to sleep before the rows that follow.
TEST_F(UxeOid, TheOtherSettingsTakeTheirLengths) {
    const struct {
        NDIS_OID oid;
        std::vector<uint8_t> data;
        NDIS_STATUS status;
        // The bytes reported as read: the whole length on success and 0 on each refusal in this
        // table, even for the power state 9, which has the right length. A refused packet filter
        // differs, as it reports 4.
        ULONG read;
    } cases[] = {
        {OID_GEN_CURRENT_LOOKAHEAD, U32(100), NDIS_STATUS_SUCCESS, 4},
        {OID_GEN_CURRENT_LOOKAHEAD, {1, 2}, NDIS_STATUS_INVALID_LENGTH, 0},
        {OID_PNP_SET_POWER, {1, 0}, NDIS_STATUS_INVALID_LENGTH, 0},
        {OID_PNP_SET_POWER, U32(9), NDIS_STATUS_INVALID_DATA, 0},
        {OID_PNP_SET_POWER, U32(NdisDeviceStateD0), NDIS_STATUS_SUCCESS, 4},
        {OID_PNP_ADD_WAKE_UP_PATTERN, std::vector<uint8_t>(10, 0), NDIS_STATUS_SUCCESS, 10},
        {OID_PNP_REMOVE_WAKE_UP_PATTERN, {}, NDIS_STATUS_SUCCESS, 0},
        {OID_PNP_ENABLE_WAKE_UP, U32(1), NDIS_STATUS_SUCCESS, 4},
        {OID_GEN_LINK_SPEED, U32(1), NDIS_STATUS_NOT_SUPPORTED, 0},
        {OID_802_3_CURRENT_ADDRESS, std::vector<uint8_t>(6, 0), NDIS_STATUS_NOT_SUPPORTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.oid << " with " << std::dec << c.data.size() << " bytes");
        ULONG read = 99;
        EXPECT_EQ(SetBytes(c.oid, c.data, &read), c.status);
        EXPECT_EQ(read, c.read);
    }
}

}  // namespace
}  // namespace uxe_test
