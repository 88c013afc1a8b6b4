/*
 * Sets up and reads back the data of the address tests. ListTemplates replaces the address page
 * with plain prefixed lines, ListServer starts a server on those templates, and Lines picks the
 * lines of one prefix out of a response body. The other helpers write and read rows directly in
 * the server's database, so tests can arrange and compare state without going through the routes.
 * The prefixes in the template and those given to Lines must stay in step.
 */
#include "addresses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace addresses {

ListTemplates::ListTemplates() {
    dir_.Write("layout.html", R"({{define "layout"}}{{template "content" .}}{{end}})");
    dir_.Write("address/address.html", R"({{define "content"}}
{{- with .Pagination}}P cur={{.CurrentPage}} pages={{.TotalPages}} n={{.TotalRecords}} size={{.PageSize}} prev={{.HasPrevious}}/{{.PreviousPage}} next={{.HasNext}}/{{.NextPage}} rows={{.StartRecord}}-{{.EndRecord}} first={{.FirstPage}} last={{.LastPage}} links={{range .PageNumbers}}{{.Number}}{{if .IsCurrent}}*{{end}} {{end}}{{end}}
ids={{range .Addresses}}{{.AddressID}} {{end}}
{{range .Addresses}}row={{.AddressID}}|{{.Address}}|{{.StreetName}}|{{.StreetType}}|{{.StreetQuadrant}}|{{.HouseNumber}}|{{if .HouseAlpha}}{{.HouseAlpha}}{{else}}absent{{end}}|{{.Longitude}}|{{.Latitude}}|{{.VisitedValidated}}|{{.CreatedAt.Year}}|{{.UpdatedAt.Year}}|{{.Assigned}}|{{if .UserID}}{{.UserID}}{{else}}absent{{end}}|{{.UserName}}|{{.UserEmail}}|{{.AppointmentDate}}|{{.AppointmentTime}}
{{end}}users={{range .Users}}{{.ID}}:{{.Name}},{{end}}
data=Title:{{.Title}} IsAuthenticated:{{.IsAuthenticated}} ShowAdminNav:{{.ShowAdminNav}} ActiveSection:{{.ActiveSection}} UserName:{{.UserName}} Role:{{.Role}} RoleIsText:{{eq .Role "admin"}} Keys:{{len .}}
{{end}})");
}

ListServer::ListServer(testapp::AppOptions options) {
    // templates is declared before app, so the directory is already filled here and outlives the
    // server.
    options.templates = templates.path();
    app = std::make_unique<testapp::AppServer>(std::move(options));
}

std::vector<std::string> Lines(const std::string& body, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 matches only at the start of the line.
        if (line.rfind(prefix, 0) == 0) {
            // Undoes the HTML escaping of the template, so tests compare plain text.
            out.push_back(accounts::Unescape(line.substr(prefix.size())));
        }
    }
    return out;
}

void Sql(testapp::AppServer& app, const std::string& sql) {
    const auto result = app.db().Sql(sql);
    // A fatal assertion leaves only this function; the calling test carries on.
    ASSERT_FALSE(result.err) << *result.err << "\n" << sql;
}

std::string Appointments(testapp::AppServer& app) {
    return app.db().Scalar(
        "SELECT COALESCE(string_agg(format('%s:%s:%s:%s', user_id, address_id, appointment_date, "
        "appointment_time), ' ' ORDER BY sched_id), '') FROM appointment");
}

std::int64_t AddAddress(testapp::AppServer& app, const std::string& quadrant,
                        const std::string& house_alpha_sql) {
    // house_alpha_sql goes in as an SQL expression, so text needs its own quotes: 'B', but NULL
    // bare.
    const std::string id = app.db().Scalar(fmt::format(
        "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, "
        "house_alpha, longitude, latitude) VALUES ('1 Main St', 'Main', 'St', '{}', '1', {}, -114.5, 51.25) "
        "RETURNING address_id",
        quadrant, house_alpha_sql));
    EXPECT_FALSE(id.empty());
    // An empty id would make stoll throw, so a failed insert returns 0.
    return id.empty() ? 0 : std::stoll(id);
}

void Link(testapp::AppServer& app, std::int64_t admin, std::int64_t volunteer, bool active) {
    Sql(app,
        fmt::format("INSERT INTO admin_volunteers (admin_id, volunteer_id, is_active) VALUES ({}, {}, {})",
                    admin, volunteer, active));
}

std::string UtcDay(int days) {
    // system_clock counts in UTC, so flooring to days gives UTC midnight whatever the local zone;
    // -1 is yesterday.
    const auto day =
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(days);
    return fmt::format("{:%Y-%m-%d}", std::chrono::sys_days(day));
}

}  // namespace addresses
