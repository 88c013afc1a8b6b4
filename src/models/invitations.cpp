/*
 * Keeps admin invitations in the database and turns a valid one into an admin account. Creating
 * one is a single insert. Registering runs three statements in one transaction: claim the
 * invitation, insert the account through InsertUser, then record who used it. An error returned
 * from any step leaves the transaction callback, so the claim does not outlast a failed insert.
 */
#include "models/invitations.h"

#include <utility>

namespace models {

// The database's clock sets the expiry, and the claim compares against that same clock. A lifetime
// of 3600 ends one hour after the insert.
constexpr const char* kCreateInvitation =
    "INSERT INTO admin_invitation (code_hash, created_by, expires_at) VALUES ($1, $2, now() + $3 * interval "
    "'1 second') RETURNING to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') || ' UTC'";

pg::Result<std::string> CreateInvitation(pg::Pool& db, std::int64_t adminID, const std::string& codeDigest,
                                         std::chrono::seconds lifetime) {
    std::string expires;
    if (auto stored =
            db.QueryRow(kCreateInvitation, {codeDigest, adminID, static_cast<std::int64_t>(lifetime.count())})
                .Scan(expires);
        !stored) {
        return pg::Fail(std::move(stored.error()));
    }
    return expires;
}

// The row lock of the update makes a second registration with the code wait, then find it used.
constexpr const char* kClaimInvitation =
    "UPDATE admin_invitation SET used_at = now() WHERE code_hash = $1 AND used_at IS NULL AND expires_at > "
    "now() RETURNING invitation_id";
// Separate from the claim because the new user's id exists only after the account is inserted,
// which has to follow the claim.
constexpr const char* kInvitationUsedBy = "UPDATE admin_invitation SET used_by = $2 WHERE invitation_id = $1";

pg::TxResult<std::int64_t, InvitationRefusal> RegisterInvitedAdmin(pg::Pool& db,
                                                                   const std::string& codeDigest,
                                                                   NewAccount account) {
    // Overrides whatever role the caller filled in, so this path creates nothing but admins.
    account.roleID = 1;
    account.adminID = 0;
    return db.InTx([&](pg::Tx& tx) -> pg::TxResult<std::int64_t, InvitationRefusal> {
        std::int64_t invitationID = 0;
        if (auto claimed = tx.QueryRow(kClaimInvitation, {codeDigest}).Scan(invitationID); !claimed) {
            if (claimed.error().IsNoRows()) {
                return base::Fail(InvitationRefusal::Unusable);
            }
            return base::Fail(std::move(claimed.error()));
        }
        auto userID = InsertUser(tx, account);
        if (!userID) {
            return base::Fail(std::move(userID.error()));
        }
        if (auto used = tx.Exec(kInvitationUsedBy, {invitationID, *userID}); !used) {
            return base::Fail(std::move(used.error()));
        }
        return *userID;
    });
}

}  // namespace models
