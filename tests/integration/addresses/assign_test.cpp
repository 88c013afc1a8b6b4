// Making and withdrawing appointments: every refusal in the order of the checks, the past-date rule in far
// time zones, and simultaneous assignments.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <fmt/format.h>

#include "addresses.h"

namespace {

using addresses::Sql;

// One expected answer for redirects and refusals alike; ExpectAnswer decides by the status how to
// read the text. Only the 500 answers in this suite name a log text.
struct Answer {
    int status;
    std::string text;  // the Location of a redirect, else the body without its newline
    std::string log = {};
};

// Put the text in without its newline: {400, "Invalid form"} matches the body "Invalid form\n".
// For a 303 only the Location is compared, not the body.
void ExpectAnswer(const testhttp::Response& r, const Answer& want) {
    EXPECT_EQ(r.status, want.status) << r.body;
    if (want.status == 303) {
        EXPECT_EQ(r.header("Location"), want.text);
    } else {
        EXPECT_EQ(r.body, want.text + "\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

// One server, five users and three addresses serve the whole suite, while SetUp rebuilds the
// appointment table. Ada has Val as an active volunteer and Ida as an inactive one; Fay belongs to
// Bob. The fixture shares its name with the helper that lists appointments, so the helper has to
// be called as addresses::Appointments.
class Appointments : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new addresses::ListServer();
        ASSERT_EQ(app().error(), "");
        admin_ = app().AddUser("ada@example.org", "pw", 1, "Ada");
        other_admin_ = app().AddUser("bob@example.org", "pw", 1, "Bob");
        vol_ = app().AddUser("val@example.org", "pw", 3, "Val");
        idle_ = app().AddUser("ida@example.org", "pw", 3, "Ida");
        foreign_ = app().AddUser("fay@example.org", "pw", 3, "Fay");
        addresses::Link(app(), admin_, vol_);
        // The row exists but is switched off, so a refusal for Ida tests the flag, while one for
        // Fay tests the admin.
        addresses::Link(app(), admin_, idle_, false);
        addresses::Link(app(), other_admin_, foreign_);
        // The three addresses have the same content and differ only by use: free_ starts without
        // an appointment, held_ belongs to Val and spare_ to Ida.
        for (auto* id : {&free_, &held_, &spare_}) {
            *id = addresses::AddAddress(app(), "ne");
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Every test starts from one appointment: Val at held_ on day 30 at 10:00, and Ida (inactive) at spare_.
    void SetUp() override {
        // RESTART IDENTITY makes the ids start over, so the listing ordered by sched_id always has
        // Val's row first. Ida's row has to be inserted by SQL, because the route refuses an
        // inactive volunteer.
        Sql(app(),
            fmt::format("TRUNCATE appointment RESTART IDENTITY; "
                        "INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time) "
                        "VALUES ({}, {}, '{}', '10:00'), ({}, {}, '{}', '11:00')",
                        vol_, held_, Day(30), idle_, spare_, Day(30)));
    }

    static std::string Day(int days) { return addresses::UtcDay(days); }
    static testapp::AppServer& app() { return *server_->app; }

    // Sends as a signed-in admin with role 1. The method goes to the client as given, which the
    // lower-case "post" case relies on.
    static testhttp::Response Send(const std::string& target, const std::string& method,
                                   const std::string& body, std::int64_t admin) {
        auto headers = app().Session(admin, 1);
        headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        return testhttp::request(app().port(), method, target, headers, body);
    }

    // Sends each case and checks its answer, its log line and that only a success changed the appointments.
    void Run(const std::string& target,
             const std::vector<std::tuple<std::string, std::string, std::string, Answer>>& cases) {
        accounts::Log log(app());
        for (const auto& [name, method, body, want] : cases) {
            SCOPED_TRACE(name);
            // gtest calls SetUp once per test, not per case. Without this call, the case that
            // books free_ for today would make the next one fail as already assigned.
            SetUp();
            const std::string before = addresses::Appointments(app());
            // Taken after the reset and right before the request, so earlier log lines are not
            // held against this case.
            const std::size_t mark = log.Count();
            ExpectAnswer(Send(target, method, body, admin_), want);
            log.ExpectSince(mark, want.log);
            // A plain "/addresses" is the redirect for a method other than POST and must change
            // nothing, just like a refusal. Only the targets with ?success= are let off the
            // comparison; what they changed is checked by the tests themselves.
            if (want.status != 303 || want.text == "/addresses") {
                EXPECT_EQ(addresses::Appointments(app()), before);
            }
        }
    }

    static addresses::ListServer* server_;
    static std::int64_t admin_, other_admin_, vol_, idle_, foreign_, free_, held_, spare_;
};

addresses::ListServer* Appointments::server_ = nullptr;
std::int64_t Appointments::admin_ = 0, Appointments::other_admin_ = 0, Appointments::vol_ = 0,
             Appointments::idle_ = 0, Appointments::foreign_ = 0, Appointments::free_ = 0,
             Appointments::held_ = 0, Appointments::spare_ = 0;

// The form field is called "time" although the column is appointment_time.
std::string Form(const std::string& user, const std::string& address, const std::string& date,
                 const std::string& time) {
    return testhttp::form_encode(
        {{"user_id", user}, {"address_id", address}, {"appointment_date", date}, {"time", time}});
}

TEST_F(Appointments, AssignmentRefusalsInTheOrderOfTheChecks) {
    // d is tomorrow, so it passes the past-date rule in the cases that are about something else.
    const std::string v = std::to_string(vol_), a = std::to_string(free_), d = Day(1);
    const Answer required{400, "User ID and Address ID are required"};
    const Answer slot{400, "Appointment date and start time are required"};
    const Answer bad_date{400, "Invalid appointment date format"};
    const Answer bad_time{400, "Invalid start time format"};
    const Answer selection{400, "Invalid user selection"};
    // Most early cases are wrong in later fields too, so the message shows which check comes
    // first. With user "1.5", address "y", date "x" and time "x", the answer is "Invalid user ID";
    // yesterday with time "x" is refused for the date. A case with only one fault would not pin
    // the order. The last refusal, an address that does not exist, passes all the checks and fails
    // in the insert, hence 500 and a log text.
    const std::vector<std::tuple<std::string, std::string, std::string, Answer>> cases = {
        {"GET", "GET", Form(v, a, d, "09:30"), {303, "/addresses"}},
        {"lower-case post", "post", Form(v, a, d, "09:30"), {303, "/addresses"}},
        {"bad escape", "POST", "user_id=%zz", {400, "Invalid form"}},
        {"no user", "POST", Form("", "x", "", ""), required},
        {"no address", "POST", Form("x", "", "", ""), required},
        {"no time, ids not numbers", "POST", Form("x", "y", d, ""), slot},
        {"no date", "POST", Form("x", "y", "", "09:30"), slot},
        {"user not a number", "POST", Form("1.5", "y", "x", "x"), {400, "Invalid user ID"}},
        {"user with a blank", "POST", Form(" " + v, "y", "x", "x"), {400, "Invalid user ID"}},
        {"address not a number", "POST", Form(v, "0x10", "x", "x"), {400, "Invalid address ID"}},
        {"no real day", "POST", Form(v, a, "2024-02-30", "x"), bad_date},
        {"one-digit month", "POST", Form(v, a, "2024-2-01", "x"), bad_date},
        {"text after the date", "POST", Form(v, a, d + "T10:00", "x"), bad_date},
        {"day 29 of a common year", "POST", Form(v, a, "2031-02-29", "x"), bad_date},
        {"yesterday", "POST", Form(v, a, Day(-1), "x"), {400, "Appointment date cannot be in the past"}},
        {"24:00", "POST", Form(v, a, d, "24:00"), bad_time},
        {"9:5", "POST", Form(v, a, d, "9:5"), bad_time},
        {"trailing blank", "POST", Form(v, a, d, "09:05 "), bad_time},
        {"seconds", "POST", Form(v, a, d, "09:30:00"), bad_time},
        {"minute 60", "POST", Form(v, a, d, "9:60"), bad_time},
        {"three-digit hour", "POST", Form(v, a, d, "009:30"), bad_time},
        {"inactive link", "POST", Form(std::to_string(idle_), a, d, "09:30"), selection},
        {"another admin's volunteer", "POST", Form(std::to_string(foreign_), a, d, "09:30"), selection},
        {"no such user", "POST", Form("987654", a, d, "09:30"), selection},
        {"address held, same volunteer",
         "POST",
         Form(v, std::to_string(held_), d, "09:30"),
         {400, "This address is already assigned to another user"}},
        {"address held by an inactive volunteer",
         "POST",
         Form(v, std::to_string(spare_), d, "09:30"),
         {400, "This address is already assigned to another user"}},
        {"slot taken, written without seconds",
         "POST",
         Form(v, a, Day(30), "10:00"),
         {400, "User already has an appointment at this date and time"}},
        {"no such address",
         "POST",
         Form(v, "987654", d, "09:30"),
         {500, "Failed to assign address", "Assignment error: "}},
        {"today in UTC, a time as typed",
         "POST",
         Form(v, a, Day(0), "9:30"),
         {303, "/addresses?success=assigned"}},
        {"same day, another start",
         "POST",
         Form(v, a, Day(30), "10:01"),
         {303, "/addresses?success=assigned"}},
    };
    Run("/assign_address", cases);
    // The last case of the table has booked free_, so the table is reset before the same address
    // is assigned again.
    SetUp();
    ASSERT_EQ(Send("/assign_address", "POST", Form(v, a, Day(0), "9:30"), admin_).status, 303);
    // Reads back what was stored: the typed "9:30" becomes 09:30:00, and a new row has equal
    // created_at and updated_at, which prints as true.
    EXPECT_EQ(app().db().Scalar(fmt::format(
                  "SELECT appointment_date || ' ' || appointment_time || ' ' || (created_at = updated_at) "
                  "FROM appointment WHERE address_id = {}",
                  free_)),
              Day(0) + " 09:30:00 true");
}

TEST_F(Appointments, RemovalRefusalsInTheOrderOfTheChecks) {
    const std::string v = std::to_string(vol_), h = std::to_string(held_);
    const auto form = [](const std::string& user, const std::string& address) {
        return testhttp::form_encode({{"user_id", user}, {"address_id", address}});
    };
    // The same answer covers an appointment that does not exist and an address held by someone
    // else, so the reply does not tell them apart.
    const Answer unauthorized{403, "Unauthorized removal"};
    // The ids are judged user first: "v" with "a" gives "Invalid user ID". Unlike assignment,
    // removal accepts an inactive link, so Ida's appointment at spare_ can be withdrawn although
    // she could not be given a new one.
    const std::vector<std::tuple<std::string, std::string, std::string, Answer>> cases = {
        {"GET", "GET", form(v, h), {303, "/addresses"}},
        {"bad escape", "POST", "address_id=%zz", {400, "Invalid form"}},
        {"no user", "POST", form("", h), {400, "User ID and Address ID are required"}},
        {"no address", "POST", form(v, ""), {400, "User ID and Address ID are required"}},
        {"user not a number", "POST", form("v", "a"), {400, "Invalid user ID"}},
        {"address not a number", "POST", form(v, "a"), {400, "Invalid address ID"}},
        {"no such appointment", "POST", form(v, std::to_string(free_)), unauthorized},
        {"another volunteer's address", "POST", form(std::to_string(idle_), h), unauthorized},
        {"done", "POST", form(v, h), {303, "/addresses?success=removed"}},
        {"inactive link",
         "POST",
         form(std::to_string(idle_), std::to_string(spare_)),
         {303, "/addresses?success=removed"}},
    };
    Run("/remove_assigned_address", cases);

    SetUp();
    // The same form is sent twice, first by the other admin and then by Val's own. Since the
    // second succeeds, the 403 can only be due to who asked.
    ASSERT_EQ(Send("/remove_assigned_address", "POST", form(v, h), other_admin_).status, 403);
    ASSERT_EQ(Send("/remove_assigned_address", "POST", form(v, h), admin_).status, 303);
    // Val's row is gone and Ida's is untouched. The database writes the time with seconds, so
    // '11:00' comes back as 11:00:00.
    EXPECT_EQ(addresses::Appointments(app()), fmt::format("{}:{}:{}:11:00:00", idle_, spare_, Day(30)));
}

// A failing statement answers with its own message and log line and changes nothing.
TEST_F(Appointments, FailingStatements) {
    // Both forms are valid and would succeed on an intact schema, so each request gets as far as
    // the statement that was broken.
    const std::string assign = Form(std::to_string(vol_), std::to_string(free_), Day(1), "09:30");
    const std::string remove =
        testhttp::form_encode({{"user_id", std::to_string(vol_)}, {"address_id", std::to_string(held_)}});
    // break_sql makes one statement fail and mend_sql must undo it completely, because the next
    // case runs on the same database.
    struct Case {
        std::string name, target, body, break_sql, mend_sql;
        Answer want;
    };
    // A trigger that raises only on DELETE lets the ownership check read the table first. Renaming
    // the table or a column could stop the request at that earlier check.
    const std::string stop_deletes =
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; "
        "END$$; "
        "CREATE TRIGGER refuse BEFORE DELETE ON appointment FOR EACH ROW EXECUTE FUNCTION refuse()";
    // Each break hits one check and spares those before it. Renaming address_id leaves the link
    // check working, and renaming appointment_time leaves both the link and the address check
    // working, so the log text names the statement meant.
    const std::vector<Case> cases = {
        {"link check",
         "/assign_address",
         assign,
         "ALTER TABLE admin_volunteers RENAME TO av_off",
         "ALTER TABLE av_off RENAME TO admin_volunteers",
         {500, "Database error", "User verification error: "}},
        {"address check",
         "/assign_address",
         assign,
         "ALTER TABLE appointment RENAME COLUMN address_id TO a_off",
         "ALTER TABLE appointment RENAME COLUMN a_off TO address_id",
         {500, "Database error", "Assignment check error: "}},
        {"slot check",
         "/assign_address",
         assign,
         "ALTER TABLE appointment RENAME COLUMN appointment_time TO t_off",
         "ALTER TABLE appointment RENAME COLUMN t_off TO appointment_time",
         {500, "Database error", "Time conflict check error: "}},
        {"ownership check",
         "/remove_assigned_address",
         remove,
         "ALTER TABLE admin_volunteers RENAME TO av_off",
         "ALTER TABLE av_off RENAME TO admin_volunteers",
         {500, "Database error", "Verification error: "}},
        {"delete",
         "/remove_assigned_address",
         remove,
         stop_deletes,
         "DROP TRIGGER refuse ON appointment; DROP FUNCTION refuse()",
         {500, "Failed to remove assignment", "Remove assignment error: "}},
    };
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be read before the break, since the listing itself selects address_id and
        // appointment_time and would fail on a renamed column.
        const std::string before = addresses::Appointments(app());
        Sql(app(), c.break_sql);
        const std::size_t mark = log.Count();
        auto r = Send(c.target, "POST", c.body, admin_);
        // Mended before anything is checked: the listing below needs the original names, and a
        // failed expectation must not leave the schema broken for later cases.
        Sql(app(), c.mend_sql);
        ExpectAnswer(r, c.want);
        log.ExpectSince(mark, c.want.log);
        EXPECT_EQ(addresses::Appointments(app()), before);
    }
}

// Ten requests at once, each on its own connection; returns how many were redirected as done.
int AtOnce(std::uint16_t port, const std::vector<testhttp::HeaderList>& headers,
           const std::vector<std::string>& bodies, std::vector<std::string>& refusals) {
    std::vector<std::unique_ptr<testhttp::Connection>> conns;
    // The connections are made before any thread starts, so the time to connect does not spread
    // the requests apart.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        conns.push_back(std::make_unique<testhttp::Connection>(port));
    }
    // Sized in advance and written by one thread per element, so the threads need no lock and the
    // vector never moves.
    std::vector<testhttp::Response> answers(bodies.size());
    // The count equals the number of threads; the last one to arrive releases them all together.
    // With fewer threads than the count they would wait for ever.
    std::latch go(static_cast<std::ptrdiff_t>(bodies.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // i is copied because the loop goes on changing it. The rest is captured by reference,
        // which holds because the threads are joined before this function returns.
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            answers[i] = conns[i]->request("POST", "/assign_address", headers[i], bodies[i]);
        });
    }
    // All answers must be in before they are read below.
    for (auto& t : threads) {
        t.join();
    }
    int done = 0;
    for (const auto& a : answers) {
        if (a.status == 303) {
            ++done;
        } else {
            // Appends status and body, such as "400 Invalid form\n", and does not clear the list
            // first; that is left to the caller.
            refusals.push_back(std::to_string(a.status) + " " + a.body);
        }
    }
    return done;
}

TEST_F(Appointments, SimultaneousAssignmentsLeaveOneAppointment) {
    auto headers = app().Session(admin_, 1);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::vector<std::int64_t> volunteers, places;
    // Ten volunteers and ten addresses allow both kinds of clash: many volunteers for one address,
    // and one volunteer for many addresses at the same time.
    for (int i = 0; i < 10; ++i) {
        volunteers.push_back(app().AddUser(fmt::format("race{}@example.org", i), "pw", 3, "Race"));
        addresses::Link(app(), admin_, volunteers.back());
        places.push_back(addresses::AddAddress(app(), "ne"));
    }
    // The outcome of a race depends on timing, so it is tried three times, each from a fresh
    // appointment table.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SetUp();
        std::vector<std::string> one_address, one_slot;
        // The two halves use different slots, so the winner of the first half does not fill the
        // slot of the second. In round 0 the first half books day 2 at 09:30 and the second asks
        // for day 3 at 14:15; in round 2 the second asks for day 5.
        for (int i = 0; i < 10; ++i) {
            one_address.push_back(Form(std::to_string(volunteers[static_cast<std::size_t>(i)]),
                                       std::to_string(places[0]), Day(2), "09:30"));
            one_slot.push_back(Form(std::to_string(volunteers[0]),
                                    std::to_string(places[static_cast<std::size_t>(i)]), Day(3 + round),
                                    "14:15"));
        }
        const std::vector<testhttp::HeaderList> all(10, headers);
        std::vector<std::string> refusals;
        EXPECT_EQ(AtOnce(app().port(), all, one_address, refusals), 1);
        // All nine losers must get the ordinary refusal, so a clash found only while inserting may
        // not surface as a 500.
        EXPECT_EQ(refusals,
                  std::vector<std::string>(9, "400 This address is already assigned to another user\n"));
        // Counts the rows as well, because a single success answer alone would not rule out a
        // second row.
        EXPECT_EQ(app().db().Scalar(
                      fmt::format("SELECT count(*) FROM appointment WHERE address_id = {}", places[0])),
                  "1");
        // AtOnce appends, so the refusals of the first half have to go before the second.
        refusals.clear();
        EXPECT_EQ(AtOnce(app().port(), all, one_slot, refusals), 1);
        // The address taken in the first half refuses one of these as held; the rest find the slot booked.
        for (const auto& refusal : refusals) {
            EXPECT_TRUE(refusal == "400 User already has an appointment at this date and time\n" ||
                        refusal == "400 This address is already assigned to another user\n")
                << refusal;
        }
        // Asks by volunteer, day and time, since any of the free addresses may have won.
        EXPECT_EQ(app().db().Scalar(fmt::format("SELECT count(*) FROM appointment WHERE user_id = {} AND "
                                                "appointment_date = '{}' AND appointment_time = '14:15'",
                                                volunteers[0], Day(3 + round))),
                  "1");
    }
}

// The past-date rule reads the calendar in UTC, so far-off server zones move nothing.
class PastDate : public ::testing::TestWithParam<std::string> {};

// Runs once per zone with its own server, as TZ is part of the server's environment at start. The
// two offsets complement each other: UTC+14 is already on the next day from 10:00 UTC, and UTC-12
// is still on the previous day until 12:00 UTC. At any hour at least one of them has a local date
// other than the UTC date, so a check by local date would show up whenever the test runs.
TEST_P(PastDate, TodayInUtcPassesYesterdayFails) {
    testapp::AppOptions options;
    options.env["TZ"] = GetParam();
    addresses::ListServer server(options);
    testapp::AppServer& app = *server.app;
    ASSERT_EQ(app.error(), "");
    const std::int64_t admin = app.AddUser("ada@example.org", "pw", 1, "Ada");
    const std::int64_t vol = app.AddUser("val@example.org", "pw", 3, "Val");
    addresses::Link(app, admin, vol);
    // An address takes one appointment, so today's success uses up a and tomorrow's needs b.
    const std::int64_t a = addresses::AddAddress(app, "ne"), b = addresses::AddAddress(app, "ne");
    auto headers = app.Session(admin, 1);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const auto send = [&](std::int64_t address, const std::string& day) {
        return testhttp::request(app.port(), "POST", "/assign_address", headers,
                                 Form(std::to_string(vol), std::to_string(address), day, "12:00"));
    };
    // A refusal books nothing, so a is still free for the next request.
    ExpectAnswer(send(a, addresses::UtcDay(-1)), {400, "Appointment date cannot be in the past"});
    ExpectAnswer(send(a, addresses::UtcDay(0)), {303, "/addresses?success=assigned"});
    ExpectAnswer(send(b, addresses::UtcDay(1)), {303, "/addresses?success=assigned"});
}

// UTC+14 and UTC-12: the POSIX names count the offset the other way round.
INSTANTIATE_TEST_SUITE_P(Zones, PastDate,
                         ::testing::Values("Etc/GMT-14", "Etc/GMT+12", "<+14>-14", "<-12>+12"),
                         [](const auto& zone) { return "zone" + std::to_string(zone.index); });

}  // namespace
