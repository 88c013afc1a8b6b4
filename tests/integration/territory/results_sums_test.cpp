// The results page reads sums that triggers keep as answers, polls, addresses and volunteer links change:
// after every kind of write its figures are those of adding up the stored answers directly.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "results_probe.h"
#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

// Nine figures with one blank between them, in the order n, vy, vn, vu, ay, an, au, ls, bs of
// DirectFigures. The two are compared as whole strings, so a change of order in one must be made
// in the other.
constexpr const char* kFigures =
    "{{.Responses}} {{.VotedYes}} {{.VotedNo}} {{.VotedUnknown}} {{.AgainYes}} {{.AgainNo}} "
    "{{.AgainUnknown}} "
    "{{.LawnSigns}} {{.BannerSigns}}";

// Every figure of every group, in the page's order.
const std::string kLayout = fmt::format(
    "{{{{define \"layout\"}}}}{{{{with .Totals}}}}total {0}{{{{end}}}}{{{{range .Quadrants}}}}|"
    "{{{{.Quadrant}}}} {0}{{{{end}}}}{{{{range .Streets}}}}|{{{{.StreetName}}}} {{{{.StreetType}}}} "
    "{{{{.Quadrant}}}} {0}{{{{end}}}}{{{{end}}}}",
    kFigures);

// The same figures added up from the answers themselves, printed as the probe prints them.
std::string DirectFigures(const testpg::FreshDatabase& db, std::int64_t admin) {
    // GROUPING sets a bit for each column that is summed over: 3 for the total, 2 for a quadrant
    // and 0 for a street, so descending level gives the page's order. Streets are ranked by number
    // of answers, then by name, and cut off at 100. The empty grouping set yields a row even when
    // no answer matches, hence "total 0 0 0 0 0 0 0 0 0" with no groups behind it.
    return db.Scalar(fmt::format(
        "SELECT COALESCE(string_agg(CASE level WHEN 3 THEN 'total ' WHEN 2 THEN '|' || street_quadrant || ' "
        "' "
        "ELSE '|' || street_name || ' ' || street_type || ' ' || street_quadrant || ' ' END || concat_ws(' "
        "', "
        "n, vy, vn, vu, ay, an, au, ls, bs), '' ORDER BY level DESC, CASE WHEN level = 0 THEN rank END, "
        "street_quadrant), '') FROM (SELECT GROUPING(a.street_name, a.street_quadrant) AS level, "
        "a.street_quadrant, a.street_name, a.street_type, row_number() OVER (PARTITION BY "
        "GROUPING(a.street_name, a.street_quadrant) ORDER BY count(*) DESC, a.street_name, a.street_type, "
        "a.street_quadrant) AS rank, count(*) AS n, count(*) FILTER (WHERE r.question1_voted_before) AS vy, "
        "count(*) FILTER (WHERE NOT r.question1_voted_before) AS vn, count(*) FILTER (WHERE "
        "r.question1_voted_before IS NULL) AS vu, count(*) FILTER (WHERE r.question2_vote_again) AS ay, "
        "count(*) FILTER (WHERE NOT r.question2_vote_again) AS an, count(*) FILTER (WHERE "
        "r.question2_vote_again IS NULL) AS au, COALESCE(sum(r.question3_lawn_signs), 0) AS ls, "
        "COALESCE(sum(r.question4_banner_signs), 0) AS bs FROM poll_response r JOIN poll p ON p.poll_id = "
        "r.poll_id JOIN address_database a ON a.address_id = p.address_id WHERE p.user_id IN (SELECT "
        "volunteer_id FROM admin_volunteers WHERE admin_id = {}) GROUP BY GROUPING SETS ((), "
        "(a.street_quadrant), (a.street_name, a.street_type, a.street_quadrant))) figures WHERE level > 0 OR "
        "rank <= 100",
        admin));
}

// Two admins with one volunteer each, so that a write can be seen to change the right admin's sums
// and leave the other's alone.
class ResultsSums : public ::testing::Test {
  protected:
    void SetUp() override {
        testapp::AppOptions options;
        options.templates = probe_.dir.path();
        // Replaces the 8 that AppServer sets for both, leaving room for the six senders that post
        // at the same time below.
        options.dotenv = {{"DB_MAX_CONNS", "16"}, {"HTTP_THREADS", "16"}};
        app_ = std::make_unique<testapp::AppServer>(options);
        ASSERT_EQ(app_->error(), "");
        admins_ = {app_->AddUser("admin@example.org", "pw-1", 1),
                   app_->AddUser("other@example.org", "pw-2", 1)};
        mine_ = app_->AddUser("vol@example.org", "pw-3", 3);
        theirs_ = app_->AddUser("their@example.org", "pw-4", 3);
        // Polls 1-3 are mine_'s (two doors on Oak St NE, one on Elm Ave SW), poll 4 theirs_ on Oak.
        Sql(fmt::format(R"(
            INSERT INTO admin_volunteers VALUES ({0}, {2}, true), ({1}, {3}, false);{4}
            INSERT INTO poll (user_id, address_id, poll_title, poll_description)
            VALUES ({2}, 1, 't', 'd'), ({2}, 2, 't', 'd'), ({2}, 3, 't', 'd'), ({3}, 1, 't', 'd');)",
                        admins_[0], admins_[1], mine_, theirs_, results::kDoors));
    }

    // Writes straight to the database, past the server, so the sums can only follow through what
    // the database does itself. A failed ASSERT leaves this helper, not the test that called it.
    void Sql(const std::string& sql) const {
        auto done = app_->db().Sql(sql);
        ASSERT_FALSE(done.err) << *done.err;
    }

    // An answer sent through the poll form; `extra` holds the fields beyond the poll id.
    void Answer(std::int64_t user, int poll, testhttp::HeaderList extra) const {
        // extra is taken by value, so adding the poll id doesn't touch the caller's list.
        extra.emplace_back("poll_id", std::to_string(poll));
        auto r = app_->Post("/poll", extra, app_->Session(user, 3));
        ASSERT_EQ(r.status, 303) << r.body;
    }

    // Checks both admins, since moving a poll or a link has to take figures from one and add them
    // to the other.
    void ExpectDirectFigures() const {
        for (std::int64_t admin : admins_) {
            auto page = app_->Get("/results", app_->Session(admin, 1));
            ASSERT_EQ(page.status, 200) << page.body;
            EXPECT_EQ(page.body, DirectFigures(app_->db(), admin)) << "admin " << admin;
        }
    }

    // Declared before app_ so that it outlives it: the server reads its templates through a link
    // into this directory.
    results::Probe probe_{kLayout};
    std::unique_ptr<testapp::AppServer> app_;
    std::vector<std::int64_t> admins_;
    std::int64_t mine_ = 0, theirs_ = 0;
};

TEST_F(ResultsSums, EveryWriteKeepsTheDirectFigures) {
    // The steps build on each other: each starts from the rows the one before it left, so moving
    // or removing one changes the expected pages after it. An empty admin_page leaves just the
    // comparison with DirectFigures.
    struct Step {
        std::string name;
        std::function<void()> write;
        std::string admin_page;  // the first admin's page afterwards, to show the step did what it says
    };
    const std::vector<Step> steps = {
        {"answers through the form",
         [&] {
             // For the first admin, lawn signs are 2 - 1 = 1 and banner signs 1. Each question has
             // one yes, one no and one unanswered among the three answers. The 7 banner signs on
             // poll 4 belong to the other admin and must not show.
             Answer(mine_, 1,
                    {{"question1_voted_before", "true"},
                     {"question2_vote_again", "false"},
                     {"question3_lawn_signs", "2"},
                     {"question4_banner_signs", "1"}});
             Answer(mine_, 2, {{"question1_voted_before", "false"}, {"question3_lawn_signs", "-1"}});
             Answer(mine_, 3, {{"question2_vote_again", "true"}});
             Answer(theirs_, 4, {{"question1_voted_before", "true"}, {"question4_banner_signs", "7"}});
         },
         "total 3 1 1 1 1 1 1 1 1|NE 2 1 1 0 0 1 1 1 1|SW 1 0 0 1 1 0 0 0 0|Oak St NE 2 1 1 0 0 1 1 1 1"
         "|Elm Ave SW 1 0 0 1 1 0 0 0 0"},
        {"a form sent twice with its submission id",
         [&] {
             // Both posts must be answered with 303, yet one answer is counted: the total goes
             // from 3 to 4 and lawn signs from 1 to 5. Elm and Oak now tie at 2 answers, so the
             // name puts Elm first.
             for (int i = 0; i < 2; ++i) {
                 Answer(mine_, 3, {{"submission_id", "0123456789abcdef"}, {"question3_lawn_signs", "4"}});
             }
         },
         "total 4 1 1 2 1 1 2 5 1|NE 2 1 1 0 0 1 1 1 1|SW 2 0 0 2 1 0 1 4 0|Elm Ave SW 2 0 0 2 1 0 1 4 0"
         "|Oak St NE 2 1 1 0 0 1 1 1 1"},
        {"an answer changed",
         [&] {
             // Lawn signs on poll 1 go from 2 to 10, so the total rises by 8, from 5 to 13. The
             // yes becomes unanswered: yes drops from 1 to 0 and unknown rises from 2 to 3.
             Sql("UPDATE poll_response SET question1_voted_before = NULL, "
                 "question3_lawn_signs = 10 WHERE poll_id = 1");
         },
         "total 4 0 1 3 1 1 2 13 1|NE 2 0 1 1 0 1 1 9 1|SW 2 0 0 2 1 0 1 4 0|Elm Ave SW 2 0 0 2 1 0 1 4 0"
         "|Oak St NE 2 0 1 1 0 1 1 9 1"},
        {"an answer's thoughts changed, no figure",
         [&] { Sql("UPDATE poll_response SET question5_thoughts = 'later'"); }, ""},
        {"a door's street renamed",
         [&] { Sql("UPDATE address_database SET street_name = 'Ash' WHERE address_id = 2"); },
         "total 4 0 1 3 1 1 2 13 1|NE 2 0 1 1 0 1 1 9 1|SW 2 0 0 2 1 0 1 4 0|Elm Ave SW 2 0 0 2 1 0 1 4 0"
         "|Ash St NE 1 0 1 0 0 0 1 -1 0|Oak St NE 1 0 0 1 0 1 0 10 1"},
        {"doors validated, no figure", [&] { Sql("UPDATE address_database SET visited_validated = true"); },
         ""},
        {"a poll handed to the other admin's volunteer",
         [&] { Sql(fmt::format("UPDATE poll SET user_id = {} WHERE poll_id = 2", theirs_)); },
         "total 3 0 0 3 1 1 1 14 1|NE 1 0 0 1 0 1 0 10 1|SW 2 0 0 2 1 0 1 4 0|Elm Ave SW 2 0 0 2 1 0 1 4 0"
         "|Oak St NE 1 0 0 1 0 1 0 10 1"},
        {"a volunteer under both admins",
         [&] { Sql(fmt::format("INSERT INTO admin_volunteers VALUES ({}, {}, true)", admins_[0], theirs_)); },
         "total 5 1 1 3 1 1 3 13 8|NE 3 1 1 1 0 1 2 9 8|SW 2 0 0 2 1 0 1 4 0|Elm Ave SW 2 0 0 2 1 0 1 4 0"
         "|Oak St NE 2 1 0 1 0 1 1 10 8|Ash St NE 1 0 1 0 0 0 1 -1 0"},
        {"a volunteer link moved",
         [&] {
             // Changes the admin of an existing link, so the first admin must lose mine_'s figures
             // and the second gain them. What stays with the first are the answers on polls 2 and
             // 4, now both theirs_: -1 + 0 lawn signs and 0 + 7 banner signs.
             Sql(fmt::format(
                 "UPDATE admin_volunteers SET admin_id = {} WHERE admin_id = {} AND volunteer_id = {}",
                 admins_[1], admins_[0], mine_));
         },
         "total 2 1 1 0 0 0 2 -1 7|NE 2 1 1 0 0 0 2 -1 7|Ash St NE 1 0 1 0 0 0 1 -1 0|Oak St NE 1 1 0 0 0 0 "
         "1 "
         "0 7"},
        {"answers deleted", [&] { Sql("DELETE FROM poll_response WHERE poll_id = 4"); },
         "total 1 0 1 0 0 0 1 -1 0|NE 1 0 1 0 0 0 1 -1 0|Ash St NE 1 0 1 0 0 0 1 -1 0"},
        {"a poll deleted", [&] { Sql("DELETE FROM poll WHERE poll_id = 1"); }, ""},
        {"a door deleted with its polls and answers",
         [&] { Sql("DELETE FROM address_database WHERE address_id = 2"); }, "total 0 0 0 0 0 0 0 0 0"},
        {"a volunteer deleted with everything of theirs",
         [&] {
             // The steps before have removed the answers on both of this volunteer's polls, so
             // without a new one the delete below would have nothing to take out of the sums.
             Answer(theirs_, 4, {{"question2_vote_again", "true"}});
             Sql(fmt::format("DELETE FROM users WHERE user_id = {}", theirs_));
         },
         "total 0 0 0 0 0 0 0 0 0"},
        {"all answers truncated, then one more",
         [&] {
             // TRUNCATE fires no row-level triggers in PostgreSQL, so it needs handling apart from
             // DELETE. Two answers on poll 3 still count for the second admin at this point, and
             // the answer sent next must start from zero.
             Sql("TRUNCATE poll_response CASCADE");
             Answer(mine_, 3, {{"question1_voted_before", "true"}});
         },
         ""},
        {"a link deleted", [&] { Sql("DELETE FROM admin_volunteers"); }, ""},
    };
    for (const auto& step : steps) {
        // Puts the step's name into failure messages, as the checks below are shared by all steps.
        SCOPED_TRACE(step.name);
        step.write();
        ExpectDirectFigures();
        if (!step.admin_page.empty()) {
            EXPECT_EQ(app_->Get("/results", app_->Session(admins_[0], 1)).body, step.admin_page);
        }
    }
    // One answer is still stored here, but no link leads from it to an admin. The street rows must
    // be gone, not left behind with zeros.
    EXPECT_EQ(app_->db().Scalar("SELECT count(*) FROM results_street"), "0");
}

// Answers sent at once to the doors of one street, while the street of one of its doors is renamed back
// and forth and the volunteer's link is taken away and given back: the sums end as the answers add up.
TEST_F(ResultsSums, SimultaneousWritesToOneStreetStayExact) {
    // kRenames has to be even: the last round is then odd and leaves door 2 on Oak and the link
    // with admins_[1], as the final page expects.
    constexpr int kSenders = 6, kEach = 8, kRenames = 6;
    std::vector<std::future<void>> writers;
    for (int s = 0; s < kSenders; ++s) {
        // launch::async starts a thread at once, where the default policy may put the work off
        // until get(). s is captured by copy because the loop goes on changing it.
        writers.push_back(std::async(std::launch::async, [&, s] {
            for (int i = 0; i < kEach; ++i) {
                // Switches between polls 1 and 2, both on Oak St NE at the start, with odd and
                // even senders beginning on different doors. No submission_id is sent, so each
                // post counts as an answer of its own.
                Answer(mine_, 1 + (s + i) % 2,
                       {{"question1_voted_before", i % 2 == 0 ? "true" : "false"},
                        {"question3_lawn_signs", std::to_string(s)}});
            }
        }));
    }
    writers.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < kRenames; ++i) {
            Sql(fmt::format("UPDATE address_database SET street_name = '{}' WHERE address_id = 2",
                            i % 2 == 0 ? "Ash" : "Oak"));
            // The delete names no admin, so it removes the link whichever admin holds it. Even
            // rounds give it to admins_[0] and odd ones to admins_[1].
            Sql(
                fmt::format("DELETE FROM admin_volunteers WHERE volunteer_id = {0}; INSERT INTO "
                            "admin_volunteers VALUES ({1}, {0}, true)",
                            mine_, admins_[i % 2]));
        }
    }));
    // Waits for the writers to finish, so the figures are read when nothing changes any more;
    // get() also passes on an exception from a writer.
    for (auto& w : writers) {
        w.get();
    }
    EXPECT_EQ(app_->db().Scalar("SELECT count(*) FROM poll_response"), std::to_string(kSenders * kEach));
    ExpectDirectFigures();
    // 6 senders with 8 answers each make 48, half of them yes. Sender s asks for s lawn signs each
    // time: 8 * (0 + 1 + 2 + 3 + 4 + 5) = 120. The other volunteer under this admin has no answers
    // and adds nothing.
    EXPECT_EQ(app_->Get("/results", app_->Session(admins_[1], 1)).body,
              "total 48 24 24 0 0 0 48 120 0|NE 48 24 24 0 0 0 48 120 0|Oak St NE 48 24 24 0 0 0 48 120 0");
}

}  // namespace
