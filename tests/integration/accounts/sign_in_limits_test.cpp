// Signing in past the limits on failed attempts: per account, per client, the client's address through a
// trusted proxy only, each limit off at 0, and the answers below the limits as they always were.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "right password 9";
const std::string kForm = "application/x-www-form-urlencoded";

// A server on the probe templates with the limits given and every other one off.
std::unique_ptr<accounts::ProbeServer> Server(std::map<std::string, std::string> env) {
    for (const char* key :
         {"LOGIN_ACCOUNT_FAILURES", "LOGIN_ACCOUNT_WINDOW", "LOGIN_CLIENT_FAILURES", "LOGIN_CLIENT_WINDOW"}) {
        env.emplace(key, "0");
    }
    testapp::AppOptions options;
    options.env = std::move(env);
    return std::make_unique<accounts::ProbeServer>(options);
}

testhttp::Response SignIn(testapp::AppServer& app, const std::string& email, const std::string& password,
                          const testhttp::HeaderList& headers = {}) {
    return app.Post("/login", {{"email", email}, {"password", password}}, headers);
}

// The sign-in page that refuses one more attempt, as the probe prints its data.
std::string RefusalPage(const std::string& wait) {
    return "map[ActiveSection:dashboard IsAuthenticated:false SignInRefusal:Too many sign-in attempts. Try "
           "again in " +
           wait + ". Title:Admin Dashboard]";
}

// A wrong password answered as always: back to the sign-in page with the error, no cookie.
void ExpectWrong(const testhttp::Response& r) {
    EXPECT_EQ(r.status, 303) << r.error << r.body;
    EXPECT_EQ(r.header("Location"), "/?error=InvalidCredentials");
    EXPECT_FALSE(r.has_header("Set-Cookie"));
}

void ExpectRefused(const testhttp::Response& r) {
    EXPECT_EQ(r.status, 429) << r.error << r.body;
    EXPECT_FALSE(r.has_header("Set-Cookie"));
    EXPECT_FALSE(r.has_header("Location"));
    const std::string retry = r.header("Retry-After");
    ASSERT_FALSE(retry.empty());
    EXPECT_GE(std::stoi(retry), 1);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Past its failures an account is refused, known or not, before any password is checked; another account is
// not; a sign-in before the limit forgets the failures.
TEST(SignInLimits, AnAccountPastItsFailuresIsRefused) {
    auto probe = Server({{"LOGIN_ACCOUNT_FAILURES", "3"}, {"LOGIN_ACCOUNT_WINDOW", "900"}});
    auto& app = *probe->app;
    ASSERT_EQ(app.error(), "");
    const std::int64_t admin = app.AddUser("admin@example.org", kPassword, 1);
    ASSERT_NE(app.AddUser("other@example.org", kPassword, 2), 0);

    ExpectWrong(SignIn(app, "admin@example.org", "guess"));
    ExpectWrong(SignIn(app, "admin@example.org", "guess"));
    EXPECT_EQ(SignIn(app, "admin@example.org", kPassword).header("Location"), "/dashboard");

    accounts::Log log(app);
    struct Case {
        std::string email;
        std::string failureLog;  // the line of a wrong guess
    };
    const std::vector<Case> cases = {
        {"admin@example.org", fmt::format("Password verification failed for user ID {}", admin)},
        {"nobody@example.org", "Login failed for email nobody@example.org: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        for (int i = 0; i < 3; ++i) {
            const std::size_t mark = log.Count();
            ExpectWrong(SignIn(app, c.email, "guess"));
            log.ExpectSince(mark, c.failureLog);
        }
        for (const char* password : {"guess", kPassword}) {
            const std::size_t mark = log.Count();
            auto refused = SignIn(app, c.email, password);
            ExpectRefused(refused);
            EXPECT_GT(std::stoi(refused.header("Retry-After")), 800);
            EXPECT_EQ(refused.body, RefusalPage("15 minutes"));
            // One line and no other: neither the password check nor the dummy comparison ran.
            log.ExpectSince(
                mark, fmt::format("Sign-in refused for email {} from 127.0.0.1: too many attempts", c.email));
        }
    }
    EXPECT_EQ(SignIn(app, "other@example.org", kPassword).header("Location"), "/volunteer/dashboard");
}

// Once the window has passed, the right password signs in.
TEST(SignInLimits, TheRightPasswordSignsInAfterTheWindow) {
    auto probe = Server({{"LOGIN_ACCOUNT_FAILURES", "3"}, {"LOGIN_ACCOUNT_WINDOW", "2"}});
    auto& app = *probe->app;
    ASSERT_EQ(app.error(), "");
    ASSERT_NE(app.AddUser("admin@example.org", kPassword, 1), 0);
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ExpectWrong(SignIn(app, "admin@example.org", "guess"));
    }
    auto early = SignIn(app, "admin@example.org", kPassword);
    if (std::chrono::steady_clock::now() - opened < 2s) {
        ExpectRefused(early);
        EXPECT_LE(std::stoi(early.header("Retry-After")), 2);
        EXPECT_EQ(early.body, RefusalPage(early.header("Retry-After") == "1" ? "1 second" : "2 seconds"));
    }
    ASSERT_TRUE(WaitFor([&] { return SignIn(app, "admin@example.org", kPassword).status == 303; }, 10s))
        << "the right password never got through after the window";
    EXPECT_EQ(SignIn(app, "admin@example.org", kPassword).header("Location"), "/dashboard");
}

// One client spraying guesses over many addresses is refused past its failures, whichever address comes next;
// sign-ins that succeed are not held against it.
TEST(SignInLimits, AClientPastItsFailuresIsRefusedForEveryAccount) {
    // A two-minute window, so the wait still reads in whole minutes however slowly the machine gets here.
    auto probe = Server({{"LOGIN_CLIENT_FAILURES", "4"}, {"LOGIN_CLIENT_WINDOW", "120"}});
    auto& app = *probe->app;
    ASSERT_EQ(app.error(), "");
    ASSERT_NE(app.AddUser("lead@example.org", kPassword, 2), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(SignIn(app, "lead@example.org", kPassword).header("Location"), "/volunteer/dashboard");
    }
    for (int i = 0; i < 4; ++i) {
        ExpectWrong(SignIn(app, fmt::format("spray{}@example.org", i), "guess"));
    }
    auto refused = SignIn(app, "spray9@example.org", "guess");
    ExpectRefused(refused);
    EXPECT_GT(std::stoi(refused.header("Retry-After")), 60);
    EXPECT_EQ(refused.body, RefusalPage("2 minutes"));
    ExpectRefused(SignIn(app, "lead@example.org", kPassword));
    // A form without both fields costs nothing and is answered as always.
    EXPECT_EQ(SignIn(app, "lead@example.org", "").header("Location"), "/?error=EmailAndPasswordRequired");
}

// The client is the address X-Forwarded-For names only when the peer is a trusted proxy: then each forwarded
// client has failures of its own and an entry written before the proxy's proves nothing; from any other peer
// the header changes nothing, neither to escape the limit nor to charge someone else's address.
TEST(SignInLimits, ForwardedAddressesCountOnlyFromATrustedProxy) {
    struct Step {
        std::string forwardedFor;  // "" sends no header
        bool refused;
    };
    struct Case {
        std::string name;
        std::string trustedProxy;
        std::vector<Step> steps;
        std::string refusedClient;  // as the refusal's log line names it
    };
    const std::vector<Case> cases = {
        {"trusted: each forwarded client has its own failures",
         "192.0.2.1, 127.0.0.1",
         {{"203.0.113.7", false},
          {"203.0.113.7", false},
          {"203.0.113.7", true},
          {"198.51.100.1, 203.0.113.7", true},
          {"203.0.113.8", false},
          {"", false},
          {"::ffff:203.0.113.7", true}},
         "203.0.113.7"},
        {"trusted, spelled as an IPv4-mapped IPv6 address",
         "::ffff:127.0.0.1",
         {{"203.0.113.9", false}, {"203.0.113.9", false}, {"203.0.113.9", true}, {"203.0.113.10", false}},
         "203.0.113.9"},
        {"untrusted peer: a new forwarded address each time does not escape",
         "192.0.2.1",
         {{"203.0.113.1", false}, {"203.0.113.2", false}, {"203.0.113.3", true}, {"", true}},
         "127.0.0.1"},
        {"no proxy set", "", {{"203.0.113.7", false}, {"", false}, {"203.0.113.7", true}}, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = Server({{"LOGIN_CLIENT_FAILURES", "2"},
                             {"LOGIN_CLIENT_WINDOW", "60"},
                             {"TRUSTED_PROXY", c.trustedProxy}});
        auto& app = *probe->app;
        ASSERT_EQ(app.error(), "");
        accounts::Log log(app);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(fmt::format("step {}: {}", i, step.forwardedFor));
            testhttp::HeaderList headers;
            if (!step.forwardedFor.empty()) {
                headers.emplace_back("X-Forwarded-For", step.forwardedFor);
            }
            const std::size_t mark = log.Count();
            auto r = SignIn(app, fmt::format("user{}@example.org", i), "guess", headers);
            if (step.refused) {
                ExpectRefused(r);
                log.ExpectSince(mark, fmt::format("Sign-in refused for email user{}@example.org from {}: too "
                                                  "many attempts",
                                                  i, c.refusedClient));
            } else {
                ExpectWrong(r);
            }
        }
    }
}

// 0 for the number or the window turns that limit off; unset, the limits are 10 failures an account in 15
// minutes (and 300 a client in a minute), so the answers below them are the ones a wrong password always got.
TEST(SignInLimits, ZeroTurnsALimitOffAndTheDefaultsHoldTen) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        bool defaults;
        int wrong;  // wrong guesses answered as always
        bool thenRefused;
    };
    const std::vector<Case> cases = {
        {"account failures 0",
         {{"LOGIN_ACCOUNT_FAILURES", "0"}, {"LOGIN_ACCOUNT_WINDOW", "900"}},
         false,
         14,
         false},
        {"account window 0",
         {{"LOGIN_ACCOUNT_FAILURES", "3"}, {"LOGIN_ACCOUNT_WINDOW", "0"}},
         false,
         14,
         false},
        {"client failures 0",
         {{"LOGIN_CLIENT_FAILURES", "0"}, {"LOGIN_CLIENT_WINDOW", "60"}},
         false,
         14,
         false},
        {"client window 0", {{"LOGIN_CLIENT_FAILURES", "3"}, {"LOGIN_CLIENT_WINDOW", "0"}}, false, 14, false},
        {"defaults", {}, true, 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<accounts::ProbeServer> probe;
        if (c.defaults) {
            probe = std::make_unique<accounts::ProbeServer>();
        } else {
            probe = Server(c.env);
        }
        auto& app = *probe->app;
        ASSERT_EQ(app.error(), "");
        ASSERT_NE(app.AddUser("vol@example.org", kPassword, 3), 0);
        for (int i = 0; i < c.wrong; ++i) {
            ExpectWrong(SignIn(app, "vol@example.org", "guess"));
        }
        if (c.thenRefused) {
            auto refused = SignIn(app, "vol@example.org", kPassword);
            ExpectRefused(refused);
            EXPECT_EQ(refused.body, RefusalPage("15 minutes"));
        } else {
            EXPECT_EQ(SignIn(app, "vol@example.org", kPassword).header("Location"), "/volunteer/dashboard");
        }
    }
}

// A malformed setting stops the server at start with a line that names it.
TEST(SignInLimits, AMalformedSettingStopsTheStart) {
    struct Case {
        std::string key, value, line;
    };
    const std::vector<Case> cases = {
        {"LOGIN_ACCOUNT_FAILURES", "ten",
         "LOGIN_ACCOUNT_FAILURES must be a whole number from 0 up, not \"ten\""},
        {"LOGIN_CLIENT_WINDOW", "-1", "LOGIN_CLIENT_WINDOW must be a whole number from 0 up, not \"-1\""},
        {"TRUSTED_PROXY", "127.0.0.1, proxy.local",
         "TRUSTED_PROXY: \"proxy.local\" is not a numeric IP address"},
        {"REGISTRATION_ROLES", "3,4",
         "REGISTRATION_ROLES: \"4\" is not a role (1 admin, 2 team lead, 3 volunteer)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        testapp::AppOptions options;
        options.env = {{c.key, c.value}};
        testapp::AppServer app(options);
        EXPECT_NE(app.error(), "");
        EXPECT_EQ(app.process().WaitForExit(10s), 1);
        const auto lines = testapp::LogLines(app.process().Stderr());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
    }
}

}  // namespace
