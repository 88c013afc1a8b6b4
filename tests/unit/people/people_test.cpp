// The transactions of the people and teams models on a real database: each failure names the step that
// failed, and whatever the transaction had done before it is rolled back.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/people.h"
#include "models/teams.h"
#include "pg/fresh_database.h"
#include "pg/ports.h"

namespace {

// What a model call came back with, in words a table can hold.
std::string SaveOutcome(const base::Result<void, models::SaveVolunteerError>& saved) {
    // A result that holds a value means the whole transaction committed; the error is read only
    // after this check.
    if (saved) {
        return "saved";
    }
    switch (saved.error().step) {
        case models::SaveStep::LookUpTeam:
            return "LookUpTeam";
        case models::SaveStep::ClearTeam:
            // The team's ID goes into the text because the error carries it from the lookup to the
            // failed clearing, so the table can check that the right team was meant: team 7 gives
            // "ClearTeam 7".
            return fmt::format("ClearTeam {}", saved.error().teamID);
        case models::SaveStep::UpdateUser:
            return "UpdateUser";
    }
    // Reached only by a step outside the three cases; the empty text equals no expected outcome,
    // so such a step fails the comparison.
    return "";
}

// The error holds one of two things: a refusal, where the statements ran but the answer is no, or
// a database error with its step. The refusal is ruled out first, so the std::get that follows
// finds the other alternative and does not throw.
std::string AddOutcome(
    const base::Result<void, std::variant<models::TeamAddError, models::TeamAddRefusal>>& added) {
    if (added) {
        return "added";
    }
    if (std::holds_alternative<models::TeamAddRefusal>(added.error())) {
        return "AlreadyInTeam";
    }
    return std::get<models::TeamAddError>(added.error()).step == models::TeamAddStep::Check ? "Check"
                                                                                            : "Insert";
}

std::string RegisterOutcome(const base::Result<void, models::RegisterError>& created) {
    if (created) {
        return "created";
    }
    return created.error().step == models::RegisterStep::CreateUser ? "CreateUser" : "LinkToAdmin";
}

// GoogleTest builds a new fixture object for each test, so each test starts on its own database
// with the rows below.
class PeopleModel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(db_.error()) << *db_.error();
        // User 3 is a member of team 7 under lead 2, and user 4 has no team, which gives the cases
        // one volunteer of each kind. The IDs are written by hand and do not advance the
        // sequences, so both are set to 10: the next generated ID is 11 and cannot collide with a
        // seeded row.
        ASSERT_FALSE(db_.Sql(R"(
            INSERT INTO users (user_id, first_name, last_name, email, phone, password, role_id, admin_code)
            VALUES (1, 'Ada', 'Admin', 'ada@example.com', '1', 'x', 1, 'CODE'),
                   (2, 'Lee', 'Lead', 'lee@example.com', '2', 'x', 2, NULL),
                   (3, 'Mia', 'Member', 'mia@example.com', '3', 'x', 3, NULL),
                   (4, 'Val', 'Volunteer', 'val@example.com', '4', 'x', 3, NULL);
            INSERT INTO admin_volunteers (admin_id, volunteer_id) VALUES (1, 2), (1, 3), (1, 4);
            INSERT INTO team (team_id, volunteer_id, team_lead_id) VALUES (7, 3, 2);
            SELECT setval(pg_get_serial_sequence('users', 'user_id'), 10);
            SELECT setval(pg_get_serial_sequence('team', 'team_id'), 10);)")
                         .err);
    }

    // Every row the people models write, in one text.
    std::string Tables() const {
        // The ORDER BY inside each string_agg fixes the order of the rows, so two calls give equal
        // texts exactly when the listed columns are equal. Without it, an update that was rolled
        // back could still reorder the rows and look like a change.
        return db_.Scalar(
            "SELECT concat_ws(' | ', (SELECT string_agg(concat_ws(',', user_id, first_name, last_name, "
            "email, "
            "phone, role_id), ';' ORDER BY user_id) FROM users), (SELECT string_agg(concat_ws(',', team_id, "
            "volunteer_id, team_lead_id), ';' ORDER BY team_id) FROM team), (SELECT "
            "string_agg(concat_ws(',', "
            "admin_id, volunteer_id, is_active), ';' ORDER BY volunteer_id) FROM admin_volunteers))");
    }

    testpg::FreshDatabase db_;
};

TEST_F(PeopleModel, AFailedStepRollsBackWhatCameBeforeIt) {
    pg::Pool pool(db_.conninfo(), 2);
    // Role 2 is what brings the team steps into play: the save looks up the member's team and
    // clears it before the user row is updated. The other fields repeat the seeded row of user 3.
    const models::VolunteerChange promotion{
        .firstName = "Mia", .lastName = "Member", .email = "mia@example.com", .phone = "3", .roleID = 2};
    // The address belongs to user 4, so the update of the user row breaks the unique key after the
    // team steps have succeeded.
    models::VolunteerChange taken = promotion;
    taken.email = "val@example.com";
    // The e-mail is free, so the user row can be written; admin 99 does not exist, so the link
    // that follows is what fails.
    const models::NewAccount volunteer{.firstName = "New",
                                       .lastName = "Volunteer",
                                       .email = "new@example.com",
                                       .phone = "5",
                                       .passwordHash = "x",
                                       .roleID = 3,
                                       .adminID = 99};
    // Here the admin exists and the e-mail is taken, so the failure moves to the first step.
    models::NewAccount duplicate = volunteer;
    duplicate.email = "val@example.com";
    duplicate.adminID = 1;

    // The model calls return different types, so each case wraps its call and turns the result
    // into text. The breakage and repair are SQL run around the call, and stay empty where the
    // arguments alone cause the failure.
    struct Case {
        std::string name;
        std::string breakage, repair;
        std::function<std::string()> run;
        std::string outcome;
    };
    // The trigger fires on updates only, so the lookup of the team still works and the clearing is
    // the step that is refused.
    const std::string frozen =
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'frozen'; "
        "END$$; "
        "CREATE TRIGGER frozen BEFORE UPDATE ON team FOR EACH ROW EXECUTE FUNCTION refuse()";
    const std::vector<Case> cases = {
        // The member left the team before the update was refused: the membership comes back.
        {"promotion to a taken e-mail", "", "",
         [&] { return SaveOutcome(models::SaveVolunteer(pool, 3, taken)); }, "UpdateUser"},
        {"promotion with the team frozen", frozen, "DROP TRIGGER frozen ON team; DROP FUNCTION refuse()",
         [&] { return SaveOutcome(models::SaveVolunteer(pool, 3, promotion)); }, "ClearTeam 7"},
        {"promotion with no team table", "ALTER TABLE team RENAME TO team_away",
         "ALTER TABLE team_away RENAME TO team",
         [&] { return SaveOutcome(models::SaveVolunteer(pool, 3, promotion)); }, "LookUpTeam"},
        {"add of a member", "", "", [&] { return AddOutcome(models::AddToTeam(pool, 3, 2)); },
         "AlreadyInTeam"},
        {"add to an unknown lead", "", "", [&] { return AddOutcome(models::AddToTeam(pool, 4, 99)); },
         "Insert"},
        // The user row was written before the link was refused: no account is left.
        {"volunteer of an unknown admin", "", "",
         [&] { return RegisterOutcome(models::CreateAccount(pool, volunteer)); }, "LinkToAdmin"},
        {"account with a taken e-mail", "", "",
         [&] { return RegisterOutcome(models::CreateAccount(pool, duplicate)); }, "CreateUser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the breakage, because one case renames the team table and this query reads
        // it.
        const std::string before = Tables();
        if (!c.breakage.empty()) {
            ASSERT_FALSE(db_.Sql(c.breakage).err);
        }
        const std::string outcome = c.run();
        // The repair runs before anything is compared: Tables() needs the team table back, and the
        // cases share one database, so a leftover trigger would spoil the later ones.
        if (!c.repair.empty()) {
            ASSERT_FALSE(db_.Sql(c.repair).err);
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(Tables(), before);
    }
    // A failure path that kept its connection would leave fewer idle connections than open ones.
    const auto stats = pool.Stats();
    EXPECT_EQ(stats.open, stats.idle) << "every connection went back";
}

// A transaction that cannot begin is reported at the first step of its work, so each page gives the answer of
// the statement it could not run.
TEST(PeopleModelUnreachable, ATransactionThatCannotBeginFailsAtItsFirstStep) {
    const int port = testpg::FreeLocalPort();
    ASSERT_NE(port, 0);
    // Nothing is expected to listen on the port, so connecting fails; the timeout bounds the wait
    // should the refusal not come at once.
    pg::Pool pool(fmt::format("host=127.0.0.1 port={} dbname=none user=none connect_timeout=5", port), 1);
    const models::VolunteerChange lead{
        .firstName = "A", .lastName = "B", .email = "c", .phone = "d", .roleID = 2};
    // Role 3 has no team steps, so the first step of this save is the update itself and not the
    // lookup.
    models::VolunteerChange volunteer = lead;
    volunteer.roleID = 3;
    const models::NewAccount account{.firstName = "A",
                                     .lastName = "B",
                                     .email = "c",
                                     .phone = "d",
                                     .passwordHash = "x",
                                     .roleID = 3,
                                     .adminID = 1};

    // The IDs passed here need not exist, since no statement gets as far as a server.
    EXPECT_EQ(SaveOutcome(models::SaveVolunteer(pool, 3, lead)), "LookUpTeam");
    EXPECT_EQ(SaveOutcome(models::SaveVolunteer(pool, 3, volunteer)), "UpdateUser");
    EXPECT_EQ(AddOutcome(models::AddToTeam(pool, 3, 2)), "Check");
    EXPECT_EQ(RegisterOutcome(models::CreateAccount(pool, account)), "CreateUser");
}

}  // namespace
