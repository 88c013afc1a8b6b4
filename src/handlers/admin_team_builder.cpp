/*
 * Serves the admin's team page and the two forms that change it. TeamBuilderHandler sends a GET to
 * the page, which shows the leads with their members and the volunteers without a team, and a POST
 * to addToTeam; RemoveVolunteerHandler takes a volunteer out again. Both forms turn their ids into
 * numbers through parseTeamIDs and check them against the signed-in admin before writing. Success
 * is a redirect to /team_builder, so the page is read afresh from the database.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/numbers.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/people.h"
#include "models/teams.h"
#include "pg/pool.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

// Collects all lists before rendering, so a failed query answers 500 and never leaves half a page.
// Members are fetched lead by lead: three leads mean five list queries, one for the leads, three
// for members and one for the unassigned.
void showTeamBuilder(web::ResponseWriter& w, web::Request& r) {
    // The page's statements run on one connection, given back before the page is rendered.
    pg::Pool::Hold held(*models::DB);
    const std::int64_t adminID = GetCurrentUserID(w, r);
    const std::string userName = GetCurrentUserName(r).value_or("");

    auto leads = models::ListTeamLeads(*models::DB, adminID);
    if (!leads) {
        web::Error(w, "Error fetching team leads", 500);
        return;
    }
    std::vector<models::TeamLead> teamLeads;
    for (models::TeamUser& lead : *leads) {
        auto members = models::ListTeamMembers(*models::DB, lead.ID);
        if (!members) {
            logging::Line("Team members query error:", members.error());
            web::Error(w, "Error fetching team members", 500);
            return;
        }
        // The name is moved out of the query result, so the entries of leads must not be read for
        // it after this loop.
        teamLeads.push_back({lead.ID, std::move(lead.Name), std::move(*members)});
    }
    auto unassigned = models::ListUnassignedVolunteers(*models::DB, adminID);
    if (!unassigned) {
        logging::Line("Unassigned volunteers query error:", unassigned.error());
        web::Error(w, "Error fetching volunteers", 500);
        return;
    }
    // A query added to this page belongs above this line; what follows works only on the vectors
    // already fetched.
    held.End();

    tmpl::Map data = AdminPageData("Team Builder", "team_builder", userName);
    data.set("TeamLeads",
             tmpl::Value::list_of(teamLeads, [](const models::TeamLead& t) { return t.to_value(); }));
    data.set("UnassignedVolunteers",
             tmpl::Value::list_of(*unassigned, [](const models::TeamUser& u) { return u.to_value(); }));
    utils::Render(w, "volunteer/team_builder.html", data);
}

// Named fields keep two ids of the same type apart, which matters because the model calls differ
// in order: AddToTeam takes the volunteer first, OwnsMembership and RemoveFromTeam the lead.
struct TeamIDs {
    std::int64_t volunteerID = 0;
    std::int64_t teamLeadID = 0;
};

// Both ids of a team form; the 400 message of the first that is not an integer.
base::Result<TeamIDs, std::string_view> parseTeamIDs(std::string_view volunteerText,
                                                     std::string_view leadText) {
    const auto volunteer = base::ParseInt(volunteerText);
    if (!volunteer) {
        // The error is a view of a string literal, so it stays valid after the form texts are
        // gone.
        return base::Fail(std::string_view("Invalid volunteer ID"));
    }
    const auto lead = base::ParseInt(leadText);
    if (!lead) {
        return base::Fail(std::string_view("Invalid team lead ID"));
    }
    return TeamIDs{*volunteer, *lead};
}

void addToTeam(web::ResponseWriter& w, web::Request& r) {
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const std::string volunteerText = r.form_value("volunteer_id");
    const std::string leadText = r.form_value("team_lead_id");
    // Tested before parsing, so an empty field gets this message and not the one for a malformed
    // id.
    if (volunteerText.empty() || leadText.empty()) {
        web::Error(w, "Volunteer ID and Team Lead ID are required", 400);
        return;
    }
    const auto ids = parseTeamIDs(volunteerText, leadText);
    if (!ids) {
        web::Error(w, ids.error(), 400);
        return;
    }
    const std::int64_t adminID = GetCurrentUserID(w, r);
    // The ids come from the form, so both must be linked to this admin before anything is stored.
    // If volunteer 7 is linked but lead 9 is not, the second pass answers 400 and AddToTeam is not
    // reached.
    for (std::int64_t id : {ids->volunteerID, ids->teamLeadID}) {
        auto link = models::checkAdminLink(*models::DB, adminID, id);
        if (!link) {
            logging::Line("User verification error:", link.error());
            web::Error(w, "Database error", 500);
            return;
        }
        if (*link == models::AdminLink::NotLinked) {
            web::Error(w, "Invalid user selection", 400);
            return;
        }
    }

    auto added = models::AddToTeam(*models::DB, ids->volunteerID, ids->teamLeadID);
    if (added) {
        // 303 makes the browser follow with a GET, so reloading the page does not send the form
        // again.
        web::Redirect(w, r, "/team_builder", 303);
        return;
    }
    // The error is a variant, and a refusal must be handled first: std::get below throws if the
    // variant holds anything but a TeamAddError.
    if (std::holds_alternative<models::TeamAddRefusal>(added.error())) {
        web::Error(w, "Volunteer is already assigned to a team", 400);
        return;
    }
    const auto& failed = std::get<models::TeamAddError>(added.error());
    switch (failed.step) {
        case models::TeamAddStep::Check:
            web::Error(w, "Database error", 500);
            return;
        case models::TeamAddStep::Insert:
            logging::Stdout(failed.error.message + "\n");
            web::Error(w, "Failed to assign volunteer", 500);
            return;
    }
}

}  // namespace

void TeamBuilderHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method == "GET") {
        showTeamBuilder(w, r);
    } else if (r.method == "POST") {
        addToTeam(w, r);
    }
}

void RemoveVolunteerHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/team_builder", 303);
        return;
    }
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const auto ids = parseTeamIDs(r.form_value("volunteer_id"), r.form_value("team_lead_id"));
    if (!ids) {
        web::Error(w, ids.error(), 400);
        return;
    }

    // Asks about the lead and volunteer as a pair under this admin, and must come before the
    // removal, which is not given the admin's id.
    auto owned =
        models::OwnsMembership(*models::DB, GetCurrentUserID(w, r), ids->teamLeadID, ids->volunteerID);
    if (!owned) {
        logging::Line("Verification error:", owned.error());
        web::Error(w, "Database error", 500);
        return;
    }
    // Two layers: a failed query was answered with 500 above, while a query that worked and said
    // no ends here with 403.
    if (!*owned) {
        web::Error(w, "Unauthorized removal", 403);
        return;
    }
    if (auto removed = models::RemoveFromTeam(*models::DB, ids->teamLeadID, ids->volunteerID); !removed) {
        logging::Stdout(removed.error().message + "\n");
        web::Error(w, "Failed to remove volunteer from team", 500);
        return;
    }
    web::Redirect(w, r, "/team_builder", 303);
}

}  // namespace handlers
