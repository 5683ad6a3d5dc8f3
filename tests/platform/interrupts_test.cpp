// The interrupt controller: system interrupt requests, events bound to
// them, masking until InterruptDone, edges and lines, and the fault switches.
#include <gtest/gtest.h>

#include <sysintr.h>

#include "platform/board_models.h"
#include "platform/faults.h"
#include "platform/interrupts.h"
#include "platform/platform.h"

namespace {

// Gives each test a freshly reset platform and one event to bind. The tests raise interrupts
// through pins or lines and poll the event to see what was delivered.
class InterruptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        // The event is auto-reset and starts unsignalled, so a successful wait consumes the
        // signal.
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        CloseHandle(event_);
        platform::Reset();
    }
    // Asks for the system interrupt of one source. A failed request is recorded without stopping
    // the test, and the result then stays 0 unless the call wrote to it.
    DWORD Request(DWORD source) {
        DWORD sysIntr = 0;
        EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &source, sizeof source, &sysIntr, sizeof sysIntr,
                                    nullptr));
        return sysIntr;
    }
    // Polls without blocking and uses up the signal, so a second call returns true only if the
    // event was set again in between.
    bool Signalled() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
    void FallingEdge(int pin) {
        // Driving the pin high first guarantees a fall even when the pin was already low.
        platform::hw::Gpio().DriveInput(pin, true);
        platform::hw::Gpio().DriveInput(pin, false);
    }
    HANDLE event_ = nullptr;
};

}  // namespace

TEST_F(InterruptsTest, RequestsHandOutNumbersThatNeverCollideWithDirectOnes) {
    // The low byte 0x6C is pin 108. The later request 0x0100056C has different upper bits but the
    // same low byte, and gets the same number back.
    DWORD pin108 = Request(0x0100186Cu);
    // Source 200 stands for pin 72, as the PinSysIntr check below confirms.
    DWORD pin72 = Request(200);
    DWORD irq5 = Request(5);
    EXPECT_GE(pin108, platform::interrupts::kFirstRequested);
    EXPECT_GE(pin72, platform::interrupts::kFirstRequested);
    EXPECT_GE(irq5, platform::interrupts::kFirstRequested);
    EXPECT_NE(pin108, pin72);
    EXPECT_NE(pin72, irq5);
    EXPECT_EQ(Request(0x01000500u | 108), pin108) << "the same pin, the same number";
    EXPECT_EQ(platform::interrupts::PinSysIntr(108), pin108);
    EXPECT_EQ(platform::interrupts::PinSysIntr(72), pin72);
    EXPECT_EQ(platform::interrupts::IrqSysIntr(5), irq5);
    // The log keeps the raw source values in call order, including the repeat that produced no new
    // number.
    EXPECT_EQ(platform::interrupts::Requests(), (std::vector<DWORD>{0x0100186Cu, 200, 5, 0x0100056Cu}));
    DWORD in = 5, out = 0;
    // Two bytes are too few for the DWORD source, so the request is refused. The next call fails
    // for want of an output buffer.
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &in, 2, &out, sizeof out, nullptr));
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &in, sizeof in, nullptr, 0, nullptr));
}

TEST_F(InterruptsTest, PinEdgeSignalsOnceAndAgainAfterDoneWhenAnEdgeCameMeanwhile) {
    DWORD n = Request(200);
    ASSERT_TRUE(InterruptInitialize(n, event_, nullptr, 0));
    FallingEdge(72);
    EXPECT_TRUE(Signalled());
    EXPECT_TRUE(platform::interrupts::Masked(n));
    // An edge that arrives while masked is remembered, not lost: InterruptDone unmasks and
    // delivers it. The second InterruptDone then finds nothing pending, which leaves two signals
    // for two falls.
    FallingEdge(72);
    EXPECT_FALSE(Signalled()) << "masked until InterruptDone";
    InterruptDone(n);
    EXPECT_TRUE(Signalled()) << "the edge that came meanwhile";
    InterruptDone(n);
    EXPECT_FALSE(Signalled());
    platform::hw::Gpio().DriveInput(72, true);
    EXPECT_FALSE(Signalled()) << "a rising edge is not an interrupt";
    EXPECT_EQ(platform::interrupts::Signals(n), 2u);
}

TEST_F(InterruptsTest, LineFiresWhileAssertedAfterEachDone) {
    // Number 40 is bound without a request first, unlike the pin numbers.
    ASSERT_TRUE(InterruptInitialize(40, event_, nullptr, 0));
    platform::interrupts::SetLine(40, true);
    EXPECT_TRUE(Signalled());
    InterruptDone(40);
    EXPECT_TRUE(Signalled()) << "still asserted";
    // The line drops before InterruptDone, so unmasking finds nothing asserted. In the opposite
    // order the event would fire once more.
    platform::interrupts::SetLine(40, false);
    InterruptDone(40);
    EXPECT_FALSE(Signalled());
    EXPECT_EQ(platform::interrupts::DoneCalls(40), 2u);
}

TEST_F(InterruptsTest, BindingRules) {
    EXPECT_FALSE(InterruptInitialize(300, event_, nullptr, 0)) << "never handed out";
    EXPECT_FALSE(InterruptInitialize(40, nullptr, nullptr, 0)) << "no event";
    ASSERT_TRUE(InterruptInitialize(40, event_, nullptr, 0));
    EXPECT_FALSE(InterruptInitialize(40, event_, nullptr, 0)) << "already bound";
    EXPECT_TRUE(SetInterruptEvent(40));
    EXPECT_TRUE(Signalled());
    InterruptDisable(40);
    EXPECT_FALSE(platform::interrupts::Bound(40));
    EXPECT_FALSE(SetInterruptEvent(40));
    // Raising the line while nothing is bound signals nobody, but the level persists, so binding
    // again below fires at once without a new edge.
    platform::interrupts::SetLine(40, true);
    EXPECT_FALSE(Signalled()) << "disabled";
    EXPECT_TRUE(InterruptInitialize(40, event_, nullptr, 0));
    EXPECT_TRUE(Signalled()) << "bound again while the line is asserted";
}

TEST_F(InterruptsTest, EachCallCanFail) {
    // An armed fault is spent by the call it fails: the identical InterruptInitialize that follows
    // succeeds.
    platform::faults::Arm(platform::faults::Point::InterruptInitialize);
    EXPECT_FALSE(InterruptInitialize(40, event_, nullptr, 0));
    ASSERT_TRUE(InterruptInitialize(40, event_, nullptr, 0));
    platform::interrupts::SetLine(40, true);
    EXPECT_TRUE(Signalled());
    platform::faults::Arm(platform::faults::Point::InterruptDone);
    InterruptDone(40);
    // A failed InterruptDone leaves the interrupt masked, so the line, though still asserted,
    // cannot signal again.
    EXPECT_TRUE(platform::interrupts::Masked(40));
    EXPECT_FALSE(Signalled());
    platform::faults::Arm(platform::faults::Point::SetInterruptEvent);
    EXPECT_FALSE(SetInterruptEvent(40));
    platform::faults::Arm(platform::faults::Point::InterruptDisable);
    InterruptDisable(40);
    // InterruptDisable returns nothing, so its failure shows only in the binding that is still
    // there.
    EXPECT_TRUE(platform::interrupts::Bound(40));
    platform::faults::Arm(platform::faults::Point::KernelIoControl);
    DWORD in = 200, out = 0;
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &in, sizeof in, &out, sizeof out, nullptr));
    InterruptDisable(40);
}
