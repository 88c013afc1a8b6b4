// The team builder: the page of the admin's leads and their members, adding a volunteer to a team and taking
// one out again.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "people.h"

namespace {

// Doubled braces are fmt's escape for a literal brace, so Member(7, "Val Member") gives "{ID:7
// Name:Val Member}". An empty name gives "{ID:7 Name:}", the form expected for a user whose first
// name is NULL.
std::string Member(std::int64_t id, const std::string& name) {
    return fmt::format("{{ID:{} Name:{}}}", id, name);
}

// Builds two admins with their own leads and volunteers before each test, so a test can set the
// admin's own users against another admin's. Requests made through Send and Page carry the session
// of admin_; other_admin_ shows what must stay separate.
class TeamBuilder : public ::testing::Test {
  protected:
    void SetUp() override {
        probe_ = people::MakeProbe();
        ASSERT_EQ(app().error(), "");
        // Has to run before the UPDATE further down, which sets one first_name to NULL and would
        // otherwise break the column's constraint.
        people::Sql(app(), "ALTER TABLE users ALTER COLUMN first_name DROP NOT NULL");
        // The last argument is 1 for the admins, 2 for the leads and 3 for the volunteers.
        admin_ = people::AddPerson(app(), "Ada", "Admin", 1);
        other_admin_ = people::AddPerson(app(), "Bea", "Admin", 1);
        lee_ = people::AddPerson(app(), "Lee", "Lead", 2);
        lou_ = people::AddPerson(app(), "Lou", "Lead", 2);
        idle_lead_ = people::AddPerson(app(), "Lin", "Idle", 2);
        foreign_lead_ = people::AddPerson(app(), "Lars", "Other", 2);
        member_ = people::AddPerson(app(), "Val", "Member", 3);
        free_ = people::AddPerson(app(), "Fay", "Free", 3);
        idle_ = people::AddPerson(app(), "Ines", "Idle", 3);
        nameless_ = people::AddPerson(app(), "Nia", "Nameless", 3);
        foreign_ = people::AddPerson(app(), "Omar", "Other", 3);
        foreign_member_ = people::AddPerson(app(), "Olga", "Other", 3);
        for (auto user : {lee_, lou_, member_, free_, nameless_}) {
            people::Link(app(), admin_, user);
        }
        // The false marks the link as inactive. The lead and the volunteer linked this way are the
        // ones the add form has to refuse.
        people::Link(app(), admin_, idle_lead_, false);
        people::Link(app(), admin_, idle_, false);
        for (auto user : {foreign_lead_, foreign_, foreign_member_}) {
            people::Link(app(), other_admin_, user);
        }
        people::Sql(app(), fmt::format("UPDATE users SET first_name = NULL WHERE user_id = {}", nameless_));
        // Memberships are written straight to the database, because the form would refuse two of
        // them: Olga is linked to the other admin and the link of Ines is inactive. The tests thus
        // start from three rows in the team table.
        people::AddMembership(app(), lee_, member_);
        people::AddMembership(app(), lee_, foreign_member_);
        people::AddMembership(app(), lou_, idle_);
    }
    // Valid after SetUp has filled probe_, which owns the server.
    testapp::AppServer& app() { return *probe_->app; }
    testhttp::Response Send(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& content_type = "application/x-www-form-urlencoded") {
        auto headers = app().Session(admin_, 1);
        // An empty body goes out without a Content-Type. The removal with its ids in the query and
        // the refusals for missing fields are sent that way.
        if (!body.empty()) {
            headers.emplace_back("Content-Type", content_type);
        }
        return testhttp::request(app().port(), method, target, headers, body);
    }
    // A status other than 200 is recorded but does not stop the test; the caller's comparison
    // still runs. The text goes through SortedLists, as ExpectedPage's does, so both sides are
    // brought to the same form before they are compared.
    std::string Page() {
        auto r = app().Get("/team_builder", app().Session(admin_, 1));
        EXPECT_EQ(r.status, 200) << r.body;
        return people::SortedLists(people::Page(r));
    }
    // The arguments are Member texts joined by single spaces, and an empty string stands for an
    // empty list. Lin Idle is fixed with no volunteers, since no test puts anybody in that team.
    std::string ExpectedPage(const std::string& lee_members, const std::string& lou_members,
                             const std::string& unassigned) {
        return people::SortedLists(fmt::format(
            "map[ActiveSection:team_builder IsAuthenticated:true ShowAdminNav:true TeamLeads:[{{ID:{} "
            "Name:Lee "
            "Lead Volunteers:[{}]}} {{ID:{} Name:Lou Lead Volunteers:[{}]}} {{ID:{} Name:Lin Idle "
            "Volunteers:[]}}] Title:Team Builder UnassignedVolunteers:[{}] UserName:Ada]",
            lee_, lee_members, lou_, lou_members, idle_lead_, unassigned));
    }
    // Gives "volunteer_id=5&team_lead_id=3" for 5 and 3. The text serves as a form body and as a
    // query string alike; digits need no escaping in either. Cases with malformed values write
    // their text by hand.
    std::string Ids(std::int64_t volunteer, std::int64_t lead) {
        return fmt::format("volunteer_id={}&team_lead_id={}", volunteer, lead);
    }

    std::unique_ptr<accounts::ProbeServer> probe_;
    std::int64_t admin_ = 0, other_admin_ = 0, lee_ = 0, lou_ = 0, idle_lead_ = 0, foreign_lead_ = 0,
                 member_ = 0, free_ = 0, idle_ = 0, nameless_ = 0, foreign_ = 0, foreign_member_ = 0;
};

// Leads of any link state with their members whoever links them; free volunteers of the admin, a NULL name
// listed as empty.
TEST_F(TeamBuilder, PageListsLeadsMembersAndFreeVolunteers) {
    accounts::Log log(app());
    // Taken before the page loads, so that the ExpectSince below covers both admins' pages.
    const std::size_t mark = log.Count();
    EXPECT_EQ(
        Page(),
        ExpectedPage(Member(member_, "Val Member") + " " + Member(foreign_member_, "Olga Other"),
                     Member(idle_, "Ines Idle"), Member(free_, "Fay Free") + " " + Member(nameless_, "")));
    // Olga is linked to this admin yet missing from the free list, because she already has a
    // membership under Lee. Lars appears with no volunteers.
    auto other = app().Get("/team_builder", app().Session(other_admin_, 1));
    EXPECT_EQ(
        people::SortedLists(people::Page(other)),
        people::SortedLists(fmt::format(
            "map[ActiveSection:team_builder IsAuthenticated:true ShowAdminNav:true TeamLeads:[{{ID:{} "
            "Name:Lars Other Volunteers:[]}}] Title:Team Builder UnassignedVolunteers:[{}] UserName:Bea]",
            foreign_lead_, Member(foreign_, "Omar Other"))));
    log.ExpectSince(mark, "");

    // The body holds a pair that a POST would accept, yet the answer is an empty 200. HTTP method
    // names are case-sensitive, so "get" is a different method from GET.
    for (const char* method : {"PUT", "HEAD", "DELETE", "get"}) {
        SCOPED_TRACE(method);
        auto r = Send(method, "/team_builder", Ids(free_, lou_));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
    }
    people::Sql(app(), "ALTER TABLE admin_volunteers RENAME TO admin_volunteers_away");
    auto broken = app().Get("/team_builder", app().Session(admin_, 1));
    // The table gets its name back before the checks, so the schema is whole again whatever they
    // find.
    people::Sql(app(), "ALTER TABLE admin_volunteers_away RENAME TO admin_volunteers");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, "Error fetching team leads\n");
}

TEST_F(TeamBuilder, AddAndRemoveThroughTheForms) {
    // Fay is free and actively linked, and so is Lou as a lead, so the checks pass. On the page
    // she moves from the free list to Lou's team, while Nia stays free.
    auto added = Send("POST", "/team_builder", Ids(free_, lou_));
    ASSERT_EQ(added.status, 303) << added.body;
    EXPECT_EQ(added.header("Location"), "/team_builder");
    EXPECT_EQ(
        Page(),
        ExpectedPage(Member(member_, "Val Member") + " " + Member(foreign_member_, "Olga Other"),
                     Member(idle_, "Ines Idle") + " " + Member(free_, "Fay Free"), Member(nameless_, "")));
    // The ids may come in the query, and a membership whose volunteer's link is inactive can still be undone.
    for (auto [volunteer, lead] : {std::pair{free_, lou_}, {idle_, lou_}}) {
        // The body is empty, so the query is the one place the server can find the ids.
        auto removed = Send("POST", "/team_builder/remove_volunteer?" + Ids(volunteer, lead), "");
        ASSERT_EQ(removed.status, 303) << removed.body;
        EXPECT_EQ(removed.header("Location"), "/team_builder");
    }
    // The free list does not look at the link's state either.
    EXPECT_EQ(Page(),
              ExpectedPage(Member(member_, "Val Member") + " " + Member(foreign_member_, "Olga Other"), "",
                           Member(free_, "Fay Free") + " " + Member(nameless_, "") + " " +
                               Member(idle_, "Ines Idle")));
    // Three memberships from SetUp, plus the one added, less the two removed, leaves 2.
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM team"), "2");
}

// Each refusal in the order the checks run, and none of them changes a team.
TEST_F(TeamBuilder, RefusalsComeInCheckOrderAndChangeNothing) {
    // It still passes as a number, so the answer is the 500 of a failing query and not "Invalid
    // volunteer ID". That makes it the means to break one chosen check, by standing in for the
    // volunteer or for the lead.
    const std::string too_big = "9999999999";  // an integer the id columns cannot hold
    struct Case {
        std::string name;
        std::string method, target, body;
        int status;
        std::string answer;  // the error answer, or the Location of a redirect
        // Left out in most cases, which then expect nothing in the log.
        std::string log{};
    };
    // Several cases are wrong in two ways at once, and the answer shows which check ran first.
    // With "volunteer_id=x&team_lead_id=" the reply is that both ids are required, so emptiness is
    // tested before the number is parsed. A foreign volunteer with an oversized lead id gets 400
    // and no 500, so the volunteer is settled before the lead is looked up. Keep such pairs when
    // adding a case, or the order is no longer tested.
    const std::vector<Case> cases = {
        {"add: bad escape", "POST", "/team_builder", "volunteer_id=%zz&team_lead_id=1", 400, "Invalid form"},
        {"add: both missing", "POST", "/team_builder", "", 400, "Volunteer ID and Team Lead ID are required"},
        {"add: lead empty, volunteer not a number", "POST", "/team_builder",
         "volunteer_id=x&team_lead_id=", 400, "Volunteer ID and Team Lead ID are required"},
        {"add: volunteer empty", "POST", "/team_builder", fmt::format("volunteer_id=&team_lead_id={}", lou_),
         400, "Volunteer ID and Team Lead ID are required"},
        {"add: neither a number", "POST", "/team_builder", "volunteer_id=x&team_lead_id=y", 400,
         "Invalid volunteer ID"},
        {"add: volunteer with a fraction", "POST", "/team_builder",
         fmt::format("volunteer_id=1.5&team_lead_id={}", lou_), 400, "Invalid volunteer ID"},
        {"add: lead not a number", "POST", "/team_builder",
         fmt::format("volunteer_id={}&team_lead_id=7x", free_), 400, "Invalid team lead ID"},
        {"add: volunteer check fails before the lead's", "POST", "/team_builder",
         fmt::format("volunteer_id={}&team_lead_id={}", too_big, foreign_lead_), 500, "Database error",
         "User verification error: "},
        {"add: another admin's volunteer before a failing lead check", "POST", "/team_builder",
         fmt::format("volunteer_id={}&team_lead_id={}", foreign_, too_big), 400, "Invalid user selection"},
        {"add: lead check fails", "POST", "/team_builder",
         fmt::format("volunteer_id={}&team_lead_id={}", free_, too_big), 500, "Database error",
         "User verification error: "},
        {"add: another admin's lead", "POST", "/team_builder", Ids(free_, foreign_lead_), 400,
         "Invalid user selection"},
        {"add: inactive volunteer", "POST", "/team_builder", Ids(idle_, lou_), 400, "Invalid user selection"},
        {"add: inactive lead", "POST", "/team_builder", Ids(free_, idle_lead_), 400,
         "Invalid user selection"},
        {"add: unknown volunteer", "POST", "/team_builder", Ids(987654, lou_), 400, "Invalid user selection"},
        {"add: already in a team", "POST", "/team_builder", Ids(member_, lou_), 400,
         "Volunteer is already assigned to a team"},
        {"add: already in this team", "POST", "/team_builder", Ids(member_, lee_), 400,
         "Volunteer is already assigned to a team"},
        {"remove: GET", "GET", "/team_builder/remove_volunteer?" + Ids(member_, lee_), "", 303,
         "/team_builder"},
        {"remove: PUT", "PUT", "/team_builder/remove_volunteer", Ids(member_, lee_), 303, "/team_builder"},
        {"remove: bad escape", "POST", "/team_builder/remove_volunteer", "volunteer_id=%zz", 400,
         "Invalid form"},
        {"remove: volunteer empty", "POST", "/team_builder/remove_volunteer",
         fmt::format("volunteer_id=&team_lead_id={}", lee_), 400, "Invalid volunteer ID"},
        {"remove: both missing", "POST", "/team_builder/remove_volunteer", "", 400, "Invalid volunteer ID"},
        {"remove: lead empty", "POST", "/team_builder/remove_volunteer",
         fmt::format("volunteer_id={}&team_lead_id=", member_), 400, "Invalid team lead ID"},
        {"remove: check fails", "POST", "/team_builder/remove_volunteer",
         fmt::format("volunteer_id={}&team_lead_id={}", member_, too_big), 500, "Database error",
         "Verification error: "},
        {"remove: no such membership", "POST", "/team_builder/remove_volunteer", Ids(free_, lee_), 403,
         "Unauthorized removal"},
        {"remove: member under another lead", "POST", "/team_builder/remove_volunteer", Ids(member_, lou_),
         403, "Unauthorized removal"},
        {"remove: another admin's volunteer", "POST", "/team_builder/remove_volunteer",
         Ids(foreign_member_, lee_), 403, "Unauthorized removal"},
    };
    // One snapshot serves the whole table of cases, since none may alter the data. A case that did
    // would also make the later ones fail, so look at the first failure.
    const std::string before = people::Tables(app());
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = log.Count();
        auto r = Send(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        // A redirect is told by its Location; an error by its text, which ends in a newline.
        if (c.status == 303) {
            EXPECT_EQ(r.header("Location"), c.answer);
        } else {
            EXPECT_EQ(r.body, c.answer + "\n");
        }
        log.ExpectSince(mark, c.log);
        EXPECT_EQ(people::Tables(app()), before);
    }
}

// The statements after the checks failing: the answers, the error text on standard output, no change.
TEST_F(TeamBuilder, FailingStatementsChangeNothing) {
    // CREATE OR REPLACE lets two cases define the same function one after the other. Their repair
    // drops the trigger and leaves the function, which does nothing without one.
    const std::string refuse =
        "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION "
        "'teams are frozen'; END$$;";
    struct Case {
        std::string name;
        std::string breakage, repair;
        std::string target, body;
        std::string answer;
        std::string printed;
    };
    // Each request would succeed on an intact database. Renaming the table stops the first read of
    // team, whereas a trigger leaves reads alone and fails the write itself. The membership check
    // shares the answer "Database error" with the user checks, but those log "User verification
    // error: " and this one logs nothing.
    const std::vector<Case> cases = {
        {"membership check", "ALTER TABLE team RENAME TO team_away", "ALTER TABLE team_away RENAME TO team",
         "/team_builder", Ids(free_, lou_), "Database error", ""},
        {"insert",
         refuse + "CREATE TRIGGER frozen BEFORE INSERT ON team FOR EACH ROW EXECUTE FUNCTION refuse()",
         "DROP TRIGGER frozen ON team", "/team_builder", Ids(free_, lou_), "Failed to assign volunteer",
         "teams are frozen\n"},
        {"delete",
         refuse + "CREATE TRIGGER frozen BEFORE DELETE ON team FOR EACH ROW EXECUTE FUNCTION refuse()",
         "DROP TRIGGER frozen ON team", "/team_builder/remove_volunteer", Ids(member_, lee_),
         "Failed to remove volunteer from team", "teams are frozen\n"},
    };
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the breakage and compared after the repair, so both snapshots see the team
        // table under its usual name.
        const std::string before = people::Tables(app());
        people::Sql(app(), c.breakage);
        const std::size_t mark = log.Count();
        const std::size_t out_mark = app().process().Stdout().size();
        auto r = Send("POST", c.target, c.body);
        // Runs before the expectations, because the snapshot at the end and the next case need the
        // database whole.
        people::Sql(app(), c.repair);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, c.answer + "\n");
        log.ExpectSince(mark, "");
        const std::string printed = app().process().Stdout().substr(out_mark);
        if (c.printed.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_TRUE(printed.ends_with(c.printed)) << printed;
            // find gives the first newline; when that is also the last character, the output is a
            // single line.
            EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line: " << printed;
        }
        EXPECT_EQ(people::Tables(app()), before);
    }
}

// Ten adds of one volunteer to ten leads at the same moment: one wins, the others find the volunteer taken.
TEST_F(TeamBuilder, SimultaneousAddsLeaveOneMembership) {
    constexpr int kAdds = 10;
    std::vector<std::int64_t> leads;
    for (int i = 0; i < kAdds; ++i) {
        // New leads with active links, so each add is valid by itself and the one thing the
        // requests compete for is the volunteer.
        leads.push_back(people::AddPerson(app(), fmt::format("Lead{}", i), "Racer", 2));
        people::Link(app(), admin_, leads.back());
    }
    // The lambda below captures this by reference, so the Content-Type appended after the page
    // loads goes out with the adds.
    auto headers = app().Session(admin_, 1);
    // Connected first and sent together, so the requests reach the server at the same moment.
    auto simultaneously = [&](const std::string& method, auto body_of) {
        // Sized in advance so that each thread writes its own element and the vector never grows
        // while they run.
        std::vector<testhttp::Response> answers(kAdds);
        std::latch ready(kAdds);
        std::vector<std::thread> threads;
        for (int i = 0; i < kAdds; ++i) {
            // The index is copied because the loop goes on changing it. The rest is taken by
            // reference, which holds because the threads are joined before the lambda returns.
            threads.emplace_back([&, i] {
                testhttp::Connection connection(app().port());
                // Blocks until the tenth thread has arrived. The latch count must equal the number
                // of threads, or they would wait for ever.
                ready.arrive_and_wait();
                answers[i] = connection.request(method, "/team_builder", headers, body_of(i));
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        return answers;
    };
    // Page loads first, so that the pool holds a connection for every add and none waits for a new one.
    for (const auto& r : simultaneously("GET", [](int) { return std::string(); })) {
        ASSERT_EQ(r.status, 200) << r.error;
    }
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const auto answers = simultaneously("POST", [&](int i) { return Ids(free_, leads[i]); });
    // Which add wins is left open; the test fixes how many do.
    int won = 0;
    for (const auto& r : answers) {
        if (r.status == 303) {
            ++won;
        } else {
            EXPECT_EQ(r.status, 400) << r.error;
            EXPECT_EQ(r.body, "Volunteer is already assigned to a team\n");
        }
    }
    EXPECT_EQ(won, 1);
    // The table is asked as well, since one redirect among the answers would not show a second
    // row.
    EXPECT_EQ(app().db().Scalar(fmt::format("SELECT count(*) FROM team WHERE volunteer_id = {}", free_)),
              "1");
}

}  // namespace
