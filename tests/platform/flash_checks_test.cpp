// What tests read and check of the kernel flash service: counters, the
// operation log, the "Flash Control" check, and calls from many threads.
#include <thread>

#include "flash_client.h"

using namespace flash_client;
namespace flash = platform::flash;

namespace {

using FlashChecksTest = FlashTest;

TEST_F(FlashChecksTest, CountersFollowTheRequests) {
    flash::ClearCounters();
    uint8_t b[16];
    ASSERT_EQ(Read(handle_, 0, b, 16), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Read(handle_, 0, b, 3), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, 0, {0x00, 0x01}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, kSize, {0x00}), KFLASH_STATUS_OUT_OF_RANGE);
    ASSERT_EQ(Erase(handle_, kUnit), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Erase(handle_, kUnit), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Erase(handle_, 3 * kUnit), KFLASH_STATUS_SUCCESS);
    flash::Counters c = flash::GetCounters();
    EXPECT_EQ(c.calls, 7u);
    EXPECT_EQ(c.failedCalls, 0u);
    EXPECT_EQ(c.reads, 2u);
    EXPECT_EQ(c.bytesRead, 19u);
    EXPECT_EQ(c.programs, 1u);
    EXPECT_EQ(c.bytesProgrammed, 2u);
    EXPECT_EQ(c.erases, 3u);
    EXPECT_EQ(c.countedOps, 4u);
    EXPECT_EQ(flash::EraseCount(region_, 1), 2u);
    EXPECT_EQ(flash::EraseCount(region_, 3), 1u);
    flash::ClearCounters();
    EXPECT_EQ(flash::GetCounters().calls, 0u);
    EXPECT_EQ(flash::EraseCount(region_, 1), 2u);  // wear is the chip's, not a counter
}

TEST_F(FlashChecksTest, LogRecordsEachCall) {
    flash::ClearLog();
    const std::vector<uint8_t> zeros = {0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(Program(handle_, kUnit, zeros), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Erase(handle_, kUnit), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, kUnit + 4, zeros), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Program(handle_, kUnit + 8, {0x00, 0x00, 0x00, 0x01}), KFLASH_STATUS_SUCCESS);
    ASSERT_EQ(Erase(handle_, 1), KFLASH_STATUS_UNALIGNED);
    std::vector<flash::LogEntry> log = flash::Log();
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].seq, i + 1);
        EXPECT_EQ(log[i].region, handle_);
        EXPECT_EQ(log[i].thread, GetCurrentThreadId());
        EXPECT_FALSE(log[i].flashControlHeld);
        EXPECT_EQ(log[i].cut, flash::CutMode::None);
    }
    EXPECT_EQ(log[0].op, KFLASH_OP_PROGRAM);
    EXPECT_EQ(log[0].address, kUnit);
    EXPECT_EQ(log[0].length, 4u);
    EXPECT_EQ(log[0].status, KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(log[1].op, KFLASH_OP_ERASE);
    EXPECT_EQ(log[1].length, kUnit);
    EXPECT_EQ(log[2].dataHash, log[0].dataHash);  // same bytes
    EXPECT_NE(log[3].dataHash, log[0].dataHash);
    EXPECT_EQ(log[4].status, KFLASH_STATUS_UNALIGNED);
}

TEST_F(FlashChecksTest, LogCanBeSwitchedOffOrCapped) {
    flash::Knobs k;
    k.log = false;
    flash::Configure(k);
    flash::ClearLog();
    EXPECT_EQ(Probe(), KFLASH_STATUS_SUCCESS);
    EXPECT_TRUE(flash::Log().empty());
    EXPECT_EQ(flash::GetCounters().logDropped, 0u);

    k.log = true;
    k.logCap = 2;
    flash::Configure(k);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Probe(), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(flash::Log().size(), 2u);
    EXPECT_EQ(flash::GetCounters().logDropped, 3u);
    flash::ClearLog();
    EXPECT_EQ(Probe(), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(flash::Log().size(), 1u);
}

TEST_F(FlashChecksTest, FailedCallsAreLoggedAsFalse) {
    flash::Knobs k;
    k.cutMode = flash::CutMode::Drop;
    flash::Configure(k);
    flash::ClearLog();
    ASSERT_EQ(Erase(handle_, 0), kFalse);
    ASSERT_EQ(Probe(), kFalse);
    std::vector<flash::LogEntry> log = flash::Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, flash::kStatusFalse);
    EXPECT_EQ(log[0].cut, flash::CutMode::Drop);
    EXPECT_EQ(log[1].status, flash::kStatusFalse);
    EXPECT_EQ(log[1].cut, flash::CutMode::None);
    EXPECT_EQ(flash::GetCounters().failedCalls, 2u);
}

class FlashControlTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        flash::RequireFlashControl(true);
    }
    void TearDown() override {
        if (mutex_ != nullptr) CloseHandle(mutex_);
        FlashTest::TearDown();
    }
    HANDLE mutex_ = nullptr;
};

TEST_F(FlashControlTest, ProgramAndEraseNeedTheMutexHeldByTheCaller) {
    EXPECT_EQ(Program(handle_, 0, {0x00}), KFLASH_STATUS_NOT_LOCKED);
    EXPECT_EQ(Erase(handle_, 0), KFLASH_STATUS_NOT_LOCKED);
    EXPECT_EQ(Peek(region_, 0, 1)[0], 0xFF);
    EXPECT_EQ(flash::GetCounters().flashControlViolations, 2u);
    EXPECT_EQ(flash::GetCounters().countedOps, 0u);
    // Reads, opens, closes and probes go without it.
    uint8_t b[1];
    EXPECT_EQ(Read(handle_, 0, b, 1), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Probe(), KFLASH_STATUS_SUCCESS);

    mutex_ = CreateMutexW(nullptr, TRUE, u"Flash Control");
    ASSERT_NE(mutex_, nullptr);
    EXPECT_EQ(Program(handle_, 0, {0x00}), KFLASH_STATUS_SUCCESS);
    EXPECT_EQ(Erase(handle_, kUnit), KFLASH_STATUS_SUCCESS);
    EXPECT_TRUE(flash::Log().back().flashControlHeld);
    ASSERT_TRUE(ReleaseMutex(mutex_));
    EXPECT_EQ(Program(handle_, 1, {0x00}), KFLASH_STATUS_NOT_LOCKED);
    EXPECT_EQ(flash::GetCounters().flashControlViolations, 3u);
}

TEST_F(FlashControlTest, MutexHeldByAnotherThreadDoesNotCount) {
    mutex_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
    ASSERT_NE(mutex_, nullptr);
    std::thread holder([&] {
        ASSERT_EQ(WaitForSingleObject(mutex_, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(Program(handle_, 0, {0x00}), KFLASH_STATUS_SUCCESS);
        // The main thread asks while this one still holds it.
        std::thread other([&] { EXPECT_EQ(Program(handle_, 1, {0x00}), KFLASH_STATUS_NOT_LOCKED); });
        other.join();
        ASSERT_TRUE(ReleaseMutex(mutex_));
    });
    holder.join();
    EXPECT_EQ(Peek(region_, 0, 2), (std::vector<uint8_t>{0x00, 0xFF}));
}

TEST_F(FlashControlTest, NotRequiredByDefault) {
    flash::RequireFlashControl(false);
    EXPECT_EQ(Program(handle_, 0, {0x00}), KFLASH_STATUS_SUCCESS);
    EXPECT_FALSE(flash::Log().back().flashControlHeld);
    EXPECT_EQ(flash::GetCounters().flashControlViolations, 0u);
    platform::Reset();
    EXPECT_FALSE(flash::CurrentKnobs().requireFlashControl);
}

TEST_F(FlashChecksTest, ManyThreadsProgramTheirOwnBytes) {
    constexpr int kThreads = 4;
    constexpr DWORD kPerThread = 256;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (DWORD i = 0; i < kPerThread; ++i) {
                uint8_t v = static_cast<uint8_t>(t);
                uint8_t back = 0xFF;
                DWORD address = t * kPerThread + i;
                EXPECT_EQ(Program(handle_, address, &v, 1), KFLASH_STATUS_SUCCESS);
                EXPECT_EQ(Read(handle_, address, &back, 1), KFLASH_STATUS_SUCCESS);
                EXPECT_EQ(back, v);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(Peek(region_, t * kPerThread, kPerThread),
                  std::vector<uint8_t>(kPerThread, static_cast<uint8_t>(t)));
    }
    EXPECT_EQ(flash::GetCounters().programs, kThreads * kPerThread);
    EXPECT_EQ(flash::Log().size(), 2u * kThreads * kPerThread + 1);  // and the fixture's open
}

}  // namespace
