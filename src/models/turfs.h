#pragma once

// Turfs: an admin's named area with its filters, handed out whole as one walk list to a volunteer or to a
// team lead's team. Each appointment a turf makes is kept with it (table turf_appointment), so the turf's
// progress and its withdrawal find them. The tables are optional: TurfsOffered says whether they are there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/doors.h"
#include "pg/pool.h"

namespace models {

// Whether this database keeps turfs (and the visits their progress counts).
pg::Result<bool> TurfsOffered(pg::Pool& pool);

// What a turf is made of: its name and the filter that finds its doors.
struct TurfInput {
    std::string name;
    std::string street;
    std::string quadrant;
    std::string area;  // "lat lng,lat lng,..." as models::DoorArea writes it
};

// The doors a turf's appointments reached: each counted once, by the latest visit since the appointment was
// made. Answered: someone came to the door (spoke, refused or asked to come back later).
struct TurfProgress {
    std::int64_t Assigned = 0;  // appointments the turf holds
    std::int64_t Visited = 0;
    std::int64_t Answered = 0;
    std::int64_t NotHome = 0;
    std::int64_t Left = 0;  // no visit yet
};

struct Turf {
    std::int64_t ID = 0;
    TurfInput input;
    TurfProgress progress;
    std::string holders;  // the names of the volunteers holding its doors, comma-separated
};

// The admin's turfs in the order they were made.
pg::Result<std::vector<Turf>> ListTurfs(pg::Pool& pool, std::int64_t admin);
// One of the admin's turfs; none when it is another admin's or does not exist.
pg::Result<std::optional<Turf>> FindTurf(pg::Pool& pool, std::int64_t admin, std::int64_t turf);

pg::Result<std::int64_t> InsertTurf(pg::Pool& pool, std::int64_t admin, const TurfInput& input);
// Whether one of the admin's turfs was changed.
pg::Result<bool> UpdateTurf(pg::Pool& pool, std::int64_t admin, std::int64_t turf, const TurfInput& input);

// Withdraws the turf's appointments that have no visit yet, in one statement; the appointments withdrawn, or
// none when the turf is not the admin's.
pg::Result<std::optional<std::int64_t>> WithdrawTurf(pg::Pool& pool, std::int64_t admin, std::int64_t turf);
// Withdraws the turf's appointments without a visit and removes the turf, in one transaction; whether it was
// the admin's.
pg::Result<bool> DeleteTurf(pg::Pool& pool, std::int64_t admin, std::int64_t turf);

// A door of a turf, with where it is, for the walking order.
struct TurfDoor {
    std::int64_t ID = 0;
    std::string Address;
    double Latitude = 0;
    double Longitude = 0;
};

// The doors the filter finds, at most kMaxBulkDoors + 1 of them, in address order.
pg::Result<std::vector<TurfDoor>> FindTurfDoors(pg::Pool& pool, const DoorFilter& filter);
// The number of doors the filter finds, counted up to kMaxBulkDoors + 1.
pg::Result<std::int64_t> CountTurfDoors(pg::Pool& pool, const DoorFilter& filter);

// The doors in walking order: from the north-westernmost, each next one the nearest not yet walked to.
std::vector<TurfDoor> WalkingOrder(std::vector<TurfDoor> doors);

// The admin's active team lead (role 2) and the members of their team who are the admin's active
// volunteers, in id order; none when the lead is not the admin's team lead.
pg::Result<std::optional<std::vector<std::int64_t>>> TeamToAssign(pg::Pool& pool, std::int64_t admin,
                                                                  std::int64_t lead);

// A volunteer or team lead the admin can give a turf to: the admin's active volunteers by name.
struct Assignee {
    std::int64_t ID = 0;
    std::string Name;
    bool Lead = false;  // a team lead (role 2), whose team can take a turf
};
pg::Result<std::vector<Assignee>> ListAssignees(pg::Pool& pool, std::int64_t admin);

// One door of a turf's assignment: who got it and when, or why it was left out.
struct TurfPlaced {
    std::string Address;
    std::int64_t Member = 0;  // 0 when it was left out before it was given to anyone
    std::string Time;         // HH:MM; empty when none was left in the window
    DoorSkip Skip = DoorSkip::None;
};

// The window of a turf's assignment: a date and the minutes after midnight it starts and ends.
struct TurfWindow {
    std::string date;
    int start = 0;
    int end = 0;
};

// Gives the turf's doors (in walking order) to the members: the free doors are split into one run of the walk
// per member, in order, and each member's run is spread over the window, one appointment each. A taken door
// or a booked time is reported and skipped. One transaction holds the locks of every door and of every member
// throughout, taken as every assignment takes them; a member who is not the admin's active volunteer refuses
// the whole assignment.
pg::TxResult<std::vector<TurfPlaced>, BulkRefusal> AssignTurf(pg::Pool& pool, std::int64_t admin,
                                                              std::int64_t turf,
                                                              const std::vector<std::int64_t>& members,
                                                              const TurfWindow& window,
                                                              const std::vector<TurfDoor>& walk);

}  // namespace models
