// Error states, overrun and arbitration loss as status frames and status
// codes; a transmission nobody acknowledges and the release of a blocked
// transmitter.
#include "can_fixture.h"
#include "platform/board_models.h"
#include "platform/clock.h"

namespace {

// These tests put the controller or the bus into a fault state and check what the driver makes of
// it: a queued status frame, a status code, or the result of a transmission. The fixture opens the
// driver and takes the status frame queued by the open, so that the next one read belongs to the
// test. Zero time-outs are the starting point, and tests that need a blocked caller set their own.
// Tests run with the driver's interrupt thread active unless they mask the controller's
// interrupts.
class CanErrorTest : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        WriteSettings({{u"WarningLimit", 96}});
        ASSERT_TRUE(Open());
        TakeStatusFrame();
        SetTimeouts(0, 0);
        AcceptAll();
    }
    // Takes the oldest queued frame, whatever its kind, so a test expecting a data frame first
    // must receive that before calling this. On a time-out the checks fail but the zeroed frame is
    // still returned.
    CanFrame NextStatusFrame() {
        CanFrame f{};
        EXPECT_TRUE(ReceiveWithin(&f));
        EXPECT_EQ(f.format, CAN_FORMAT_STATUS);
        EXPECT_EQ(f.identifier, CAN_STATUS_IDENTIFIER);
        EXPECT_EQ(f.length, 5);
        return f;
    }
    // Reads the 36-byte status block: word 0 is the status code and word 7 the transmit error
    // counter. It takes no frame from the queue, so it can be polled.
    DWORD StatusCode(DWORD* txErrors = nullptr) {
        DWORD block[9] = {};
        EXPECT_TRUE(Io(IOCTL_CAN_GET_STATUS_BLOCK, nullptr, 0, block, sizeof block));
        if (txErrors != nullptr) *txErrors = block[7];
        return block[0];
    }
    // Interrupts off, so that the thread does not clear the state first.
    void MaskInterrupts() {
        // Register index and value: zero in register 4 disables the controller's interrupts.
        DWORD w[2] = {4, 0};
        ASSERT_TRUE(Io(IOCTL_CAN_WRITE_REGISTER, w, sizeof w, nullptr, 0));
    }
};

// One error state, reached by setting the transmit error counter to tx.
struct ErrorCase {
    const char* name;
    int tx;
    DWORD flags;      // the status frame's interrupt flags
    uint8_t status;   // status register bits in the frame
    DWORD code;       // the status code while the state lasts
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The limits are 96, 128 and above 255. Going from 0 to 130 crosses two of them at once, hence
// flags 0x04 | 0x20 = 0x24. The status bits are 0x40 for both warning and passive, so only the
// flags and the code tell these two apart.
const ErrorCase kErrorCases[] = {
    {"Warning", 100, 0x04, 0x40, 0x40070022u},
    {"Passive", 130, 0x24, 0x40, 0x40070023u},
    {"BusOff", 300, 0x04, 0x80, 0x40070025u},
};

class CanErrorStateTest : public CanErrorTest, public ::testing::WithParamInterface<ErrorCase> {};

}  // namespace

// The state is produced twice. With interrupts on, the thread reports it and clears the counters,
// so the code drops back to 0. With interrupts masked nothing clears it, and the code of the
// lasting state can be read.
TEST_P(CanErrorStateTest, StatusFrameAndCode) {
    const ErrorCase c = GetParam();
    Controller().SetErrorCounters(0, c.tx);
    CanFrame f = NextStatusFrame();
    EXPECT_EQ(f.status, c.flags);
    EXPECT_EQ(f.data[0] & c.status, c.status);
    EXPECT_TRUE(Eventually([&] { return StatusCode() == 0; })) << "the thread cleared the counters";

    MaskInterrupts();
    Controller().SetErrorCounters(0, c.tx);
    DWORD tx = 0;
    EXPECT_EQ(StatusCode(&tx), c.code);
    // 300 does not fit the 8-bit error counter register, so the bus-off case has no count to
    // compare.
    if (c.tx <= 255) {
        EXPECT_EQ(tx, DWORD(c.tx));
    }
}

INSTANTIATE_TEST_SUITE_P(States, CanErrorStateTest, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(CanErrorTest, OverrunGivesAStatusFrame) {
    Controller().InjectOverrun();
    CanFrame f = NextStatusFrame();
    EXPECT_EQ(f.status, 0x08u);
    // The status byte in the frame was read after the reset, so flag 0x08 is what still tells of
    // the overrun.
    EXPECT_EQ(f.data[0] & 0x02, 0) << "entering reset mode cleared the overrun";
    EXPECT_EQ(Controller().Reg(2) & 0x02, 0);
}

TEST_F(CanErrorTest, OverrunFromTheBus) {
    // A burst larger than the controller's 64-byte FIFO while the thread is
    // held off the interrupt.
    MaskInterrupts();
    CanPeer peer(0xC3, 0x49);
    for (int i = 0; i < 10; i++) peer.Send(Std(0x100, {1, 2, 3, 4, 5, 6, 7, 8}));  // 11 bytes each
    // Five frames take 55 bytes and a sixth would need 66, more than the FIFO's 64.
    EXPECT_EQ(Controller().FifoFrames(), 5u);
    EXPECT_EQ(Controller().Reg(2) & 0x02, 0x02);
}

TEST_F(CanErrorTest, ArbitrationLossGivesAStatusFrameWithTheCapture) {
    CanPeer peer(0xC3, 0x49);
    Controller().LoseNextArbitration(5);
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x200, {1})), 0u);
    CanFrame f = NextStatusFrame();
    EXPECT_EQ(f.status & 0x40, 0x40u);
    EXPECT_EQ(f.data[2], 5) << "arbitration lost capture";
    EXPECT_EQ(peer.Drain().size(), 1u) << "sent after losing";
}

// Both frames are made pending on the held bus. 0x200 is 010... and 0x100 is 001..., so they agree
// in bit 0 and part at bit 1, which gives capture 1.
TEST_F(CanErrorTest, LowerIdentifierWinsArbitrationOnTheBus) {
    CanPeer peer(0xC3, 0x49);
    platform::hw::BoardCanBus().Hold(true);
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x200, {1})), 0u);
    peer.Send(Std(0x100, {2}));
    platform::hw::BoardCanBus().Hold(false);
    auto traffic = platform::hw::BoardCanBus().Traffic();
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_EQ(traffic[0].id, 0x100u);
    EXPECT_EQ(traffic[1].id, 0x200u);
    CanFrame f{};
    ASSERT_TRUE(ReceiveWithin(&f));
    EXPECT_EQ(f.identifier, 0x100u) << "the winner's frame";
    f = NextStatusFrame();
    EXPECT_EQ(f.status & 0x40, 0x40u);
    EXPECT_EQ(f.data[2], 1) << "lost at the identifier's second bit";
}

TEST_F(CanErrorTest, ArbitrationLossWithoutTheSettingGivesNoStatusFrame) {
    // The driver is unloaded and loaded again, so that it starts with the new setting.
    CloseDevice();
    Deactivate();
    WriteSettings({{u"ArbLostMessage", 0}});
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    SetTimeouts(0, 0);
    EXPECT_EQ(Controller().Reg(4), 0xAD) << "set-timeouts keeps arbitration lost off";
    CanPeer peer(0xC3, 0x49);
    Controller().LoseNextArbitration(5);
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x200, {1})), 0u);
    EXPECT_EQ(peer.Drain().size(), 1u);
    CanFrame f{};
    // A short real wait, because a frame that rightly stays away costs the whole time-out.
    EXPECT_FALSE(ReceiveWithin(&f, 100));
}

TEST_F(CanErrorTest, TransmitWithoutAcknowledgeTimesOutWithTheSavedBusError) {
    // The self-moving clock lets the 300 ms wait elapse without real time. It may overshoot, so
    // the elapsed time is only checked from below.
    AutoClock clock;
    SetTimeouts(0, 300);
    // Nobody else on the bus: the first frame is loaded and never acknowledged.
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x100, {1})), 0u);
    platform::hw::BoardCanBus().Tick();
    CanFrame error = NextStatusFrame();
    EXPECT_EQ(error.status, 0x80u);
    EXPECT_EQ(error.data[1], 0xD9) << "acknowledge error while transmitting";

    CanFrame answer{};
    DWORD start = GetTickCount();
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x101, {2}), &answer), CAN_ERROR_TX_TIMEOUT);
    EXPECT_EQ(GetLastError(), CAN_ERROR_TX_TIMEOUT);
    EXPECT_GE(GetTickCount() - start, 300u);
    EXPECT_EQ(answer.format, CAN_FORMAT_STATUS);
    EXPECT_EQ(answer.status, 0x80u) << "the bus-error frame saved during the transmission";
    // Equal time stamps show that it is the same frame: taking it from the receive queue did not
    // use up the saved copy.
    EXPECT_EQ(answer.timeStamp, error.timeStamp);

    // Used once: the next time-out answers with the time-out status.
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x102, {3}), &answer), CAN_ERROR_TX_TIMEOUT);
    EXPECT_EQ(answer.status, 0x40070041u);
    EXPECT_EQ(answer.identifier, CAN_STATUS_IDENTIFIER);
}

TEST_F(CanErrorTest, ParkedFrameGoesOutWhenTheBusFrees) {
    SetTimeouts(0, INFINITE);
    platform::hw::BoardCanBus().Hold(true);
    CanPeer peer(0xC3, 0x49);
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x100, {1})), 0u);
    // Starts at 1, so that the 0 checked below must come from the thread.
    DWORD result = 1;
    std::thread waiting([&] { result = Transmit(Frame(CAN_FORMAT_STANDARD, 0x101, {2})); });
    // The bus is freed only once the second transmission is blocked; otherwise it could find the
    // controller free and would not be parked.
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() > 0; }));
    platform::hw::BoardCanBus().Hold(false);
    waiting.join();
    EXPECT_EQ(result, 0u);
    auto got = peer.Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].id, 0x101u);
}

// Without a Tick no bus error has been saved, so the released caller gets the plain time-out
// status as its answer.
TEST_F(CanErrorTest, ReleaseWaitersFreesABlockedTransmitter) {
    SetTimeouts(0, INFINITE);
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x100, {1})), 0u);
    DWORD result = 0;
    CanFrame answer{};
    std::thread waiting([&] { result = Transmit(Frame(CAN_FORMAT_STANDARD, 0x101, {2}), &answer); });
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() > 0; }));
    ASSERT_TRUE(Io(IOCTL_CAN_RELEASE_WAITERS, nullptr, 0, nullptr, 0));
    waiting.join();
    EXPECT_EQ(result, CAN_ERROR_TX_TIMEOUT);
    EXPECT_EQ(answer.status, 0x40070041u);
}

TEST_F(CanErrorTest, ReleaseWaitersFreesABlockedReceiver) {
    // The fixture has emptied the queue, so with an infinite time-out this receive has to block.
    SetTimeouts(INFINITE, 0);
    bool taken = true;
    std::thread waiting([&] {
        CanFrame f{};
        taken = Receive(&f);
    });
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() > 0; }));
    ASSERT_TRUE(Io(IOCTL_CAN_RELEASE_WAITERS, nullptr, 0, nullptr, 0));
    waiting.join();
    EXPECT_FALSE(taken);
}

TEST_F(CanErrorTest, ParkedFrameStaysParkedWhileTheControllerIsBusy) {
    SetTimeouts(0, INFINITE);
    EXPECT_EQ(Transmit(Frame(CAN_FORMAT_STANDARD, 0x100, {1})), 0u);  // never acknowledged
    // Atomic because it is polled while the thread runs; result is read only after the join.
    std::atomic<bool> done{false};
    DWORD result = 0;
    std::thread waiting([&] {
        result = Transmit(Frame(CAN_FORMAT_STANDARD, 0x101, {2}));
        done = true;
    });
    ASSERT_TRUE(Eventually([] { return platform::clock::TimedWaiters() > 0; }));
    // The bus error's handling sends the first frame again, so the parked
    // one finds the controller busy at the transmit handling.
    platform::hw::BoardCanBus().Tick();
    // Waits until the bus error has been handled, so that the check below looks at the state after
    // the first frame was sent again.
    NextStatusFrame();
    EXPECT_FALSE(Eventually([&] { return done.load(); }, 150)) << "not reported as sent";
    ASSERT_TRUE(Io(IOCTL_CAN_RELEASE_WAITERS, nullptr, 0, nullptr, 0));
    waiting.join();
    EXPECT_EQ(result, CAN_ERROR_TX_TIMEOUT);
    EXPECT_TRUE(platform::hw::BoardCanBus().Traffic().empty());
}
