#pragma once

// Finding doors: addresses filtered by street, quadrant, assignment, validation and a drawn area, paged by
// key so that any depth costs one index range, and the bulk assignment of what the filter finds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pg/params.h"
#include "pg/pool.h"

namespace models {

// One bulk assignment covers at most this many doors, so its transaction and its locks stay short; the count
// of the doors page goes one past it.
inline constexpr std::int64_t kMaxBulkDoors = 2000;

// An area drawn on the map; an empty text is anywhere.
struct DoorArea {
    std::string text;     // "lat lng,lat lng,..." written anew from the numbers read
    std::string polygon;  // the same corners as PostgreSQL's polygon literal, "((lng,lat),...)"
    double south = 0, north = 0, west = 0, east = 0;  // the box round it, which an index can find
};

struct DoorFilter {
    std::string street;     // a prefix of the street name, any case
    std::string quadrant;   // as stored, or in any case for a lower-case row
    std::string assigned;   // "yes", "no" or "" for either
    std::string validated;  // "yes", "no" or "" for either
    DoorArea area;
    // The visits of the admin's volunteers (visit table): "not_home", "come_back" or "refused" at the last
    // visit, "never" visited, or "" for any; notVisitedToday leaves out doors knocked on today.
    std::string visit;
    bool notVisitedToday = false;
    std::int64_t visitsOf = 0;  // the admin whose volunteers' visits count

    // The condition on address_database a, its values appended to params.
    std::string Where(pg::Params& params) const;
};

struct DoorRow {
    std::int64_t id = 0;
    std::string address;
    std::string quadrant;
    std::string house_number;
    std::optional<std::string> house_alpha;
    bool validated = false;
    double latitude = 0;
    double longitude = 0;
    bool assigned = false;
};

// A volunteer the doors can be given to.
struct DoorVolunteer {
    std::int64_t UserID = 0;
    std::string FirstName;
    std::string LastName;
};

// What the doors page shows: one page of the filtered doors in address order and what the forms offer.
struct DoorsPage {
    std::vector<DoorRow> Doors;
    bool HasNext = false;                   // a later page exists
    bool HasPrev = false;                   // an earlier page exists
    std::int64_t Total = 0;                 // the doors the filter finds, counted up to kMaxBulkDoors + 1
    std::vector<std::string> Quadrants;     // every quadrant there is, in order
    std::vector<DoorVolunteer> Volunteers;  // the admin's active volunteers by name
};

// The page of doors after the id `after`, or else before the id `before`, or else the first; 0 is unset.
pg::Result<DoorsPage> LoadDoorsPage(pg::Pool& pool, const DoorFilter& filter, std::int64_t after,
                                    std::int64_t before, std::int64_t admin);

// A door the filter finds, for a bulk assignment.
struct FoundDoor {
    std::int64_t ID = 0;
    std::string Address;
};

// The doors the filter finds in address order, at most kMaxBulkDoors + 1 of them.
pg::Result<std::vector<FoundDoor>> FindDoorsToAssign(pg::Pool& pool, const DoorFilter& filter);

// Why one door of a bulk assignment was left out.
enum class DoorSkip {
    None,        // assigned
    NoTimeLeft,  // no start time is left before midnight
    Taken,       // an appointment already holds the door
    Booked,      // the volunteer already has an appointment at the door's time
    // The revisit option's own: knocked on today, or the time falls in the part of the day of the last
    // not-home knock.
    VisitedToday,
    SameTimeOfDay,
};

// One door of a bulk assignment: its start time and, when it was left out, why.
struct BulkDoor {
    std::string Address;
    std::string Time;  // HH:MM; empty when no time was left
    DoorSkip Skip = DoorSkip::None;
    std::string LastNotHome = {};  // with SameTimeOfDay: the day and time of the last not-home knock
    std::int64_t ID = 0;           // the address
};

enum class BulkRefusal {
    NotLinked,  // the volunteer is not actively linked to the admin
};

// Assigns each door in turn to the volunteer, for the admin, on date: the first at `start` minutes after
// midnight and each assigned one `step` minutes after the last; a taken door or a booked time is reported and
// skipped. One transaction holds the locks of every door and of the volunteer throughout. The doors in the
// order given. With `revisit`, a door whose appointments are all of earlier days and knocked at by their
// volunteers is not taken: they give way to the new one (models/visits.h); a door one of the admin's
// volunteers knocked on today, or whose time falls in the part of the day of its last not-home knock, is
// skipped. `record`, when given, runs last in that transaction with what was done.
using RecordBulk = std::function<pg::Result<void>(pg::Tx&, const std::vector<BulkDoor>&)>;
pg::TxResult<std::vector<BulkDoor>, BulkRefusal> AssignDoors(
    pg::Pool& pool, std::int64_t admin, std::int64_t volunteer, const std::string& date, int start, int step,
    const std::vector<FoundDoor>& doors, bool revisit = false, const RecordBulk& record = {});

}  // namespace models
