#pragma once

// The team lead's page: the members of the lead's own team (team rows whose lead they are) with their day so
// far, the doors without a visit that the lead may move between them, and the team's turfs. "Today" is the
// database's current_date, as the visits' own "visited today" is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/turfs.h"
#include "pg/pool.h"

namespace models {

struct MemberDay {
    std::int64_t ID = 0;
    std::string Name;
    std::int64_t DoorsToday = 0;           // appointments dated today
    std::int64_t Visits = 0;               // visits recorded today
    std::int64_t Answered = 0;             // of them, someone came to the door
    std::optional<std::string> LastVisit;  // HH:MM of today's last visit
    std::int64_t DoorsLeft = 0;            // today's appointments without a visit since they were made
};

// An appointment of a member, today or later, without a visit since it was made: one the lead may move.
struct MovableDoor {
    std::int64_t SchedID = 0;
    std::int64_t Member = 0;
    std::string Address;
    std::string Date;  // YYYY-MM-DD
    std::string Time;  // HH:MM
};

struct TeamTurf {
    std::string Name;
    TurfProgress progress;  // of the appointments the team's members hold
};

struct MyTeam {
    std::vector<MemberDay> Members;
    std::vector<MovableDoor> Doors;
    std::vector<TeamTurf> Turfs;
};

pg::Result<MyTeam> LoadMyTeam(pg::Pool& pool, std::int64_t lead);

// Why a move was not made.
enum class MoveRefusal {
    NotFound,   // no such appointment in the lead's team
    NotMember,  // the member to move to is not in the lead's team
    SameMember,
    Visited,     // the door has a visit since the appointment was made
    Moved,       // the door is no longer with the member it was moved from
    NoTimeLeft,  // the member has every minute from the door's time to midnight booked
};

// The outcome of a move: the time the door now has with the new member (its own, or the member's first free
// minute after it that day).
struct Moved {
    std::string Time;
};

// Moves the appointment from one member of the lead's team to another, under the assignment's locks on the
// door and on the new member's slots, checking again with the locks held that the door is still with `from`
// and has no visit; so of two moves of one door at once, one moves it and the other is refused.
pg::TxResult<Moved, MoveRefusal> MoveDoor(pg::Pool& pool, std::int64_t lead, std::int64_t schedID,
                                          std::int64_t from, std::int64_t to);

}  // namespace models
