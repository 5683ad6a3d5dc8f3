// udelay on the OS timer, in virtual and real time, and DelayLoopMs.
#include <windows.h>

#include <chrono>

#include "board_fixture.h"
#include "platform/clock.h"
#include "platform/faults.h"

namespace {

class UdelayTest : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        platform::clock::UseVirtualTime();
        ASSERT_NE(AllocOSTimer(), nullptr);
    }
    platform::hw::OsTimerModel& timer = platform::hw::OsTimer();
};

TEST_F(UdelayTest, ZeroReturnsAtOnce) {
    uint64_t reads = timer.Oscr0Reads();
    EXPECT_EQ(udelay(0), 0u);
    EXPECT_EQ(timer.Oscr0Reads(), reads);
}

TEST_F(UdelayTest, OneMicrosecondIsThreeTicks) {
    timer.SetCounter(5000);
    EXPECT_EQ(udelay(1), 1u);
    uint32_t elapsed = timer.Counter() - 5000;
    EXPECT_GE(elapsed, 3u);
    EXPECT_LE(elapsed, 3u + timer.TicksPerRead());
}

TEST_F(UdelayTest, TenSecondsIs32500000Ticks) {
    timer.SetTicksPerRead(1000);
    timer.SetCounter(0);
    uint64_t t0 = platform::clock::NowMicroseconds();
    EXPECT_EQ(udelay(10'000'000), 10'000'000u);
    uint32_t elapsed = timer.Counter();
    EXPECT_GE(elapsed, 32'500'000u);
    // The last read may overshoot by a step, and the read itself steps once more.
    EXPECT_LE(elapsed, 32'500'000u + 2 * 1000u);
    uint64_t us = platform::clock::NowMicroseconds() - t0;
    EXPECT_GE(us, 9'999'999u) << "the clock moved with the counter";
    EXPECT_LE(us, 10'000'400u);
}

TEST_F(UdelayTest, TenSecondsAndOneIs32500003Ticks) {
    timer.SetTicksPerRead(1000);
    timer.SetCounter(0);
    EXPECT_EQ(udelay(10'000'001), 10'000'001u);
    uint32_t elapsed = timer.Counter();
    EXPECT_GE(elapsed, 32'500'003u) << "3.25 ticks per us above 10 s too";
    EXPECT_LE(elapsed, 32'500'003u + 2 * 1000u);
}

TEST_F(UdelayTest, TargetAcrossTheWrap) {
    timer.SetCounter(0xFFFFFFF0u);
    udelay(10);  // 32 ticks: the target lies past the wrap
    uint32_t now = timer.Counter();
    EXPECT_GE(now, 0x10u);
    EXPECT_LE(now, 0x11u);
    EXPECT_LE(timer.Oscr0Reads(), 40u);
}

TEST_F(UdelayTest, PreemptedPastTheTargetAfterTheWrap) {
    // Start just below the wrap; the thread is pre-empted between the first
    // and second read and finds the counter past the target. Waiting on an
    // absolute target would spin a whole counter period (about 22 minutes).
    timer.SetCounter(0xFFFFFFF0u);
    timer.JumpOnRead(2, 0x40);
    uint64_t reads = timer.Oscr0Reads();
    udelay(10);
    EXPECT_EQ(timer.Oscr0Reads() - reads, 2u);
    EXPECT_LT(platform::clock::NowMicroseconds(), 1000u);
}

TEST_F(UdelayTest, PreemptedPastTheTargetWithoutWrap) {
    timer.SetCounter(1000);
    timer.JumpOnRead(3, 1'000'000);
    uint64_t reads = timer.Oscr0Reads();
    udelay(100);
    EXPECT_EQ(timer.Oscr0Reads() - reads, 3u);
}

TEST_F(UdelayTest, PreemptedAlmostAFullPeriod) {
    // The counter comes round below the start: elapsed ticks still tell.
    timer.SetCounter(1000);
    timer.JumpOnRead(2, 0xFFFFFF00ull);
    uint64_t reads = timer.Oscr0Reads();
    udelay(100);
    EXPECT_EQ(timer.Oscr0Reads() - reads, 2u);
}

TEST_F(UdelayTest, LongWaitsGoInPieces) {
    timer.SetTicksPerRead(1u << 20);
    uint64_t t0 = platform::clock::NowMicroseconds();
    udelay(700'000'000);  // 2,275,000,000 ticks: more than 2^31
    uint64_t us = platform::clock::NowMicroseconds() - t0;
    EXPECT_GE(us, 700'000'000u - 1);
    EXPECT_LE(us, 700'000'000u + 2 * (1u << 20) / 3 + 2);

    timer.SetTicksPerRead(1u << 24);
    t0 = platform::clock::NowMicroseconds();
    udelay(0xFFFFFFFFu);  // beyond 2^32 ticks
    us = platform::clock::NowMicroseconds() - t0;
    EXPECT_GE(us, 0xFFFFFFFFull - 1);
    EXPECT_LE(us, 0xFFFFFFFFull + 2 * (1u << 24) / 3 + 2);
}

TEST_F(UdelayTest, UnmappedTimerReturnsAtOnce) {
    i2c_Close();  // releases the timer window
    uint64_t reads = timer.Oscr0Reads();
    EXPECT_EQ(udelay(1'000'000), 1'000'000u);
    EXPECT_EQ(timer.Oscr0Reads(), reads);
    EXPECT_EQ(platform::clock::NowMicroseconds(), 0u);
}

using RealTimeDelayTest = BoardTest;

TEST_F(RealTimeDelayTest, UdelayWaitsOnTheRealClock) {
    ASSERT_NE(AllocOSTimer(), nullptr);
    auto t0 = std::chrono::steady_clock::now();
    udelay(2000);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::microseconds(1990));
}

TEST_F(RealTimeDelayTest, TimerCannotBeMapped) {
    platform::faults::Arm(platform::faults::Point::VirtualCopy);
    EXPECT_EQ(AllocOSTimer(), nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(udelay(5'000'000), 5'000'000u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_NE(AllocOSTimer(), nullptr) << "the next call maps it";
}

TEST_F(RealTimeDelayTest, DelayLoopRuns) {
    EXPECT_EQ(DelayLoopMs(1), 0u);
    EXPECT_EQ(DelayLoopMs(3), 0u);
}

}  // namespace
