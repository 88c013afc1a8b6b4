#pragma once

// Users and their roles, the links between an admin and the volunteers they recruited, accounts and sign-in,
// and the figures of the admin's dashboard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "models/records.h"
#include "pg/pool.h"

namespace models {

// The user's first name: the statement, for a page that sends it along with its own, and what its answer
// gives.
pg::Statement UserNameStatement(std::int64_t userID);
base::Result<std::string, std::string> UserName(pg::QueryResult answer);

// How many active links join the admin ($1) to the user ($2).
inline constexpr const char* kCountActiveLink =
    "SELECT COUNT(*) FROM admin_volunteers av JOIN users u ON av.volunteer_id = u.user_id WHERE av.admin_id "
    "= $1 AND u.user_id = $2 AND av.is_active = true";

// The rows of a listing that could be read, and the errors of those that could not, in row order.
template <class T>
struct ReadRows {
    std::vector<T> rows;
    std::vector<pg::Error> unreadable;
};

enum class AdminLink { Linked, NotLinked };

// Whether the user is actively linked to the admin in admin_volunteers.
pg::Result<AdminLink> checkAdminLink(pg::Pool& db, std::int64_t adminID, const pg::Param& userID);

// Admin dashboard: the admin's active volunteers, the donations of every poll answer, the validated addresses
// and the share of addresses not yet validated (0 to 100, two decimals; 0 without addresses).
pg::Result<std::int64_t> CountActiveVolunteers(pg::Pool& db, std::int64_t adminID);
pg::Result<double> TotalDonations(pg::Pool& db);
pg::Result<std::int64_t> CountValidatedAddresses(pg::Pool& db);
pg::Result<double> HousesLeftPercent(pg::Pool& db);

// Roster: the volunteers and team leads linked to the admin (UserID, Email, RoleID, FirstName, LastName and
// Phone filled), whether the link is active or not.
pg::Result<ReadRows<User>> ListVolunteers(pg::Pool& db, std::int64_t adminID);

// The roster a page at a time: kRosterPageSize of the admin's team leads and volunteers after the user id
// `after`, in id order, whose name or e-mail address holds `search` (ignoring case; empty: everyone), and one
// more when there are more, so the page knows to link the next.
inline constexpr std::int64_t kRosterPageSize = 50;
pg::Result<ReadRows<User>> ListRosterPage(pg::Pool& db, std::int64_t adminID, std::string_view search,
                                          std::int64_t after);

// A volunteer or team lead by id, with the fields of the roster; NoRows for anyone else.
pg::Result<User> FindVolunteer(pg::Pool& db, const pg::Param& userID);

// What the roster's edit form changes.
struct VolunteerChange {
    std::string firstName;
    std::string lastName;
    std::string email;
    std::string phone;
    std::int64_t roleID = 0;  // 2 (team lead) or 3 (volunteer)
};

// The statements of a save, in their order.
enum class SaveStep { LookUpTeam, ClearTeam, UpdateUser };

// A save that failed: the step whose statement failed and its error; teamID is the team being left, for
// ClearTeam. A transaction that fails to begin is reported at the save's first step, one that fails to commit
// at its last, the user update.
struct SaveVolunteerError {
    SaveVolunteerError(SaveStep s, pg::Error e, std::int64_t team = 0)
        : step(s), error(std::move(e)), teamID(team) {}
    SaveVolunteerError(pg::CommitError c) : step(SaveStep::UpdateUser), error(std::move(c.error)) {}

    SaveStep step;
    pg::Error error;
    std::int64_t teamID = 0;
};

// Stores the form's fields on the user. A new team lead first leaves the team they were a member of; both
// changes are made together, so a refused user update leaves the membership as it was.
base::Result<void, SaveVolunteerError> SaveVolunteer(pg::Pool& db, const pg::Param& userID,
                                                     const VolunteerChange& change);

// Profile: the user's row without the password hash, and the fields the user may change.
pg::Result<User> FindProfile(pg::Pool& db, std::int64_t userID);
pg::Result<void> UpdateProfile(pg::Pool& db, std::int64_t userID, const std::string& firstName,
                               const std::string& lastName, const std::string& phone);

// Sign-in: the user with the e-mail, with UserID, Password (the bcrypt hash) and RoleID filled; NoRows when
// there is none.
pg::Result<User> FindLogin(pg::Pool& db, const std::string& email);

// Registration: the admin whose code a volunteer gave, nullopt when no admin has it.
pg::Result<std::optional<std::int64_t>> FindAdminByCode(pg::Pool& db, const std::string& adminCode);

// What the registration form gives a new account.
struct NewAccount {
    std::string firstName;
    std::string lastName;
    std::string email;
    std::string phone;
    std::string passwordHash;
    std::int64_t roleID = 0;
    std::int64_t adminID = 0;  // the recruiting admin of a volunteer (role 3)
};

// The statements of a registration: the user row, then a volunteer's link to the admin.
enum class RegisterStep { CreateUser, LinkToAdmin };

// A registration that failed: the step whose statement failed and its error. A transaction that fails to
// begin or to commit counts as CreateUser.
struct RegisterError {
    explicit RegisterError(pg::Error e, RegisterStep s = RegisterStep::CreateUser)
        : step(s), error(std::move(e)) {}

    RegisterStep step;
    pg::Error error;
};

// The user row of a new account in the caller's transaction (no link to an admin); its user_id.
pg::Result<std::int64_t> InsertUser(pg::Tx& tx, const NewAccount& account);

// Creates the account and, for a volunteer, its link to the admin, together: a failed link leaves no account
// behind.
base::Result<void, RegisterError> CreateAccount(pg::Pool& db, const NewAccount& account);

}  // namespace models
