// The door-to-door poll: the form's poll row, found or made once, and the answers as they are stored.

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "field.h"
#include "pg/pool.h"

namespace {

// Drives GET and POST /poll on a probe server whose templates print the page data, and checks
// answers against the rows in the database and what the server prints. GET finds or makes the poll
// row of an address the user has an appointment at; POST stores a response for such a row. The
// tests share one server, one database and two users, and rows stay from test to test. Those that
// expect a whole table to be empty therefore depend on running before the ones that fill it, which
// the order in the source gives.
class Poll : public field::ProbeSuite<Poll> {
  protected:
    // Hides the base class's version to pass options. The inherited teardown still deletes the
    // server, as both use the same probe_.
    static void SetUpTestSuite() {
        // Room for ten requests in the database at once.
        testapp::AppOptions options;
        // A visit waiting on a lock keeps its thread and its connection. With fewer than ten of
        // either, the simultaneous visits could not all be seen waiting at once.
        options.dotenv = {{"DB_MAX_CONNS", "16"}, {"HTTP_THREADS", "16"}};
        probe_ = new field::Probe(options);
        // Users are added only if the server came up; otherwise the inherited SetUp reports the
        // start error in each test.
        if (app().error().empty()) {
            user_ = app().AddUser("pia@example.org", "pw", 3, "Pia");
            other_ = app().AddUser("otto@example.org", "pw", 3, "Otto");
        }
    }
    // The argument is pasted after FROM, so callers may add a WHERE clause to the table name.
    static std::string Count(const std::string& table) {
        return app().db().Scalar("SELECT count(*) FROM " + table);
    }
    // An address with an appointment of the user and its poll row.
    static std::int64_t OwnPoll(std::int64_t user) {
        const std::int64_t address = field::AddAddress(app());
        field::AddAppointment(app(), user, address);
        return field::AddPoll(app(), user, address);
    }
    // Posts as the given user, by default user_, whose id is read at the time of the call.
    static testhttp::Response Send(const testhttp::HeaderList& form, std::int64_t user = user_) {
        return app().Post("/poll", form, app().Session(user, 3));
    }

    static std::int64_t user_, other_;
};

std::int64_t Poll::user_ = 0;
std::int64_t Poll::other_ = 0;

TEST_F(Poll, FormRefusalsCreateNothing) {
    const std::int64_t theirs = field::AddAddress(app(), "their door");
    field::AddAppointment(app(), other_, theirs);
    // The address exists; what it lacks is an appointment, so the refusal cannot come from a
    // missing row in the address table.
    const std::int64_t free = field::AddAddress(app(), "no appointment");
    struct Case {
        std::string name, query;
        int status;
        std::string body, printed;
    };
    // The 404 cases also print the id as received followed by a 0, so "abc" gives "abc0"; the 400
    // cases print nothing. In "?address_id=&address_id=5" the first value counts, though it is
    // empty.
    const std::vector<Case> cases = {
        {"no address_id", "", 400, "Address ID required", ""},
        {"an empty address_id", "?address_id=", 400, "Address ID required", ""},
        {"an empty first value", "?address_id=&address_id=5", 400, "Address ID required", ""},
        {"no appointment", fmt::format("?address_id={}", free), 404, "Address not found",
         fmt::format("{}0", free)},
        {"not a number", "?address_id=abc", 404, "Address not found", "abc0"},
        {"beyond the key's range", "?address_id=99999999999", 404, "Address not found", "999999999990"},
        {"another user's appointment", fmt::format("?address_id={}", theirs), 404, "Address not found",
         fmt::format("{}0", theirs)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks the output before the request, so Since() holds what this case printed and nothing
        // from earlier ones.
        field::Stdout out(app());
        auto r = app().Get("/poll" + c.query, app().Session(user_, 3));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body + "\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(out.Since(), c.printed);
        EXPECT_EQ(Count("poll"), "0");
    }
}

TEST_F(Poll, FirstVisitMakesThePollRowLaterVisitsFindIt) {
    const std::int64_t address = field::AddAddress(app(), "7 Oak Ave NE");
    field::AddAppointment(app(), user_, address);
    // The id is passed on as received; the database reads "0<id>" as the same number.
    std::string first_page;
    // With address 12 the ids are "12" and "012". The first visit makes the row, the second must
    // find it, and the page shows each id as it was sent.
    for (const std::string& id : {std::to_string(address), "0" + std::to_string(address)}) {
        SCOPED_TRACE(id);
        auto r = app().Get("/poll?address_id=" + id, app().Session(user_, 3));
        ASSERT_EQ(r.status, 200) << r.body;
        // Read after the visit, since the row does not exist before the first one. The PollID on
        // the page must be this key.
        const std::string poll = app().db().Scalar(
            fmt::format("SELECT poll_id FROM poll WHERE address_id = {} AND user_id = {}", address, user_));
        EXPECT_EQ(field::Probe::Page(r),
                  fmt::format(
                      "map[ActiveSection:appointments Address:7 Oak Ave NE AddressID:{} IsAuthenticated:true "
                      "PageIcon:fas fa-poll PollID:{} ShowAdminNav:true Title:Poll Questions UserName:Pia]",
                      id, poll));
    }
    // The count and the joined texts are checked in one string: a second row would turn the
    // leading 1 into a 2 and append its texts after a comma.
    EXPECT_EQ(app().db().Scalar(fmt::format("SELECT count(*) || ' ' || string_agg(poll_title || '/' || "
                                            "poll_description || '/' || is_active, ',') FROM poll WHERE "
                                            "address_id = {}",
                                            address)),
              "1 Door-to-Door Poll/Campaign polling questions/true");
}

// Ten first visits at once: the lookup and the insert share a transaction under the address's lock. A
// table lock held here lets every visit look (and find nothing) but holds back each insert, so without the
// advisory lock all ten would insert once it goes.
TEST_F(Poll, SimultaneousFirstVisitsMakeOnePollRow) {
    const std::int64_t address = field::AddAddress(app(), "race");
    field::AddAppointment(app(), user_, address);
    // A connection of the test's own, outside the server's pool, to hold the table lock.
    pg::Pool holder(app().db().conninfo(), 1);
    auto blocking = holder.Begin();
    ASSERT_TRUE(blocking) << blocking.error().message;
    ASSERT_TRUE(blocking->Exec("LOCK TABLE poll IN SHARE MODE"));

    // Session and target are made before the threads start, which capture them by reference; both
    // outlive the futures.
    const auto session = app().Session(user_, 3);
    const std::string target = fmt::format("/poll?address_id={}", address);
    std::vector<std::future<testhttp::Response>> visits;
    for (int i = 0; i < 10; ++i) {
        visits.push_back(std::async(std::launch::async, [&] { return app().Get(target, session); }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool all_waiting = false;
    while (!all_waiting && std::chrono::steady_clock::now() < deadline) {
        // Waits on a table lock and on an advisory lock both show as 'Lock'. With the address's
        // lock working, one visit is held at its insert and nine wait for the advisory lock, which
        // adds up to 10.
        all_waiting = app().db().Scalar(
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND wait_event_type = 'Lock'") == "10";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Released before all_waiting is judged, so the visits can finish even if fewer than ten were
    // seen waiting.
    ASSERT_TRUE(blocking->Rollback());
    EXPECT_TRUE(all_waiting) << "the visits did not all reach the database";

    std::vector<std::string> pages;
    for (auto& v : visits) {
        auto r = v.get();
        EXPECT_EQ(r.status, 200) << r.body;
        pages.push_back(r.body);
    }
    EXPECT_EQ(app().db().Scalar(fmt::format("SELECT count(*) FROM poll WHERE address_id = {}", address)),
              "1");
    // Equal pages mean that all ten visits were given the same PollID, also those that lost the
    // race.
    for (const auto& page : pages) {
        EXPECT_EQ(page, pages.front());
    }
}

// The address's lock guards only the making of the row: a visit that finds it does not wait for a holder.
TEST_F(Poll, LaterVisitsTakeNoLock) {
    const std::int64_t address = field::AddAddress(app(), "busy door");
    field::AddAppointment(app(), user_, address);
    const std::string target = fmt::format("/poll?address_id={}", address);
    // This visit makes the row, so the one below has something to find.
    ASSERT_EQ(app().Get(target, app().Session(user_, 3)).status, 200);

    pg::Pool holder(app().db().conninfo(), 1);
    auto locked = holder.Begin();
    ASSERT_TRUE(locked) << locked.error().message;
    // Has to be the same key pair the server locks for this address; with any other the visit
    // would get through whatever the server did.
    ASSERT_TRUE(locked->Exec(fmt::format("SELECT pg_advisory_xact_lock(3, {})", address)));
    auto later = std::async(std::launch::async, [&] { return app().Get(target, app().Session(user_, 3)); });
    // The result is kept and judged later, after the lock is gone.
    const bool answered = later.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Must come before the ASSERT below. Leaving the test early destroys later first, and the
    // destructor of a std::async future waits for its thread, which would still be blocked by the
    // lock that locked holds.
    ASSERT_TRUE(locked->Rollback());
    ASSERT_TRUE(answered) << "the visit waited for the address's lock";
    EXPECT_EQ(later.get().status, 200);
}

TEST_F(Poll, OtherMethodsAnswerAnEmpty200) {
    const std::int64_t poll = OwnPoll(user_);
    const std::string polls = Count("poll");
    // HTTP method names are case-sensitive, so "get" and "post" are methods other than GET and
    // POST.
    for (const char* method : {"PUT", "DELETE", "PATCH", "get", "post"}) {
        SCOPED_TRACE(method);
        // The query names a real poll of this user, so a handler that treated the request as a
        // post would have a valid poll_id to work with.
        auto r = testhttp::request(app().port(), method, fmt::format("/poll?address_id=1&poll_id={}", poll),
                                   app().Session(user_, 3));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(Count("poll"), polls);
    EXPECT_EQ(Count("poll_response"), "0");
}

TEST_F(Poll, AnswerRefusalsStoreNothing) {
    const std::int64_t theirs = OwnPoll(other_);
    const std::int64_t mine = OwnPoll(user_);
    struct Case {
        std::string name, body, query;
        int status;
        std::string answer;
    };
    // In a form body "+" stands for a blank, so "poll_id=+5+" reads as " 5 ". The bad escape cases
    // carry a valid poll_id of the user's own, which leaves the escape as the reason for the
    // refusal.
    const std::vector<Case> cases = {
        {"another user's poll", fmt::format("poll_id={}", theirs), "", 400, "Invalid form"},
        {"a poll that does not exist", "poll_id=987654", "", 400, "Invalid form"},
        {"no poll_id", "postal_code=T2E", "", 400, "Invalid form"},
        {"an empty poll_id", "poll_id=", "", 400, "Invalid form"},
        {"not a number", "poll_id=abc", "", 400, "Invalid form"},
        {"blanks around the number", fmt::format("poll_id=+{}+", mine), "", 400, "Invalid form"},
        {"beyond 64 bits", "poll_id=99999999999999999999", "", 400, "Invalid form"},
        {"a bad escape in the body", fmt::format("poll_id={}&postal_code=%zz", mine), "", 400,
         "Invalid form"},
        {"a bad escape in the query", fmt::format("poll_id={}", mine), "?x=%zz", 400, "Invalid form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent as a raw body instead of through Send, because the malformed escapes have to reach
        // the server exactly as written.
        auto r = testhttp::request(app().port(), "POST", "/poll" + c.query,
                                   {{"Cookie", app().Session(user_, 3)[0].second},
                                    {"Content-Type", "application/x-www-form-urlencoded"}},
                                   c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer + "\n");
        EXPECT_EQ(Count("poll_response"), "0");
    }
    // A multipart body is not read, so its poll_id is absent.
    const std::string boundary = "PollBoundary";
    // The poll_id inside is one the user may answer, so the 400 comes from the body's type.
    auto multipart =
        testhttp::request(app().port(), "POST", "/poll",
                          {{"Cookie", app().Session(user_, 3)[0].second},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                          testhttp::multipart_body(boundary, {{"poll_id", std::to_string(mine), "", ""}}));
    EXPECT_EQ(multipart.status, 400);
    EXPECT_EQ(Count("poll_response"), "0");
}

// Each answer as the form sent it, and what the row holds afterwards.
TEST_F(Poll, AnswersAreConvertedExactly) {
    const std::int64_t poll = OwnPoll(user_);
    struct Case {
        std::string name;
        std::optional<std::string> value;  // absent: the field is not sent
        std::string yes_no, count;         // stored: NULL / t / f, and the number
    };
    // Yes/no fields take exactly "true" or "false"; anything else is stored as NULL. Number fields
    // take an optional sign and digits: "+3" gives 3, while " 3" and "1.5" give 0. Values outside
    // 64 bits stop at the nearest limit, so 9223372036854775808 is stored as 9223372036854775807.
    const std::vector<Case> cases = {
        {"true", "true", "t", "0"},
        {"false", "false", "f", "0"},
        {"on", "on", "NULL", "0"},
        {"TRUE", "TRUE", "NULL", "0"},
        {"yes", "yes", "NULL", "0"},
        {"empty", "", "NULL", "0"},
        {"absent", std::nullopt, "NULL", "0"},
        {"abc", "abc", "NULL", "0"},
        {"leading blank", " 3", "NULL", "0"},
        {"trailing blank", "3 ", "NULL", "0"},
        {"plus sign", "+3", "NULL", "3"},
        {"minus sign", "-2", "NULL", "-2"},
        {"digits", "12", "NULL", "12"},
        {"a sign alone", "-", "NULL", "0"},
        {"two signs", "+-3", "NULL", "0"},
        {"a fraction", "1.5", "NULL", "0"},
        {"largest", "9223372036854775807", "NULL", "9223372036854775807"},
        {"one past the largest", "9223372036854775808", "NULL", "9223372036854775807"},
        {"far beyond", "123456789012345678901234567890", "NULL", "9223372036854775807"},
        {"smallest", "-9223372036854775808", "NULL", "-9223372036854775808"},
        {"one below the smallest", "-9223372036854775809", "NULL", "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhttp::HeaderList form = {{"poll_id", std::to_string(poll)}};
        if (c.value) {
            // The same value goes into all six fields, so each case shows it read as a yes/no, as
            // a number and as text.
            for (const char* name : {"question1_voted_before", "question2_vote_again", "question3_lawn_signs",
                                     "question4_banner_signs", "postal_code", "question5_thoughts"}) {
                form.emplace_back(name, *c.value);
            }
        }
        auto r = Send(form);
        ASSERT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("Location"), "/volunteer/Addresses");
        // A text field that was not sent must be stored as an empty string. concat_ws leaves out
        // NULL arguments together with their separator, so a NULL would make the row text differ.
        const std::string text = c.value.value_or("");
        // Reads the newest row. The yes/no columns are turned into the word NULL so that they keep
        // their place: for poll 5 and "+3" the text is "5|+3|NULL|NULL|3|3|+3".
        EXPECT_EQ(app().db().Scalar("SELECT concat_ws('|', poll_id, respondent_postal_code, "
                                    "coalesce(question1_voted_before::text, 'NULL'), "
                                    "coalesce(question2_vote_again::text, 'NULL'), question3_lawn_signs, "
                                    "question4_banner_signs, question5_thoughts) FROM poll_response ORDER BY "
                                    "poll_response_id DESC LIMIT 1"),
                  fmt::format("{}|{}|{}|{}|{}|{}|{}", poll, text,
                              c.yes_no == "t"   ? "true"
                              : c.yes_no == "f" ? "false"
                                                : "NULL",
                              c.yes_no == "t"   ? "true"
                              : c.yes_no == "f" ? "false"
                                                : "NULL",
                              c.count, c.count, text));
    }
    // One row for each case, including those whose values could not be read: a bad answer does not
    // refuse the form.
    EXPECT_EQ(Count("poll_response WHERE poll_id = " + std::to_string(poll)), std::to_string(cases.size()));
}

TEST_F(Poll, EveryPostStoresOneMoreResponse) {
    const std::int64_t poll = OwnPoll(user_);
    const std::string where = "poll_response WHERE poll_id = " + std::to_string(poll);
    // The posts are identical and carry no submission_id, so nothing marks the second as a repeat
    // and both are stored.
    for (int i = 1; i <= 2; ++i) {
        auto r = Send(
            {{"poll_id", std::to_string(poll)}, {"postal_code", "T2E 1A1"}, {"question3_lawn_signs", "1"}});
        ASSERT_EQ(r.status, 303);
        EXPECT_EQ(Count(where), std::to_string(i));
    }
    // The poll id may come in the query; the body's value comes first.
    auto query = app().Post(fmt::format("/poll?poll_id={}&postal_code=query", poll),
                            {{"postal_code", "body"}}, app().Session(user_, 3));
    ASSERT_EQ(query.status, 303);
    // postal_code was sent both ways, as "query" and as "body"; the stored value shows which one
    // won.
    EXPECT_EQ(app().db().Scalar("SELECT respondent_postal_code FROM " + where +
                                " ORDER BY poll_response_id DESC LIMIT 1"),
              "body");
}

// A failing insert answers 500 and prints the database's message without a line end.
TEST_F(Poll, AFailedInsertIsReported) {
    const std::int64_t poll = OwnPoll(user_);
    // Makes the insert fail inside the database while the request itself is valid. Adding a CHECK
    // also tests the rows already there, so no earlier test may have stored the postal code "X".
    ASSERT_FALSE(
        app()
            .db()
            .Sql("ALTER TABLE poll_response ADD CONSTRAINT refuse_x CHECK (respondent_postal_code <> 'X')")
            .err);
    field::Stdout out(app());
    auto r = Send({{"poll_id", std::to_string(poll)}, {"postal_code", "X"}});
    // Dropped before the results are checked, as the table is shared and a constraint left behind
    // would affect other tests.
    ASSERT_FALSE(app().db().Sql("ALTER TABLE poll_response DROP CONSTRAINT refuse_x").err);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to save poll response\n");
    // Compared whole, so a line end or any other output would fail. The client gets the general
    // text above; the database's message goes to standard output.
    EXPECT_EQ(out.Since(), R"(new row for relation "poll_response" violates check constraint "refuse_x")");
    EXPECT_EQ(Count("poll_response WHERE poll_id = " + std::to_string(poll)), "0");
}

}  // namespace
