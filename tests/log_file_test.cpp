// The log's time stamps: UTC worked out without the C library's calendar.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/log_file.h"

namespace {

std::string stamp_by_library(std::int64_t unix_ms) {
    std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(unix_ms % 1000));
    return text;
}

}  // namespace

TEST(LogFileTimeStamp, AgreesWithTheLibraryAcrossLeapDaysCenturiesAndEras) {
    struct Case {
        const char* what;
        std::int64_t unix_ms;
    };
    const Case cases[] = {
        {"the epoch", 0},
        {"the last millisecond of 1970-01-01", 86399999},
        {"2000-02-29, a leap day of a 400-year", 951782400123},
        {"2000-03-01", 951868800000},
        {"2024-02-29 23:59:59.999", 1709251199999},
        {"2026-12-25", 1798156800456},
        {"2100-02-28, a century that is no leap year", 4107456000000},
        {"2100-03-01", 4107542400000},
        {"2400-02-29", 13574563200000},
    };
    for (const Case& c : cases) EXPECT_EQ(log_file_time_stamp(c.unix_ms), stamp_by_library(c.unix_ms)) << c.what;
    // Every day of four years, at an odd time of day.
    for (std::int64_t day = 20000; day < 20000 + 4 * 366; ++day) {
        std::int64_t ms = day * 86400000 + 45296789;
        ASSERT_EQ(log_file_time_stamp(ms), stamp_by_library(ms)) << "day " << day;
    }
}
