#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/people.h"
#include "tmpl/value.h"
#include "utils/render.h"

namespace handlers {
namespace {

// One figure of the dashboard, or 0 with a log line when it cannot be read, so one missing table never takes
// the page down.
template <typename T>
T figureOrZero(const pg::Result<T>& figure, std::string_view label) {
    if (!figure) {
        logging::Line(label, figure.error());
        return T{};
    }
    return *figure;
}

}  // namespace

void AdminDashboardHandler(web::ResponseWriter& w, web::Request& r) {
    const std::int64_t currentAdminID = GetCurrentUserID(w, r);
    const std::string username = GetCurrentUserName(r).value_or("");
    const std::int64_t role = r.int_value("user_role").value_or(0);

    // Campaign-wide totals that a moment's lag on the standby leaves a few answers behind; no write on this
    // page is read back.
    const auto volunteerCount = figureOrZero(models::CountActiveVolunteers(*models::ReadDB, currentAdminID),
                                             "Volunteer query error:");
    const auto totalDonations =
        figureOrZero(models::TotalDonations(*models::ReadDB), "Donation query error:");
    const auto validatedCount =
        figureOrZero(models::CountValidatedAddresses(*models::ReadDB), "Validated addresses query error:");
    const auto housesLeftPercent =
        figureOrZero(models::HousesLeftPercent(*models::ReadDB), "Houses left query error:");

    tmpl::Map data = AdminPageData("Admin Dashboard", "dashboard", username, tmpl::Value(role));
    data.set("VolunteerCount", volunteerCount);
    data.set("TotalDonations", totalDonations);
    data.set("ValidatedCount", validatedCount);
    data.set("HousesLeftPercent", housesLeftPercent);
    utils::Render(w, "dashboard/dashboard.html", data);
}

}  // namespace handlers
