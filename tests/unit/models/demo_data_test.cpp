/*
 * Loads the demo SQL script into a database and checks that its data is usable. The fixture reads
 * the script, runs it once before each test and keeps the text, so a test can run it again or
 * search its comments for logins. One test compares row counts after a second load, one checks
 * each listed login against the stored hash and role, and one runs a table of yes-or-no queries.
 * The checks depend on one another: the listed logins must match the users that the same script
 * inserts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "auth/bcrypt.h"
#include "pg/fresh_database.h"

namespace {

std::string read_demo() {
    // A file that cannot be opened gives an empty string here; SetUp turns that into a failure
    // that shows the path.
    std::ifstream in(DOORSTEP_DEMO_SQL);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Login {
    std::string email, password, role;
};

// The "-- login: <email> / <password> (<role>)" lines that the run script prints.
std::vector<Login> listed_logins(const std::string& sql) {
    std::vector<Login> logins;
    std::istringstream lines(sql);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test
        // that does not search the rest.
        if (line.rfind("-- login: ", 0) != 0) {
            continue;
        }
        auto slash = line.find(" / ");
        // Searches from the end, so a password may itself contain " (" without being cut.
        auto paren = line.rfind(" (");
        if (slash == std::string::npos || paren == std::string::npos || line.back() != ')') {
            // Marks the test as failed but goes on, so one run reports each malformed line.
            ADD_FAILURE() << "malformed login line: " << line;
            continue;
        }
        // The prefix is 10 characters long. In "-- login: a@x / pw (team lead)" slash is 13 and
        // paren is 18, so the email is 3 characters from 10, the password 2 from 16, and the role
        // 30 - 18 - 3 = 9 from 20, without the closing bracket.
        logins.push_back({line.substr(10, slash - 10), line.substr(slash + 3, paren - slash - 3),
                          line.substr(paren + 2, line.size() - paren - 3)});
    }
    return logins;
}

class DemoData : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // connected database with the demo loaded.
        ASSERT_FALSE(db_.error()) << *db_.error();
        sql_ = read_demo();
        ASSERT_FALSE(sql_.empty()) << DOORSTEP_DEMO_SQL;
        auto loaded = db_.Sql(sql_);
        ASSERT_FALSE(loaded.err) << *loaded.err;
    }

    std::string counts() const {
        // Joins nine counts into one string, so a single comparison covers all the tables.
        // poll_response and poll_responce are two separate tables and both are counted.
        return db_.Scalar(
            "SELECT concat_ws(' ', (SELECT count(*) FROM users), (SELECT count(*) FROM admin_volunteers), "
            "(SELECT count(*) FROM team), (SELECT count(*) FROM address_database), "
            "(SELECT count(*) FROM appointment), (SELECT count(*) FROM poll), (SELECT count(*) FROM "
            "poll_response), "
            "(SELECT count(*) FROM poll_responce), (SELECT count(*) FROM post))");
    }

    testpg::FreshDatabase db_;
    std::string sql_;
};

// Running the script twice must neither fail nor add rows. The insert at the end checks the key
// sequence: the demo has 1 + 2 + 12 = 15 users, so the next user_id has to be above 15. PostgreSQL
// writes a true boolean as "t".
TEST_F(DemoData, LoadingAgainChangesNothing) {
    const std::string first = counts();
    auto again = db_.Sql(sql_);
    ASSERT_FALSE(again.err) << *again.err;
    EXPECT_EQ(counts(), first);
    // New rows still get fresh keys after the demo's.
    EXPECT_EQ(db_.Scalar("INSERT INTO users (first_name, last_name, email, phone, password, role_id) "
                         "VALUES ('New', 'User', 'new@example.net', '', 'x', 3) RETURNING user_id > 15"),
              "t");
}

TEST_F(DemoData, ListedLoginsSignIn) {
    const std::map<std::string, std::string> role_ids = {
        {"admin", "1"}, {"team lead", "2"}, {"volunteer", "3"}};
    auto logins = listed_logins(sql_);
    // Guards against a script without login lines, for which the loop below would check nothing.
    ASSERT_GE(logins.size(), 3u);
    std::map<std::string, int> roles_seen;
    for (const auto& login : logins) {
        auto row = db_.Sql("SELECT password, role_id::text FROM users WHERE email = '" + login.email + "'");
        ASSERT_FALSE(row.err) << *row.err;
        ASSERT_EQ(row.rows.size(), 1u) << login.email;
        const std::string hash = row.rows[0][0].value_or("");
        // These seven characters name the bcrypt variant 2a and cost 10; the salt and hash follow
        // them.
        EXPECT_EQ(hash.substr(0, 7), "$2a$10$") << login.email;
        EXPECT_EQ(auth::bcrypt_compare(hash, login.password), auth::BcryptMatch::match) << login.email;
        // Must come before at(), which throws for a role that is not in the map.
        ASSERT_TRUE(role_ids.count(login.role)) << login.role;
        EXPECT_EQ(row.rows[0][1].value_or(""), role_ids.at(login.role)) << login.email;
        ++roles_seen[login.role];
    }
    // Three logins could all have the same role, so the distinct roles are counted as well.
    EXPECT_EQ(roles_seen.size(), 3u) << "a login for each role";
}

TEST_F(DemoData, LooksLikeACampaign) {
    struct Check {
        const char* what;
        const char* sql;
    };
    // Each query yields one boolean. The 14 links are the 2 team leads plus 12 volunteers.
    // bool_and over no rows gives NULL and not true, which matters for tables that could be empty.
    // In the poll query the left join keeps polls without responses, and count(DISTINCT
    // pr.poll_id) skips their NULLs, so the first count is larger only if some poll is unanswered.
    // Appointments are compared with CURRENT_DATE, so fixed dates in the script would stop passing
    // after two weeks.
    const Check checks[] = {
        {"one admin, with an admin code",
         "SELECT count(*) = 1 FROM users WHERE role_id = 1 AND admin_code <> ''"},
        {"two team leads and a dozen volunteers",
         "SELECT count(*) FILTER (WHERE role_id = 2) = 2 AND count(*) FILTER (WHERE role_id = 3) = 12 FROM "
         "users"},
        {"everyone else is actively linked to the admin",
         "SELECT count(*) = 14 FROM admin_volunteers av JOIN users a ON a.user_id = av.admin_id "
         "WHERE a.role_id = 1 AND av.is_active"},
        {"teams pair volunteers with team leads",
         "SELECT count(*) > 0 AND bool_and(v.role_id = 3 AND l.role_id = 2) FROM team t "
         "JOIN users v ON v.user_id = t.volunteer_id JOIN users l ON l.user_id = t.team_lead_id"},
        {"a few hundred addresses, most in the north-east, all four quadrants",
         "SELECT count(*) BETWEEN 200 AND 600 AND count(*) FILTER (WHERE street_quadrant = 'ne') * 2 > "
         "count(*) "
         "AND count(DISTINCT street_quadrant) = 4 AND bool_and(street_quadrant IN ('ne', 'nw', 'se', 'sw')) "
         "FROM address_database"},
        {"some addresses carry a house letter",
         "SELECT count(*) > 0 FROM address_database WHERE house_alpha <> ''"},
        {"some addresses were visited and validated, most were not",
         "SELECT count(*) FILTER (WHERE visited_validated) BETWEEN 1 AND count(*) / 2 FROM address_database"},
        {"coordinates around one city",
         "SELECT max(longitude) - min(longitude) < 0.5 AND max(latitude) - min(latitude) < 0.5 FROM "
         "address_database"},
        {"no address is booked twice", "SELECT count(*) = count(DISTINCT address_id) FROM appointment"},
        {"appointments around today, some of them today",
         "SELECT bool_and(appointment_date BETWEEN CURRENT_DATE - 14 AND CURRENT_DATE + 14) "
         "AND bool_or(appointment_date = CURRENT_DATE) FROM appointment"},
        {"no volunteer is in two places at once",
         "SELECT count(*) = count(DISTINCT (user_id, appointment_date, appointment_time)) FROM appointment"},
        {"polls with responses, and one opened but unanswered",
         "SELECT count(DISTINCT pr.poll_id) > 0 AND count(DISTINCT p.poll_id) > count(DISTINCT pr.poll_id) "
         "FROM poll p LEFT JOIN poll_response pr ON pr.poll_id = p.poll_id"},
        {"donations", "SELECT sum(amount_donated) > 0 FROM poll_responce"},
        {"posts by the admin, some without an image (empty, not null)",
         "SELECT bool_and(u.role_id = 1) AND bool_or(p.image_url = '') AND bool_or(p.image_url LIKE "
         "'/uploads/%') "
         "AND count(*) FILTER (WHERE p.image_url IS NULL) = 0 FROM post p JOIN users u ON u.user_id = "
         "p.author_id"},
    };
    for (const auto& check : checks) {
        // Uses EXPECT so that one run lists each property that does not hold, named by its what
        // text.
        EXPECT_EQ(db_.Scalar(check.sql), "t") << check.what;
    }
}

}  // namespace
