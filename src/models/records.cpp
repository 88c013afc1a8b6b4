/*
 * Turns database rows into the values page templates read. Each to_value() passes its record to a
 * table of (name, member) pairs, which is built on first use and then shared by later calls. The
 * table reads the members in its own order, so a new struct field stays invisible to templates
 * until a pair is added here.
 */
#include "models/records.h"

#include <utility>

#include "models/record_fields.h"

namespace models {
tmpl::Time TemplateTime(const pg::Timestamp& t) {
    const auto micros = t.instant.time_since_epoch();
    // Floor, not truncation, keeps the remainder non-negative before 1970: -1,500,000 microseconds
    // gives -2 seconds and 500,000,000 nanos.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    return tmpl::Time{.unix_seconds = seconds.count(),
                      .nanos = static_cast<std::int32_t>((micros - seconds).count() * 1000),
                      .offset_seconds = t.utc_offset_seconds,
                      .zone = {}};
}

tmpl::Value User::to_value() const {
    // An AdminCode without a value becomes an absent value, not an empty text.
    static const RecordFields fields(
        "models.User", Field{"UserID", &User::UserID}, Field{"FirstName", &User::FirstName},
        Field{"LastName", &User::LastName}, Field{"Email", &User::Email}, Field{"Phone", &User::Phone},
        Field{"Password", &User::Password}, Field{"RoleID", &User::RoleID},
        Field{"AdminCode", &User::AdminCode}, Field{"CreatedAt", &User::CreatedAt},
        Field{"UpdatedAt", &User::UpdatedAt});
    return fields.ValueOf(*this);
}

namespace {

// Both to_value() overloads take the table from here, so copied and moved addresses carry the same
// record type.
const auto& AddressDatabaseFields() {
    static const RecordFields fields(
        "models.AddressDatabase", Field{"AddressID", &AddressDatabase::AddressID},
        Field{"Address", &AddressDatabase::Address}, Field{"StreetName", &AddressDatabase::StreetName},
        Field{"StreetType", &AddressDatabase::StreetType},
        Field{"StreetQuadrant", &AddressDatabase::StreetQuadrant},
        Field{"HouseNumber", &AddressDatabase::HouseNumber},
        Field{"HouseAlpha", &AddressDatabase::HouseAlpha}, Field{"Longitude", &AddressDatabase::Longitude},
        Field{"Latitude", &AddressDatabase::Latitude},
        Field{"VisitedValidated", &AddressDatabase::VisitedValidated},
        Field{"CreatedAt", &AddressDatabase::CreatedAt}, Field{"UpdatedAt", &AddressDatabase::UpdatedAt},
        Field{"Assigned", &AddressDatabase::Assigned});
    return fields;
}

}  // namespace

tmpl::Value AddressDatabase::to_value() const& {
    return AddressDatabaseFields().ValueOf(*this);
}

tmpl::Value AddressDatabase::to_value() && {
    // Inside a && method *this is still an lvalue; without std::move the copying ValueOf would be
    // chosen. The address's texts must not be relied on afterwards.
    return AddressDatabaseFields().ValueOf(std::move(*this));
}

tmpl::Value Post::to_value() const {
    // ImageURL is a plain string, so a post with no image gives templates an empty text, not an
    // absent value.
    static const RecordFields fields(
        "models.Post", Field{"PostID", &Post::PostID}, Field{"AuthorID", &Post::AuthorID},
        Field{"AuthorName", &Post::AuthorName}, Field{"Content", &Post::Content},
        Field{"ImageURL", &Post::ImageURL}, Field{"CreatedAt", &Post::CreatedAt});
    return fields.ValueOf(*this);
}

}  // namespace models
