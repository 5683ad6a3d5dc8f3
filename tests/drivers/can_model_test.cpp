// The CAN controller and bus models on their own: registers, modes, bit
// rate, filter, FIFO, error counters and states, arbitration, acknowledge.
#include "can_fixture.h"
#include "platform/board_models.h"
#include "platform/platform.h"

using platform::hw::CanBus;
using platform::hw::CanWireFrame;

namespace {

// These tests join several register-level controllers on one local bus and check what their
// registers, FIFOs and traffic log show. The bus is a fixture member and the peers are locals of
// the test body, so the peers are destroyed before the bus they refer to. The platform is reset
// before and after each test because the board's GPIO is shared state outside the fixture.
class CanModelTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
    CanBus bus_;
};

}  // namespace

TEST_F(CanModelTest, FrameRegistersAreRamInResetModeAndBuffersInOperatingMode) {
    CanPeer a(bus_, 0xC3, 0x49);
    a.W(0, 0x01);
    // The values run from 0xB5 in register 21 to 0xBC in register 28, so a byte landing in the
    // wrong register would show.
    for (int r = 21; r <= 28; r++) a.W(r, uint8_t(0xA0 + r));
    for (int r = 21; r <= 28; r++) EXPECT_EQ(a.R(r), 0xA0 + r);
    a.W(0, 0x08);
    a.W(21, 0x11);  // the transmit buffer
    EXPECT_EQ(a.R(21), 0) << "reads show the (empty) receive buffer";
    a.W(0, 0x01);
    EXPECT_EQ(a.R(21), 0xA0 + 21) << "the reset-mode bytes stayed";
    EXPECT_EQ(a.model.Read(2 * 21 + 1, 1), 0u) << "odd addresses hold nothing";
    // Registers sit at even byte addresses, so register 22 is at 44. The low byte 0x77 lands there
    // and the high byte 0xBB goes to odd address 45, which holds nothing.
    a.model.Write(2 * 22, 0xBB77, 2);
    EXPECT_EQ(a.R(22), 0x77) << "a 16-bit write reaches the register's byte";
}

// The expected rates fit a 16 MHz clock divided by 2 * prescaler * quanta per bit. 0xC3/0x49 gives
// prescaler 4 and 1 + 10 + 5 = 16 quanta, so 16 MHz / 128 = 125000. 0xFF/0x7F gives 64 and 25,
// hence 5000, and 0x80/0xD8 gives 1 and 16, hence 500000.
TEST_F(CanModelTest, BitRateFromTheTimingRegisters) {
    CanPeer a(bus_, 0xC3, 0x49);
    EXPECT_EQ(a.model.BitRate(), 125000u);
    a.SetTiming(0xFF, 0x7F);
    EXPECT_EQ(a.model.BitRate(), 5000u);
    a.SetTiming(0x80, 0xD8);
    EXPECT_EQ(a.model.BitRate(), 500000u);
    // Had it taken effect, prescaler 2 would have halved the rate to 250000.
    a.W(6, 0xC1);  // ignored outside reset mode
    EXPECT_EQ(a.model.BitRate(), 500000u);
}

TEST_F(CanModelTest, ModeChangeTakesTheNthWrite) {
    CanPeer a(bus_, 0xC3, 0x49);
    a.model.SetModeChangeWrites(3);
    a.W(0, 0x01);
    a.W(0, 0x01);
    EXPECT_FALSE(a.model.InResetMode());
    a.W(0, 0x01);
    EXPECT_TRUE(a.model.InResetMode());
    // The count starts afresh for the way back, so this change also needs three writes.
    a.W(0, 0x18);
    a.W(0, 0x18);
    a.W(0, 0x18);
    EXPECT_FALSE(a.model.InResetMode());
    EXPECT_TRUE(a.model.Sleeping());
}

TEST_F(CanModelTest, FilterMaskBitOneIsDontCare) {
    CanPeer tx(bus_, 0xC3, 0x49);
    CanPeer rx(bus_, 0xC3, 0x49);
    rx.W(0, 0x01);
    // The 11 identifier bits are left-aligned: 0x123 << 5 is 0x2460. Below them comes the remote
    // bit (0x10), which mask 0x0F leaves compared. 0x122 gives 0x2440 and fails at bit 0x20, and
    // extended 0x123 starts with byte 0x00 instead of 0x24.
    const uint8_t code[4] = {0x24, 0x60, 0x00, 0x00};  // standard 0x123
    const uint8_t mask[4] = {0x00, 0x0F, 0xFF, 0xFF};  // data bytes free, remote bit compared
    for (int i = 0; i < 4; i++) rx.W(16 + i, code[i]);
    for (int i = 0; i < 4; i++) rx.W(20 + i, mask[i]);
    rx.W(0, 0x08);
    tx.Send(Std(0x122, {1}));
    tx.Send(Std(0x123, {2}));
    tx.Send(Std(0x123, {3}, true));  // the remote bit is compared too
    tx.Send(Ext(0x123, {4}));
    auto got = rx.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data[0], 2);
    EXPECT_EQ(tx.model.Sent().size(), 4u) << "acknowledged whether or not accepted";
}

TEST_F(CanModelTest, SixtyFourByteFifoOverrunsAndReleasesInOrder) {
    CanPeer tx(bus_, 0xC3, 0x49);
    CanPeer rx(bus_, 0xC3, 0x49);
    rx.W(4, 0xFF);
    for (int i = 0; i < 6; i++) tx.Send(Ext(0x1000 + i, {1, 2, 3, 4, 5, 6, 7, 8}));  // 13 bytes each
    // Four frames take 52 bytes and a fifth would need 65, so the last two of the six are lost and
    // the older ones kept.
    EXPECT_EQ(rx.model.FifoFrames(), 4u);
    EXPECT_EQ(rx.model.FifoBytes(), 52u);
    EXPECT_EQ(rx.R(2) & 0x02, 0x02) << "data overrun";
    EXPECT_EQ(rx.R(3) & 0x09, 0x09) << "receive and overrun interrupts";
    // Zero even though four frames are still queued: the bit marks an arrival, not a filled FIFO.
    EXPECT_EQ(rx.R(3), 0) << "reading cleared them";
    EXPECT_EQ(rx.R(29), 4) << "message counter";
    auto got = rx.Drain();
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[i].id, 0x1000u + i);
    rx.W(1, 0x08);
    EXPECT_EQ(rx.R(2) & 0x02, 0) << "overrun cleared by command";
}

TEST_F(CanModelTest, InterruptRegisterFollowsTheEnablesAndDrivesTheLineLow) {
    CanPeer tx(bus_, 0xC3, 0x49);
    CanPeer rx(bus_, 0xC3, 0x49);
    rx.model.ConnectGpio(platform::hw::Gpio(), 70);
    EXPECT_TRUE(platform::hw::Gpio().Level(70)) << "idle high";
    tx.Send(Std(0x10, {}));
    EXPECT_FALSE(rx.model.LineAsserted()) << "receive interrupt not enabled";
    // Emptied first, so that the interrupt checked below can only come from the second frame.
    rx.Drain();
    rx.W(4, 0x01);
    tx.Send(Std(0x11, {}));
    EXPECT_TRUE(rx.model.LineAsserted());
    EXPECT_FALSE(platform::hw::Gpio().Level(70));
    EXPECT_EQ(rx.R(3), 0x01);
    // Reading register 3 alone released the line; the frame 0x11 is still in the FIFO.
    EXPECT_TRUE(platform::hw::Gpio().Level(70));
    rx.model.Disconnect();
}

TEST_F(CanModelTest, ErrorCountersAndStates) {
    CanPeer a(bus_, 0xC3, 0x49);
    a.W(4, 0xFF);
    a.model.InjectBusError(0x08, true);
    EXPECT_EQ(a.R(15), 8);
    a.model.InjectBusError(0x08, false);
    EXPECT_EQ(a.R(14), 1);
    EXPECT_EQ(a.R(12), 0x08) << "the first error code is captured";
    EXPECT_EQ(a.R(3), 0x80);
    CanPeer b(bus_, 0xC3, 0x49);
    b.Send(Std(0x1, {}));
    EXPECT_EQ(a.R(14), 0) << "a good reception counts down";
    a.Send(Std(0x2, {}));
    EXPECT_EQ(a.R(15), 7) << "a good transmission counts down";
    // Discards the interrupts of the two transfers, since the next check compares the whole
    // register.
    a.R(3);
    a.model.SetErrorCounters(0, 96);
    EXPECT_EQ(a.R(2) & 0x40, 0x40) << "warning at the limit (96)";
    EXPECT_EQ(a.R(3), 0x04);
    a.model.SetErrorCounters(0, 128);
    // Only the passive bit: the warning limit was already crossed at 96, so it is not reported a
    // second time.
    EXPECT_EQ(a.R(3), 0x20) << "passive at 128";
    a.model.SetErrorCounters(0, 256);
    EXPECT_EQ(a.R(2) & 0x80, 0x80) << "bus-off above 255";
    EXPECT_TRUE(a.model.InResetMode());
    a.W(0, 0x08);
    EXPECT_EQ(a.R(2) & 0x80, 0) << "recovered on leaving reset mode";
    EXPECT_EQ(a.R(15), 0);
}

TEST_F(CanModelTest, LowerIdentifierWinsAndTheLoserCapturesTheBit) {
    CanPeer a(bus_, 0xC3, 0x49);
    CanPeer b(bus_, 0xC3, 0x49);
    CanPeer listener(bus_, 0xC3, 0x49);
    a.W(4, 0xFF);
    b.W(4, 0xFF);
    // Holding the bus makes both frames pending at once. Otherwise the first would be gone before
    // the second was offered, and nothing would be arbitrated.
    bus_.Hold(true);
    a.Send(Std(0x7F0, {1}));
    b.Send(Std(0x7E0, {2}));
    EXPECT_TRUE(bus_.Traffic().empty());
    bus_.Hold(false);
    auto traffic = bus_.Traffic();
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_EQ(traffic[0].id, 0x7E0u);
    EXPECT_EQ(traffic[1].id, 0x7F0u);
    EXPECT_EQ(a.R(3) & 0x40, 0x40);
    // From the top bit, 0x7F0 is 1111111 0000 and 0x7E0 is 111111 00000. Counting from 0, they
    // first differ at bit 6, where the 0 is dominant and wins.
    EXPECT_EQ(a.R(11), 6) << "0x7F0 and 0x7E0 part at the seventh bit (capture 6)";
    EXPECT_EQ(b.R(3) & 0x40, 0);
    // A standard frame beats an extended one with the same first 11 bits.
    bus_.Hold(true);
    // Shifting by 18 puts 0x100 into the top 11 of the 29 identifier bits, so both frames agree
    // until after the base identifier.
    a.Send(Ext(0x100u << 18, {}));
    b.Send(Std(0x100, {}));
    bus_.Hold(false);
    EXPECT_FALSE(bus_.Traffic()[2].extended);
}

TEST_F(CanModelTest, OnlyListeningNodesAtTheSameRateAcknowledge) {
    CanPeer asleep(bus_, 0xC3, 0x49);
    asleep.W(0, 0x18);
    CanPeer tx(bus_, 0xC3, 0x49);
    // 0xC4 means prescaler 5, so this node runs at 100000 while the others run at 125000.
    CanPeer slow(bus_, 0xC4, 0x49);
    tx.W(4, 0xFF);
    tx.Send(Std(0x10, {}));
    EXPECT_TRUE(bus_.Traffic().empty()) << "neither a sleeping node nor one at another rate acknowledges";
    EXPECT_EQ(tx.R(2) & 0x04, 0) << "still waiting to be acknowledged";
    bus_.Tick();
    EXPECT_EQ(tx.R(15), 8) << "acknowledge error";
    EXPECT_EQ(tx.R(12), 0xD9);
    // Waking the node is enough to complete the pending frame; no further Tick is needed.
    asleep.W(0, 0x08);
    EXPECT_EQ(bus_.Traffic().size(), 1u) << "sent once a node listens at the same rate";
    EXPECT_EQ(tx.R(2) & 0x04, 0x04);
    EXPECT_TRUE(slow.Drain().empty());
}
