// Wall-clock time: the system time in UTC and its file-time form, from the
// platform's one clock.
#include <atomic>
#include <chrono>

#include "platform/clock.h"
#include "platform/faults.h"
#include "windows.h"

namespace {

// Converts between a clock reading, a file time in 100-nanosecond ticks since 1601-01-01 UTC, and
// calendar fields. UtcFileTime reads the virtual or the host clock, and GetSystemTime splits its
// result into whole days and a rest. SystemTimeToFileTime checks the fields and joins them again.
// The two civil-date helpers are inverses that count years from March, which puts the leap day at
// the year's end.
constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr uint64_t kTicksPerDay = kTicksPerSecond * 86400ull;
// File time of 1970-01-01 00:00 UTC.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;
// 2026-01-01 00:00 UTC.
constexpr uint64_t kDefaultVirtualStart = kUnixEpoch + 1767225600ull * kTicksPerSecond;

// Atomic, so the start can be set while other threads read the time.
std::atomic<uint64_t> g_virtualStart{kDefaultVirtualStart};

// Days since 1601-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year that began the March before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days; the -399 makes the division round down for negative
    // years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year: 1 March gives 0 and 1 January 306. For 1601-01-01, y is 1600,
    // era 4 and doe 306, so the result is 4 * 146097 + 306 - 584694 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 584694: days from 0000-03-01 to 1601-01-01.
    return era * 146097 + int64_t(doe) - 584694;
}

void CivilFromDays(int64_t days, WORD* year, WORD* month, WORD* day) {
    int64_t z = days + 584694;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on an era's final
    // day, 146096, which would otherwise give year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    *year = WORD(int64_t(yoe) + era * 400 + (m <= 2));
    *month = WORD(m);
    *day = WORD(d);
}

bool LeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

namespace platform::clock {

void SetVirtualUtcStart(uint64_t fileTime) { g_virtualStart = fileTime; }

uint64_t UtcFileTime() {
    // Microseconds times ten are ticks, on both clocks.
    if (IsVirtual()) return g_virtualStart + NowMicroseconds() * 10;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(since).count() * 10;
    return kUnixEpoch + uint64_t(ticks);
}

}  // namespace platform::clock

void GetSystemTime(LPSYSTEMTIME st) {
    if (st == nullptr) return;
    uint64_t t = platform::clock::UtcFileTime();
    uint64_t days = t / kTicksPerDay;
    uint64_t rest = t % kTicksPerDay;
    CivilFromDays(int64_t(days), &st->wYear, &st->wMonth, &st->wDay);
    // Day 0 gives 1, Monday in a week that starts with Sunday as 0.
    st->wDayOfWeek = WORD((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = WORD(rest / (3600 * kTicksPerSecond));
    st->wMinute = WORD(rest / (60 * kTicksPerSecond) % 60);
    st->wSecond = WORD(rest / kTicksPerSecond % 60);
    st->wMilliseconds = WORD(rest / 10000 % 1000);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    if (st == nullptr || ft == nullptr || platform::faults::ShouldFail(platform::faults::Point::TimeConversion)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The month is tested before DaysInMonth uses it, and the lower year limit keeps the day count
    // from going negative. wDayOfWeek is not looked at.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t days = uint64_t(DaysFromCivil(st->wYear, st->wMonth, st->wDay));
    uint64_t t = days * kTicksPerDay + st->wHour * 3600ull * kTicksPerSecond +
                 st->wMinute * 60ull * kTicksPerSecond + st->wSecond * kTicksPerSecond +
                 st->wMilliseconds * 10000ull;
    ft->dwLowDateTime = DWORD(t);
    ft->dwHighDateTime = DWORD(t >> 32);
    return TRUE;
}
