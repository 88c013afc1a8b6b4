/*
 * Serves the volunteer dashboard: a GET page with the posts of the admins linked to the signed-in
 * volunteer, and a summary of that volunteer's appointments and poll responses. The handler
 * resolves the user id first, since both the post query and the statistics are keyed by it, then
 * fills one template map and renders it. A failed post query ends the request, while failed
 * statistics are only logged and the page is still shown.
 */
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handlers/handlers.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/records.h"
#include "models/token.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

// Names and values are matched by position, so a field added or moved in one list must be added or
// moved in the other. The record type is static: built on the first call and shared by later ones.
tmpl::Value statisticsValue(const VolunteerStatistics& s) {
    static const tmpl::RecordTypePtr type = tmpl::RecordType::make(
        "handlers.VolunteerStatistics",
        {"AppointmentsToday", "AppointmentsThisWeek", "TotalAppointments", "PollsCompleted", "PollsRemaining",
         "LawnSignsRequested", "BannerSignsRequested", "PollCompletionPercent"});
    return tmpl::Value::record(
        type, {s.AppointmentsToday, s.AppointmentsThisWeek, s.TotalAppointments, s.PollsCompleted,
               s.PollsRemaining, s.LawnSignsRequested, s.BannerSignsRequested, s.PollCompletionPercent});
}

// A tm counts years from 1900 and months from 0, so tm_year 124, tm_mon 4, tm_mday 1 gives
// 2024-05-01, the form the date queries compare with.
std::string localDate(const std::tm& t) {
    return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

}  // namespace

// Runs its queries one by one and returns the first error, so a caller gets the full set of
// numbers or none.
base::Result<VolunteerStatistics, pg::Error> getVolunteerStatistics(std::int64_t userID) {
    // One reading of the clock gives both today and its week, so the two agree even at midnight.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string today = localDate(local);
    const int weekday = local.tm_wday == 0 ? 7 : local.tm_wday;  // Monday 1 .. Sunday 7
    // Goes back to Monday on a copy. On Wednesday 1 May 2024 the day becomes 1 + 1 - 3 = -1, which
    // mktime normalizes to 29 April; a Sunday goes back six days.
    std::tm monday = local;
    monday.tm_mday += 1 - weekday;
    // With -1 mktime works out daylight saving for Monday itself; today's flag could shift the
    // time by an hour and, near midnight, the date.
    monday.tm_isdst = -1;
    std::mktime(&monday);
    const std::string weekStart = localDate(monday);

    VolunteerStatistics s;
    if (auto r =
            models::DB
                ->QueryRow(
                    "SELECT COUNT(*) FROM appointment WHERE user_id = $1 AND DATE(appointment_date) = $2",
                    {userID, today})
                .Scan(s.AppointmentsToday);
        !r) {
        return pg::Fail(r.error());
    }
    // The range ends today, so appointments later in the week are not counted.
    if (auto r = models::DB
                     ->QueryRow(
                         "SELECT COUNT(*) FROM appointment WHERE user_id = $1 AND DATE(appointment_date) >= "
                         "$2 AND DATE(appointment_date) <= $3",
                         {userID, weekStart, today})
                     .Scan(s.AppointmentsThisWeek);
        !r) {
        return pg::Fail(r.error());
    }
    if (auto r = models::DB->QueryRow("SELECT COUNT(*) FROM appointment WHERE user_id = $1", {userID})
                     .Scan(s.TotalAppointments);
        !r) {
        return pg::Fail(r.error());
    }
    // Counts responses, not polls: a poll row with three responses adds three.
    if (auto r =
            models::DB
                ->QueryRow("SELECT COUNT(DISTINCT pr.poll_response_id) FROM poll p JOIN poll_response pr ON "
                           "p.poll_id = pr.poll_id WHERE p.user_id = $1",
                           {userID})
                .Scan(s.PollsCompleted);
        !r) {
        return pg::Fail(r.error());
    }
    // 20 appointments and 5 responses leave 15 remaining and 25 percent; without appointments the
    // percent is 0, which avoids a division by zero.
    s.PollsRemaining = s.TotalAppointments - s.PollsCompleted;
    s.PollCompletionPercent = s.TotalAppointments > 0 ? s.PollsCompleted * 100 / s.TotalAppointments : 0;
    // SUM over no rows is NULL; COALESCE makes it 0 for a user without responses.
    if (auto r =
            models::DB
                ->QueryRow("SELECT COALESCE(SUM(pr.question3_lawn_signs), 0), "
                           "COALESCE(SUM(pr.question4_banner_signs), 0) FROM poll p JOIN poll_response pr ON "
                           "p.poll_id = pr.poll_id WHERE p.user_id = $1",
                           {userID})
                .Scan(s.LawnSignsRequested, s.BannerSignsRequested);
        !r) {
        return pg::Fail(r.error());
    }
    return s;
}

void VolunteerPostsHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "GET") {
        web::Error(w, "Method not allowed", 405);
        return;
    }
    const std::int64_t role = r.int_value("user_role").value_or(0);
    const std::int64_t userID = models::GetCurrentUserID(w, r);
    const std::string userName = models::GetCurrentUserName(r).value_or("");

    auto fetched = fetchPosts(
        w,
        "SELECT p.post_id, p.author_id, u.first_name || ' ' || u.last_name AS author_name, p.content, "
        "COALESCE(p.image_url, '') as image_url, p.created_at FROM post p JOIN users u ON p.author_id = "
        "u.user_id "
        "JOIN admin_volunteers x ON u.user_id = x.admin_id WHERE x.volunteer_id = $1 ORDER BY p.created_at "
        "DESC",
        userID);
    if (!fetched) {
        return;
    }
    std::vector<models::Post>& posts = *fetched;
    for (models::Post& post : posts) {
        if (!post.ImageURL.empty()) {
            // The clock's reading makes each listing's image address new, so a replaced image is not cached.
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            post.ImageURL += fmt::format("?t={}", nanos.count());
        }
    }

    VolunteerStatistics statistics;
    if (auto computed = getVolunteerStatistics(userID)) {
        statistics = *computed;
    } else {
        logging::Stdout(fmt::format("Failed to fetch statistics: {}\n", computed.error()));
    }
    logging::Stdout(fmt::format("Volunteer viewing {} posts\n", posts.size()));

    const NavFlags nav = getNavFlags(role);
    tmpl::Map data;
    data.set("Title", "Volunteer Dashboard");
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", nav.ShowAdminNav);
    data.set("ShowVolunteerNav", nav.ShowVolunteerNav);
    data.set("UserName", userName);
    data.set("Posts", tmpl::Value::list_of(posts, [](const models::Post& p) { return p.to_value(); }));
    data.set("Statistics", statisticsValue(statistics));
    data.set("ActiveSection", "dashboard");
    data.set("IsVolunteer", true);
    utils::Render(w, "dashboard/volunteer_dashboard.html", data);
}

}  // namespace handlers
