/*
 * Makes and withdraws appointments. The small functions each run one check, lock or insert inside
 * the caller's transaction, and AssignAddress chains them for a single assignment: locks first,
 * then the three checks, then the insert. The checks prove something only while the locks are
 * held, so a caller that combines the parts itself must keep that order. Withdrawing uses the pool
 * directly, as an ownership check and a separate delete.
 */
#include "models/appointments.h"

#include <algorithm>

#include "models/locks.h"
#include "models/people.h"

namespace models {

namespace {

constexpr const char* kCountAddressAppointments = "SELECT COUNT(*) FROM appointment WHERE address_id = $1";
constexpr const char* kCountSlotAppointments =
    "SELECT COUNT(*) FROM appointment WHERE user_id = $1 AND appointment_date = $2 AND appointment_time = $3";
constexpr const char* kInsertAppointment =
    "INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time, created_at, "
    "updated_at) VALUES ($1, $2, $3, $4, NOW(), NOW())";
// The join does not look at is_active, so a link that is no longer active still counts.
constexpr const char* kCountOwnedAppointment =
    "SELECT COUNT(*) FROM admin_volunteers av JOIN appointment ap ON av.volunteer_id = ap.user_id WHERE "
    "av.admin_id = $1 AND ap.user_id = $2 AND ap.address_id = $3";
constexpr const char* kDeleteAppointment = "DELETE FROM appointment WHERE user_id = $1 AND address_id = $2";

// Whether a single-row count is above zero.
pg::Result<bool> Positive(pg::RowResult row) {
    // A query that failed reports its error through Scan, so callers can pass the row on without
    // testing it first.
    std::int64_t count = 0;
    if (auto counted = row.Scan(count); !counted) {
        return pg::Fail(counted.error());
    }
    return count > 0;
}

}  // namespace

// Takes the list by value because it sorts it and drops duplicates: {9, 4, 9} locks 4, then 9. An
// empty list locks just the volunteer.
pg::Result<void> LockForAssignment(pg::Tx& tx, std::vector<std::int64_t> addresses, std::int64_t volunteer) {
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    // The kind goes in as a key of its own, which keeps address 7 and volunteer 7 from sharing a
    // lock. Advisory locks hold back only code that asks for them, so any other writer of
    // appointments has to take the same ones.
    auto lock = [&](LockKind kind, std::int64_t id) {
        return tx.Query(kAdvisoryXactLock, {static_cast<std::int32_t>(kind), LockKey(id)});
    };
    for (std::int64_t address : addresses) {
        if (auto locked = lock(LockKind::Address, address); !locked) {
            return pg::Fail(locked.error());
        }
    }
    // Keyed by volunteer alone, without date or time, so two assignments for one volunteer queue
    // up even when their slots differ.
    if (auto locked = lock(LockKind::VolunteerSlot, volunteer); !locked) {
        return pg::Fail(locked.error());
    }
    return {};
}

pg::Result<bool> IsActivelyLinked(pg::Tx& tx, std::int64_t admin, std::int64_t volunteer) {
    return Positive(tx.QueryRow(kCountActiveLink, {admin, volunteer}));
}

pg::Result<bool> AddressTaken(pg::Tx& tx, std::int64_t address) {
    return Positive(tx.QueryRow(kCountAddressAppointments, {address}));
}

pg::Result<bool> SlotBooked(pg::Tx& tx, std::int64_t volunteer, std::string_view date,
                            std::string_view time) {
    return Positive(tx.QueryRow(kCountSlotAppointments, {volunteer, date, time}));
}

pg::Result<void> InsertAppointment(pg::Tx& tx, std::int64_t volunteer, std::int64_t address,
                                   std::string_view date, std::string_view time) {
    if (auto inserted = tx.Exec(kInsertAppointment, {volunteer, address, date, time}); !inserted) {
        return pg::Fail(inserted.error());
    }
    return {};
}

// Failed statements come back as an AssignError with their step, and a check that ran but said no
// as an AssignRefusal. If two calls want address 7 at once, the second waits at the lock until the
// first transaction ends, then counts its appointment and returns AddressTaken.
AssignResult AssignAddress(pg::Pool& pool, std::int64_t admin, std::int64_t volunteer, std::int64_t address,
                           std::string_view date, std::string_view time) {
    return pool.InTx([&](pg::Tx& tx) -> AssignResult {
        if (auto locked = LockForAssignment(tx, {address}, volunteer); !locked) {
            return base::Fail(AssignError(AssignStep::Lock, std::move(locked.error())));
        }
        auto linked = IsActivelyLinked(tx, admin, volunteer);
        if (!linked) {
            return base::Fail(AssignError(AssignStep::Link, std::move(linked.error())));
        }
        // The outer result says whether the statement ran, the inner bool what it found; the inner
        // one may be read only after the outer has been tested.
        if (!*linked) {
            return base::Fail(AssignRefusal::NotLinked);
        }
        auto taken = AddressTaken(tx, address);
        if (!taken) {
            return base::Fail(AssignError(AssignStep::Address, std::move(taken.error())));
        }
        if (*taken) {
            return base::Fail(AssignRefusal::AddressTaken);
        }
        auto booked = SlotBooked(tx, volunteer, date, time);
        if (!booked) {
            return base::Fail(AssignError(AssignStep::Slot, std::move(booked.error())));
        }
        if (*booked) {
            return base::Fail(AssignRefusal::SlotBooked);
        }
        if (auto inserted = InsertAppointment(tx, volunteer, address, date, time); !inserted) {
            return base::Fail(AssignError(AssignStep::Insert, std::move(inserted.error())));
        }
        return {};
    });
}

pg::Result<bool> OwnsAppointment(pg::Pool& pool, std::int64_t admin, std::int64_t volunteer,
                                 std::int64_t address) {
    return Positive(
        pool.QueryRow(kCountOwnedAppointment, {admin, volunteer, address}, pg::Effect::ReadsOnly));
}

// Does not check who asks, so OwnsAppointment has to be called first. Deleting an appointment that
// is already gone matches no row and still succeeds.
pg::Result<void> DeleteAppointment(pg::Pool& pool, std::int64_t volunteer, std::int64_t address) {
    if (auto deleted = pool.Exec(kDeleteAppointment, {volunteer, address}); !deleted) {
        return pg::Fail(deleted.error());
    }
    return {};
}

}  // namespace models
