/*
 * Reads a team lead's page and moves a door between two members of that lead's team. LoadMyTeam
 * runs three statements with the lead's id, checks all of them for errors, and only then fills its
 * lists row by row. MoveDoor works in one transaction: it reads the appointment to learn which
 * door to lock, takes the locks, reads it again and picks the first free minute from the door's
 * own time on. Both members are checked against the team table before anything is written.
 */
#include "models/team_lead.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/numbers.h"

#include "models/appointments.h"

namespace models {

namespace {

// Each member of the lead's team with today's appointments and visits.
constexpr const char* kMemberDays =
    "SELECT u.user_id, u.first_name || ' ' || u.last_name, (SELECT count(*) FROM appointment ap WHERE "
    "ap.user_id = u.user_id AND ap.appointment_date = current_date), count(v.visit_id), count(v.visit_id) "
    "FILTER (WHERE v.outcome IN ('spoke', 'refused', 'come_back')), to_char(max(v.visited_at), 'HH24:MI'), "
    "(SELECT count(*) FROM appointment ap WHERE ap.user_id = u.user_id AND ap.appointment_date = "
    "current_date "
    "AND NOT EXISTS (SELECT 1 FROM visit w WHERE w.address_id = ap.address_id AND w.visited_at >= "
    "ap.created_at)) FROM (SELECT DISTINCT volunteer_id FROM team WHERE team_lead_id = $1 AND volunteer_id "
    "IS "
    "NOT NULL) t JOIN users u ON u.user_id = t.volunteer_id LEFT JOIN visit v ON v.user_id = u.user_id AND "
    "v.visited_at >= current_date GROUP BY u.user_id ORDER BY 2, 1";

// The members' appointments from today on without a visit since they were made, the first 500 by member and
// time.
constexpr const char* kMovableDoors =
    "SELECT ap.sched_id, ap.user_id, a.address, to_char(ap.appointment_date, 'YYYY-MM-DD'), "
    "to_char(ap.appointment_time, 'HH24:MI') FROM appointment ap JOIN address_database a ON a.address_id = "
    "ap.address_id WHERE ap.user_id IN (SELECT volunteer_id FROM team WHERE team_lead_id = $1) AND "
    "ap.appointment_date >= current_date AND NOT EXISTS (SELECT 1 FROM visit v WHERE v.address_id = "
    "ap.address_id AND v.visited_at >= ap.created_at) ORDER BY ap.user_id, ap.appointment_date, "
    "ap.appointment_time, ap.sched_id LIMIT 500";

// The progress of each turf over the appointments the members hold, as the turfs list counts it.
constexpr const char* kTeamTurfs =
    "SELECT t.name, count(*), count(lv.outcome), count(*) FILTER (WHERE lv.outcome IN ('spoke', 'refused', "
    "'come_back')), count(*) FILTER (WHERE lv.outcome = 'not_home'), count(*) FILTER (WHERE lv.outcome IS "
    "NULL) FROM turf_appointment ta JOIN turf t ON t.turf_id = ta.turf_id JOIN appointment ap ON ap.sched_id "
    "= "
    "ta.sched_id LEFT JOIN LATERAL (SELECT v.outcome FROM visit v WHERE v.address_id = ap.address_id AND "
    "v.visited_at >= ap.created_at ORDER BY v.visited_at DESC, v.visit_id DESC LIMIT 1) lv ON true WHERE "
    "ap.user_id IN (SELECT volunteer_id FROM team WHERE team_lead_id = $1) GROUP BY t.turf_id ORDER BY "
    "t.turf_id";

// EXISTS gives one row, true or false, whether or not a team row matches, so InTeam needs no case
// for an empty result.
constexpr const char* kInTeam =
    "SELECT EXISTS (SELECT 1 FROM team WHERE team_lead_id = $1 AND volunteer_id = $2)";

// The lead is not part of this statement: MoveDoor checks the holder against the team itself. Date
// and time come as text, in the forms kBookedTimes takes and returns, so they can be passed on and
// compared as they are.
constexpr const char* kAppointmentToMove =
    "SELECT ap.user_id, ap.address_id, to_char(ap.appointment_date, 'YYYY-MM-DD'), "
    "to_char(ap.appointment_time, "
    "'HH24:MI'), EXISTS (SELECT 1 FROM visit v WHERE v.address_id = ap.address_id AND v.visited_at >= "
    "ap.created_at) FROM appointment ap WHERE ap.sched_id = $1";

constexpr const char* kBookedTimes =
    "SELECT to_char(appointment_time, 'HH24:MI') FROM appointment WHERE user_id = $1 AND appointment_date = "
    "$2";

// The date, sched_id and created_at stay, so a turf linked by sched_id keeps the appointment, and
// visits still count from when it was first made.
constexpr const char* kMoveAppointment =
    "UPDATE appointment SET user_id = $2, appointment_time = $3, updated_at = now() WHERE sched_id = $1";

struct ToMove {
    std::int64_t holder = 0;
    std::int64_t address = 0;
    std::string date;
    std::string time;
    bool visited = false;
};

// An appointment that does not exist is an empty optional, apart from a failed statement, which is
// an error; MoveDoor turns the first into a refusal.
pg::Result<std::optional<ToMove>> ReadToMove(pg::Tx& tx, std::int64_t schedID) {
    auto rows = tx.Query(kAppointmentToMove, {schedID});
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    for (auto row : *rows) {
        ToMove found;
        if (auto read = row.Scan(found.holder, found.address, found.date, found.time, found.visited); !read) {
            return pg::Fail(read.error());
        }
        return std::optional<ToMove>(std::move(found));
    }
    return std::optional<ToMove>();
}

pg::Result<bool> InTeam(pg::Tx& tx, std::int64_t lead, std::int64_t member) {
    bool in = false;
    if (auto read = tx.QueryRow(kInTeam, {lead, member}).Scan(in); !read) {
        return pg::Fail(std::move(read.error()));
    }
    return in;
}

}  // namespace

pg::Result<MyTeam> LoadMyTeam(pg::Pool& pool, std::int64_t lead) {
    auto members = pool.Query(kMemberDays, {lead});
    auto doors = pool.Query(kMovableDoors, {lead});
    auto turfs = pool.Query(kTeamTurfs, {lead});
    // Each failed result puts its error here and each good one a null, so the first failure in the
    // order members, doors, turfs is returned; past this loop all three can be dereferenced.
    for (pg::Error* err : {members ? nullptr : &members.error(), doors ? nullptr : &doors.error(),
                           turfs ? nullptr : &turfs.error()}) {
        if (err) {
            return pg::Fail(std::move(*err));
        }
    }
    MyTeam team;
    for (auto row : *members) {
        MemberDay& m = team.Members.emplace_back();
        // Scan goes by position, so this order must follow the columns of kMemberDays. LastVisit
        // is optional because max() over no visits is NULL.
        if (auto read = row.Scan(m.ID, m.Name, m.DoorsToday, m.Visits, m.Answered, m.LastVisit, m.DoorsLeft);
            !read) {
            return pg::Fail(read.error());
        }
    }
    for (auto row : *doors) {
        MovableDoor& d = team.Doors.emplace_back();
        if (auto read = row.Scan(d.SchedID, d.Member, d.Address, d.Date, d.Time); !read) {
            return pg::Fail(read.error());
        }
    }
    for (auto row : *turfs) {
        TeamTurf& t = team.Turfs.emplace_back();
        if (auto read = row.Scan(t.Name, t.progress.Assigned, t.progress.Visited, t.progress.Answered,
                                 t.progress.NotHome, t.progress.Left);
            !read) {
            return pg::Fail(read.error());
        }
    }
    return team;
}

pg::TxResult<Moved, MoveRefusal> MoveDoor(pg::Pool& pool, std::int64_t lead, std::int64_t schedID,
                                          std::int64_t from, std::int64_t to) {
    using Out = pg::TxResult<Moved, MoveRefusal>;
    // Without this the door's own booking would be found among the member's times below, and the
    // door would slip to a later minute.
    if (from == to) {
        return base::Fail(MoveRefusal::SameMember);
    }
    return pool.InTx([&](pg::Tx& tx) -> Out {
        auto fromIn = InTeam(tx, lead, from);
        if (!fromIn) {
            return base::Fail(std::move(fromIn.error()));
        }
        if (!*fromIn) {
            return base::Fail(MoveRefusal::NotFound);
        }
        // The lock needs the address, which only the appointment's row tells, so this read comes
        // before the locks and what it finds is provisional.
        auto first = ReadToMove(tx, schedID);
        if (!first) {
            return base::Fail(std::move(first.error()));
        }
        if (!*first) {
            return base::Fail(MoveRefusal::NotFound);
        }
        if ((*first)->holder != from) {
            // Moved away already within the team, or never the team's door.
            auto holderIn = InTeam(tx, lead, (*first)->holder);
            if (!holderIn) {
                return base::Fail(std::move(holderIn.error()));
            }
            return base::Fail(*holderIn ? MoveRefusal::Moved : MoveRefusal::NotFound);
        }
        auto toIn = InTeam(tx, lead, to);
        if (!toIn) {
            return base::Fail(std::move(toIn.error()));
        }
        if (!*toIn) {
            return base::Fail(MoveRefusal::NotMember);
        }
        // The door's lock makes two moves of this door take turns; the lock on the new member's
        // slots keeps the minute chosen below free until the move is written.
        if (auto locked = LockForAssignment(tx, {(*first)->address}, to); !locked) {
            return base::Fail(std::move(locked.error()));
        }
        // Read again with the locks held: a move that committed while this one waited is seen now.
        auto door = ReadToMove(tx, schedID);
        if (!door) {
            return base::Fail(std::move(door.error()));
        }
        // An appointment deleted in the meantime is refused as Moved too, since the first read
        // still found it.
        if (!*door || (*door)->holder != from) {
            return base::Fail(MoveRefusal::Moved);
        }
        if ((*door)->visited) {
            return base::Fail(MoveRefusal::Visited);
        }
        auto booked = tx.Query(kBookedTimes, {to, (*door)->date});
        if (!booked) {
            return base::Fail(std::move(booked.error()));
        }
        std::set<std::string> taken;
        for (auto row : *booked) {
            taken.emplace(row.Text(0));
        }
        const std::string& time = (*door)->time;
        // HH:MM as the database writes it.
        int minute = static_cast<int>(base::ParseInt(time.substr(0, 2)).value_or(0) * 60 +
                                      base::ParseInt(time.substr(3, 2)).value_or(0));
        // The door's own time is tried first, then minute by minute: with 17:30 and 17:31 booked,
        // minute goes from 1050 to 1052 and the door gets 17:32. Earlier times are not tried.
        std::string free = time;
        while (taken.count(free) != 0) {
            // The search stays within the appointment's day: after 23:59, minute 1439, comes 1440,
            // which is refused.
            if (++minute >= 24 * 60) {
                return base::Fail(MoveRefusal::NoTimeLeft);
            }
            free = fmt::format("{:02}:{:02}", minute / 60, minute % 60);
        }
        if (auto moved = tx.Exec(kMoveAppointment, {schedID, to, free}); !moved) {
            return base::Fail(std::move(moved.error()));
        }
        return Moved{free};
    });
}

}  // namespace models
