// The frames on the wire, octet by octet, and the check sequence.
#include <gtest/gtest.h>

#include "mux_internal.h"
#include "mux_link.h"

namespace mux_test {
namespace {

// Compares single frames with literal octets, so a change in field order, length coding or check
// sequence shows at once. Most tests bring a link up, empty its write list with TakeWrites, cause
// one event and then read the new frames. Concat joins fixed octets and payload into the expected
// frame.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(MuxFcs, TableEqualsTheBitwiseCrc) {
    for (unsigned i = 0; i < 256; ++i) {
        // A CRC register that starts at 0xFF is XORed with the octet to index the table, so i ^
        // 0xFF selects entry i. For i = 0 the octet is 0xFF. One octet leaves the entry itself as
        // the result.
        const uint8_t octet = static_cast<uint8_t>(i ^ 0xFF);
        ASSERT_EQ(MuxFcsTable[i], module_peer::Crc(&octet, 1)) << i;
    }
    const BYTE header[3] = {0x07, 0xEF, 0x09};
    const BYTE fcs = MuxFcsFor(header, 3);
    const BYTE all[4] = {0x07, 0xEF, 0x09, fcs};
    EXPECT_EQ(MuxFcsRun(0xFF, all, 4), 0xCF);
    EXPECT_EQ(fcs, module_peer::FcsOf(header, 3));
}

TEST(MuxFrames, StartSequenceByteForByte) {
    Link l;
    l.Create(4);
    MuxEngineStart(l.engine);
    l.Pump();
    const std::vector<Bytes> w = l.TakeWrites();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(Hex(w[0]), "F9 03 3F 01 1C F9");
    ASSERT_FALSE(l.peer.pcapRecords.empty());
    // The module's first frame is its UA on DLCI 0.
    Bytes ua;
    // A record has two octets ahead of the frame, the second being 0x01 for frames from the
    // module. If none matches, ua stays empty and the comparison fails.
    for (const Bytes& r : l.peer.pcapRecords) {
        if (r[1] == 0x01) {
            ua.assign(r.begin() + 2, r.end());
            break;
        }
    }
    EXPECT_EQ(Hex(ua), "F9 03 73 01 D7 F9");
    EXPECT_EQ(Hex(w[1]), Hex(Concat({{0xF9, 0x03, 0xEF, 0x25, 0x23, 0x21, 0x04}, Text("TEMUXVERSION"),
                                     {0x34, 0x00, 0x00, 0xCA, 0xF9}})));
    EXPECT_EQ(l.startResults, 1);
}

TEST(MuxFrames, ModemStatusAfterOpeningDlci1) {
    Link l;
    l.Start(3);
    l.TakeWrites();
    ASSERT_EQ(l.Open(1), MUX_OK);
    const std::vector<Bytes> w = l.TakeWrites();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(Hex(w[0]), Hex(Bytes{0xF9, 0x07, 0x3F, 0x01, module_peer::FcsOf(Bytes{0x07, 0x3F, 0x01}.data(), 3), 0xF9}));
    EXPECT_EQ(Hex(w[1]), "F9 03 EF 09 E3 05 07 0D FB F9");
    // The PN command proposes N1 244, low octet first.
    EXPECT_EQ(Hex(Bytes(w[2].begin(), w[2].begin() + 14)), "F9 03 FF 15 83 11 01 00 01 FF F4 00 00 02");
    EXPECT_EQ(l.ch[1].opened, 1);
}

TEST(MuxFrames, ReceiveReadyCarriesNr3) {
    module_peer::Knobs knobs;
    knobs.pnN1 = 98;
    Link l(knobs);
    l.Start(4, 8, 3);
    l.Open(1);
    l.TakeWrites();
    l.peer.Write(1, Bytes(3 * 98, 0x41));  // three frames in one burst
    l.Pump();
    const std::vector<Bytes> w = FramesOf(l.TakeWrites(), 1);
    ASSERT_EQ(w.size(), 1u);
    // N(R) is in the top three bits of the control octet: 0x61 >> 5 is 3. One acknowledgement
    // covers all three frames.
    EXPECT_EQ(Hex(w[0]), "F9 07 61 0F F9");
    EXPECT_EQ(l.ch[1].delivered.size(), 3u * 98);
}

TEST(MuxFrames, A128OctetUihHasATwoOctetLength) {
    Link l;
    l.Start(3);
    l.Open(1);
    ASSERT_GE(l.engine->channels[1].n1, 128);
    l.TakeWrites();
    Bytes data(128);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(l.Write(1, data), 128u);
    const std::vector<Bytes> w = FramesOf(l.TakeWrites(), 1);
    ASSERT_EQ(w.size(), 1u);
    // One length octet has seven bits, enough for 127. For 128 the low seven bits are zero and the
    // extension bit is clear, giving 0x00, and 128 >> 7 gives 0x01.
    EXPECT_EQ(Hex(w[0]), Hex(Concat({{0xF9, 0x07, 0xEF, 0x00, 0x01}, data, {0x9D, 0xF9}})));
    EXPECT_EQ(l.peer.received[1], data);
}

}  // namespace
}  // namespace mux_test
