/*
 * Sets up servers and rows for the field tests and cuts values out of the pages they return. The
 * Probe constructor adds empty page files to the probe's template directory. The row helpers build
 * SQL and pass it to one insert function that returns the new key. Keys feed later calls: an
 * address comes first, then an appointment or a poll on it, then a response under that poll.
 */
#include "field.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace field {

Probe::Probe(testapp::AppOptions options) : probe_(std::move(options)) {
    // Pages are read at each render, so files added after the start count.
    for (const char* page :
         {"dashboard/volunteer_dashboard.html", "appointment.html", "volunteer/poll_form.html"}) {
        const std::string file = probe_.templates.path() + "/" + page;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        // The temporary stream creates the file, empty, and closes it at the end of the statement.
        std::ofstream{file};
    }
}

namespace {

// Needs a statement with RETURNING, whose value becomes the result. If nothing comes back, the
// test is marked failed with the SQL shown and 0 is returned; a fatal assertion cannot be used in
// a function that returns a value.
std::int64_t Insert(testapp::AppServer& app, const std::string& sql) {
    const std::string id = app.db().Scalar(sql);
    EXPECT_NE(id, "") << sql;
    return id.empty() ? 0 : std::stoll(id);
}

}  // namespace

std::int64_t AddAddress(testapp::AppServer& app, const std::string& address) {
    std::string quoted;
    for (char c : address) {
        // Doubling the quote keeps it inside the SQL literal: user's becomes user''s.
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return Insert(app, fmt::format("INSERT INTO address_database (address, street_name, street_type, "
                                   "street_quadrant, house_number, longitude, latitude) VALUES ('{}', 'Elm', "
                                   "'St', 'ne', '12', -114.0625, 51.0447) RETURNING address_id",
                                   quoted));
}

std::int64_t AddAppointment(testapp::AppServer& app, std::int64_t user, std::int64_t address,
                            const std::string& date, const std::string& time) {
    // Date and time go in as SQL text, so callers supply the quotes themselves, as in "'14:30'".
    return Insert(app, fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, "
                                   "appointment_time) VALUES ({}, {}, {}, {}) RETURNING sched_id",
                                   user, address, date, time));
}

std::int64_t AddPoll(testapp::AppServer& app, std::int64_t user, std::int64_t address) {
    return Insert(app, fmt::format("INSERT INTO poll (user_id, address_id, poll_title, poll_description, "
                                   "is_active) VALUES ({}, {}, 'Door-to-Door Poll', 'Campaign polling "
                                   "questions', true) RETURNING poll_id",
                                   user, address));
}

std::int64_t AddResponse(testapp::AppServer& app, std::int64_t poll, std::int64_t lawn, std::int64_t banner) {
    return Insert(app, fmt::format("INSERT INTO poll_response (poll_id, respondent_postal_code, "
                                   "question3_lawn_signs, question4_banner_signs, question5_thoughts) VALUES "
                                   "({}, 'T2E 1A1', {}, {}, '') RETURNING poll_response_id",
                                   poll, lawn, banner));
}

// Returns what stands between the braces after the key: "A:{x:1 y:2}" with key "A" gives "x:1
// y:2". A missing key and an empty record both give an empty string, and the first closing brace
// ends the record, so it must not contain nested ones.
std::string Record(std::string_view page, std::string_view key) {
    const std::string open = std::string(key) + ":{";
    const std::size_t start = page.find(open);
    if (start == std::string_view::npos) {
        return "";
    }
    const std::size_t from = start + open.size();
    return std::string(page.substr(from, page.find('}', from) - from));
}

}  // namespace field
