#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/numbers.h"
#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/locks.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

// A team member or a volunteer in no team: the id and the joined first and last name.
struct User {
    std::int64_t ID = 0;
    std::string Name;

    tmpl::Value to_value() const {
        static const tmpl::RecordTypePtr type = tmpl::RecordType::make("handlers.User", {"ID", "Name"});
        return tmpl::Value::record(type, {ID, Name});
    }
};

struct TeamLead {
    std::int64_t ID = 0;
    std::string Name;
    std::vector<User> Volunteers;

    tmpl::Value to_value() const {
        static const tmpl::RecordTypePtr type =
            tmpl::RecordType::make("handlers.TeamLead", {"ID", "Name", "Volunteers"});
        return tmpl::Value::record(
            type, {ID, Name, tmpl::Value::list_of(Volunteers, [](const User& u) { return u.to_value(); })});
    }
};

// A row of (user_id, name) as far as it can be read: a NULL name (a NULL first or last name) stays empty.
User readUser(const pg::Row& row) {
    User user;
    std::optional<std::string> name;
    if (row.Read(0, user.ID)) {
        (void)row.Read(1, name);
    }
    user.Name = name.value_or("");
    return user;
}

pg::Result<std::vector<User>> queryUsers(std::string_view sql, std::int64_t id) {
    auto rows = models::DB->Query(sql, {id});
    if (!rows) {
        return pg::Fail(rows.error());
    }
    std::vector<User> users;
    for (const pg::Row& row : *rows) {
        users.push_back(readUser(row));
    }
    return users;
}

void showTeamBuilder(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t adminID = models::GetCurrentUserID(w, r);
    const std::string userName = models::GetCurrentUserName(r).value_or("");

    auto leads = queryUsers(
        "SELECT u.user_id, u.first_name || ' ' || u.last_name AS name FROM users u JOIN admin_volunteers x "
        "ON "
        "x.volunteer_id = u.user_id WHERE u.role_id = 2 AND x.admin_id = $1",
        adminID);
    if (!leads) {
        web::Error(w, "Error fetching team leads", 500);
        return;
    }
    std::vector<TeamLead> teamLeads;
    for (const User& lead : *leads) {
        auto members = queryUsers(
            "SELECT u.user_id, u.first_name || ' ' || u.last_name AS name FROM users u JOIN team t ON "
            "u.user_id "
            "= t.volunteer_id WHERE t.team_lead_id = $1",
            lead.ID);
        if (!members) {
            logging::Line("Team members query error:", members.error());
            web::Error(w, "Error fetching team members", 500);
            return;
        }
        teamLeads.push_back({lead.ID, lead.Name, std::move(*members)});
    }
    auto unassigned = queryUsers(
        "SELECT u.user_id, u.first_name || ' ' || u.last_name AS name FROM users u LEFT JOIN team t ON "
        "u.user_id "
        "= t.volunteer_id JOIN admin_volunteers x ON x.volunteer_id = u.user_id WHERE u.role_id = 3 AND "
        "x.admin_id = $1 AND t.volunteer_id IS NULL",
        adminID);
    if (!unassigned) {
        logging::Line("Unassigned volunteers query error:", unassigned.error());
        web::Error(w, "Error fetching volunteers", 500);
        return;
    }

    tmpl::Map data;
    data.set("Title", "Team Builder");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", true);
    data.set("TeamLeads", tmpl::Value::list_of(teamLeads, [](const TeamLead& t) { return t.to_value(); }));
    data.set("UserName", userName);
    data.set("UnassignedVolunteers",
             tmpl::Value::list_of(*unassigned, [](const User& u) { return u.to_value(); }));
    data.set("ActiveSection", "team_builder");
    utils::Render(w, "volunteer/team_builder.html", data);
}

// Parses both ids of a team form, answering the first that is not an integer.
bool parseTeamIDs(web::ResponseWriter& w, std::string_view volunteerText, std::string_view leadText,
                  std::int64_t& volunteerID, std::int64_t& teamLeadID) {
    const auto volunteer = base::ParseInt(volunteerText);
    if (!volunteer) {
        web::Error(w, "Invalid volunteer ID", 400);
        return false;
    }
    const auto lead = base::ParseInt(leadText);
    if (!lead) {
        web::Error(w, "Invalid team lead ID", 400);
        return false;
    }
    volunteerID = *volunteer;
    teamLeadID = *lead;
    return true;
}

void addToTeam(web::ResponseWriter& w, web::Request& r) {
    if (r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const std::string volunteerText = r.form_value("volunteer_id");
    const std::string leadText = r.form_value("team_lead_id");
    if (volunteerText.empty() || leadText.empty()) {
        web::Error(w, "Volunteer ID and Team Lead ID are required", 400);
        return;
    }
    std::int64_t volunteerID = 0;
    std::int64_t teamLeadID = 0;
    if (!parseTeamIDs(w, volunteerText, leadText, volunteerID, teamLeadID)) {
        return;
    }
    const std::int64_t adminID = models::GetCurrentUserID(w, r);
    for (std::int64_t id : {volunteerID, teamLeadID}) {
        switch (checkAdminLink(adminID, id)) {
            case AdminLink::Linked:
                break;
            case AdminLink::NotLinked:
                web::Error(w, "Invalid user selection", 400);
                return;
            case AdminLink::Failed:
                web::Error(w, "Database error", 500);
                return;
        }
    }

    // The check and the insert run under a lock on the volunteer, so two adds of one volunteer at the same
    // moment cannot both find them free.
    enum class Outcome { CheckFailed, AlreadyInTeam, InsertFailed };
    Outcome outcome = Outcome::CheckFailed;
    auto added = models::DB->InTx([&](pg::Tx& tx) -> pg::Result<void> {
        if (auto locked = tx.Query(
                models::kAdvisoryXactLock,
                {static_cast<std::int32_t>(models::LockKind::TeamMember), models::LockKey(volunteerID)});
            !locked) {
            return pg::Fail(locked.error());
        }
        std::int64_t memberships = 0;
        if (auto counted = tx.QueryRow("SELECT COUNT(*) FROM team WHERE volunteer_id = $1", {volunteerID})
                               .Scan(memberships);
            !counted) {
            return counted;
        }
        if (memberships > 0) {
            outcome = Outcome::AlreadyInTeam;
            return pg::Fail(pg::Error{pg::ErrorKind::Usage, "volunteer already in a team", "", ""});
        }
        outcome = Outcome::InsertFailed;
        if (auto inserted = tx.Exec("INSERT INTO team (volunteer_id, team_lead_id) VALUES ($1, $2)",
                                    {volunteerID, teamLeadID});
            !inserted) {
            return pg::Fail(inserted.error());
        }
        return {};
    });
    if (added) {
        web::Redirect(w, r, "/team_builder", 303);
        return;
    }
    switch (outcome) {
        case Outcome::CheckFailed:
            web::Error(w, "Database error", 500);
            return;
        case Outcome::AlreadyInTeam:
            web::Error(w, "Volunteer is already assigned to a team", 400);
            return;
        case Outcome::InsertFailed:
            logging::Stdout(added.error().message + "\n");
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
    if (r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    std::int64_t volunteerID = 0;
    std::int64_t teamLeadID = 0;
    if (!parseTeamIDs(w, r.form_value("volunteer_id"), r.form_value("team_lead_id"), volunteerID,
                      teamLeadID)) {
        return;
    }

    std::int64_t count = 0;
    auto owned =
        models::DB
            ->QueryRow(
                "SELECT COUNT(*) FROM admin_volunteers av JOIN team t ON av.volunteer_id = t.volunteer_id "
                "WHERE av.admin_id = $1 AND t.team_lead_id = $2 AND t.volunteer_id = $3",
                {models::GetCurrentUserID(w, r), teamLeadID, volunteerID})
            .Scan(count);
    if (!owned) {
        logging::Line("Verification error:", owned.error());
        web::Error(w, "Database error", 500);
        return;
    }
    if (count == 0) {
        web::Error(w, "Unauthorized removal", 403);
        return;
    }
    if (auto removed = models::DB->Exec("DELETE FROM team WHERE team_lead_id = $1 AND volunteer_id = $2",
                                        {teamLeadID, volunteerID});
        !removed) {
        logging::Stdout(removed.error().message + "\n");
        web::Error(w, "Failed to remove volunteer from team", 500);
        return;
    }
    web::Redirect(w, r, "/team_builder", 303);
}

}  // namespace handlers
