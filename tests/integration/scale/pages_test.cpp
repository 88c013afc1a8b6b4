// Pages that grow with a large campaign, through the real server: the roster a page at a time and by search,
// and the team builder's one shared list of free volunteers whatever the number of leads.

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

class LargeRoster : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(app_.error(), "");
        admin_ = app_.AddUser("admin@example.org", "pw-admin-1", 1);
        other_ = app_.AddUser("other@example.org", "pw-admin-2", 1);
        // 120 volunteers of the admin (every tenth a team lead, half of the rest in a team), named so that
        // searches tell them apart, and 10 of another admin.
        Sql(fmt::format(R"(
            INSERT INTO users (first_name, last_name, email, phone, password, role_id)
            SELECT CASE WHEN i = 7 THEN '100%' ELSE 'Vol' END, 'Number' || i, 'v' || i || '@example.org', '555',
                   'x', CASE WHEN i % 10 = 0 THEN 2 ELSE 3 END
            FROM generate_series(1, 130) AS i;
            INSERT INTO admin_volunteers (admin_id, volunteer_id)
            SELECT CASE WHEN email ~ '^v(12[1-9]|130)@' THEN {1} ELSE {0} END, user_id FROM users
            WHERE email LIKE 'v%';
            INSERT INTO team (volunteer_id, team_lead_id)
            SELECT v.user_id, (SELECT min(user_id) FROM users WHERE role_id = 2) FROM users v
            WHERE v.role_id = 3 AND v.email LIKE 'v%' AND v.user_id % 2 = 0;)",
                        admin_, other_));
    }

    void Sql(const std::string& sql) {
        auto done = app_.db().Sql(sql);
        ASSERT_FALSE(done.err) << *done.err;
    }

    testhttp::Response Get(const std::string& target) { return app_.Get(target, app_.Session(admin_, 1)); }

    testapp::AppServer app_;
    std::int64_t admin_ = 0;
    std::int64_t other_ = 0;
};

TEST_F(LargeRoster, PagesThroughTheAdminsPeopleAndFindsThemByName) {
    // The first page has 50 of the 120, a link to the next; following the links shows each of them once.
    std::vector<std::string> seen;
    std::string target = "/volunteers/roster";
    for (int page = 0; page < 5 && !target.empty(); ++page) {
        auto reply = Get(target);
        ASSERT_EQ(reply.status, 200) << reply.body;
        for (int i = 1; i <= 130; ++i) {
            if (reply.body.find(fmt::format("v{}@example.org", i)) != std::string::npos) {
                seen.push_back(std::to_string(i));
            }
        }
        const std::size_t next = reply.body.find("rel=\"next\" href=\"");
        target.clear();
        if (next != std::string::npos) {
            const std::size_t start = next + 17;
            target = reply.body.substr(start, reply.body.find('"', start) - start);
            const std::size_t amp = target.find("&amp;");
            target.replace(amp, 5, "&");
        }
        if (page == 0) {
            EXPECT_EQ(Count(reply.body, "/volunteer/edit?id="), 50U);
        }
    }
    EXPECT_EQ(seen.size(), 120U) << "every one of the admin's people once, none of the other admin's";

    const struct {
        std::string query;  // as the form sends it
        std::size_t matches;
    } searches[] = {
        {"number11", 11},         // Number11 and Number110-119, in any case
        {"V5%40EXAMPLE.ORG", 1},  // by e-mail address
        {"100%25", 1},            // LIKE's own characters match themselves
        {"Vol_Number1", 0},       // "_" is no wildcard
        {"Number125", 0},         // the other admin's
        {"", 50},                 // everyone, a page of them
    };
    for (const auto& search : searches) {
        auto reply = Get("/volunteers/roster?q=" + search.query);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(Count(reply.body, "/volunteer/edit?id="), search.matches) << search.query;
    }
}

TEST_F(LargeRoster, TheTeamBuilderListsTheFreeVolunteersOnce) {
    // 12 leads, 60 volunteers in no team: one list of 60, not one of them per lead.
    auto reply = Get("/team_builder");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Count(reply.body, "<datalist"), 1U);
    EXPECT_EQ(Count(reply.body, "<option"), 60U);
    EXPECT_EQ(Count(reply.body, "list=\"volunteer-options\""), 12U);
    EXPECT_EQ(Count(reply.body, "<select"), 0U);
}

}  // namespace
