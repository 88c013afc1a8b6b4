/*
 * Checks the results page and its two CSV exports against a small set of answers written straight
 * into the database. A layout template that prints bare figures replaces the site's markup, so a
 * whole page body can be compared as one short string. The fixture gives two admins a volunteer
 * each, and asking for the page as either admin shows whose answers are counted.
 */
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "results_probe.h"
#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

constexpr const char* kLayout =
    "{{define \"layout\"}}{{with .Totals}}total {{.Responses}} {{.VotedYes}}/{{.VotedNo}}/"
    "{{.VotedUnknown}} {{.AgainYes}}/{{.AgainNo}}/{{.AgainUnknown}} {{.LawnSigns}} {{.BannerSigns}}"
    "{{end}}{{range .Quadrants}}|{{.Quadrant}} {{.Responses}} {{.LawnSigns}}{{end}}"
    "{{range .Streets}}|{{.StreetName}} {{.StreetType}} {{.Quadrant}} {{.Responses}}{{end}}"
    "{{end}}";

class Results : public ::testing::Test {
  protected:
    void SetUp() override {
        testapp::AppOptions options;
        options.templates = probe_.dir.path();
        app_ = std::make_unique<testapp::AppServer>(options);
        ASSERT_EQ(app_->error(), "");
        admin_ = app_->AddUser("admin@example.org", "pw-admin-1", 1);
        other_admin_ = app_->AddUser("other@example.org", "pw-admin-2", 1);
        mine_ = app_->AddUser("vol@example.org", "pw-vol-1", 3, "Zoë");
        theirs_ = app_->AddUser("their@example.org", "pw-vol-2", 3);
        // The ids follow from inserting into empty tables: doors come first, then polls 1 to 3 for
        // this admin's volunteer on doors 1 to 3, and poll 4 for the other's on door 1. The
        // responses refer to those poll numbers, so a reordered insert would move answers to
        // another street.
        ASSERT_FALSE(app_->db()
                         .Sql(fmt::format(R"(
            INSERT INTO admin_volunteers VALUES ({0}, {2}, true), ({1}, {3}, true);{4}
            INSERT INTO poll (user_id, address_id, poll_title, poll_description)
            SELECT {2}, address_id, 'Door-to-Door Poll', 'x' FROM address_database;
            INSERT INTO poll (user_id, address_id, poll_title, poll_description)
            SELECT {3}, address_id, 'Door-to-Door Poll', 'x' FROM address_database WHERE address_id = 1;
            INSERT INTO poll_response (poll_id, respondent_postal_code, question1_voted_before,
                                       question2_vote_again, question3_lawn_signs, question4_banner_signs,
                                       question5_thoughts)
            VALUES (1, 'T2P', true, NULL, 2, 1, 'Yes, "sure"
            call back'), (1, 'T2P', false, true, 0, 0, ''), (2, 'T2P', NULL, false, 1, 0, 'née'),
                   (3, 'T3A', true, true, 5, 5, ''), (4, 'X', true, true, 100, 100, 'not mine');
            INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time)
            VALUES ({2}, 1, '2030-01-02', '09:30'), ({3}, 2, '2030-01-02', '10:00');)",
                                          admin_, other_admin_, mine_, theirs_, results::kDoors))
                         .err);
    }

    // Declared before app_, so the template directory exists before the server starts and outlasts
    // it.
    results::Probe probe_{kLayout};
    std::unique_ptr<testapp::AppServer> app_;
    std::int64_t admin_ = 0, other_admin_ = 0, mine_ = 0, theirs_ = 0;
};

TEST_F(Results, FiguresCountOnlyTheAdminsOwnVolunteers) {
    auto page = app_->Get("/results", app_->Session(admin_, 1));
    ASSERT_EQ(page.status, 200) << page.body;
    // The responses on polls 1 to 3 give yes, no, none, yes for the first question, hence 2/1/1;
    // lawn signs are 2 + 0 + 1 + 5 = 8 and banners 1 + 0 + 0 + 5 = 6. The 100s on poll 4 would
    // stand out at once if the other admin's figures were counted in.
    EXPECT_EQ(page.body, "total 4 2/1/1 2/1/1 8 6|NE 3 3|SW 1 5|Oak St NE 3|Elm Ave SW 1");

    auto other = app_->Get("/results", app_->Session(other_admin_, 1));
    EXPECT_EQ(other.body, "total 1 1/0/0 1/0/0 100 100|NE 1 100|Oak St NE 1");
}

TEST_F(Results, ExportsParseBackToTheStoredRows) {
    auto responses = app_->Get("/results/responses.csv", app_->Session(admin_, 1));
    ASSERT_EQ(responses.status, 200);
    EXPECT_EQ(responses.header("Content-Type"), "text/csv; charset=utf-8");
    auto rows = results::ParseCsv(responses.body);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][0], "response_id");
    // The last answer holds a comma, quotes and a line break, so it comes back whole only if the
    // export quotes the field. The twelve spaces are the indentation inside the raw string in
    // SetUp; re-indenting that SQL changes the stored text.
    EXPECT_EQ(rows[1],
              (std::vector<std::string>{"1", "1 Oak St NE", "Oak", "St", "NE", "1", "", "Zoë User", "T2P",
                                        "yes", "", "2", "1", "Yes, \"sure\"\n            call back"}));
    EXPECT_EQ(rows[3][13], "née");
    // An unanswered question is exported as an empty field, apart from the "no" that stands for
    // false.
    EXPECT_EQ(rows[3][9], "");
    EXPECT_EQ(rows[3][10], "no");

    auto appointments =
        results::ParseCsv(app_->Get("/results/appointments.csv", app_->Session(admin_, 1)).body);
    ASSERT_EQ(appointments.size(), 2u);
    EXPECT_EQ(appointments[1], (std::vector<std::string>{"1", "2030-01-02", "09:30", "Zoë User",
                                                         "vol@example.org", "1 Oak St NE", "NE", "yes"}));
    EXPECT_EQ(app_->Get("/results/responses.csv", app_->Session(mine_, 3)).status, 303);
}

}  // namespace
