#pragma once

// Rows that several pages share. Field names are the names page templates read, so they keep the column's
// meaning in upper camel case and must not be renamed.

#include <cstdint>
#include <optional>
#include <string>

#include "pg/rows.h"
#include "tmpl/value.h"

namespace models {

// A database timestamp as templates see it: the same instant, shown at the offset the database wrote.
tmpl::Time TemplateTime(const pg::Timestamp& t);

// A row of users.
struct User {
    std::int64_t UserID = 0;
    std::string FirstName;
    std::string LastName;
    std::string Email;
    std::string Phone;
    std::string Password;  // the bcrypt hash; no page fills it
    std::int64_t RoleID = 0;
    std::optional<std::string> AdminCode;
    pg::Timestamp CreatedAt;
    pg::Timestamp UpdatedAt;

    tmpl::Value to_value() const;
};

// A row of address_database, plus whether an appointment exists for it.
struct AddressDatabase {
    std::int64_t AddressID = 0;
    std::string Address;
    std::string StreetName;
    std::string StreetType;
    std::string StreetQuadrant;
    std::string HouseNumber;
    std::optional<std::string> HouseAlpha;
    double Longitude = 0;
    double Latitude = 0;
    bool VisitedValidated = false;
    pg::Timestamp CreatedAt;
    pg::Timestamp UpdatedAt;
    bool Assigned = false;

    tmpl::Value to_value() const&;
    // Moves the texts into the value instead of copying them.
    tmpl::Value to_value() &&;

    // The leading field of a row record that extends an address: its value is to_value(), and templates read
    // the address fields directly on the row.
    static tmpl::FieldSpec embedded_field() { return tmpl::FieldSpec("AddressDatabase", true); }
};

// A row of post with its author's first and last name joined by one blank.
struct Post {
    std::int64_t PostID = 0;
    std::int64_t AuthorID = 0;
    std::string AuthorName;
    std::string Content;
    std::string ImageURL;  // empty when the post has no image
    pg::Timestamp CreatedAt;

    tmpl::Value to_value() const;
};

}  // namespace models
