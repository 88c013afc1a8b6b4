#pragma once

// The day as it happens, for the admin's dashboard: today's visits by the admin's volunteers per hour, per
// volunteer and per turf. "Today" is the database's current_date and hours are its local hours, as the
// visits' own "visited today" is. Answered: someone came to the door (spoke, refused or asked to come back
// later).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pg/pool.h"

namespace models {

struct HourFigure {
    std::int64_t Hour = 0;  // 0 to 23
    std::int64_t Visited = 0;
    std::int64_t Answered = 0;
};

struct VolunteerFigure {
    std::string Name;
    std::int64_t Visited = 0;
    std::int64_t Answered = 0;
    std::string LastVisit;  // HH:MM
};

struct TurfFigure {
    std::string Name;
    std::int64_t Visited = 0;
    std::int64_t Answered = 0;
};

struct TodayFigures {
    std::vector<HourFigure> Hours;  // the hours with a visit, in order
    std::vector<VolunteerFigure> Volunteers;
    std::vector<TurfFigure> Turfs;
    std::int64_t Visited = 0;
    std::int64_t Answered = 0;
    // Visits that came with the phone's submission id today: what the server sees of the outboxes.
    std::int64_t Submissions = 0;
};

pg::Result<TodayFigures> LoadToday(pg::Pool& pool, std::int64_t admin);

}  // namespace models
