// Finding doors: addresses filtered by street, quadrant, assignment and validation, paged by key so that any
// depth costs one index range; the admin can then assign the whole filtered set in one go.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "handlers/admin_page.h"
#include "handlers/assignment.h"
#include "handlers/doors.h"
#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

constexpr int kDoorsPerPage = 50;
// One bulk assignment covers at most this many doors, so its transaction and its locks stay short.
constexpr std::int64_t kMaxBulkDoors = 2000;
constexpr std::int64_t kMaxMinutesPerDoor = 240;
// A drawn area has at most this many corners, and its text at most this many characters: enough for any turf
// tapped out by hand, and a bound on what each address's test against it costs.
constexpr std::size_t kMaxAreaCorners = 200;
constexpr std::size_t kMaxAreaChars = 8000;

struct DoorRow {
    std::int64_t id = 0;
    std::string address;
    std::string quadrant;
    std::string house_number;
    std::optional<std::string> house_alpha;
    bool validated = false;
    double latitude = 0;
    double longitude = 0;
    bool assigned = false;
};

std::int64_t IdParam(const web::Values& query, std::string_view name) {
    const std::string text(query.get(name));
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc() && end == text.data() + text.size() && id > 0 ? id : 0;
}

// "yes", "no" or "" (either).
std::string Choice(const web::Values& query, std::string_view name) {
    const std::string value(query.get(name));
    return value == "yes" || value == "no" ? value : "";
}

// LIKE's own characters in a typed prefix match themselves.
std::string LikePrefix(std::string_view typed) {
    std::string out;
    for (char c : typed) {
        if (c == '\\' || c == '%' || c == '_') {
            out += '\\';
        }
        out += c;
    }
    return out + "%";
}

// A decimal number and nothing else around it; no infinities, no NaN.
std::optional<double> Coordinate(std::string_view text) {
    double value = 0;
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
base::Result<DoorArea, std::string> ReadArea(std::string_view text) {
    DoorArea area;
    if (text.empty()) {
        return area;
    }
    if (text.size() > kMaxAreaChars) {
        return base::Fail(fmt::format("Invalid area: at most {} characters", kMaxAreaChars));
    }
    std::vector<Corner> corners;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        start = comma + 1;
        if (corners.size() == kMaxAreaCorners) {
            return base::Fail(fmt::format("Invalid area: at most {} points", kMaxAreaCorners));
        }
        const std::size_t space = piece.find(' ');
        const auto lat = Coordinate(piece.substr(0, space));
        const auto lng = space == std::string_view::npos ? std::nullopt : Coordinate(piece.substr(space + 1));
        if (!lat || !lng) {
            return base::Fail(
                fmt::format("Invalid area: point {} is not \"latitude longitude\"", corners.size() + 1));
        }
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
    for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
        const Corner& a = corners[i];
        const Corner& b = corners[i + 1];
        twice += (a.lng - o.lng) * (b.lat - o.lat) - (b.lng - o.lng) * (a.lat - o.lat);
    }
    if (std::abs(twice) < 1e-12) {
        return base::Fail(std::string("Invalid area: its points enclose nothing"));
    }
    area.south = area.north = o.lat;
    area.west = area.east = o.lng;
    area.polygon = "(";
    for (const Corner& c : corners) {
        const char* comma = area.text.empty() ? "" : ",";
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

base::Result<DoorFilter, std::string> ReadDoorFilter(const web::Values& values) {
    DoorFilter filter;
    filter.street = std::string(values.get("street"));
    filter.quadrant = std::string(values.get("quadrant"));
    filter.assigned = Choice(values, "assigned");
    filter.validated = Choice(values, "validated");
    auto area = ReadArea(values.get("area"));
    if (!area) {
        return base::Fail(area.error());
    }
    filter.area = std::move(*area);
    return filter;
}

std::string DoorFilter::Where(pg::Params& params) const {
    // Only fixed fragments enter the statement; every typed value is a parameter.
    std::string where = "TRUE";
    if (!street.empty()) {
        params.push_back(LikePrefix(street));
        where += fmt::format(" AND lower(a.street_name) LIKE lower(${})", params.size());
    }
    if (!quadrant.empty()) {
        params.push_back(quadrant);
        where += fmt::format(" AND a.street_quadrant = ${}", params.size());
    }
    if (!assigned.empty()) {
        // OFFSET 0 keeps this a probe of the appointment index per address: as a join, the planner would
        // read the appointments from the lowest address up, however deep the page.
        where += fmt::format(
            " AND {}EXISTS (SELECT 1 FROM appointment ap WHERE ap.address_id = a.address_id OFFSET 0)",
            assigned == "yes" ? "" : "NOT ");
    }
    if (!validated.empty()) {
        where += validated == "yes" ? " AND a.visited_validated" : " AND NOT a.visited_validated";
    }
    if (!area.text.empty()) {
        // The box round the area lets the position index find the few doors to test against the polygon (on
        // its edge counts as inside).
        const std::size_t first = params.size() + 1;
        for (double bound : {area.south, area.north, area.west, area.east}) {
            params.push_back(bound);
        }
        params.push_back(area.polygon);
        where += fmt::format(
            " AND a.latitude BETWEEN ${} AND ${} AND a.longitude BETWEEN ${} AND ${} AND point(a.longitude, "
            "a.latitude) <@ ${}::polygon",
            first, first + 1, first + 2, first + 3, first + 4);
    }
    return where;
}

void DoorsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = models::GetCurrentUserID(w, r);
    const web::Values query = r.query();
    const auto read_filter = ReadDoorFilter(query);
    if (!read_filter) {
        web::Error(w, read_filter.error(), 400);
        return;
    }
    const DoorFilter& filter = *read_filter;
    const std::int64_t after = IdParam(query, "after");
    const std::int64_t before = after > 0 ? 0 : IdParam(query, "before");

    pg::Params params;
    const std::string where = filter.Where(params);
    pg::Params page_params = params;
    std::string key = "TRUE";
    if (after > 0 || before > 0) {
        page_params.push_back(after > 0 ? after : before);
        key = fmt::format("a.address_id {} ${}", after > 0 ? ">" : "<", page_params.size());
    }
    // A page backwards is read in descending order and turned round. Whether a door is assigned is asked
    // of the page's rows only, outside the limit, so the planner never hashes every appointment for it.
    auto rows = models::DB->Query(
        fmt::format(
            "SELECT a.address_id, a.address, a.street_quadrant, a.house_number, a.house_alpha, "
            "a.visited_validated, a.latitude, a.longitude, EXISTS (SELECT 1 FROM appointment ap WHERE "
            "ap.address_id = a.address_id) FROM (SELECT * FROM address_database a WHERE {} AND {} "
            "ORDER BY a.address_id {} LIMIT {}) a ORDER BY a.address_id {}",
            where, key, before > 0 ? "DESC" : "ASC", kDoorsPerPage + 1, before > 0 ? "DESC" : "ASC"),
        page_params);
    // Counted up to one past what a bulk assignment takes: beyond that the page says "more than", and a
    // broad filter costs no more than a narrow one.
    auto counted = models::DB->QueryRow(
        fmt::format("SELECT count(*) FROM (SELECT FROM address_database a WHERE {} LIMIT {}) m", where,
                    kMaxBulkDoors + 1),
        params);
    // Each quadrant in turn from the quadrant index, rather than reading every address.
    auto quadrants = models::DB->Query(
        "WITH RECURSIVE q(v) AS (SELECT min(street_quadrant) FROM address_database "
        "UNION ALL SELECT (SELECT min(street_quadrant) FROM address_database WHERE street_quadrant > q.v) "
        "FROM q WHERE q.v IS NOT NULL) SELECT v FROM q WHERE v IS NOT NULL");
    auto volunteers = models::DB->Query(
        "SELECT u.user_id, u.first_name, u.last_name FROM admin_volunteers av JOIN users u ON u.user_id = "
        "av.volunteer_id WHERE av.admin_id = $1 AND av.is_active = true ORDER BY u.first_name, u.last_name",
        {admin});
    std::int64_t total = 0;
    for (const pg::Error* err : {rows ? nullptr : &rows.error(), quadrants ? nullptr : &quadrants.error(),
                                 volunteers ? nullptr : &volunteers.error()}) {
        if (err) {
            logging::Line("Doors query error:", *err);
            web::Error(w, "Could not load addresses", 500);
            return;
        }
    }
    if (auto read = counted.Scan(total); !read) {
        logging::Line("Doors query error:", read.error());
        web::Error(w, "Could not load addresses", 500);
        return;
    }

    std::vector<tmpl::Value> doors;
    std::vector<std::int64_t> ids;
    for (auto row : *rows) {
        DoorRow door;
        if (auto read = row.Scan(door.id, door.address, door.quadrant, door.house_number, door.house_alpha,
                                 door.validated, door.latitude, door.longitude, door.assigned);
            !read) {
            logging::Line("Doors query error:", read.error());
            web::Error(w, "Could not load addresses", 500);
            return;
        }
        tmpl::Map item;
        item.set("AddressID", door.id);
        item.set("Address", door.address);
        item.set("Quadrant", door.quadrant);
        item.set("HouseNumber", door.house_number);
        item.set("HouseAlpha", door.house_alpha.value_or(""));
        item.set("Validated", door.validated);
        item.set("Assigned", door.assigned);
        item.set("Latitude", door.latitude);
        item.set("Longitude", door.longitude);
        doors.emplace_back(std::move(item));
        ids.push_back(door.id);
    }
    const bool more = doors.size() > static_cast<std::size_t>(kDoorsPerPage);
    if (more) {
        doors.pop_back();
        ids.pop_back();
    }
    if (before > 0) {
        std::reverse(doors.begin(), doors.end());
        std::reverse(ids.begin(), ids.end());
    }
    // Backwards, "more" means there are earlier pages; forwards, later ones.
    const bool has_next = before > 0 ? !doors.empty() : more;
    const bool has_prev = before > 0 ? more : after > 0;

    std::vector<tmpl::Value> quadrant_names;
    for (auto row : *quadrants) {
        quadrant_names.emplace_back(std::string(row.Text(0)));
    }
    std::vector<tmpl::Value> users;
    for (auto row : *volunteers) {
        tmpl::Map user;
        user.set("UserID", std::string(row.Text(0)));
        user.set("Name", fmt::format("{} {}", row.Text(1), row.Text(2)));
        users.emplace_back(std::move(user));
    }

    tmpl::Map filters;
    filters.set("Street", filter.street);
    filters.set("Quadrant", filter.quadrant);
    filters.set("Assigned", filter.assigned);
    filters.set("Validated", filter.validated);
    filters.set("Area", filter.area.text);
    tmpl::Map data = AdminPageData(r, "Find doors", "address");
    data.set("Filter", std::move(filters));
    data.set("Total", std::min(total, kMaxBulkDoors));
    data.set("MoreThanTotal", total > kMaxBulkDoors);
    data.set("Quadrants", tmpl::Value::list(std::move(quadrant_names)));
    data.set("Users", tmpl::Value::list(std::move(users)));
    data.set("NextAfter", has_next && !ids.empty() ? ids.back() : 0);
    data.set("PrevBefore", has_prev && !ids.empty() ? ids.front() : 0);
    data.set("Doors", tmpl::Value::list(std::move(doors)));
    utils::Render(w, "address/doors.html", data);
}

namespace {

struct BulkOutcome {
    std::vector<tmpl::Value> assigned;
    std::vector<tmpl::Value> refused;
};

tmpl::Value DoorLine(std::string address, std::string detail) {
    tmpl::Map line;
    line.set("Address", std::move(address));
    line.set("Detail", std::move(detail));
    return line;
}

// Assigns each door in turn, the first at `start` minutes after midnight and each assigned one `step`
// minutes after the last; a taken door or a booked time is reported and skipped. Runs in tx, which holds the
// locks of every door and of the volunteer.
pg::Result<BulkOutcome> AssignDoors(pg::Tx& tx, std::int64_t volunteer, const std::string& date, int start,
                                    int step,
                                    const std::vector<std::pair<std::int64_t, std::string>>& doors) {
    BulkOutcome out;
    int minute = start;
    for (const auto& [id, address] : doors) {
        if (minute >= 24 * 60) {
            out.refused.push_back(DoorLine(address, "no start time left before midnight"));
            continue;
        }
        const std::string time = fmt::format("{:02}:{:02}", minute / 60, minute % 60);
        std::int64_t taken = 0, booked = 0;
        if (auto counted = tx.QueryRow(kCountAddressAppointments, {id}).Scan(taken); !counted) {
            return pg::Fail(counted.error());
        }
        if (taken > 0) {
            out.refused.push_back(DoorLine(address, "already assigned"));
            continue;
        }
        if (auto counted = tx.QueryRow(kCountSlotAppointments, {volunteer, date, time}).Scan(booked);
            !counted) {
            return pg::Fail(counted.error());
        }
        minute += step;
        if (booked > 0) {
            out.refused.push_back(
                DoorLine(address, fmt::format("the volunteer already has an appointment at {}", time)));
            continue;
        }
        if (auto inserted = tx.Exec(kInsertAppointment, {volunteer, id, date, time}); !inserted) {
            return pg::Fail(inserted.error());
        }
        out.assigned.push_back(DoorLine(address, time));
    }
    return out;
}

}  // namespace

void BulkAssignHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/doors", 303);
        return;
    }
    if (r.parse_form()) {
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
    if (!CheckSlot(w, date, time)) {
        return;
    }
    const auto step = form.get("minutes_per_door").empty() ? std::optional<std::int64_t>(10)
                                                           : base::ParseInt(form.get("minutes_per_door"));
    if (!step || *step < 0 || *step > kMaxMinutesPerDoor) {
        web::Error(w, "Minutes per door must be a whole number from 0 to 240", 400);
        return;
    }
    const std::size_t colon = time.find(':');
    const int start = std::stoi(time.substr(0, colon)) * 60 + std::stoi(time.substr(colon + 1));
    const auto filter = ReadDoorFilter(form);
    if (!filter) {
        web::Error(w, filter.error(), 400);
        return;
    }
    const std::int64_t admin = models::GetCurrentUserID(w, r);

    pg::Params params;
    const std::string where = filter->Where(params);
    auto found = models::DB->Query(
        fmt::format(
            "SELECT a.address_id, a.address FROM address_database a WHERE {} ORDER BY a.address_id LIMIT {}",
            where, kMaxBulkDoors + 1),
        params);
    if (!found) {
        logging::Line("Bulk assignment query error:", found.error());
        web::Error(w, "Database error", 500);
        return;
    }
    if (found->size() > static_cast<std::size_t>(kMaxBulkDoors)) {
        web::Error(w, fmt::format("Narrow the filter: at most {} doors at once", kMaxBulkDoors), 400);
        return;
    }
    std::vector<std::pair<std::int64_t, std::string>> doors;
    std::vector<std::int64_t> ids;
    for (auto row : *found) {
        std::int64_t id = 0;
        std::string address;
        if (auto read = row.Scan(id, address); !read) {
            logging::Line("Bulk assignment query error:", read.error());
            web::Error(w, "Database error", 500);
            return;
        }
        doors.emplace_back(id, std::move(address));
        ids.push_back(id);
    }

    pg::Result<BulkOutcome> outcome = pg::Fail(pg::Error{pg::ErrorKind::Usage, "not run", "", ""});
    bool linked = true;
    auto done = models::DB->InTx([&](pg::Tx& tx) -> pg::Result<void> {
        if (auto locked = LockForAssignment(tx, ids, *volunteer); !locked) {
            return locked;
        }
        std::int64_t links = 0;
        if (auto counted = tx.QueryRow(kCountActiveLink, {admin, *volunteer}).Scan(links); !counted) {
            return pg::Fail(counted.error());
        }
        if (links == 0) {
            linked = false;
            return pg::Fail(pg::Error{pg::ErrorKind::Usage, "volunteer not linked", "", ""});
        }
        outcome = AssignDoors(tx, *volunteer, date, start, static_cast<int>(*step), doors);
        return outcome ? pg::Result<void>() : pg::Fail(outcome.error());
    });
    if (!linked) {
        web::Error(w, "Invalid user selection", 400);
        return;
    }
    if (!done) {
        logging::Line("Bulk assignment error:", done.error());
        web::Error(w, "Failed to assign addresses", 500);
        return;
    }

    tmpl::Map data = AdminPageData(r, "Doors assigned", "address");
    data.set("Date", date);
    data.set("AssignedCount", static_cast<std::int64_t>(outcome->assigned.size()));
    data.set("RefusedCount", static_cast<std::int64_t>(outcome->refused.size()));
    data.set("Assigned", tmpl::Value::list(std::move(outcome->assigned)));
    data.set("Refused", tmpl::Value::list(std::move(outcome->refused)));
    utils::Render(w, "address/bulk_assigned.html", data);
}

}  // namespace handlers
