/*
 * Serves the admin's address list and the two forms that give an address to a user or take it
 * back. The list handler reads page and size from the query, loads list, user choices and the
 * admin's name in one call, and turns them into template data. The form handlers share ReadIDs for
 * their input, leave the rules on bookings to the models, and end in a redirect back to the list.
 * In each of them the acting admin's id comes from the session, not from the form.
 */
#include "handlers/admin_addresses.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/numbers.h"
#include "handlers/assignment.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/addresses.h"
#include "models/appointments.h"
#include "models/db.h"
#include "models/people.h"
#include "models/record_fields.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

constexpr std::int64_t kDefaultPageSize = 20;
// A larger size is not cut to this but replaced by the default: pageSize=500 gives 20 rows.
constexpr std::int64_t kMaxPageSize = 100;

// The parsed text when it lies in [low, high], otherwise the fallback (also for an empty or unparsable text).
std::int64_t NumberOr(std::string_view text, std::int64_t fallback, std::int64_t low, std::int64_t high) {
    // The range is tested only after a successful parse, so a failed one is not dereferenced.
    const auto parsed = base::ParseInt(text);
    return parsed && *parsed >= low && *parsed <= high ? *parsed : fallback;
}

// The ids of the appointment a form names.
struct AppointmentIDs {
    // The user who is to visit, from the form; not the admin who sends it.
    std::int64_t user = 0;
    std::int64_t address = 0;
};

// The log label of the list statement that failed.
const char* ListErrorLabel(models::AddressListStep step) {
    // Has no default case, so a compiler can warn when a new step lacks its label; the empty text
    // after it covers a value outside the enum.
    switch (step) {
        case models::AddressListStep::Count:
            return "Count query error:";
        case models::AddressListStep::List:
            return "Query error:";
        case models::AddressListStep::Volunteers:
            return "Failed to fetch users:";
    }
    return "";
}

}  // namespace

tmpl::Value PageNumber::to_value() const {
    // Built on the first call and shared by later ones. The strings are the names under which the
    // value shows its fields, so renaming one also affects the templates that use it.
    static const models::RecordFields fields("handlers.PageNumber",
                                             models::Field{"Number", &PageNumber::Number},
                                             models::Field{"IsCurrent", &PageNumber::IsCurrent});
    return fields.ValueOf(*this);
}

tmpl::Value PaginationInfo::to_value() const {
    using P = PaginationInfo;
    using models::Field;
    // Each name is paired with its member by hand, so a field added to the struct stays invisible
    // to templates until it is listed here.
    static const models::RecordFields fields(
        "handlers.PaginationInfo", Field{"CurrentPage", &P::CurrentPage}, Field{"TotalPages", &P::TotalPages},
        Field{"TotalRecords", &P::TotalRecords}, Field{"PageSize", &P::PageSize},
        Field{"HasPrevious", &P::HasPrevious}, Field{"HasNext", &P::HasNext},
        Field{"StartRecord", &P::StartRecord}, Field{"EndRecord", &P::EndRecord},
        Field{"PreviousPage", &P::PreviousPage}, Field{"NextPage", &P::NextPage},
        Field{"FirstPage", &P::FirstPage}, Field{"LastPage", &P::LastPage},
        Field{"PageNumbers", &P::PageNumbers});
    return fields.ValueOf(*this);
}

// utils::pageRange picks the numbers to show; this adds the mark on the one that equals the
// current page.
std::vector<PageNumber> generatePageNumbers(std::int64_t current, std::int64_t total) {
    std::vector<PageNumber> numbers;
    for (std::int64_t number : utils::pageRange(current, total)) {
        numbers.push_back({number, number == current});
    }
    return numbers;
}

// Bad paging input is no error: it falls back to page 1 and 20 rows. Only a failed load ends in a
// 500, with the cause in the log and not in the answer.
void AddressHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values query = r.query();
    const std::string_view pageText = query.get("page");
    const std::string_view pageSizeText = query.get("pageSize");
    const std::int64_t askedPage = NumberOr(pageText, 1, 1, INT64_MAX);
    const std::int64_t pageSize = NumberOr(pageSizeText, kDefaultPageSize, 1, kMaxPageSize);
    const std::int64_t adminID = r.int_value("user_id").value_or(0);

    // The statement for the admin's name travels with the list query, and its answer comes back in
    // AlsoAnswer.
    std::optional<pg::Statement> nameStatement = CurrentUserNameStatement(r);
    auto list = models::LoadAddressList(*models::DB, askedPage, pageSize, adminID, std::move(nameStatement));
    if (!list) {
        logging::Line(ListErrorLabel(list.error().step), list.error().error);
        web::Error(w, "Database error", 500);
        return;
    }
    // A missing or failed name becomes an empty one, so the page still renders.
    const std::string userName =
        list->AlsoAnswer ? models::UserName(std::move(*list->AlsoAnswer)).value_or("") : std::string();
    // The page the load reports is used from here on, not the one asked for, so links and rows
    // describe the same page.
    const std::int64_t page = list->Page;
    const std::int64_t totalPages = list->TotalPages;
    const std::int64_t totalRecords = list->TotalRecords;
    const std::int64_t offset = list->Offset;
    std::vector<tmpl::Value> addresses;
    addresses.reserve(list->Addresses.size());
    for (models::AddressWithDetails& item : list->Addresses) {
        // The items are moved into template values, so list->Addresses is not to be read after
        // this loop; the same goes for the users below.
        addresses.push_back(std::move(item).to_value());
    }
    std::vector<tmpl::Value> users;
    users.reserve(list->Users.size());
    for (models::UserOption& option : list->Users) {
        users.push_back(std::move(option).to_value());
    }

    PaginationInfo pagination;
    pagination.CurrentPage = page;
    pagination.TotalPages = totalPages;
    pagination.TotalRecords = totalRecords;
    pagination.PageSize = pageSize;
    pagination.HasPrevious = page > 1;
    pagination.HasNext = page < totalPages;
    // With 45 records, an offset of 40 and five rows, the page shows 41 to 45. With no records at
    // all it starts at 0 rather than 1.
    pagination.StartRecord = totalRecords == 0 ? 0 : offset + 1;
    pagination.EndRecord = offset + static_cast<std::int64_t>(addresses.size());
    // Not clamped: page 1 gives 0 here, and the last page gives a next one past the end.
    // HasPrevious and HasNext tell whether the numbers are usable.
    pagination.PreviousPage = page - 1;
    pagination.NextPage = page + 1;
    pagination.FirstPage = 1;
    pagination.LastPage = totalPages;
    pagination.PageNumbers = generatePageNumbers(page, totalPages);

    tmpl::Map data = AdminPageData("Addresses", "address", userName, tmpl::Value("admin"));
    data.set("Addresses", tmpl::Value::list(std::move(addresses)));
    data.set("Users", tmpl::Value::list(std::move(users)));
    data.set("Pagination", pagination.to_value());
    utils::Render(w, "address/address.html", data);
}

namespace {

// Parses the form and reads the two ids: the ids, or the 400 message of the first refusal.
base::Result<AppointmentIDs, std::string_view> ReadIDs(
    web::Request& r, const std::optional<std::string_view>& missingSlotMessage) {
    if (!r.parse_form()) {
        // The messages are views of string literals, which outlive the call, so they can be
        // returned without a copy.
        return base::Fail(std::string_view("Invalid form"));
    }
    const web::Values& form = r.form();
    const std::string_view userText = form.get("user_id");
    const std::string_view addressText = form.get("address_id");
    if (userText.empty() || addressText.empty()) {
        return base::Fail(std::string_view("User ID and Address ID are required"));
    }
    // The message doubles as a switch: the assignment passes one and so requires date and time,
    // the removal passes none and skips the check.
    if (missingSlotMessage && (form.get("appointment_date").empty() || form.get("time").empty())) {
        return base::Fail(*missingSlotMessage);
    }
    // Only the form of the number is checked here; whether such a user or address exists is left
    // to the models.
    const auto user = base::ParseInt(userText);
    if (!user) {
        return base::Fail(std::string_view("Invalid user ID"));
    }
    const auto address = base::ParseInt(addressText);
    if (!address) {
        return base::Fail(std::string_view("Invalid address ID"));
    }
    return AppointmentIDs{*user, *address};
}

// The message of a refused assignment.
std::string_view RefusalMessage(models::AssignRefusal refusal) {
    switch (refusal) {
        case models::AssignRefusal::NotLinked:
            return "Invalid user selection";
        case models::AssignRefusal::AddressTaken:
            return "This address is already assigned to another user";
        case models::AssignRefusal::SlotBooked:
            return "User already has an appointment at this date and time";
    }
    return "";
}

// The log label of a failed statement of an assignment.
const char* AssignErrorLabel(models::AssignStep step) {
    // Names the statement that failed for the log; the client sees a general message instead.
    switch (step) {
        case models::AssignStep::Lock:
            return "Assignment lock error:";
        case models::AssignStep::Link:
            return "User verification error:";
        case models::AssignStep::Address:
            return "Assignment check error:";
        case models::AssignStep::Slot:
            return "Time conflict check error:";
        case models::AssignStep::Insert:
            return "Assignment error:";
    }
    return "";
}

}  // namespace

// Checks run from cheap to costly: method, ids, slot, then the database. Each refusal returns at
// once, so nothing is written before all of them pass.
void AssignAddressHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/addresses", 303);
        return;
    }
    const auto ids = ReadIDs(r, "Appointment date and start time are required");
    if (!ids) {
        web::Error(w, ids.error(), 400);
        return;
    }
    // ReadIDs has parsed the form and found both fields filled, so they can be read directly.
    const std::string date(r.form().get("appointment_date"));
    const std::string time(r.form().get("time"));
    if (const auto refused = CheckSlot(date, time)) {
        web::Error(w, *refused, 400);
        return;
    }
    // This "user_id" is the request value set by the session check; the form field of the same
    // name is the user being assigned.
    const std::int64_t adminID = r.int_value("user_id").value_or(0);

    auto assigned = models::AssignAddress(*models::DB, adminID, ids->user, ids->address, date, time);
    if (!assigned) {
        // The error holds one of two things: a refusal by the rules, answered 400 with its reason,
        // or a failed statement, answered 500 below.
        if (const auto* refusal = std::get_if<models::AssignRefusal>(&assigned.error())) {
            web::Error(w, RefusalMessage(*refusal), 400);
            return;
        }
        const auto& failed = std::get<models::AssignError>(assigned.error());
        logging::Line(AssignErrorLabel(failed.step), failed.error);
        // A failed insert or commit leaves no appointment; the other statements only looked.
        web::Error(w,
                   failed.step == models::AssignStep::Insert ? "Failed to assign address" : "Database error",
                   500);
        return;
    }
    // A 303 makes the browser fetch the list with GET, so reloading it does not send the form
    // again.
    web::Redirect(w, r, "/addresses?success=assigned", 303);
}

// Takes an appointment back, for POST only; other methods are sent to the list and change nothing.
void RemoveAssignedAddressHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/addresses", 303);
        return;
    }
    const auto ids = ReadIDs(r, std::nullopt);
    if (!ids) {
        web::Error(w, ids.error(), 400);
        return;
    }
    const std::int64_t adminID = r.int_value("user_id").value_or(0);
    // Must come before the deletion: DeleteAppointment is given no admin id, so this is the one
    // place where the handler ties the appointment to the admin.
    const auto owned = models::OwnsAppointment(*models::DB, adminID, ids->user, ids->address);
    if (!owned) {
        logging::Line("Verification error:", owned.error());
        web::Error(w, "Database error", 500);
        return;
    }
    // A successful query that says no is a 403, unlike a query that failed, which is a 500 above.
    if (!*owned) {
        web::Error(w, "Unauthorized removal", 403);
        return;
    }
    if (auto deleted = models::DeleteAppointment(*models::DB, ids->user, ids->address); !deleted) {
        logging::Line("Remove assignment error:", deleted.error());
        web::Error(w, "Failed to remove assignment", 500);
        return;
    }
    web::Redirect(w, r, "/addresses?success=removed", 303);
}

}  // namespace handlers
