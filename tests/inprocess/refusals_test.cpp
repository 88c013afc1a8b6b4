// The pages' refusals of well-formed requests: a taken slot or address, a person who is not the admin's
// active volunteer, a volunteer already in a team, a removal of what is not the admin's. None changes a row.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "site.h"

namespace {

// The helpers build request bodies, and the tests share the suite's one site and cast. That
// sharing works because ExpectUnchanging requires every request to leave the tables as they were,
// so no case depends on the ones before it.
class PageRefusals : public inprocess::CastSuite {
  protected:
    // Both ids are plain decimal digits, which need no form escaping, so the body is formatted
    // directly.
    static std::string Team(std::int64_t volunteer, std::int64_t lead) {
        return fmt::format("volunteer_id={}&team_lead_id={}", volunteer, lead);
    }
    // Goes through form_encode because a time such as 09:30 contains a colon, which an urlencoded
    // body carries escaped.
    static std::string Appointment(std::int64_t user, std::int64_t address, const std::string& date,
                                   const std::string& time) {
        return testhttp::form_encode({{"user_id", std::to_string(user)},
                                      {"address_id", std::to_string(address)},
                                      {"appointment_date", date},
                                      {"time", time}});
    }
    // A removal names the appointment by its volunteer and address, not by its sched_id.
    static std::string Held(std::int64_t user, std::int64_t address) {
        return fmt::format("user_id={}&address_id={}", user, address);
    }
};

// Fay is active and in no team and Lou is an active lead, so pairing either with an unsuitable
// person leaves one reason to refuse. Ida is the exception: her link is inactive and she is
// already in Lou's team, so the expected text also pins that the selection is checked before the
// membership.
TEST_F(PageRefusals, TeamBuilder) {
    const auto& c = cast_;
    const std::string selection = "Invalid user selection",
                      inTeam = "Volunteer is already assigned to a team";
    const std::string unauthorized = "Unauthorized removal";
    // In the removal rows, Fay has no membership at all and Val's is under Lee, so naming Lou does
    // not match it. Olga really is in Lee's team, so only her link to Bea instead of Ada refuses
    // her. All three get the same 403 text.
    inprocess::ExpectUnchanging(
        *site_, c.ada, 1,
        {
            {"another admin's volunteer", "POST", "/team_builder", Team(c.omar, c.lou), 400, selection},
            {"another admin's lead", "POST", "/team_builder", Team(c.fay, c.lars), 400, selection},
            {"inactive volunteer", "POST", "/team_builder", Team(c.ida, c.lou), 400, selection},
            {"inactive lead", "POST", "/team_builder", Team(c.fay, c.lin), 400, selection},
            {"unknown volunteer", "POST", "/team_builder", Team(987654, c.lou), 400, selection},
            {"already in a team", "POST", "/team_builder", Team(c.val, c.lou), 400, inTeam},
            {"already in this team", "POST", "/team_builder", Team(c.val, c.lee), 400, inTeam},
            {"remove: no such membership", "POST", "/team_builder/remove_volunteer", Team(c.fay, c.lee), 403,
             unauthorized},
            {"remove: member under another lead", "POST", "/team_builder/remove_volunteer",
             Team(c.val, c.lou), 403, unauthorized},
            {"remove: another admin's volunteer", "POST", "/team_builder/remove_volunteer",
             Team(c.olga, c.lee), 403, unauthorized},
        });
}

TEST_F(PageRefusals, AssignAddress) {
    const auto& c = cast_;
    // Tomorrow at 09:30 clashes with nothing, since the cast's appointments are both on day 30, so
    // the rows using it can be refused only for the person or the address.
    const std::string d = inprocess::UtcDay(1), selection = "Invalid user selection";
    const std::string held = "This address is already assigned to another user";
    // Val already has the `held` address and gets the same text as for someone else's. `spare`
    // belongs to Ida, whose inactive link does not release it. The last row takes the free address
    // at Val's own day 30, 10:00, so only the slot clashes.
    inprocess::ExpectUnchanging(*site_, c.ada, 1,
                                {
                                    {"inactive link", "POST", "/assign_address",
                                     Appointment(c.ida, c.free, d, "09:30"), 400, selection},
                                    {"another admin's volunteer", "POST", "/assign_address",
                                     Appointment(c.omar, c.free, d, "09:30"), 400, selection},
                                    {"unknown volunteer", "POST", "/assign_address",
                                     Appointment(987654, c.free, d, "09:30"), 400, selection},
                                    {"address held, same volunteer", "POST", "/assign_address",
                                     Appointment(c.val, c.held, d, "09:30"), 400, held},
                                    {"address held by an inactive volunteer", "POST", "/assign_address",
                                     Appointment(c.val, c.spare, d, "09:30"), 400, held},
                                    {"slot taken", "POST", "/assign_address",
                                     Appointment(c.val, c.free, inprocess::UtcDay(30), "10:00"), 400,
                                     "User already has an appointment at this date and time"},
                                });
}

TEST_F(PageRefusals, RemoveAssignedAddress) {
    const auto& c = cast_;
    const std::string unauthorized = "Unauthorized removal";
    // Every person and address here exists; what is missing is an appointment joining the two.
    // `free` has none, and `held` is Val's, not Ida's.
    inprocess::ExpectUnchanging(*site_, c.ada, 1,
                                {
                                    {"no such appointment", "POST", "/remove_assigned_address",
                                     Held(c.val, c.free), 403, unauthorized},
                                    {"another volunteer's address", "POST", "/remove_assigned_address",
                                     Held(c.ida, c.held), 403, unauthorized},
                                });
    // The same appointment, removed by an admin it does not belong to.
    inprocess::ExpectUnchanging(*site_, c.bea, 1,
                                {
                                    {"another admin's volunteer", "POST", "/remove_assigned_address",
                                     Held(c.val, c.held), 403, unauthorized},
                                });
}

}  // namespace
