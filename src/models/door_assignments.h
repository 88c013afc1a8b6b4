#pragma once

// What the doors page assigned, taken back or moved: one door's appointment withdrawn or given to another
// volunteer, and a bulk assignment recorded with its appointments so that it can be withdrawn as a whole.
// Only appointments of the admin's own volunteers are reached; another admin's are missing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/doors.h"
#include "pg/pool.h"

namespace models {

// The appointment that holds a door.
struct DoorHolder {
    std::int64_t VolunteerID = 0;
    std::string Volunteer;  // first and last name
    std::string Date;       // YYYY-MM-DD
    std::string Time;       // HH:MM
    bool Own = false;       // the volunteer is one of the admin's
};

// The first appointment of each of the addresses that has one.
pg::Result<std::map<std::int64_t, DoorHolder>> DoorHolders(pg::Pool& pool, std::int64_t admin,
                                                           const std::vector<std::int64_t>& addresses);

// The admin's active volunteers, (id, first and last name) by name.
pg::Result<std::vector<std::pair<std::int64_t, std::string>>> AdminVolunteerNames(pg::Pool& pool,
                                                                                  std::int64_t admin);
// A user's first and last name.
pg::Result<std::string> VolunteerName(pg::Pool& pool, std::int64_t volunteer);

// A door's appointment held by one of the admin's volunteers.
struct HeldDoor {
    std::int64_t AddressID = 0;
    std::string Address;
    DoorHolder Holder;
    std::int64_t Bulk = 0;  // the bulk assignment that made the appointment, 0 for none
};

enum class DoorRefusal {
    Missing,     // no appointment of the admin's volunteers holds the door (or no such bulk assignment)
    NotLinked,   // the volunteer to take the door is not actively linked to the admin
    SlotBooked,  // that volunteer already has an appointment at the door's date and time
};

// The door's appointment, when one of the admin's volunteers holds it.
pg::Result<std::optional<HeldDoor>> FindHeldDoor(pg::Pool& pool, std::int64_t admin, std::int64_t address);

// Withdraws the door's appointment; gives back what it was.
pg::TxResult<HeldDoor, DoorRefusal> WithdrawDoor(pg::Pool& pool, std::int64_t admin, std::int64_t address);

// Puts the volunteer's appointment at the door back into the admin's bulk assignment it was withdrawn from,
// when that assignment is the volunteer's on the appointment's date.
pg::Result<void> RejoinBulk(pg::Pool& pool, std::int64_t admin, std::int64_t bulk, std::int64_t volunteer,
                            std::int64_t address);

// Gives the door's appointment, at its date and time, to another of the admin's volunteers, with the checks
// and locks of an assignment; gives back what it was. The appointment leaves its bulk assignment.
pg::TxResult<HeldDoor, DoorRefusal> ReassignDoor(pg::Pool& pool, std::int64_t admin, std::int64_t address,
                                                 std::int64_t volunteer);

// A recorded bulk assignment.
struct BulkAssignment {
    std::int64_t ID = 0;
    std::string Volunteer;
    std::string Date;        // YYYY-MM-DD of its appointments
    std::string MadeAt;      // YYYY-MM-DD HH:MM
    std::int64_t Doors = 0;  // its appointments still held
};

// A bulk assignment as the doors page makes it, recorded when the tables are there (Bulk is then its id,
// else 0), in the transaction that makes its appointments; `revisit` as for AssignDoors.
struct BulkOutcome {
    std::vector<BulkDoor> Doors;
    std::int64_t Bulk = 0;
};
pg::TxResult<BulkOutcome, BulkRefusal> AssignDoorsRecorded(pg::Pool& pool, std::int64_t admin,
                                                           std::int64_t volunteer, const std::string& date,
                                                           int start, int step,
                                                           const std::vector<FoundDoor>& doors,
                                                           bool revisit = false);

// The admin's bulk assignment of that id; none when it is another's or the tables are missing.
pg::Result<std::optional<BulkAssignment>> FindBulkAssignment(pg::Pool& pool, std::int64_t admin,
                                                             std::int64_t bulk);
// The admin's latest bulk assignments that still hold appointments, newest first; none without the tables.
pg::Result<std::vector<BulkAssignment>> RecentBulkAssignments(pg::Pool& pool, std::int64_t admin);

// What withdrawing a bulk assignment did: the appointments withdrawn and the doors kept because their
// volunteer recorded a visit or a poll answer there.
struct BulkWithdrawal {
    std::int64_t Withdrawn = 0;
    std::vector<std::string> Kept;
};
pg::TxResult<BulkWithdrawal, DoorRefusal> WithdrawBulk(pg::Pool& pool, std::int64_t admin, std::int64_t bulk);

}  // namespace models
