/*
 * Lists team leads, team members and volunteers without a team, and adds, checks and removes
 * memberships in the team table. The three lists share one helper, which runs a statement with a
 * single id and turns each row into a TeamUser. AddToTeam is the one method here with a
 * transaction: it locks the volunteer, counts their memberships and inserts only when there are
 * none. RemoveFromTeam takes no admin; whether a membership belongs to an admin's volunteer is the
 * question OwnsMembership answers.
 */
#include "models/teams.h"

#include <optional>

#include "models/locks.h"
#include "models/record_fields.h"

namespace models {
namespace {

// A row of (user_id, name) as far as it can be read: a NULL name (a NULL first or last name) stays empty.
TeamUser ReadTeamUser(const pg::Row& row) {
    TeamUser user;
    std::optional<std::string> name;
    // The name is read only after the id was, and the result of its read is dropped, so an
    // unreadable name gives an empty one and not a failed list.
    if (row.Read(0, user.ID)) {
        (void)row.Read(1, name);
    }
    user.Name = name.value_or("");
    return user;
}

// The statement must take the id as its only parameter and give the user id and the name as its
// first two columns, in that order.
pg::Result<std::vector<TeamUser>> QueryTeamUsers(pg::Pool& db, const char* sql, std::int64_t id) {
    auto rows = db.Query(sql, {id}, pg::Effect::ReadsOnly);
    if (!rows) {
        return pg::Fail(rows.error());
    }
    std::vector<TeamUser> users;
    for (const pg::Row& row : *rows) {
        users.push_back(ReadTeamUser(row));
    }
    return users;
}

}  // namespace

tmpl::Value TeamUser::to_value() const {
    // Built on the first call and kept for later ones; the language makes that first construction
    // run once even when threads arrive together.
    static const RecordFields fields("handlers.User", Field{"ID", &TeamUser::ID},
                                     Field{"Name", &TeamUser::Name});
    return fields.ValueOf(*this);
}

tmpl::Value TeamLead::to_value() const {
    static const RecordFields fields("handlers.TeamLead", Field{"ID", &TeamLead::ID},
                                     Field{"Name", &TeamLead::Name},
                                     Field{"Volunteers", &TeamLead::Volunteers});
    return fields.ValueOf(*this);
}

constexpr const char* kListTeamLeads =
    "SELECT u.user_id, u.first_name || ' ' || u.last_name AS name FROM users u JOIN admin_volunteers x ON "
    "x.volunteer_id = u.user_id WHERE u.role_id = 2 AND x.admin_id = $1";

pg::Result<std::vector<TeamUser>> ListTeamLeads(pg::Pool& db, std::int64_t adminID) {
    return QueryTeamUsers(db, kListTeamLeads, adminID);
}

constexpr const char* kListTeamMembers =
    "SELECT u.user_id, u.first_name || ' ' || u.last_name AS name FROM users u JOIN team t ON u.user_id = "
    "t.volunteer_id WHERE t.team_lead_id = $1";

pg::Result<std::vector<TeamUser>> ListTeamMembers(pg::Pool& db, std::int64_t teamLeadID) {
    return QueryTeamUsers(db, kListTeamMembers, teamLeadID);
}

// The left join leaves t.volunteer_id NULL for a volunteer without a team row, and the last
// condition keeps just those. A membership under another admin's lead also takes the volunteer off
// this list.
constexpr const char* kListUnassignedVolunteers =
    "SELECT u.user_id, u.first_name || ' ' || u.last_name AS name FROM users u LEFT JOIN team t ON u.user_id "
    "= "
    "t.volunteer_id JOIN admin_volunteers x ON x.volunteer_id = u.user_id WHERE u.role_id = 3 AND x.admin_id "
    "= $1 AND t.volunteer_id IS NULL";

pg::Result<std::vector<TeamUser>> ListUnassignedVolunteers(pg::Pool& db, std::int64_t adminID) {
    return QueryTeamUsers(db, kListUnassignedVolunteers, adminID);
}

constexpr const char* kCountMemberships = "SELECT COUNT(*) FROM team WHERE volunteer_id = $1";
constexpr const char* kInsertMembership = "INSERT INTO team (volunteer_id, team_lead_id) VALUES ($1, $2)";

base::Result<void, std::variant<TeamAddError, TeamAddRefusal>> AddToTeam(pg::Pool& db,
                                                                         std::int64_t volunteerID,
                                                                         std::int64_t teamLeadID) {
    return db.InTx([&](pg::Tx& tx) -> base::Result<void, std::variant<TeamAddError, TeamAddRefusal>> {
        // The lock must come before the count. Its key is the volunteer and not the lead, so adds
        // of one volunteer to two different leads also take turns, and the later one counts the
        // earlier one's row.
        if (auto locked = tx.Query(kAdvisoryXactLock,
                                   {static_cast<std::int32_t>(LockKind::TeamMember), LockKey(volunteerID)});
            !locked) {
            return base::Fail(TeamAddError(std::move(locked.error())));
        }
        std::int64_t memberships = 0;
        if (auto counted = tx.QueryRow(kCountMemberships, {volunteerID}).Scan(memberships); !counted) {
            return base::Fail(TeamAddError(std::move(counted.error())));
        }
        if (memberships > 0) {
            return base::Fail(TeamAddRefusal::AlreadyInTeam);
        }
        // The step is named here because TeamAddError takes Check when none is given.
        if (auto inserted = tx.Exec(kInsertMembership, {volunteerID, teamLeadID}); !inserted) {
            return base::Fail(TeamAddError(std::move(inserted.error()), TeamAddStep::Insert));
        }
        return {};
    });
}

// Both joins go by volunteer, so a row counts only when the same person is the admin's and in this
// lead's team. Whether the volunteer is active is not asked.
constexpr const char* kCountOwnedMembership =
    "SELECT COUNT(*) FROM admin_volunteers av JOIN team t ON av.volunteer_id = t.volunteer_id WHERE "
    "av.admin_id = $1 AND t.team_lead_id = $2 AND t.volunteer_id = $3";

pg::Result<bool> OwnsMembership(pg::Pool& db, std::int64_t adminID, std::int64_t teamLeadID,
                                std::int64_t volunteerID) {
    std::int64_t count = 0;
    if (auto counted =
            db.QueryRow(kCountOwnedMembership, {adminID, teamLeadID, volunteerID}, pg::Effect::ReadsOnly)
                .Scan(count);
        !counted) {
        return pg::Fail(counted.error());
    }
    return count > 0;
}

constexpr const char* kRemoveMembership = "DELETE FROM team WHERE team_lead_id = $1 AND volunteer_id = $2";

pg::Result<void> RemoveFromTeam(pg::Pool& db, std::int64_t teamLeadID, std::int64_t volunteerID) {
    // Deleting no row is a success too, so removing a membership that has already ended gives no
    // error.
    if (auto removed = db.Exec(kRemoveMembership, {teamLeadID, volunteerID}); !removed) {
        return pg::Fail(removed.error());
    }
    return {};
}

}  // namespace models
