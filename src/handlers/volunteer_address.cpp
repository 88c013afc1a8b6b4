/*
 * Answers the appointments page of the signed-in volunteer. One database round trip brings the
 * appointment rows and, when CurrentUserNameStatement gives a statement, the user's name. Each row
 * then gets its poll button's text and style, and the rows go to the template as "Appointments". A
 * failed listing ends the request with a 500 before anything is rendered.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "models/db.h"
#include "models/people.h"
#include "models/polls.h"
#include "pg/pool.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

void VolunteerAppointmentHandler(web::ResponseWriter& w, web::Request& r) {
    // The page's statements run on one connection, given back before the page is rendered.
    pg::Pool::Hold held(*models::DB);
    const std::int64_t userID = GetCurrentUserID(w, r);
    // The name and the list do not depend on each other: one round trip carries both.
    const std::optional<pg::Statement> nameLookup = CurrentUserNameStatement(r);
    auto listed = models::ListAppointments(*models::DB, userID, nameLookup);
    if (!listed) {
        web::Error(w, listed.error().message, 500);
        return;
    }
    held.End();
    // Without a name result, or when it cannot be read, the page still renders, with an empty
    // name.
    const std::string userName =
        listed->alongside ? models::UserName(std::move(*listed->alongside)).value_or("") : std::string();
    std::vector<models::AppointmentWithAddress>& appointments = listed->rows;
    // Rows are taken by reference, so the button texts are in place when to_value reads them
    // below.
    for (models::AppointmentWithAddress& a : appointments) {
        if (a.HasPollResponse) {
            a.PollButtonText = "Poll Taken";
            a.PollButtonClass = "px-3 py-1 bg-green-600 text-white text-sm rounded cursor-not-allowed";
        } else {
            a.PollButtonText = "Ask Poll";
            a.PollButtonClass = "px-3 py-1 bg-blue-600 text-white text-sm hover:bg-blue-700 rounded";
        }
    }

    // A request without user_role counts as role 0.
    const std::int64_t role = r.int_value("user_role").value_or(0);
    tmpl::Map data = MemberPageData("My Profile", "address", role, userName);
    data.set("Appointments", tmpl::Value::list_of(appointments, [](const auto& a) { return a.to_value(); }));
    utils::Render(w, "/appointment.html", data);
}

}  // namespace handlers
