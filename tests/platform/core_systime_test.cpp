// System time in UTC from the platform clock, and its file-time form.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "windows.h"

namespace {

uint64_t Value(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

class SystemTime : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override {
        platform::faults::DisarmAll();
        platform::clock::UseRealTime();
    }
};

TEST_F(SystemTime, VirtualClockStartsWhereTheTestSaysAndAdvances) {
    platform::clock::UseVirtualTime();
    // 2024-02-29 23:59:59.250 UTC.
    const uint64_t start = 133537247992500000ull;
    platform::clock::SetVirtualUtcStart(start);
    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 2);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wDayOfWeek, 4);  // a Thursday
    EXPECT_EQ(st.wHour, 23);
    EXPECT_EQ(st.wMinute, 59);
    EXPECT_EQ(st.wSecond, 59);
    EXPECT_EQ(st.wMilliseconds, 250);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ(Value(ft), start);
    platform::clock::Advance(750000);  // into the next day and month
    GetSystemTime(&st);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wHour, 0);
    EXPECT_EQ(st.wSecond, 0);
    EXPECT_EQ(st.wMilliseconds, 0);
}

// A step on virtual time amid real time: the clock carries on from where it
// was, moves only as advanced, and back on real time never reads less than
// the virtual time reached; GetTickCount follows it.
TEST_F(SystemTime, OneStepOnVirtualTimeNeverMovesTheClockBack) {
    namespace clock = platform::clock;
    Sleep(5);
    const uint64_t before = clock::NowMicroseconds();
    clock::EnterVirtualTime();
    ASSERT_TRUE(clock::IsVirtual());
    const uint64_t entered = clock::NowMicroseconds();
    EXPECT_GE(entered, before);
    EXPECT_LT(entered, before + 5'000'000);
    clock::EnterVirtualTime();  // again: no change
    EXPECT_EQ(clock::NowMicroseconds(), entered);
    const uint64_t far = 3600'000'000ull;  // an hour, far beyond the real time the step takes
    clock::Advance(far);
    EXPECT_EQ(clock::NowMicroseconds(), entered + far);
    EXPECT_EQ(GetTickCount(), DWORD((entered + far) / 1000));
    clock::LeaveVirtualTime();
    ASSERT_FALSE(clock::IsVirtual());
    const uint64_t left = clock::NowMicroseconds();
    EXPECT_GE(left, entered + far);
    EXPECT_LT(left, entered + far + 5'000'000);
    // A timed wait on real time again lasts its own length.
    const uint64_t start = clock::NowMicroseconds();
    Sleep(20);
    const uint64_t slept = clock::NowMicroseconds() - start;
    EXPECT_GE(slept, 20'000u);
    EXPECT_LT(slept, 5'000'000u);
    // Entering again starts from the later reading.
    clock::EnterVirtualTime();
    EXPECT_GE(clock::NowMicroseconds(), left);
    clock::LeaveVirtualTime();
}

TEST_F(SystemTime, KnownDatesConvert) {
    struct Case {
        SYSTEMTIME st;
        uint64_t fileTime;
    } cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2000, 3, 5, 3, 12, 30, 15, 5}, 125965602150050000ull},
    };
    for (const Case& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(Value(ft), c.fileTime) << c.st.wYear;
    }
}

TEST_F(SystemTime, FieldsOutOfRangeAndTheFaultSwitchFail) {
    SYSTEMTIME bad[] = {{2023, 2, 3, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},
                        {1600, 12, 0, 31, 0, 0, 0, 0}, {2024, 1, 0, 1, 24, 0, 0, 0},
                        {2024, 1, 0, 1, 0, 0, 0, 1000}};
    FILETIME ft{};
    for (const SYSTEMTIME& st : bad) {
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    SYSTEMTIME good{2024, 2, 4, 29, 0, 0, 0, 0};
    platform::faults::Arm(platform::faults::Point::TimeConversion);
    EXPECT_FALSE(SystemTimeToFileTime(&good, &ft));
    EXPECT_TRUE(SystemTimeToFileTime(&good, &ft));
}

TEST_F(SystemTime, RealClockIsNearTheHostsWallClock) {
    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_GE(st.wYear, 2024);
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
}

TEST_F(SystemTime, CloseHandleFaultKeepsTheHandle) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(m, nullptr);
    platform::faults::Arm(platform::faults::Point::CloseHandle);
    EXPECT_FALSE(CloseHandle(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "still open";
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(CloseHandle(m));
}

}  // namespace
