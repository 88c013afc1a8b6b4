#pragma once

// The team builder: team leads with their members, the volunteers in no team, and the memberships an admin
// makes and ends.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "pg/pool.h"
#include "tmpl/value.h"

namespace models {

// A team member or a volunteer in no team: the id and the joined first and last name, empty when either is
// NULL. Templates know the record as handlers.User.
struct TeamUser {
    std::int64_t ID = 0;
    std::string Name;

    tmpl::Value to_value() const;
};

// Templates know the record as handlers.TeamLead.
struct TeamLead {
    std::int64_t ID = 0;
    std::string Name;
    std::vector<TeamUser> Volunteers;

    tmpl::Value to_value() const;
};

// The admin's team leads, without their members.
pg::Result<std::vector<TeamUser>> ListTeamLeads(pg::Pool& db, std::int64_t adminID);
// The members of the lead's team.
pg::Result<std::vector<TeamUser>> ListTeamMembers(pg::Pool& db, std::int64_t teamLeadID);
// The admin's volunteers (role 3) who are in no team.
pg::Result<std::vector<TeamUser>> ListUnassignedVolunteers(pg::Pool& db, std::int64_t adminID);

// A volunteer who is in a team already is not added to another.
enum class TeamAddRefusal { AlreadyInTeam };

// The statements of an add: the lock and the membership check, then the insert.
enum class TeamAddStep { Check, Insert };

// A statement of an add that failed. A transaction that fails to begin is reported at Check, one that fails
// to commit at Insert.
struct TeamAddError {
    TeamAddError(pg::Error e, TeamAddStep s = TeamAddStep::Check) : step(s), error(std::move(e)) {}
    TeamAddError(pg::CommitError c) : step(TeamAddStep::Insert), error(std::move(c.error)) {}

    TeamAddStep step;
    pg::Error error;
};

// Adds the volunteer to the lead's team. The check and the insert run under a lock on the volunteer, so two
// adds of one volunteer at the same moment cannot both find them free.
base::Result<void, std::variant<TeamAddError, TeamAddRefusal>> AddToTeam(pg::Pool& db,
                                                                         std::int64_t volunteerID,
                                                                         std::int64_t teamLeadID);

// Whether the volunteer is a member of the lead's team and one of the admin's volunteers.
pg::Result<bool> OwnsMembership(pg::Pool& db, std::int64_t adminID, std::int64_t teamLeadID,
                                std::int64_t volunteerID);
// Ends the volunteer's membership of the lead's team.
pg::Result<void> RemoveFromTeam(pg::Pool& db, std::int64_t teamLeadID, std::int64_t volunteerID);

}  // namespace models
