// Turfs saved, edited, deleted, handed to a volunteer or a team and withdrawn; the team lead's page and its
// moves, also two at once; today's figures against a direct aggregate; a database without the turf tables.

#include <future>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

// Far enough ahead that the checks for past days and finished windows let it through, and fixed so
// that expected times can be written out.
constexpr const char* kDate = "2031-03-03";

// One server and database serve the whole suite, so what a test leaves behind is seen by the later
// ones. A turf takes the doors inside its area, which is why the tests keep apart by latitude (10,
// 11, 12 and so on). A new test needs a latitude of its own, or its turfs would pick up another
// test's doors.
class Turfs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testapp::AppOptions options;
        options.dotenv = {{"DB_MAX_CONNS", "16"}, {"HTTP_THREADS", "8"}};
        app_ = new testapp::AppServer(options);
        // Returning from the static set-up does not stop the tests; the error stays on the server,
        // and SetUp fails each test with it.
        if (!app_->error().empty()) {
            return;
        }
        // Ids rise in the order of creation, and the team test counts on memberA_ coming before
        // memberB_.
        admin_ = app_->AddUser("ada@example.org", "pw", 1, "Ada");
        otherAdmin_ = app_->AddUser("oz@example.org", "pw", 1, "Oz");
        vol_ = app_->AddUser("vic@example.org", "pw", 3, "Vic");
        lead_ = app_->AddUser("lea@example.org", "pw", 2, "Lea");
        memberA_ = app_->AddUser("amy@example.org", "pw", 3, "Amy");
        memberB_ = app_->AddUser("ben@example.org", "pw", 3, "Ben");
        otherLead_ = app_->AddUser("liz@example.org", "pw", 2, "Liz");
        otherMember_ = app_->AddUser("ola@example.org", "pw", 3, "Ola");
        // admin_ has vol_, lead_, memberA_ and memberB_; the two members are in lead_'s team and
        // vol_ is in none. otherAdmin_ has otherLead_ with otherMember_ as the team, which
        // supplies the ids that admin_ and lead_ must not reach.
        EXPECT_FALSE(app_->db()
                         .Sql(fmt::format(
                             "INSERT INTO admin_volunteers VALUES ({0}, {1}, true), ({0}, {2}, true), "
                             "({0}, {3}, true), ({0}, {4}, true), ({5}, {6}, true), ({5}, {7}, true); "
                             "INSERT INTO team (volunteer_id, team_lead_id) VALUES ({3}, {2}), ({4}, "
                             "{2}), ({7}, {6})",
                             admin_, vol_, lead_, memberA_, memberB_, otherAdmin_, otherLead_, otherMember_))
                         .err);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(app_->error(), ""); }

    static testapp::AppServer& app() { return *app_; }
    static std::string Sql(const std::string& sql) { return app().db().Scalar(sql); }

    // n doors in a row at latitude lat, the first westernmost at -114.00 - 0.01 (n - 1), the ids in
    // east-to-west order; and the area round them.
    static std::vector<std::int64_t> Doors(double lat, int n) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < n; ++i) {
            // Door i stands at longitude -114.0 - 0.01 i: with n = 4 the front id is at -114.00,
            // the easternmost, and the back id at -114.03. A walk from the west therefore starts
            // with the last id. The address carries the latitude, as in "2 Row 13".
            ids.push_back(std::stoll(Sql(
                fmt::format("INSERT INTO address_database (address, street_name, street_type, "
                            "street_quadrant, house_number, longitude, latitude) VALUES ('{} Row {}', 'Row', "
                            "'St', 'NE', '{}', {}, {}) RETURNING address_id",
                            i + 1, lat, i + 1, -114.0 - 0.01 * i, lat))));
        }
        return ids;
    }
    static std::string Area(double lat, int n) {
        // The box reaches half a door's spacing, 0.005, past the row on each side. For n = 3 it
        // runs from -114.025 to -113.995 and holds the doors at -114.02, -114.01 and -114.00.
        // Corners are "latitude longitude" pairs joined by commas.
        const double west = -114.0 - 0.01 * (n - 1) - 0.005;
        return fmt::format("{} {},{} {},{} {},{} {}", lat - 0.005, west, lat + 0.005, west, lat + 0.005,
                           -113.995, lat - 0.005, -113.995);
    }

    // The default argument is evaluated at each call, so it picks up the id that SetUpTestSuite
    // stored, not the initial 0.
    static testhttp::Response Save(const testhttp::HeaderList& form, std::int64_t admin = admin_) {
        return app().Post("/turfs/save", form, app().Session(admin, 1));
    }
    // A new turf round the doors; its id.
    static std::int64_t NewTurf(const std::string& name, double lat, int n) {
        auto r = Save({{"name", name}, {"area", Area(lat, n)}});
        EXPECT_EQ(r.status, 303) << r.body;
        // The save answers with a redirect, so the id is looked up: the highest turf_id of this
        // admin is the new one as long as no other save by admin_ runs at the same time.
        return std::stoll(Sql(fmt::format("SELECT max(turf_id) FROM turf WHERE admin_id = {}", admin_)));
    }
    static testhttp::Response Assign(std::int64_t turf, const std::string& assignee, const std::string& start,
                                     const std::string& end, const std::string& date = kDate,
                                     std::int64_t admin = admin_) {
        return app().Post("/turfs/assign",
                          {{"turf_id", std::to_string(turf)},
                           {"assignee", assignee},
                           {"appointment_date", date},
                           {"start_time", start},
                           {"end_time", end}},
                          app().Session(admin, 1));
    }
    // The door's appointments as "user@HH:MM", by address.
    static std::string Held(std::int64_t door) {
        // The coalesce turns "no appointment" into an empty string that tests can compare with. A
        // second appointment on the door would be joined with ";", so an equality check also
        // proves that there is just one.
        return Sql(
            fmt::format("SELECT coalesce(string_agg(user_id || '@' || to_char(appointment_time, "
                        "'HH24:MI'), ';'), '') FROM appointment WHERE address_id = {}",
                        door));
    }
    static testhttp::Response Visit(std::int64_t door, std::int64_t user, const std::string& outcome) {
        return app().Post("/visits", {{"address_id", std::to_string(door)}, {"outcome", outcome}},
                          app().Session(user, 3));
    }
    // from is the member whom the sender believes to hold the door. Sending it lets the server
    // answer 409 when the door has gone to someone else since the form was shown.
    static testhttp::Response Move(std::int64_t sched, std::int64_t from, std::int64_t to,
                                   std::int64_t lead = lead_) {
        return app().Post(
            "/my_team/move",
            {{"sched_id", std::to_string(sched)}, {"from", std::to_string(from)}, {"to", std::to_string(to)}},
            app().Session(lead, 2));
    }
    // An appointment of the user at a new door today; its sched_id and the door.
    static std::pair<std::int64_t, std::int64_t> Today(std::int64_t user, double lat,
                                                       const std::string& time) {
        const std::int64_t door = Doors(lat, 1).front();
        const std::string sched =
            Sql(fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, "
                            "appointment_time) VALUES ({}, {}, "
                            "current_date, '{}') RETURNING sched_id",
                            user, door, time));
        return {std::stoll(sched), door};
    }

    inline static testapp::AppServer* app_ = nullptr;
    inline static std::int64_t admin_ = 0, otherAdmin_ = 0, vol_ = 0, lead_ = 0, memberA_ = 0, memberB_ = 0,
                               otherLead_ = 0, otherMember_ = 0;
};

TEST_F(Turfs, SavedEditedAndDeletedWithTheirCounts) {
    Doors(10, 3);
    const std::int64_t turf = NewTurf("Row ten", 10, 3);
    // street and quadrant are stored as empty strings when the form omits them. Were they NULL,
    // the whole concatenation would be NULL and not "Row ten||".
    EXPECT_EQ(Sql(fmt::format("SELECT name || '|' || street || '|' || quadrant FROM turf WHERE turf_id = {}",
                              turf)),
              "Row ten||");
    auto list = app().Get("/turfs", app().Session(admin_, 1));
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("Row ten"), std::string::npos);
    EXPECT_NE(list.body.find("3 doors"), std::string::npos);
    EXPECT_NE(list.body.find("<polygon points=\""), std::string::npos);
    EXPECT_EQ(app().Get("/turfs", app().Session(otherAdmin_, 1)).body.find("Row ten"), std::string::npos);

    // Narrowed to two doors and renamed; the edit page shows the saved turf.
    auto edited = Save({{"turf_id", std::to_string(turf)},
                        {"name", "Row ten west"},
                        {"area", Area(10, 3)},
                        {"street", "Row"},
                        {"quadrant", "NE"}});
    EXPECT_EQ(edited.status, 303) << edited.body;
    auto page = app().Get(fmt::format("/turfs/edit?turf_id={}", turf), app().Session(admin_, 1));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("value=\"Row ten west\""), std::string::npos);
    // The area is unchanged and the three doors are on Row in NE, so the two filters still match
    // 3.
    EXPECT_NE(page.body.find("3 matching doors"), std::string::npos);

    // Another admin's turf is not found, for every route that names one; nothing changes.
    const std::string id = std::to_string(turf);
    // The status is 404 and not 403: the answer does not tell the other admin that the turf
    // exists.
    EXPECT_EQ(Save({{"turf_id", id}, {"name", "Mine"}, {"area", Area(10, 3)}}, otherAdmin_).status, 404);
    EXPECT_EQ(app().Get("/turfs/edit?turf_id=" + id, app().Session(otherAdmin_, 1)).status, 404);
    for (const char* route : {"/turfs/delete", "/turfs/withdraw"}) {
        EXPECT_EQ(app().Post(route, {{"turf_id", id}}, app().Session(otherAdmin_, 1)).status, 404) << route;
    }
    EXPECT_EQ(Assign(turf, fmt::format("user:{}", vol_), "09:00", "10:00", kDate, otherAdmin_).status, 404);
    EXPECT_EQ(Sql("SELECT name FROM turf WHERE turf_id = " + id), "Row ten west");

    EXPECT_EQ(app().Post("/turfs/delete", {{"turf_id", id}}, app().Session(admin_, 1)).status, 303);
    EXPECT_EQ(Sql("SELECT count(*) FROM turf WHERE turf_id = " + id), "0");
}

TEST_F(Turfs, BadInputIsRefusedAndChangesNothing) {
    const std::vector<std::int64_t> doors = Doors(11, 2);
    const std::int64_t turf = NewTurf("Row eleven", 11, 2);
    const std::string turfs = Sql("SELECT count(*) FROM turf");
    struct SaveCase {
        std::string name;
        testhttp::HeaderList form;
        std::string body;
    };
    // Cases sit at the edge of a rule where there is one: 101 characters is one over the limit,
    // and a name of one space counts as no name. In "1 2,3" the second point has a single number.
    // No test here puts doors near latitude -40.
    const std::vector<SaveCase> saves = {
        {"no name", {{"name", " "}, {"area", Area(11, 2)}}, "name: name the turf\n"},
        {"long name",
         {{"name", std::string(101, 'n')}, {"area", Area(11, 2)}},
         "name: at most 100 characters\n"},
        {"no area", {{"name", "x"}}, "area: draw the turf's area on the map\n"},
        {"no doors", {{"name", "x"}, {"area", Area(-40, 2)}}, "The turf has no doors: draw it round some\n"},
        {"bad area",
         {{"name", "x"}, {"area", "1 2,3"}},
         "Invalid area: point 2 is not \"latitude longitude\"\n"},
    };
    for (const auto& c : saves) {
        SCOPED_TRACE(c.name);
        auto r = Save(c.form);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM turf"), turfs);

    struct AssignCase {
        std::string name;
        std::string assignee, start, end, date;
        int status;
        std::string body;
    };
    const std::string user = fmt::format("user:{}", vol_);
    // The status tells the kinds apart: a team that this admin does not have is 404, whether it
    // belongs to another admin or the id is a plain volunteer's, while a volunteer of another
    // admin is 400. A window from 10:00 to 10:00 is refused too, as the end must be later than the
    // start.
    const std::vector<AssignCase> assigns = {
        {"no assignee", "", "09:00", "10:00", kDate, 400, "assignee: choose a volunteer or a team\n"},
        {"ends before it starts", user, "10:00", "09:00", kDate, 400,
         "The time window must end after it starts\n"},
        {"ends as it starts", user, "10:00", "10:00", kDate, 400,
         "The time window must end after it starts\n"},
        {"day in the past", user, "09:00", "10:00", "2020-01-01", 400,
         "Appointment date cannot be in the past\n"},
        {"bad end", user, "09:00", "25:00", kDate, 400, "Invalid end time format\n"},
        {"another admin's team", fmt::format("team:{}", otherLead_), "09:00", "10:00", kDate, 404,
         "Team not found\n"},
        {"a volunteer as a team", fmt::format("team:{}", vol_), "09:00", "10:00", kDate, 404,
         "Team not found\n"},
        {"another admin's volunteer", fmt::format("user:{}", otherMember_), "09:00", "10:00", kDate, 400,
         "Invalid user selection\n"},
    };
    for (const auto& c : assigns) {
        SCOPED_TRACE(c.name);
        auto r = Assign(turf, c.assignee, c.start, c.end, c.date);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(Assign(turf + 1000, user, "09:00", "10:00").status, 404);
    for (const std::int64_t door : doors) {
        EXPECT_EQ(Held(door), "");
    }
}

TEST_F(Turfs, AWindowThatIsOverIsRefused) {
    Doors(12, 1);
    const std::int64_t turf = NewTurf("Row twelve", 12, 1);
    const std::string today = Sql("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD')");
    const std::string minute = Sql("SELECT to_char(now() AT TIME ZONE 'UTC', 'HH24:MI')");
    // In the first minute of the UTC day the window would be 00:00 to 00:00, which is refused for
    // ending as it starts and not for being over.
    if (minute == "00:00") {
        GTEST_SKIP() << "no minute of today is over yet";
    }
    // The window ends at the current minute: at 14:37 it is 00:00 to 14:37, and an end that has
    // been reached counts as over.
    auto r = Assign(turf, fmt::format("user:{}", vol_), "00:00", minute, today);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "The time window is over already\n");
}

TEST_F(Turfs, AVolunteerGetsTheDoorsInWalkingOrderWithinTheWindow) {
    const std::vector<std::int64_t> doors = Doors(13, 4);  // ids east to west
    const std::int64_t taken = doors[1];
    ASSERT_EQ(
        Sql(fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time) "
                        "VALUES ({}, {}, '{}', '08:00') RETURNING 1",
                        memberA_, taken, kDate)),
        "1");
    const std::int64_t turf = NewTurf("Row thirteen", 13, 4);
    auto r = Assign(turf, fmt::format("user:{}", vol_), "09:00", "10:00");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("3 doors assigned, 1 skipped"), std::string::npos);
    EXPECT_NE(r.body.find("2 Row 13:</span> already assigned"), std::string::npos);
    // From the west: the three free doors over the hour, 20 minutes apart.
    EXPECT_EQ(Held(doors[3]), fmt::format("{}@09:00", vol_));
    // The skipped door takes no share of the hour: 60 minutes over 3 doors make steps of 20, where
    // 4 doors would have made 15.
    EXPECT_EQ(Held(doors[2]), fmt::format("{}@09:20", vol_));
    EXPECT_EQ(Held(doors[0]), fmt::format("{}@09:40", vol_));
    EXPECT_EQ(Held(taken), fmt::format("{}@08:00", memberA_));
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM turf_appointment WHERE turf_id = {}", turf)), "3");

    // Again: every door is taken now, each skipped and listed.
    auto again = Assign(turf, fmt::format("user:{}", vol_), "11:00", "12:00");
    // A walk with nothing to assign is still a success with status 200, and the page reports the
    // skips. The volunteer's free hour at 11:00 does not help, since the doors themselves are
    // held.
    EXPECT_EQ(again.status, 200);
    EXPECT_NE(again.body.find("0 doors assigned, 4 skipped"), std::string::npos);
}

TEST_F(Turfs, ATeamSplitsTheWalkBetweenItsMembers) {
    const std::vector<std::int64_t> doors = Doors(14, 4);
    const std::int64_t turf = NewTurf("Row fourteen", 14, 4);
    auto r = Assign(turf, fmt::format("team:{}", lead_), "09:00", "11:00");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("4 doors assigned"), std::string::npos);
    // Members in id order take consecutive runs of the walk from the west, each spread over the window.
    EXPECT_EQ(Held(doors[3]), fmt::format("{}@09:00", memberA_));
    // Four doors over two members is two doors for each, and 120 minutes over two doors is a step
    // of 60. Both members start at 09:00 because the window applies to each run and not to the
    // walk as a whole.
    EXPECT_EQ(Held(doors[2]), fmt::format("{}@10:00", memberA_));
    EXPECT_EQ(Held(doors[1]), fmt::format("{}@09:00", memberB_));
    EXPECT_EQ(Held(doors[0]), fmt::format("{}@10:00", memberB_));

    const std::int64_t lonely = app().AddUser("lone@example.org", "pw", 2, "Lone");
    ASSERT_EQ(
        Sql(fmt::format("INSERT INTO admin_volunteers VALUES ({}, {}, true) RETURNING 1", admin_, lonely)),
        "1");
    auto none = Assign(turf, fmt::format("team:{}", lonely), "09:00", "11:00");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "The team has no members\n");
}

TEST_F(Turfs, WithdrawingKeepsTheVisitedDoors) {
    const std::vector<std::int64_t> doors = Doors(15, 3);
    const std::int64_t turf = NewTurf("Row fifteen", 15, 3);
    // Three doors over three hours, from the west: doors[2] at 09:00, doors[1] at 10:00 and
    // doors[0] at 11:00. The times checked after the withdrawal come from this.
    ASSERT_EQ(Assign(turf, fmt::format("user:{}", vol_), "09:00", "12:00").status, 200);
    ASSERT_EQ(Visit(doors[0], vol_, "spoke").status, 303);
    ASSERT_EQ(Visit(doors[1], vol_, "not_home").status, 303);
    auto list = app().Get("/turfs", app().Session(admin_, 1)).body;
    const std::size_t card = list.find("Progress of Row fifteen");
    ASSERT_NE(card, std::string::npos);
    // The list may also have cards of turfs from earlier tests, so the search starts at this
    // one's. One of the three doors is unvisited, hence "Withdraw 1".
    EXPECT_NE(list.find("Withdraw 1", card), std::string::npos);

    auto r = app().Post("/turfs/withdraw", {{"turf_id", std::to_string(turf)}}, app().Session(admin_, 1));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(Held(doors[0]), fmt::format("{}@11:00", vol_));
    EXPECT_EQ(Held(doors[1]), fmt::format("{}@10:00", vol_));
    EXPECT_EQ(Held(doors[2]), "");
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM turf_appointment WHERE turf_id = {}", turf)), "2");

    // Deleting the turf withdraws nothing visited either.
    EXPECT_EQ(
        app().Post("/turfs/delete", {{"turf_id", std::to_string(turf)}}, app().Session(admin_, 1)).status,
        303);
    EXPECT_NE(Held(doors[0]), "");
}

TEST_F(Turfs, ALeadSeesOnlyTheirTeamAndMovesWithinIt) {
    const auto [sched, door] = Today(memberA_, 16, "09:00");
    const auto [theirs, theirDoor] = Today(otherMember_, 16.1, "09:00");
    const auto [visited, visitedDoor] = Today(memberA_, 16.2, "09:30");
    ASSERT_EQ(Visit(visitedDoor, memberA_, "refused").status, 303);

    auto page = app().Get("/my_team", app().Session(lead_, 2));
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Amy"), std::string::npos);
    EXPECT_NE(page.body.find("Ben"), std::string::npos);
    EXPECT_EQ(page.body.find("Ola"), std::string::npos);
    EXPECT_NE(page.body.find(fmt::format("data-door=\"{}\"", sched)), std::string::npos);
    EXPECT_EQ(page.body.find(fmt::format("data-door=\"{}\"", visited)), std::string::npos);
    EXPECT_EQ(app().Get("/my_team", app().Session(vol_, 3)).status, 303);
    // A successful move answers 303 as well; here it is the redirect that sends a user without the
    // lead role away.
    EXPECT_EQ(app().Post("/my_team/move", {}, app().Session(vol_, 3)).status, 303);

    struct Case {
        std::string name;
        std::int64_t sched, from, to;
        int status;
        std::string body;
    };
    // A door outside the team is "not found" even if the form names its true holder, and claiming
    // it for one's own member changes nothing. A target outside the team is 403, as the door
    // itself is the lead's to move.
    const std::vector<Case> refused = {
        {"to another lead's member", sched, memberA_, otherMember_, 403,
         "That volunteer is not in your team\n"},
        {"another lead's door", theirs, otherMember_, memberB_, 404, "Door not found\n"},
        {"another lead's door as ours", theirs, memberA_, memberB_, 404, "Door not found\n"},
        {"a door with a visit", visited, memberA_, memberB_, 400,
         "The door has a visit already: it stays with its volunteer\n"},
        {"to the same member", sched, memberA_, memberA_, 400, "to: choose another member than the door's\n"},
        {"no such door", sched + 100000, memberA_, memberB_, 404, "Door not found\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = Move(c.sched, c.from, c.to);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(Held(door), fmt::format("{}@09:00", memberA_));
    EXPECT_EQ(Held(theirDoor), fmt::format("{}@09:00", otherMember_));
    EXPECT_EQ(Held(visitedDoor), fmt::format("{}@09:30", memberA_));

    // Ben has 09:00 already: the door takes his next free minute.
    const auto [bens, bensDoor] = Today(memberB_, 16.3, "09:00");
    auto moved = Move(sched, memberA_, memberB_);
    EXPECT_EQ(moved.status, 303);
    EXPECT_EQ(moved.header("Location"), fmt::format("/my_team?moved={}&time=09:01", sched));
    EXPECT_EQ(Held(door), fmt::format("{}@09:01", memberB_));
    EXPECT_EQ(Held(bensDoor), fmt::format("{}@09:00", memberB_));
    // Moved away already: the stale form is told.
    EXPECT_EQ(Move(sched, memberA_, memberB_).status, 409);
}

TEST_F(Turfs, TwoMovesOfOneDoorAtOnceLeaveItWithOneMember) {
    // Cal joins the team without a row in admin_volunteers: for a move, being in the lead's team
    // is enough. He stays there for the tests that follow.
    const std::int64_t memberC = app().AddUser("cal@example.org", "pw", 3, "Cal");
    ASSERT_EQ(Sql(fmt::format("INSERT INTO team (volunteer_id, team_lead_id) VALUES ({}, {}) RETURNING 1",
                              memberC, lead_)),
              "1");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Rounds use 14:00, 14:10 and so on up to 14:40. With one time for all of them, a member
        // who won an earlier round would get the next free minute and the check on the time would
        // fail.
        const std::string time = fmt::format("14:{:02}", round * 10);
        const auto [sched, door] = Today(memberA_, 17 + round * 0.01, time);
        // launch::async puts each request on a thread of its own; without it the calls could be
        // deferred until get() and run one after the other.
        auto toB = std::async(std::launch::async, [&] { return Move(sched, memberA_, memberB_); });
        auto toC = std::async(std::launch::async, [&] { return Move(sched, memberA_, memberC); });
        const int b = toB.get().status;
        const int c = toC.get().status;
        // Either request may win, so the statuses are compared without order: one move goes
        // through and the other finds the door gone.
        EXPECT_EQ(std::multiset<int>({b, c}), std::multiset<int>({303, 409}));
        const std::string held = Held(door);
        EXPECT_EQ(held, fmt::format("{}@{}", b == 303 ? memberB_ : memberC, time));
    }
}

TEST_F(Turfs, TodaysFiguresEqualADirectAggregate) {
    Doors(18, 1);
    const std::int64_t turf = NewTurf("Row eighteen", 18, 1);
    ASSERT_EQ(Assign(turf, fmt::format("user:{}", memberA_), "09:00", "10:00").status, 200);
    const std::string onTurf = Sql(fmt::format(
        "SELECT ap.address_id FROM appointment ap JOIN turf_appointment ta USING (sched_id) WHERE "
        "ta.turf_id = {}",
        turf));
    // A table of knocks by two of the admin's volunteers and one of another admin's.
    struct Knock {
        std::int64_t user;
        std::string outcome;
        bool onTurf;
    };
    const std::vector<Knock> knocks = {
        {memberA_, "spoke", true},      {memberA_, "not_home", true}, {memberA_, "refused", false},
        {memberB_, "come_back", false}, {memberB_, "moved", false},   {memberB_, "inaccessible", false},
        {otherMember_, "spoke", false},
    };
    for (const auto& k : knocks) {
        // Both turf knocks land on the same door, while the others go to a new door each, held by
        // the one who knocks.
        const std::int64_t door = k.onTurf ? std::stoll(onTurf) : Today(k.user, 18.5, "20:00").second;
        ASSERT_EQ(Visit(door, k.user, k.outcome).status, 303) << k.outcome;
    }
    // The submissions figure counts visits with a submission_id, so one outcome is given ids;
    // otherwise both sides could be 0 and the comparison would prove little.
    ASSERT_FALSE(
        app().db().Sql("UPDATE visit SET submission_id = 'sub-' || visit_id WHERE outcome = 'moved'").err);

    auto r = app().Get("/today/figures", app().Session(admin_, 1));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto figures = nlohmann::json::parse(r.body);
    // Figures are compared with a query and not with fixed numbers because visits made by earlier
    // tests today count as well. current_date limits the query to visits since midnight of the
    // database session.
    const std::string mine = fmt::format(
        "FROM visit v WHERE v.visited_at >= current_date AND v.user_id IN (SELECT volunteer_id FROM "
        "admin_volunteers WHERE admin_id = {})",
        admin_);
    const std::string answered = " AND v.outcome IN ('spoke', 'refused', 'come_back')";
    EXPECT_EQ(std::to_string(figures["visited"].get<std::int64_t>()), Sql("SELECT count(*) " + mine));
    EXPECT_EQ(std::to_string(figures["answered"].get<std::int64_t>()),
              Sql("SELECT count(*) " + mine + answered));
    EXPECT_EQ(std::to_string(figures["submissions"].get<std::int64_t>()),
              Sql("SELECT count(v.submission_id) " + mine));
    std::string hours;
    for (const auto& h : figures["hours"]) {
        hours +=
            fmt::format("{}:{}:{};", h["hour"].get<int>(), h["visited"].get<int>(), h["answered"].get<int>());
    }
    // Both sides become text such as "14:6:3;", which is what this test's own knocks give if they
    // fall in hour 14: six by the admin's volunteers, three of them answered. The comparison also
    // requires the hours in rising order and none without visits.
    EXPECT_EQ(hours,
              Sql("SELECT string_agg(h || ':' || n || ':' || a || ';', '' ORDER BY h) FROM (SELECT "
                  "extract(hour FROM v.visited_at)::int h, count(*) n, count(*) FILTER (WHERE v.outcome IN "
                  "('spoke', 'refused', 'come_back')) a " +
                  mine + " GROUP BY 1) x"));
    std::map<std::string, std::int64_t> perVolunteer;
    for (const auto& v : figures["volunteers"]) {
        perVolunteer[v["name"].get<std::string>()] = v["visited"].get<std::int64_t>();
    }
    EXPECT_EQ(perVolunteer["Amy User"],
              std::stoll(Sql(fmt::format("SELECT count(*) {} AND v.user_id = {}", mine, memberA_))));
    EXPECT_EQ(perVolunteer["Ben User"],
              std::stoll(Sql(fmt::format("SELECT count(*) {} AND v.user_id = {}", mine, memberB_))));
    // count is used because operator[] would add the missing name with 0 and could not show that
    // it is absent.
    EXPECT_EQ(perVolunteer.count("Ola User"), 0u);
    bool turfSeen = false;
    for (const auto& t : figures["turfs"]) {
        if (t["name"] == "Row eighteen") {
            turfSeen = true;
            // Two knocks on the turf's single door count as 2 visited, so the figure is visits and
            // not doors; "not_home" is not an answer.
            EXPECT_EQ(t["visited"], 2);
            EXPECT_EQ(t["answered"], 1);
        }
    }
    EXPECT_TRUE(turfSeen);

    // The page without scripts shows the same totals.
    auto page = app().Get("/today", app().Session(admin_, 1));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(fmt::format("data-today-visited>{}<", figures["visited"].get<std::int64_t>())),
              std::string::npos);
}

TEST(TurfsWithoutTables, PagesSayTheyAreNotOffered) {
    // This test needs a server of its own, since dropping the tables would break the suite that
    // shares app_.
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    ASSERT_FALSE(app.db().Sql("DROP TABLE turf_appointment, turf").err);
    const std::int64_t admin = app.AddUser("a@example.org", "pw", 1);
    const std::int64_t lead = app.AddUser("l@example.org", "pw", 2);
    auto list = app.Get("/turfs", app.Session(admin, 1));
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("Turfs are not offered on this server."), std::string::npos);
    // The pages still answer 200 with a notice, but saving a turf, which needs the tables, is 404.
    EXPECT_EQ(app.Post("/turfs/save", {{"name", "x"}, {"area", "1 1,1 2,2 2"}}, app.Session(admin, 1)).status,
              404);
    auto figures = app.Get("/today/figures", app.Session(admin, 1));
    EXPECT_EQ(figures.status, 200);
    EXPECT_EQ(nlohmann::json::parse(figures.body)["offered"], false);
    auto team = app.Get("/my_team", app.Session(lead, 2));
    EXPECT_EQ(team.status, 200);
    EXPECT_NE(team.body.find("not shown on this server"), std::string::npos);
    EXPECT_EQ(app.Get("/dashboard", app.Session(admin, 1)).status, 200);
}

}  // namespace
