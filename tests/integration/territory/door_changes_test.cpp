// Taking back and moving what the doors page assigned, through the real server: one door withdrawn (after its
// confirmation) and given back, one door reassigned and back, a bulk assignment withdrawn as a whole, the
// names on the pages, the quadrant migration, and the map's route.
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

// A plain, case-sensitive search in the raw HTML. Expected texts must therefore be written as the
// page escapes them, such as &#39; for an apostrophe in a message or &amp; in a link.
bool Has(const std::string& body, const std::string& text) {
    return body.find(text) != std::string::npos;
}

// An admin with volunteers Ann Lee and Bob Roy; another admin with volunteer Cy Fox. Doors 1-6 on Pine St NE;
// door 5 is Ann's at 2031-05-01 09:00, door 6 is Cy's.
class DoorChanges : public ::testing::Test {
  protected:
    // Users come first because the SQL below needs their ids. Role 1 is used for the two admins
    // and role 3 for the three volunteers, and sessions must be opened with the same role.
    void SetUp() override {
        ASSERT_EQ(app_.error(), "");
        admin_ = app_.AddUser("admin@example.org", "pw-admin-1", 1);
        ann_ = app_.AddUser("ann@example.org", "pw-vol-1", 3);
        bob_ = app_.AddUser("bob@example.org", "pw-vol-2", 3);
        rival_ = app_.AddUser("rival@example.org", "pw-admin-2", 1);
        cy_ = app_.AddUser("cy@example.org", "pw-vol-3", 3);
        // The placeholders are numbered, {0} admin, {1} Ann, {2} Bob, {3} rival, {4} Cy, so one id
        // can appear several times. Door g lies at longitude -114 + g/100 and latitude 51 + g/100:
        // door 1 at -113.99, 51.01 and door 6 at -113.94, 51.06. The map test relies on these
        // numbers.
        ASSERT_FALSE(app_.db()
                         .Sql(fmt::format(R"(
            UPDATE users SET first_name = 'Ann', last_name = 'Lee' WHERE user_id = {1};
            UPDATE users SET first_name = 'Bob', last_name = 'Roy' WHERE user_id = {2};
            UPDATE users SET first_name = 'Cy', last_name = 'Fox' WHERE user_id = {4};
            INSERT INTO admin_volunteers VALUES ({0}, {1}, true), ({0}, {2}, true), ({3}, {4}, true);
            INSERT INTO address_database (address_id, address, street_name, street_type, street_quadrant,
                                          house_number, longitude, latitude)
            SELECT g, g || ' Pine St NE', 'Pine', 'St', 'ne', g::text, -114 + g * 0.01, 51 + g * 0.01
              FROM generate_series(1, 6) g;
            INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time)
            VALUES ({1}, 5, '2031-05-01', '09:00'), ({4}, 6, '2031-05-01', '09:00');)",
                                          admin_, ann_, bob_, rival_, cy_))
                         .err);
    }

    // Always acts as the first admin. Requests made as someone else go through app_.Post with
    // their own session.
    testhttp::Response Post(const std::string& path, const testhttp::HeaderList& form) {
        return app_.Post(path, form, app_.Session(admin_, 1));
    }

    // "user@date time" of each appointment of the door, in order.
    std::string Holders(int address) {
        // string_agg over no rows gives null, which coalesce turns into an empty string, so a free
        // door compares equal to "". A door held twice would show two entries and fail the
        // comparison, which a mere check for the holder would miss.
        return app_.db().Scalar(
            fmt::format("SELECT coalesce(string_agg(user_id || '@' || appointment_date || ' ' || "
                        "to_char(appointment_time, "
                        "'HH24:MI'), ' ' ORDER BY sched_id), '') FROM appointment WHERE address_id = {}",
                        address));
    }

    // Builds the text that Holders returns for a single appointment; the default slot is the one
    // that SetUp gives doors 5 and 6.
    std::string At(std::int64_t user, const char* slot = "2031-05-01 09:00") {
        return fmt::format("{}@{}", user, slot);
    }

    // gtest builds a new fixture for each test, so a test may drop tables or rewrite addresses
    // without disturbing the next.
    testapp::AppServer app_;
    std::int64_t admin_ = 0, ann_ = 0, bob_ = 0, rival_ = 0, cy_ = 0;
};

TEST_F(DoorChanges, TheDoorsPageNamesTheHolderAndLinksTheChangeKeepingThePage) {
    auto page = app_.Get("/doors?street=pine&after=2", app_.Session(admin_, 1));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(Has(page.body, "Assigned to Ann Lee, 2031-05-01 at 09:00")) << page.body;
    // The way back travels inside the link, so it is percent-encoded as one value, while the
    // ampersand before back is escaped for HTML.
    EXPECT_TRUE(Has(page.body, "/doors/door?address_id=5&amp;back=%2fdoors%3fstreet%3dpine%26after%3d2"))
        << page.body;
    // Another admin's volunteer is neither named nor offered to change.
    EXPECT_FALSE(Has(page.body, "Cy Fox"));
    // The change link is checked as well as the name: hiding Cy's name alone would still leave a
    // way to touch the door.
    EXPECT_FALSE(Has(page.body, "address_id=6&amp;back"));

    // The ampersand inside back is sent as %26. Written plainly, it would end the value at
    // street=pine and make after a parameter of this page.
    auto confirm =
        app_.Get("/doors/door?address_id=5&back=/doors?street=pine%26after=2", app_.Session(admin_, 1));
    ASSERT_EQ(confirm.status, 200);
    EXPECT_TRUE(Has(confirm.body, "Yes, withdraw Ann Lee's appointment at 5 Pine St NE")) << confirm.body;
    // The same address comes back decoded, with its ampersand escaped for the href.
    EXPECT_TRUE(Has(confirm.body, "href=\"/doors?street=pine&amp;after=2\""));
    EXPECT_TRUE(Has(confirm.body, "Bob Roy"));
}

TEST_F(DoorChanges, WithdrawingOneDoor) {
    // The cases share one database and run in order. The first four must change nothing, and the
    // confirmed one comes last because it frees door 5. A foreign door and a free door get the
    // same 404 and text, so the answer does not reveal that door 6 is taken.
    struct Case {
        const char* name;
        testhttp::HeaderList form;
        int status;
        const char* shown;
        // The door whose appointments are compared with left after the request. For the unreadable
        // id there is no such door, so door 5 stands as the witness that nothing was removed.
        int door;
        std::string left;
    } cases[] = {
        {"unconfirmed: the confirmation again",
         {{"address_id", "5"}},
         200,
         "Tick the box to confirm",
         5,
         At(ann_)},
        {"another admin's door",
         {{"address_id", "6"}, {"confirm", "yes"}},
         404,
         "Appointment not found",
         6,
         At(cy_)},
        {"a free door", {{"address_id", "1"}, {"confirm", "yes"}}, 404, "Appointment not found", 1, ""},
        {"no door", {{"address_id", "x"}, {"confirm", "yes"}}, 400, "Invalid address ID", 5, At(ann_)},
        {"confirmed",
         {{"address_id", "5"}, {"confirm", "yes"}, {"back", "/doors?after=4"}},
         200,
         "5 Pine St NE is free again: Ann Lee&#39;s appointment on 2031-05-01 at 09:00 is withdrawn.",
         5,
         ""},
    };
    for (const Case& c : cases) {
        auto answer = Post("/doors/withdraw", c.form);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_TRUE(Has(answer.body, c.shown)) << c.name << ": " << answer.body;
        // Looks in the database and not only at the answer, so a refusal that still deleted the
        // row would be caught.
        EXPECT_EQ(Holders(c.door), c.left) << c.name;
    }
    // The page after the withdrawal offers its undo, and the way back to the page it came from.
    auto done = Post("/doors/restore", {{"address_id", "5"},
                                        {"user_id", std::to_string(ann_)},
                                        {"appointment_date", "2031-05-01"},
                                        {"time", "09:00"},
                                        {"back", "/doors?after=4"}});
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_TRUE(Has(done.body, "5 Pine St NE is Ann Lee&#39;s again, on 2031-05-01 at 09:00.")) << done.body;
    EXPECT_TRUE(Has(done.body, "href=\"/doors?after=4\""));
    EXPECT_EQ(Holders(5), At(ann_));
    // Given back twice: the door is taken now, as the single assignment says.
    auto again = Post("/doors/restore", {{"address_id", "5"},
                                         {"user_id", std::to_string(bob_)},
                                         {"appointment_date", "2031-05-01"},
                                         {"time", "09:00"}});
    // Bob has nothing at that time, so only the door being Ann's again can be the reason for the
    // refusal.
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "This address is already assigned to another user\n");
}

TEST_F(DoorChanges, TheUndoFormCarriesWhatWasWithdrawn) {
    auto answer =
        Post("/doors/withdraw", {{"address_id", "5"}, {"confirm", "yes"}, {"back", "https://evil.example/"}});
    ASSERT_EQ(answer.status, 200);
    // By now the appointment is gone from the table, so the form itself has to carry the door,
    // volunteer, date and time. These are the same fields that the restore request in the test
    // above sends.
    for (const std::string& field :
         {std::string("name=\"address_id\" value=\"5\""), fmt::format("name=\"user_id\" value=\"{}\"", ann_),
          std::string("name=\"appointment_date\" value=\"2031-05-01\""),
          std::string("name=\"time\" value=\"09:00\""), std::string("action=\"/doors/restore\""),
          std::string("Undo: give it back to Ann Lee"),
          // A back address that is not a doors page is not followed.
          std::string("name=\"back\" value=\"/doors\"")}) {
        EXPECT_TRUE(Has(answer.body, field)) << field << "\n" << answer.body;
    }
}

TEST_F(DoorChanges, ReassigningOneDoor) {
    // Gives Bob the same slot as Ann's door 5, so a move in either direction between them
    // collides.
    ASSERT_FALSE(app_.db()
                     .Sql(fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, "
                                      "appointment_time) VALUES ({}, 4, '2031-05-01', '09:00')",
                                      bob_))
                     .err);
    // Each case breaks one condition: the volunteer's time, whose volunteer it is, whose door it
    // is, or whether anyone was chosen. Bodies are compared whole, including the final newline.
    struct Case {
        const char* name;
        std::string door, to;
        int status;
        const char* body;
    } cases[] = {
        {"to a volunteer busy at that time", "5", std::to_string(bob_), 400,
         "User already has an appointment at this date and time\n"},
        {"to another admin's volunteer", "4", std::to_string(cy_), 400, "Invalid user selection\n"},
        {"another admin's door", "6", std::to_string(ann_), 404, "Appointment not found\n"},
        {"no volunteer chosen", "5", "", 400, "Choose a volunteer\n"},
    };
    for (const Case& c : cases) {
        auto answer = Post("/doors/reassign", {{"address_id", c.door}, {"user_id", c.to}});
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
    }
    // Checked once after all four refusals, since none of them may have moved anything.
    EXPECT_EQ(Holders(4), At(bob_));
    EXPECT_EQ(Holders(5), At(ann_));
    EXPECT_EQ(Holders(6), At(cy_));

    auto moved = Post("/doors/reassign", {{"address_id", "4"}, {"user_id", std::to_string(ann_)}});
    EXPECT_EQ(moved.status, 400) << "Ann has 09:00 already (door 5)";
    // Clears Ann's 09:00 directly in the database, so that the same request, refused a moment ago,
    // now has nothing in its way.
    ASSERT_FALSE(app_.db().Sql("DELETE FROM appointment WHERE address_id = 5").err);
    // The form names only the door and the new volunteer; date and time stay with the appointment,
    // as the check of door 4 below confirms.
    moved = Post("/doors/reassign", {{"address_id", "4"}, {"user_id", std::to_string(ann_)}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_TRUE(
        Has(moved.body, "4 Pine St NE on 2031-05-01 at 09:00 is now Ann Lee&#39;s (it was Bob Roy&#39;s)."))
        << moved.body;
    EXPECT_TRUE(Has(moved.body, "Undo: give it back to Bob Roy"));
    EXPECT_EQ(Holders(4), At(ann_));
    // Undoing a move is another move, back to the earlier holder, and needs no route of its own.
    auto undone = Post("/doors/reassign", {{"address_id", "4"}, {"user_id", std::to_string(bob_)}});
    EXPECT_EQ(undone.status, 200);
    EXPECT_EQ(Holders(4), At(bob_));
}

TEST_F(DoorChanges, ABulkAssignmentNamesItsVolunteerAndIsWithdrawnAsAWholeButForDoorsWorkedOn) {
    // The filter matches all six doors on Pine St. Doors 5 and 6 are held already, which gives the
    // 4 assigned and 2 skipped below.
    auto assigned = Post("/doors/assign", {{"street", "pine"},
                                           {"user_id", std::to_string(bob_)},
                                           {"appointment_date", "2031-06-01"},
                                           {"time", "10:00"},
                                           {"back", "/doors?street=pine"}});
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    EXPECT_TRUE(Has(assigned.body,
                    "Appointments for <span class=\"font-semibold break-words\">Bob Roy</span> on "
                    "2031-06-01."))
        << assigned.body;
    EXPECT_TRUE(Has(assigned.body, "4 doors assigned, 2 skipped"));
    // The reason for a skip depends on whose volunteer holds the door: the admin's own is named
    // with the slot, another admin's is only described.
    EXPECT_TRUE(Has(assigned.body, "already assigned to Ann Lee (2031-05-01 at 09:00)")) << assigned.body;
    EXPECT_TRUE(Has(assigned.body, "already assigned to another admin&#39;s volunteer")) << assigned.body;
    EXPECT_FALSE(Has(assigned.body, "Cy Fox"));
    EXPECT_TRUE(Has(assigned.body, "href=\"/doors?street=pine\""));
    // This is the only bulk assignment in a new database, so the highest id is the one just made.
    const std::string bulk = app_.db().Scalar("SELECT max(bulk_id) FROM bulk_assignment");
    ASSERT_TRUE(Has(assigned.body, fmt::format("name=\"id\" value=\"{}\"", bulk))) << assigned.body;
    // One linking row for each door that was assigned; the skipped doors get none.
    EXPECT_EQ(app_.db().Scalar("SELECT count(*) FROM bulk_assignment_appointment"), "4");

    // Bob has knocked at door 1 and taken an answer at door 2 meanwhile; Ann's answer at door 3 is not his.
    ASSERT_FALSE(app_.db()
                     .Sql(fmt::format(R"(
        INSERT INTO visit (address_id, user_id, outcome) VALUES (1, {0}, 'not_home');
        INSERT INTO poll (poll_id, user_id, address_id, poll_title, poll_description)
        VALUES (1, {0}, 2, 'Door poll', ''), (2, {1}, 3, 'Door poll', '');
        INSERT INTO poll_response (poll_id, respondent_postal_code) VALUES (1, 'T2P'), (2, 'T2P');)",
                                      bob_, ann_))
                     .err);
    // Requests that must leave all four appointments in place. A foreign id and an unknown one
    // both answer 404. Without the confirmation this route redirects, while the single withdrawal
    // shows its confirmation again with 200.
    struct Case {
        const char* name;
        std::int64_t as;
        testhttp::HeaderList form;
        int status;
    } cases[] = {
        {"another admin's", rival_, {{"id", bulk}, {"confirm", "yes"}}, 404},
        {"unconfirmed", admin_, {{"id", bulk}}, 303},
        {"no such", admin_, {{"id", "999"}, {"confirm", "yes"}}, 404},
    };
    for (const Case& c : cases) {
        auto answer = app_.Post("/doors/bulk/withdraw", c.form, app_.Session(c.as, 1));
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // All of Bob's appointments come from this bulk assignment, so counting his rows is enough
        // to see that none was lost.
        EXPECT_EQ(app_.db().Scalar(fmt::format("SELECT count(*) FROM appointment WHERE user_id = {}", bob_)),
                  "4")
            << c.name;
    }
    auto listed = app_.Get("/doors/bulk", app_.Session(admin_, 1));
    EXPECT_TRUE(Has(listed.body, "Bob Roy: 4 doors on 2031-06-01")) << listed.body;
    EXPECT_FALSE(Has(app_.Get("/doors/bulk", app_.Session(rival_, 1)).body, "Bob Roy"));

    auto withdrawn = Post("/doors/bulk/withdraw", {{"id", bulk}, {"confirm", "yes"}});
    ASSERT_EQ(withdrawn.status, 200) << withdrawn.body;
    // Of doors 1 to 4, door 1 has Bob's visit and door 2 an answer to his poll, so both are kept.
    // Door 3 has only an answer to Ann's poll, which does not count as Bob's work, so doors 3 and
    // 4 go: 2 withdrawn.
    EXPECT_TRUE(Has(withdrawn.body, "2 appointments withdrawn from Bob Roy on 2031-06-01."))
        << withdrawn.body;
    // Doors that were kept are listed, so that the admin learns which ones Bob still has.
    EXPECT_TRUE(Has(withdrawn.body, "1 Pine St NE"));
    EXPECT_TRUE(Has(withdrawn.body, "2 Pine St NE"));
    EXPECT_EQ(
        app_.db().Scalar(fmt::format("SELECT string_agg(address_id::text, ' ' ORDER BY address_id) FROM "
                                     "appointment WHERE user_id = {}",
                                     bob_)),
        "1 2");
    EXPECT_EQ(Holders(5), At(ann_));
    EXPECT_EQ(Holders(6), At(cy_));
}

TEST_F(DoorChanges, ADoorLeavesItsBulkAssignmentWhenReassignedAndRejoinsItWhenGivenBack) {
    // With assigned=no the filter matches only the free doors 1 to 4, so the bulk assignment
    // starts with four members and no skips.
    auto assigned = Post("/doors/assign", {{"street", "pine"},
                                           {"assigned", "no"},
                                           {"user_id", std::to_string(bob_)},
                                           {"appointment_date", "2031-06-01"},
                                           {"time", "10:00"}});
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    const std::string bulk = app_.db().Scalar("SELECT max(bulk_id) FROM bulk_assignment");
    // Counts the whole linking table, which is enough while only one bulk assignment exists. The
    // count goes 4, 3, 4, 3 through the steps below.
    const std::string members = "SELECT count(*) FROM bulk_assignment_appointment";
    auto withdrawn = Post("/doors/withdraw", {{"address_id", "2"}, {"confirm", "yes"}});
    // The undo form must name the bulk assignment, because the withdrawal has already removed the
    // door's link to it.
    ASSERT_TRUE(Has(withdrawn.body, fmt::format("name=\"bulk_id\" value=\"{}\"", bulk))) << withdrawn.body;
    EXPECT_EQ(app_.db().Scalar(members), "3");
    // Sending bulk_id is what lets the door rejoin. The time is door 2's own, ten minutes after
    // the 10:00 of door 1.
    ASSERT_EQ(Post("/doors/restore", {{"address_id", "2"},
                                      {"user_id", std::to_string(bob_)},
                                      {"appointment_date", "2031-06-01"},
                                      {"time", "10:10"},
                                      {"bulk_id", bulk}})
                  .status,
              200);
    EXPECT_EQ(app_.db().Scalar(members), "4");
    // Ann's other appointment is on 2031-05-01, so she is free for this slot. The move takes door
    // 1 out of the bulk assignment.
    ASSERT_EQ(Post("/doors/reassign", {{"address_id", "1"}, {"user_id", std::to_string(ann_)}}).status, 200);
    EXPECT_EQ(app_.db().Scalar(members), "3");
    ASSERT_EQ(Post("/doors/bulk/withdraw", {{"id", bulk}, {"confirm", "yes"}}).status, 200);
    // Withdrawing the whole must now spare door 1: it is no longer a member, and Ann keeps it at
    // the time it was first assigned.
    EXPECT_EQ(Holders(1), At(ann_, "2031-06-01 10:00"));
    EXPECT_EQ(app_.db().Scalar(fmt::format("SELECT count(*) FROM appointment WHERE user_id = {}", bob_)),
              "0");
}

TEST_F(DoorChanges, WithoutTheBulkTablesABulkAssignmentIsMadeAsBefore) {
    // Puts the database in the state of one that never had these tables. Assigning must still work
    // there, only without an undo.
    ASSERT_FALSE(app_.db().Sql("DROP TABLE bulk_assignment_appointment; DROP TABLE bulk_assignment").err);
    auto assigned = Post("/doors/assign", {{"street", "pine"},
                                           {"assigned", "no"},
                                           {"user_id", std::to_string(bob_)},
                                           {"appointment_date", "2031-06-01"},
                                           {"time", "10:00"}});
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    // The full stop matters: with skipped doors the sentence would go on, as in "4 doors assigned,
    // 2 skipped".
    EXPECT_TRUE(Has(assigned.body, "4 doors assigned."));
    EXPECT_FALSE(Has(assigned.body, "Undo this assignment"));
    // The list must still open, and a withdrawal must find nothing rather than end in a server
    // error.
    EXPECT_EQ(app_.Get("/doors/bulk", app_.Session(admin_, 1)).status, 200);
    EXPECT_EQ(Post("/doors/bulk/withdraw", {{"id", "1"}, {"confirm", "yes"}}).status, 404);
}

// Quadrants written in mixed case by an older release: the migration brings them to lower case, and the doors
// page then offers and finds one quadrant; the results sums follow.
TEST_F(DoorChanges, TheQuadrantMigrationMakesOneQuadrantOfEveryCase) {
    // Produces three spellings: NE for doors 1 and 2, Ne for door 3, ne for doors 4 to 6.
    ASSERT_FALSE(
        app_.db()
            .Sql("UPDATE address_database SET street_quadrant = CASE WHEN address_id <= 2 THEN 'NE' WHEN "
                 "address_id = 3 THEN 'Ne' ELSE 'ne' END")
            .err);
    std::ifstream file(testapp::SourcePath("db/migrations/0002_quadrant_lower_case.sql"));
    std::stringstream migration;
    migration << file.rdbuf();
    // A file that could not be opened reads as empty text, so a wrong path stops the test here and
    // is not mistaken for a migration that did nothing.
    ASSERT_FALSE(migration.str().empty());
    // The second run shows that the migration can be applied again to data that is already in
    // lower case.
    for (int run = 0; run < 2; ++run) {
        ASSERT_FALSE(app_.db().Sql(migration.str()).err) << "run " << run;
        EXPECT_EQ(app_.db().Scalar("SELECT string_agg(DISTINCT street_quadrant, ' ') FROM address_database"),
                  "ne");
    }
    const auto session = app_.Session(admin_, 1);
    auto page = app_.Get("/doors", session);
    EXPECT_TRUE(Has(page.body, "<option value=\"ne\">ne</option>")) << page.body;
    EXPECT_FALSE(Has(page.body, "value=\"NE\""));
    // The filter has to ignore the case of what is typed, so all three spellings find the six
    // doors.
    for (const char* typed : {"ne", "NE", "Ne"}) {
        EXPECT_TRUE(Has(app_.Get(std::string("/doors?quadrant=") + typed, session).body, "6 matching doors"))
            << typed;
    }
    // Keeps a copy of the sums as the migration left them, rebuilds them from scratch and counts
    // the differences. EXCEPT ALL runs in both directions, because one alone would miss rows that
    // exist only on the other side, and ALL keeps duplicates in the count.
    EXPECT_EQ(app_.db().Scalar(R"(
        CREATE TEMP TABLE kept AS SELECT * FROM results_street;
        SELECT count(*) FROM (SELECT results_street_rebuild()) r;
        SELECT count(*) FROM ((SELECT * FROM kept EXCEPT ALL SELECT * FROM results_street)
                              UNION ALL (SELECT * FROM results_street EXCEPT ALL SELECT * FROM kept)) d)"),
              "0");
}

TEST_F(DoorChanges, TheMapGetsEveryMatchingDoorAsPointsOrGridCounts) {
    const auto session = app_.Session(admin_, 1);
    auto few = app_.Get("/doors/map?street=pine&assigned=no", session);
    ASSERT_EQ(few.status, 200) << few.body;
    EXPECT_EQ(few.header("Content-Type"), "application/json");
    // The order is south, west, north, east. Doors 1 to 4 match, so the corners are door 1 at
    // 51.01, -113.99 and door 4 at 51.04, -113.96.
    EXPECT_TRUE(Has(few.body, R"("extent":[51.01,-113.99,51.04,-113.96])")) << few.body;
    EXPECT_TRUE(Has(few.body, R"([1,51.01,-113.99,0,"1 Pine St NE"])")) << few.body;
    EXPECT_TRUE(Has(few.body, R"("cells":[])"));
    EXPECT_FALSE(Has(few.body, "5 Pine St NE"));

    // More doors than the map draws one by one: counted on a grid, every door counted; a small view of them
    // gets the doors themselves.
    ASSERT_FALSE(
        app_.db()
            .Sql("INSERT INTO address_database (address_id, address, street_name, street_type, "
                 "street_quadrant, "
                 "house_number, longitude, latitude) SELECT 100 + g, g || ' Fir Ave SW', 'Fir', 'Ave', 'sw', "
                 "g::text, -114 + (g % 100) * 0.001, 50 + (g / 100) * 0.001 FROM generate_series(0, "
                 "5999) g")
            .err);
    // The 6000 doors stand in 60 rows of 100, one thousandth of a degree apart: door 250, for
    // instance, is in row 2, column 50, at 50.002, -113.95.
    auto many = app_.Get("/doors/map?street=fir", session);
    ASSERT_EQ(many.status, 200);
    const auto grid = nlohmann::json::parse(many.body);
    EXPECT_TRUE(grid["points"].empty());
    std::int64_t counted = 0;
    for (const auto& cell : grid["cells"]) {
        // The third value of a cell is its number of doors. Adding them up shows that none is
        // dropped or counted twice at a cell border.
        counted += cell[2].get<std::int64_t>();
    }
    EXPECT_EQ(counted, 6000);
    // At most 1681 cells, however many doors there are, which keeps the answer small.
    EXPECT_LE(grid["cells"].size(), 41u * 41u);
    // The view reaches north to 50.0095 and so takes rows 0 to 9, about 1000 doors, few enough to
    // be sent one by one.
    auto near = app_.Get("/doors/map?street=fir&view=50.0,-114.0,50.0095,-113.9", session);
    ASSERT_EQ(near.status, 200);
    EXPECT_TRUE(Has(near.body, R"("cells":[])"));
    // Door 0 lies exactly on the corner of the view, so the edges belong to it. The opening quote
    // in the text keeps "10 Fir Ave SW" from matching.
    EXPECT_TRUE(Has(near.body, R"("0 Fir Ave SW")"));
    // The extent is left out when the request brings its own view.
    EXPECT_FALSE(Has(near.body, "\"extent\""));

    // A visit filter where no visits are kept is dropped, as on the page.
    ASSERT_FALSE(app_.db().Sql("DROP TABLE visit CASCADE").err);
    auto visits = app_.Get("/doors/map?street=pine&visit=never", session);
    EXPECT_EQ(visits.status, 200);
    // With the visit filter dropped all six doors match, so the extent now reaches door 6 at
    // 51.06, -113.94.
    EXPECT_TRUE(Has(visits.body, R"("extent":[51.01,-113.99,51.06,-113.94])")) << visits.body;

    // Malformed areas are refused with 400 and not ignored: three numbers instead of four, a south
    // of 3 above a north of 1, and letters in place of numbers.
    for (const char* bad : {"view=1,2,3", "view=3,0,1,1", "view=a,b,c,d", "area=1 2"}) {
        EXPECT_EQ(app_.Get(std::string("/doors/map?") + bad, session).status, 400) << bad;
    }
    // A volunteer's session is redirected and gets no map data.
    EXPECT_EQ(app_.Get("/doors/map", app_.Session(ann_, 3)).status, 303);
}

}  // namespace
