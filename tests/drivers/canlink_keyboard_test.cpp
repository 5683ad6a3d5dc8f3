// The CAN keyboard: frames with the keyboard identifier become key words
// for the board's keyboard driver, in order, with lost sequence numbers
// signalled and untaken keys dropped.
#include "can_fixture.h"
#include "platform/board_models.h"
#include "platform/clock.h"
#include "platform/interrupts.h"
#include "platform/keyboard.h"

namespace {

constexpr uint32_t kKeyboardId = 0x300;

class CanKeyboardTest : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        WriteSettings({{u"KeyBoardID", kKeyboardId | 0x7}, {u"KeyBoardMask", 0x7}, {u"DefaultMask", 0xFFFFFFFFu}});
        keyLost_ = CreateEventW(nullptr, FALSE, FALSE, u"KeyLostEvent");
        // Served from initialisation on, without an open.
        ASSERT_TRUE(Activate());
    }
    void TearDown() override {
        CloseHandle(keyLost_);
        CanTest::TearDown();
    }
    bool KeyLost() { return WaitForSingleObject(keyLost_, 0) == WAIT_OBJECT_0; }
    HANDLE keyLost_ = nullptr;
};

}  // namespace

TEST_F(CanKeyboardTest, KeysReachTheKeyboardDriverInOrder) {
    platform::keyboard::TestKeyboard keyboard;
    CanPeer peer(0xC3, 0x49);
    peer.Send(Std(kKeyboardId, {1, 'a'}));
    ASSERT_TRUE(keyboard.WaitForKeys(1));
    peer.Send(Std(kKeyboardId + 5, {2, 'b', 'c'}));  // masked bits; two keys
    ASSERT_TRUE(keyboard.WaitForKeys(3));
    peer.Send(Std(kKeyboardId, {3, 'd'}));
    ASSERT_TRUE(keyboard.WaitForKeys(4));
    EXPECT_EQ(keyboard.Keys(), (std::vector<uint32_t>{'a', 'b', 'c', 'd'}));
    EXPECT_FALSE(KeyLost());
    ASSERT_TRUE(Open());
    TakeStatusFrame();
    CanFrame f{};
    EXPECT_FALSE(Receive(&f)) << "keyboard frames are never queued";
}

struct SequenceCase {
    const char* name;
    std::vector<uint8_t> sequence;
    std::vector<bool> lost;  // after each frame
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class CanKeySequenceTest : public CanKeyboardTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(CanKeySequenceTest, LostSequenceNumbersAreSignalled) {
    const SequenceCase c = GetParam();
    platform::keyboard::TestKeyboard keyboard;
    CanPeer peer(0xC3, 0x49);
    for (size_t i = 0; i < c.sequence.size(); i++) {
        peer.Send(Std(kKeyboardId, {c.sequence[i], uint8_t('a' + i)}));
        ASSERT_TRUE(keyboard.WaitForKeys(i + 1));
        EXPECT_EQ(KeyLost(), c.lost[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CanKeySequenceTest,
                         ::testing::Values(SequenceCase{"InOrder", {1, 2, 3}, {false, false, false}},
                                           SequenceCase{"OneMissing", {1, 3}, {false, true}},
                                           SequenceCase{"Wrap", {254, 255, 0, 1}, {true, false, false, false}},
                                           SequenceCase{"Repeated", {1, 1}, {false, true}}),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST_F(CanKeyboardTest, UntakenKeyIsDroppedAfterAboutOneHundredMilliseconds) {
    platform::keyboard::TestKeyboard keyboard(false);
    CanPeer peer(0xC3, 0x49);
    DWORD sysIntr = platform::interrupts::PinSysIntr(platform::hw::kCanBoardPin);
    ASSERT_TRUE(Eventually([&] { return !platform::interrupts::Masked(sysIntr); }));
    uint32_t served = platform::interrupts::DoneCalls(sysIntr);
    AutoClock clock;
    DWORD start = GetTickCount();
    peer.Send(Std(kKeyboardId, {1, 'x', 'y'}));
    // 'x' waits in the page; 'y' finds it untaken, and the thread sleeps on it
    // (the only timed wait here, so the clock moves only then) until it drops
    // it and acknowledges the interrupt. An acknowledgement of an earlier
    // interrupt may still come before the frame, so count from the sleeping.
    // The guards are long: 101 wake-ups of the thread on a loaded host.
    ASSERT_TRUE(Eventually([&] { return GetTickCount() != start; }, 30000));
    served = platform::interrupts::DoneCalls(sysIntr);
    ASSERT_TRUE(Eventually([&] { return platform::interrupts::DoneCalls(sysIntr) > served; }, 30000));
    DWORD waited = GetTickCount() - start;
    // The self-moving clock may overshoot a sleep when the host is busy, so
    // only the lower bound is exact; a key held for good never gets here.
    EXPECT_GE(waited, 101u) << "101 sleeps of 1 ms";
    EXPECT_EQ(platform::hw::DriverGlobals().Word(platform::keyboard::kKeyWordOffset), 0x80000000u | 'x');
    EXPECT_TRUE(keyboard.Keys().empty());
}

TEST_F(CanKeyboardTest, ShortFrameCarriesNoKey) {
    platform::keyboard::TestKeyboard keyboard;
    CanPeer peer(0xC3, 0x49);
    peer.Send(Std(kKeyboardId, {1}));
    peer.Send(Std(kKeyboardId, {1, 'k'}));
    ASSERT_TRUE(keyboard.WaitForKeys(1));
    EXPECT_EQ(keyboard.Keys(), (std::vector<uint32_t>{'k'}));
    EXPECT_FALSE(KeyLost());
}

TEST_F(CanKeyboardTest, ClosedDeviceStaysAwakeForTheKeyboard) {
    ASSERT_TRUE(Open());
    CloseDevice();
    EXPECT_FALSE(Controller().Sleeping());
}
