// Bit timing: every row of the table, the registry override, the default
// rate at initialisation and the saved timing across a power cycle, each
// proved by frames exchanged with a peer on the bus.
#include <cstring>

#include "can_context.h"
#include "can_fixture.h"
#include "canlink.h"
#include "platform/clock.h"
#include "platform/devices.h"

using platform::hw::CanWireFrame;

namespace {

// A rate as an application requests it, and the values that bus timing registers 6 and 7 must then
// hold.
struct Row {
    DWORD kbits;
    uint8_t btr0, btr1;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.kbits << " kbit/s"; }

// 333 has the same register pair as 125: the driver reports 333 back, but the bus runs at the
// speed of 125.
const Row kRows[] = {
    {5, 0xFF, 0x7F},   {10, 0xF1, 0x1C},  {20, 0xD8, 0x1C},   {50, 0xC7, 0x2F},
    {100, 0xC4, 0x1C}, {125, 0xC3, 0x49}, {250, 0xC1, 0x1C},  {400, 0xC1, 0x16},
    {500, 0x80, 0xD8}, {800, 0xC0, 0x16}, {1000, 0xC0, 0x23}, {333, 0xC3, 0x49},
};

// Data is compared only up to the frame's length, and not at all for remote frames, which carry
// none; bytes beyond that may differ.
bool SameFrame(const CanWireFrame& a, const CanWireFrame& b) {
    return a.extended == b.extended && a.remote == b.remote && a.id == b.id && a.length == b.length &&
           (a.remote || std::memcmp(a.data, b.data, a.length) == 0);
}

class CanTimingTest : public CanTest, public ::testing::WithParamInterface<Row> {};

// Standard, extended and remote frames both ways at the peer's rate.
void ExpectExchange(CanTest* t, CanPeer& peer, bool expected,
                    const std::function<bool(CanFrame*)>& receive,
                    const std::function<DWORD(CanFrame)>& transmit) {
    // The three frames differ in identifier and kind, so a lost or reordered one shows up as a
    // mismatch. 0x1ABCDE does not fit in 11 bits and so needs the extended format.
    const CanWireFrame sent[] = {Std(0x123, {1, 2, 3}), Ext(0x1ABCDE, {9, 8, 7, 6, 5, 4, 3, 2}),
                                 Std(0x55, {}, true)};
    // All are sent before the first read, so the reads also check that the ring keeps their order.
    for (const CanWireFrame& f : sent) peer.Send(f);
    for (const CanWireFrame& f : sent) {
        CanFrame got{};
        bool received = receive(&got);
        EXPECT_EQ(received, expected);
        // Without a frame there is no record to compare; whether that was right has been checked
        // on the line above.
        if (!received) continue;
        EXPECT_EQ(got.identifier, f.id);
        EXPECT_EQ(got.format, f.extended ? CAN_FORMAT_EXTENDED : CAN_FORMAT_STANDARD);
        EXPECT_EQ(got.remote != 0, f.remote);
        EXPECT_EQ(got.length, f.remote ? 0 : f.length);
    }
    (void)t;
    DWORD result = transmit(Frame(CAN_FORMAT_EXTENDED, 0x1234567, {0xAA, 0x55}));
    // Expected to be 0 even when the peer runs at another rate: both callers set the transmit
    // time-out to 0, so the result does not tell whether anyone heard the frame. Only the peer's
    // FIFO does.
    EXPECT_EQ(result, 0u);
    auto got = peer.Drain();
    if (expected) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(SameFrame(got[0], Ext(0x1234567, {0xAA, 0x55})));
    } else {
        EXPECT_TRUE(got.empty()) << "a node at another rate hears nothing";
    }
}

}  // namespace

TEST_P(CanTimingTest, RowProgramsTheControllerAndTalksOnlyAtEqualRates) {
    const Row row = GetParam();
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    SetTimeouts(0, 0);
    AcceptAll();
    // Must come before the peer sends, because changing to a table rate empties the ring.
    SetBitRate(row.kbits);
    EXPECT_EQ(Controller().Reg(6), row.btr0);
    EXPECT_EQ(Controller().Reg(7), row.btr1);
    DWORD rate = 0, returned = 0;
    ASSERT_TRUE(Io(IOCTL_CAN_GET_BITRATE, nullptr, 0, &rate, sizeof rate, &returned));
    EXPECT_EQ(rate, row.kbits);
    // 333 is left out because its register pair gives 125 kbit/s, not 333.
    if (row.kbits != 333) {
        EXPECT_EQ(Controller().BitRate(), row.kbits * 1000);
    }

    auto receive = [&](CanFrame* f) { return ReceiveWithin(f, 2000); };
    auto transmit = [&](CanFrame f) { return Transmit(f); };
    {
        // The block ends this peer before the next one is created, so no node at the matching rate
        // remains to hear the frames.
        CanPeer peer(row.btr0, row.btr1);
        ExpectExchange(this, peer, true, receive, transmit);
    }
    {
        // One prescaler step away: another rate.
        CanPeer other(uint8_t(row.btr0 ^ 0x01), row.btr1);
        // Here every read is expected to run out, three times per row, so the wait is 50 ms
        // instead of 2000.
        auto quick = [&](CanFrame* f) { return ReceiveWithin(f, 50); };
        ExpectExchange(this, other, false, quick, transmit);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CanTimingTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // Gives names such as Kbit125. Test names must be unique, so a rate
                             // may appear only once in the table.
                             return "Kbit" + std::to_string(info.param.kbits);
                         });

class CanBitRateTest : public CanTest {
protected:
    // Stores the two timing bytes, register 6 first, under a name such as Baud250. The key is
    // opened and not created, so it must already exist.
    void WriteOverride(DWORD kbits, std::vector<uint8_t> bytes) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Canlink", 0, 0, &key), ERROR_SUCCESS);
        std::u16string name = u"Baud" + platform::FromUtf8(std::to_string(kbits));
        RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes.data(), DWORD(bytes.size()));
        RegCloseKey(key);
    }
};

TEST_F(CanBitRateTest, OverrideIsWrittenWithoutPauseOrFlush) {
    // Differs from the table's 0xC1, 0x1C for 250 only in the first byte, so register 6 tells
    // which of the two was used.
    WriteOverride(250, {0x01, 0x1C});
    CanDeviceContext* ctx = InitDirect();
    ASSERT_NE(ctx, nullptr);
    platform::clock::UseVirtualTime();  // a 50 ms pause would never end
    CanFrame f = Frame(CAN_FORMAT_STANDARD, 0x10, {1});
    // Put straight into the ring, so the count shows a flush without any traffic on the bus.
    CanRingPut(ctx, &f);
    DWORD held = ctx->rxCount;
    CanSetBitRate(ctx, 250);
    EXPECT_EQ(Controller().Reg(6), 0x01);
    EXPECT_EQ(Controller().Reg(7), 0x1C);
    EXPECT_EQ(ctx->rxCount, held) << "no flush";
    EXPECT_EQ(platform::clock::NowMicroseconds(), 0u) << "no pause";
    platform::clock::UseRealTime();
    CAN_Deinit(reinterpret_cast<DWORD_PTR>(ctx));
}

TEST_F(CanBitRateTest, TableRatePausesAndFlushes) {
    CanDeviceContext* ctx = InitDirect();
    ASSERT_NE(ctx, nullptr);
    {
        // Lets the driver's pause run out in virtual time; 50 ms is 50000 microseconds.
        AutoClock clock;
        CanFrame f = Frame(CAN_FORMAT_STANDARD, 0x10, {1});
        CanRingPut(ctx, &f);
        CanSetBitRate(ctx, 250);
        EXPECT_GE(platform::clock::NowMicroseconds(), 50000u);
    }
    EXPECT_EQ(Controller().Reg(6), 0xC1);
    EXPECT_EQ(ctx->rxCount, 0u);
    CAN_Deinit(reinterpret_cast<DWORD_PTR>(ctx));
}

TEST_F(CanBitRateTest, InitialisationProgramsTheDefaultRateBeforeAnyOpen) {
    // No open follows, so the registers can only have been set during activation. 500 maps to
    // 0x80, 0xD8 in the table.
    WriteSettings({{u"BaudDefault", 500}});
    ASSERT_TRUE(Activate());
    EXPECT_EQ(Controller().Reg(6), 0x80);
    EXPECT_EQ(Controller().Reg(7), 0xD8);
    EXPECT_EQ(Controller().BitRate(), 500000u);
}

TEST_F(CanBitRateTest, InitialisationTakesTheDefaultRatesOverride) {
    WriteSettings({{u"BaudDefault", 250}});
    // Written before activation, since the override is looked up while the driver initialises.
    // Register 6 would read 0xC1 if the table row had been taken.
    WriteOverride(250, {0x01, 0x1C});
    ASSERT_TRUE(Activate());
    EXPECT_EQ(Controller().Reg(6), 0x01);
    EXPECT_EQ(Controller().Reg(7), 0x1C);
}

TEST_F(CanBitRateTest, FiveHundredSurvivesPowerDownAndUp) {
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    SetTimeouts(0, 0);
    AcceptAll();
    SetBitRate(500);
    platform::devices::Suspend();
    EXPECT_TRUE(Controller().Sleeping());
    platform::devices::Resume();
    EXPECT_FALSE(Controller().Sleeping());
    // The rate is not set again after the resume, so these values must come from the timing the
    // driver saved.
    EXPECT_EQ(Controller().Reg(6), 0x80);
    EXPECT_EQ(Controller().Reg(7), 0xD8);
    CanPeer peer(0x80, 0xD8);
    auto receive = [&](CanFrame* f) { return ReceiveWithin(f, 2000); };
    auto transmit = [&](CanFrame f) { return Transmit(f); };
    // The power-up's full initialisation queues no status frame; the ring
    // was flushed, so the peer's frames come first.
    ExpectExchange(this, peer, true, receive, transmit);
}
