// Finding doors: addresses filtered by street, quadrant, assignment and validation, paged by key so that any
// depth costs one index range; the admin can then assign the whole filtered set in one go.

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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

}  // namespace

DoorFilter ReadDoorFilter(const web::Values& values) {
    DoorFilter filter;
    filter.street = std::string(values.get("street"));
    filter.quadrant = std::string(values.get("quadrant"));
    filter.assigned = Choice(values, "assigned");
    filter.validated = Choice(values, "validated");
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
        where +=
            fmt::format(" AND {}EXISTS (SELECT 1 FROM appointment ap WHERE ap.address_id = a.address_id)",
                        assigned == "yes" ? "" : "NOT ");
    }
    if (!validated.empty()) {
        where += validated == "yes" ? " AND a.visited_validated" : " AND NOT a.visited_validated";
    }
    return where;
}

void DoorsHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t admin = models::GetCurrentUserID(w, r);
    const web::Values query = r.query();
    const DoorFilter filter = ReadDoorFilter(query);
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
    // A page backwards is read in descending order and turned round.
    auto rows = models::DB->Query(
        fmt::format(
            "SELECT a.address_id, a.address, a.street_quadrant, a.house_number, a.house_alpha, "
            "a.visited_validated, a.latitude, a.longitude, EXISTS (SELECT 1 FROM appointment ap WHERE "
            "ap.address_id = a.address_id) FROM address_database a WHERE {} AND {} ORDER BY a.address_id {} "
            "LIMIT {}",
            where, key, before > 0 ? "DESC" : "ASC", kDoorsPerPage + 1),
        page_params);
    auto counted =
        models::DB->QueryRow(fmt::format("SELECT count(*) FROM address_database a WHERE {}", where), params);
    auto quadrants = models::DB->Query("SELECT DISTINCT street_quadrant FROM address_database ORDER BY 1");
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
    tmpl::Map data;
    data.set("Title", "Find doors");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", true);
    data.set("UserName", models::GetCurrentUserName(r).name);
    data.set("ActiveSection", "address");
    data.set("Filter", std::move(filters));
    data.set("Total", total);
    data.set("Quadrants", tmpl::Value::list(std::move(quadrant_names)));
    data.set("Users", tmpl::Value::list(std::move(users)));
    data.set("NextAfter", has_next && !ids.empty() ? ids.back() : 0);
    data.set("PrevBefore", has_prev && !ids.empty() ? ids.front() : 0);
    data.set("Doors", tmpl::Value::list(std::move(doors)));
    utils::Render(w, "address/doors.html", data);
}

}  // namespace handlers
