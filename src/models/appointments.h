#pragma once

// Appointments made and withdrawn: the checks, locks and writes that the address list's single assignment and
// the doors page's bulk assignment share, so both refuse the same cases and take the same locks.

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "pg/pool.h"

namespace models {

// Takes the transaction's locks on the addresses (in ascending order) and then on the volunteer's slots, the
// order every assignment uses, so no two of them wait on each other in a cycle.
pg::Result<void> LockForAssignment(pg::Tx& tx, std::vector<std::int64_t> addresses, std::int64_t volunteer);

// Whether the volunteer is actively linked to the admin.
pg::Result<bool> IsActivelyLinked(pg::Tx& tx, std::int64_t admin, std::int64_t volunteer);
// Whether any appointment holds the address.
pg::Result<bool> AddressTaken(pg::Tx& tx, std::int64_t address);
// Whether the volunteer has an appointment at that date and start time (texts as the form sent them).
pg::Result<bool> SlotBooked(pg::Tx& tx, std::int64_t volunteer, std::string_view date, std::string_view time);
pg::Result<void> InsertAppointment(pg::Tx& tx, std::int64_t volunteer, std::int64_t address,
                                   std::string_view date, std::string_view time);

// Why a single assignment was not made although every statement ran.
enum class AssignRefusal {
    NotLinked,     // the volunteer is not actively linked to the admin
    AddressTaken,  // an appointment already holds the address
    SlotBooked,    // the volunteer already has an appointment at that date and time
};

// The part of a single assignment whose statement failed: each answers with its own message and log line.
enum class AssignStep { Lock, Link, Address, Slot, Insert };

// A failed statement of a single assignment. A BEGIN that fails counts as the lock, the first step; a COMMIT
// that fails counts as the insert, the last: either way no appointment is made.
struct AssignError {
    AssignStep step = AssignStep::Lock;
    pg::Error error;

    AssignError(pg::Error e) : error(std::move(e)) {}
    AssignError(pg::CommitError c) : step(AssignStep::Insert), error(std::move(c.error)) {}
    AssignError(AssignStep s, pg::Error e) : step(s), error(std::move(e)) {}
};

using AssignResult = base::Result<void, std::variant<AssignError, AssignRefusal>>;

// Gives the address to the volunteer at that date and start time, for the admin, in one transaction that
// holds the assignment locks through the checks and the insert, so two assignments at the same moment cannot
// both find the address or the slot free.
AssignResult AssignAddress(pg::Pool& pool, std::int64_t admin, std::int64_t volunteer, std::int64_t address,
                           std::string_view date, std::string_view time);

// Whether the admin may withdraw that appointment: it exists and its volunteer is one of the admin's.
pg::Result<bool> OwnsAppointment(pg::Pool& pool, std::int64_t admin, std::int64_t volunteer,
                                 std::int64_t address);
pg::Result<void> DeleteAppointment(pg::Pool& pool, std::int64_t volunteer, std::int64_t address);

}  // namespace models
