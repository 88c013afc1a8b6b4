// Door outcomes: visits as they are stored and shown, resends, refusals, do-not-knock in bulk assignment, the
// revisit filters of /doors, the distance check, and a database made before the visit tables.

#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

// Drives one running application server over HTTP and checks both its answers and the rows it
// leaves in its database. The suite makes two separate teams, each an admin with one volunteer,
// and the tests share them. Each test adds its own doors and nothing is cleaned up, so assertions
// count by door, street or volunteer and not over whole tables. Past visits and appointments are
// written straight in SQL, because the forms post no time of a visit. The last test stays outside
// the fixture, since it drops tables the others need.
class Visits : public ::testing::Test {
  protected:
    // Runs once before the first test. If the server does not start, the ids stay 0 and SetUp
    // fails every test with the server's error.
    static void SetUpTestSuite() {
        testapp::AppOptions options;
        // Sixteen threads and connections leave room for the ten simultaneous posts of the resend
        // test to be handled at the same time; with fewer, some would wait and the race would be
        // weaker.
        options.dotenv = {{"DB_MAX_CONNS", "16"}, {"HTTP_THREADS", "16"}};
        app_ = new testapp::AppServer(options);
        if (!app_->error().empty()) {
            return;
        }
        // The third argument is the role: 1 for admins, 3 for volunteers. Session must be given
        // the same number for the same user.
        admin_ = app_->AddUser("ada@example.org", "pw", 1, "Ada");
        otherAdmin_ = app_->AddUser("oz@example.org", "pw", 1, "Oz");
        vol_ = app_->AddUser("vic@example.org", "pw", 3, "Vic");
        otherVol_ = app_->AddUser("olga@example.org", "pw", 3, "Olga");
        // Links ada to vic and oz to olga. Many tests rest on these pairs staying apart: what one
        // admin's volunteer does must not show to the other admin.
        EXPECT_FALSE(
            app_->db()
                .Sql(fmt::format("INSERT INTO admin_volunteers VALUES ({}, {}, true), ({}, {}, true)", admin_,
                                 vol_, otherAdmin_, otherVol_))
                .err);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    // A fatal failure in SetUp keeps googletest from running the test body, so app() is not used
    // on a server that failed to start.
    void SetUp() override { ASSERT_EQ(app_->error(), ""); }

    static testapp::AppServer& app() { return *app_; }

    // A door at 51.0447 N 114.0625 W with an appointment of the user (none for 0).
    static std::int64_t Door(std::int64_t holder, const std::string& name,
                             const std::string& street = "Elm") {
        // The name and street go into the SQL text as they are, so they must hold no single quote.
        // If no id comes back, the expectation below reports it and std::stoll then throws, which
        // ends the test.
        const std::string id = app().db().Scalar(
            fmt::format("INSERT INTO address_database (address, street_name, street_type, street_quadrant, "
                        "house_number, longitude, latitude) VALUES ('{}', '{}', 'St', 'NE', '1', -114.0625, "
                        "51.0447) RETURNING address_id",
                        name, street));
        EXPECT_NE(id, "");
        // The date in 2031 makes this an appointment still to come, so the door counts as held by
        // this user in the assignment tests.
        if (holder != 0) {
            EXPECT_FALSE(
                app()
                    .db()
                    .Sql(fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, "
                                     "appointment_time) VALUES ({}, {}, '2031-01-01', '10:00')",
                                     holder, id))
                    .err);
        }
        return std::stoll(id);
    }

    // Posts only the address and what the caller adds, so a test can leave out the outcome or send
    // a bad field. The default user is read at each call, after SetUpTestSuite has set it. The
    // redirect is not followed: a stored visit is seen as status 303.
    static testhttp::Response Visit(std::int64_t door, const testhttp::HeaderList& extra,
                                    std::int64_t user = vol_) {
        testhttp::HeaderList form{{"address_id", std::to_string(door)}};
        form.insert(form.end(), extra.begin(), extra.end());
        return app().Post("/visits", form, app().Session(user, 3));
    }

    // Gives the number of visits as text, as Scalar returns it, so tests compare it with "0" or
    // "1".
    static std::string Stored(std::int64_t door) {
        return app().db().Scalar(fmt::format("SELECT count(*) FROM visit WHERE address_id = {}", door));
    }

    // The volunteer's doors as /visits/doors gives them, by address id.
    static std::map<std::int64_t, nlohmann::json> Doors(std::int64_t user = vol_) {
        // The checks here are EXPECT because googletest's ASSERT macros return without a value and
        // so cannot be used in a function that returns one.
        auto r = app().Get("/visits/doors", app().Session(user, 3));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const auto answer = nlohmann::json::parse(r.body);
        EXPECT_TRUE(answer["offered"].get<bool>());
        std::map<std::int64_t, nlohmann::json> out;
        for (const auto& d : answer["doors"]) {
            // Keyed by address, so a door listed twice would appear here once; tests that care
            // about doubles count rows in the database instead.
            out[d["addressId"].get<std::int64_t>()] = d;
        }
        return out;
    }

    // Shared by the whole suite: made in SetUpTestSuite and deleted in TearDownTestSuite, so it
    // must not be kept or used beyond them.
    inline static testapp::AppServer* app_ = nullptr;
    inline static std::int64_t admin_ = 0, otherAdmin_ = 0, vol_ = 0, otherVol_ = 0;
};

TEST_F(Visits, EachOutcomeIsStoredAndShown) {
    // Each outcome as the form sends it, with the label and count that the history shows for one
    // such visit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"spoke", "Spoke ×1"},
        {"not_home", "Not home ×1"},
        {"refused", "Refused ×1"},
        {"moved", "Moved or vacant ×1"},
        {"inaccessible", "Inaccessible ×1"},
        {"come_back", "Come back later ×1"},
    };
    for (const auto& [outcome, shown] : cases) {
        SCOPED_TRACE(outcome);
        // A new door for each outcome keeps every count at ×1; on one shared door the histories
        // would run together.
        const std::int64_t door = Door(vol_, "outcome " + outcome);
        // The note and the time to come back are sent with every outcome, and the row check below
        // expects them kept for each, not just for come_back. The time is free text, here "after
        // 6".
        auto r = Visit(door, {{"outcome", outcome}, {"note", "dog in yard"}, {"come_back_at", "after 6"}});
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("Location"), "/volunteer/Addresses");
        // Joining the columns with || checks them in one comparison, and a NULL in any of them
        // makes the whole result NULL, so a field that was dropped cannot pass unnoticed.
        EXPECT_EQ(
            app().db().Scalar(fmt::format("SELECT outcome || '|' || note || '|' || come_back_at || '|' || "
                                          "user_id FROM visit WHERE address_id = {}",
                                          door)),
            fmt::format("{}|dog in yard|after 6|{}", outcome, vol_));
        const auto doors = Doors();
        ASSERT_TRUE(doors.count(door));
        const std::string history = doors.at(door)["history"];
        // rfind with position 0 matches only at the start of the text. The rest of the history is
        // the time of the visit, which changes with each run.
        EXPECT_EQ(history.rfind(shown + ", last ", 0), 0u) << history;
        EXPECT_EQ(doors.at(door)["last"], outcome);
        EXPECT_TRUE(doors.at(door)["visitedToday"].get<bool>());
    }
}

TEST_F(Visits, HistoryCountsRepeatsAndPollAnswersAsSpoke) {
    const std::int64_t door = Door(vol_, "history");
    // Two equal visits without a submission id are two knocks, so both are stored and the history
    // shows ×2.
    ASSERT_EQ(Visit(door, {{"outcome", "not_home"}}).status, 303);
    ASSERT_EQ(Visit(door, {{"outcome", "not_home"}}).status, 303);
    auto doors = Doors();
    EXPECT_EQ(doors.at(door)["history"].get<std::string>().rfind("Not home ×2, last ", 0), 0u);
    EXPECT_EQ(doors.at(door)["last"], "not_home");

    // The poll and its answer are written straight to the tables, with no row in visit, so the
    // Spoke that shows up next can only come from the answer.
    const std::string poll = app().db().Scalar(fmt::format(
        "INSERT INTO poll (user_id, address_id, poll_title, poll_description) VALUES ({}, {}, 't', "
        "'d') RETURNING poll_id",
        vol_, door));
    ASSERT_FALSE(
        app()
            .db()
            .Sql(fmt::format("INSERT INTO poll_response (poll_id, respondent_postal_code) VALUES ({}, "
                             "'T2E')",
                             poll))
            .err);
    // The list is fetched again because the first copy was taken before the answer. One answer
    // adds "Spoke ×1" beside the two knocks, and the last outcome moves from not_home to spoke.
    doors = Doors();
    const std::string history = doors.at(door)["history"];
    EXPECT_EQ(history.rfind("Spoke ×1; Not home ×2, last ", 0), 0u) << history;
    EXPECT_EQ(doors.at(door)["last"], "spoke");

    // A door never knocked on is listed with no history.
    const std::int64_t fresh = Door(vol_, "fresh");
    doors = Doors();
    EXPECT_EQ(doors.at(fresh)["history"], "");
    EXPECT_EQ(doors.at(fresh)["last"], "");
}

TEST_F(Visits, AResendStoresNothing) {
    const std::int64_t door = Door(vol_, "resend");
    // The second post carries the same submission id and gets the same 303 as the first, so a
    // sender that missed the first answer sees success, while one row stays stored.
    for (int i = 0; i < 2; ++i) {
        auto r = Visit(door, {{"outcome", "not_home"}, {"submission_id", "abc123resend"}});
        EXPECT_EQ(r.status, 303) << r.body;
    }
    EXPECT_EQ(Stored(door), "1");
}

// Sends the same visit from ten threads at once, so that a check for an earlier row followed by an
// insert would not be enough to keep it single.
TEST_F(Visits, TenSimultaneousResendsStoreOne) {
    const std::int64_t door = Door(vol_, "ten phones");
    std::vector<std::future<testhttp::Response>> sends;
    for (int i = 0; i < 10; ++i) {
        // The lambda holds door by reference. That is sound because futures from std::async wait
        // for their task when destroyed, and the vector goes before door does, even if the test
        // leaves early.
        sends.push_back(std::async(std::launch::async, [&] {
            return Visit(door, {{"outcome", "refused"}, {"submission_id", "same-id-from-two-phones"}});
        }));
    }
    for (auto& s : sends) {
        // Every sender must get 303, also the nine whose visit was already stored. An exception in
        // a thread comes out here through get().
        EXPECT_EQ(s.get().status, 303);
    }
    EXPECT_EQ(Stored(door), "1");
}

TEST_F(Visits, OnlyTheHoldersDoorsTakeVisits) {
    const std::int64_t theirs = Door(otherVol_, "their door");
    const std::int64_t nobodys = Door(0, "nobody door");
    // A door held by another volunteer and a door held by nobody get the same 404 and the same
    // text, so the answer does not tell the two apart. The form page refuses them as the post
    // does.
    for (const std::int64_t door : {theirs, nobodys}) {
        auto r = Visit(door, {{"outcome", "not_home"}});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "Address not found\n");
        EXPECT_EQ(Stored(door), "0");
        EXPECT_EQ(app().Get(fmt::format("/visits?address_id={}", door), app().Session(vol_, 3)).status, 404);
    }
    EXPECT_FALSE(Doors().count(theirs));
}

TEST_F(Visits, BadInputIsRefusedNamingTheField) {
    const std::int64_t door = Door(vol_, "bad input");
    struct Case {
        std::string name;
        testhttp::HeaderList form;
        std::string field;
    };
    // One character over the limit; the longest accepted note, 500 characters, is checked at the
    // end of this test.
    const std::string longNote(501, 'n');
    // Each form breaks one rule and names the field the answer must mention. The position cases
    // fill in the other fields correctly, so the refusal has a single cause. The text "inf" is a
    // number to common float parsers and is greater than zero, so a check for a positive value
    // alone would let it through.
    const std::vector<Case> cases = {
        {"unknown outcome", {{"outcome", "asleep"}}, "outcome"},
        {"no outcome", {}, "outcome"},
        {"note of 501 characters", {{"outcome", "not_home"}, {"note", longNote}}, "note"},
        {"latitude past the pole",
         {{"outcome", "not_home"}, {"latitude", "90.5"}, {"longitude", "0"}, {"accuracy", "5"}},
         "latitude"},
        {"latitude not a number",
         {{"outcome", "not_home"}, {"latitude", "north"}, {"longitude", "0"}, {"accuracy", "5"}},
         "latitude"},
        {"longitude off the globe",
         {{"outcome", "not_home"}, {"latitude", "0"}, {"longitude", "-181"}, {"accuracy", "5"}},
         "longitude"},
        {"a position without accuracy",
         {{"outcome", "not_home"}, {"latitude", "0"}, {"longitude", "0"}},
         "accuracy"},
        {"accuracy zero",
         {{"outcome", "not_home"}, {"latitude", "0"}, {"longitude", "0"}, {"accuracy", "0"}},
         "accuracy"},
        {"accuracy negative",
         {{"outcome", "not_home"}, {"latitude", "0"}, {"longitude", "0"}, {"accuracy", "-3"}},
         "accuracy"},
        {"accuracy infinite",
         {{"outcome", "not_home"}, {"latitude", "0"}, {"longitude", "0"}, {"accuracy", "inf"}},
         "accuracy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Visit(door, c.form);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(c.field), std::string::npos) << r.body;
    }
    // Sent without the Visit helper, which takes the door as a number and so cannot send "x".
    auto bad = app().Post("/visits", {{"address_id", "x"}, {"outcome", "not_home"}}, app().Session(vol_, 3));
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("address_id"), std::string::npos);
    // None of the ten refused forms left a row, so the count of 1 at the end belongs to the
    // accepted visit alone.
    EXPECT_EQ(Stored(door), "0");

    // 500 characters, each two bytes, are one note.
    std::string note;
    // The note comes to 1000 bytes in UTF-8, so a limit counted in bytes would refuse it.
    for (int i = 0; i < 500; ++i) {
        note += "é";
    }
    // Also the accepted edges of a position: latitude -90 and longitude 180 are still valid, and
    // an accuracy below one metre is a positive number like any other.
    EXPECT_EQ(Visit(door, {{"outcome", "not_home"},
                           {"note", note},
                           {"latitude", "-90"},
                           {"longitude", "180"},
                           {"accuracy", "0.5"}})
                  .status,
              303);
    EXPECT_EQ(Stored(door), "1");
}

TEST_F(Visits, DoNotKnockDoorsAreListedAndSkippedByBulkAssignment) {
    // A refusal with "do not return" asks; the admin confirms; bulk assignment then skips the door.
    const std::int64_t asked = Door(vol_, "dnk asked", "Larch");
    ASSERT_EQ(
        Visit(asked, {{"outcome", "refused"}, {"do_not_return", "1"}, {"note", "no canvassers"}}).status,
        303);
    auto list = app().Get("/do_not_knock", app().Session(admin_, 1));
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("Refused at the door: no canvassers"), std::string::npos);
    EXPECT_NE(list.body.find("Waiting for your confirmation"), std::string::npos);
    // A request from the volunteer is not yet a mark: until the admin confirms it, the volunteer's
    // list gives an empty doNotKnock for the door.
    EXPECT_EQ(Doors().at(asked)["doNotKnock"], "");

    // Another admin's volunteers did not ask: to that admin the door is missing.
    for (const char* action : {"confirm", "lift"}) {
        auto r = app().Post("/do_not_knock", {{"action", action}, {"address_id", std::to_string(asked)}},
                            app().Session(otherAdmin_, 1));
        EXPECT_EQ(r.status, 404) << action;
    }
    EXPECT_EQ(app().Get("/do_not_knock", app().Session(otherAdmin_, 1)).body.find("dnk asked"),
              std::string::npos);

    ASSERT_EQ(app()
                  .Post("/do_not_knock", {{"action", "confirm"}, {"address_id", std::to_string(asked)}},
                        app().Session(admin_, 1))
                  .status,
              303);
    // Once confirmed, the volunteer sees the reason, made of a fixed opening and the note of the
    // refused visit.
    EXPECT_EQ(Doors().at(asked)["doNotKnock"], "Refused at the door: no canvassers");

    // An admin marks a free door; another admin cannot mark a door the first admin's volunteer holds.
    const std::int64_t marked = Door(0, "dnk marked", "Larch");
    ASSERT_EQ(app()
                  .Post("/do_not_knock",
                        {{"action", "mark"}, {"address_id", std::to_string(marked)}, {"reason", "dog bites"}},
                        app().Session(admin_, 1))
                  .status,
              303);
    EXPECT_EQ(app()
                  .Post("/do_not_knock",
                        {{"action", "mark"}, {"address_id", std::to_string(asked)}, {"reason", "mine"}},
                        app().Session(otherAdmin_, 1))
                  .status,
              404);
    // The door is already marked with "dog bites", and a mark without a reason is refused. The
    // bulk answer below still has to show the first reason.
    EXPECT_EQ(app()
                  .Post("/do_not_knock", {{"action", "mark"}, {"address_id", std::to_string(marked)}},
                        app().Session(admin_, 1))
                  .body,
              "Invalid reason: a short text is needed\n");

    // Bulk assignment of the street: the marked door is skipped with its reason, a free one is assigned.
    const std::int64_t free = Door(0, "dnk free", "Larch");
    // Without this the door would still be held by vol_, so the filter for unassigned doors would
    // pass it by and its do-not-knock skip would not be tested.
    ASSERT_FALSE(app().db().Sql(fmt::format("DELETE FROM appointment WHERE address_id = {}", asked)).err);
    auto bulk = app().Post("/doors/assign",
                           {{"street", "Larch"},
                            {"assigned", "no"},
                            {"user_id", std::to_string(vol_)},
                            {"appointment_date", "2031-02-02"},
                            {"time", "09:00"},
                            {"minutes_per_door", "0"}},
                           app().Session(admin_, 1));
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    EXPECT_NE(bulk.body.find("do not knock: dog bites"), std::string::npos);
    EXPECT_NE(bulk.body.find("do not knock: Refused at the door: no canvassers"), std::string::npos);
    // The message alone does not prove a skip, so the appointment table is checked too: none for
    // the two marked doors, one for the free door of the same request.
    for (const std::int64_t door : {asked, marked}) {
        EXPECT_EQ(
            app().db().Scalar(fmt::format("SELECT count(*) FROM appointment WHERE address_id = {}", door)),
            "0");
    }
    EXPECT_EQ(app().db().Scalar(fmt::format("SELECT count(*) FROM appointment WHERE address_id = {}", free)),
              "1");

    // Lifted, the door is assigned again.
    ASSERT_EQ(app()
                  .Post("/do_not_knock", {{"action", "lift"}, {"address_id", std::to_string(marked)}},
                        app().Session(admin_, 1))
                  .status,
              303);
    // What is checked is that the list no longer carries the reason of the lifted door.
    EXPECT_EQ(app().Get("/do_not_knock", app().Session(admin_, 1)).body.find("dog bites"), std::string::npos);
}

// The revisit filters of /doors count the visits of the admin's volunteers only, and the last visit decides.
TEST_F(Visits, DoorsFiltersByVisits) {
    const std::int64_t notHome = Door(vol_, "f not home", "Fir");
    const std::int64_t notHomeToday = Door(vol_, "f not home today", "Fir");
    const std::int64_t comeBack = Door(vol_, "f come back", "Fir");
    const std::int64_t refused = Door(vol_, "f refused", "Fir");
    const std::int64_t spokeAfter = Door(vol_, "f spoke after not home", "Fir");
    // The id is not kept, because this door gets no visit and is looked for by name only.
    Door(vol_, "f never", "Fir");
    const std::int64_t theirs = Door(otherVol_, "f their not home", "Fir");
    // The visits are inserted directly to set their times. Arguments 0 to 5 are the doors, 6 is
    // vol_ and 7 is otherVol_. Door 4 has two visits, not home three days ago and spoke one day
    // ago, so that its last one differs from its first.
    ASSERT_FALSE(app()
                     .db()
                     .Sql(fmt::format(
                         "INSERT INTO visit (address_id, user_id, outcome, visited_at) VALUES "
                         "({0}, {6}, 'not_home', now() - interval '2 days'), ({1}, {6}, 'not_home', now()), "
                         "({2}, {6}, 'come_back', now() - interval '1 day'), ({3}, {6}, 'refused', now()), "
                         "({4}, {6}, 'not_home', now() - interval '3 days'), ({4}, {6}, 'spoke', now() - "
                         "interval '1 day'), ({5}, {7}, 'not_home', now() - interval '1 day')",
                         notHome, notHomeToday, comeBack, refused, spokeAfter, theirs, vol_, otherVol_))
                     .err);
    // Returns the names of the listed doors in page order. They are compared as vectors, so the
    // order in which the page lists the doors is checked along with the choice.
    auto listed = [&](const std::string& visit) {
        auto page = app().Get("/doors?street=Fir&visit=" + visit, app().Session(admin_, 1));
        EXPECT_EQ(page.status, 200) << page.body;
        std::vector<std::string> names;
        // All names in this test begin with "f ", which the search text includes to pick out these
        // doors. The offset 14 is the length of data-address=" up to and including the quote, so
        // the name starts at its "f". Adding one to the found position moves the search past this
        // match.
        for (std::size_t at = 0; (at = page.body.find("data-address=\"f ", at)) != std::string::npos; ++at) {
            const std::size_t from = at + 14;
            names.push_back(page.body.substr(from, page.body.find('"', from) - from));
        }
        return names;
    };
    // not_home takes both doors whose last visit found nobody, while revisit leaves out the one
    // visited today. The door that was spoken to after a missed knock is in neither, and shows up
    // only when no filter is set.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"not_home", {"f not home", "f not home today"}},
        {"revisit", {"f not home"}},
        {"come_back", {"f come back"}},
        {"refused", {"f refused"}},
        // Another admin's volunteer's visit does not count here.
        {"never", {"f never", "f their not home"}},
        {"",
         {"f not home", "f not home today", "f come back", "f refused", "f spoke after not home", "f never",
          "f their not home"}},
    };
    for (const auto& [visit, want] : cases) {
        SCOPED_TRACE(visit);
        EXPECT_EQ(listed(visit), want);
    }
    // The page shows each door's history to its admin.
    auto page = app().Get("/doors?street=Fir", app().Session(admin_, 1));
    EXPECT_NE(page.body.find("Spoke ×1, last "), std::string::npos);
    EXPECT_NE(page.body.find("Not home ×1, last "), std::string::npos);
    // The refusal on this street was recorded by admin_'s volunteer, so the same page for the
    // other admin must not show it.
    EXPECT_EQ(app().Get("/doors?street=Fir", app().Session(otherAdmin_, 1)).body.find("Refused ×1"),
              std::string::npos);
}

// Revisiting not-home doors at another time of day: a door whose appointments are of earlier days and were
// knocked at takes a new one, with its visits kept; a door knocked on today, one still held, and one whose
// time would fall in the part of the day of its last not-home knock are skipped, each with its reason.
TEST_F(Visits, RevisitAtAnotherTimeOfDay) {
    // Rita takes the new appointments. She belongs to the same admin as vol_, whose knocks she
    // must be able to see at the end, and she holds no doors yet.
    const std::int64_t rita = app().AddUser("rita@example.org", "pw", 3, "Rita");
    ASSERT_FALSE(
        app().db().Sql(fmt::format("INSERT INTO admin_volunteers VALUES ({}, {}, true)", admin_, rita)).err);
    // The database works out the day name, such as Mon, so it follows the same clock and time zone
    // as the visits inserted with current_date below.
    const std::string dayBefore = app().db().Scalar("SELECT to_char(current_date - 2, 'Dy')");
    struct Case {
        std::string door;
        std::string appointment;  // the holder's appointment: "past", "future" or "" for none
        std::int64_t knocker;
        std::vector<std::string>
            knocks;        // outcome and when, oldest first: "not_home@current_date - 2 + '11:59'"
        std::string want;  // the new time, or why the door was skipped (its start), or "" when not found
    };
    // The assignment starts at 12:00 in steps of 10 minutes, and a skipped door uses up no time.
    // So b1 gets 12:00; b2 is tried at 12:10 and skipped; b3 gets 12:10; b4 is tried at 12:20 and
    // skipped; b5 to b7 are skipped; b8 gets 12:20 and b9 12:30. The knocks at 11:59, 12:00, 16:59
    // and 17:00 stand on both sides of the two borders between parts of the day. Adding, removing
    // or reordering a door shifts the times after it.
    const std::vector<Case> cases = {
        {"b1 morning knock", "past", vol_, {"not_home@current_date - 2 + time '11:59'"}, "12:00"},
        {"b2 noon knock",
         "past",
         vol_,
         {"not_home@current_date - 2 + time '12:00'"},
         fmt::format("not home in the afternoon at the last knock ({} 12:00): 12:10 is the afternoon again",
                     dayBefore)},
        {"b3 evening knock", "past", vol_, {"not_home@current_date - 2 + time '17:00'"}, "12:10"},
        {"b4 late afternoon knock",
         "past",
         vol_,
         {"not_home@current_date - 2 + time '16:59'"},
         fmt::format("not home in the afternoon at the last knock ({} 16:59): 12:20 is the afternoon again",
                     dayBefore)},
        {"b5 knocked today", "past", vol_, {"not_home@now()"}, "visited today"},
        {"b6 still held",
         "future",
         vol_,
         {"not_home@current_date - 2 + time '09:00'"},
         "already assigned to "},
        {"b7 holder never knocked",
         "past",
         rita,
         {"not_home@current_date - 3 + time '09:00'"},
         "already assigned to "},
        {"b8 evening then morning",
         "past",
         vol_,
         {"not_home@current_date - 3 + time '18:00'", "not_home@current_date - 2 + time '08:00'"},
         "12:20"},
        {"b9 appointment withdrawn", "", vol_, {"not_home@current_date - 2 + time '09:00'"}, "12:30"},
        {"b10 spoke since",
         "past",
         vol_,
         {"not_home@current_date - 3 + time '09:00'", "spoke@current_date - 2 + time '09:00'"},
         ""},
    };
    std::map<std::string, std::int64_t> ids;
    for (const Case& c : cases) {
        const std::int64_t door = Door(0, c.door, "Birch");
        ids[c.door] = door;
        // The holder is vol_ whoever knocked. In b7 the knock is Rita's, so the door passes the
        // not-home filter, yet its holder has not been there and keeps it although the day is
        // past.
        if (!c.appointment.empty()) {
            ASSERT_FALSE(app()
                             .db()
                             .Sql(fmt::format(
                                 "INSERT INTO appointment (user_id, address_id, appointment_date, "
                                 "appointment_time) VALUES ({}, {}, {}, '10:00')",
                                 vol_, door, c.appointment == "past" ? "current_date - 2" : "'2031-01-01'"))
                             .err);
        }
        for (const std::string& knock : c.knocks) {
            // Splits "not_home@now()" into the outcome, which is quoted in the SQL, and the time,
            // which goes in unquoted so that the database evaluates it as an expression.
            const std::size_t at = knock.find('@');
            ASSERT_FALSE(app()
                             .db()
                             .Sql(fmt::format("INSERT INTO visit (address_id, user_id, outcome, visited_at) "
                                              "VALUES ({}, {}, '{}', {})",
                                              door, c.knocker, knock.substr(0, at), knock.substr(at + 1)))
                             .err);
        }
    }
    // One text built from all visits in a fixed order. Comparing it after the assignment shows
    // that no visit was added, changed or removed, which a plain count would not.
    const std::string visitsBefore = app().db().Scalar(
        "SELECT string_agg(visit_id || ':' || address_id || ':' || user_id || ':' || outcome || ':' || "
        "visited_at, ',' ORDER BY visit_id) FROM visit");

    // The form offers the option with its rule.
    auto page = app().Get("/doors?street=Birch&visit=not_home", app().Session(admin_, 1));
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("name=\"revisit\" value=\"other_time\""), std::string::npos);
    EXPECT_NE(page.body.find("(morning before 12:00, afternoon before 17:00, evening after)"),
              std::string::npos);

    // No filter on assigned doors is sent, since nine of the ten doors still have an appointment,
    // and replacing those of earlier days is what is tested.
    auto bulk = app().Post("/doors/assign",
                           {{"street", "Birch"},
                            {"visit", "not_home"},
                            {"revisit", "other_time"},
                            {"user_id", std::to_string(rita)},
                            {"appointment_date", "2031-03-03"},
                            {"time", "12:00"},
                            {"minutes_per_door", "10"}},
                           app().Session(admin_, 1));
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.door);
        // Joins all appointments of the door, so the comparison for an assigned door also shows
        // that the old appointment is gone: a leftover would add a second entry after a semicolon.
        const std::string appointments = app().db().Scalar(
            fmt::format("SELECT string_agg(user_id || ' ' || appointment_date || ' ' || "
                        "to_char(appointment_time, 'HH24:MI'), ';') FROM appointment WHERE address_id = {}",
                        ids[c.door]));
        // The name and the time stand in neighbouring spans, so matching them as one text ties the
        // time to its own door and not to another on the page.
        const std::string assigned = fmt::format("<span>{}</span><span class=\"font-semibold\">", c.door);
        const std::string skipped = fmt::format("<span class=\"font-semibold\">{}:</span> ", c.door);
        // An empty want means that the filter did not choose the door at all, so the answer
        // mentions it neither as assigned nor as skipped.
        if (c.want.empty()) {
            EXPECT_EQ(bulk.body.find(c.door), std::string::npos);
        } else if (c.want.find(':') == 2) {
            EXPECT_NE(bulk.body.find(assigned + c.want + "</span>"), std::string::npos);
            EXPECT_EQ(appointments, fmt::format("{} 2031-03-03 {}", rita, c.want));
        } else {
            EXPECT_NE(bulk.body.find(skipped + c.want), std::string::npos);
            // A skipped door may keep the appointment it had, so only a new one for Rita on the
            // requested day is ruled out.
            EXPECT_EQ(appointments.find(std::to_string(rita) + " 2031-03-03"), std::string::npos)
                << appointments;
        }
    }
    // Assigned are b1, b3, b8 and b9; skipped are b2, b4, b5, b6 and b7. The door b10 counts in
    // neither, as its last visit was not a not-home one.
    EXPECT_NE(bulk.body.find("4 doors assigned, 5 skipped."), std::string::npos);
    EXPECT_EQ(app().db().Scalar("SELECT string_agg(visit_id || ':' || address_id || ':' || user_id || ':' || "
                                "outcome || ':' || visited_at, ',' ORDER BY visit_id) FROM visit"),
              visitsBefore);

    // The new holder's list says why the door is there, from the knocks of the admin's other volunteer.
    const auto doors = Doors(rita);
    ASSERT_TRUE(doors.count(ids["b1 morning knock"]));
    const auto& morning = doors.at(ids["b1 morning knock"]);
    EXPECT_EQ(morning["last"], "not_home");
    // The time is the day name and the clock time of vol_'s knock, for example "Mon 11:59", though
    // Rita herself has not been at this door.
    EXPECT_EQ(morning["lastAt"], dayBefore + " 11:59");
    EXPECT_EQ(morning["history"], "Not home ×1, last " + dayBefore + " 11:59");
    // The appointment was moved and not copied, so the door has left the list of the volunteer who
    // had it.
    EXPECT_FALSE(Doors(vol_).count(ids["b1 morning knock"]));
}

// Two revisit assignments of the same doors at once: the locks let one replace each knocked appointment, and
// the other then finds the door held.
TEST_F(Visits, SimultaneousRevisitsGiveEachDoorOneAppointment) {
    // Two new volunteers of the same admin, one for each request, so that either request could
    // take every door.
    const std::int64_t sam = app().AddUser("sam@example.org", "pw", 3, "Sam");
    const std::int64_t tess = app().AddUser("tess@example.org", "pw", 3, "Tess");
    ASSERT_FALSE(
        app()
            .db()
            .Sql(fmt::format("INSERT INTO admin_volunteers VALUES ({0}, {1}, true), ({0}, {2}, true)", admin_,
                             sam, tess))
            .err);
    constexpr int kDoors = 20;
    for (int i = 0; i < kDoors; ++i) {
        const std::int64_t door = Door(0, fmt::format("c{}", i), "Cedar");
        // Each door was knocked at 10:05 yesterday, in the morning. The new times run from 14:00
        // in steps of 5 minutes to 15:35 for the twentieth door, all in the afternoon, so no door
        // is skipped for its time of day.
        ASSERT_FALSE(
            app()
                .db()
                .Sql(fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, "
                                 "appointment_time) VALUES ({0}, {1}, current_date - 1, '10:00'); "
                                 "INSERT INTO visit (address_id, user_id, outcome, visited_at) VALUES "
                                 "({1}, {0}, 'not_home', current_date - 1 + time '10:05')",
                                 vol_, door))
                .err);
    }
    std::vector<std::future<testhttp::Response>> sends;
    for (const std::int64_t volunteer : {sam, tess}) {
        // The volunteer is captured by value because the loop variable is gone before the thread
        // may read it; the server and admin_ are static and need no capture.
        sends.push_back(std::async(std::launch::async, [volunteer] {
            return app().Post("/doors/assign",
                              {{"street", "Cedar"},
                               {"visit", "not_home"},
                               {"revisit", "other_time"},
                               {"user_id", std::to_string(volunteer)},
                               {"appointment_date", "2031-04-04"},
                               {"time", "14:00"},
                               {"minutes_per_door", "5"}},
                              app().Session(admin_, 1));
        }));
    }
    // Both requests must answer 200: finding the doors already held is a skip with a reason and
    // not an error.
    for (auto& sent : sends) {
        const auto r = sent.get();
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // Counts appointments, distinct doors and appointments on the new day, expected as 20/20/20. A
    // door given out twice would raise the first number above the second, and an old appointment
    // left in place would make the third smaller than the first. Which volunteer got a door is
    // left open, since either request may win.
    EXPECT_EQ(app().db().Scalar(
                  "SELECT count(*) || '/' || count(DISTINCT a.address_id) || '/' || "
                  "count(*) FILTER (WHERE ap.appointment_date = '2031-04-04') FROM address_database a "
                  "JOIN appointment ap USING (address_id) WHERE a.street_name = 'Cedar'"),
              fmt::format("{0}/{0}/{0}", kDoors));
    EXPECT_EQ(
        app().db().Scalar("SELECT count(*) FROM visit v JOIN address_database a USING (address_id) WHERE "
                          "a.street_name = 'Cedar'"),
        std::to_string(kDoors));
}

// Visits recorded far from their door, as each volunteer's admin sees them on /doors and /results.
TEST_F(Visits, DistanceCheckCountsFarVisits) {
    const std::int64_t door = Door(otherVol_, "far door", "Ash");  // at 51.0447 N 114.0625 W
    struct Sent {
        std::string latitude, longitude, accuracy;
    };
    // 0.001 degree of latitude is about 111 m, 0.002 about 222 m.
    const std::vector<Sent> sent = {
        {"51.0447", "-114.0625", "10"},   // at the door
        {"51.0457", "-114.0625", "10"},   // 111 m: near enough
        {"51.0467", "-114.0625", "10"},   // 222 m with 10 m accuracy: far
        {"51.0467", "-114.0625", "500"},  // 222 m but the position may be off by 500 m: not counted
        {"52.0447", "-114.0625", "30"},   // 111 km: far
    };
    for (const Sent& s : sent) {
        ASSERT_EQ(Visit(door,
                        {{"outcome", "not_home"},
                         {"latitude", s.latitude},
                         {"longitude", s.longitude},
                         {"accuracy", s.accuracy}},
                        otherVol_)
                      .status,
                  303);
    }
    ASSERT_EQ(Visit(door, {{"outcome", "not_home"}}, otherVol_).status, 303);  // no position
    // Five visits came with a position and two of them were far: 222 m with 10 m accuracy, and 111
    // km. The sixth visit has no position and is in neither number. The row is for the volunteer
    // and not for the door, so another test that sends positions as otherVol_ would change it.
    const std::string row = "<tr><th scope=\"row\">Olga User</th><td>5</td><td>2</td></tr>";
    for (const char* page : {"/doors", "/results"}) {
        SCOPED_TRACE(page);
        auto r = app().Get(page, app().Session(otherAdmin_, 1));
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(row), std::string::npos)
            << r.body.substr(r.body.find("distance-heading"), 2000);
        // Distances are shown to the volunteer's own admin only, so the other admin's page must
        // not name her.
        EXPECT_EQ(app().Get(page, app().Session(admin_, 1)).body.find("Olga"), std::string::npos);
    }
    // Positions are never on the volunteers' own pages.
    EXPECT_EQ(app().Get("/visits/doors", app().Session(otherVol_, 3)).body.find("51.04"), std::string::npos);
}

// A poll answer sent with a position keeps it beside the answer, in its transaction; a bad position stores
// neither, and the distance check counts answers as it counts visits.
TEST_F(Visits, AnAnswersPositionIsStoredWithIt) {
    // A new admin and volunteer, so that the distance row at the end starts from zero whatever the
    // other tests have sent.
    const std::int64_t admin = app().AddUser("pat@example.org", "pw", 1, "Pat");
    const std::int64_t vol = app().AddUser("quin@example.org", "pw", 3, "Quin");
    ASSERT_FALSE(
        app().db().Sql(fmt::format("INSERT INTO admin_volunteers VALUES ({}, {}, true)", admin, vol)).err);
    const std::int64_t door = Door(vol, "answered door", "Oak");
    const std::string poll = app().db().Scalar(fmt::format(
        "INSERT INTO poll (user_id, address_id, poll_title, poll_description) VALUES ({}, {}, 't', "
        "'d') RETURNING poll_id",
        vol, door));
    // Posts an answer to the same poll with the fields every answer has; each call adds only its
    // position or submission id.
    auto answer = [&](const testhttp::HeaderList& extra) {
        testhttp::HeaderList form{{"poll_id", poll}, {"postal_code", "T2E"}};
        form.insert(form.end(), extra.begin(), extra.end());
        return app().Post("/poll", form, app().Session(vol, 3));
    };
    // The left join keeps answers without a position, and count of a column passes over NULL, so
    // the two numbers are all answers and those with a position.
    const std::string stored = fmt::format(
        "SELECT count(*) || '/' || count(rp.poll_response_id) FROM poll_response pr LEFT JOIN "
        "response_position "
        "rp USING (poll_response_id) WHERE pr.poll_id = {}",
        poll);
    EXPECT_EQ(answer({{"latitude", "91"}, {"longitude", "0"}, {"accuracy", "5"}}).status, 400);
    EXPECT_EQ(answer({{"latitude", "51.0467"}, {"longitude", "-114.0625"}, {"accuracy", "-1"}}).body,
              "Invalid accuracy: a positive number of metres\n");
    // Both refused posts had a valid answer beside the bad position, so 0/0 shows that the answer
    // was not kept without it.
    EXPECT_EQ(app().db().Scalar(stored), "0/0");

    // 222 m from the door, with and without a submission id; and one without a position.
    EXPECT_EQ(answer({{"latitude", "51.0467"}, {"longitude", "-114.0625"}, {"accuracy", "8"}}).status, 303);
    EXPECT_EQ(answer({{"latitude", "51.0467"},
                      {"longitude", "-114.0625"},
                      {"accuracy", "8"},
                      {"submission_id", "answer-with-position"}})
                  .status,
              303);
    // Three empty fields mean that no position was taken, which is accepted, unlike a field with
    // unreadable text. This leaves three answers, of which two have a position.
    EXPECT_EQ(answer({{"latitude", ""}, {"longitude", ""}, {"accuracy", ""}}).status, 303);
    EXPECT_EQ(app().db().Scalar(stored), "3/2");
    auto results = app().Get("/results", app().Session(admin, 1));
    // Both stored positions are 222 m from the door with 8 m accuracy, so both count as far; the
    // answer without a position is not in the first number.
    EXPECT_NE(results.body.find("<tr><th scope=\"row\">Quin User</th><td>2</td><td>2</td></tr>"),
              std::string::npos);
}

// A database made before the visit tables: the pages answer, visits are not offered, bulk assignment works.
TEST(VisitsWithoutTables, PagesAnswerAndVisitsAreNotOffered) {
    // A server of its own, because dropping the tables on the shared one would break the fixture's
    // tests. It stops when the test ends.
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    // The tables go after the server has started and before its first request here, so their
    // absence has to be noticed later than at startup.
    ASSERT_FALSE(app.db().Sql("DROP TABLE visit, do_not_knock, response_position").err);
    const std::int64_t admin = app.AddUser("a@example.org", "pw", 1);
    const std::int64_t vol = app.AddUser("v@example.org", "pw", 3);
    // Door 1 is held by the volunteer and door 2 is free, so the first serves the visit requests
    // and the second the bulk assignment.
    ASSERT_FALSE(
        app.db()
            .Sql(fmt::format("INSERT INTO admin_volunteers VALUES ({0}, {1}, true); INSERT INTO "
                             "address_database (address_id, address, street_name, street_type, "
                             "street_quadrant, house_number, longitude, latitude) VALUES (1, '1 Elm', "
                             "'Elm', 'St', 'NE', '1', -114, 51), (2, '2 Elm', 'Elm', 'St', 'NE', '2', "
                             "-114, 51); INSERT INTO appointment (user_id, address_id, "
                             "appointment_date, appointment_time) VALUES ({1}, 1, '2031-01-01', "
                             "'10:00')",
                             admin, vol))
            .err);
    auto form = app.Get("/visits?address_id=1", app.Session(vol, 3));
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("not recorded on this server"), std::string::npos);
    // The volunteer does hold this door, so the 404 comes from the missing tables, and its text
    // differs from the one for an address that is not theirs.
    auto visit = app.Post("/visits", {{"address_id", "1"}, {"outcome", "not_home"}}, app.Session(vol, 3));
    EXPECT_EQ(visit.status, 404);
    EXPECT_EQ(visit.body, "Visits are not recorded here\n");
    auto doors = app.Get("/visits/doors", app.Session(vol, 3));
    EXPECT_EQ(doors.status, 200);
    // Compared as exact text. The list is empty although the volunteer holds door 1, and offered
    // is what tells this apart from a volunteer without doors.
    EXPECT_EQ(doors.body, R"({"doors":[],"offered":false})");
    auto list = app.Get("/do_not_knock", app.Session(admin, 1));
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("not offered"), std::string::npos);
    // The filter for unassigned doors leaves door 2 alone, and the assignment must go through
    // although there is no do-not-knock table to look in.
    auto bulk = app.Post("/doors/assign",
                         {{"street", "Elm"},
                          {"assigned", "no"},
                          {"user_id", std::to_string(vol)},
                          {"appointment_date", "2031-02-02"},
                          {"time", "09:00"}},
                         app.Session(admin, 1));
    EXPECT_EQ(bulk.status, 200) << bulk.body;
    EXPECT_EQ(app.db().Scalar("SELECT count(*) FROM appointment WHERE address_id = 2"), "1");
}

}  // namespace
