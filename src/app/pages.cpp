/*
 * Builds template data for the root page and the schedule page and hands it to utils::Render. The
 * schedule page goes through createTemplateData, which derives the navigation flags from the role,
 * while the root page sets its few entries directly.
 */
#include "app/pages.h"

#include "utils/render.h"

namespace app {

NavFlags getNavFlags(std::int64_t role) {
    // Role 2 gets neither flag, and nor does 0, which schedualHandler uses when the request has no
    // role.
    return {role == 1, role == 3};
}

tmpl::Map createTemplateData(std::string_view title, std::string_view activeSection, std::int64_t role,
                             bool isAuthenticated, const std::optional<tmpl::Map>& additionalData) {
    const NavFlags nav = getNavFlags(role);
    tmpl::Map data;
    data.set("Title", title);
    data.set("IsAuthenticated", isAuthenticated);
    data.set("Role", role);
    data.set("ShowAdminNav", nav.ShowAdminNav);
    data.set("ShowVolunteerNav", nav.ShowVolunteerNav);
    data.set("ActiveSection", activeSection);
    if (additionalData) {
        for (std::size_t i = 0; i < additionalData->size(); ++i) {
            // Copied last, so that a caller's entry can take the place of a standard one such as
            // Title.
            data.set(additionalData->key_at(i), additionalData->value_at(i));
        }
    }
    return data;
}

void HomeHandler(web::ResponseWriter& w, web::Request&) {
    tmpl::Map data;
    data.set("Title", "Admin Dashboard");
    data.set("IsAuthenticated", false);
    data.set("ActiveSection", "dashboard");
    utils::Render(w, "dashboard/dashboard.html", data);
}

void schedualHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t role = r.int_value("user_role").value_or(0);
    utils::Render(w, "Schedual/schedual.html", createTemplateData("My Schedule", "schedual", role, true, {}));
}

}  // namespace app
