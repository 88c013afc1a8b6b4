// The doors page: the filter read from the query or the form, one page of what it finds, and the bulk
// assignment of all of it to one volunteer (the statements are in models/doors.h).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "handlers/assignment.h"
#include "handlers/doors.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "handlers/visits.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/door_assignments.h"
#include "models/doors.h"
#include "models/visits.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

// The top of the range BulkAssignHandler accepts for minutes_per_door, with 0 and 240 both
// allowed. Its error message spells out 240 as text, so the two have to change together.
constexpr std::int64_t kMaxMinutesPerDoor = 240;
// A drawn area has at most this many corners, and its text at most this many characters: enough for any turf
// tapped out by hand, and a bound on what each address's test against it costs.
constexpr std::size_t kMaxAreaCorners = 200;
// Compared with the raw text before it is split, so ReadArea turns an oversized area away without
// parsing a single corner. The corner limit is applied later, while the corners are being
// collected.
constexpr std::size_t kMaxAreaChars = 8000;

// A positive id, or 0 for none.
std::int64_t IdParam(const web::Values& query, std::string_view name) {
    // Missing, malformed, zero and negative ids all end up as 0, so the paging code has one value
    // to test for "none": "42" gives 42, "-3" gives 0.
    const auto id = base::ParseInt(query.get(name), {.plus = false});
    return id && *id > 0 ? *id : 0;
}

// "yes", "no" or "" (either).
std::string Choice(const web::Values& query, std::string_view name) {
    // An unknown word counts as no choice instead of an error, so a link with a stray value still
    // opens the page, only with a wider filter.
    const std::string value(query.get(name));
    return value == "yes" || value == "no" ? value : "";
}

// A decimal number and nothing else around it; no infinities, no NaN.
std::optional<double> Coordinate(std::string_view text) {
    double value = 0;
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer is compared with the end of the text: "49.2x" is refused there. It skips no leading
    // spaces and takes no plus sign, but it does read "inf" and "nan", which is why isfinite is
    // tested as well.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

struct Corner {
    double lat = 0;
    double lng = 0;
};

// Reads "lat lng,lat lng,..." with 3 to kMaxAreaCorners corners.
base::Result<models::DoorArea, std::string> ReadArea(std::string_view text) {
    // Empty text is a valid answer meaning that no area was drawn: the default DoorArea goes back
    // as a success, not as an error.
    models::DoorArea area;
    if (text.empty()) {
        return area;
    }
    if (text.size() > kMaxAreaChars) {
        return base::Fail(fmt::format("Invalid area: at most {} characters", kMaxAreaChars));
    }
    std::vector<Corner> corners;
    // With no comma left, find gives npos, min turns that into text.size(), and start becomes size
    // + 1, which ends the loop. The test is <= so that a trailing comma still yields one last,
    // empty piece: "1 2,3 4,5 6," is refused at point 4 and not quietly read as three corners.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        start = comma + 1;
        // Tested before the next corner is parsed, so 200 corners pass and the 201st piece ends
        // the reading whatever it contains.
        if (corners.size() == kMaxAreaCorners) {
            return base::Fail(fmt::format("Invalid area: at most {} points", kMaxAreaCorners));
        }
        const std::size_t space = piece.find(' ');
        // Without a space, substr(0, npos) is the whole piece and the absent longitude alone
        // refuses it. Exactly one space may stand between the numbers, since a second one would
        // start the longitude's text and Coordinate accepts no leading space.
        const auto lat = Coordinate(piece.substr(0, space));
        const auto lng = space == std::string_view::npos ? std::nullopt : Coordinate(piece.substr(space + 1));
        if (!lat || !lng) {
            return base::Fail(
                fmt::format("Invalid area: point {} is not \"latitude longitude\"", corners.size() + 1));
        }
        // The poles and the 180th meridian themselves are accepted. The corner is not stored yet,
        // so size() + 1 is its number counted from one.
        if (std::abs(*lat) > 90 || std::abs(*lng) > 180) {
            return base::Fail(fmt::format("Invalid area: point {} is off the map", corners.size() + 1));
        }
        corners.push_back({*lat, *lng});
    }
    if (corners.size() < 3) {
        return base::Fail(std::string("Invalid area: draw at least 3 points"));
    }
    // Twice the enclosed area (shoelace, measured from the first corner so that nearby corners far from
    // 0,0 keep their digits); corners on one line enclose nothing and would match only doors lying on it.
    double twice = 0;
    const Corner& o = corners.front();
    // Each step adds the signed, doubled area of the triangle from the first corner to two
    // neighbouring ones. For 0 0, 0 1, 1 1 the single step gives 1 * 1 - 1 * 0 = 1, twice the
    // triangle's 0.5. The sign only tells which way round the corners were drawn, hence the abs
    // below.
    for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
        const Corner& a = corners[i];
        const Corner& b = corners[i + 1];
        twice += (a.lng - o.lng) * (b.lat - o.lat) - (b.lng - o.lng) * (a.lat - o.lat);
    }
    if (std::abs(twice) < 1e-12) {
        return base::Fail(std::string("Invalid area: its points enclose nothing"));
    }
    // The bounding box starts at the first corner and not at zero; otherwise the box of an area
    // far from 0,0 would stretch all the way there.
    area.south = area.north = o.lat;
    area.west = area.east = o.lng;
    area.polygon = "(";
    for (const Corner& c : corners) {
        const char* comma = area.text.empty() ? "" : ",";
        // The text is written anew from the parsed numbers, and fmt prints the shortest digits
        // that read back as the same double, so passing it through ReadArea again yields the same
        // corners. The polygon puts longitude first, as x before y: corner 10.5 20.25 becomes
        // "10.5 20.25" here and "(20.25,10.5)" there. Both use the comma chosen before the text
        // grows.
        area.text += fmt::format("{}{} {}", comma, c.lat, c.lng);
        area.polygon += fmt::format("{}({},{})", comma, c.lng, c.lat);
        area.south = std::min(area.south, c.lat);
        area.north = std::max(area.north, c.lat);
        area.west = std::min(area.west, c.lng);
        area.east = std::max(area.east, c.lng);
    }
    area.polygon += ")";
    return area;
}

}  // namespace

// Used for the query of the listing and for the form of the bulk assignment, so the same fields
// mean the same filter in both. Only the area can make it fail; unknown values of the other
// choices are dropped. The result does not know the admin yet, so ScopeVisits has to run on it
// before it is used in a query.
base::Result<models::DoorFilter, std::string> ReadDoorFilter(const web::Values& values) {
    models::DoorFilter filter;
    filter.street = std::string(values.get("street"));
    filter.quadrant = std::string(values.get("quadrant"));
    filter.assigned = Choice(values, "assigned");
    filter.validated = Choice(values, "validated");
    const std::string visit(values.get("visit"));
    if (visit == "not_home" || visit == "come_back" || visit == "refused" || visit == "never") {
        filter.visit = visit;
    }
    // Revisiting not-home doors at another time of day: the doors not home at the last visit, but not those
    // knocked on today.
    if (values.get("revisit") == "other_time" || visit == "revisit") {
        // Runs after the plain visit choice and overrides it: visit=refused together with
        // revisit=other_time becomes not_home.
        filter.visit = "not_home";
        filter.notVisitedToday = true;
    }
    auto area = ReadArea(values.get("area"));
    if (!area) {
        return base::Fail(area.error());
    }
    filter.area = std::move(*area);
    return filter;
}

namespace {

// The visit filters count the visits of the admin's volunteers; a database without visits has none to
// filter by, so they are dropped there.
pg::Result<bool> ScopeVisits(models::DoorFilter& filter, std::int64_t admin) {
    // Set whatever the query below answers. Callers must tell a failed result, which ends the
    // request, from a successful false, which only means that the visit filters were cleared.
    filter.visitsOf = admin;
    auto offered = models::VisitsOffered(*models::DB);
    if (offered && !*offered) {
        filter.visit.clear();
        filter.notVisitedToday = false;
    }
    return offered;
}

}  // namespace

// Each step ends the request when it fails: the filter, its visit scope, the page of doors, then
// the history, distance checks and holders that go with it. A bad filter is answered with 400 and
// its own message; a failed query is logged and answered with 500 and a general one.
void DoorsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    const web::Values query = r.query();
    auto filter = ReadDoorFilter(query);
    if (!filter) {
        web::Error(w, filter.error(), 400);
        return;
    }
    const auto visitsOffered = ScopeVisits(*filter, admin);
    if (!visitsOffered) {
        logging::Line("Doors query error:", visitsOffered.error());
        web::Error(w, "Could not load addresses", 500);
        return;
    }
    const std::int64_t after = IdParam(query, "after");
    // When both cursors are sent, after wins and before is dropped, so the query is given one
    // direction at most.
    const std::int64_t before = after > 0 ? 0 : IdParam(query, "before");
    // The standby may lag a moment: a door just assigned can still show as free, which the assignment itself
    // checks again on the primary, so only the listing is stale.
    auto page = models::LoadDoorsPage(*models::ReadDB, *filter, after, before, admin);
    if (!page) {
        logging::Line("Doors query error:", page.error());
        web::Error(w, "Could not load addresses", 500);
        return;
    }

    // The ids are collected first so that history and holders are each fetched with one call for
    // the whole page, not one per door.
    std::vector<std::int64_t> pageIDs;
    for (const models::DoorRow& door : page->Doors) {
        pageIDs.push_back(door.id);
    }
    auto history = models::AdminDoorHistory(*models::DB, admin, pageIDs);
    auto checks = DistanceCheckData(admin);
    if (!history || !checks) {
        logging::Line("Doors query error:", history ? checks.error() : history.error());
        web::Error(w, "Could not load addresses", 500);
        return;
    }
    auto holders = models::DoorHolders(*models::ReadDB, admin, pageIDs);
    if (!holders) {
        logging::Line("Doors query error:", holders.error());
        web::Error(w, "Could not load addresses", 500);
        return;
    }

    std::vector<tmpl::Value> doors;
    doors.reserve(page->Doors.size());
    // The loop moves the strings out of the rows. Afterwards only plain values such as the id may
    // still be read from page->Doors, as firstID and lastID do below.
    for (models::DoorRow& door : page->Doors) {
        tmpl::Map item;
        item.set("VisitHistory", (*history)[door.id]);
        item.set("AddressID", door.id);
        item.set("Address", std::move(door.address));
        item.set("Quadrant", std::move(door.quadrant));
        item.set("HouseNumber", std::move(door.house_number));
        item.set("HouseAlpha", door.house_alpha.value_or(""));
        item.set("Validated", door.validated);
        item.set("Assigned", door.assigned);
        item.set("Latitude", door.latitude);
        item.set("Longitude", door.longitude);
        // Who holds an assigned door, and when; another admin's volunteer is not named.
        const auto holder = holders->find(door.id);
        // False both for a door without a holder and for one held by another admin's volunteer.
        // Since the end iterator never gives true, holder->second is read below only when there is
        // an entry.
        const bool own = holder != holders->end() && holder->second.Own;
        item.set("HeldByOwn", own);
        item.set("Holder", own ? fmt::format("{}, {} at {}", holder->second.Volunteer, holder->second.Date,
                                             holder->second.Time)
                               : std::string());
        doors.emplace_back(std::move(item));
    }
    std::vector<tmpl::Value> quadrantNames;
    for (std::string& quadrant : page->Quadrants) {
        quadrantNames.emplace_back(std::move(quadrant));
    }
    std::vector<tmpl::Value> users;
    for (const models::DoorVolunteer& volunteer : page->Volunteers) {
        tmpl::Map user;
        user.set("UserID", std::to_string(volunteer.UserID));
        user.set("Name", fmt::format("{} {}", volunteer.FirstName, volunteer.LastName));
        users.emplace_back(std::move(user));
    }
    const std::int64_t firstID = page->Doors.empty() ? 0 : page->Doors.front().id;
    const std::int64_t lastID = page->Doors.empty() ? 0 : page->Doors.back().id;

    tmpl::Map filters;
    filters.set("Street", filter->street);
    filters.set("Quadrant", filter->quadrant);
    filters.set("Assigned", filter->assigned);
    filters.set("Validated", filter->validated);
    filters.set("Area", filter->area.text);
    // Folds the pair not_home and notVisitedToday back into the single word ReadDoorFilter
    // expands, so the choice survives a round trip. Where visits are not offered, ScopeVisits has
    // emptied both and this is "".
    filters.set("Visit", filter->notVisitedToday ? "revisit" : filter->visit);
    tmpl::Map data = AdminPageData(r, "Find doors", "address");
    data.set("Filter", std::move(filters));
    data.set("VisitsOffered", *visitsOffered);
    data.set("DistanceChecks", std::move(*checks));
    // The count shown stops at the most doors one bulk assignment takes; MoreThanTotal tells the
    // template that the real number is higher.
    data.set("Total", std::min(page->Total, models::kMaxBulkDoors));
    data.set("MoreThanTotal", page->Total > models::kMaxBulkDoors);
    data.set("Quadrants", tmpl::Value::list(std::move(quadrantNames)));
    data.set("Users", tmpl::Value::list(std::move(users)));
    // 0 stands for no further page, matching what IdParam returns for a missing cursor.
    data.set("NextAfter", page->HasNext ? lastID : 0);
    data.set("PrevBefore", page->HasPrev ? firstID : 0);
    data.set("Doors", tmpl::Value::list(std::move(doors)));
    data.set("Here", r.target);
    utils::Render(w, "address/doors.html", data);
}

namespace {

tmpl::Value DoorLine(std::string address, std::string detail) {
    tmpl::Map line;
    line.set("Address", std::move(address));
    line.set("Detail", std::move(detail));
    return line;
}

// What the result page says of a door: its start time when it was assigned, else why it was left out; a taken
// door names its volunteer when that is one of the admin's.
std::string SkipDetail(const models::BulkDoor& door,
                       const std::map<std::int64_t, models::DoorHolder>& holders) {
    switch (door.Skip) {
        case models::DoorSkip::NoTimeLeft:
            return "no start time left before midnight";
        case models::DoorSkip::Taken:
            // The caller looks up holders for taken doors only. A door absent from the map, for
            // instance one freed in the meantime, gets the bare wording below.
            if (const auto holder = holders.find(door.ID); holder != holders.end()) {
                return holder->second.Own
                           ? fmt::format("already assigned to {} ({} at {})", holder->second.Volunteer,
                                         holder->second.Date, holder->second.Time)
                           : "already assigned to another admin's volunteer";
            }
            return "already assigned";
        case models::DoorSkip::Booked:
            return fmt::format("the volunteer already has an appointment at {}", door.Time);
        case models::DoorSkip::VisitedToday:
            return "visited today";
        case models::DoorSkip::SameTimeOfDay: {
            // Dividing the minute of the day by 60 gives the hour PartOfDayAt expects: 14:30 is
            // minute 870, and 870 / 60 is 14.
            const char* part = models::PartOfDayName(models::PartOfDayAt(MinuteOfDay(door.Time) / 60));
            return fmt::format("not home in the {0} at the last knock ({1}): {2} is the {0} again", part,
                               door.LastNotHome, door.Time);
        }
        case models::DoorSkip::None:
            break;
    }
    return door.Time;
}

}  // namespace

// Checks all the form's fields before touching the database, then finds the doors, sets aside
// those not to be knocked on, assigns the rest and reports both groups. The door list is never
// taken from the form: it is searched again from the filter, so it covers all the filter finds and
// not just the page last seen.
void BulkAssignHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/doors", 303);
        return;
    }
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    const std::string date(form.get("appointment_date"));
    const std::string time(form.get("time"));
    if (form.get("user_id").empty()) {
        web::Error(w, "Choose a volunteer", 400);
        return;
    }
    if (date.empty() || time.empty()) {
        web::Error(w, "Appointment date and start time are required", 400);
        return;
    }
    const auto volunteer = base::ParseInt(form.get("user_id"));
    if (!volunteer) {
        web::Error(w, "Invalid user ID", 400);
        return;
    }
    if (const auto refused = CheckSlot(date, time)) {
        web::Error(w, *refused, 400);
        return;
    }
    // An empty field means 10 minutes, while text that is not a number leaves step empty and is
    // refused below. The range test also makes the later cast to int lossless.
    const auto step = form.get("minutes_per_door").empty() ? std::optional<std::int64_t>(10)
                                                           : base::ParseInt(form.get("minutes_per_door"));
    if (!step || *step < 0 || *step > kMaxMinutesPerDoor) {
        web::Error(w, "Minutes per door must be a whole number from 0 to 240", 400);
        return;
    }
    // Must stay after CheckSlot, which has vetted the time by now.
    const int start = MinuteOfDay(time);
    auto filter = ReadDoorFilter(form);
    if (!filter) {
        web::Error(w, filter.error(), 400);
        return;
    }
    const std::int64_t admin = GetCurrentUserID(w, r);
    const auto scoped = ScopeVisits(*filter, admin);
    if (!scoped) {
        logging::Line("Bulk assignment query error:", scoped.error());
        web::Error(w, "Database error", 500);
        return;
    }
    // Revisiting at another time of day finds the doors knocked on today too, to list them as skipped.
    const bool revisit = *scoped && form.get("revisit") == "other_time";
    // Lifts only the limit on today's visits; the filter still asks for not_home. The flag goes on
    // to AssignDoorsRecorded, whose skip reasons then explain the doors left out. A form with
    // visit=revisit but no revisit=other_time keeps the limit.
    if (revisit) {
        filter->notVisitedToday = false;
    }

    const auto found = models::FindDoorsToAssign(*models::DB, *filter);
    if (!found) {
        logging::Line("Bulk assignment query error:", found.error());
        web::Error(w, "Database error", 500);
        return;
    }
    // Too many doors refuse the whole request instead of assigning the first few, so the admin
    // never gets a partial result that looks complete.
    if (found->size() > static_cast<std::size_t>(models::kMaxBulkDoors)) {
        web::Error(w, fmt::format("Narrow the filter: at most {} doors at once", models::kMaxBulkDoors), 400);
        return;
    }
    // Doors marked do-not-knock are left out before any is given a time.
    std::vector<std::int64_t> ids;
    ids.reserve(found->size());
    for (const models::FoundDoor& door : *found) {
        ids.push_back(door.ID);
    }
    const auto notToKnock = models::DoNotKnockAmong(*models::DB, ids);
    if (!notToKnock) {
        logging::Line("Bulk assignment query error:", notToKnock.error());
        web::Error(w, "Database error", 500);
        return;
    }
    std::vector<models::FoundDoor> toAssign;
    std::vector<tmpl::Value> refused;
    // The refused list is begun here and continued after the assignment, so do-not-knock doors
    // come first in it and are part of RefusedCount.
    for (const models::FoundDoor& door : *found) {
        if (auto marked = notToKnock->find(door.ID); marked != notToKnock->end()) {
            refused.push_back(DoorLine(door.Address, "do not knock: " + marked->second));
        } else {
            toAssign.push_back(door);
        }
    }
    auto outcome = models::AssignDoorsRecorded(*models::DB, admin, *volunteer, date, start,
                                               static_cast<int>(*step), toAssign, revisit);
    if (!outcome) {
        // The error is one of two kinds: a BulkRefusal is answered as a wrong choice of volunteer
        // with 400, while a database error is logged and answered with 500.
        if (std::holds_alternative<models::BulkRefusal>(outcome.error())) {
            web::Error(w, "Invalid user selection", 400);
            return;
        }
        logging::Line("Bulk assignment error:", std::get<pg::Error>(outcome.error()));
        web::Error(w, "Failed to assign addresses", 500);
        return;
    }

    std::vector<std::int64_t> taken;
    for (const models::BulkDoor& door : outcome->Doors) {
        if (door.Skip == models::DoorSkip::Taken) {
            taken.push_back(door.ID);
        }
    }
    auto holders = models::DoorHolders(*models::DB, admin, taken);
    auto name = models::VolunteerName(*models::DB, *volunteer);
    if (!holders || !name) {
        logging::Line("Bulk assignment query error:", holders ? name.error() : holders.error());
        web::Error(w, "Database error", 500);
        return;
    }
    std::vector<tmpl::Value> assigned;
    for (models::BulkDoor& door : outcome->Doors) {
        std::string detail = SkipDetail(door, *holders);
        (door.Skip == models::DoorSkip::None ? assigned : refused)
            .push_back(DoorLine(std::move(door.Address), std::move(detail)));
    }
    tmpl::Map data = AdminPageData(r, "Doors assigned", "address");
    data.set("Date", date);
    data.set("Volunteer", std::move(*name));
    data.set("BulkID", outcome->Bulk);
    data.set("Back", DoorsPageBack(form));
    // Both counts are taken before the lists are moved into the page data below; afterwards the
    // vectors could no longer be relied on for their sizes.
    data.set("AssignedCount", static_cast<std::int64_t>(assigned.size()));
    data.set("RefusedCount", static_cast<std::int64_t>(refused.size()));
    data.set("Assigned", tmpl::Value::list(std::move(assigned)));
    data.set("Refused", tmpl::Value::list(std::move(refused)));
    utils::Render(w, "address/bulk_assigned.html", data);
}

}  // namespace handlers
