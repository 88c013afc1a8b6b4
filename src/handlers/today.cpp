// The day as it happens: today's visits by the admin's volunteers per hour (a chart and a table), per
// volunteer and per turf, on a page of its own and as JSON for the dashboard's panel, which reads it every
// 30 seconds (the statements are in models/today.h).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/page_data.h"
#include "handlers/session_user.h"
#include "handlers/turfs.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/today.h"
#include "models/turfs.h"
#include "tmpl/value.h"
#include "utils/render.h"
#include "web/replies.h"

namespace handlers {

namespace {

// The chart: one bar per hour of the day, 10 units wide, at most kBarHeight high.
constexpr std::int64_t kBarHeight = 90;

// The share of visited doors that were answered, as a whole percentage; "–" before the first visit.
std::string ContactRate(const models::TodayFigures& today) {
    if (today.Visited == 0) {
        return "–";
    }
    return fmt::format("{}%", (today.Answered * 100 + today.Visited / 2) / today.Visited);
}

// Each admin's figures are read again once they are this old: with every dashboard of a campaign polling
// every 30 seconds, the day's aggregates run once in a while rather than once a request.
constexpr std::chrono::seconds kFreshFor{2};

struct Cached {
    std::mutex filling;  // held while the figures are read, so one request reads them and the others wait
    bool filled = false;
    std::chrono::steady_clock::time_point at;
    bool offered = false;
    models::TodayFigures figures;
};

std::mutex cacheMutex;
std::map<std::int64_t, std::unique_ptr<Cached>> cache;  // by admin; guarded by cacheMutex

Cached& CachedFor(std::int64_t admin) {
    const std::lock_guard<std::mutex> lock(cacheMutex);
    std::unique_ptr<Cached>& entry = cache[admin];
    if (!entry) {
        entry = std::make_unique<Cached>();
    }
    return *entry;
}

// Loads the figures, at most kFreshFor old; false once it has answered the error.
bool Load(web::ResponseWriter& w, web::Request& r, models::TodayFigures& today, bool& offered) {
    const std::int64_t admin = GetCurrentUserID(w, r);
    Cached& cached = CachedFor(admin);
    const std::lock_guard<std::mutex> lock(cached.filling);
    const auto now = std::chrono::steady_clock::now();
    if (!cached.filled || now - cached.at >= kFreshFor) {
        auto kept = models::TurfsOffered(*models::DB);
        if (!kept) {
            logging::Line("Today query error:", kept.error());
            web::Error(w, "Database error", 500);
            return false;
        }
        models::TodayFigures figures;
        if (*kept) {
            // Figures of the moment, which a standby a moment behind leaves a visit or two short.
            auto loaded = models::LoadToday(*models::ReadDB, admin);
            if (!loaded) {
                logging::Line("Today query error:", loaded.error());
                web::Error(w, "Database error", 500);
                return false;
            }
            figures = std::move(*loaded);
        }
        cached.filled = true;
        cached.at = now;
        cached.offered = *kept;
        cached.figures = std::move(figures);
    }
    offered = cached.offered;
    today = cached.figures;
    return true;
}

}  // namespace

void TodayHandler(web::ResponseWriter& w, web::Request& r) {
    models::TodayFigures today;
    bool offered = false;
    if (!Load(w, r, today, offered)) {
        return;
    }
    tmpl::Map data = AdminPageData(r, "Today", "dashboard");
    data.set("Offered", offered);
    std::int64_t most = 1;
    for (const models::HourFigure& h : today.Hours) {
        most = std::max(most, h.Visited);
    }
    std::vector<tmpl::Value> hours;
    std::vector<tmpl::Value> bars;
    for (const models::HourFigure& h : today.Hours) {
        tmpl::Map row;
        row.set("Hour", fmt::format("{:02}:00", h.Hour));
        row.set("Visited", h.Visited);
        row.set("Answered", h.Answered);
        hours.emplace_back(row);
        const std::int64_t visited = h.Visited * kBarHeight / most;
        const std::int64_t answered = h.Answered * kBarHeight / most;
        row.set("X", h.Hour * 10 + 1);
        row.set("VisitedY", kBarHeight - visited);
        row.set("VisitedHeight", visited);
        row.set("AnsweredY", kBarHeight - answered);
        row.set("AnsweredHeight", answered);
        bars.emplace_back(std::move(row));
    }
    std::vector<tmpl::Value> volunteers;
    for (const models::VolunteerFigure& v : today.Volunteers) {
        tmpl::Map row;
        row.set("Name", v.Name);
        row.set("Visited", v.Visited);
        row.set("Answered", v.Answered);
        row.set("LastVisit", v.LastVisit);
        volunteers.emplace_back(std::move(row));
    }
    std::vector<tmpl::Value> turfs;
    for (const models::TurfFigure& t : today.Turfs) {
        tmpl::Map row;
        row.set("Name", t.Name);
        row.set("Visited", t.Visited);
        row.set("Answered", t.Answered);
        turfs.emplace_back(std::move(row));
    }
    data.set("Visited", today.Visited);
    data.set("Answered", today.Answered);
    data.set("ContactRate", ContactRate(today));
    data.set("Submissions", today.Submissions);
    data.set("Hours", tmpl::Value::list(std::move(hours)));
    data.set("Bars", tmpl::Value::list(std::move(bars)));
    data.set("Volunteers", tmpl::Value::list(std::move(volunteers)));
    data.set("Turfs", tmpl::Value::list(std::move(turfs)));
    utils::Render(w, "dashboard/today.html", data);
}

void TodayFiguresHandler(web::ResponseWriter& w, web::Request& r) {
    models::TodayFigures today;
    bool offered = false;
    if (!Load(w, r, today, offered)) {
        return;
    }
    nlohmann::json out = {{"offered", offered},
                          {"visited", today.Visited},
                          {"answered", today.Answered},
                          {"contactRate", ContactRate(today)},
                          {"submissions", today.Submissions},
                          {"hours", nlohmann::json::array()},
                          {"volunteers", nlohmann::json::array()},
                          {"turfs", nlohmann::json::array()}};
    for (const models::HourFigure& h : today.Hours) {
        out["hours"].push_back({{"hour", h.Hour}, {"visited", h.Visited}, {"answered", h.Answered}});
    }
    for (const models::VolunteerFigure& v : today.Volunteers) {
        out["volunteers"].push_back(
            {{"name", v.Name}, {"visited", v.Visited}, {"answered", v.Answered}, {"last", v.LastVisit}});
    }
    for (const models::TurfFigure& t : today.Turfs) {
        out["turfs"].push_back({{"name", t.Name}, {"visited", t.Visited}, {"answered", t.Answered}});
    }
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.write(out.dump());
}

}  // namespace handlers
