/*
 * Timestamp texts as the database prints them are parsed into a UTC instant and the offset they
 * were written with, and other texts must be refused.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "pg/rows.h"

namespace {

using namespace std::chrono;

TEST(ParseTimestamp, DatabaseTextForms) {
    // The instant is the written time minus the offset: 06:07:08 at -07 is 13:07:08 UTC, so seven
    // hours are added. Without an offset the text counts as UTC, and a bare time falls on January
    // 1 of year 0.
    const auto base = sys_days(year(2024) / March / 5) + hours(6) + minutes(7) + seconds(8);
    struct Case {
        const char* text;
        sys_time<microseconds> instant;
        int offset;
    } cases[] = {
        {"2024-03-05 06:07:08+00", base, 0},
        {"2024-03-05 06:07:08.5+00", base + milliseconds(500), 0},
        {"2024-03-05 06:07:08.123456-07", base + microseconds(123456) + hours(7), -7 * 3600},
        {"2024-03-05 06:07:08+05:30", base - hours(5) - minutes(30), 5 * 3600 + 30 * 60},
        {"2024-03-05 06:07:08+00:19:32", base - minutes(19) - seconds(32), 19 * 60 + 32},
        {"2024-03-05 06:07:08", base, 0},
        {"2024-03-05", sys_days(year(2024) / March / 5), 0},
        {"06:07:08", sys_days(year(0) / January / 1) + hours(6) + minutes(7) + seconds(8), 0},
        {"12345-01-01 00:00:00+00", sys_days(year(12345) / January / 1), 0},
    };
    for (const auto& c : cases) {
        auto got = pg::ParseTimestamp(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->instant, c.instant) << c.text;
        EXPECT_EQ(got->utc_offset_seconds, c.offset) << c.text;
    }
}

TEST(ParseTimestamp, RejectsOtherText) {
    // These include values with no finite instant, a day that does not exist, missing zero
    // padding, a wrong separator and a sign without an offset.
    for (const char* text : {"", "infinity", "-infinity", "2024-03-05 06:07:08 BC", "2024-02-30", "2024-3-5",
                             "2024-03-05x06:07:08", "06:07", "2024-03-05 06:07:08+", "abc"}) {
        EXPECT_FALSE(pg::ParseTimestamp(text)) << text;
    }
}

}  // namespace
