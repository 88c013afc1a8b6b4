/*
 * These tests turn model rows into template values with to_value and then read them back the way a
 * template would, by field name and kind. A row becomes a Record whose type holds the names and
 * whose fields hold the values, so the expected name lists pin down both spelling and order. Times
 * pass through TemplateTime, which keeps the instant and the UTC offset apart. The last test nests
 * one record in another and looks up inner fields through the outer one.
 */
#include "models/records.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The names are read from the record type by index, not from the values, so the result follows the
// type's field order and would expose a swapped or missing field.
std::vector<std::string> field_names(const tmpl::Value& v) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < v.record_type().size(); ++i) {
        names.push_back(v.record_type().field_name(i));
    }
    return names;
}

using std::chrono::microseconds;

// 2023-11-14 15:13:20.25 at -07:00.
const pg::Timestamp kCreated{.instant = std::chrono::sys_time<microseconds>(microseconds{1700000000250000}),
                             .utc_offset_seconds = -25200};

TEST(Records, TimestampsKeepTheirInstantAndOffset) {
    struct Case {
        std::int64_t micros;
        std::int32_t offset;
        std::int64_t unix_seconds;
        std::int32_t nanos;
        const char* shown;
    };
    // The first instant is 22:13:20.25 UTC, which the offset of -25200 s (seven hours back) shows
    // as 15:13:20.25. The last case lies before the epoch: -1500000 µs is -1.5 s, which must be
    // split as -2 s plus 500000000 ns, because the nanosecond part counts forward from the whole
    // second and is not negative.
    const Case cases[] = {
        {1700000000250000, -25200, 1700000000, 250000000, "2023-11-14 15:13:20.25 -0700"},
        {1700000000000000, 19800, 1700000000, 0, "2023-11-15 03:43:20 +0530"},
        {-1500000, 0, -2, 500000000, "1969-12-31 23:59:58.5 +0000"},
    };
    for (const auto& c : cases) {
        tmpl::Time t =
            models::TemplateTime({.instant = std::chrono::sys_time<microseconds>(microseconds{c.micros}),
                                  .utc_offset_seconds = c.offset});
        EXPECT_EQ(t.unix_seconds, c.unix_seconds) << c.shown;
        EXPECT_EQ(t.nanos, c.nanos) << c.shown;
        // In this layout the digits .999 drop trailing zeros, and the whole fraction when it is
        // zero, so 250000000 ns prints as .25 and the second case prints no fraction.
        EXPECT_EQ(t.format("2006-01-02 15:04:05.999 -0700"), c.shown);
    }
}

TEST(Records, UserCarriesEveryFieldInOrder) {
    models::User user{.UserID = 4,
                      .FirstName = "Ada",
                      .LastName = "Nguyen",
                      .Email = "ada@example.org",
                      .Phone = "",
                      .Password = "",
                      .RoleID = 1,
                      .AdminCode = std::nullopt,
                      .CreatedAt = kCreated,
                      .UpdatedAt = kCreated};
    tmpl::Value v = user.to_value();
    ASSERT_EQ(v.kind(), tmpl::Value::Kind::Record);
    EXPECT_EQ(v.record_type().name(), "models.User");
    EXPECT_EQ(field_names(v),
              (std::vector<std::string>{"UserID", "FirstName", "LastName", "Email", "Phone", "Password",
                                        "RoleID", "AdminCode", "CreatedAt", "UpdatedAt"}));
    EXPECT_EQ(v.field("UserID")->as_int(), 4);
    EXPECT_EQ(v.field("LastName")->as_string(), "Nguyen");
    EXPECT_EQ(v.field("CreatedAt")->as_time().unix_seconds, 1700000000);
    EXPECT_EQ(v.field("CreatedAt")->as_time().offset_seconds, -25200);

    // An unset optional still has its field in the record. It is of kind Optional, holds a null
    // pointer and counts as false in a condition.
    const tmpl::Value* absent = v.field("AdminCode");
    ASSERT_EQ(absent->kind(), tmpl::Value::Kind::Optional);
    EXPECT_EQ(absent->optional_value(), nullptr);
    EXPECT_FALSE(absent->truthy());

    // The value is built again after the change, and the text is then reached through one more
    // step: the field gives the optional, and the optional gives the string.
    user.AdminCode = "NE-2024";
    tmpl::Value present = user.to_value();
    ASSERT_NE(present.field("AdminCode")->optional_value(), nullptr);
    EXPECT_EQ(present.field("AdminCode")->optional_value()->as_string(), "NE-2024");
}

TEST(Records, PostWithoutImageHasAnEmptyText) {
    models::Post post{.PostID = 1,
                      .AuthorID = 2,
                      .AuthorName = "Ada Nguyen",
                      .Content = "Canvass at 10",
                      .ImageURL = "",
                      .CreatedAt = kCreated};
    tmpl::Value v = post.to_value();
    EXPECT_EQ(v.record_type().name(), "models.Post");
    EXPECT_EQ(field_names(v), (std::vector<std::string>{"PostID", "AuthorID", "AuthorName", "Content",
                                                        "ImageURL", "CreatedAt"}));
    // ImageURL is a plain string in the row, so a post without an image gives an empty String, not
    // an absent Optional.
    ASSERT_EQ(v.field("ImageURL")->kind(), tmpl::Value::Kind::String);
    EXPECT_EQ(v.field("ImageURL")->as_string(), "");
}

TEST(Records, AddressFieldsArePromotedThroughAnEmbeddingRow) {
    models::AddressDatabase address{.AddressID = 12,
                                    .Address = "1208 Maple Ave NE",
                                    .StreetName = "Maple",
                                    .StreetType = "Ave",
                                    .StreetQuadrant = "ne",
                                    .HouseNumber = "1208",
                                    .HouseAlpha = "B",
                                    .Longitude = -114.05,
                                    .Latitude = 51.06,
                                    .VisitedValidated = false,
                                    .CreatedAt = kCreated,
                                    .UpdatedAt = kCreated,
                                    .Assigned = true};
    tmpl::Value v = address.to_value();
    EXPECT_EQ(field_names(v),
              (std::vector<std::string>{"AddressID", "Address", "StreetName", "StreetType", "StreetQuadrant",
                                        "HouseNumber", "HouseAlpha", "Longitude", "Latitude",
                                        "VisitedValidated", "CreatedAt", "UpdatedAt", "Assigned"}));
    EXPECT_EQ(v.field("Longitude")->kind(), tmpl::Value::Kind::Float);
    EXPECT_EQ(v.field("HouseAlpha")->optional_value()->as_string(), "B");

    // The outer type lists the embedded field first and Volunteer second, and the values passed to
    // record follow that same order.
    auto row_type = tmpl::RecordType::make("handlers.AddressWithDetails",
                                           {models::AddressDatabase::embedded_field(), "Volunteer"});
    tmpl::Value row = tmpl::Value::record(row_type, {v, "Sam Ortiz"});
    // StreetName is not a field of the outer type, so finding it shows that the lookup goes on
    // into the embedded record. The pointer is checked first because the next line dereferences
    // it.
    ASSERT_NE(row.field("StreetName"), nullptr);
    EXPECT_EQ(row.field("StreetName")->as_string(), "Maple");
    EXPECT_TRUE(row.field("Assigned")->as_bool());
    // Promotion does not hide the embedded record, which can still be fetched whole under its own
    // name.
    EXPECT_EQ(row.field("AddressDatabase")->record_type().name(), "models.AddressDatabase");
}

}  // namespace
