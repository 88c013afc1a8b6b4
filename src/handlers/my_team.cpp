// The team lead's page: the members of the lead's own team with their day so far, the doors without a visit
// that the lead moves between them, and the team's turfs (the statements are in models/team_lead.h).

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "handlers/turfs.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/team_lead.h"
#include "models/turfs.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

// The page's role and the answer of MyTeamLeadHandler both rest on this number; it is the same
// role 2 that login.cpp sends to the volunteer dashboard.
constexpr std::int64_t kTeamLeadRole = 2;

// Turns the counts of one turf into a nested map, which the template reads under the turf's
// Progress key.
tmpl::Value Progress(const models::TurfProgress& p) {
    tmpl::Map item;
    item.set("Assigned", p.Assigned);
    item.set("Visited", p.Visited);
    item.set("Answered", p.Answered);
    item.set("NotHome", p.NotHome);
    item.set("Left", p.Left);
    return item;
}

}  // namespace

// Loads the lead's whole team in one call, then regroups it for the template: doors under their
// member, a plain list of members to choose from, and the turfs. Database failures answer 500
// before anything is drawn.
void MyTeamHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t lead = GetCurrentUserID(w, r);
    const std::string name = GetCurrentUserName(r).value_or("");
    tmpl::Map data = PageData({.title = "My team",
                               .isAuthenticated = true,
                               .role = tmpl::Value(kTeamLeadRole),
                               .showVolunteerNav = true,
                               .userName = name,
                               .activeSection = "my_team"});
    auto offered = models::TurfsOffered(*models::DB);
    if (!offered) {
        logging::Line("My team query error:", offered.error());
        web::Error(w, "Database error", 500);
        return;
    }
    data.set("Offered", *offered);
    // Where turfs are not offered the page is still drawn, with Offered false and none of the
    // lists, and the team is not queried.
    if (!*offered) {
        utils::Render(w, "team/my_team.html", data);
        return;
    }
    auto team = models::LoadMyTeam(*models::DB, lead);
    if (!team) {
        logging::Line("My team query error:", team.error());
        web::Error(w, "Database error", 500);
        return;
    }
    // Doors arrive as one flat list and are grouped by the ID of the member who has them. Each
    // list keeps the order in which the query gave its doors.
    std::map<std::int64_t, std::vector<tmpl::Value>> doorsOf;
    for (const models::MovableDoor& door : team->Doors) {
        tmpl::Map item;
        item.set("SchedID", door.SchedID);
        item.set("Address", door.Address);
        item.set("Date", door.Date);
        item.set("Time", door.Time);
        doorsOf[door.Member].emplace_back(std::move(item));
    }
    // Holds the whole team, so a door's own member is in it too; MyTeamMoveHandler answers that
    // choice with SameMember.
    std::vector<tmpl::Value> others;
    for (const models::MemberDay& m : team->Members) {
        tmpl::Map item;
        item.set("ID", m.ID);
        item.set("Name", m.Name);
        others.emplace_back(std::move(item));
    }
    std::vector<tmpl::Value> members;
    for (const models::MemberDay& m : team->Members) {
        tmpl::Map item;
        item.set("ID", m.ID);
        item.set("Name", m.Name);
        item.set("DoorsToday", m.DoorsToday);
        item.set("Visits", m.Visits);
        item.set("Answered", m.Answered);
        // A member without a visit gets an empty string, so the key is there in every row.
        item.set("LastVisit", m.LastVisit.value_or(""));
        item.set("DoorsLeft", m.DoorsLeft);
        // operator[] makes an empty list for a member without doors, where at() would throw. The
        // list is moved out, so doorsOf must not be read for this member again.
        item.set("Doors", tmpl::Value::list(std::move(doorsOf[m.ID])));
        members.emplace_back(std::move(item));
    }
    std::vector<tmpl::Value> turfs;
    for (const models::TeamTurf& t : team->Turfs) {
        tmpl::Map item;
        item.set("Name", t.Name);
        item.set("Progress", Progress(t.progress));
        turfs.emplace_back(std::move(item));
    }
    const web::Values query = r.query();
    // Both values come from the redirect at the end of MyTeamMoveHandler and are empty when the
    // page is opened directly.
    data.set("Moved", std::string(query.get("moved")));
    data.set("MovedTime", std::string(query.get("time")));
    data.set("Members", tmpl::Value::list(std::move(members)));
    data.set("Others", tmpl::Value::list(std::move(others)));
    data.set("Turfs", tmpl::Value::list(std::move(turfs)));
    utils::Render(w, "team/my_team.html", data);
}

// Moves one door from one member to another. The form names the door and both members, but the
// lead is the signed-in user, so the form cannot name another lead.
void MyTeamMoveHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/my_team", 303);
        return;
    }
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    const auto sched = base::ParseInt(form.get("sched_id"), {.plus = false});
    const auto from = base::ParseInt(form.get("from"), {.plus = false});
    const auto to = base::ParseInt(form.get("to"), {.plus = false});
    // The page itself supplies sched_id and from, so a missing or malformed one is answered like
    // an unknown door. The user chooses to, so its absence gets a message that says what to do.
    if (!sched || !from) {
        web::Error(w, "Door not found", 404);
        return;
    }
    if (!to) {
        web::Error(w, "to: choose the member to move the door to", 400);
        return;
    }
    auto offered = models::TurfsOffered(*models::DB);
    // Two cases share this branch: a failed query is logged and answers 500, while a working query
    // that says no answers 404 without a log line.
    if (!offered || !*offered) {
        if (!offered) {
            logging::Line("Door move error:", offered.error());
        }
        web::Error(w, offered ? "Moving doors is not offered here" : "Database error", offered ? 404 : 500);
        return;
    }
    // Takes from as well as to, so the move names the member whom the page showed with the door
    // and not just its new one.
    auto moved = models::MoveDoor(*models::DB, GetCurrentUserID(w, r), *sched, *from, *to);
    if (!moved) {
        if (const auto* refusal = std::get_if<models::MoveRefusal>(&moved.error())) {
            // Every refusal has to return from this switch. One without a case would reach the
            // std::get<pg::Error> below, which throws because the variant holds a MoveRefusal.
            switch (*refusal) {
                case models::MoveRefusal::NotFound:
                    web::Error(w, "Door not found", 404);
                    return;
                case models::MoveRefusal::NotMember:
                    web::Error(w, "That volunteer is not in your team", 403);
                    return;
                case models::MoveRefusal::SameMember:
                    web::Error(w, "to: choose another member than the door's", 400);
                    return;
                case models::MoveRefusal::Visited:
                    web::Error(w, "The door has a visit already: it stays with its volunteer", 400);
                    return;
                case models::MoveRefusal::Moved:
                    web::Error(w, "The door was moved meanwhile: reload the page to see where it is", 409);
                    return;
                case models::MoveRefusal::NoTimeLeft:
                    web::Error(w, "The member has no free time left that day", 400);
                    return;
            }
        }
        logging::Line("Door move error:", std::get<pg::Error>(moved.error()));
        web::Error(w, "Database error", 500);
        return;
    }
    // The redirect keeps a reload from sending the move again. It carries the door and the time
    // that MoveDoor gave it, which MyTeamHandler passes to the template as Moved and MovedTime.
    web::Redirect(w, r, fmt::format("/my_team?moved={}&time={}", *sched, moved->Time), 303);
}

// Answers {"lead": true} for role 2 and false for other roles, also when the request has no
// user_role, since an empty value equals no number. The answer depends on who is signed in, so
// no-store keeps it out of caches.
void MyTeamLeadHandler(web::ResponseWriter& w, web::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.write(nlohmann::json{{"lead", r.int_value("user_role") == kTeamLeadRole}}.dump());
}

}  // namespace handlers
