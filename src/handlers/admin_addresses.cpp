#include "handlers/admin_addresses.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/numbers.h"
#include "handlers/assignment.h"
#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/token.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

constexpr std::int64_t kDefaultPageSize = 20;
constexpr std::int64_t kMaxPageSize = 100;

// The rows the list pages through, so the pagination block and the clamping agree with what is shown.
constexpr const char* kCountAddresses = "SELECT COUNT(*) FROM address_database WHERE street_quadrant = 'ne'";

constexpr const char* kListAddresses =
    "SELECT a.address_id, a.address, a.street_name, a.street_type, a.street_quadrant, a.house_number, "
    "COALESCE(a.house_alpha, '') as house_alpha, a.longitude, a.latitude, a.visited_validated, a.created_at, "
    "a.updated_at, CASE WHEN ap.sched_id IS NOT NULL THEN true ELSE false END as assigned, ap.user_id, "
    "COALESCE(u.first_name || ' ' || u.last_name, '') as user_name, COALESCE(u.email, '') as user_email, "
    "COALESCE(ap.appointment_date::text, '') as appointment_date, COALESCE(ap.appointment_time::text, '') as "
    "appointment_time FROM address_database a LEFT JOIN appointment ap ON a.address_id = ap.address_id LEFT "
    "JOIN users u ON ap.user_id = u.user_id WHERE a.street_quadrant = 'ne' ORDER BY a.address_id LIMIT $1 "
    "OFFSET $2";

constexpr const char* kListVolunteers =
    "SELECT u.user_id, u.first_name || ' ' || u.last_name AS name FROM users u JOIN admin_volunteers av ON "
    "u.user_id = av.volunteer_id WHERE av.admin_id = $1 AND av.is_active = true";

constexpr const char* kCountOwnedAppointment =
    "SELECT COUNT(*) FROM admin_volunteers av JOIN appointment ap ON av.volunteer_id = ap.user_id WHERE "
    "av.admin_id = $1 AND ap.user_id = $2 AND ap.address_id = $3";
constexpr const char* kDeleteAppointment = "DELETE FROM appointment WHERE user_id = $1 AND address_id = $2";

// The parsed text when it lies in [low, high], otherwise the fallback (also for an empty or unparsable text).
std::int64_t NumberOr(std::string_view text, std::int64_t fallback, std::int64_t low, std::int64_t high) {
    const auto parsed = base::ParseInt(text);
    return parsed && *parsed >= low && *parsed <= high ? *parsed : fallback;
}

// The ids of the appointment a form names.
struct AppointmentIDs {
    std::int64_t user = 0;
    std::int64_t address = 0;
};

}  // namespace

tmpl::Value AddressWithDetails::to_value() && {
    static const tmpl::RecordTypePtr type = tmpl::RecordType::make(
        "handlers.AddressWithDetails", {models::AddressDatabase::embedded_field(), "UserID", "UserName",
                                        "UserEmail", "AppointmentDate", "AppointmentTime"});
    return tmpl::Value::record(
        type, {std::move(Address).to_value(), UserID, std::move(UserName), std::move(UserEmail),
               std::move(AppointmentDate), std::move(AppointmentTime)});
}

tmpl::Value UserOption::to_value() && {
    static const tmpl::RecordTypePtr type = tmpl::RecordType::make("handlers.UserOption", {"ID", "Name"});
    return tmpl::Value::record(type, {ID, std::move(Name)});
}

tmpl::Value PageNumber::to_value() const {
    static const tmpl::RecordTypePtr type =
        tmpl::RecordType::make("handlers.PageNumber", {"Number", "IsCurrent"});
    return tmpl::Value::record(type, {Number, IsCurrent});
}

tmpl::Value PaginationInfo::to_value() const {
    static const tmpl::RecordTypePtr type = tmpl::RecordType::make(
        "handlers.PaginationInfo",
        {"CurrentPage", "TotalPages", "TotalRecords", "PageSize", "HasPrevious", "HasNext", "StartRecord",
         "EndRecord", "PreviousPage", "NextPage", "FirstPage", "LastPage", "PageNumbers"});
    return tmpl::Value::record(
        type, {CurrentPage, TotalPages, TotalRecords, PageSize, HasPrevious, HasNext, StartRecord, EndRecord,
               PreviousPage, NextPage, FirstPage, LastPage,
               tmpl::Value::list_of(PageNumbers, [](const PageNumber& n) { return n.to_value(); })});
}

std::vector<PageNumber> generatePageNumbers(std::int64_t current, std::int64_t total) {
    std::vector<PageNumber> numbers;
    for (std::int64_t number : utils::pageRange(current, total)) {
        numbers.push_back({number, number == current});
    }
    return numbers;
}

void AddressHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values query = r.query();
    const std::string_view pageText = query.get("page");
    const std::string_view pageSizeText = query.get("pageSize");
    std::int64_t page = NumberOr(pageText, 1, 1, INT64_MAX);
    const std::int64_t pageSize = NumberOr(pageSizeText, kDefaultPageSize, 1, kMaxPageSize);
    const std::int64_t adminID = r.int_value("user_id").value_or(0);

    // The page's statements go out together, one round trip. The list goes with them for the page as asked
    // (held to the last page whose offset an int64 holds) and runs again only when the count moves the page.
    const std::int64_t askedOffset = (std::min(page, INT64_MAX / pageSize) - 1) * pageSize;
    std::vector<pg::Statement> statements = {
        {kCountAddresses, {}}, {kListAddresses, {pageSize, askedOffset}}, {kListVolunteers, {adminID}}};
    std::optional<pg::Statement> nameStatement = models::CurrentUserNameStatement(r);
    if (nameStatement) {
        statements.push_back(std::move(*nameStatement));
    }
    std::vector<pg::QueryResult> answers = models::DB->Pipeline(statements);
    pg::QueryResult& listed = answers[1];
    pg::QueryResult& volunteers = answers[2];
    const std::string userName =
        nameStatement ? models::CurrentUserName(std::move(answers[3])).value_or("") : std::string();

    std::int64_t totalRecords = 0;
    if (auto counted = pg::FirstRow(std::move(answers[0])).Scan(totalRecords); !counted) {
        logging::Line("Count query error:", counted.error());
        web::Error(w, "Database error", 500);
        return;
    }

    // Written so that no page number near the int64 limit overflows.
    std::int64_t totalPages = totalRecords / pageSize + (totalRecords % pageSize != 0 ? 1 : 0);
    if (totalPages == 0) {
        totalPages = 1;
    }
    if (page > totalPages) {
        page = totalPages;
    }
    const std::int64_t offset = (page - 1) * pageSize;

    if (offset != askedOffset) {
        listed = models::DB->Query(kListAddresses, {pageSize, offset});
    }
    if (!listed) {
        logging::Line("Query error:", listed.error());
        web::Error(w, "Database error", 500);
        return;
    }
    std::vector<tmpl::Value> addresses;
    addresses.reserve(listed->size());
    for (const pg::Row row : *listed) {
        AddressWithDetails item;
        models::AddressDatabase& a = item.Address;
        std::string houseAlpha;
        auto scanned = row.Scan(a.AddressID, a.Address, a.StreetName, a.StreetType, a.StreetQuadrant,
                                a.HouseNumber, houseAlpha, a.Longitude, a.Latitude, a.VisitedValidated,
                                a.CreatedAt, a.UpdatedAt, a.Assigned, item.UserID, item.UserName,
                                item.UserEmail, item.AppointmentDate, item.AppointmentTime);
        if (!scanned) {
            logging::Line("Scan error:", scanned.error());
            continue;
        }
        if (!houseAlpha.empty()) {
            a.HouseAlpha = std::move(houseAlpha);
        }
        addresses.push_back(std::move(item).to_value());
    }

    if (!volunteers) {
        logging::Line("Failed to fetch users:", volunteers.error());
        web::Error(w, "Database error", 500);
        return;
    }
    std::vector<tmpl::Value> users;
    users.reserve(volunteers->size());
    for (const pg::Row row : *volunteers) {
        UserOption option;
        if (auto scanned = row.Scan(option.ID, option.Name); !scanned) {
            logging::Line("User scan error:", scanned.error());
            continue;
        }
        users.push_back(std::move(option).to_value());
    }

    PaginationInfo pagination;
    pagination.CurrentPage = page;
    pagination.TotalPages = totalPages;
    pagination.TotalRecords = totalRecords;
    pagination.PageSize = pageSize;
    pagination.HasPrevious = page > 1;
    pagination.HasNext = page < totalPages;
    pagination.StartRecord = totalRecords == 0 ? 0 : offset + 1;
    pagination.EndRecord = offset + static_cast<std::int64_t>(addresses.size());
    pagination.PreviousPage = page - 1;
    pagination.NextPage = page + 1;
    pagination.FirstPage = 1;
    pagination.LastPage = totalPages;
    pagination.PageNumbers = generatePageNumbers(page, totalPages);

    tmpl::Map data;
    data.set("Title", "Addresses");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", true);
    data.set("ActiveSection", "address");
    data.set("Addresses", tmpl::Value::list(std::move(addresses)));
    data.set("Users", tmpl::Value::list(std::move(users)));
    data.set("UserName", userName);
    data.set("Role", "admin");
    data.set("Pagination", pagination.to_value());
    utils::Render(w, "address/address.html", data);
}

namespace {

// Parses the form and reads the two ids, answering the first refusal; empty when one was sent.
std::optional<AppointmentIDs> ReadIDs(web::ResponseWriter& w, web::Request& r,
                                      const std::optional<std::string_view>& missingSlotMessage) {
    if (r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return std::nullopt;
    }
    const web::Values& form = r.form();
    const std::string_view userText = form.get("user_id");
    const std::string_view addressText = form.get("address_id");
    if (userText.empty() || addressText.empty()) {
        web::Error(w, "User ID and Address ID are required", 400);
        return std::nullopt;
    }
    if (missingSlotMessage && (form.get("appointment_date").empty() || form.get("time").empty())) {
        web::Error(w, *missingSlotMessage, 400);
        return std::nullopt;
    }
    const auto user = base::ParseInt(userText);
    if (!user) {
        web::Error(w, "Invalid user ID", 400);
        return std::nullopt;
    }
    const auto address = base::ParseInt(addressText);
    if (!address) {
        web::Error(w, "Invalid address ID", 400);
        return std::nullopt;
    }
    return AppointmentIDs{*user, *address};
}

// Runs a single-row count in the transaction; logs the label and answers "Database error" when it fails.
std::optional<std::int64_t> Count(web::ResponseWriter& w, pg::Tx& tx, const char* sql,
                                  const pg::Params& params, std::string_view label) {
    std::int64_t count = 0;
    if (auto counted = tx.QueryRow(sql, params).Scan(count); !counted) {
        logging::Line(label, counted.error());
        web::Error(w, "Database error", 500);
        return std::nullopt;
    }
    return count;
}

}  // namespace

void AssignAddressHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/addresses", 303);
        return;
    }
    const auto ids = ReadIDs(w, r, "Appointment date and start time are required");
    if (!ids) {
        return;
    }
    const std::string date(r.form().get("appointment_date"));
    const std::string time(r.form().get("time"));
    if (!CheckSlot(w, date, time)) {
        return;
    }
    const std::int64_t adminID = r.int_value("user_id").value_or(0);

    // The checks and the insert run under locks on the address and on the volunteer, so two assignments at
    // the same moment cannot both find the address or the slot free.
    auto tx = models::DB->Begin();
    if (!tx) {
        logging::Line("Assignment lock error:", tx.error());
        web::Error(w, "Database error", 500);
        return;
    }
    if (auto locked = LockForAssignment(*tx, {ids->address}, ids->user); !locked) {
        logging::Line("Assignment lock error:", locked.error());
        web::Error(w, "Database error", 500);
        return;
    }

    const auto linked = Count(w, *tx, kCountActiveLink, {adminID, ids->user}, "User verification error:");
    if (!linked) {
        return;
    }
    if (*linked == 0) {
        web::Error(w, "Invalid user selection", 400);
        return;
    }
    const auto taken = Count(w, *tx, kCountAddressAppointments, {ids->address}, "Assignment check error:");
    if (!taken) {
        return;
    }
    if (*taken > 0) {
        web::Error(w, "This address is already assigned to another user", 400);
        return;
    }
    const auto booked =
        Count(w, *tx, kCountSlotAppointments, {ids->user, date, time}, "Time conflict check error:");
    if (!booked) {
        return;
    }
    if (*booked > 0) {
        web::Error(w, "User already has an appointment at this date and time", 400);
        return;
    }
    // A commit that fails leaves no appointment, like a failed insert.
    auto inserted = tx->Exec(kInsertAppointment, {ids->user, ids->address, date, time});
    const pg::Result<void> committed = inserted ? tx->Commit() : pg::Fail(inserted.error());
    if (!committed) {
        logging::Line("Assignment error:", committed.error());
        web::Error(w, "Failed to assign address", 500);
        return;
    }
    web::Redirect(w, r, "/addresses?success=assigned", 303);
}

void RemoveAssignedAddressHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/addresses", 303);
        return;
    }
    const auto ids = ReadIDs(w, r, std::nullopt);
    if (!ids) {
        return;
    }
    const std::int64_t adminID = r.int_value("user_id").value_or(0);
    std::int64_t owned = 0;
    if (auto counted =
            models::DB->QueryRow(kCountOwnedAppointment, {adminID, ids->user, ids->address}).Scan(owned);
        !counted) {
        logging::Line("Verification error:", counted.error());
        web::Error(w, "Database error", 500);
        return;
    }
    if (owned == 0) {
        web::Error(w, "Unauthorized removal", 403);
        return;
    }
    if (auto deleted = models::DB->Exec(kDeleteAppointment, {ids->user, ids->address}); !deleted) {
        logging::Line("Remove assignment error:", deleted.error());
        web::Error(w, "Failed to remove assignment", 500);
        return;
    }
    web::Redirect(w, r, "/addresses?success=removed", 303);
}

}  // namespace handlers
