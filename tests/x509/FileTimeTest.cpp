#include "x509/FileTime.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using Qeth::X509::FileTime;
using Qeth::X509::formatFileTime;
using Qeth::Test::ScopedTimeZone;

// The FILETIME of a UTC calendar time, computed without the layer.
FILETIME fileTimeOf(int year, int month, int day, int hour, int minute, int second, int millis)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const unsigned long long ticks =
        (static_cast<unsigned long long>(timegm(&t)) + 11644473600ULL) * 10000000ULL + millis * 10000ULL;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFULL), static_cast<DWORD>(ticks >> 32)};
}

TEST(FileTimeFormat, EveryLayoutOfOneInstant)
{
    const ScopedTimeZone zone("<-03>3");  // three hours behind UTC
    const FILETIME t = fileTimeOf(2024, 3, 5, 7, 8, 9, 45);
    EXPECT_EQ(formatFileTime(t, 1), "2024-03-05T07:08:09.045Z");
    EXPECT_EQ(formatFileTime(t, 2), "05/03/2024 07:08:09");
    EXPECT_EQ(formatFileTime(t, 3), "2024-03-05");
    EXPECT_EQ(formatFileTime(t, 4), "2024_03_05");
    // Any other value: the layout of 2 in local time.
    for (int format : {0, 5, -1, 99}) EXPECT_EQ(formatFileTime(t, format), "05/03/2024 04:08:09") << format;
    EXPECT_EQ(FileTime(t).toString(1), "2024-03-05T07:08:09.045Z");
}

TEST(FileTimeFormat, PadsEveryField)
{
    const FILETIME t = fileTimeOf(2001, 1, 2, 3, 4, 5, 7);
    EXPECT_EQ(formatFileTime(t, 1), "2001-01-02T03:04:05.007Z");
    EXPECT_EQ(formatFileTime(t, 2), "02/01/2001 03:04:05");
    EXPECT_EQ(formatFileTime(fileTimeOf(2031, 12, 31, 23, 59, 59, 999), 1), "2031-12-31T23:59:59.999Z");
}

TEST(FileTimeCompare, OrdersByInstant)
{
    const FileTime earlier(fileTimeOf(2024, 3, 5, 7, 8, 9, 45));
    const FileTime later(fileTimeOf(2024, 3, 5, 7, 8, 9, 46));
    const FileTime farLater(fileTimeOf(2150, 1, 1, 0, 0, 0, 0));  // differs in the high half only
    EXPECT_EQ(earlier.compare(later), -1);
    EXPECT_EQ(later.compare(earlier), 1);
    EXPECT_EQ(earlier.compare(FileTime(fileTimeOf(2024, 3, 5, 7, 8, 9, 45))), 0);
    EXPECT_EQ(farLater.compare(later), 1);
}

TEST(FileTimeNow, IsTheCurrentUtcTime)
{
    // The precise clock on both sides: time() reads a coarse clock that can lag the one the
    // platform reads by a tick, which would put "after" before "now" across a second boundary.
    const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const FileTime now;
    const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm b{}, a{};
    gmtime_r(&before, &b);
    gmtime_r(&after, &a);
    EXPECT_GE(now.compare(FileTime(fileTimeOf(b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min,
                                               b.tm_sec, 0))),
              0);
    EXPECT_LE(now.compare(FileTime(fileTimeOf(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min,
                                               a.tm_sec + 1, 0))),
              0);
}

}  // namespace
