/*
 * Builds the admin's picture of today from three statements over the visits: by hour, by volunteer
 * and by turf. LoadToday runs all three, returns the first error in that order if there is one,
 * and then copies the rows into its lists. The day's totals have no statement of their own; they
 * are added up while the hours are read.
 */
#include "models/today.h"

#include <utility>

namespace models {

namespace {

// An hour without a visit gives no row, so a caller that wants a full day has to fill the gaps.
// count(v.submission_id) passes over visits where that column is NULL.
constexpr const char* kTodayHours =
    "SELECT extract(hour FROM v.visited_at)::bigint, count(*), count(*) FILTER (WHERE v.outcome IN ('spoke', "
    "'refused', 'come_back')), count(v.submission_id) FROM visit v WHERE v.user_id IN (SELECT volunteer_id "
    "FROM "
    "admin_volunteers WHERE admin_id = $1) AND v.visited_at >= current_date GROUP BY 1 ORDER BY 1";

// Each group has at least one visit, so max() has a time to give and LastVisit can be a plain
// string.
constexpr const char* kTodayVolunteers =
    "SELECT u.first_name || ' ' || u.last_name, count(*), count(*) FILTER (WHERE v.outcome IN ('spoke', "
    "'refused', 'come_back')), to_char(max(v.visited_at), 'HH24:MI') FROM visit v JOIN users u ON u.user_id "
    "= "
    "v.user_id WHERE v.user_id IN (SELECT volunteer_id FROM admin_volunteers WHERE admin_id = $1) AND "
    "v.visited_at >= current_date GROUP BY u.user_id ORDER BY 2 DESC, 1";

// Today's visits by the holders of the turf's appointments at their doors.
constexpr const char* kTodayTurfs =
    "SELECT t.name, count(*), count(*) FILTER (WHERE v.outcome IN ('spoke', 'refused', 'come_back')) FROM "
    "turf t "
    "JOIN turf_appointment ta ON ta.turf_id = t.turf_id JOIN appointment ap ON ap.sched_id = ta.sched_id "
    "JOIN "
    "visit v ON v.address_id = ap.address_id AND v.user_id = ap.user_id AND v.visited_at >= current_date "
    "WHERE "
    "t.admin_id = $1 GROUP BY t.turf_id ORDER BY 2 DESC, 1";

}  // namespace

pg::Result<TodayFigures> LoadToday(pg::Pool& pool, std::int64_t admin) {
    auto hours = pool.Query(kTodayHours, {admin});
    auto volunteers = pool.Query(kTodayVolunteers, {admin});
    auto turfs = pool.Query(kTodayTurfs, {admin});
    for (pg::Error* err : {hours ? nullptr : &hours.error(), volunteers ? nullptr : &volunteers.error(),
                           turfs ? nullptr : &turfs.error()}) {
        if (err) {
            return pg::Fail(std::move(*err));
        }
    }
    TodayFigures today;
    for (auto row : *hours) {
        HourFigure& h = today.Hours.emplace_back();
        std::int64_t submissions = 0;
        if (auto read = row.Scan(h.Hour, h.Visited, h.Answered, submissions); !read) {
            return pg::Fail(read.error());
        }
        // Each visit falls in exactly one hour, so the sums count it once: 4 visits at 9 and 6 at
        // 10 make 10.
        today.Visited += h.Visited;
        today.Answered += h.Answered;
        today.Submissions += submissions;
    }
    for (auto row : *volunteers) {
        VolunteerFigure& v = today.Volunteers.emplace_back();
        if (auto read = row.Scan(v.Name, v.Visited, v.Answered, v.LastVisit); !read) {
            return pg::Fail(read.error());
        }
    }
    // These rows need not add up to the totals: a visit that matches no turf appointment is in
    // none of them, and one that matches appointments of two turfs is in both.
    for (auto row : *turfs) {
        TurfFigure& t = today.Turfs.emplace_back();
        if (auto read = row.Scan(t.Name, t.Visited, t.Answered); !read) {
            return pg::Fail(read.error());
        }
    }
    return today;
}

}  // namespace models
