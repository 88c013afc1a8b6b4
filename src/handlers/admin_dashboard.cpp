/*
 * Builds the admin dashboard from four figures, each read by its own single-row statement. The
 * handler takes the user's id, name and role from the request, runs the statements one after
 * another and hands everything to the template in one map. A failed read becomes 0 and the page
 * still renders, so a zero shown there means either nothing to count or an error in the log.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"

namespace handlers {
namespace {

// One figure of the dashboard: the single column of the statement's first row, or 0 with a log line when the
// statement or the read fails, so one missing table never takes the page down.
template <typename T>
T dashboardFigure(std::string_view sql, const pg::Params& params, std::string_view label) {
    T figure{};
    if (auto read = models::DB->QueryRow(sql, params).Scan(figure); !read) {
        logging::Line(label, read.error());
        // A fresh zero, so the result does not depend on what a failed Scan left in figure.
        return T{};
    }
    return figure;
}

}  // namespace

void AdminDashboardHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t currentAdminID = models::GetCurrentUserID(w, r);
    const std::string username = models::GetCurrentUserName(r).value_or("");
    const std::int64_t role = r.int_value("user_role").value_or(0);

    // Counts this admin's active links only; the other three figures cover their whole tables.
    const auto volunteerCount = dashboardFigure<std::int64_t>(
        "SELECT COUNT(av.volunteer_id) FROM admin_volunteers av WHERE av.admin_id = $1 AND av.is_active = "
        "TRUE;",
        {currentAdminID}, "Volunteer query error:");
    // SUM over no rows is NULL, so COALESCE gives an empty table the figure 0.
    const auto totalDonations = dashboardFigure<double>(
        "SELECT COALESCE(SUM(amount_donated), 0) FROM poll_responce;", {}, "Donation query error:");
    const auto validatedCount =
        dashboardFigure<std::int64_t>("SELECT COUNT(*) FROM address_database WHERE visited_validated = TRUE;",
                                      {}, "Validated addresses query error:");
    // The CASE avoids dividing by zero on an empty table, and the numeric casts avoid integer
    // division: 3 unvisited of 8 addresses gives 37.50, not 0.
    const auto housesLeftPercent = dashboardFigure<double>(
        "SELECT CASE WHEN COUNT(*) = 0 THEN 0 ELSE ROUND( (COUNT(*) FILTER (WHERE visited_validated = "
        "FALSE)::numeric / COUNT(*)::numeric) * 100, 2 ) END FROM address_database;",
        {}, "Houses left query error:");

    tmpl::Map data;
    data.set("Title", "Admin Dashboard");
    data.set("IsAuthenticated", true);
    data.set("VolunteerCount", volunteerCount);
    data.set("TotalDonations", totalDonations);
    data.set("ValidatedCount", validatedCount);
    data.set("HousesLeftPercent", housesLeftPercent);
    data.set("ShowAdminNav", true);
    data.set("UserName", username);
    data.set("Role", role);
    data.set("ActiveSection", "dashboard");
    utils::Render(w, "dashboard/dashboard.html", data);
}

}  // namespace handlers
