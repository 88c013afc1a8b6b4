/*
 * Keeps an admin's turfs, finds the doors for one, and shares those doors out as appointments. The
 * turf rows are read through one statement and one row reader, whether all turfs or a single one
 * is wanted, so the progress figures come out the same way. Doors come from a DoorFilter,
 * WalkingOrder puts them in a route, and AssignTurf cuts that route into one stretch per member
 * and spreads each over the time window. AssignTurf takes its locks before it looks at what is
 * taken or booked. Withdrawing a turf removes just the appointments without a visit since they
 * were made, and deleting a turf does that first.
 */
#include "models/turfs.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "models/appointments.h"

namespace models {

namespace {

// to_regclass gives NULL for a table that does not exist where naming it in a query would fail, so
// this can be asked of a database without the turf tables.
constexpr const char* kTurfsOffered =
    "SELECT to_regclass('turf') IS NOT NULL AND to_regclass('turf_appointment') IS NOT NULL AND "
    "to_regclass('visit') IS NOT NULL";

// The admin's turfs ($2 NULL) or one of them, each with its progress: every appointment it made counted once,
// by the latest visit at the door since the appointment was made.
constexpr const char* kTurfs =
    "SELECT t.turf_id, t.name, t.street, t.quadrant, t.area, count(ta.sched_id), count(lv.outcome), "
    "count(*) FILTER (WHERE lv.outcome IN ('spoke', 'refused', 'come_back')), "
    "count(*) FILTER (WHERE lv.outcome = 'not_home'), count(ta.sched_id) FILTER (WHERE lv.outcome IS NULL), "
    "coalesce(string_agg(DISTINCT u.first_name || ' ' || u.last_name, ', '), '') "
    "FROM turf t LEFT JOIN (turf_appointment ta JOIN appointment ap ON ap.sched_id = ta.sched_id) ON "
    "ta.turf_id = t.turf_id LEFT JOIN users u ON u.user_id = ap.user_id "
    "LEFT JOIN LATERAL (SELECT v.outcome FROM visit v WHERE v.address_id = ap.address_id AND v.visited_at >= "
    "ap.created_at ORDER BY v.visited_at DESC, v.visit_id DESC LIMIT 1) lv ON true "
    "WHERE t.admin_id = $1 AND ($2::integer IS NULL OR t.turf_id = $2) GROUP BY t.turf_id ORDER BY t.turf_id";

constexpr const char* kInsertTurf =
    "INSERT INTO turf (admin_id, name, street, quadrant, area) VALUES ($1, $2, $3, $4, $5) RETURNING turf_id";

constexpr const char* kUpdateTurf =
    "UPDATE turf SET name = $3, street = $4, quadrant = $5, area = $6 WHERE admin_id = $1 AND turf_id = $2";

// The turf's appointments without a visit since they were made go, with their links to the turf; whether the
// turf is the admin's, and how many went.
constexpr const char* kWithdrawTurf =
    "WITH t AS (SELECT turf_id FROM turf WHERE admin_id = $1 AND turf_id = $2), gone AS (DELETE FROM "
    "appointment ap USING turf_appointment ta, t WHERE ta.turf_id = t.turf_id AND ap.sched_id = ta.sched_id "
    "AND NOT EXISTS (SELECT 1 FROM visit v WHERE v.address_id = ap.address_id AND v.visited_at >= "
    "ap.created_at) RETURNING ap.sched_id), unlinked AS (DELETE FROM turf_appointment WHERE sched_id IN "
    "(SELECT "
    "sched_id FROM gone)) SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM gone)";

constexpr const char* kDeleteTurf = "DELETE FROM turf WHERE admin_id = $1 AND turf_id = $2";

// The first gap takes the condition from DoorFilter::Where and the second the row limit. The
// condition goes with the parameters filled in by the same call, so the two must be passed on
// together.
constexpr const char* kFindTurfDoors =
    "SELECT a.address_id, a.address, a.latitude, a.longitude FROM address_database a WHERE {} ORDER BY "
    "a.address_id LIMIT {}";

// The limit sits inside the subquery, so counting stops there however many doors match. The rows
// need no columns to be counted.
constexpr const char* kCountTurfDoors =
    "SELECT count(*) FROM (SELECT FROM address_database a WHERE {} LIMIT {}) m";

// One row per member (a NULL member for a lead without one); no row when the lead is not the admin's.
constexpr const char* kTeamToAssign =
    "SELECT DISTINCT t.volunteer_id FROM users l JOIN admin_volunteers al ON al.volunteer_id = l.user_id AND "
    "al.admin_id = $1 AND al.is_active LEFT JOIN team t ON t.team_lead_id = l.user_id AND t.volunteer_id IN "
    "(SELECT av.volunteer_id FROM admin_volunteers av WHERE av.admin_id = $1 AND av.is_active) WHERE "
    "l.user_id = $2 AND l.role_id = 2 ORDER BY 1";

constexpr const char* kListAssignees =
    "SELECT u.user_id, u.first_name || ' ' || u.last_name, u.role_id = 2 FROM admin_volunteers av JOIN users "
    "u "
    "ON u.user_id = av.volunteer_id WHERE av.admin_id = $1 AND av.is_active ORDER BY 2, 1";

// The appointment is looked up by the member, door, date and time just inserted, so this must run
// after InsertAppointment with the same values. An appointment already linked to a turf goes over
// to this one.
constexpr const char* kLinkTurfAppointment =
    "INSERT INTO turf_appointment (sched_id, turf_id) SELECT sched_id, $5 FROM appointment WHERE user_id = "
    "$1 "
    "AND address_id = $2 AND appointment_date = $3 AND appointment_time = $4 ON CONFLICT (sched_id) DO "
    "UPDATE "
    "SET turf_id = EXCLUDED.turf_id, assigned_at = now()";

// Scan goes by position: the eleven targets must stay in the order of the columns in kTurfs.
pg::Result<void> ScanTurf(const pg::Row& row, Turf& turf) {
    return row.Scan(turf.ID, turf.input.name, turf.input.street, turf.input.quadrant, turf.input.area,
                    turf.progress.Assigned, turf.progress.Visited, turf.progress.Answered,
                    turf.progress.NotHome, turf.progress.Left, turf.holders);
}

// An empty `one` is sent as NULL, which switches off the condition on the turf's id; the condition
// on the admin holds either way.
pg::Result<std::vector<Turf>> LoadTurfs(pg::Pool& pool, std::int64_t admin, std::optional<std::int64_t> one) {
    auto rows = pool.Query(kTurfs, {admin, one});
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    std::vector<Turf> turfs;
    for (auto row : *rows) {
        if (auto read = ScanTurf(row, turfs.emplace_back()); !read) {
            return pg::Fail(read.error());
        }
    }
    return turfs;
}

// Metres of a degree of latitude; a degree of longitude is this times the cosine of the latitude.
constexpr double kMetresPerDegree = 111320.0;

// Treats the ground between the doors as flat, with the cosine taken at their mean latitude. At 60
// degrees, 0.001 of a degree is 111.32 m northwards but 55.66 m eastwards. The square orders
// distances as the distance itself would, so no root is taken.
double SquaredDistance(const TurfDoor& a, const TurfDoor& b) {
    const double dy = (a.Latitude - b.Latitude) * kMetresPerDegree;
    const double dx = (a.Longitude - b.Longitude) * kMetresPerDegree *
                      std::cos((a.Latitude + b.Latitude) / 2 * std::numbers::pi / 180);
    return dx * dx + dy * dy;
}

}  // namespace

pg::Result<bool> TurfsOffered(pg::Pool& pool) {
    bool offered = false;
    if (auto read = pool.QueryRow(kTurfsOffered).Scan(offered); !read) {
        return pg::Fail(std::move(read.error()));
    }
    return offered;
}

pg::Result<std::vector<Turf>> ListTurfs(pg::Pool& pool, std::int64_t admin) {
    return LoadTurfs(pool, admin, std::nullopt);
}

// A turf of another admin gives the same empty answer as one that does not exist.
pg::Result<std::optional<Turf>> FindTurf(pg::Pool& pool, std::int64_t admin, std::int64_t turf) {
    auto turfs = LoadTurfs(pool, admin, turf);
    if (!turfs) {
        return pg::Fail(std::move(turfs.error()));
    }
    if (turfs->empty()) {
        return std::optional<Turf>();
    }
    return std::optional<Turf>(std::move(turfs->front()));
}

pg::Result<std::int64_t> InsertTurf(pg::Pool& pool, std::int64_t admin, const TurfInput& input) {
    std::int64_t id = 0;
    if (auto read = pool.QueryRow(kInsertTurf, {admin, input.name, input.street, input.quadrant, input.area})
                        .Scan(id);
        !read) {
        return pg::Fail(std::move(read.error()));
    }
    return id;
}

pg::Result<bool> UpdateTurf(pg::Pool& pool, std::int64_t admin, std::int64_t turf, const TurfInput& input) {
    auto changed =
        pool.Exec(kUpdateTurf, {admin, turf, input.name, input.street, input.quadrant, input.area});
    if (!changed) {
        return pg::Fail(std::move(changed.error()));
    }
    // False means that the admin has no such turf. PostgreSQL counts the rows matched, so saving
    // unchanged values still gives true.
    return *changed > 0;
}

// The statement selects two counts and so gives one row in every case. The first count tells an
// unknown turf, answered with an empty optional, from a turf with nothing to withdraw, answered
// with 0.
pg::Result<std::optional<std::int64_t>> WithdrawTurf(pg::Pool& pool, std::int64_t admin, std::int64_t turf) {
    std::int64_t found = 0;
    std::int64_t withdrawn = 0;
    if (auto read = pool.QueryRow(kWithdrawTurf, {admin, turf}).Scan(found, withdrawn); !read) {
        return pg::Fail(std::move(read.error()));
    }
    if (found == 0) {
        return std::optional<std::int64_t>();
    }
    return std::optional<std::int64_t>(withdrawn);
}

pg::Result<bool> DeleteTurf(pg::Pool& pool, std::int64_t admin, std::int64_t turf) {
    // Both statements share a transaction, so the appointments are not withdrawn without the turf
    // going too. The withdrawal must run first, since it finds the appointments through the turf's
    // own row. For a turf that is not the admin's, neither statement matches anything and the
    // answer is false.
    return pool.InTx([&](pg::Tx& tx) -> pg::Result<bool> {
        std::int64_t found = 0;
        std::int64_t withdrawn = 0;
        if (auto read = tx.QueryRow(kWithdrawTurf, {admin, turf}).Scan(found, withdrawn); !read) {
            return pg::Fail(std::move(read.error()));
        }
        if (auto deleted = tx.Exec(kDeleteTurf, {admin, turf}); !deleted) {
            return pg::Fail(std::move(deleted.error()));
        }
        return found > 0;
    });
}

pg::Result<std::vector<TurfDoor>> FindTurfDoors(pg::Pool& pool, const DoorFilter& filter) {
    pg::Params params;
    const std::string where = filter.Where(params);
    // One door more than the bulk limit is asked for, so a caller can tell a result that just fits
    // from one that is too large without reading every match.
    auto rows = pool.Query(fmt::format(kFindTurfDoors, where, kMaxBulkDoors + 1), params);
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    std::vector<TurfDoor> doors;
    for (auto row : *rows) {
        TurfDoor& door = doors.emplace_back();
        if (auto read = row.Scan(door.ID, door.Address, door.Latitude, door.Longitude); !read) {
            return pg::Fail(read.error());
        }
    }
    return doors;
}

// The count is capped in the same way as FindTurfDoors: kMaxBulkDoors + 1 means that many or more,
// not an exact number.
pg::Result<std::int64_t> CountTurfDoors(pg::Pool& pool, const DoorFilter& filter) {
    pg::Params params;
    const std::string where = filter.Where(params);
    std::int64_t count = 0;
    if (auto read = pool.QueryRow(fmt::format(kCountTurfDoors, where, kMaxBulkDoors + 1), params).Scan(count);
        !read) {
        return pg::Fail(std::move(read.error()));
    }
    return count;
}

// Goes to the nearest remaining door each time. This gives a sensible route but not necessarily
// the shortest, and the work grows with the square of the number of doors.
std::vector<TurfDoor> WalkingOrder(std::vector<TurfDoor> doors) {
    // With no doors max_element returns end(), which the swap below must not dereference.
    if (doors.empty()) {
        return doors;
    }
    // North-west first: the highest latitude less longitude.
    auto first = std::max_element(doors.begin(), doors.end(), [](const TurfDoor& a, const TurfDoor& b) {
        // Longitude grows eastwards, so subtracting it favours the west: a door at 51.05, -114.10
        // scores 165.15 and comes before one at 51.04, -114.00 with 165.04.
        return a.Latitude - a.Longitude < b.Latitude - b.Longitude;
    });
    std::iter_swap(doors.begin(), first);
    // Before each round the doors up to i - 1 are in their final order and the rest are still to
    // be placed. The swap touches only i and later, so `here` stays the door last reached.
    for (std::size_t i = 1; i < doors.size(); ++i) {
        const TurfDoor& here = doors[i - 1];
        auto next = std::min_element(doors.begin() + static_cast<std::ptrdiff_t>(i), doors.end(),
                                     [&](const TurfDoor& a, const TurfDoor& b) {
                                         return SquaredDistance(here, a) < SquaredDistance(here, b);
                                     });
        std::iter_swap(doors.begin() + static_cast<std::ptrdiff_t>(i), next);
    }
    return doors;
}

// An empty optional means that the lead is not an active team lead of the admin; an empty list
// means a valid lead without active members. Callers have to keep the two apart.
pg::Result<std::optional<std::vector<std::int64_t>>> TeamToAssign(pg::Pool& pool, std::int64_t admin,
                                                                  std::int64_t lead) {
    auto rows = pool.Query(kTeamToAssign, {admin, lead});
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    std::optional<std::vector<std::int64_t>> members;
    for (auto row : *rows) {
        std::optional<std::int64_t> member;
        if (auto read = row.Scan(member); !read) {
            return pg::Fail(read.error());
        }
        // The first row, even one with a NULL member, shows that the lead was found, so the list
        // is created before the member is looked at.
        if (!members) {
            members.emplace();
        }
        if (member) {
            members->push_back(*member);
        }
    }
    return members;
}

pg::Result<std::vector<Assignee>> ListAssignees(pg::Pool& pool, std::int64_t admin) {
    auto rows = pool.Query(kListAssignees, {admin});
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    std::vector<Assignee> people;
    for (auto row : *rows) {
        Assignee& person = people.emplace_back();
        if (auto read = row.Scan(person.ID, person.Name, person.Lead); !read) {
            return pg::Fail(read.error());
        }
    }
    return people;
}

pg::TxResult<std::vector<TurfPlaced>, BulkRefusal> AssignTurf(pg::Pool& pool, std::int64_t admin,
                                                              std::int64_t turf,
                                                              const std::vector<std::int64_t>& members,
                                                              const TurfWindow& window,
                                                              const std::vector<TurfDoor>& walk) {
    using Out = pg::TxResult<std::vector<TurfPlaced>, BulkRefusal>;
    std::vector<std::int64_t> ids;
    ids.reserve(walk.size());
    for (const TurfDoor& door : walk) {
        ids.push_back(door.ID);
    }
    // Sorted so that the slot locks are taken in id order: two assignments with the same members
    // in opposite orders could otherwise wait for each other. Duplicates go because a member
    // listed twice would get two stretches over the same times. The stretches therefore follow the
    // ids, not the order in `members`.
    std::vector<std::int64_t> holders = members;
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    if (holders.empty()) {
        return base::Fail(BulkRefusal::NotLinked);
    }
    return pool.InTx([&](pg::Tx& tx) -> Out {
        // Every door's lock, then each member's slot lock in id order: the order every assignment takes.
        for (std::size_t i = 0; i < holders.size(); ++i) {
            // All the doors are locked together with the first member's slots; later rounds pass
            // no doors and add only the next member's slots.
            if (auto locked = LockForAssignment(tx, i == 0 ? ids : std::vector<std::int64_t>{}, holders[i]);
                !locked) {
                return base::Fail(std::move(locked.error()));
            }
            auto linked = IsActivelyLinked(tx, admin, holders[i]);
            if (!linked) {
                return base::Fail(std::move(linked.error()));
            }
            // One member without an active link refuses the whole assignment, before any
            // appointment is inserted.
            if (!*linked) {
                return base::Fail(BulkRefusal::NotLinked);
            }
        }
        std::vector<TurfPlaced> out;
        // Points into `walk`, which outlives this transaction, and keeps its order.
        std::vector<const TurfDoor*> free;
        for (const TurfDoor& door : walk) {
            auto taken = AddressTaken(tx, door.ID);
            if (!taken) {
                return base::Fail(std::move(taken.error()));
            }
            if (*taken) {
                // Doors already taken are reported first, with no member and no time, so the
                // result is not in walking order when there are any.
                out.push_back({door.Address, 0, "", DoorSkip::Taken});
            } else {
                free.push_back(&door);
            }
        }
        // Member j walks the j-th run of the free doors, spread evenly over the window.
        const std::size_t runs = std::min(holders.size(), std::max<std::size_t>(free.size(), 1));
        for (std::size_t j = 0; j < runs; ++j) {
            // Multiplying before dividing spreads the remainder and leaves no gap or overlap: 10
            // doors for 3 members give 0 to 3, 3 to 6 and 6 to 10.
            const std::size_t from = j * free.size() / runs;
            const std::size_t to = (j + 1) * free.size() / runs;
            const int count = static_cast<int>(to - from);
            // Minutes between doors, rounded down: 17:00 to 20:00 is 180 minutes, so 4 doors get a
            // step of 45 and start at 17:00, 17:45, 18:30 and 19:15. The least step is 1, or all
            // doors of a crowded run would share one time.
            const int step = count == 0 ? 0 : std::max(1, (window.end - window.start) / count);
            int minute = window.start;
            for (std::size_t k = from; k < to; ++k) {
                const TurfDoor& door = *free[k];
                // Reached when a run has more doors than the window has minutes: 12 doors in 10
                // minutes get a step of 1, and the last two are reported without a time.
                if (minute >= window.end) {
                    out.push_back({door.Address, holders[j], "", DoorSkip::NoTimeLeft});
                    continue;
                }
                std::string time = fmt::format("{:02}:{:02}", minute / 60, minute % 60);
                // Moves on before the slot is checked, so a booked slot costs only its own door
                // and the doors after it keep their planned times.
                minute += step;
                auto booked = SlotBooked(tx, holders[j], window.date, time);
                if (!booked) {
                    return base::Fail(std::move(booked.error()));
                }
                // The door is reported with the time that was in the way and is not tried at
                // another one; the rest of the run goes on.
                if (*booked) {
                    out.push_back({door.Address, holders[j], std::move(time), DoorSkip::Booked});
                    continue;
                }
                if (auto inserted = InsertAppointment(tx, holders[j], door.ID, window.date, time);
                    !inserted) {
                    return base::Fail(std::move(inserted.error()));
                }
                if (auto linked =
                        tx.Exec(kLinkTurfAppointment, {holders[j], door.ID, window.date, time, turf});
                    !linked) {
                    return base::Fail(std::move(linked.error()));
                }
                out.push_back({door.Address, holders[j], std::move(time), DoorSkip::None});
            }
        }
        return out;
    });
}

}  // namespace models
