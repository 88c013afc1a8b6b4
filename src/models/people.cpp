/*
 * Reads and writes user accounts, the links from admins to volunteers and the dashboard's figures.
 * Reads on the pool are marked ReadsOnly; single numbers pass through Figure and volunteer lists
 * through ReadVolunteers, which depends on the column order of its statements. Changes that span
 * several statements run in one transaction, and their errors carry the step that failed.
 * InsertUser takes an open transaction, so account creation here and invited registration can both
 * build on it.
 */
#include "models/people.h"

#include <string>
#include <utility>
#include <variant>

namespace models {
namespace {

// The single column of the statement's first row.
template <typename T>
pg::Result<T> Figure(pg::Pool& db, const char* sql, const pg::Params& params = {}) {
    // The aggregate statements in this file give one row with a value even over empty tables:
    // COUNT yields 0, and the sums are wrapped in COALESCE because SUM over no rows is NULL.
    T figure{};
    if (auto read = db.QueryRow(sql, params, pg::Effect::ReadsOnly).Scan(figure); !read) {
        return pg::Fail(read.error());
    }
    return figure;
}

// Volunteers as the roster statements list them (id, e-mail, role, names, phone); a row that cannot be read
// is reported with the rest.
pg::Result<ReadRows<User>> ReadVolunteers(const pg::QueryResult& rows) {
    // A failed query fails the whole call, whereas one bad row only lands in unreadable and the
    // loop goes on.
    if (!rows) {
        return pg::Fail(rows.error());
    }
    ReadRows<User> volunteers;
    for (const pg::Row& row : *rows) {
        // A fresh User for each row keeps values of a partly read row out of the next. The Scan
        // order below must match the select lists of kListVolunteers and kRosterPage; change all
        // three together.
        User user;
        if (auto read =
                row.Scan(user.UserID, user.Email, user.RoleID, user.FirstName, user.LastName, user.Phone);
            !read) {
            volunteers.unreadable.push_back(std::move(read.error()));
            continue;
        }
        volunteers.rows.push_back(std::move(user));
    }
    return volunteers;
}

}  // namespace

// A database error is passed on as an error and not reported as NotLinked, so callers can tell a
// refusal from a failed lookup.
pg::Result<AdminLink> checkAdminLink(pg::Pool& db, std::int64_t adminID, const pg::Param& userID) {
    auto count = Figure<std::int64_t>(db, kCountActiveLink, {adminID, userID});
    if (!count) {
        return pg::Fail(count.error());
    }
    return *count == 0 ? AdminLink::NotLinked : AdminLink::Linked;
}

// Counts active links only. The roster statements below do not look at is_active, so a roster can
// be longer than this number.
constexpr const char* kCountActiveVolunteers =
    "SELECT COUNT(av.volunteer_id) FROM admin_volunteers av WHERE av.admin_id = $1 AND av.is_active = TRUE;";

pg::Result<std::int64_t> CountActiveVolunteers(pg::Pool& db, std::int64_t adminID) {
    return Figure<std::int64_t>(db, kCountActiveVolunteers, {adminID});
}

constexpr const char* kTotalDonations = "SELECT COALESCE(SUM(amount_donated), 0) FROM poll_responce;";

pg::Result<double> TotalDonations(pg::Pool& db) {
    return Figure<double>(db, kTotalDonations);
}

// The dashboard's address figures come from address_tally, which triggers keep exact per quadrant
// (db/schema.sql), instead of from two counts over every address at each view.
constexpr const char* kCountValidatedAddresses =
    "SELECT COALESCE(sum(validated), 0)::bigint FROM address_tally";

pg::Result<std::int64_t> CountValidatedAddresses(pg::Pool& db) {
    return Figure<std::int64_t>(db, kCountValidatedAddresses);
}

// The CASE avoids dividing by zero when there are no addresses. The numeric casts keep the
// fraction: 1 unvalidated of 3 addresses gives 33.33, where integer division would give 0.
constexpr const char* kHousesLeftPercent =
    "SELECT CASE WHEN COALESCE(sum(addresses), 0) = 0 THEN 0 ELSE ROUND((sum(unvalidated)::numeric / "
    "sum(addresses)::numeric) * 100, 2) END FROM address_tally";

pg::Result<double> HousesLeftPercent(pg::Pool& db) {
    return Figure<double>(db, kHousesLeftPercent);
}

// Has no ORDER BY, so the order of the rows is up to the database.
constexpr const char* kListVolunteers =
    R"(SELECT u.user_id, u.email, u.role_id, u.first_name, u.last_name, u.phone FROM "users" u JOIN admin_volunteers av ON u.user_id = av.volunteer_id WHERE av.admin_id = $1 AND ( u.role_id = 3 OR u.role_id = 2 ))";

pg::Result<ReadRows<User>> ListVolunteers(pg::Pool& db, std::int64_t adminID) {
    return ReadVolunteers(db.Query(kListVolunteers, {adminID}, pg::Effect::ReadsOnly));
}

// Keyed by user id, so a page far into a large roster costs what the first does. The search is a LIKE
// pattern whose own characters the caller escaped.
constexpr const char* kRosterPage =
    R"(SELECT u.user_id, u.email, u.role_id, u.first_name, u.last_name, u.phone FROM "users" u JOIN )"
    "admin_volunteers av ON u.user_id = av.volunteer_id WHERE av.admin_id = $1 AND u.role_id IN (2, 3) AND "
    "av.volunteer_id > $2 AND (u.first_name || ' ' || u.last_name || ' ' || u.email) ILIKE $3 ORDER BY "
    "av.volunteer_id LIMIT $4";

// Fetches one row beyond kRosterPageSize, by which a caller can tell that another page follows.
// The id in `after` is itself excluded, so passing the last id shown continues without repeating
// it.
pg::Result<ReadRows<User>> ListRosterPage(pg::Pool& db, std::int64_t adminID, std::string_view search,
                                          std::int64_t after) {
    std::string pattern = "%";
    for (char c : search) {
        // Backslash is LIKE's default escape character, so it needs escaping as well. A search for
        // a_b becomes %a\_b% and matches a real underscore only; an empty search becomes %%, which
        // matches any text.
        if (c == '\\' || c == '%' || c == '_') {
            pattern += '\\';
        }
        pattern += c;
    }
    pattern += '%';
    return ReadVolunteers(
        db.Query(kRosterPage, {adminID, after, pattern, kRosterPageSize + 1}, pg::Effect::ReadsOnly));
}

// A user with another role yields no row, just as an unknown id does.
constexpr const char* kFindVolunteer =
    R"(SELECT user_id, email, role_id, first_name, last_name, phone FROM "users" )"
    "WHERE user_id = $1 AND (role_id = 3 OR role_id = 2)";

pg::Result<User> FindVolunteer(pg::Pool& db, const pg::Param& userID) {
    User volunteer;
    if (auto found = db.QueryRow(kFindVolunteer, {userID}, pg::Effect::ReadsOnly)
                         .Scan(volunteer.UserID, volunteer.Email, volunteer.RoleID, volunteer.FirstName,
                               volunteer.LastName, volunteer.Phone);
        !found) {
        return pg::Fail(found.error());
    }
    return volunteer;
}

constexpr const char* kFindTeamOfMember = "SELECT team_id FROM team WHERE volunteer_id = $1";
// Empties the member's place and keeps the team's row.
constexpr const char* kLeaveTeam = "UPDATE team SET volunteer_id = NULL WHERE team_id = $1";
constexpr const char* kUpdateVolunteer =
    R"(UPDATE "users" SET first_name = $1, last_name = $2, email = $3, phone = $4, role_id = $5 WHERE user_id = $6)";

// Saves the volunteer's details and, when the new role is 2, first takes them out of the team they
// are a member of. Both happen in one transaction, so a failed update does not leave them without
// their team.
base::Result<void, SaveVolunteerError> SaveVolunteer(pg::Pool& db, const pg::Param& userID,
                                                     const VolunteerChange& change) {
    // Looks at the requested role alone, so saving someone who already has role 2 runs the team
    // lookup too.
    const bool becomesLead = change.roleID == 2;
    auto saved = db.InTx([&](pg::Tx& tx) -> pg::TxResult<void, SaveVolunteerError> {
        if (becomesLead) {
            std::int64_t teamID = 0;
            auto member = tx.QueryRow(kFindTeamOfMember, {userID}).Scan(teamID);
            // No row just means the volunteer is in no team, and the save carries on.
            if (!member && !member.error().IsNoRows()) {
                return base::Fail(SaveVolunteerError{SaveStep::LookUpTeam, std::move(member.error())});
            }
            if (member) {
                if (auto cleared = tx.Exec(kLeaveTeam, {teamID}); !cleared) {
                    return base::Fail(
                        SaveVolunteerError{SaveStep::ClearTeam, std::move(cleared.error()), teamID});
                }
            }
        }
        if (auto updated = tx.Exec(kUpdateVolunteer, {change.firstName, change.lastName, change.email,
                                                      change.phone, change.roleID, userID});
            !updated) {
            return base::Fail(SaveVolunteerError{SaveStep::UpdateUser, std::move(updated.error())});
        }
        return {};
    });
    if (saved) {
        return {};
    }
    // The error is either one a step above made, already naming its step, or a plain pg::Error
    // from the transaction itself.
    if (auto* failed = std::get_if<SaveVolunteerError>(&saved.error())) {
        return base::Fail(std::move(*failed));
    }
    // A plain pg::Error names no step, so it is put down to the first one the callback would have
    // run: the team lookup for role 2, otherwise the update.
    const SaveStep first = becomesLead ? SaveStep::LookUpTeam : SaveStep::UpdateUser;
    return base::Fail(SaveVolunteerError{first, std::move(std::get<pg::Error>(saved.error()))});
}

constexpr const char* kFindProfile =
    R"(SELECT user_id, first_name, last_name, email, phone, role_id, created_at, updated_at, admin_code FROM "users" WHERE user_id = $1)";

// Leaves Password unset, since the statement does not select it.
pg::Result<User> FindProfile(pg::Pool& db, std::int64_t userID) {
    User user;
    if (auto found = db.QueryRow(kFindProfile, {userID}, pg::Effect::ReadsOnly)
                         .Scan(user.UserID, user.FirstName, user.LastName, user.Email, user.Phone,
                               user.RoleID, user.CreatedAt, user.UpdatedAt, user.AdminCode);
        !found) {
        return pg::Fail(found.error());
    }
    return user;
}

// Email and role are left alone here; SaveVolunteer is what changes those.
constexpr const char* kUpdateProfile =
    R"(UPDATE "users" SET first_name = $1, last_name = $2, phone = $3, updated_at = NOW() WHERE user_id = $4)";

pg::Result<void> UpdateProfile(pg::Pool& db, std::int64_t userID, const std::string& firstName,
                               const std::string& lastName, const std::string& phone) {
    if (auto updated = db.Exec(kUpdateProfile, {firstName, lastName, phone, userID}); !updated) {
        return pg::Fail(updated.error());
    }
    return {};
}

constexpr const char* kFindLogin = R"(SELECT user_id, password, role_id FROM "users" WHERE email = $1)";

// Fills only the id, role and Password, the last being the hash InsertUser stored. Comparing it
// with what was typed is up to the caller.
pg::Result<User> FindLogin(pg::Pool& db, const std::string& email) {
    User user;
    if (auto found = db.QueryRow(kFindLogin, {email}, pg::Effect::ReadsOnly)
                         .Scan(user.UserID, user.Password, user.RoleID);
        !found) {
        return pg::Fail(found.error());
    }
    return user;
}

constexpr const char* kFindAdminByCode = "SELECT user_id FROM users WHERE role_id = 1 AND admin_code = $1";

// Has three outcomes: the admin's id, an empty optional when no admin has the code, and an error
// when the lookup itself failed.
pg::Result<std::optional<std::int64_t>> FindAdminByCode(pg::Pool& db, const std::string& adminCode) {
    std::int64_t adminID = 0;
    if (auto found = db.QueryRow(kFindAdminByCode, {adminCode}, pg::Effect::ReadsOnly).Scan(adminID);
        !found) {
        if (found.error().IsNoRows()) {
            return std::optional<std::int64_t>();
        }
        return pg::Fail(found.error());
    }
    return std::optional<std::int64_t>(adminID);
}

constexpr const char* kInsertUser =
    "INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES ($1, $2, $3, $4, $5, "
    "$6) RETURNING user_id";
// Leaves is_active to the column's default, which decides whether CountActiveVolunteers counts the
// new link.
constexpr const char* kLinkVolunteer =
    "INSERT INTO admin_volunteers (admin_id, volunteer_id) VALUES ($1, $2)";

// Commits nothing itself; the row stands or falls with the caller's transaction. It ignores
// account.adminID, as linking is CreateAccount's work.
pg::Result<std::int64_t> InsertUser(pg::Tx& tx, const NewAccount& account) {
    std::int64_t userID = 0;
    if (auto inserted = tx.QueryRow(kInsertUser, {account.firstName, account.lastName, account.email,
                                                  account.phone, account.passwordHash, account.roleID})
                            .Scan(userID);
        !inserted) {
        return pg::Fail(std::move(inserted.error()));
    }
    return userID;
}

base::Result<void, RegisterError> CreateAccount(pg::Pool& db, const NewAccount& account) {
    return db.InTx([&](pg::Tx& tx) -> base::Result<void, RegisterError> {
        auto userID = InsertUser(tx, account);
        if (!userID) {
            return base::Fail(RegisterError(std::move(userID.error())));
        }
        // Only role 3 is linked to an admin, so adminID matters for that role alone. A failed link
        // returns an error, which keeps the user from being created without one.
        if (account.roleID == 3) {
            if (auto linked = tx.Exec(kLinkVolunteer, {account.adminID, *userID}); !linked) {
                return base::Fail(RegisterError(std::move(linked.error()), RegisterStep::LinkToAdmin));
            }
        }
        return {};
    });
}

constexpr const char* kUserName = "SELECT first_name FROM users WHERE user_id = $1";

// Builds the statement without running it; the result of running it goes to UserName.
pg::Statement UserNameStatement(std::int64_t userID) {
    return pg::Statement{kUserName, {userID}};
}

// Passes on only the message text, so a caller cannot test the error with IsNoRows.
base::Result<std::string, std::string> UserName(pg::QueryResult answer) {
    std::string name;
    if (auto found = pg::FirstRow(std::move(answer)).Scan(name); !found) {
        return base::Fail(found.error().message);
    }
    return name;
}

}  // namespace models
