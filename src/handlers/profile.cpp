/*
 * Shows the signed-in user's own profile and stores changes to it. Both handlers take the user id
 * from the session and not from the form, so a request reaches only its own user's row. A stored
 * change ends in a redirect to the page, which reads the row again.
 */
#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/people.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

void ProfileHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t userID = GetCurrentUserID(w, r);
    // A failed name lookup only empties the name, while a failed profile read below ends the
    // request.
    const std::string userName = GetCurrentUserName(r).value_or("");

    auto user = models::FindProfile(*models::DB, userID);
    if (!user) {
        logging::Line("Profile query error:", user.error());
        web::Error(w, "Could not load profile", 500);
        return;
    }

    // The navigation follows the role in the session token, not the row.
    const std::int64_t role = r.int_value("user_role").value_or(0);
    tmpl::Map data = MemberPageData("My Profile", "profile", role, userName);
    data.set("User", user->to_value());
    utils::Render(w, "profile/profile.html", data);
}

void ProfileUpdateHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "POST") {
        web::Redirect(w, r, "/profile", 303);
        return;
    }
    const std::int64_t userID = GetCurrentUserID(w, r);
    // The fields below come from the parsed form, so this must run first; a body that does not
    // parse ends here with nothing stored.
    if (auto parsed = r.parse_form(); !parsed) {
        logging::Line("Form parse error:", parsed.error());
        web::Error(w, "Invalid form submission", 400);
        return;
    }
    const std::string firstName(r.form().get("first_name"));
    const std::string lastName(r.form().get("last_name"));
    const std::string phone(r.form().get("phone"));
    if (auto updated = models::UpdateProfile(*models::DB, userID, firstName, lastName, phone); !updated) {
        logging::Line("Profile update error:", updated.error());
        web::Error(w, "Could not update profile", 500);
        return;
    }
    // The 303 makes the browser follow with a GET, so reloading the page does not send the form
    // again.
    web::Redirect(w, r, "/profile?success=1", 303);
}

}  // namespace handlers
