// Do not knock: the admin's list of doors not to knock on, with the volunteers' requests to confirm, and the
// forms that mark, confirm and lift (the statements are in models/visits.h).

#include <cstdint>
#include <string>
#include <variant>

#include "base/numbers.h"
#include "base/utf8.h"
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/visits.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

// Compared with the string's size, so a reason of exactly 500 bytes passes, while 300 characters
// of two bytes each are refused.
constexpr std::size_t kReasonLimit = 500;  // bytes

// The query has three outcomes: an error, no list at all, or a list that may be empty. Only the
// error stops the page; the other two render the same template.
void showList(web::ResponseWriter& w, web::Request& r) {
    auto doors = models::ListDoNotKnock(*models::DB, GetCurrentUserID(w, r));
    if (!doors) {
        logging::Line("Do-not-knock list error:", doors.error());
        web::Error(w, "Database error", 500);
        return;
    }
    std::vector<tmpl::Value> rows;
    if (*doors) {
        for (const models::DoNotKnockDoor& d : **doors) {
            tmpl::Map row;
            row.set("AddressID", d.AddressID);
            row.set("Address", d.Address);
            row.set("Reason", d.Reason);
            row.set("Confirmed", d.Confirmed);
            row.set("RequestedBy", d.RequestedBy);
            rows.push_back(std::move(row));
        }
    }
    tmpl::Map data = AdminPageData(r, "Do not knock", "address");
    // Tells a list that is not offered from one that is offered but has no doors, since Doors is
    // empty in both cases.
    data.set("Offered", doors->has_value());
    data.set("Doors", tmpl::Value::list(std::move(rows)));
    utils::Render(w, "visits/do_not_knock.html", data);
}

void changeList(web::ResponseWriter& w, web::Request& r) {
    if (!r.parse_form()) {
        web::Error(w, "Invalid form", 400);
        return;
    }
    const web::Values& form = r.form();
    const auto address = base::ParseInt(form.get("address_id"), {.plus = false});
    if (!address) {
        web::Error(w, "Invalid address_id", 400);
        return;
    }
    const std::int64_t admin = GetCurrentUserID(w, r);
    const std::string action(form.get("action"));
    // An unknown action returns below, so by the time this is tested one of the three model calls
    // has set it.
    pg::TxResult<void, models::DoNotKnockRefusal> done;
    if (action == "mark") {
        const std::string reason(form.get("reason"));
        // The reason is read and checked for a mark only; confirm and lift ignore whatever the
        // form sends in that field.
        if (base::IsBlank(reason) || reason.size() > kReasonLimit || !base::IsStorableText(reason)) {
            web::Error(w, "Invalid reason: a short text is needed", 400);
            return;
        }
        done = models::MarkDoNotKnock(*models::DB, admin, *address, reason);
    } else if (action == "confirm") {
        done = models::ConfirmDoNotKnock(*models::DB, admin, *address);
    } else if (action == "lift") {
        done = models::LiftDoNotKnock(*models::DB, admin, *address);
    } else {
        web::Error(w, "Invalid action: one of mark, confirm, lift", 400);
        return;
    }
    if (!done) {
        // The error holds either a refusal or a database error. A refusal is the admin's to read
        // and is not logged; both kinds answer 404 and differ only in the text. The return here is
        // what lets the std::get below take the other alternative.
        if (const auto* refusal = std::get_if<models::DoNotKnockRefusal>(&done.error())) {
            web::Error(w,
                       *refusal == models::DoNotKnockRefusal::Missing ? "Address not found"
                                                                      : "Do-not-knock is not offered here",
                       404);
            return;
        }
        logging::Line("Do-not-knock error:", std::get<pg::Error>(done.error()));
        web::Error(w, "Database error", 500);
        return;
    }
    // With 303 the browser fetches the list by GET, so reloading that page does not post the
    // change again.
    web::Redirect(w, r, "/do_not_knock", 303);
}

}  // namespace

// Any method other than POST gets the list, which changes nothing.
void DoNotKnockHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method == "POST") {
        changeList(w, r);
    } else {
        showList(w, r);
    }
}

}  // namespace handlers
