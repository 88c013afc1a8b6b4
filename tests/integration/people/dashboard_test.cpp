// The admin dashboard's four figures, read afresh at every request.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "people.h"

namespace {

// Checks the admin dashboard's figures by writing fixture rows into the database, requesting the
// page and comparing its whole printed data map with an expected string. SetUp makes one server
// with three admins whose links differ, DashboardPage spells the expected map, and Addresses gives
// the SQL that refills the house table. The cases of a test share one database and run in order,
// so rows from an earlier case still count in later ones. The second test renames tables away
// around a request to make single figures fail.
std::string DashboardPage(const std::string& name, std::int64_t volunteers, const std::string& donations,
                          std::int64_t validated, const std::string& left) {
    return fmt::format(
        "map[ActiveSection:dashboard HousesLeftPercent:{} IsAuthenticated:true Role:1 ShowAdminNav:true "
        "Title:Admin Dashboard TotalDonations:{} UserName:{} ValidatedCount:{} VolunteerCount:{}]",
        left, donations, name, validated, volunteers);
}

// The leading DELETE makes the result the table's whole content, so an empty list simply empties
// it. The values are SQL words such as TRUE or NULL and go in unquoted.
std::string Addresses(std::initializer_list<const char*> validated) {
    std::string sql = "DELETE FROM address_database;";
    int n = 0;
    for (const char* v : validated) {
        sql += fmt::format(
            "INSERT INTO address_database (address, street_name, street_type, street_quadrant, house_number, "
            "longitude, latitude, visited_validated) VALUES ('{0} Main St NE', 'Main', 'St', 'NE', '{0}', "
            "-114.0, 51.0, {1});",
            ++n, v);
    }
    return sql;
}

class Dashboard : public ::testing::Test {
  protected:
    void SetUp() override {
        probe_ = people::MakeProbe();
        ASSERT_EQ(app().error(), "");
        // Nulls are allowed here so that the figures' handling of them shows.
        people::Sql(app(), "ALTER TABLE address_database ALTER COLUMN visited_validated DROP NOT NULL");
        admin_ = people::AddPerson(app(), "Ada", "Admin", 1);
        other_ = people::AddPerson(app(), "Otto", "Admin", 1);
        idle_ = people::AddPerson(app(), "Ida", "Admin", 1);
        const auto lead = people::AddPerson(app(), "Lee", "Lead", 2);
        const auto v1 = people::AddPerson(app(), "Val", "One", 3);
        const auto v2 = people::AddPerson(app(), "Vic", "Two", 3);
        const auto gone = people::AddPerson(app(), "Gil", "Gone", 3);
        // Three active links, one of them to the lead, and one inactive link. The expected 3 would
        // be 4 if inactive links counted and 2 if only role 3 did.
        people::Link(app(), admin_, lead);
        people::Link(app(), admin_, v1);
        people::Link(app(), admin_, v2);
        people::Link(app(), admin_, gone, false);
        // Gil is linked actively here but inactively to Ada, so activity must be read from the
        // link and not from the user.
        people::Link(app(), other_, v1);
        people::Link(app(), other_, gone);
        people::Link(app(), idle_, v2, false);
        people::Link(app(), idle_, gone, false);
    }
    testapp::AppServer& app() { return *probe_->app; }

    std::unique_ptr<accounts::ProbeServer> probe_;
    std::int64_t admin_ = 0, other_ = 0, idle_ = 0;
};

// Active links of this admin only, whatever the linked user's role; donations and houses of everyone.
TEST_F(Dashboard, FiguresOnFixtures) {
    struct Case {
        std::string name;
        std::string fixture;
        std::int64_t viewer;
        std::string page;
    };
    // Order matters: an empty fixture keeps the rows as they are, so the donation case and those
    // after it still see the two validated houses. A null house counts in the total but not as
    // left: two FALSE of four rows give 50, where skipping the null would give 66.67.
    const std::vector<Case> cases = {
        {"empty tables", Addresses({}), admin_, DashboardPage("Ada", 3, "0", 0, "0")},
        {"true, false, false, null", Addresses({"TRUE", "FALSE", "FALSE", "NULL"}), admin_,
         DashboardPage("Ada", 3, "0", 1, "50")},
        {"one false of three", Addresses({"TRUE", "FALSE", "TRUE"}), admin_,
         DashboardPage("Ada", 3, "0", 2, "33.33")},
        {"all validated", Addresses({"TRUE", "TRUE"}), admin_, DashboardPage("Ada", 3, "0", 2, "0")},
        {"donations, one of them null",
         "INSERT INTO poll_responce (amount_donated) VALUES (10.50), (NULL), (4.25)", admin_,
         DashboardPage("Ada", 3, "14.75", 2, "0")},
        {"another admin's links", "", other_, DashboardPage("Otto", 2, "14.75", 2, "0")},
        {"only inactive links", "", idle_, DashboardPage("Ida", 0, "14.75", 2, "0")},
    };
    accounts::Log log(app());
    // Taken once before the loop, so the final check demands a silent log over all fourteen
    // requests.
    const std::size_t mark = log.Count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fixture.empty()) {
            people::Sql(app(), c.fixture);
        }
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(method);
            auto r = testhttp::request(app().port(), method, "/dashboard", app().Session(c.viewer, 1));
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(people::Page(r), c.page);
        }
    }
    EXPECT_EQ(log.Since(mark), std::vector<std::string>{});
}

// A figure that cannot be read is logged under its own label and shows 0; the page still renders.
TEST_F(Dashboard, AFailingFigureIsLoggedAndShowsZero) {
    // One validated house of two gives 1 and 50, and the donation gives 7, so a figure that falls
    // to 0 stands out from the others.
    people::Sql(app(),
                Addresses({"TRUE", "FALSE"}) + "INSERT INTO poll_responce (amount_donated) VALUES (7);");
    struct Case {
        std::string name;
        std::string breakage, repair;
        std::string label;
        std::string page;
    };
    const std::vector<Case> cases = {
        {"donation table missing", "ALTER TABLE poll_responce RENAME TO poll_responce_away",
         "ALTER TABLE poll_responce_away RENAME TO poll_responce",
         "Donation query error: ", DashboardPage("Ada", 3, "0", 1, "50")},
        {"admin links missing", "ALTER TABLE admin_volunteers RENAME TO admin_volunteers_away",
         "ALTER TABLE admin_volunteers_away RENAME TO admin_volunteers",
         "Volunteer query error: ", DashboardPage("Ada", 0, "7", 1, "50")},
    };
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        people::Sql(app(), c.breakage);
        const std::size_t mark = log.Count();
        auto r = app().Get("/dashboard", app().Session(admin_, 1));
        // The repair comes before the assertions because ASSERT_EQ leaves the test at once, and
        // the next case needs the table back.
        people::Sql(app(), c.repair);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(people::Page(r), c.page);
        log.ExpectSince(mark, c.label);
    }
    // With the address tally gone both house figures fail, each with its own line.
    people::Sql(app(), "ALTER TABLE address_tally RENAME TO address_tally_away");
    const std::size_t mark = log.Count();
    auto r = app().Get("/dashboard", app().Session(admin_, 1));
    people::Sql(app(), "ALTER TABLE address_tally_away RENAME TO address_tally");
    ASSERT_EQ(r.status, 200) << r.body;
    // Volunteers and donations keep their values, which shows that the failing house figures do
    // not drag the others down.
    EXPECT_EQ(people::Page(r), DashboardPage("Ada", 3, "7", 0, "0"));
    const auto lines = log.Since(mark);
    ASSERT_EQ(lines.size(), 2u) << log.Raw();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The order of the two lines is fixed as well.
    EXPECT_EQ(lines[0].rfind("Validated addresses query error: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Houses left query error: ", 0), 0u) << lines[1];
}

}  // namespace
