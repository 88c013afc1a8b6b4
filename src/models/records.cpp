/*
 * Turns database rows into the record values page templates read. Each record type is built once,
 * on first use, and kept in a static; its field names and the values are matched by position, so
 * the two lists must change together.
 */
#include "models/records.h"

#include <utility>
#include <vector>

namespace models {
namespace {

// Keeps a missing text distinct from an empty one: no value becomes an absent optional, "" a
// present one.
tmpl::Value optional_text(std::optional<std::string> text) {
    return text ? tmpl::Value::optional(tmpl::Value(std::move(*text))) : tmpl::Value::absent();
}

}  // namespace

tmpl::Time TemplateTime(const pg::Timestamp& t) {
    const auto micros = t.instant.time_since_epoch();
    // Floor keeps the remainder non-negative before 1970 as well: -1.5 s becomes -2 seconds and
    // 500000000 nanos, where truncation would give a negative fraction.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    return tmpl::Time{.unix_seconds = seconds.count(),
                      .nanos = static_cast<std::int32_t>((micros - seconds).count() * 1000),
                      .offset_seconds = t.utc_offset_seconds,
                      .zone = {}};
}

tmpl::Value User::to_value() const {
    static const tmpl::RecordTypePtr type =
        tmpl::RecordType::make("models.User", {"UserID", "FirstName", "LastName", "Email", "Phone",
                                               "Password", "RoleID", "AdminCode", "CreatedAt", "UpdatedAt"});
    return tmpl::Value::record(
        type, {UserID, FirstName, LastName, Email, Phone, Password, RoleID, optional_text(AdminCode),
               TemplateTime(CreatedAt), TemplateTime(UpdatedAt)});
}

tmpl::Value AddressDatabase::to_value() const& {
    // The copy is a temporary, so this picks the && overload, which holds the only field list, and
    // leaves the caller's row intact.
    return AddressDatabase(*this).to_value();
}

tmpl::Value AddressDatabase::to_value() && {
    static const tmpl::RecordTypePtr type = tmpl::RecordType::make(
        "models.AddressDatabase",
        {"AddressID", "Address", "StreetName", "StreetType", "StreetQuadrant", "HouseNumber", "HouseAlpha",
         "Longitude", "Latitude", "VisitedValidated", "CreatedAt", "UpdatedAt", "Assigned"});
    // The row's texts are moved from here, so they must not be read afterwards.
    return tmpl::Value::record(
        type,
        {AddressID, std::move(Address), std::move(StreetName), std::move(StreetType),
         std::move(StreetQuadrant), std::move(HouseNumber), optional_text(std::move(HouseAlpha)), Longitude,
         Latitude, VisitedValidated, TemplateTime(CreatedAt), TemplateTime(UpdatedAt), Assigned});
}

tmpl::Value Post::to_value() const {
    static const tmpl::RecordTypePtr type = tmpl::RecordType::make(
        "models.Post", {"PostID", "AuthorID", "AuthorName", "Content", "ImageURL", "CreatedAt"});
    return tmpl::Value::record(type,
                               {PostID, AuthorID, AuthorName, Content, ImageURL, TemplateTime(CreatedAt)});
}

}  // namespace models
