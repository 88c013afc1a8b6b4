/*
 * Answers the volunteer's dashboard: the posts listed for the signed-in user and that user's
 * appointment and poll figures. Both are read over one held connection, which is given back before
 * the template runs. The posts are essential and their failure ends the request, while failed
 * statistics are only logged.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handlers/handlers.h"
#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/polls.h"
#include "models/posts.h"
#include "models/record_fields.h"
#include "models/records.h"
#include "pg/pool.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {
namespace {

tmpl::Value statisticsValue(const models::VolunteerStatistics& s) {
    using S = models::VolunteerStatistics;
    using models::Field;
    // Built on the first call and reused afterwards; C++ makes that initialization safe between
    // threads. Each entry ties a member to the name it is given in the template value, so a new
    // figure needs an entry here to reach the page.
    static const models::RecordFields fields(
        "handlers.VolunteerStatistics", Field{"AppointmentsToday", &S::AppointmentsToday},
        Field{"AppointmentsThisWeek", &S::AppointmentsThisWeek},
        Field{"TotalAppointments", &S::TotalAppointments}, Field{"PollsCompleted", &S::PollsCompleted},
        Field{"PollsRemaining", &S::PollsRemaining}, Field{"LawnSignsRequested", &S::LawnSignsRequested},
        Field{"BannerSignsRequested", &S::BannerSignsRequested},
        Field{"PollCompletionPercent", &S::PollCompletionPercent});
    return fields.ValueOf(s);
}

}  // namespace

void VolunteerPostsHandler(web::ResponseWriter& w, web::Request& r) {
    if (r.method != "GET") {
        web::Error(w, "Method not allowed", 405);
        return;
    }
    // The page's statements run on one connection, given back before the page is rendered.
    pg::Pool::Hold held(*models::DB);
    const std::int64_t role = r.int_value("user_role").value_or(0);
    const std::int64_t userID = GetCurrentUserID(w, r);
    const std::string userName = GetCurrentUserName(r).value_or("");

    // fetchPosts is given the writer, so on failure the handler returns without a reply of its
    // own.
    auto fetched = fetchPosts(w, models::ListVolunteerPosts(*models::DB, userID));
    if (!fetched) {
        return;
    }
    std::vector<models::Post>& posts = *fetched;
    for (models::Post& post : posts) {
        // An empty address stays empty: with the suffix it would become "?t=...", which no longer
        // reads as "no image".
        if (!post.ImageURL.empty()) {
            // The clock's reading makes each listing's image address new, so a replaced image is not cached.
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            post.ImageURL += fmt::format("?t={}", nanos.count());
        }
    }

    // When the figures cannot be computed, this default-constructed value is shown instead and the
    // dashboard still loads.
    models::VolunteerStatistics statistics;
    if (auto computed = models::getVolunteerStatistics(*models::DB, userID)) {
        statistics = *computed;
    } else {
        logging::Stdout(fmt::format("Failed to fetch statistics: {}\n", computed.error()));
    }
    // Both reads are finished, and the code below works only on the copies in posts and
    // statistics.
    held.End();
    logging::Stdout(fmt::format("Volunteer viewing {} posts\n", posts.size()));

    tmpl::Map data = PostsPageData("Volunteer Dashboard", "dashboard", role, userName);
    data.set("Posts", tmpl::Value::list_of(posts, [](const models::Post& p) { return p.to_value(); }));
    data.set("Statistics", statisticsValue(statistics));
    data.set("IsVolunteer", true);
    utils::Render(w, "dashboard/volunteer_dashboard.html", data);
}

}  // namespace handlers
