// The people pages through the project's own templates on a pool of one connection: no request may hold it
// while it waits for another or while it renders.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "people.h"

namespace {

bool Contains(const std::string& body, const std::string& text) {
    return body.find(text) != std::string::npos;
}

// Starts the app server directly instead of the probe, so the checks look at real HTML and not at
// printed page data.
TEST(SmallPool, PagesAnswerConcurrentlyOnOneConnection) {
    testapp::AppOptions options;
    options.env["DB_MAX_CONNS"] = "1";
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    const auto admin = people::AddPerson(app, "Ada", "Admin", 1);
    std::vector<std::int64_t> volunteers;
    for (int lead = 0; lead < 3; ++lead) {
        // The last name is markup on purpose: it must come back escaped on both pages.
        const auto id = people::AddPerson(app, fmt::format("Lead{}", lead), "<b>Bold</b>", 2);
        people::Link(app, admin, id);
        for (int member = 0; member < 2; ++member) {
            const auto v = people::AddPerson(app, fmt::format("Member{}x{}", lead, member), "Volunteer", 3);
            people::Link(app, admin, v);
            people::AddMembership(app, id, v);
        }
    }
    const auto free = people::AddPerson(app, "Free", "Volunteer", 3);
    people::Link(app, admin, free);

    constexpr int kRequests = 16;
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<testhttp::Response> answers(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            // Even requests load the team builder and odd ones the volunteers, so answers 0 and 1
            // can stand for the two pages further down.
            answers[i] = app.Get(i % 2 == 0 ? "/team_builder" : "/volunteers", app.Session(admin, 1));
        });
    }
    // All threads are joined before the first assertion; an ASSERT that returned with a thread
    // still joinable would end the process.
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        const auto& r = answers[i];
        ASSERT_EQ(r.status, 200) << r.error << r.body;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_FALSE(Contains(r.body, "<b>Bold</b>")) << "names are escaped";
        EXPECT_TRUE(Contains(r.body, "Lead2 &lt;b&gt;Bold&lt;/b&gt;"));
        EXPECT_TRUE(Contains(r.body, "Member1x1 Volunteer"));
        EXPECT_TRUE(Contains(r.body, "Free Volunteer"));
    }
    EXPECT_TRUE(Contains(answers[0].body, R"(action="/team_builder/remove_volunteer")"));
    EXPECT_TRUE(Contains(answers[1].body, fmt::format(R"(href="/volunteer/edit?id={}")", free)));

    // The other pages on the same pool: the dashboard and an edit form.
    auto dashboard = app.Get("/dashboard", app.Session(admin, 1));
    ASSERT_EQ(dashboard.status, 200) << dashboard.body;
    // No addresses were inserted in this test, so the share of houses left is 0.
    EXPECT_TRUE(Contains(dashboard.body, R"(data-left-percent="0")")) << dashboard.body;
    EXPECT_TRUE(Contains(dashboard.body, "js/dashboard.")) << "the chart module is linked";
    auto edit = app.Get(fmt::format("/volunteer/edit?id={}", free), app.Session(admin, 1));
    ASSERT_EQ(edit.status, 200) << edit.body;
    EXPECT_TRUE(Contains(edit.body, R"(name="role_id" value="2")"));
    // The text is not tied to role_id, so no field anywhere on the page may have the value 1.
    EXPECT_FALSE(Contains(edit.body, R"(value="1")")) << "no admin role to choose";
}

}  // namespace
