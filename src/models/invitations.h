#pragma once

// Admin invitations: an admin makes a single-use code that lets one person register as an admin while
// registration as an admin is closed. Only the code's digest is stored (table admin_invitation, which
// db/schema.sql creates; without it these calls fail with the database's error and nothing else changes).

#include <chrono>
#include <cstdint>
#include <string>

#include "models/people.h"
#include "pg/pool.h"

namespace models {

// Stores an invitation by the admin under the code's digest, good for the lifetime from now; when it ends, as
// "YYYY-MM-DD HH:MM UTC".
pg::Result<std::string> CreateInvitation(pg::Pool& db, std::int64_t adminID, const std::string& codeDigest,
                                         std::chrono::seconds lifetime);

enum class InvitationRefusal {
    Unusable,  // no invitation has that code, or it was used, or it has expired
};

// Uses the invitation with the code's digest up and creates the account as an admin (role 1), together: a
// refused or failed insert leaves the invitation unused, and of two registrations with one code only one
// gets it. The new user's id.
pg::TxResult<std::int64_t, InvitationRefusal> RegisterInvitedAdmin(pg::Pool& db,
                                                                   const std::string& codeDigest,
                                                                   NewAccount account);

}  // namespace models
