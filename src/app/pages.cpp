/*
 * Renders the root page and the schedule page. The schedule's role comes from the request, where
 * the session check left it, and goes through createTemplateData into the template.
 */
#include "app/pages.h"

#include "handlers/page_data.h"
#include "utils/render.h"

namespace app {

tmpl::Map createTemplateData(std::string_view title, std::string_view activeSection, std::int64_t role,
                             bool isAuthenticated, const std::optional<tmpl::Map>& additionalData) {
    tmpl::Map data = handlers::SchedulePageData(title, activeSection, role, isAuthenticated);
    if (additionalData) {
        for (std::size_t i = 0; i < additionalData->size(); ++i) {
            // Set after the standard entries, so an extra entry of the same key wins.
            data.set(additionalData->key_at(i), additionalData->value_at(i));
        }
    }
    return data;
}

void HomeHandler(web::ResponseWriter& w, web::Request&) {
    utils::Render(w, "dashboard/dashboard.html", handlers::SignedOutPageData("Admin Dashboard", "dashboard"));
}

void schedualHandler(web::ResponseWriter& w, web::Request& r) {
    // A request without a role renders as role 0.
    const std::int64_t role = r.int_value("user_role").value_or(0);
    utils::Render(w, "Schedual/schedual.html", createTemplateData("My Schedule", "schedual", role, true, {}));
}

}  // namespace app
