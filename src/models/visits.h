#pragma once

// Door outcomes: the visits volunteers record at the doors they were given, each door's history, and the
// doors not to knock on again. The tables are optional: without them visits are not offered and nothing else
// changes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pg/pool.h"

namespace models {

// Where the browser said the phone was, and how sure it was, in metres.
struct Position {
    double latitude = 0;
    double longitude = 0;
    double accuracy = 0;
};

// One knock, as the visit form sent it (already checked).
struct VisitInput {
    std::int64_t addressID = 0;
    std::int64_t userID = 0;
    std::string outcome;  // spoke, not_home, refused, moved, inaccessible, come_back
    std::string note;
    std::string comeBackAt;    // the time the door asked to be called on again, as typed
    bool doNotReturn = false;  // with a refusal: asks an admin to mark the door do-not-knock
    std::optional<Position> position;
    std::string submissionID;  // empty: every send is stored
};

enum class VisitRefusal {
    NotAssigned,  // the user has no appointment at the door
    NotOffered,   // the visits table is missing
};

// Stores the visit unless a visit with its submission id is stored already (true when it stored one). The
// claim is the id's unique key, so simultaneous resends store one visit.
pg::TxResult<bool, VisitRefusal> RecordVisit(pg::Pool& db, const VisitInput& visit);

// Stores where a poll answer was recorded, in the answer's transaction; nothing without the table.
pg::Result<void> StoreResponsePosition(pg::Tx& tx, std::int64_t responseID, const Position& position);

// Whether the visits table exists.
pg::Result<bool> VisitsOffered(pg::Pool& db);

// The parts of the day a revisit moves between: morning before 12:00, afternoon before 17:00, evening after.
enum class PartOfDay { Morning, Afternoon, Evening };
PartOfDay PartOfDayAt(std::int64_t hour);
const char* PartOfDayName(PartOfDay part);  // "morning", "afternoon", "evening"

// A door offered to the bulk assignment's revisit option, read under the assignment's locks; the knocks are
// those of the admin's volunteers.
struct RevisitDoor {
    // An appointment holds the door that is not of an earlier day knocked at by its volunteer.
    bool Held = false;
    bool VisitedToday = false;
    // The hour, and the day and time ("Tue 18:10"), of the latest not-home knock.
    std::optional<std::int64_t> LastNotHomeHour;
    std::string LastNotHome;
};

// The revisit state of each of the doors, by address id, counting the visits of the admin's volunteers.
pg::Result<std::map<std::int64_t, RevisitDoor>> RevisitDoors(pg::Tx& tx, std::int64_t admin,
                                                             const std::vector<std::int64_t>& addresses);

// Removes the door's appointments of earlier days that their volunteers knocked at, so that a revisit takes
// their place; the visits stay.
pg::Result<void> ClearKnockedAppointments(pg::Tx& tx, std::int64_t address);

// What the volunteer's card says of one door.
struct DoorVisits {
    std::int64_t AddressID = 0;
    std::string History;  // "Not home ×2, last Tue 18:10; Refused ×1, last ..."
    std::string Last;     // the outcome of the latest knock ("" for none)
    std::string LastAt;   // its day and time, "Tue 18:10" ("" for none or a poll answer)
    bool VisitedToday = false;
    std::string DoNotKnock;  // the reason, once in force
};

// The history of every door the user holds an appointment at, in address order, counting the knocks of the
// volunteers of the user's admins too; nullopt without the tables.
pg::Result<std::optional<std::vector<DoorVisits>>> VolunteerDoorVisits(pg::Pool& db, std::int64_t userID);

// A door on the admin's do-not-knock list.
struct DoNotKnockDoor {
    std::int64_t AddressID = 0;
    std::string Address;
    std::string Reason;
    bool Confirmed = false;
    std::string RequestedBy;  // the volunteer who asked, "" when the admin marked it
};

// The doors marked by the admin or asked for by the admin's volunteers; nullopt without the table.
pg::Result<std::optional<std::vector<DoNotKnockDoor>>> ListDoNotKnock(pg::Pool& db, std::int64_t admin);

enum class DoNotKnockRefusal {
    Missing,     // not a door of the admin's volunteers' work, or not on the list
    NotOffered,  // the table is missing
};

// Marks the door do-not-knock, in force at once. An admin marks a door no other admin's volunteer holds.
pg::TxResult<void, DoNotKnockRefusal> MarkDoNotKnock(pg::Pool& db, std::int64_t admin, std::int64_t address,
                                                     const std::string& reason);
// Puts a volunteer's request in force.
pg::TxResult<void, DoNotKnockRefusal> ConfirmDoNotKnock(pg::Pool& db, std::int64_t admin,
                                                        std::int64_t address);
// Lifts the mark, or turns a request down.
pg::TxResult<void, DoNotKnockRefusal> LiftDoNotKnock(pg::Pool& db, std::int64_t admin, std::int64_t address);

// Of the given doors, those marked do-not-knock and in force, with the reason; none without the table.
pg::Result<std::map<std::int64_t, std::string>> DoNotKnockAmong(pg::Pool& db,
                                                                const std::vector<std::int64_t>& addresses);

// What the doors page says of each of the given doors: the visits of the admin's volunteers, as the
// volunteer's card says them; none without the table.
pg::Result<std::map<std::int64_t, std::string>> AdminDoorHistory(pg::Pool& db, std::int64_t admin,
                                                                 const std::vector<std::int64_t>& addresses);

// Per volunteer of the admin: the visits and answers recorded with a position, and how many of them lie more
// than kFarMetres from the door with an accuracy better than that distance.
inline constexpr double kFarMetres = 150;
struct DistanceCheck {
    std::string Volunteer;
    std::int64_t Positioned = 0;
    std::int64_t Far = 0;
};
// nullopt without the tables.
pg::Result<std::optional<std::vector<DistanceCheck>>> DistanceChecks(pg::Pool& db, std::int64_t admin);

}  // namespace models
