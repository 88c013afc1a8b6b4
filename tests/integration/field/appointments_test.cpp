// The volunteer's appointments: each row with its poll button, the navigation, a row that cannot be read.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "field.h"

namespace {

// These two texts are the end of a row as the probe page prints it. The cases store the constants
// themselves, which lets the test compare pointers to tell which button is expected.
constexpr const char* kAsk =
    "PollButtonText:Ask Poll PollButtonClass:px-3 py-1 bg-blue-600 text-white text-sm "
    "hover:bg-blue-700 rounded";
constexpr const char* kTaken =
    "PollButtonText:Poll Taken PollButtonClass:px-3 py-1 bg-green-600 text-white "
    "text-sm rounded cursor-not-allowed";

// The class passes itself as the template argument, so it gets its own instance of the base, and
// static members of that base are not shared with other suites.
class Appointments : public field::ProbeSuite<Appointments> {};

TEST_F(Appointments, PollButtonPerRow) {
    const std::int64_t user = app().AddUser("ava@example.org", "pw", 3, "Ava");
    const std::int64_t other = app().AddUser("oli@example.org", "pw", 3, "Oli");
    struct Case {
        std::string name;
        int own_responses;    // -1: no poll row of the user at all
        int other_responses;  // responses under another user's poll row at the same address
        const char* button;
    };
    // Only a response under the user's own poll row makes the button "Poll Taken"; a poll row
    // alone, or another user's responses, leaves it at "Ask Poll".
    const std::vector<Case> cases = {
        {"no poll row", -1, 0, kAsk},
        {"a poll row without a response", 0, 0, kAsk},
        {"one response", 1, 0, kTaken},
        {"several responses", 3, 0, kTaken},
        {"only a response under another user's poll", 0, 2, kAsk},
        {"a response of each user", 1, 1, kTaken},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        // The case name doubles as the address text, which ties each row on the page to its case.
        // One name contains an apostrophe, which AddAddress has to escape.
        const std::int64_t address = field::AddAddress(app(), c.name);
        const std::int64_t sched = field::AddAppointment(app(), user, address, "'2025-06-03'", "'14:30'");
        // -1 skips the poll row altogether, while 0 adds one and leaves it without responses.
        if (c.own_responses >= 0) {
            const std::int64_t poll = field::AddPoll(app(), user, address);
            for (int i = 0; i < c.own_responses; ++i) {
                field::AddResponse(app(), poll);
            }
        }
        // The other user gets a poll row at every address, so a lookup by address alone would find
        // the wrong one.
        const std::int64_t theirs = field::AddPoll(app(), other, address);
        for (int i = 0; i < c.other_responses; ++i) {
            field::AddResponse(app(), theirs);
        }
        // Doubled braces print as single ones. The date and the time are both expected as full
        // timestamps: the date at midnight, the time on 0000-01-01.
        want.push_back(
            fmt::format("{{SchedID:{} UserID:{} AddressID:{} Address:{} Latitude:51.0447 "
                        "Longitude:-114.0625 AppointmentDate:2025-06-03 00:00:00 +0000 +0000 "
                        "AppointmentTime:0000-01-01 14:30:00 +0000 +0000 HasPollResponse:{} {}}}",
                        sched, user, address, c.name, c.button == kTaken, c.button));
    }
    // Another user's appointment is not listed.
    field::AddAppointment(app(), other, field::AddAddress(app(), "theirs"));

    auto r = app().Get("/volunteer/Addresses", app().Session(user, 3));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string page = field::Probe::Page(r);
    // 14 is the length of "Appointments:[", so list begins at the first row.
    const std::string list = page.substr(page.find("Appointments:[") + 14);
    // Each row is searched for on its own, so the test does not depend on the order of the rows.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NE(list.find(want[i]), std::string::npos) << cases[i].name << "\n" << want[i] << "\n" << list;
    }
    EXPECT_EQ(list.find("theirs"), std::string::npos);
    // Each row opens one brace, so the count catches duplicates, for example a row repeated for
    // each of three responses.
    EXPECT_EQ(std::count(list.begin(), list.end(), '{'), static_cast<long>(cases.size()));
}

TEST_F(Appointments, PageDataAndNavigationByRole) {
    const std::int64_t lead = app().AddUser("lea@example.org", "pw", 2, "Lea");
    // The same user signs in with each role in the session, and both must give the same
    // navigation. She has no appointments, so the list prints as empty brackets.
    for (std::int64_t role : {2, 3}) {
        SCOPED_TRACE(role);
        // The page answers in the same way whatever the request method.
        for (const char* method : {"GET", "POST", "DELETE"}) {
            auto r =
                testhttp::request(app().port(), method, "/volunteer/Addresses", app().Session(lead, role));
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(field::Probe::Page(r),
                      "map[ActiveSection:address Appointments:[] IsAuthenticated:true ShowAdminNav:false "
                      "ShowVolunteerNav:true Title:My Profile UserName:Lea]");
        }
    }
}

// A NULL in any column fails the read of its row, and with it the page.
TEST_F(Appointments, ANullColumnFailsThePage) {
    const std::int64_t user = app().AddUser("nul@example.org", "pw", 3, "Nia");
    // A readable row stands beside the broken one, so the test shows that the whole page fails and
    // not just that row.
    field::AddAppointment(app(), user, field::AddAddress(app(), "fine"));
    const std::int64_t address = field::AddAddress(app(), "no latitude");
    field::AddAppointment(app(), user, address);
    ASSERT_FALSE(app()
                     .db()
                     .Sql(fmt::format("ALTER TABLE address_database ALTER COLUMN latitude DROP NOT NULL; "
                                      "UPDATE address_database SET latitude = NULL WHERE address_id = {}",
                                      address))
                     .err);
    auto r = app().Get("/volunteer/Addresses", app().Session(user, 3));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The exact comparison also shows that no part of the page was sent ahead of the error.
    EXPECT_EQ(r.body, "column 4 (\"latitude\"): NULL cannot be read as a floating-point number\n");
}

// The real page: the volunteer navigation for a team lead, each row's date, time, navigation and poll link.
TEST(AppointmentsPage, RendersTheListForATeamLead) {
    // This test starts a plain server of its own instead of the probe, since it checks the markup
    // of the real templates.
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    const std::int64_t lead = app.AddUser("tl@example.org", "pw", 2, "Tia");
    const std::int64_t open = field::AddAddress(app, "12 Elm St NE");
    const std::int64_t done = field::AddAddress(app, "14 Elm St NE");
    field::AddAppointment(app, lead, open, "'2025-06-03'", "'09:05'");
    field::AddAppointment(app, lead, done, "'2025-06-04'", "'17:45'");
    // Only the second address gets a response, so one row must offer the poll link and the other
    // must show the poll as taken.
    field::AddResponse(app, field::AddPoll(app, lead, done));
    auto r = app.Get("/volunteer/Addresses", app.Session(lead, 2));
    ASSERT_EQ(r.status, 200) << r.body;
    // The elements are spelled out as std::string because a braced list in a range-for needs a
    // single type, and fmt::format returns a string.
    for (const std::string& part : {
             std::string(R"(<nav aria-label="Volunteer")"),
             std::string(R"(href="/volunteer/Addresses" class="nav-link" aria-current="page")"),
             std::string(R"(<time datetime="2025-06-03">Tue, Jun 3, 2025</time>)"),
             std::string(R"(<time datetime="09:05">09:05</time>)"),
             std::string(R"(<time datetime="17:45">17:45</time>)"),
             std::string(R"(href="geo:51.0447,-114.0625?q=51.0447,-114.0625")"),
             fmt::format(R"(href="/poll?address_id={}")", open),
             std::string(">Poll Taken<"),
         }) {
        EXPECT_NE(r.body.find(part), std::string::npos) << part;
    }
    // An answered poll must not be linked again.
    EXPECT_EQ(r.body.find(fmt::format(R"(href="/poll?address_id={}")", done)), std::string::npos);
    EXPECT_EQ(r.body.find(R"(aria-label="Admin")"), std::string::npos);
}

}  // namespace
