// Bad or missing fields of the pages' forms: answered 400 with their messages before any statement changes a
// row.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "site.h"

namespace {

using inprocess::Case;

// The base supplies the running site and the cast of users and addresses (site_ and cast_) that
// the tests take their valid ids from.
class PageForms : public inprocess::CastSuite {};

// An empty argument is still sent, as a field with an empty value, so these rows test empty fields
// rather than absent ones.
std::string Appointment(const std::string& user, const std::string& address, const std::string& date,
                        const std::string& time) {
    return testhttp::form_encode(
        {{"user_id", user}, {"address_id", address}, {"appointment_date", date}, {"time", time}});
}

// Rows send one request each and name the expected status and message. For adding, "x" beside an
// empty lead still answers the "required" message, so emptiness is checked before the numbers, and
// with two bad numbers the volunteer's message wins. Removing has no "required" message: an empty
// id is reported as an invalid one.
TEST_F(PageForms, TeamBuilder) {
    const std::string required = "Volunteer ID and Team Lead ID are required";
    // Real ids fill the field a row does not test: the lead "7x" is reached only because fay's id
    // passes the volunteer check.
    const std::string lou = std::to_string(cast_.lou), val = std::to_string(cast_.val),
                      lee = std::to_string(cast_.lee), fay = std::to_string(cast_.fay);
    inprocess::ExpectUnchanging(
        *site_, cast_.ada, 1,
        {
            {"add: bad escape", "POST", "/team_builder", "volunteer_id=%zz&team_lead_id=1", 400,
             "Invalid form"},
            {"add: both missing", "POST", "/team_builder", "", 400, required},
            {"add: lead empty", "POST", "/team_builder", "volunteer_id=x&team_lead_id=", 400, required},
            {"add: volunteer empty", "POST", "/team_builder", "volunteer_id=&team_lead_id=" + lou, 400,
             required},
            {"add: neither a number", "POST", "/team_builder", "volunteer_id=x&team_lead_id=y", 400,
             "Invalid volunteer ID"},
            {"add: volunteer with a fraction", "POST", "/team_builder",
             "volunteer_id=1.5&team_lead_id=" + lou, 400, "Invalid volunteer ID"},
            {"add: lead not a number", "POST", "/team_builder", "volunteer_id=" + fay + "&team_lead_id=7x",
             400, "Invalid team lead ID"},
            {"remove: bad escape", "POST", "/team_builder/remove_volunteer", "volunteer_id=%zz", 400,
             "Invalid form"},
            {"remove: both missing", "POST", "/team_builder/remove_volunteer", "", 400,
             "Invalid volunteer ID"},
            {"remove: volunteer empty", "POST", "/team_builder/remove_volunteer",
             "volunteer_id=&team_lead_id=" + lee, 400, "Invalid volunteer ID"},
            {"remove: lead empty", "POST", "/team_builder/remove_volunteer",
             "volunteer_id=" + val + "&team_lead_id=", 400, "Invalid team lead ID"},
        });
}

// The rows follow the order of the checks: ids present, date and time present, user number,
// address number, date format, date not past, time format. Fields checked later hold junk such as
// "x", so a row also fails if the checks change order: user "1.5" comes with a bad address, date
// and time, yet the user's message is expected.
TEST_F(PageForms, AssignAddress) {
    // The day is ahead of today, so the rows with a bad time get past the date checks.
    const std::string v = std::to_string(cast_.val), a = std::to_string(cast_.free), d = inprocess::UtcDay(1);
    const std::string required = "User ID and Address ID are required";
    const std::string slot = "Appointment date and start time are required";
    // 2024-02-30 has the right shape but names no day, as February 2024 ends on the 29th. For
    // times, 24:00 is one minute past the last valid one, 23:59, and 09:30:00 is refused for its
    // seconds.
    const std::string badDate = "Invalid appointment date format", badTime = "Invalid start time format";
    inprocess::ExpectUnchanging(
        *site_, cast_.ada, 1,
        {
            {"bad escape", "POST", "/assign_address", "user_id=%zz", 400, "Invalid form"},
            {"no user", "POST", "/assign_address", Appointment("", "x", "", ""), 400, required},
            {"no address", "POST", "/assign_address", Appointment("x", "", "", ""), 400, required},
            {"no time", "POST", "/assign_address", Appointment("x", "y", d, ""), 400, slot},
            {"no date", "POST", "/assign_address", Appointment("x", "y", "", "09:30"), 400, slot},
            {"user not a number", "POST", "/assign_address", Appointment("1.5", "y", "x", "x"), 400,
             "Invalid user ID"},
            {"address not a number", "POST", "/assign_address", Appointment(v, "0x10", "x", "x"), 400,
             "Invalid address ID"},
            {"no real day", "POST", "/assign_address", Appointment(v, a, "2024-02-30", "x"), 400, badDate},
            {"text after the date", "POST", "/assign_address", Appointment(v, a, d + "T10:00", "x"), 400,
             badDate},
            {"yesterday", "POST", "/assign_address", Appointment(v, a, inprocess::UtcDay(-1), "x"), 400,
             "Appointment date cannot be in the past"},
            {"24:00", "POST", "/assign_address", Appointment(v, a, d, "24:00"), 400, badTime},
            {"seconds", "POST", "/assign_address", Appointment(v, a, d, "09:30:00"), 400, badTime},
        });
}

// With user "v" and address "a" both are wrong and the user's message is expected; the address is
// reported only once the user is a real id, as in the last row.
TEST_F(PageForms, RemoveAssignedAddress) {
    // Both fields are sent each time, an empty one with an empty value; only the bad escape row
    // writes its body by hand.
    const auto form = [](const std::string& user, const std::string& address) {
        return testhttp::form_encode({{"user_id", user}, {"address_id", address}});
    };
    const std::string v = std::to_string(cast_.val), h = std::to_string(cast_.held);
    const std::string required = "User ID and Address ID are required";
    inprocess::ExpectUnchanging(
        *site_, cast_.ada, 1,
        {
            {"bad escape", "POST", "/remove_assigned_address", "address_id=%zz", 400, "Invalid form"},
            {"no user", "POST", "/remove_assigned_address", form("", h), 400, required},
            {"no address", "POST", "/remove_assigned_address", form(v, ""), 400, required},
            {"user not a number", "POST", "/remove_assigned_address", form("v", "a"), 400, "Invalid user ID"},
            {"address not a number", "POST", "/remove_assigned_address", form(v, "a"), 400,
             "Invalid address ID"},
        });
}

// The three failures share one message, so only a row's label tells them apart. The second has a
// valid body and a cut-off escape, "%4", in the address, which shows that the query is parsed as
// well. The third shows that a semicolon is refused, not taken as a separator between fields.
TEST_F(PageForms, ProfileUpdate) {
    // Sent as val, since the form changes the profile of whoever is signed in, where the other
    // tests act as ada on other users' rows.
    inprocess::ExpectUnchanging(*site_, cast_.val, 3,
                                {
                                    {"bad escape in the body", "POST", "/profile/update",
                                     "first_name=%zz&last_name=X", 400, "Invalid form submission"},
                                    {"bad escape in the query", "POST", "/profile/update?last_name=%4",
                                     "first_name=X", 400, "Invalid form submission"},
                                    {"semicolon in the body", "POST", "/profile/update",
                                     "first_name=a;last_name=b", 400, "Invalid form submission"},
                                });
}

}  // namespace
