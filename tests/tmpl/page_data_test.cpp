/*
 * Checks how JSON text turns into the values that templates read. Plain JSON sits beside two
 * special objects: "$time" becomes a time value and "$record" a record with named fields. Failures
 * come back in the result's error, which the tests check before they touch the value.
 */
#include "page_data.h"

#include <gtest/gtest.h>

namespace {

using tmpl::Value;

// 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer. The dates are well
// formed but don't exist: 2024 is a leap year, yet February ends at 29, and 2023 has no 29th.
TEST(PageData, RejectsMalformedInput) {
    const char* cases[] = {
        "{",
        "[1, 2",
        "18446744073709551615",
        R"({"$record": "R"})",
        R"({"$record": 5, "fields": {}})",
        R"({"$time": "2024-05-01 10:00:00Z"})",
        R"({"$time": "2024-02-30T10:00:00Z"})",
        R"({"$time": "2023-02-29T10:00:00Z"})",
        R"({"$time": "2024-05-01T10:00:00+25:00"})",
        R"({"$time": "2024-05-01T10:00:00.Z"})",
        R"({"$time": "2024-05-01T10:00:00Z", "zone": 5})",
        R"({"$time": 17})",
    };
    for (const char* text : cases) {
        auto r = tools::page_data_from_json(text);
        ASSERT_TRUE(r.error.has_value()) << text;
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.error->rfind("data: ", 0), 0u) << *r.error;
    }
}

TEST(PageData, BlankIsNull) {
    auto r = tools::page_data_from_json(" \n\t");
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.value.is_null());
}

// 10:00 at -06:00 is 16:00 UTC, with offset -6 * 3600 = -21600. Digits after the ninth are cut,
// not rounded. Nanoseconds count forward from the whole second even before 1970, so half a second
// before the epoch is -1 s plus 500000000 ns.
TEST(PageData, ReadsTimesWithOffsetsAndFractions) {
    struct Case {
        const char* text;
        int64_t unix_seconds;
        int32_t nanos;
        int32_t offset;
        const char* zone;
    } cases[] = {
        {R"({"$time": "1970-01-01T00:00:00Z"})", 0, 0, 0, "UTC"},
        {R"({"$time": "2024-05-01T10:00:00-06:00", "zone": "MDT"})", 1714579200, 0, -21600, "MDT"},
        {R"({"$time": "2024-02-29T23:59:59.123456789123+05:30"})", 1709231399, 123456789, 19800, ""},
        {R"({"$time": "1969-12-31T23:59:59.5Z"})", -1, 500000000, 0, "UTC"},
    };
    for (const auto& c : cases) {
        auto r = tools::page_data_from_json(c.text);
        ASSERT_FALSE(r.error) << *r.error;
        ASSERT_EQ(r.value.kind(), Value::Kind::Time) << c.text;
        const tmpl::Time& t = r.value.as_time();
        EXPECT_EQ(t.unix_seconds, c.unix_seconds) << c.text;
        EXPECT_EQ(t.nanos, c.nanos) << c.text;
        EXPECT_EQ(t.offset_seconds, c.offset) << c.text;
        EXPECT_EQ(t.zone, c.zone) << c.text;
    }
}

TEST(PageData, RecordsOfOneShapeShareTheirType) {
    auto r = tools::page_data_from_json(R"([
        {"$record": "P", "fields": {"In": {"$record": "In", "embedded": true, "fields": {"X": 1}}, "Y": 2}},
        {"$record": "P", "fields": {"In": {"$record": "In", "embedded": true, "fields": {"X": 1}}, "Y": 2}},
        {"$record": "P", "fields": {"In": {"$record": "In", "fields": {"X": 1}}, "Y": 2}}])");
    ASSERT_FALSE(r.error) << *r.error;
    const auto& l = r.value.as_list();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].record_type_ptr(), l[1].record_type_ptr());
    // The third record differs only in that its In isn't embedded, and that alone makes it another
    // type.
    EXPECT_NE(l[0].record_type_ptr(), l[2].record_type_ptr());
    EXPECT_TRUE(l[0].record_type().embedded(0));
    EXPECT_FALSE(l[2].record_type().embedded(0));
    // X belongs to the inner In record; the lookup on P reaches it because In is embedded.
    const Value* x = l[0].field("X");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->as_int(), 1);
}

}  // namespace
