// The volunteer dashboard: its eight counters, the week rules in the server's local time, the posts.

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "field.h"

namespace {

// Fills the database through the field helpers, loads the volunteer dashboard and compares the
// eight counters with a string written in the order the page prints them. One helper formats the
// expected counters, another cuts the Statistics record out of the printed page. The Dashboard
// tests share one server and keep apart by making new users, as the counters go by user. The week
// test starts a server per case instead, because each case needs its own clock and time zone.
std::string Counters(std::int64_t today, std::int64_t week, std::int64_t total, std::int64_t completed,
                     std::int64_t remaining, std::int64_t lawn, std::int64_t banner, std::int64_t percent) {
    return fmt::format(
        "AppointmentsToday:{} AppointmentsThisWeek:{} TotalAppointments:{} PollsCompleted:{} "
        "PollsRemaining:{} LawnSignsRequested:{} BannerSignsRequested:{} PollCompletionPercent:{}",
        today, week, total, completed, remaining, lawn, banner, percent);
}

// Each run of digits as "#".
std::string Digitless(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (!digit) {
            out += text[i];
        } else if (out.empty() || out.back() != '#') {
            // Added only at the start of a run, so t=1234 becomes t=# and -2 becomes -#. Numbers
            // that differ from run to run, such as keys, then compare equal.
            out += '#';
        }
    }
    return out;
}

std::string Statistics(testapp::AppServer& app, std::int64_t user, std::int64_t role = 3) {
    auto r = app.Get("/volunteer/dashboard", app.Session(user, role));
    EXPECT_EQ(r.status, 200) << r.body;
    return field::Record(field::Probe::Page(r), "Statistics");
}

class Dashboard : public field::ProbeSuite<Dashboard> {
  protected:
    static std::int64_t NewUser(std::int64_t role = 3) {
        static int n = 0;
        return app().AddUser(fmt::format("user{}@example.org", ++n), "pw", role, "Vera");
    }
};

// Appointments and responses in the past, so only the totals move.
TEST_F(Dashboard, CountersAndPercentage) {
    struct Case {
        std::string name;
        int appointments, responses;
        std::vector<std::pair<int, int>> signs;  // per response: lawn, banner
        std::string want;
    };
    // Remaining is appointments minus responses and may go below zero: 0 - 2 = -2. The percentage
    // is responses * 100 / appointments, cut to a whole number: 2 * 100 / 3 = 66. It is 0 without
    // appointments and may pass 100: 2 * 100 / 1 = 200. The sign counts are sums, here 2 + 3 = 5
    // lawn signs.
    const std::vector<Case> cases = {
        {"nothing yet", 0, 0, {}, Counters(0, 0, 0, 0, 0, 0, 0, 0)},
        {"3 appointments, 2 responses: truncated", 3, 2, {{2, 1}, {3, 0}}, Counters(0, 0, 3, 2, 1, 5, 1, 66)},
        {"responses without appointments", 0, 2, {{1, 1}, {0, 0}}, Counters(0, 0, 0, 2, -2, 1, 1, 0)},
        {"more responses than appointments", 1, 2, {{0, 0}, {0, 0}}, Counters(0, 0, 1, 2, -1, 0, 0, 200)},
        {"all done", 2, 2, {{0, 4}, {0, 4}}, Counters(0, 0, 2, 2, 0, 0, 8, 100)},
    };
    // Another user's rows at the same addresses never count.
    const std::int64_t other = NewUser();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t user = NewUser();
        for (int i = 0; i < c.appointments; ++i) {
            const std::int64_t address = field::AddAddress(app());
            field::AddAppointment(app(), user, address, "'2020-03-0" + std::to_string(i + 1) + "'");
            field::AddAppointment(app(), other, address, "'2020-03-0" + std::to_string(i + 1) + "'");
            // The sevens would show in the sign counts if the query went by address instead of
            // user.
            field::AddResponse(app(), field::AddPoll(app(), other, address), 7, 7);
        }
        for (int i = 0; i < c.responses; ++i) {
            // Each response gets a new address without an appointment, so the counters must find
            // it by the poll's user.
            const std::int64_t poll = field::AddPoll(app(), user, field::AddAddress(app()));
            field::AddResponse(app(), poll, c.signs[i].first, c.signs[i].second);
        }
        EXPECT_EQ(Statistics(app(), user), c.want);
    }
}

// Several responses under one poll row each count; a poll row without a response counts nothing.
TEST_F(Dashboard, EveryResponseCountsOnce) {
    const std::int64_t user = NewUser(2);
    const std::int64_t address = field::AddAddress(app());
    field::AddAppointment(app(), user, address, "'2020-01-01'");
    field::AddAppointment(app(), user, address, "'2020-01-02'");
    const std::int64_t poll = field::AddPoll(app(), user, address);
    field::AddResponse(app(), poll, 1, 2);
    field::AddResponse(app(), poll, 3, 4);
    field::AddResponse(app(), poll, 0, 0);
    field::AddPoll(app(), user, field::AddAddress(app()));
    // Both appointments and the poll share an address; a join on it would count each response
    // twice. Expected are 3 responses, 2 - 3 = -1 remaining, 1 + 3 = 4 lawn signs, 2 + 4 = 6
    // banner signs and 3 * 100 / 2 = 150 percent.
    EXPECT_EQ(Statistics(app(), user, 2), Counters(0, 0, 2, 3, -1, 4, 6, 150));
}

TEST_F(Dashboard, PageDataPostsAndOutput) {
    const std::int64_t admin = app().AddUser("admin-a@example.org", "pw", 1, "Ann");
    const std::int64_t admin2 = app().AddUser("admin-b@example.org", "pw", 1, "Bob");
    const std::int64_t stranger = app().AddUser("admin-c@example.org", "pw", 1, "Cy");
    const std::int64_t user = NewUser();
    const std::int64_t lonely = NewUser();
    // One admin is linked with an active flag, one with an inactive flag and the third not at all.
    // Dropping NOT NULL lets a post without content be stored, which is the row the page cannot
    // read.
    ASSERT_FALSE(
        app()
            .db()
            .Sql(fmt::format(
                "INSERT INTO admin_volunteers (admin_id, volunteer_id, is_active) VALUES ({0}, {2}, true), "
                "({1}, {2}, false);"
                "ALTER TABLE post ALTER COLUMN content DROP NOT NULL;"
                "INSERT INTO post (author_id, content, image_url, created_at) VALUES "
                "({0}, 'first', NULL, '2025-01-01 10:00+00'), "
                "({1}, 'second', '/uploads/b.png', '2025-01-02 10:00+00'), "
                "({0}, NULL, NULL, '2025-01-03 10:00+00'), "
                "({3}, 'not linked', NULL, '2025-01-04 10:00+00')",
                admin, admin2, user, stranger))
            .err);
    field::Stdout out(app());
    auto r = app().Get("/volunteer/dashboard", app().Session(user, 3));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string page = accounts::WithoutTimes(field::Probe::Page(r));
    // Newest first, whatever the link's flag; the row that cannot be read is left out; the image address
    // gets the clock's reading in nanoseconds.
    EXPECT_EQ(
        Digitless(page),
        "map[ActiveSection:dashboard IsAuthenticated:true IsVolunteer:true Posts:["
        "{PostID:# AuthorID:# AuthorName:Bob User Content:second ImageURL:/uploads/b.png?t=# CreatedAt:T} "
        "{PostID:# AuthorID:# AuthorName:Ann User Content:first ImageURL: CreatedAt:T}] ShowAdminNav:false "
        "ShowVolunteerNav:true Statistics:{" +
            Digitless(Counters(0, 0, 0, 0, 0, 0, 0, 0)) + "} Title:Volunteer Dashboard UserName:Vera]");
    // Nanoseconds since 1970 have 19 digits from 2001 to 2286. The stamp is measured on the page
    // before Digitless shortens it.
    const std::size_t stamp = page.find("?t=") + 3;
    EXPECT_EQ(page.find_first_not_of("0123456789", stamp) - stamp, 19u) << page;
    EXPECT_EQ(
        out.Since(),
        "Row scan error: column 3 (\"content\"): NULL cannot be read as text\nVolunteer viewing 2 posts\n");
    // The stored address has no stamp; it is added for the page only.
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM post WHERE image_url = '/uploads/b.png'"), "1");

    auto none = app().Get("/volunteer/dashboard", app().Session(lonely, 2));
    EXPECT_NE(field::Probe::Page(none).find("Posts:[] ShowAdminNav:false ShowVolunteerNav:true"),
              std::string::npos)
        << none.body;

    for (const char* method : {"POST", "PUT", "HEAD", "get"}) {
        SCOPED_TRACE(method);
        auto refused =
            testhttp::request(app().port(), method, "/volunteer/dashboard", app().Session(user, 3));
        EXPECT_EQ(refused.status, 405);
        // An HTTP reply to HEAD carries no body, so only its status is checked.
        if (std::string(method) != "HEAD") {
            EXPECT_EQ(refused.body, "Method not allowed\n");
        }
    }
}

// A statistics query that fails still shows the page, every counter 0.
TEST_F(Dashboard, AFailingStatisticsQueryShowsZeros) {
    const std::int64_t user = NewUser();
    // With one appointment a working query would give a total of 1, so the zeros below come from
    // the failure.
    field::AddAppointment(app(), user, field::AddAddress(app()));
    ASSERT_FALSE(app().db().Sql("ALTER TABLE poll_response RENAME COLUMN question3_lawn_signs TO lawn").err);
    field::Stdout out(app());
    const std::string stats = Statistics(app(), user);
    // The name is put back before the checks because the suite shares the table; the last check
    // then sees the real counters again.
    ASSERT_FALSE(app().db().Sql("ALTER TABLE poll_response RENAME COLUMN lawn TO question3_lawn_signs").err);
    EXPECT_EQ(stats, Counters(0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(out.Since(),
              "Failed to fetch statistics: column pr.question3_lawn_signs does not exist\nVolunteer viewing "
              "0 posts\n");
    EXPECT_EQ(Statistics(app(), user), Counters(0, 0, 1, 0, 1, 0, 0, 0));
}

// The week runs from its Monday to today in the server's local time. The server's clock is set with
// libfaketime; the time zone with TZ.
TEST(DashboardWeek, MondayToTodayInLocalTime) {
    // Without the library the server would run on the real clock and the fixed dates would mean
    // nothing, so the test fails at once.
    ASSERT_NE(std::string(DOORSTEP_FAKETIME), "") << "libfaketime is missing (Debian package faketime)";
    struct Case {
        std::string name, tz, now;
        std::vector<std::string> dates;
        std::string want;
    };
    // In the second case 21:00 in Edmonton, six hours behind UTC in June, is already 03:00 on
    // Monday the 9th in UTC. Locally it is Sunday, so the 2nd, 5th and 8th form the week; the 1st
    // is too early and the 9th too late. In the third, the 4th counts twice for today and Monday
    // the 2nd makes 3.
    const std::vector<Case> cases = {
        {"a Monday is a week of one day",
         "UTC",
         "2025-06-02 10:00:00",
         {"2025-06-02", "2025-06-01", "2025-06-03", "2025-05-26"},
         Counters(1, 1, 4, 0, 4, 0, 0, 0)},
        {"a Sunday takes the six days before; UTC's Monday is tomorrow here",
         "America/Edmonton",
         "2025-06-08 21:00:00",
         {"2025-06-08", "2025-06-02", "2025-06-05", "2025-06-01", "2025-06-09"},
         Counters(1, 3, 5, 0, 5, 0, 0, 0)},
        {"a later day of this week counts in the total only",
         "UTC",
         "2025-06-04 08:00:00",
         {"2025-06-02", "2025-06-04", "2025-06-04", "2025-06-05", "2025-06-01"},
         Counters(2, 3, 5, 0, 5, 0, 0, 0)},
    };
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testapp::AppOptions options;
        // The @ starts the clock at the given time and lets it run on, while the monotonic clock
        // stays real. Sanitizer options already set are kept, with the new one added after a
        // colon.
        options.env = {
            {"TZ", c.tz},
            {"FAKETIME", "@" + c.now},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"LD_PRELOAD", DOORSTEP_FAKETIME},
            // The sanitizer runtime wants to be loaded first; the preloaded clock comes before it.
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
        };
        field::Probe probe(options);
        ASSERT_EQ(probe.app().error(), "");
        const std::int64_t user = probe.app().AddUser("week@example.org", "pw", 3, "Wes");
        const std::int64_t other = probe.app().AddUser("other@example.org", "pw", 3, "Oz");
        for (const auto& date : c.dates) {
            const std::int64_t address = field::AddAddress(probe.app());
            field::AddAppointment(probe.app(), user, address, "'" + date + "'");
            // If the query ignored the user, these equal rows would double the appointment
            // counters: 1, 1, 4 would become 2, 2, 8.
            field::AddAppointment(probe.app(), other, address, "'" + date + "'");
        }
        EXPECT_EQ(Statistics(probe.app(), user), c.want);
    }
}

}  // namespace
