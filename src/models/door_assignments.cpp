/*
 * Finds, withdraws and moves the appointment that holds a door, always on behalf of one admin, and
 * records appointments made together so that they can later be withdrawn together. Withdrawing and
 * reassigning run in a pool transaction that takes locks, reads what is held under them and only
 * then edits the appointment and its bulk membership. The bulk tables may be absent: transactions
 * ask with Flag before touching them, while single statements on the pool accept the
 * undefined-table error instead. AssignDoorsRecorded leaves the choice of doors and times to
 * AssignDoors and hands it a callback that writes the record in the same transaction.
 */
#include "models/door_assignments.h"

#include <utility>

#include <fmt/format.h>

#include "models/appointments.h"
#include "models/locks.h"

namespace models {

namespace {

// DISTINCT ON keeps the first row of each address in the ORDER BY, so a door with appointments 7
// and 12 is reported with 7. The EXISTS only fills the Own flag and does not filter: doors held by
// another admin's volunteers are returned too. It does not look at is_active, so a volunteer whose
// link has ended still counts as the admin's.
constexpr const char* kDoorHolders =
    "SELECT DISTINCT ON (ap.address_id) ap.address_id, ap.user_id, u.first_name || ' ' || u.last_name, "
    "to_char(ap.appointment_date, 'YYYY-MM-DD'), to_char(ap.appointment_time, 'HH24:MI'), EXISTS (SELECT 1 "
    "FROM admin_volunteers av WHERE av.admin_id = $1 AND av.volunteer_id = ap.user_id) FROM appointment ap "
    "JOIN users u ON u.user_id = ap.user_id WHERE ap.address_id = ANY ($2::integer[]) ORDER BY "
    "ap.address_id, "
    "ap.sched_id";

// The door's first appointment held by one of the admin's volunteers, locked for the change.
constexpr const char* kHeldDoor =
    "SELECT ap.sched_id, a.address, ap.user_id, u.first_name || ' ' || u.last_name, "
    "to_char(ap.appointment_date, "
    "'YYYY-MM-DD'), to_char(ap.appointment_time, 'HH24:MI') FROM appointment ap JOIN address_database a ON "
    "a.address_id = ap.address_id JOIN users u ON u.user_id = ap.user_id WHERE ap.address_id = $2 AND EXISTS "
    "(SELECT 1 FROM admin_volunteers av WHERE av.admin_id = $1 AND av.volunteer_id = ap.user_id) ORDER BY "
    "ap.sched_id LIMIT 1 FOR UPDATE OF ap";
// Unlike the ownership tests above, this lists active links only. The user id at the end gives
// volunteers of the same name a stable order.
constexpr const char* kVolunteerNames =
    "SELECT u.user_id, u.first_name || ' ' || u.last_name FROM admin_volunteers av JOIN users u ON u.user_id "
    "= "
    "av.volunteer_id WHERE av.admin_id = $1 AND av.is_active = true ORDER BY u.first_name, u.last_name, "
    "u.user_id";
constexpr const char* kVolunteerName = "SELECT first_name || ' ' || last_name FROM users WHERE user_id = $1";
constexpr const char* kDeleteBySchedule = "DELETE FROM appointment WHERE sched_id = $1";
// The row keeps its sched_id, date and time; only the holder changes. Whatever refers to the
// appointment by sched_id therefore still refers to it after the move.
constexpr const char* kMoveAppointment =
    "UPDATE appointment SET user_id = $2, updated_at = now() WHERE sched_id = $1";

// to_regclass gives NULL for a table that does not exist instead of raising an error, so this can
// be asked inside a transaction without aborting it.
constexpr const char* kBulkKept = "SELECT to_regclass('bulk_assignment_appointment') IS NOT NULL";
constexpr const char* kVisitsKept = "SELECT to_regclass('visit') IS NOT NULL";
constexpr const char* kBulkOf = "SELECT bulk_id FROM bulk_assignment_appointment WHERE sched_id = $1";
// Inserts only when the bulk assignment is the admin's, belongs to the volunteer who holds the
// appointment and is for the same date. When one of these differs the SELECT is empty and nothing
// is inserted, which is not an error; neither is an appointment that already has its membership
// row.
constexpr const char* kRejoinBulk =
    "INSERT INTO bulk_assignment_appointment (sched_id, bulk_id) SELECT ap.sched_id, b.bulk_id FROM "
    "appointment "
    "ap JOIN bulk_assignment b ON b.bulk_id = $1 AND b.admin_id = $2 AND b.volunteer_id = ap.user_id AND "
    "b.appointment_date = ap.appointment_date WHERE ap.user_id = $3 AND ap.address_id = $4 ON CONFLICT DO "
    "NOTHING";
constexpr const char* kLeaveBulk = "DELETE FROM bulk_assignment_appointment WHERE sched_id = $1";
// Drops the membership rows whose appointment is gone. It finds them by the missing appointment,
// so it has to run after the appointments are deleted.
constexpr const char* kLeaveWithdrawn =
    "DELETE FROM bulk_assignment_appointment m WHERE m.bulk_id = $1 AND NOT EXISTS (SELECT 1 FROM "
    "appointment ap "
    "WHERE ap.sched_id = m.sched_id)";
constexpr const char* kRecordBulk =
    "INSERT INTO bulk_assignment (admin_id, volunteer_id, appointment_date) VALUES ($1, $2, $3) RETURNING "
    "bulk_id";
// The doors just given to the volunteer were free, so their one appointment is the new one.
constexpr const char* kRecordBulkAppointments =
    "INSERT INTO bulk_assignment_appointment (sched_id, bulk_id) SELECT ap.sched_id, $1 FROM appointment ap "
    "WHERE ap.user_id = $2 AND ap.appointment_date = $3 AND ap.address_id = ANY ($4::integer[])";

// The shared head of the two bulk queries; one of the WHERE clauses below is appended, so the
// trailing space is needed. The count joins to appointment, so it gives the doors still held: of
// 20 recorded with 3 withdrawn since, it says 17.
constexpr const char* kBulkColumns =
    "SELECT b.bulk_id, u.first_name || ' ' || u.last_name, to_char(b.appointment_date, 'YYYY-MM-DD'), "
    "to_char(b.made_at, 'YYYY-MM-DD HH24:MI'), (SELECT count(*) FROM bulk_assignment_appointment m JOIN "
    "appointment ap ON ap.sched_id = m.sched_id WHERE m.bulk_id = b.bulk_id) FROM bulk_assignment b JOIN "
    "users u "
    "ON u.user_id = b.volunteer_id ";
constexpr const char* kFindBulk = "WHERE b.admin_id = $1 AND b.bulk_id = $2";
// The EXISTS leaves out assignments with no appointment left. It filters before the LIMIT, so
// emptied ones do not use up the 20 places.
constexpr const char* kRecentBulks =
    "WHERE b.admin_id = $1 AND EXISTS (SELECT 1 FROM bulk_assignment_appointment m JOIN appointment ap ON "
    "ap.sched_id = m.sched_id WHERE m.bulk_id = b.bulk_id) ORDER BY b.bulk_id DESC LIMIT 20";
// Both checks that the assignment is the admin's and locks its row, so two withdrawals of the same
// assignment run one after the other.
constexpr const char* kLockBulk =
    "SELECT volunteer_id FROM bulk_assignment WHERE admin_id = $1 AND bulk_id = $2 FOR UPDATE";
constexpr const char* kBulkAddresses =
    "SELECT ap.address_id FROM bulk_assignment_appointment m JOIN appointment ap ON ap.sched_id = m.sched_id "
    "WHERE m.bulk_id = $1";
// A door whose volunteer has recorded a poll answer there, or a visit where visits are kept, keeps its
// appointment: the work done on it stays attached to it.
constexpr const char* kWorkedOn =
    "(EXISTS (SELECT 1 FROM poll p JOIN poll_response pr ON pr.poll_id = p.poll_id WHERE p.address_id = "
    "ap.address_id AND p.user_id = ap.user_id){})";
// Filled into the placeholder of kWorkedOn only where the visit table exists, because naming a
// missing table would fail the whole statement.
constexpr const char* kWorkedOnVisit =
    " OR EXISTS (SELECT 1 FROM visit v WHERE v.address_id = ap.address_id AND v.user_id = ap.user_id)";
// The placeholder takes the finished kWorkedOn condition, which refers to the appointment as ap;
// this query and the delete below must both keep that alias.
constexpr const char* kBulkWorkedOn =
    "SELECT a.address FROM bulk_assignment_appointment m JOIN appointment ap ON ap.sched_id = m.sched_id "
    "JOIN "
    "address_database a ON a.address_id = ap.address_id WHERE m.bulk_id = $1 AND {} ORDER BY a.address_id";
// The same condition negated, so the doors named as kept are the ones this leaves in place. It
// reaches the appointments through their membership rows, which must still be there when it runs.
constexpr const char* kWithdrawBulk =
    "DELETE FROM appointment ap USING bulk_assignment_appointment m WHERE m.sched_id = ap.sched_id AND "
    "m.bulk_id = $1 AND NOT {}";

// PostgreSQL's SQLSTATE for an undefined table. It is tested only after statements run directly on
// the pool; inside a transaction the error would abort the statements that follow, which is why
// Flag asks first there.
constexpr const char* kUndefinedTable = "42P01";

// Writes the ids as a PostgreSQL array literal for a parameter cast to integer[]: 3, 8 and 15
// become {3,8,15}, and no ids become {}, which matches no row.
std::string IdList(const std::vector<std::int64_t>& ids) {
    std::string list;
    for (std::int64_t id : ids) {
        list += (list.empty() ? "" : ",") + std::to_string(id);
    }
    return "{" + list + "}";
}

// Runs a statement without parameters that yields one boolean, within the caller's transaction, so
// the answer and the statements that depend on it belong to the same unit of work.
pg::Result<bool> Flag(pg::Tx& tx, const char* sql) {
    bool value = false;
    if (auto read = tx.QueryRow(sql).Scan(value); !read) {
        return pg::Fail(read.error());
    }
    return value;
}

// The held door and its appointment's id, locked; nullopt when the admin's volunteers hold none there.
struct Held {
    // Kept beside the door rather than in it: later statements address the appointment by this id,
    // while callers outside get only the HeldDoor.
    std::int64_t sched = 0;
    HeldDoor door;
};
// The row lock lasts until the transaction ends, so the appointment found here cannot be changed
// or deleted by another transaction before the caller acts on it. FOR UPDATE OF ap leaves the
// joined address and user rows unlocked.
pg::Result<std::optional<Held>> LockHeld(pg::Tx& tx, std::int64_t admin, std::int64_t address) {
    auto rows = tx.Query(kHeldDoor, {admin, address});
    if (!rows) {
        return pg::Fail(rows.error());
    }
    for (auto row : *rows) {
        Held held;
        held.door.AddressID = address;
        // The query returns only rows held by the admin's volunteers, so the flag is set here
        // instead of being read.
        held.door.Holder.Own = true;
        if (auto read = row.Scan(held.sched, held.door.Address, held.door.Holder.VolunteerID,
                                 held.door.Holder.Volunteer, held.door.Holder.Date, held.door.Holder.Time);
            !read) {
            return pg::Fail(read.error());
        }
        // LIMIT 1 makes this the only row. When the loop has no row at all, the empty optional
        // below tells the caller that nothing is held, as distinct from a failed query.
        return std::optional<Held>(std::move(held));
    }
    return std::optional<Held>();
}

// Takes a transaction-scoped advisory lock, so there is nothing to release by hand. It works for a
// door without an appointment as well, where there would be no row to lock.
pg::Result<void> LockAddress(pg::Tx& tx, std::int64_t address) {
    if (auto locked =
            tx.Query(kAdvisoryXactLock, {static_cast<std::int32_t>(LockKind::Address), LockKey(address)});
        !locked) {
        return pg::Fail(locked.error());
    }
    return {};
}

// Runs either bulk query and reads its rows. The scan follows the column order of kBulkColumns, so
// a column added or moved there must be matched here.
pg::Result<std::vector<BulkAssignment>> ReadBulks(pg::Pool& pool, const std::string& sql,
                                                  const pg::Params& params) {
    auto rows = pool.Query(sql, params);
    if (!rows) {
        if (rows.error().sqlstate == kUndefinedTable) {  // nothing was recorded
            return std::vector<BulkAssignment>();
        }
        return pg::Fail(rows.error());
    }
    std::vector<BulkAssignment> bulks;
    for (auto row : *rows) {
        BulkAssignment& bulk = bulks.emplace_back();
        if (auto read = row.Scan(bulk.ID, bulk.Volunteer, bulk.Date, bulk.MadeAt, bulk.Doors); !read) {
            return pg::Fail(read.error());
        }
    }
    return bulks;
}

}  // namespace

// Addresses without an appointment are simply absent from the map; callers must look a door up
// rather than expect an entry for it.
pg::Result<std::map<std::int64_t, DoorHolder>> DoorHolders(pg::Pool& pool, std::int64_t admin,
                                                           const std::vector<std::int64_t>& addresses) {
    std::map<std::int64_t, DoorHolder> holders;
    // Nothing to ask for, so the database is not troubled.
    if (addresses.empty()) {
        return holders;
    }
    auto rows = pool.Query(kDoorHolders, {admin, IdList(addresses)});
    if (!rows) {
        return pg::Fail(rows.error());
    }
    for (auto row : *rows) {
        std::int64_t address = 0;
        DoorHolder holder;
        if (auto read =
                row.Scan(address, holder.VolunteerID, holder.Volunteer, holder.Date, holder.Time, holder.Own);
            !read) {
            return pg::Fail(read.error());
        }
        // The query gives one row per address, so emplace never meets a key that is already there.
        holders.emplace(address, std::move(holder));
    }
    return holders;
}

// Shares LockHeld with the changing functions, so what it reports is picked by the same rule as
// what they would withdraw or move. The lock ends with this transaction: the answer can be out of
// date by the time a later call acts on it, and those calls look again.
pg::Result<std::optional<HeldDoor>> FindHeldDoor(pg::Pool& pool, std::int64_t admin, std::int64_t address) {
    // Read in a transaction of its own, which FOR UPDATE needs; it changes nothing.
    return pool.InTx([&](pg::Tx& tx) -> pg::Result<std::optional<HeldDoor>> {
        auto held = LockHeld(tx, admin, address);
        if (!held) {
            return pg::Fail(held.error());
        }
        return *held ? std::optional<HeldDoor>((*held)->door) : std::nullopt;
    });
}

pg::TxResult<HeldDoor, DoorRefusal> WithdrawDoor(pg::Pool& pool, std::int64_t admin, std::int64_t address) {
    return pool.InTx([&](pg::Tx& tx) -> pg::TxResult<HeldDoor, DoorRefusal> {
        // Taken before the appointment is read, so that what LockHeld finds is the state left by
        // whichever holder of this address lock came before. No volunteer is locked, because
        // nothing is being booked.
        if (auto locked = LockAddress(tx, address); !locked) {
            return base::Fail(std::move(locked.error()));
        }
        auto held = LockHeld(tx, admin, address);
        if (!held) {
            return base::Fail(std::move(held.error()));
        }
        if (!*held) {
            return base::Fail(DoorRefusal::Missing);
        }
        // Without the bulk tables there is no membership to read or clear, and the appointment is
        // simply deleted.
        auto kept = Flag(tx, kBulkKept);
        if (!kept) {
            return base::Fail(std::move(kept.error()));
        }
        if (*kept) {
            // The bulk id has to be read before the membership row is deleted below. It goes back
            // to the caller in the HeldDoor, which can later be used with RejoinBulk to restore
            // the membership; with no row, Bulk stays 0.
            auto bulks = tx.Query(kBulkOf, {(*held)->sched});
            if (!bulks) {
                return base::Fail(std::move(bulks.error()));
            }
            for (auto row : *bulks) {
                if (auto read = row.Scan((*held)->door.Bulk); !read) {
                    return base::Fail(std::move(read.error()));
                }
            }
            if (auto left = tx.Exec(kLeaveBulk, {(*held)->sched}); !left) {
                return base::Fail(std::move(left.error()));
            }
        }
        if (auto deleted = tx.Exec(kDeleteBySchedule, {(*held)->sched}); !deleted) {
            return base::Fail(std::move(deleted.error()));
        }
        // This was filled before the delete, so the caller learns who held the door and when,
        // although the row no longer exists.
        return std::move((*held)->door);
    });
}

// Expects the appointment to have been made again already, since the statement finds it by
// volunteer and address. Success does not mean that a row was added: a mismatch of admin,
// volunteer or date also returns without error.
pg::Result<void> RejoinBulk(pg::Pool& pool, std::int64_t admin, std::int64_t bulk, std::int64_t volunteer,
                            std::int64_t address) {
    // A missing table means there is no assignment to rejoin, so it counts as done. Swallowing the
    // error is possible because this runs on the pool, not inside a transaction with further
    // statements.
    if (auto joined = pool.Exec(kRejoinBulk, {bulk, admin, volunteer, address});
        !joined && joined.error().sqlstate != kUndefinedTable) {
        return pg::Fail(joined.error());
    }
    return {};
}

pg::TxResult<HeldDoor, DoorRefusal> ReassignDoor(pg::Pool& pool, std::int64_t admin, std::int64_t address,
                                                 std::int64_t volunteer) {
    return pool.InTx([&](pg::Tx& tx) -> pg::TxResult<HeldDoor, DoorRefusal> {
        // Both the address and the receiving volunteer are locked, unlike in WithdrawDoor: the
        // slot check below has to stay true until the appointment has been moved.
        if (auto locked = LockForAssignment(tx, {address}, volunteer); !locked) {
            return base::Fail(std::move(locked.error()));
        }
        auto held = LockHeld(tx, admin, address);
        if (!held) {
            return base::Fail(std::move(held.error()));
        }
        if (!*held) {
            return base::Fail(DoorRefusal::Missing);
        }
        const HeldDoor& was = (*held)->door;
        // Nothing to move, and the bulk membership is left as it is. This must come before the
        // slot check, which would otherwise find this very appointment at its own date and time
        // and refuse.
        if (was.Holder.VolunteerID == volunteer) {
            return was;
        }
        // LockHeld accepts a present holder whose link is inactive, but the volunteer who takes
        // the door must be actively linked. An admin can thus move doors away from someone who has
        // stopped, but not towards them.
        auto linked = IsActivelyLinked(tx, admin, volunteer);
        if (!linked) {
            return base::Fail(std::move(linked.error()));
        }
        if (!*linked) {
            return base::Fail(DoorRefusal::NotLinked);
        }
        // The appointment keeps its date and time, so it is the new holder's calendar that must be
        // free then. For a door held on a given day at 10:30, another appointment of theirs at
        // that same moment refuses the move.
        auto booked = SlotBooked(tx, volunteer, was.Holder.Date, was.Holder.Time);
        if (!booked) {
            return base::Fail(std::move(booked.error()));
        }
        if (*booked) {
            return base::Fail(DoorRefusal::SlotBooked);
        }
        if (auto moved = tx.Exec(kMoveAppointment, {(*held)->sched, volunteer}); !moved) {
            return base::Fail(std::move(moved.error()));
        }
        // A bulk assignment belongs to one volunteer. Since the moved appointment keeps its
        // sched_id, its membership would otherwise remain, and withdrawing the first volunteer's
        // assignment would also take this door from the new holder.
        auto kept = Flag(tx, kBulkKept);
        if (!kept) {
            return base::Fail(std::move(kept.error()));
        }
        if (*kept) {
            if (auto left = tx.Exec(kLeaveBulk, {(*held)->sched}); !left) {
                return base::Fail(std::move(left.error()));
            }
        }
        // The struct was read before the update, so this is the previous holder.
        return was;
    });
}

pg::Result<std::vector<std::pair<std::int64_t, std::string>>> AdminVolunteerNames(pg::Pool& pool,
                                                                                  std::int64_t admin) {
    auto rows = pool.Query(kVolunteerNames, {admin});
    if (!rows) {
        return pg::Fail(rows.error());
    }
    std::vector<std::pair<std::int64_t, std::string>> names;
    for (auto row : *rows) {
        auto& [id, name] = names.emplace_back();
        if (auto read = row.Scan(id, name); !read) {
            return pg::Fail(read.error());
        }
    }
    return names;
}

pg::Result<std::string> VolunteerName(pg::Pool& pool, std::int64_t volunteer) {
    std::string name;
    if (auto read = pool.QueryRow(kVolunteerName, {volunteer}).Scan(name); !read) {
        return pg::Fail(read.error());
    }
    return name;
}

// The record is written by a callback that AssignDoors runs at the end of its own transaction, so
// the appointments and the record of them are committed together.
pg::TxResult<BulkOutcome, BulkRefusal> AssignDoorsRecorded(pg::Pool& pool, std::int64_t admin,
                                                           std::int64_t volunteer, const std::string& date,
                                                           int start, int step,
                                                           const std::vector<FoundDoor>& doors,
                                                           bool revisit) {
    // Lives outside the callback so that the id it sets can be returned once AssignDoors has
    // finished.
    std::int64_t bulk = 0;
    auto record = [&](pg::Tx& tx, const std::vector<BulkDoor>& done) -> pg::Result<void> {
        // A transaction run again after its connection died records afresh.
        bulk = 0;
        // The callback receives skipped doors too; only those that got an appointment belong in
        // the record.
        std::vector<std::int64_t> assigned;
        for (const BulkDoor& door : done) {
            if (door.Skip == DoorSkip::None) {
                assigned.push_back(door.ID);
            }
        }
        auto kept = Flag(tx, kBulkKept);
        if (!kept) {
            return pg::Fail(std::move(kept.error()));
        }
        // An assignment in which every door was skipped leaves no record, and its id stays 0, just
        // as when the tables are absent.
        if (!*kept || assigned.empty()) {
            return {};
        }
        // The parent row comes first because its generated id is needed for the membership rows.
        if (auto made = tx.QueryRow(kRecordBulk, {admin, volunteer, date}).Scan(bulk); !made) {
            return pg::Fail(made.error());
        }
        if (auto added = tx.Exec(kRecordBulkAppointments, {bulk, volunteer, date, IdList(assigned)});
            !added) {
            return pg::Fail(added.error());
        }
        return {};
    };
    auto done = AssignDoors(pool, admin, volunteer, date, start, step, doors, revisit, record);
    if (!done) {
        return base::Fail(std::move(done.error()));
    }
    return BulkOutcome{std::move(*done), bulk};
}

// Another admin's id finds no row and gives nullopt, the same answer as an id that does not exist.
pg::Result<std::optional<BulkAssignment>> FindBulkAssignment(pg::Pool& pool, std::int64_t admin,
                                                             std::int64_t bulk) {
    auto found = ReadBulks(pool, std::string(kBulkColumns) + kFindBulk, {admin, bulk});
    if (!found) {
        return pg::Fail(found.error());
    }
    return found->empty() ? std::nullopt : std::optional<BulkAssignment>(std::move(found->front()));
}

pg::Result<std::vector<BulkAssignment>> RecentBulkAssignments(pg::Pool& pool, std::int64_t admin) {
    return ReadBulks(pool, std::string(kBulkColumns) + kRecentBulks, {admin});
}

// Takes back the appointments of a bulk assignment except those already worked on, which remain
// its members. For 10 doors of which 3 have a poll answer, Kept names 3 addresses, Withdrawn is 7
// and the assignment still holds 3.
pg::TxResult<BulkWithdrawal, DoorRefusal> WithdrawBulk(pg::Pool& pool, std::int64_t admin,
                                                       std::int64_t bulk) {
    return pool.InTx([&](pg::Tx& tx) -> pg::TxResult<BulkWithdrawal, DoorRefusal> {
        auto kept = Flag(tx, kBulkKept);
        if (!kept) {
            return base::Fail(std::move(kept.error()));
        }
        if (!*kept) {
            return base::Fail(DoorRefusal::Missing);
        }
        // Locked before its members are read, so a second withdrawal of this assignment waits here
        // and then sees what the first one left.
        auto owner = tx.Query(kLockBulk, {admin, bulk});
        if (!owner) {
            return base::Fail(std::move(owner.error()));
        }
        std::int64_t volunteer = 0;
        bool found = false;
        for (auto row : *owner) {
            if (auto read = row.Scan(volunteer); !read) {
                return base::Fail(std::move(read.error()));
            }
            found = true;
        }
        // Covers both an unknown id and another admin's assignment, since the query looks for the
        // two ids together.
        if (!found) {
            return base::Fail(DoorRefusal::Missing);
        }
        // The assignment's locks, in the order every assignment takes them.
        auto addresses = tx.Query(kBulkAddresses, {bulk});
        if (!addresses) {
            return base::Fail(std::move(addresses.error()));
        }
        // Only doors that still have their appointment are collected. The list may be empty, in
        // which case the statements below find nothing and the result is 0 withdrawn and none
        // kept.
        std::vector<std::int64_t> ids;
        for (auto row : *addresses) {
            if (auto read = row.Scan(ids.emplace_back()); !read) {
                return base::Fail(std::move(read.error()));
            }
        }
        if (auto locked = LockForAssignment(tx, ids, volunteer); !locked) {
            return base::Fail(std::move(locked.error()));
        }
        auto visits = Flag(tx, kVisitsKept);
        if (!visits) {
            return base::Fail(std::move(visits.error()));
        }
        // Built once and used in both statements below, so that the list of kept doors and the
        // delete apply the same test.
        const std::string worked = fmt::format(kWorkedOn, *visits ? kWorkedOnVisit : "");
        BulkWithdrawal out;
        // Read before the delete, while the assignment's appointments are all still in place.
        auto keep = tx.Query(fmt::format(kBulkWorkedOn, worked), {bulk});
        if (!keep) {
            return base::Fail(std::move(keep.error()));
        }
        for (auto row : *keep) {
            if (auto read = row.Scan(out.Kept.emplace_back()); !read) {
                return base::Fail(std::move(read.error()));
            }
        }
        auto withdrawn = tx.Exec(fmt::format(kWithdrawBulk, worked), {bulk});
        if (!withdrawn) {
            return base::Fail(std::move(withdrawn.error()));
        }
        out.Withdrawn = *withdrawn;
        // Membership rows of kept doors survive this, so the assignment still shows them and can
        // be withdrawn again later.
        if (auto left = tx.Exec(kLeaveWithdrawn, {bulk}); !left) {
            return base::Fail(std::move(left.error()));
        }
        return out;
    });
}

}  // namespace models
