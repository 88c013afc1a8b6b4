// The statements that large campaigns made faster give what the texts they replaced gave, on random data:
// the counts read from the address tally, kept by triggers, after every kind of write to the addresses, and
// the exports read through one cursor against the pages of the former statements.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/addresses.h"
#include "models/people.h"
#include "models/results.h"
#include "pg/fresh_database.h"
#include "pg/pool.h"

namespace {

// The texts the counts had when they added up every address at each view.
constexpr const char* kOldValidated = "SELECT COUNT(*) FROM address_database WHERE visited_validated = TRUE;";
// The CASE answers 0 for an empty table, where the division would fail. Rows whose flag is NULL
// count in the divisor but not in the FILTER: with 8 addresses, 3 of them FALSE and 2 NULL, it
// gives 3 / 8 * 100 = 37.50.
constexpr const char* kOldLeftPercent =
    "SELECT CASE WHEN COUNT(*) = 0 THEN 0 ELSE ROUND( (COUNT(*) FILTER (WHERE visited_validated = "
    "FALSE)::numeric / COUNT(*)::numeric) * 100, 2 ) END FROM address_database;";
// An exact match, so 'NE' and ' ne' stay out. The quadrant has to be the one LoadAddressList
// counts in ExpectCountsAgree below, or the two totals part.
constexpr const char* kOldQuadrantCount =
    "SELECT COUNT(*) FROM address_database WHERE street_quadrant = 'ne'";

// The texts the exports had when they were read a page at a time: $1 the admin, $2 the last key written.
constexpr const char* kOldResponsesPage =
    "SELECT r.poll_response_id, r.poll_response_id, a.address, a.street_name, a.street_type, "
    "a.street_quadrant, a.house_number, COALESCE(a.house_alpha, ''), u.first_name || ' ' || u.last_name, "
    "r.respondent_postal_code, CASE WHEN r.question1_voted_before IS NULL THEN '' WHEN "
    "r.question1_voted_before THEN 'yes' ELSE 'no' END, CASE WHEN r.question2_vote_again IS NULL THEN '' "
    "WHEN "
    "r.question2_vote_again THEN 'yes' ELSE 'no' END, r.question3_lawn_signs, r.question4_banner_signs, "
    "r.question5_thoughts FROM poll_response r JOIN poll p ON p.poll_id = r.poll_id JOIN address_database a "
    "ON a.address_id = p.address_id JOIN users u ON u.user_id = p.user_id WHERE p.user_id IN (SELECT "
    "volunteer_id FROM admin_volunteers WHERE admin_id = $1) AND r.poll_response_id > $2 ORDER BY "
    "r.poll_response_id LIMIT 5000";
// The key is selected twice: OldExport takes the first copy as the place to go on from and keeps
// the second as the record's first field. EXISTS gives one 'yes' however many polls or answers the
// same volunteer has at that door, where a join would repeat the appointment.
constexpr const char* kOldAppointmentsPage =
    "SELECT ap.sched_id, ap.sched_id, to_char(ap.appointment_date, 'YYYY-MM-DD'), "
    "to_char(ap.appointment_time, 'HH24:MI'), u.first_name || ' ' || u.last_name, u.email, a.address, "
    "a.street_quadrant, CASE WHEN EXISTS (SELECT 1 FROM poll p JOIN poll_response r ON r.poll_id = p.poll_id "
    "WHERE p.address_id = ap.address_id AND p.user_id = ap.user_id) THEN 'yes' ELSE 'no' END FROM "
    "appointment "
    "ap JOIN users u ON u.user_id = ap.user_id JOIN address_database a ON a.address_id = ap.address_id WHERE "
    "ap.user_id IN (SELECT volunteer_id FROM admin_volunteers WHERE admin_id = $1) AND ap.sched_id > $2 "
    "ORDER "
    "BY ap.sched_id LIMIT 5000";

// Random addresses: quadrants in several spellings (the list counts 'ne' only), a third validated, some
// without a house letter. `first` numbers them.
std::string RandomAddresses(int first, int count) {
    // random() stays below 1, so the subscript runs from 1 to 6, PostgreSQL arrays starting at 1.
    // generate_series includes its end, hence the - 1: first 501 and count 300 give the ids 501 to
    // 800. The ids are explicit, so callers pass ranges that do not meet rows still in the table.
    // The CASE has no ELSE, which leaves house_alpha NULL.
    return fmt::format(
        "INSERT INTO address_database (address_id, address, street_name, street_type, street_quadrant, "
        "house_number, house_alpha, longitude, latitude, visited_validated) SELECT i, i || ' Elm St', "
        "'Elm ' || (i % 17), 'St', (ARRAY['ne', 'nw', 'se', 'sw', 'NE', ' ne'])[1 + floor(random() * "
        "6)::int], "
        "i::text, CASE WHEN random() < 0.3 THEN 'B' END, -114, 51, random() < 0.35 FROM generate_series({}, "
        "{}) "
        "AS i",
        first, first + count - 1);
}

// GoogleTest builds a new fixture for each test, so neither test sees the other's rows. The former
// texts and the writes need no model code; the models are reached through the pool, on the same
// database.
class ScaleStatements : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(db_.error()) << *db_.error();
        // The pool needs the connection string of a database that was created, so it is made after
        // the check above and is an optional until then.
        pool_.emplace(db_.conninfo(), 2);
        Sql("SELECT setseed(0.42)");
    }

    // A failed assertion here leaves this helper, not the test that called it; the statement is
    // printed so that the failing one can be told from its neighbours.
    void Sql(const std::string& sql) const {
        auto done = db_.Sql(sql);
        ASSERT_FALSE(done.err) << *done.err << "\n" << sql;
    }

    // The three counts by their former texts, then by the code that serves the dashboard and the list.
    void ExpectCountsAgree(const std::string& step) {
        SCOPED_TRACE(step);
        // No count or percentage can be -1, so a value that was never read cannot pass for a real
        // 0.
        std::int64_t validated = -1;
        double left = -1;
        std::int64_t listed = -1;
        ASSERT_TRUE(pool_->QueryRow(kOldValidated).Scan(validated));
        ASSERT_TRUE(pool_->QueryRow(kOldLeftPercent).Scan(left));
        ASSERT_TRUE(pool_->QueryRow(kOldQuadrantCount).Scan(listed));
        auto newValidated = models::CountValidatedAddresses(*pool_);
        auto newLeft = models::HousesLeftPercent(*pool_);
        auto list = models::LoadAddressList(*pool_, 1, 20, 0, std::nullopt);
        // This asks whether each call gave a result, not whether the number is non-zero: a count
        // of 0 on the empty table passes. The dereferences below rely on it.
        ASSERT_TRUE(newValidated && newLeft && list);
        EXPECT_EQ(*newValidated, validated);
        // The doubles are compared exactly, so the model has to round to two decimals as the
        // former text does: 33.33 against 33.3333 would fail.
        EXPECT_EQ(*newLeft, left);
        EXPECT_EQ(list->TotalRecords, listed);
    }

    testpg::FreshDatabase db_;
    // Declared after db_ so that it is destroyed first: the pool is gone before the database it
    // connects to is torn down.
    std::optional<pg::Pool> pool_;
};

TEST_F(ScaleStatements, AddressCountsFollowEveryWrite) {
    ExpectCountsAgree("no addresses");
    // The steps build on one another, so their order matters. Removing every 'ne' brings the
    // listed count to 0, and the single address after it is alone in its quadrant: listed 1.
    // TRUNCATE has a step of its own besides the DELETE that empties the table because PostgreSQL
    // fires no row or DELETE triggers for it.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"an import", RandomAddresses(1, 500)},
        {"a second import", RandomAddresses(501, 300)},
        {"quadrants moved",
         "UPDATE address_database SET street_quadrant = (ARRAY['ne', 'sw', 'NE'])[1 + "
         "floor(random() * 3)::int] WHERE random() < 0.3"},
        {"validated flags changed",
         "UPDATE address_database SET visited_validated = NOT visited_validated "
         "WHERE random() < 0.4"},
        {"both at once, and an untouched column",
         "UPDATE address_database SET street_quadrant = 'ne', "
         "visited_validated = random() < 0.5, house_number = 'x' "
         "WHERE address_id % 7 = 0"},
        {"neither validated nor not, as a database made before may hold",
         "ALTER TABLE address_database ALTER COLUMN visited_validated DROP NOT NULL; UPDATE address_database "
         "SET visited_validated = NULL WHERE random() < 0.2"},
        {"nothing counted changed", "UPDATE address_database SET address = address || ' '"},
        {"some removed", "DELETE FROM address_database WHERE random() < 0.25"},
        {"every 'ne' removed", "DELETE FROM address_database WHERE street_quadrant = 'ne'"},
        {"one address alone",
         "INSERT INTO address_database (address_id, address, street_name, street_type, "
         "street_quadrant, house_number, longitude, latitude, visited_validated) VALUES "
         "(5000, '1 Ash Ave', 'Ash', 'Ave', 'ne', '1', -114, 51, true)"},
        {"all removed", "DELETE FROM address_database"},
        {"after the removal", RandomAddresses(2000, 200)},
        {"emptied at once", "SET client_min_messages = warning; TRUNCATE address_database CASCADE"},
        {"after the truncation", RandomAddresses(3000, 150)},
    };
    for (const auto& [step, sql] : steps) {
        Sql(sql);
        // Checked after each step, since a tally that goes wrong once would stay wrong: the first
        // step reported is the one to look at.
        ExpectCountsAgree(step);
    }
}

// Every record of an export by the former pages, key after key, as text.
std::vector<std::vector<std::string>> OldExport(const testpg::FreshDatabase& db, const char* page,
                                                std::int64_t admin) {
    std::vector<std::vector<std::string>> records;
    // The pages ask for keys greater than this, so 0 starts before the first positive key. It is
    // text because it is spliced into the EXECUTE.
    std::string after = "0";
    for (;;) {
        // Each call is a session of its own: the statement is prepared in the one that runs it.
        auto rows = db.Sql(
            fmt::format("PREPARE page(bigint, bigint) AS {}; EXECUTE page({}, {})", page, admin, after));
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the return below ends the loop. An empty page ends it too, not a short one:
        // 12000 records take pages of 5000, 5000 and 2000, then an empty fourth.
        EXPECT_FALSE(rows.err) << *rows.err;
        if (rows.err || rows.rows.empty()) {
            return records;
        }
        for (const auto& row : rows.rows) {
            std::vector<std::string>& record = records.emplace_back();
            // Column 0 is the paging key and no part of the record. NULL becomes an empty string,
            // so the streamed records have to show it that way as well.
            for (std::size_t c = 1; c < row.size(); ++c) {
                record.push_back(row[c].value_or(""));
            }
        }
        // The page is ordered by its key, so the last row holds the largest one.
        after = rows.rows.back()[0].value_or("0");
    }
}

// Both ways read the same unchanged rows. The former texts filter on admin_id alone, so volunteers
// whose link has is_active false belong in the export too.
TEST_F(ScaleStatements, ExportsGiveTheRecordsOfTheFormerPages) {
    // Three admins sharing some volunteers, doors with several appointments and polls, polls with no answer
    // or several, answers of volunteers of no admin, NULL answers and more than one page of records.
    Sql(R"(
        INSERT INTO users (user_id, first_name, last_name, email, phone, password, role_id)
        SELECT i, 'First' || i, CASE WHEN i % 5 = 0 THEN '=Last' ELSE 'Last' END || i, 'u' || i || '@example.org',
               '555', 'x', CASE WHEN i <= 3 THEN 1 WHEN i % 9 = 0 THEN 2 ELSE 3 END
        FROM generate_series(1, 60) AS i;
        INSERT INTO admin_volunteers (admin_id, volunteer_id, is_active)
        SELECT DISTINCT 1 + floor(random() * 3)::int, i, random() < 0.8 FROM generate_series(4, 55) AS i,
               generate_series(1, 2) ON CONFLICT DO NOTHING;)");
    // The addresses come first because the appointments and polls below draw their address ids
    // from 1 to 3000.
    Sql(RandomAddresses(1, 3000));
    // User ids are drawn from 4 to 60, while admins were given volunteers from 4 to 55: the rows
    // of 56 to 60 must show up in no export.
    Sql(R"(
        INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time)
        SELECT 4 + floor(random() * 57)::int, 1 + floor(random() * 3000)::int, DATE '2031-01-01' +
               floor(random() * 90)::int, TIME '08:00' + floor(random() * 40)::int * INTERVAL '15 minutes'
        FROM generate_series(1, 15000);
        INSERT INTO poll (user_id, address_id, poll_title, poll_description)
        SELECT user_id, address_id, 't', 'd' FROM appointment WHERE random() < 0.6
        UNION ALL SELECT 4 + floor(random() * 57)::int, 1 + floor(random() * 3000)::int, 't', 'd'
        FROM generate_series(1, 800);
        INSERT INTO poll_response (poll_id, respondent_postal_code, question1_voted_before, question2_vote_again,
                                   question3_lawn_signs, question4_banner_signs, question5_thoughts)
        SELECT poll_id, 'T2P', (ARRAY[true, false, NULL])[1 + floor(random() * 3)::int],
               (ARRAY[true, false, NULL])[1 + floor(random() * 3)::int], floor(random() * 5)::int - 1,
               floor(random() * 3)::int, CASE WHEN random() < 0.2 THEN '+said, "no"' ELSE '' END
        FROM poll, generate_series(1, 3) AS n WHERE random() < 0.5;
        ANALYZE address_database, appointment, poll, poll_response, users, admin_volunteers;)");

    const std::vector<std::pair<models::CsvExport, const char*>> exports = {
        {models::CsvExport::Responses, kOldResponsesPage},
        {models::CsvExport::Appointments, kOldAppointmentsPage},
    };
    for (const auto& [which, oldPage] : exports) {
        // User 4 is a volunteer and has no volunteers of their own, so both ways have to give an
        // empty export.
        for (std::int64_t admin : {1, 2, 3, 4}) {
            SCOPED_TRACE(fmt::format("export {}, admin {}", static_cast<int>(which), admin));
            const auto expected = OldExport(db_, oldPage, admin);
            std::vector<std::vector<std::string>> streamed;
            std::size_t batches = 0;
            auto done = models::StreamExport(*pool_, which, admin, [&](const models::ExportPage& batch) {
                ++batches;
                streamed.insert(streamed.end(), batch.records.begin(), batch.records.end());
                return true;
            });
            // The result holds an error or a bool. A value of false would pass this line, which is
            // why the value is checked next.
            ASSERT_TRUE(done) << done.error().message;
            EXPECT_TRUE(*done);
            // Vectors compare element by element, so the order of the records counts as well as
            // their text.
            EXPECT_EQ(streamed, expected);
            if (admin == 1) {
                // Each volunteer from 4 to 55 gets two draws among three admins, so admin 1 has
                // one with a chance of 5/9. On average that is 15000 * 52/57 * 5/9, about 7600
                // appointments, and about 7450 answers. Smaller numbers in the data above could
                // drop below a page and leave the step from one page to the next untested.
                EXPECT_GT(expected.size(), 5000U) << "the data is to span more than one page";
                EXPECT_GT(batches, 1U);
            }
        }
    }
}

}  // namespace
