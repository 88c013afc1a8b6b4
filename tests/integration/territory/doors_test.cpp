/*
 * Drives the door list and the bulk assignment over HTTP against a running server and checks the
 * outcome in its database. The fixture seeds ten doors whose ids, house numbers and positions all
 * follow from one number, so expected results can be written as short lists of ids. Listed reads
 * those ids back from the page, Assign posts the form, and SQL queries show what was stored. Area
 * and Box turn corners given in the fixture's steps into the text the server accepts. The tests
 * rely on the single seeded appointment, on door 3, when they count rows.
 */
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

// Doors: 1-6 on Oak St NE, 7-9 on Oakridge Rd SW, 10 on Elm Ave NE; door 2 validated, door 3 assigned. Door g
// stands g steps of 0.01 degree north and east of 51 N 114 W, so they line up on a diagonal.
class Doors : public ::testing::Test {
  protected:
    // The users come first because their ids go into the SQL. A fatal failure here makes the test
    // framework skip the test body.
    void SetUp() override {
        ASSERT_EQ(app_.error(), "");
        admin_ = app_.AddUser("admin@example.org", "pw-admin-1", 1);
        vol_ = app_.AddUser("vol@example.org", "pw-vol-1", 3);
        other_ = app_.AddUser("other@example.org", "pw-vol-2", 3);
        // Each g yields one row: g = 7 becomes "7 Oakridge Rd SW" at longitude -113.93 and
        // latitude 51.07. Door 3 is given to the second volunteer, so the first starts with an
        // empty calendar and can be cleared without freeing that door.
        ASSERT_FALSE(app_.db()
                         .Sql(fmt::format(R"(
            INSERT INTO admin_volunteers VALUES ({0}, {1}, true), ({0}, {2}, true);
            INSERT INTO address_database (address_id, address, street_name, street_type, street_quadrant,
                                          house_number, longitude, latitude, visited_validated)
            SELECT g, g || CASE WHEN g <= 6 THEN ' Oak St NE' WHEN g <= 9 THEN ' Oakridge Rd SW' ELSE ' Elm Ave NE' END,
                   CASE WHEN g <= 6 THEN 'Oak' WHEN g <= 9 THEN 'Oakridge' ELSE 'Elm' END,
                   CASE WHEN g <= 6 THEN 'St' WHEN g <= 9 THEN 'Rd' ELSE 'Ave' END,
                   CASE WHEN g BETWEEN 7 AND 9 THEN 'SW' ELSE 'NE' END, g::text, -114 + g * 0.01, 51 + g * 0.01,
                   g = 2
              FROM generate_series(1, 10) g;
            INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time)
            VALUES ({2}, 3, '2031-05-01', '08:00');)",
                                          admin_, vol_, other_))
                         .err);
    }

    // The address ids listed on a doors page, in order.
    std::vector<int> Listed(const std::string& query) {
        // Reads one page as the admin. A status other than 200 is recorded but does not stop the
        // test, and such a page normally yields an empty list.
        auto page = app_.Get("/doors?" + query, app_.Session(admin_, 1));
        EXPECT_EQ(page.status, 200) << page.body;
        std::vector<int> ids;
        // The blank after data-door keeps longer attribute names that start the same way from
        // matching. The increment moves past the current hit, so the loop ends when find runs out.
        for (std::size_t at = 0; (at = page.body.find("data-door ", at)) != std::string::npos; ++at) {
            // 14 is the length of data-address=" including the quote. The number up to the first
            // blank is the house number, which equals the id for the ten seeded doors only.
            const auto name = page.body.find("data-address=\"", at) + 14;
            ids.push_back(std::stoi(page.body.substr(name, page.body.find(' ', name) - name)));
        }
        return ids;
    }

    // The admin's session goes with every call, so a refusal in these tests is about the form and
    // not about the login.
    testhttp::Response Assign(const testhttp::HeaderList& form) {
        return app_.Post("/doors/assign", form, app_.Session(admin_, 1));
    }

    testapp::AppServer app_;
    std::int64_t admin_ = 0, vol_ = 0, other_ = 0;
};

TEST_F(Doors, FiltersAsATable) {
    // A street filter needs neither the full name nor the right case: oak finds Oak and Oakridge,
    // doors 1 to 9, while OAKR finds only 7 to 9. Filters combine by narrowing, and unknown values
    // such as validated=maybe are ignored. after and before leave out the door they name: after=8
    // starts at 9.
    struct Case {
        std::string query;
        std::vector<int> want;
    } cases[] = {
        {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"street=oak", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"street=OAKR", {7, 8, 9}},
        {"street=%25", {}},  // LIKE's wildcard matches only itself
        {"quadrant=NE", {1, 2, 3, 4, 5, 6, 10}},
        {"street=oak&quadrant=SW", {7, 8, 9}},
        {"assigned=yes", {3}},
        {"assigned=no&street=oak&quadrant=NE", {1, 2, 4, 5, 6}},
        {"validated=yes", {2}},
        {"validated=maybe&assigned=perhaps", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"after=8", {9, 10}},
        {"before=3", {1, 2}},
        {"street=oak&after=5", {6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Listed(c.query), c.want) << c.query;
    }
}

TEST_F(Doors, ABroadFilterIsCountedUpToWhatOneBulkAssignmentTakes) {
    // 2001 doors, one more than a bulk assignment takes. Their ids start at 101, clear of the
    // seeded ones. Their house numbers differ from their ids, so Listed would not give ids for
    // them.
    ASSERT_FALSE(
        app_.db()
            .Sql("INSERT INTO address_database (address_id, address, street_name, street_type, "
                 "street_quadrant, house_number, longitude, latitude) SELECT 100 + g, g || ' Birch St NW', "
                 "'Birch', 'St', 'NW', g::text, -114, 51 FROM generate_series(1, 2001) g")
            .err);
    const auto session = app_.Session(admin_, 1);
    for (const auto& [query, shown] : {std::pair{"street=birch", "More than 2000 matching doors"},
                                       std::pair{"quadrant=NW", "More than 2000 matching doors"},
                                       std::pair{"street=oak", "9 matching doors"}}) {
        auto page = app_.Get(std::string("/doors?") + query, session);
        EXPECT_NE(page.body.find(shown), std::string::npos) << query;
        // Both sides are booleans: the hint must be missing exactly when the filter is street=oak.
        // query is a char pointer, so it is made a string in order to compare text and not
        // addresses.
        EXPECT_EQ(page.body.find("narrow the filter") == std::string::npos,
                  std::string(query) == "street=oak")
            << query;
    }
    // The form would be valid for fewer doors, so the size of the selection is the only ground for
    // the 400.
    auto answer = Assign({{"street", "birch"},
                          {"user_id", std::to_string(vol_)},
                          {"appointment_date", "2031-05-01"},
                          {"time", "9:00"}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Narrow the filter: at most 2000 doors at once\n");
}

TEST_F(Doors, BulkAssignmentSkipsTakenDoorsAndBookedTimes) {
    // The volunteer already has 09:10, which the third free door would have taken.
    ASSERT_FALSE(app_.db()
                     .Sql(fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, "
                                      "appointment_time) VALUES ({}, 10, '2031-05-01', '09:10')",
                                      vol_))
                     .err);
    // Six doors match, and the free ones take times five minutes apart. Doors 1 and 2 get 09:00
    // and 09:05. Door 3 is taken and uses up no time. Door 4 would get 09:10, which is booked, so
    // it is skipped and that time is passed over. Doors 5 and 6 get 09:15 and 09:20, which makes 4
    // assigned and 2 skipped.
    auto answer = Assign({{"street", "oak"},
                          {"quadrant", "NE"},
                          {"user_id", std::to_string(vol_)},
                          {"appointment_date", "2031-05-01"},
                          {"time", "9:00"},
                          {"minutes_per_door", "5"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("4 doors assigned, 2 skipped"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("already assigned"), std::string::npos);
    EXPECT_NE(answer.body.find("already has an appointment at 09:10"), std::string::npos);
    // One string with both door and time shows that the gap falls at door 4. The bound on
    // address_id leaves out the appointment made by hand at door 10.
    EXPECT_EQ(
        app_.db().Scalar(fmt::format("SELECT string_agg(address_id || '@' || to_char(appointment_time, "
                                     "'HH24:MI'), ' ' ORDER BY address_id) FROM appointment WHERE user_id "
                                     "= {} AND address_id <= 6",
                                     vol_)),
        "1@09:00 2@09:05 5@09:15 6@09:20");
}

TEST_F(Doors, BulkAssignmentRefusals) {
    const std::string vol = std::to_string(vol_);
    // Each form has one thing wrong, so the message must come from that field. 2031-02-30 has the
    // right shape but is no day of the calendar, 24:00 is just past the last hour, and the last
    // case names a user who exists but is the admin.
    struct Case {
        testhttp::HeaderList form;
        int status;
        std::string body;
    } cases[] = {
        {{{"appointment_date", "2031-05-01"}, {"time", "9:00"}}, 400, "Choose a volunteer\n"},
        {{{"user_id", vol}, {"time", "9:00"}}, 400, "Appointment date and start time are required\n"},
        {{{"user_id", "x"}, {"appointment_date", "2031-05-01"}, {"time", "9:00"}}, 400, "Invalid user ID\n"},
        {{{"user_id", vol}, {"appointment_date", "2031-02-30"}, {"time", "9:00"}},
         400,
         "Invalid appointment date format\n"},
        {{{"user_id", vol}, {"appointment_date", "2001-01-01"}, {"time", "9:00"}},
         400,
         "Appointment date cannot be in the past\n"},
        {{{"user_id", vol}, {"appointment_date", "2031-05-01"}, {"time", "24:00"}},
         400,
         "Invalid start time format\n"},
        {{{"user_id", vol}, {"appointment_date", "2031-05-01"}, {"time", "9:00"}, {"minutes_per_door", "-1"}},
         400,
         "Minutes per door must be a whole number from 0 to 240\n"},
        {{{"user_id", std::to_string(admin_)}, {"appointment_date", "2031-05-01"}, {"time", "9:00"}},
         400,
         "Invalid user selection\n"},
    };
    for (const auto& c : cases) {
        auto answer = Assign(c.form);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, c.body);
    }
    // Only the seeded appointment is left: none of the refused forms stored a row.
    EXPECT_EQ(app_.db().Scalar("SELECT count(*) FROM appointment"), "1");
    // Opening the form's address with GET leads back to the list.
    EXPECT_EQ(app_.Get("/doors/assign", app_.Session(admin_, 1)).header("Location"), "/doors");
}

// An area's text from corners in the fixture's steps (x east, y north), where door g stands at (g, g).
std::string Area(const std::vector<std::pair<double, double>>& corners) {
    std::string text;
    for (const auto& [x, y] : corners) {
        // Latitude is written first, so y comes before x: the corner (2, 3) becomes 51.03 -113.98.
        // A comma precedes every corner but the first, and the first corner is not repeated at the
        // end.
        text += fmt::format("{}{} {}", text.empty() ? "" : ",", 51 + y * 0.01, -114 + x * 0.01);
    }
    return text;
}

// A square with its diagonal on the line of doors, so it holds the doors between from and to.
// Tests use half steps to keep doors off the edges: Box(1.5, 5.5) holds 2 to 5.
std::string Box(double from, double to) {
    return Area({{from, from}, {to, from}, {to, to}, {from, to}});
}

TEST_F(Doors, AnAreaTakesTheFilteredDoorsInsideIt) {
    std::vector<std::pair<double, double>> circle;  // 200 corners a little more than one step round door 6
    // Steps of pi/100 make one full turn in 200 corners, the largest number accepted. Doors 5 and
    // 7 are about 1.41 steps away along the diagonal, outside the radius of 1.2, so only door 6 is
    // inside.
    for (int i = 0; i < 200; ++i) {
        circle.emplace_back(6 + 1.2 * std::cos(i * std::numbers::pi / 100),
                            6 + 1.2 * std::sin(i * std::numbers::pi / 100));
    }
    // For the triangle, the slanted side is at height 1.62 above x = 2, 2.85 above x = 3 and 4.08
    // above x = 4, so only door 4 lies below it. An empty area counts as no area, which leaves the
    // street filter to find door 10.
    struct Case {
        testhttp::HeaderList filter;
        std::vector<int> want;
    } cases[] = {
        {{{"area", Box(1.5, 5.5)}}, {2, 3, 4, 5}},
        {{{"area", Box(1.5, 5.5)}, {"assigned", "no"}}, {2, 4, 5}},
        {{{"area", Box(4.5, 8.5)}, {"street", "oakr"}}, {7, 8}},
        {{{"area", Box(4.5, 8.5)}, {"street", "oak"}, {"quadrant", "NE"}}, {5, 6}},
        // A triangle whose bounding box holds doors 2 to 4 but whose slanted side leaves 2 and 3 outside.
        {{{"area", Area({{1.5, 1}, {4.5, 1}, {4.5, 4.7}})}}, {4}},
        {{{"area", Area(circle)}, {"validated", "no"}}, {6}},
        {{{"area", Box(20, 30)}}, {}},
        {{{"area", ""}, {"street", "elm"}}, {10}},
    };
    // Every case books on a day of its own, so the query by date sees that case's appointments
    // alone.
    int day = 0;
    for (const auto& c : cases) {
        const std::string query = testhttp::form_encode(c.filter);
        EXPECT_EQ(Listed(query), c.want) << query;
        auto page = app_.Get("/doors?" + query, app_.Session(admin_, 1));
        // The leading > pins the whole number, so 14 cannot pass for 4. The text stops at door so
        // that it fits both one door and several.
        EXPECT_NE(page.body.find(fmt::format(">{} matching door", c.want.size())), std::string::npos)
            << query;

        // Assigning what the page shows takes exactly the doors listed, less the one already assigned.
        const std::string date = fmt::format("2031-07-{:02}", ++day);
        // The same filter that made the list goes into the form, which is what ties the two
        // results together.
        testhttp::HeaderList form = c.filter;
        form.insert(form.end(),
                    {{"user_id", std::to_string(vol_)}, {"appointment_date", date}, {"time", "9:00"}});
        auto answer = Assign(form);
        ASSERT_EQ(answer.status, 200) << answer.body;
        std::string want;
        for (int id : c.want) {
            // Door 3 belongs to the other volunteer and is skipped: for {2, 3, 4, 5} the expected
            // text is "2 4 5".
            want += id == 3 ? "" : fmt::format("{}{}", want.empty() ? "" : " ", id);
        }
        // string_agg over no rows gives NULL; coalesce turns that into the empty text expected for
        // the area without doors.
        EXPECT_EQ(
            app_.db().Scalar(fmt::format("SELECT coalesce(string_agg(address_id::text, ' ' ORDER BY "
                                         "address_id), '') FROM appointment WHERE appointment_date = '{}'",
                                         date)),
            want)
            << query;
        // Frees the doors for the next case; otherwise the second one, with assigned=no, would
        // find 2, 4 and 5 taken. Door 3 stays assigned because its appointment is the other
        // volunteer's.
        ASSERT_FALSE(app_.db().Sql(fmt::format("DELETE FROM appointment WHERE user_id = {}", vol_)).err);
    }
    // The pages of an area go on inside it, and link on with it.
    const std::string area = testhttp::form_encode({{"area", Box(1.5, 5.5)}});
    EXPECT_EQ(Listed(area + "&after=3"), (std::vector<int>{4, 5}));
    EXPECT_EQ(Listed(area + "&before=4"), (std::vector<int>{2, 3}));
}

TEST_F(Doors, MalformedAreasAreRefusedAndNothingIsStored) {
    // 200 corners: three of a box round doors 1 and 2, then its west side cut into 197 more.
    std::vector<std::pair<double, double>> corners = {{0.5, 0.5}, {2.5, 0.5}, {2.5, 2.5}};
    // i = 0 gives the box's fourth corner, (0.5, 2.5), and i = 196 stops at about 0.51, just short
    // of the first corner, so no point occurs twice.
    for (int i = 0; i < 197; ++i) {
        corners.emplace_back(0.5, 2.5 - 2.0 * i / 197);
    }
    const std::string many = Area(corners);
    // Two valid points, so whatever a case appends is read as point 3.
    const std::string two = "51.01 -113.99,51.02 -113.98";
    // nan, inf, 1e999 and 0x10 are forms that C's number parsing takes but an area must not. A
    // trailing comma counts as an empty fourth point. 51.03 -113.97 lies on the line through the
    // first two points, hence encloses nothing. The 8001 digits get the message about length, not
    // the one about point 1, so length is checked first.
    struct Case {
        std::string area;
        std::string message;
    } cases[] = {
        {two, "Invalid area: draw at least 3 points"},
        {two + ",51.03 -113.99,", "Invalid area: point 4 is not \"latitude longitude\""},
        {two + ",x y", "Invalid area: point 3 is not \"latitude longitude\""},
        {two + ",51.03", "Invalid area: point 3 is not \"latitude longitude\""},
        {two + ",51.03 -113.99 0", "Invalid area: point 3 is not \"latitude longitude\""},
        {two + ",nan 0", "Invalid area: point 3 is not \"latitude longitude\""},
        {two + ",0 inf", "Invalid area: point 3 is not \"latitude longitude\""},
        {two + ",1e999 0", "Invalid area: point 3 is not \"latitude longitude\""},
        {two + ",0x10 0", "Invalid area: point 3 is not \"latitude longitude\""},
        {"51.01  -113.99,51.02 -113.98,51.03 -113.99", "Invalid area: point 1 is not \"latitude longitude\""},
        {"51.01 -113.99;51.02 -113.98;51.03 -113.99", "Invalid area: point 1 is not \"latitude longitude\""},
        {two + ",0 0'); DELETE FROM appointment; --", "Invalid area: point 3 is not \"latitude longitude\""},
        {two + ",90.5 0", "Invalid area: point 3 is off the map"},
        {two + ",0 -180.5", "Invalid area: point 3 is off the map"},
        {two + ",51.03 -113.97", "Invalid area: its points enclose nothing"},
        {many + ",51 -114", "Invalid area: at most 200 points"},
        {std::string(8001, '1'), "Invalid area: at most 8000 characters"},
    };
    const auto session = app_.Session(admin_, 1);
    for (const auto& c : cases) {
        auto page =
            app_.Get("/doors?" + testhttp::form_encode({{"area", c.area}, {"street", "oak"}}), session);
        EXPECT_EQ(page.status, 400) << c.area;
        EXPECT_EQ(page.body, c.message + "\n") << c.area;
        // No other filter is sent, so an area wrongly treated as absent would assign doors here
        // instead of being refused.
        auto answer = Assign({{"area", c.area},
                              {"user_id", std::to_string(vol_)},
                              {"appointment_date", "2031-05-02"},
                              {"time", "9:00"}});
        EXPECT_EQ(answer.status, 400) << c.area;
        EXPECT_EQ(answer.body, c.message + "\n") << c.area;
    }
    // Counted after all the cases: the seeded appointment is still there and nothing was added.
    EXPECT_EQ(app_.db().Scalar("SELECT count(*) FROM appointment"), "1");
    // 200 corners are still an area.
    EXPECT_EQ(Listed(testhttp::form_encode({{"area", many}})), (std::vector<int>{1, 2}));
}

TEST_F(Doors, SimultaneousOverlappingBulkAssignmentsGiveEachDoorOneAppointment) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and no lock is needed.
    std::vector<int> statuses(8);
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while threads run. The rest is by
        // reference and outlives them, as they are joined below. Requests i and i + 4 share
        // volunteer, date and start time, so they compete for times as well as doors.
        threads.emplace_back([&, i] {
            // Even requests take the Oak streets for one volunteer, odd ones everything for the other.
            testhttp::HeaderList form = {{"user_id", std::to_string(i % 2 == 0 ? vol_ : other_)},
                                         {"appointment_date", "2031-06-0" + std::to_string(1 + i % 4)},
                                         {"time", "10:00"}};
            if (i % 2 == 0) {
                form.emplace_back("street", "oak");
            }
            statuses[static_cast<std::size_t>(i)] =
                testhttp::request(
                    app_.port(), "POST", "/doors/assign",
                    [&] {
                        auto h = app_.Session(admin_, 1);
                        h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
                        return h;
                    }(),
                    testhttp::form_encode(form))
                    .status;
        });
    }
    // The statuses may be read only after every thread has been joined.
    for (auto& t : threads) {
        t.join();
    }
    // Losing the race for a door is no error: a request that finds its doors taken still answers
    // 200.
    for (int status : statuses) {
        EXPECT_EQ(status, 200);
    }
    EXPECT_EQ(app_.db().Scalar("SELECT count(*) FROM (SELECT address_id FROM appointment GROUP BY address_id "
                               "HAVING count(*) > 1) twice"),
              "0");
    // With no door appearing twice, ten rows mean that each of the ten doors has exactly one: door
    // 3 from the fixture and nine from the requests.
    EXPECT_EQ(app_.db().Scalar("SELECT count(*) FROM appointment"), "10");
}

}  // namespace
