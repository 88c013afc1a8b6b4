#include "models/records.h"

namespace models {
namespace {

tmpl::Value optional_text(const std::optional<std::string>& text) {
    return text ? tmpl::Value::optional(tmpl::Value(*text)) : tmpl::Value::absent();
}

}  // namespace

tmpl::Value User::to_value() const {
    static const tmpl::RecordTypePtr type =
        tmpl::RecordType::make("models.User", {"UserID", "FirstName", "LastName", "Email", "Phone",
                                               "Password", "RoleID", "AdminCode", "CreatedAt", "UpdatedAt"});
    return tmpl::Value::record(type, {UserID, FirstName, LastName, Email, Phone, Password, RoleID,
                                      optional_text(AdminCode), CreatedAt, UpdatedAt});
}

tmpl::Value AddressDatabase::to_value() const {
    static const tmpl::RecordTypePtr type = tmpl::RecordType::make(
        "models.AddressDatabase",
        {"AddressID", "Address", "StreetName", "StreetType", "StreetQuadrant", "HouseNumber", "HouseAlpha",
         "Longitude", "Latitude", "VisitedValidated", "CreatedAt", "UpdatedAt", "Assigned"});
    return tmpl::Value::record(type, {AddressID, Address, StreetName, StreetType, StreetQuadrant, HouseNumber,
                                      optional_text(HouseAlpha), Longitude, Latitude, VisitedValidated,
                                      CreatedAt, UpdatedAt, Assigned});
}

tmpl::Value Post::to_value() const {
    static const tmpl::RecordTypePtr type = tmpl::RecordType::make(
        "models.Post", {"PostID", "AuthorID", "AuthorName", "Content", "ImageURL", "CreatedAt"});
    return tmpl::Value::record(type, {PostID, AuthorID, AuthorName, Content, ImageURL, CreatedAt});
}

}  // namespace models
