// Turfs: an admin's named areas with their filters, drawn on the doors' map, saved, edited, deleted, handed
// out whole to a volunteer or a team lead's team for a time window, and withdrawn (the statements are in
// models/turfs.h).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/utf8.h"
#include "handlers/assignment.h"
#include "handlers/doors.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "handlers/turfs.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/doors.h"
#include "models/turfs.h"
#include "models/visits.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

// Counted in characters rather than bytes; TurfSaveHandler works the number out itself.
constexpr std::size_t kMaxNameChars = 100;
// Limits only the rows the edit page receives. The door total is taken from the whole result, so a
// turf of 120 doors lists 50 and still reports the larger figure.
constexpr std::size_t kPreviewDoors = 50;

// Folds a missing, malformed, zero or negative turf_id into 0, which the callers read as "no turf
// named". The edit page and the save take 0 to mean a new turf, so a caller that must tell a bad
// id from an absent one has to look at the raw text too, as TurfSaveHandler does.
std::int64_t TurfParam(const web::Values& values) {
    const auto id = base::ParseInt(values.get("turf_id"), {.plus = false});
    return id && *id > 0 ? *id : 0;
}

// The filter of a turf's doors: its street prefix, quadrant and area, nothing else of the doors page's.
base::Result<models::DoorFilter, std::string> TurfFilter(std::string_view street, std::string_view quadrant,
                                                         std::string_view area) {
    // The three values go through ReadDoorFilter as if the doors page had sent them, so a turf
    // obeys that page's parsing rules. On failure the error is a sentence that the handlers pass
    // straight to the user.
    web::Values values;
    values.add("street", street);
    values.add("quadrant", quadrant);
    values.add("area", area);
    return ReadDoorFilter(values);
}

// The area's outline in a 100 by 100 box, north up, for the list's small map: "x,y x,y ...".
std::string Outline(std::string_view area) {
    // The corners are collected first because scaling needs the extremes of all of them before the
    // first point can be placed.
    std::vector<std::pair<double, double>> corners;  // (lat, lng)
    for (std::size_t start = 0; start < area.size();) {
        // find gives npos after the last comma; the clamp to the size lets the last piece be cut
        // like the others, and the start then lands past the end and stops the loop.
        const std::size_t comma = std::min(area.find(',', start), area.size());
        // sscanf needs a terminated string, which a slice of a string_view is not, hence the copy.
        const std::string piece(area.substr(start, comma - start));
        start = comma + 1;
        double lat = 0;
        double lng = 0;
        // A piece that does not yield two numbers is passed over, so a bad corner costs its point
        // and not the whole drawing.
        if (std::sscanf(piece.c_str(), "%lf %lf", &lat, &lng) == 2) {
            corners.emplace_back(lat, lng);
        }
    }
    // Nothing to draw, and the code below reads corners[0], so it must not be reached with an
    // empty list.
    if (corners.empty()) {
        return "";
    }
    double south = corners[0].first, north = south, west = corners[0].second, east = west;
    for (const auto& [lat, lng] : corners) {
        south = std::min(south, lat);
        north = std::max(north, lat);
        west = std::min(west, lng);
        east = std::max(east, lng);
    }
    // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees it covers half
    // the ground of a degree of latitude. Without this factor, turfs away from the equator would
    // look stretched sideways.
    const double across = std::cos((south + north) / 2 * std::numbers::pi / 180);
    // The longer side sets one scale for both directions, which keeps the shape. The tiny floor
    // avoids dividing by zero when all corners coincide; such an area comes out as points at
    // 50.0,50.0.
    const double span = std::max({(east - west) * across, north - south, 1e-9});
    // Centred in the box along its shorter side.
    const double left = 5 + 45 * (1 - (east - west) * across / span);
    const double top = 5 + 45 * (1 - (north - south) / span);
    // The longer side fills 90 units with a margin of 5 at each end. For the corners "-1 0,1 0,1
    // 1,-1 1" the span is 2, left is 27.5 and top is 5, which gives "27.5,95.0 27.5,5.0 72.5,5.0
    // 72.5,95.0".
    std::string points;
    for (const auto& [lat, lng] : corners) {
        const double x = left + 90 * ((lng - west) * across / span);
        // Measured down from the north edge, because y grows downwards in the box while latitude
        // grows upwards.
        const double y = top + 90 * ((north - lat) / span);
        points += fmt::format("{}{:.1f},{:.1f}", points.empty() ? "" : " ", x, y);
    }
    return points;
}

// One row of the list. The caller passes the door count because it comes from a query of its own,
// while the progress and holders arrive with the turf.
tmpl::Value TurfValue(const models::Turf& turf, std::int64_t doors) {
    tmpl::Map item;
    item.set("ID", turf.ID);
    item.set("Name", turf.input.name);
    item.set("Street", turf.input.street);
    item.set("Quadrant", turf.input.quadrant);
    item.set("Area", turf.input.area);
    item.set("Outline", Outline(turf.input.area));
    // The figure stops at the bulk limit and MoreDoors says that it was cut: one door over the
    // limit shows the limit itself with the flag set.
    item.set("Doors", std::min(doors, models::kMaxBulkDoors));
    item.set("MoreDoors", doors > models::kMaxBulkDoors);
    item.set("Assigned", turf.progress.Assigned);
    item.set("Visited", turf.progress.Visited);
    item.set("Answered", turf.progress.Answered);
    item.set("NotHome", turf.progress.NotHome);
    item.set("Left", turf.progress.Left);
    item.set("Holders", turf.holders);
    return item;
}

// On false the response is already written, 500 for a failed query or 404 where turfs are not
// offered, so the caller must return without writing more. TurfsHandler asks the model directly
// instead, since its page is rendered in either case.
bool Offered(web::ResponseWriter& w) {
    auto offered = models::TurfsOffered(*models::DB);
    if (!offered) {
        logging::Line("Turfs query error:", offered.error());
        web::Error(w, "Database error", 500);
        return false;
    }
    if (!*offered) {
        web::Error(w, "Turfs are not offered here", 404);
        return false;
    }
    return true;
}

// The admin of a turf form that may go on: a POST with a form, where turfs are offered; otherwise answered.
std::optional<std::int64_t> TurfForm(web::ResponseWriter& w, web::Request& r) {
    // A plain visit to a form's address goes back to the list rather than being answered with an
    // error. This check comes first, so nothing but a POST reaches the form parsing or the
    // database.
    if (r.method != "POST") {
        web::Redirect(w, r, "/turfs", 303);
        return std::nullopt;
    }
    // Must succeed before the handlers read r.form().
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return std::nullopt;
    }
    const std::int64_t admin = GetCurrentUserID(w, r);
    if (!Offered(w)) {
        return std::nullopt;
    }
    return admin;
}

// The detail goes to the log under the caller's label; the client gets the same general sentence
// whatever failed.
void DatabaseError(web::ResponseWriter& w, std::string_view label, const pg::Error& error) {
    logging::Line(label, error);
    web::Error(w, "Database error", 500);
}

}  // namespace

// Gathers the turfs, the people they can be handed to and a door count for each turf, then renders
// the list. Any failed query ends the request with a 500 instead of a partly filled page.
void TurfsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    tmpl::Map data = AdminPageData(r, "Turfs", "turfs");
    auto offered = models::TurfsOffered(*models::DB);
    if (!offered) {
        DatabaseError(w, "Turfs query error:", offered.error());
        return;
    }
    data.set("Offered", *offered);
    // The page is still rendered, with Offered false and none of the lists set, so the template
    // must not count on them in that case.
    if (!*offered) {
        utils::Render(w, "turfs/turfs.html", data);
        return;
    }
    auto turfs = models::ListTurfs(*models::DB, admin);
    auto assignees = models::ListAssignees(*models::DB, admin);
    // Both queries have run by now; if both failed, the error of the turfs is the one logged.
    if (!turfs || !assignees) {
        DatabaseError(w, "Turfs query error:", turfs ? assignees.error() : turfs.error());
        return;
    }
    std::vector<tmpl::Value> items;
    for (const models::Turf& turf : *turfs) {
        auto filter = TurfFilter(turf.input.street, turf.input.quadrant, turf.input.area);
        std::int64_t doors = 0;
        // A saved filter that can no longer be read leaves the count at 0, so the turf stays in
        // the list where it can still be edited or deleted.
        if (filter) {
            // One counting query per turf, sent to ReadDB because a count a moment old will do for
            // display.
            auto counted = models::CountTurfDoors(*models::ReadDB, *filter);
            if (!counted) {
                DatabaseError(w, "Turfs query error:", counted.error());
                return;
            }
            doors = *counted;
        }
        items.push_back(TurfValue(turf, doors));
    }
    std::vector<tmpl::Value> volunteers;
    std::vector<tmpl::Value> teams;
    for (const models::Assignee& person : *assignees) {
        tmpl::Map item;
        item.set("ID", person.ID);
        item.set("Name", person.Name);
        // Copied here, not moved, because a team lead goes into both lists: once as a volunteer
        // and once as the team they lead.
        volunteers.emplace_back(item);
        if (person.Lead) {
            teams.emplace_back(std::move(item));
        }
    }
    data.set("Turfs", tmpl::Value::list(std::move(items)));
    data.set("Volunteers", tmpl::Value::list(std::move(volunteers)));
    data.set("Teams", tmpl::Value::list(std::move(teams)));
    // The day in UTC, the same clock TurfAssignHandler measures a window against.
    const std::chrono::year_month_day today(TodayUTC());
    data.set("Today", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(today.year()),
                                  static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day())));
    utils::Render(w, "turfs/turfs.html", data);
}

// Serves a new turf, a saved one and the preview of a filter being tried out, all by GET and
// without storing anything. The turf comes from DB, the doors it finds from ReadDB.
void TurfEditHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    if (!Offered(w)) {
        return;
    }
    const web::Values query = r.query();
    const std::int64_t id = TurfParam(query);
    // The values of the query are the starting point; they are kept for a new turf and for a
    // filter the user is trying out.
    models::TurfInput input{std::string(query.get("name")), std::string(query.get("street")),
                            std::string(query.get("quadrant")), std::string(query.get("area"))};
    if (id != 0) {
        auto turf = models::FindTurf(*models::DB, admin, id);
        if (!turf) {
            DatabaseError(w, "Turfs query error:", turf.error());
            return;
        }
        // The lookup takes the admin's id as well, so a turf that is not found for this admin gets
        // a 404.
        if (!*turf) {
            web::Error(w, "Turf not found", 404);
            return;
        }
        // Opened from the list, the page shows the turf as saved; the filter form then sends its own values.
        if (!query.has("area")) {
            // Replaces all four values, the name included. The test above is for the presence of
            // area and not its content, so a form sent with the area cleared keeps what the user
            // entered.
            input = (*turf)->input;
        }
    }
    auto filter = TurfFilter(input.street, input.quadrant, input.area);
    if (!filter) {
        web::Error(w, filter.error(), 400);
        return;
    }
    auto doors = models::FindTurfDoors(*models::ReadDB, *filter);
    if (!doors) {
        DatabaseError(w, "Turfs query error:", doors.error());
        return;
    }
    std::vector<tmpl::Value> preview;
    for (std::size_t i = 0; i < std::min(doors->size(), kPreviewDoors); ++i) {
        const models::TurfDoor& door = (*doors)[i];
        tmpl::Map item;
        item.set("Address", door.Address);
        item.set("Latitude", door.Latitude);
        item.set("Longitude", door.Longitude);
        preview.emplace_back(std::move(item));
    }
    // Taken from the full result, not from the preview, which stops at kPreviewDoors.
    const auto total = static_cast<std::int64_t>(doors->size());
    tmpl::Map data = AdminPageData(r, id != 0 ? "Edit turf" : "New turf", "turfs");
    data.set("TurfID", id);
    data.set("Name", input.name);
    data.set("Street", input.street);
    data.set("Quadrant", input.quadrant);
    // The area as the filter read it, the same text TurfSaveHandler stores.
    data.set("Area", filter->area.text);
    data.set("Total", std::min(total, models::kMaxBulkDoors));
    data.set("MoreThanTotal", total > models::kMaxBulkDoors);
    // Has to be read before the next statement moves the preview away.
    data.set("Shown", static_cast<std::int64_t>(preview.size()));
    data.set("Doors", tmpl::Value::list(std::move(preview)));
    utils::Render(w, "turfs/edit.html", data);
}

// Checks the input from the cheapest test to the dearest, then inserts or updates. The filter is
// read and its doors counted again here, since the form's values need not be those the edit page
// last showed.
void TurfSaveHandler(web::ResponseWriter& w, web::Request& r) {
    const auto admin = TurfForm(w, r);
    if (!admin) {
        return;
    }
    const web::Values& form = r.form();
    const std::int64_t id = TurfParam(form);
    // A turf_id that was sent but is unusable, such as "abc" or "-3", must not pass for an absent
    // one: 0 means insert below, and the edit would turn into a second turf.
    if (!form.get("turf_id").empty() && id == 0) {
        web::Error(w, "Turf not found", 404);
        return;
    }
    models::TurfInput input{std::string(form.get("name")), std::string(form.get("street")),
                            std::string(form.get("quadrant")), std::string(form.get("area"))};
    if (base::IsBlank(input.name)) {
        web::Error(w, "name: name the turf", 400);
        return;
    }
    if (!base::IsStorableText(input.name) || !base::IsStorableText(input.street) ||
        !base::IsStorableText(input.quadrant)) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character: "Zoë"
    // is four bytes and counts as 3.
    for (unsigned char c : input.name) {
        chars += (c & 0xC0) != 0x80;
    }
    if (chars > kMaxNameChars) {
        web::Error(w, fmt::format("name: at most {} characters", kMaxNameChars), 400);
        return;
    }
    // A street or quadrant alone does not make a turf; the drawn area is required here, though the
    // edit page makes no such check of its own.
    if (input.area.empty()) {
        web::Error(w, "area: draw the turf's area on the map", 400);
        return;
    }
    auto filter = TurfFilter(input.street, input.quadrant, input.area);
    if (!filter) {
        web::Error(w, filter.error(), 400);
        return;
    }
    // Stores the filter's form of the area instead of the text as sent.
    input.area = filter->area.text;
    // Counted on DB and not on ReadDB as for the pages, because this number decides whether the
    // turf is accepted.
    auto counted = models::CountTurfDoors(*models::DB, *filter);
    if (!counted) {
        DatabaseError(w, "Turf save error:", counted.error());
        return;
    }
    if (*counted == 0) {
        web::Error(w, "The turf has no doors: draw it round some", 400);
        return;
    }
    // The same limit TurfAssignHandler applies, so a turf too large to hand out is turned away
    // while it can still be redrawn.
    if (*counted > models::kMaxBulkDoors) {
        web::Error(w, fmt::format("Narrow the turf: at most {} doors", models::kMaxBulkDoors), 400);
        return;
    }
    if (id == 0) {
        if (auto inserted = models::InsertTurf(*models::DB, *admin, input); !inserted) {
            DatabaseError(w, "Turf save error:", inserted.error());
            return;
        }
    } else {
        auto updated = models::UpdateTurf(*models::DB, *admin, id, input);
        if (!updated) {
            DatabaseError(w, "Turf save error:", updated.error());
            return;
        }
        // The update found no such turf for this admin, for instance because it was deleted while
        // the form was open.
        if (!*updated) {
            web::Error(w, "Turf not found", 404);
            return;
        }
    }
    web::Redirect(w, r, "/turfs", 303);
}

namespace {

// Back to the list once one of the admin's turfs was changed; another's, or none, is missing.
template <typename Found>
void AnswerTurfChange(web::ResponseWriter& w, web::Request& r, std::string_view label,
                      const pg::Result<Found>& changed) {
    // Two layers: the outer one says whether the statement ran, the inner one whether it found a
    // turf. Found needs only a conversion to bool, so the delete and the withdrawal can share
    // this.
    if (!changed) {
        DatabaseError(w, label, changed.error());
        return;
    }
    if (!*changed) {
        web::Error(w, "Turf not found", 404);
        return;
    }
    web::Redirect(w, r, "/turfs", 303);
}

}  // namespace

void TurfDeleteHandler(web::ResponseWriter& w, web::Request& r) {
    const auto admin = TurfForm(w, r);
    if (!admin) {
        return;
    }
    // The deletion runs while the arguments are evaluated, so AnswerTurfChange only reports it. A
    // missing or bad turf_id is passed on as 0.
    AnswerTurfChange(w, r,
                     "Turf delete error:", models::DeleteTurf(*models::DB, *admin, TurfParam(r.form())));
}

void TurfWithdrawHandler(web::ResponseWriter& w, web::Request& r) {
    const auto admin = TurfForm(w, r);
    if (!admin) {
        return;
    }
    // Follows the same path as the delete: check the form, make the change, then let
    // AnswerTurfChange choose between the error, the 404 and the list.
    AnswerTurfChange(w, r,
                     "Turf withdraw error:", models::WithdrawTurf(*models::DB, *admin, TurfParam(r.form())));
}

namespace {

// One line of the result page, used for placed and refused doors alike; Who is empty when no
// member belongs to the door.
tmpl::Value PlacedLine(std::string address, std::string who, std::string detail) {
    tmpl::Map line;
    line.set("Address", std::move(address));
    line.set("Who", std::move(who));
    line.set("Detail", std::move(detail));
    return line;
}

// Gives the reason for a skipped door and the appointment's time for a placed one. The switch
// names every case it expects without a default, so a compiler that warns about unhandled values
// can point here when DoorSkip grows.
std::string PlacedDetail(const models::TurfPlaced& door) {
    switch (door.Skip) {
        case models::DoorSkip::NoTimeLeft:
            return "no time left in the window";
        case models::DoorSkip::Taken:
            return "already assigned";
        case models::DoorSkip::Booked:
            return fmt::format("already has an appointment at {}", door.Time);
        // A turf is handed out without the revisit rule, which alone skips for these.
        case models::DoorSkip::VisitedToday:
        case models::DoorSkip::SameTimeOfDay:
        case models::DoorSkip::None:
            break;
    }
    return door.Time;
}

}  // namespace

// Works in stages: read the assignee and window, load the turf, settle the members, find the
// doors, take out those not to be knocked, and have AssignTurf place the rest. Everything before
// AssignTurf only reads, so a refusal up to there leaves no appointments behind.
void TurfAssignHandler(web::ResponseWriter& w, web::Request& r) {
    const auto admin = TurfForm(w, r);
    if (!admin) {
        return;
    }
    const web::Values& form = r.form();
    // "user:ID" for one volunteer, "team:ID" for a team lead's whole team.
    const std::string assignee(form.get("assignee"));
    // "team:12" gives the kind "team" and the number 12. Without a colon the kind is the whole
    // text and the number stays unset, so a bare "team" is refused below.
    const std::size_t colon = assignee.find(':');
    const std::string kind = assignee.substr(0, colon);
    const auto who = colon == std::string::npos ? std::nullopt
                                                : base::ParseInt(assignee.substr(colon + 1), {.plus = false});
    if ((kind != "user" && kind != "team") || !who) {
        web::Error(w, "assignee: choose a volunteer or a team", 400);
        return;
    }
    const std::string date(form.get("appointment_date"));
    const std::string start(form.get("start_time"));
    const std::string end(form.get("end_time"));
    // Comes before the window is built, because MinuteOfDay and the later dereference of ParseDate
    // rely on a well-formed date and start.
    if (const auto refused = CheckSlot(date, start)) {
        web::Error(w, *refused, 400);
        return;
    }
    if (!IsClockTime(end)) {
        web::Error(w, "Invalid end time format", 400);
        return;
    }
    const models::TurfWindow window{date, MinuteOfDay(start), MinuteOfDay(end)};
    // Compared as minutes of one day, so a window cannot run past midnight: 22:00 to 01:00 is 1320
    // to 60 and is refused.
    if (window.end <= window.start) {
        web::Error(w, "The time window must end after it starts", 400);
        return;
    }
    const auto now = std::chrono::system_clock::now();
    // Minutes since midnight UTC, comparable with window.end.
    const auto minuteNow = std::chrono::duration_cast<std::chrono::minutes>(now - TodayUTC()).count();
    // Only a window that has ended entirely is refused. At 14:30 UTC the minute is 870: an end of
    // 14:30 is refused, while 14:31 goes on even if the start has passed.
    if (*ParseDate(date) == TodayUTC() && window.end <= minuteNow) {
        web::Error(w, "The time window is over already", 400);
        return;
    }
    const std::int64_t turfID = TurfParam(form);
    auto turf = models::FindTurf(*models::DB, *admin, turfID);
    if (!turf) {
        DatabaseError(w, "Turf assignment error:", turf.error());
        return;
    }
    if (!*turf) {
        web::Error(w, "Turf not found", 404);
        return;
    }
    // A single volunteer is a list of one, so AssignTurf handles both kinds alike. Whether that
    // volunteer may be chosen is not checked here; AssignTurf answers it with a BulkRefusal.
    std::vector<std::int64_t> members{*who};
    if (kind == "team") {
        // Three outcomes to keep apart: the query failed, there is no such team for this admin, or
        // the team exists but has nobody in it.
        auto team = models::TeamToAssign(*models::DB, *admin, *who);
        if (!team) {
            DatabaseError(w, "Turf assignment error:", team.error());
            return;
        }
        if (!*team) {
            web::Error(w, "Team not found", 404);
            return;
        }
        if ((*team)->empty()) {
            web::Error(w, "The team has no members", 400);
            return;
        }
        members = std::move(**team);
    }
    const models::TurfInput& input = (*turf)->input;
    auto filter = TurfFilter(input.street, input.quadrant, input.area);
    if (!filter) {
        web::Error(w, filter.error(), 400);
        return;
    }
    // The turf stores a filter and not a list of doors, so the doors are looked up afresh, on DB.
    // Their number may have changed since the turf was saved, which is why the empty and too-large
    // cases are checked again.
    auto found = models::FindTurfDoors(*models::DB, *filter);
    if (!found) {
        DatabaseError(w, "Turf assignment error:", found.error());
        return;
    }
    if (found->empty()) {
        web::Error(w, "The turf has no doors", 400);
        return;
    }
    if (found->size() > static_cast<std::size_t>(models::kMaxBulkDoors)) {
        web::Error(w, fmt::format("Narrow the turf: at most {} doors at once", models::kMaxBulkDoors), 400);
        return;
    }
    std::vector<std::int64_t> ids;
    for (const models::TurfDoor& door : *found) {
        ids.push_back(door.ID);
    }
    const auto notToKnock = models::DoNotKnockAmong(*models::DB, ids);
    if (!notToKnock) {
        DatabaseError(w, "Turf assignment error:", notToKnock.error());
        return;
    }
    // Starts with the doors marked do not knock; the doors AssignTurf skips are added later, so
    // the page shows both kinds in one list.
    std::vector<tmpl::Value> refused;
    std::vector<models::TurfDoor> walk;
    for (models::TurfDoor& door : *found) {
        if (auto marked = notToKnock->find(door.ID); marked != notToKnock->end()) {
            refused.push_back(PlacedLine(door.Address, "", "do not knock: " + marked->second));
        } else {
            walk.push_back(std::move(door));
        }
    }
    // The doors are put in walking order before they are handed over, and the admin's id goes
    // along with the turf's.
    auto placed =
        models::AssignTurf(*models::DB, *admin, turfID, members, window, models::WalkingOrder(walk));
    if (!placed) {
        // The error is one of two kinds: a refusal is the user's choice to correct and gets a 400,
        // a database error gets a 500.
        if (std::holds_alternative<models::BulkRefusal>(placed.error())) {
            web::Error(w, "Invalid user selection", 400);
            return;
        }
        DatabaseError(w, "Turf assignment error:", std::get<pg::Error>(placed.error()));
        return;
    }
    auto assignees = models::ListAssignees(*models::DB, *admin);
    if (!assignees) {
        DatabaseError(w, "Turf assignment error:", assignees.error());
        return;
    }
    // AssignTurf reports members by id, so this map supplies the names for the result page.
    std::map<std::int64_t, std::string> names;
    for (const models::Assignee& person : *assignees) {
        names[person.ID] = person.Name;
    }
    std::vector<tmpl::Value> assigned;
    for (const models::TurfPlaced& door : *placed) {
        // Member 0 means that the door has nobody to name. An id missing from the map yields an
        // empty name rather than an error.
        const std::string name = door.Member != 0 ? names[door.Member] : "";
        (door.Skip == models::DoorSkip::None ? assigned : refused)
            .push_back(PlacedLine(door.Address, name, PlacedDetail(door)));
    }
    tmpl::Map data = AdminPageData(r, "Turf assigned", "turfs");
    data.set("Turf", input.name);
    data.set("Date", date);
    data.set("Start", start);
    data.set("End", end);
    // Both counts must be set before the lists are moved into the page data below.
    data.set("AssignedCount", static_cast<std::int64_t>(assigned.size()));
    data.set("RefusedCount", static_cast<std::int64_t>(refused.size()));
    data.set("Assigned", tmpl::Value::list(std::move(assigned)));
    data.set("Refused", tmpl::Value::list(std::move(refused)));
    utils::Render(w, "turfs/assigned.html", data);
}

}  // namespace handlers
