#include "models/records.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::string> field_names(const tmpl::Value& v) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < v.record_type().size(); ++i) {
        names.push_back(v.record_type().field_name(i));
    }
    return names;
}

const tmpl::Time kCreated{1700000000, 0, -25200, "MST"};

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

    const tmpl::Value* absent = v.field("AdminCode");
    ASSERT_EQ(absent->kind(), tmpl::Value::Kind::Optional);
    EXPECT_EQ(absent->optional_value(), nullptr);
    EXPECT_FALSE(absent->truthy());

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

    auto row_type = tmpl::RecordType::make("handlers.AddressWithDetails",
                                           {models::AddressDatabase::embedded_field(), "Volunteer"});
    tmpl::Value row = tmpl::Value::record(row_type, {v, "Sam Ortiz"});
    ASSERT_NE(row.field("StreetName"), nullptr);
    EXPECT_EQ(row.field("StreetName")->as_string(), "Maple");
    EXPECT_TRUE(row.field("Assigned")->as_bool());
    EXPECT_EQ(row.field("AddressDatabase")->record_type().name(), "models.AddressDatabase");
}

}  // namespace
