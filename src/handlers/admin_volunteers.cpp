#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/records.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

// Answers a failed link check of the roster; true when the request may go on.
bool requireAdminLink(web::ResponseWriter& w, std::int64_t adminID, const std::string& userID) {
    switch (checkAdminLink(adminID, userID)) {
        case AdminLink::Linked:
            return true;
        case AdminLink::NotLinked:
            web::Error(w, "Volunteer not found", 404);
            return false;
        case AdminLink::Failed:
            web::Error(w, "Database error", 500);
            return false;
    }
    return false;
}

void showEditPage(web::ResponseWriter& w, web::Request& r, const std::string& userName) {
    const std::string id(r.query().get("id"));
    models::User volunteer;
    auto found =
        models::DB
            ->QueryRow(R"(SELECT user_id, email, role_id, first_name, last_name, phone FROM "users" )"
                       "WHERE user_id = $1 AND (role_id = 3 OR role_id = 2)",
                       {id})
            .Scan(volunteer.UserID, volunteer.Email, volunteer.RoleID, volunteer.FirstName,
                  volunteer.LastName, volunteer.Phone);
    if (!found) {
        web::Error(w, "Volunteer not found", 404);
        return;
    }
    if (!requireAdminLink(w, models::GetCurrentUserID(w, r), id)) {
        return;
    }

    tmpl::Map data;
    data.set("Title", "Edit Volunteer");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", true);
    data.set("UserName", userName);
    data.set("Volunteer", volunteer.to_value());
    data.set("ActiveSection", "volunteer");
    utils::Render(w, "volunteer/edit_volunteer.html", data);
}

// The statements of a save, in their order; the one that failed picks the answer.
enum class SaveStep { LookUpTeam, ClearTeam, UpdateUser };

void saveVolunteer(web::ResponseWriter& w, web::Request& r) {
    if (r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    const std::string userID(form.get("user_id"));
    const std::string firstName(form.get("first_name"));
    const std::string lastName(form.get("last_name"));
    const std::string email(form.get("email"));
    const std::string phone(form.get("phone"));
    const auto roleID = base::ParseInt(form.get("role_id"));
    if (!roleID || (*roleID != 2 && *roleID != 3)) {
        web::Error(w, "Invalid role selection", 400);
        return;
    }
    if (!requireAdminLink(w, models::GetCurrentUserID(w, r), userID)) {
        return;
    }

    // A new team lead leaves the team they were a member of. Both changes are made together, so a refused
    // user update leaves the membership as it was.
    SaveStep step = *roleID == 2 ? SaveStep::LookUpTeam : SaveStep::UpdateUser;
    std::int64_t teamID = 0;
    auto saved = models::DB->InTx([&](pg::Tx& tx) -> pg::Result<void> {
        if (*roleID == 2) {
            auto member =
                tx.QueryRow("SELECT team_id FROM team WHERE volunteer_id = $1", {userID}).Scan(teamID);
            if (!member && !member.error().IsNoRows()) {
                return member;
            }
            if (member) {
                step = SaveStep::ClearTeam;
                if (auto cleared =
                        tx.Exec("UPDATE team SET volunteer_id = NULL WHERE team_id = $1", {teamID});
                    !cleared) {
                    return pg::Fail(cleared.error());
                }
            }
        }
        step = SaveStep::UpdateUser;
        auto updated = tx.Exec(
            R"(UPDATE "users" SET first_name = $1, last_name = $2, email = $3, phone = $4, role_id = $5 WHERE user_id = $6)",
            {firstName, lastName, email, phone, *roleID, userID});
        if (!updated) {
            return pg::Fail(updated.error());
        }
        return {};
    });
    if (saved) {
        web::Redirect(w, r, "/volunteers", 303);
        return;
    }
    switch (step) {
        case SaveStep::LookUpTeam:
            logging::Print(fmt::format("DB error checking team for user {}: {}", userID, saved.error()));
            web::Error(w, "Internal server error", 500);
            return;
        case SaveStep::ClearTeam:
            logging::Print(
                fmt::format("Failed to remove volunteer {} from team {}: {}", userID, teamID, saved.error()));
            web::Error(w, "Failed to update team assignment", 500);
            return;
        case SaveStep::UpdateUser:
            logging::Stdout(saved.error().message);
            web::Error(w, "Update failed", 500);
            return;
    }
}

}  // namespace

AdminLink checkAdminLink(std::int64_t adminID, const pg::Param& userID) {
    std::int64_t count = 0;
    auto counted =
        models::DB
            ->QueryRow(
                "SELECT COUNT(*) FROM admin_volunteers av JOIN users u ON av.volunteer_id = u.user_id "
                "WHERE av.admin_id = $1 AND u.user_id = $2 AND av.is_active = true",
                {adminID, userID})
            .Scan(count);
    if (!counted) {
        logging::Line("User verification error:", counted.error());
        return AdminLink::Failed;
    }
    return count == 0 ? AdminLink::NotLinked : AdminLink::Linked;
}

void VolunteerHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t adminID = models::GetCurrentUserID(w, r);
    const std::string userName = models::GetCurrentUserName(r).value_or("");

    auto rows = models::DB->Query(
        R"(SELECT u.user_id, u.email, u.role_id, u.first_name, u.last_name, u.phone FROM "users" u JOIN admin_volunteers av ON u.user_id = av.volunteer_id WHERE av.admin_id = $1 AND ( u.role_id = 3 OR u.role_id = 2 ))",
        {adminID});
    if (!rows) {
        web::Error(w, "Query error", 500);
        return;
    }
    std::vector<tmpl::Value> users;
    for (const pg::Row& row : *rows) {
        models::User user;
        if (auto read =
                row.Scan(user.UserID, user.Email, user.RoleID, user.FirstName, user.LastName, user.Phone);
            !read) {
            logging::Line("Scan error:", read.error());
            continue;
        }
        users.push_back(user.to_value());
    }

    tmpl::Map data;
    data.set("Title", "Assigned Volunteers");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", true);
    data.set("UserName", userName);
    data.set("Users", tmpl::Value::list(std::move(users)));
    data.set("ActiveSection", "volunteer");
    utils::Render(w, "volunteer/volunteer.html", data);
}

void EditVolunteerHandler(web::ResponseWriter& w, web::Request& r) {
    const std::string userName = models::GetCurrentUserName(r).value_or("");
    if (r.method == "GET") {
        showEditPage(w, r, userName);
    } else if (r.method == "POST") {
        saveVolunteer(w, r);
    }
}

}  // namespace handlers
