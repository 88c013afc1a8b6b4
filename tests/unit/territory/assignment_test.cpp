/*
 * Runs single and bulk door assignment against a real database and checks both the answer and the
 * appointment rows left behind. The fixture seeds users, links and addresses for each test, then
 * two appointments that later requests collide with. Tables of cases drive the calls, and triggers
 * created during a test make an insert or a COMMIT fail on demand. Answers are reduced to a small
 * variant or a string, so one comparison covers a whole outcome.
 */
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/appointments.h"
#include "models/doors.h"
#include "pg/fresh_database.h"

namespace {

// Must stay the same day as the literals in Reset(), or the booked-time cases would no longer
// collide.
constexpr const char* kDate = "2031-05-01";

// Users 1 (admin), 2 (an active volunteer of 1) and 3 (an inactive one); doors 1-4, door 4 held by 3 at
// 08:00 and volunteer 2 booked at 10:00 elsewhere (door 5).
class Assignment : public ::testing::Test {
  protected:
    // Reset() runs last because its appointments name the users and addresses inserted here. A
    // fatal failure in SetUp keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(db_.error()) << *db_.error();
        auto made = db_.Sql(R"(
            INSERT INTO users (user_id, first_name, last_name, email, phone, password, role_id)
            SELECT g, 'U', g::text, g || '@example.org', '', 'x', CASE WHEN g = 1 THEN 1 ELSE 3 END
              FROM generate_series(1, 3) g;
            INSERT INTO admin_volunteers VALUES (1, 2, true), (1, 3, false);
            INSERT INTO address_database (address_id, address, street_name, street_type, street_quadrant,
                                          house_number, longitude, latitude)
            SELECT g, g || ' Oak St NE', 'Oak', 'St', 'NE', g::text, -114, 51 FROM generate_series(1, 5) g;)");
        ASSERT_FALSE(made.err) << *made.err;
        Reset();
    }

    // A failed ASSERT here marks the test as failed but returns only from this helper, so a
    // calling loop carries on. Sql() behaves the same way.
    void Reset() {
        auto reset = db_.Sql(
            "DELETE FROM appointment; INSERT INTO appointment (user_id, address_id, appointment_date, "
            "appointment_time) VALUES (3, 4, '2031-05-01', '08:00'), (2, 5, '2031-05-01', '10:00')");
        ASSERT_FALSE(reset.err) << *reset.err;
    }

    void Sql(const std::string& sql) {
        auto ran = db_.Sql(sql);
        ASSERT_FALSE(ran.err) << *ran.err;
    }

    // The fixed ordering makes the text comparable whatever order the rows are stored in: after
    // Reset() it is "3:4@08:00 2:5@10:00".
    std::string Appointments() {
        return db_.Scalar(
            "SELECT string_agg(user_id || ':' || address_id || '@' || to_char(appointment_time, 'HH24:MI'), "
            "' ' ORDER BY address_id, user_id) FROM appointment");
    }

    testpg::FreshDatabase db_;
    // Declared after db_ because it is built from its conninfo; it is also destroyed first, before
    // the database object.
    pg::Pool pool_{db_.conninfo(), 2};
};

// Creates only the function. Each test appends the trigger that decides when it fires: at COMMIT,
// or for one door's insert.
constexpr const char* kRefuseInserts =
    "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$";

// What a single assignment gave back: its refusal, the step whose statement failed, or nothing for done.
using Outcome = std::variant<std::monostate, models::AssignRefusal, models::AssignStep>;

// Drops the details of a failed statement and keeps its step, so expected outcomes compare with
// ==.
Outcome Of(const models::AssignResult& result) {
    if (result) {
        return std::monostate{};
    }
    if (const auto* refusal = std::get_if<models::AssignRefusal>(&result.error())) {
        return *refusal;
    }
    return std::get<models::AssignError>(result.error()).step;
}

TEST_F(Assignment, ASingleAssignmentThatIsNotMadeLeavesNothing) {
    struct Case {
        std::string name, breakSql, mendSql;
        std::int64_t volunteer, address;
        std::string time;
        Outcome want;
    };
    // Each request is meant to trip one check alone. Volunteer 2 at 09:00 is free, so door 4
    // clashes only by being held; door 1 is free, so 10:00 clashes only with the booking at door
    // 5. Door 99 is not among the five seeded, so its insert fails.
    const std::vector<Case> cases = {
        {"inactive volunteer", "", "", 3, 1, "09:00", models::AssignRefusal::NotLinked},
        {"another admin's user", "", "", 1, 1, "09:00", models::AssignRefusal::NotLinked},
        {"door held", "", "", 2, 4, "09:00", models::AssignRefusal::AddressTaken},
        {"time booked", "", "", 2, 1, "10:00", models::AssignRefusal::SlotBooked},
        {"no such door", "", "", 2, 99, "09:00", models::AssignStep::Insert},
        // Refused only at COMMIT: the insert itself went through.
        {"commit refused",
         std::string(kRefuseInserts) +
             "; CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON appointment DEFERRABLE INITIALLY DEFERRED "
             "FOR EACH ROW EXECUTE FUNCTION refuse()",
         "DROP TRIGGER refuse ON appointment; DROP FUNCTION refuse()", 2, 1, "09:00",
         models::AssignStep::Insert},
    };
    // Taken once, with no reset between cases: a row left by one case would also show up in those
    // after it.
    const std::string before = Appointments();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.breakSql.empty()) {
            Sql(c.breakSql);
        }
        const Outcome got = Of(models::AssignAddress(pool_, 1, c.volunteer, c.address, kDate, c.time));
        // Dropping the trigger and its function before the next case also lets the successful
        // assignment after the loop commit.
        if (!c.mendSql.empty()) {
            Sql(c.mendSql);
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(Appointments(), before);
    }
    // Nothing was left locked or half done: the same door and time can still be given.
    EXPECT_EQ(Of(models::AssignAddress(pool_, 1, 2, 1, kDate, "09:00")), Outcome(std::monostate{}));
    EXPECT_EQ(Appointments(), "2:1@09:00 3:4@08:00 2:5@10:00");
}

// Builds the same address text that SetUp stores, so id 2 gives "2 Oak St NE".
std::vector<models::FoundDoor> Doors(const std::vector<std::int64_t>& ids) {
    std::vector<models::FoundDoor> doors;
    for (std::int64_t id : ids) {
        doors.push_back({id, fmt::format("{} Oak St NE", id)});
    }
    return doors;
}

std::string Described(const std::vector<models::BulkDoor>& doors) {
    std::string out;
    for (const auto& door : doors) {
        const char* skip = door.Skip == models::DoorSkip::None     ? "assigned"
                           : door.Skip == models::DoorSkip::Taken  ? "taken"
                           : door.Skip == models::DoorSkip::Booked ? "booked"
                                                                   : "no time";
        // Takes the first character of the address as the door number, which works only for
        // single-digit doors. An empty time leaves two spaces, as in "3  no time".
        out += fmt::format("{}{} {} {}", out.empty() ? "" : ", ", door.Address.substr(0, 1), door.Time, skip);
    }
    return out;
}

TEST_F(Assignment, ABulkAssignmentHandsOutTimesInTurn) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> doors;
        // Both in minutes, start counted from midnight: 9 * 60 is 09:00.
        int start, step;
        std::string want;
    };
    // A taken door leaves its time unused, so 09:15 passes from door 4 to door 2, while a booked
    // time is consumed: 590, 600 and 610 minutes give 09:50, 10:00 booked, then 10:10. Starting at
    // 1425 with step 10, the third door would need 1435 + 10 = 1445, past the day's 1440.
    const std::vector<Case> cases = {
        {"a held door keeps its time for the next",
         {1, 4, 2},
         9 * 60,
         15,
         "1 09:00 assigned, 4 09:15 taken, 2 09:15 assigned"},
        {"a booked time is used up",
         {1, 2, 3},
         9 * 60 + 50,
         10,
         "1 09:50 assigned, 2 10:00 booked, 3 10:10 assigned"},
        {"no time after midnight",
         {1, 2, 3},
         23 * 60 + 45,
         10,
         "1 23:45 assigned, 2 23:55 assigned, 3  no time"},
        // The transaction sees its own appointments: the second door finds the first one's time booked.
        {"no minutes per door", {1, 2}, 9 * 60, 0, "1 09:00 assigned, 2 09:00 booked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Successful cases commit their appointments, which would otherwise hold doors and times
        // in the next case.
        Reset();
        auto done = models::AssignDoors(pool_, 1, 2, kDate, c.start, c.step, Doors(c.doors));
        // Skipped doors do not make the call fail; they are reported in the list it returns.
        ASSERT_TRUE(done);
        EXPECT_EQ(Described(*done), c.want);
    }
}

TEST_F(Assignment, ABulkAssignmentIsAllOrNothing) {
    const std::string before = Appointments();

    // Volunteer 3 is inactive, so the whole request is refused rather than each door being
    // skipped.
    auto refused = models::AssignDoors(pool_, 1, 3, kDate, 9 * 60, 10, Doors({1, 2, 3}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<models::BulkRefusal>(refused.error()));
    EXPECT_EQ(Appointments(), before);

    // The third door's insert fails after the first two went in: none of them stays.
    Sql(std::string(kRefuseInserts) +
        "; CREATE TRIGGER refuse BEFORE INSERT ON appointment FOR EACH ROW WHEN (NEW.address_id = 3) "
        "EXECUTE FUNCTION refuse()");
    auto failed = models::AssignDoors(pool_, 1, 2, kDate, 9 * 60, 10, Doors({1, 2, 3}));
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<pg::Error>(failed.error()));
    // The trigger's own text shows that the planned failure stopped the insert, not some other
    // database error.
    EXPECT_NE(std::get<pg::Error>(failed.error()).message.find("refused"), std::string::npos);
    EXPECT_EQ(Appointments(), before);
}

}  // namespace
