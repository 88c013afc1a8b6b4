// Answers at the 64-bit bound: a sign count beyond it is stored as 2^63-1, and the street sums the triggers
// keep, the results page, both exports and the volunteer's dashboard stay exact however many such answers a
// street takes.

#include <string>

#include <gtest/gtest.h>

#include "testapp/app_server.h"

namespace {

constexpr const char* kBeyond = "99999999999999999999";
constexpr const char* kMax = "9223372036854775807";

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class ResultsOverflow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(app_.error(), "");
        admin_ = app_.AddUser("admin@example.org", "pw", 1);
        volunteer_ = app_.AddUser("volunteer@example.org", "pw", 3);
        ASSERT_NE(admin_, 0);
        ASSERT_NE(volunteer_, 0);
        app_.db().Sql("INSERT INTO admin_volunteers (admin_id, volunteer_id) VALUES (" +
                      std::to_string(admin_) + ", " + std::to_string(volunteer_) + ")");
    }

    // A door on Elm St NE with an appointment and a poll of the volunteer; the poll's id.
    std::string AddDoor(int house) {
        const std::string address = app_.db().Scalar(
            "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, "
            "longitude, latitude) VALUES ('" +
            std::to_string(house) + " Elm St NE', 'Elm', 'St', 'ne', '" + std::to_string(house) +
            "', -114.0625, 51.0447) RETURNING address_id");
        const std::string user = std::to_string(volunteer_);
        app_.db().Sql(
            "INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time) VALUES (" +
            user + ", " + address + ", '2025-01-15', '10:30')");
        return app_.db().Scalar(
            "INSERT INTO poll (user_id, address_id, poll_title, poll_description, is_active) "
            "VALUES (" +
            user + ", " + address + ", 'Door-to-Door Poll', 'Questions', true) RETURNING poll_id");
    }

    // The volunteer's answer through the poll form, both sign counts beyond 64 bits.
    void Answer(const std::string& poll) {
        auto r = app_.Post("/poll",
                           {{"poll_id", poll},
                            {"postal_code", "T2E 1A1"},
                            {"question3_lawn_signs", kBeyond},
                            {"question4_banner_signs", kBeyond}},
                           app_.Session(volunteer_, 3));
        ASSERT_EQ(r.status, 303) << r.body;
    }

    std::string StreetSums() {
        return app_.db().Scalar(
            "SELECT lawn_signs || ' ' || banner_signs FROM results_street WHERE admin_id = " +
            std::to_string(admin_));
    }

    testapp::AppServer app_;
    std::int64_t admin_ = 0;
    std::int64_t volunteer_ = 0;
};

TEST_F(ResultsOverflow, SumsPastSixtyFourBitsStayExactEverywhere) {
    const std::string first = AddDoor(12);
    const std::string second = AddDoor(14);
    Answer(first);
    Answer(second);
    EXPECT_EQ(
        app_.db().Scalar("SELECT string_agg(DISTINCT question3_lawn_signs::text, ',') FROM poll_response"),
        kMax);
    const std::string two = "18446744073709551614";
    EXPECT_EQ(StreetSums(), two + " " + two);

    const auto admin = app_.Session(admin_, 1);
    auto page = app_.Get("/results", admin);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(Count(page.body, two + " · " + two), 1u) << "the totals";
    EXPECT_EQ(Count(page.body, "<td>" + two + "</td>"), 4u) << "the quadrant's and the street's rows";

    auto responses = app_.Get("/results/responses.csv", admin);
    ASSERT_EQ(responses.status, 200) << responses.body;
    EXPECT_EQ(Count(responses.body, std::string(",") + kMax + "," + kMax + ","), 2u) << responses.body;
    auto appointments = app_.Get("/results/appointments.csv", admin);
    ASSERT_EQ(appointments.status, 200) << appointments.body;
    EXPECT_EQ(Count(appointments.body, ",yes\r\n") + Count(appointments.body, ",yes\n"), 2u)
        << appointments.body;

    // The volunteer's own dashboard adds up the same answers.
    auto dashboard = app_.Get("/volunteer/dashboard", app_.Session(volunteer_, 3));
    ASSERT_EQ(dashboard.status, 200) << dashboard.body;
    EXPECT_EQ(Count(dashboard.body, ">" + two + "<"), 2u) << "lawn and banner signs asked for";

    // A third such answer on the street, then one taken away: the triggers add and subtract exactly.
    Answer(AddDoor(16));
    const std::string three = "27670116110564327421";
    EXPECT_EQ(StreetSums(), three + " " + three);
    page = app_.Get("/results", admin);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(Count(page.body, three + " · " + three), 1u);
    app_.db().Sql("DELETE FROM poll_response WHERE poll_id = " + first);
    EXPECT_EQ(StreetSums(), two + " " + two);
}

}  // namespace
