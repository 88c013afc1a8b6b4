// The real server's answers to requests a browser or an attacker may send: framing and Host faults, the
// browser-hardening headers, and state-changing requests from other sites.

#include <gtest/gtest.h>

#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

// Sends requests to one real server shared by the suite and checks the status line, headers and
// body that come back. The framing test writes raw bytes, since it needs malformed heads, while
// the others go through the app's request helpers. The profile test also reads the database after
// each request, so a refusal has to show in the stored row as well as in the answer. SetUp stops a
// test at once if the server reported a start error.
class Hardening : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testapp::AppOptions options;
        options.dotenv["MAP_TILE_URL"] = "https://{s}.tile.example.org/{z}/{x}/{y}.png";
        app_ = new testapp::AppServer(options);
    }
    static void TearDownTestSuite() { delete app_; }
    void SetUp() override { ASSERT_EQ(app_->error(), ""); }

    static testapp::AppServer* app_;
};
testapp::AppServer* Hardening::app_ = nullptr;

TEST_F(Hardening, AmbiguousFramingAndHostAreRefused) {
    // A well-formed request sent right behind each bad head. With Content-Length: 0, a server that
    // ignored the odd Transfer-Encoding would take these bytes as the next request and answer 200.
    const std::string after = "GET /static/css/tailwind.css HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"xchunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n"},
        {"chunked, identity",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 0\r\n\r\n"},
        {"no host", "GET / HTTP/1.1\r\n\r\n"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
    };
    for (const auto& [name, head] : cases) {
        SCOPED_TRACE(name);
        const std::string raw = testhttp::raw_exchange(app_->port(), head + after);
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 400 Bad Request");
        // Searches the whole exchange, not just the first answer: a 400 followed by a 200 would
        // mean the connection went on to serve the trailing request.
        EXPECT_EQ(raw.find("HTTP/1.1 200"), std::string::npos) << raw;
    }
}

TEST_F(Hardening, AnswersCarryTheBrowserPolicy) {
    // The image host comes from MAP_TILE_URL set above: {s} turns into the wildcard * and the path
    // is dropped. The comparison is exact, so directive order and spacing count.
    const std::string policy =
        "default-src 'self'; img-src 'self' https://*.tile.example.org; base-uri 'none'; form-action 'self'; "
        "frame-ancestors 'none'";
    for (const char* target : {"/", "/login", "/static/css/tailwind.css", "/static/missing", "/profile"}) {
        SCOPED_TRACE(target);
        auto res = app_->Get(target);
        EXPECT_NE(res.status, 0) << res.error;
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res.header("Referrer-Policy"), "same-origin");
        EXPECT_EQ(res.header("Content-Security-Policy"), policy);
    }
}

// A signed-in visitor's profile is changed only by requests from the site itself (or without browser marks).
TEST_F(Hardening, ProfileChangesFromOtherSitesAreRefused) {
    const std::int64_t id = app_->AddUser("origin@example.org", "pw-origin-1", 2, "Before");
    ASSERT_NE(id, 0);
    const std::string host = "127.0.0.1:" + std::to_string(app_->port());
    // Must match the Host header sent below, port included, for the same-origin case to be
    // accepted.
    const std::string own = "http://" + host;
    struct Case {
        std::string name;
        testhttp::HeaderList headers;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"cross-site", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, true},
        {"cross-site, no origin", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"other origin", {{"Origin", "http://evil.example"}}, true},
        {"null origin", {{"Origin", "null"}}, true},
        {"same-origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, false},
        {"none", {{"Sec-Fetch-Site", "none"}}, false},
        {"neither header", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhttp::HeaderList headers = app_->Session(id, 2);
        headers.emplace_back("Host", host);
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        // The case name doubles as the new first name. Names are distinct, so finding it in the
        // row proves that this very request wrote it, and its absence proves that a refused one
        // did not.
        auto res = app_->Post("/profile/update", {{"first_name", c.name}, {"last_name", "L"}, {"phone", "1"}},
                              headers);
        const std::string stored =
            app_->db().Scalar("SELECT first_name FROM users WHERE user_id = " + std::to_string(id));
        if (c.refused) {
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, "Cross-origin request refused\n");
            EXPECT_NE(stored, c.name);
        } else {
            EXPECT_EQ(res.status, 303);
            EXPECT_EQ(res.header("Location"), "/profile?success=1");
            EXPECT_EQ(stored, c.name);
        }
    }
}

}  // namespace
