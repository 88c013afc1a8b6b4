// Which roles each guarded route admits, with the real handler behind the gate: a visitor is sent to the
// sign-in page, a signed-in user of the wrong role to "/".

#include <gtest/gtest.h>

#include <vector>

#include "app/routes.h"
#include "site.h"

namespace {

using app::Guard;

class RouteGates : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site_ = new inprocess::Site();
        ASSERT_EQ(site_->error(), "");
        admin_ = site_->AddPerson("Ada", 1);
        lead_ = site_->AddPerson("Lee", 2);
        volunteer_ = site_->AddPerson("Val", 3);
        site_->Link(admin_, lead_);
        site_->Link(admin_, volunteer_);
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    static inprocess::Site* site_;
    static std::int64_t admin_, lead_, volunteer_;
};

inprocess::Site* RouteGates::site_ = nullptr;
std::int64_t RouteGates::admin_ = 0, RouteGates::lead_ = 0, RouteGates::volunteer_ = 0;

// Whether the answer is one of a gate's: the redirect to the sign-in page or to "/".
std::string GateAnswer(const testhttp::Response& r) {
    if (r.status == 303 && (r.header("Location") == "/login" || r.header("Location") == "/")) {
        return r.header("Location");
    }
    return "";
}

TEST_F(RouteGates, EachRoleIsAdmittedOrSentAway) {
    struct Caller {
        std::string name;
        std::int64_t user, role;
    };
    const std::vector<Caller> callers = {
        {"visitor", 0, 0}, {"admin", admin_, 1}, {"team lead", lead_, 2}, {"volunteer", volunteer_, 3}};
    // Every guarded route of the table (session_test checks each one's guard against a list of its own); the
    // sign-out answers with a redirect of its own and has its test below.
    for (const app::Route& route : app::Routes()) {
        if (route.guard == Guard::None || route.pattern == "/logout") {
            continue;
        }
        const std::string& path = route.pattern;
        const Guard guard = route.guard;
        SCOPED_TRACE(path);
        for (const auto& caller : callers) {
            SCOPED_TRACE(caller.name);
            std::string expected;  // empty: admitted
            if (caller.role == 0) {
                expected = "/login";
            } else if ((guard == Guard::Admin && caller.role != 1) ||
                       (guard == Guard::Volunteer && caller.role == 1) ||
                       (guard == Guard::TeamLead && caller.role != 2)) {
                expected = "/";
            }
            // GET reads every page; POST with an empty form reaches the checks of those that take one.
            for (const char* method : {"GET", "POST"}) {
                SCOPED_TRACE(method);
                auto r = site_->Send(method, path, caller.user, caller.role);
                EXPECT_EQ(GateAnswer(r), expected) << r.status << " " << r.body;
                EXPECT_NE(r.status, 500) << r.body;
            }
        }
    }
}

// The sign-out is behind the session check only, and clears the cookie of whoever passes it.
TEST_F(RouteGates, LogoutClearsTheCookieOfEveryRole) {
    for (std::int64_t role : {1, 2, 3}) {
        SCOPED_TRACE(role);
        auto r = site_->Send("GET", "/logout", admin_, role);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.header("Location"), "/");
        EXPECT_EQ(r.header("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    }
    auto visitor = site_->Send("GET", "/logout");
    EXPECT_EQ(visitor.header("Location"), "/login");
    EXPECT_FALSE(visitor.has_header("Set-Cookie"));
}

}  // namespace
