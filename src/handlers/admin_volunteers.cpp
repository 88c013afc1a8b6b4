/*
 * Serves an admin's pages about volunteers: the list of those assigned, a searchable roster shown
 * page by page, and the form that edits one volunteer. The two lists follow the same path: read
 * the rows for the current user's ID, log the rows that could not be read, turn the rest into
 * template values and render. Editing goes through one link check, which the form's GET and its
 * POST both run, so neither relies on the other having come first. A successful save ends in a
 * redirect to the list.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/numbers.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/people.h"
#include "pg/pool.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

// How the roster refuses a request about a volunteer.
struct Refusal {
    // Points at a string literal, so it stays valid after the function that built the refusal has
    // returned; a view of a local string would not.
    std::string_view message;
    int status;
};

// The roster's refusal when the volunteer is not actively linked to the admin or the check fails; nullopt
// when the request may go on.
std::optional<Refusal> adminLinkRefusal(std::int64_t adminID, const std::string& userID) {
    auto link = models::checkAdminLink(*models::DB, adminID, userID);
    if (!link) {
        logging::Line("User verification error:", link.error());
        return Refusal{"Database error", 500};
    }
    // Only a check that succeeded gets this far. A volunteer without the link gets the same 404
    // text that showEditPage gives when the lookup finds nobody.
    if (*link == models::AdminLink::NotLinked) {
        return Refusal{"Volunteer not found", 404};
    }
    return std::nullopt;
}

void showEditPage(web::ResponseWriter& w, web::Request& r, const std::string& userName) {
    const std::string id(r.query().get("id"));
    auto volunteer = models::FindVolunteer(*models::DB, id);
    if (!volunteer) {
        web::Error(w, "Volunteer not found", 404);
        return;
    }
    if (auto refused = adminLinkRefusal(GetCurrentUserID(w, r), id)) {
        web::Error(w, refused->message, refused->status);
        return;
    }

    tmpl::Map data = AdminPageData("Edit Volunteer", "volunteer", userName);
    data.set("Volunteer", volunteer->to_value());
    utils::Render(w, "volunteer/edit_volunteer.html", data);
}

// The checks run from cheap to costly: the form, the role, then the link in the database. The link
// is checked here too because a POST can arrive without the edit page having been opened.
void saveVolunteer(web::ResponseWriter& w, web::Request& r) {
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    const std::string userID(form.get("user_id"));
    const auto roleID = base::ParseInt(form.get("role_id"));
    // The null test must come first, since the comparisons read the parsed number. A role_id of 2
    // or 3 goes on; 1, or a text that does not parse, gives 400.
    if (!roleID || (*roleID != 2 && *roleID != 3)) {
        web::Error(w, "Invalid role selection", 400);
        return;
    }
    if (auto refused = adminLinkRefusal(GetCurrentUserID(w, r), userID)) {
        web::Error(w, refused->message, refused->status);
        return;
    }

    const models::VolunteerChange change{.firstName = std::string(form.get("first_name")),
                                         .lastName = std::string(form.get("last_name")),
                                         .email = std::string(form.get("email")),
                                         .phone = std::string(form.get("phone")),
                                         .roleID = *roleID};
    auto saved = models::SaveVolunteer(*models::DB, userID, change);
    if (saved) {
        web::Redirect(w, r, "/volunteers", 303);
        return;
    }
    const models::SaveVolunteerError& failed = saved.error();
    // The step that failed decides the log line and the message; teamID is read only for
    // ClearTeam. Nothing after the switch writes a reply, so a new SaveStep needs its own case
    // here.
    switch (failed.step) {
        case models::SaveStep::LookUpTeam:
            logging::Print(fmt::format("DB error checking team for user {}: {}", userID, failed.error));
            web::Error(w, "Internal server error", 500);
            return;
        case models::SaveStep::ClearTeam:
            logging::Print(fmt::format("Failed to remove volunteer {} from team {}: {}", userID,
                                       failed.teamID, failed.error));
            web::Error(w, "Failed to update team assignment", 500);
            return;
        case models::SaveStep::UpdateUser:
            logging::Stdout(failed.error.message);
            web::Error(w, "Update failed", 500);
            return;
    }
}

}  // namespace

void VolunteerHandler(web::ResponseWriter& w, web::Request& r) {
    // The page's statements run on one connection, given back before the page is rendered.
    pg::Pool::Hold held(*models::DB);
    const std::int64_t adminID = GetCurrentUserID(w, r);
    const std::string userName = GetCurrentUserName(r).value_or("");

    auto volunteers = models::ListVolunteers(*models::DB, adminID);
    if (!volunteers) {
        web::Error(w, "Query error", 500);
        return;
    }
    held.End();
    // A row that could not be read costs only itself: it is logged, and the page still shows the
    // others.
    for (const pg::Error& unreadable : volunteers->unreadable) {
        logging::Line("Scan error:", unreadable);
    }

    tmpl::Map data = AdminPageData("Assigned Volunteers", "volunteer", userName);
    data.set("Users", tmpl::Value::list_of(volunteers->rows,
                                           [](const models::User& user) { return user.to_value(); }));
    utils::Render(w, "volunteer/volunteer.html", data);
}

void RosterHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t adminID = GetCurrentUserID(w, r);
    const web::Values query = r.query();
    const std::string search(query.get("q"));
    // A missing or unreadable position counts as 0, which is the first page.
    const std::int64_t after = base::ParseInt(query.get("after"), {.plus = false}).value_or(0);

    auto page = models::ListRosterPage(*models::DB, adminID, search, after);
    if (!page) {
        logging::Line("Roster query error:", page.error());
        web::Error(w, "Query error", 500);
        return;
    }
    for (const pg::Error& unreadable : page->unreadable) {
        logging::Line("Scan error:", unreadable);
    }
    // One row more than the page size is the sign that another page follows. That extra row is
    // dropped, not shown.
    const bool more = static_cast<std::int64_t>(page->rows.size()) > models::kRosterPageSize;
    if (more) {
        page->rows.pop_back();
    }

    tmpl::Map data = AdminPageData("Roster", "roster", GetCurrentUserName(r).value_or(""));
    data.set("Search", search);
    data.set("Paged", after > 0);
    // The next page starts after the last row still shown, so this must follow the pop_back. With
    // the dropped row's ID instead, that volunteer would appear on neither page.
    if (more) {
        data.set("NextAfter", page->rows.back().UserID);
    }
    data.set("Users",
             tmpl::Value::list_of(page->rows, [](const models::User& user) { return user.to_value(); }));
    utils::Render(w, "volunteer/roster.html", data);
}

void EditVolunteerHandler(web::ResponseWriter& w, web::Request& r) {
    const std::string userName = GetCurrentUserName(r).value_or("");
    if (r.method == "GET") {
        showEditPage(w, r, userName);
    } else if (r.method == "POST") {
        saveVolunteer(w, r);
    }
}

}  // namespace handlers
