/*
 * Checks the hardening wrapper at two levels. The first two tests put a small wrapped mux behind a
 * loopback server and send it real requests, looking at the headers on the answers and at which
 * requests still reach the handler. The last two call the helper functions directly, with no
 * socket: one compares an Origin with a host, the other turns a tile template into a policy
 * source. The tests are table-driven, and SCOPED_TRACE names the failing row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"
#include "web/hardening.h"
#include "web/mux.h"
#include "web/replies.h"

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The root handler echoes the method, so a body of "reached POST" proves that the request got past
// the wrapper. The second route answers through web::Error, which puts an error reply under the
// same header checks. The mux is a local, so the returned handler must not depend on it staying
// alive.
web::Handler hardened_echo() {
    web::ServeMux mux;
    mux.handle("/", [](web::ResponseWriter& w, web::Request& r) { w.write("reached " + r.method); });
    mux.handle("/plain", [](web::ResponseWriter& w, web::Request&) { web::Error(w, "Nope", 400); });
    return web::Harden(mux, std::string(kPolicy));
}

// Nine requests, three targets by three methods, share one connection. "/x?y=1" has no route of
// its own and falls to "/". The POSTs carry neither Origin nor Sec-Fetch-Site, so they are
// answered and not refused.
TEST(Hardening, EveryAnswerCarriesTheHeaders) {
    TestServer server(hardened_echo());
    testhttp::Connection conn(server.port());
    for (const char* target : {"/", "/plain", "/x?y=1"}) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            auto res = conn.request(method, target);
            EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(res.header("Referrer-Policy"), "same-origin");
            EXPECT_EQ(res.header("Content-Security-Policy"), kPolicy);
        }
    }
}

// Only writes that a browser marks as coming from elsewhere are refused; requests without the headers (curl,
// older browsers) and reads pass.
TEST(Hardening, CrossOriginWritesAreRefused) {
    TestServer server(hardened_echo());
    // The port is picked at run time, so the rows for the server's own origin have to be built
    // from it.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string name;
        std::string method;
        testhttp::HeaderList headers;
        bool refused;
    };
    // "cross-site" refuses a write even when Origin names this host, while "same-site" leaves the
    // decision to Origin. An Origin passes only as http or https plus exactly this host and port,
    // in any letter case; a path, a missing scheme or "null" refuses it. GET, HEAD and OPTIONS
    // pass whatever the headers say.
    const std::vector<Case> cases = {
        {"cross-site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"cross-site, any case", "POST", {{"Sec-Fetch-Site", "Cross-Site"}}, true},
        {"cross-site with own origin",
         "POST",
         {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://" + host}},
         true},
        {"cross-site delete", "DELETE", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"cross-site put", "PUT", {{"Sec-Fetch-Site", "cross-site"}}, true},
        {"other origin", "POST", {{"Origin", "http://evil.example"}}, true},
        {"other port", "POST", {{"Origin", "http://127.0.0.1:1"}}, true},
        {"origin with a path", "POST", {{"Origin", "http://" + host + "/x"}}, true},
        {"origin without scheme", "POST", {{"Origin", host}}, true},
        {"null origin", "POST", {{"Origin", "null"}}, true},
        {"same-site but other host",
         "POST",
         {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://a.example"}},
         true},
        {"same-origin", "POST", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + host}}, false},
        {"same-site, own host",
         "POST",
         {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://" + host}},
         false},
        {"none (typed by the user)", "POST", {{"Sec-Fetch-Site", "none"}}, false},
        {"own origin, https behind a proxy", "POST", {{"Origin", "https://" + host}}, false},
        {"own origin, other case",
         "POST",
         {{"Origin", "HTTP://127.0.0.1:" + std::to_string(server.port())}},
         false},
        {"neither header", "POST", {}, false},
        {"cross-site read",
         "GET",
         {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}},
         false},
        {"cross-site head", "HEAD", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"cross-site options", "OPTIONS", {{"Origin", "http://evil.example"}}, false},
    };
    testhttp::Connection conn(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Host is sent explicitly so that it is the same string the own-origin rows were built
        // from.
        testhttp::HeaderList headers = {{"Host", host}};
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        auto res = conn.request(c.method, "/profile/update", headers);
        if (c.refused) {
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, "Cross-origin request refused\n");
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
            // A refusal carries the policy too, although the wrapped handler never ran.
            EXPECT_EQ(res.header("Content-Security-Policy"), kPolicy);
        } else {
            EXPECT_EQ(res.status, 200);
            // A HEAD answer has no body to show that the handler ran, so for that row the 200 is
            // the only sign.
            EXPECT_EQ(res.body, c.method == "HEAD" ? "" : "reached " + c.method);
        }
    }
}

TEST(Hardening, DefaultPortsNeedNotBeSpelled) {
    web::Request r;
    r.method = "POST";
    struct Case {
        std::string origin, host;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"http://example.org", "example.org:80", false},   {"http://example.org:80", "example.org", false},
        {"https://example.org", "example.org:443", false}, {"https://Example.ORG", "example.org", false},
        {"http://example.org", "example.org:443", true},   {"http://example.org", "", true},
        {"http://user@example.org", "example.org", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " against " + c.host);
        // The one request object serves every row, so its headers start empty each time.
        r.headers = web::Headers();
        r.headers.set("Origin", c.origin);
        r.host = c.host;
        EXPECT_EQ(web::cross_origin_write(r), c.refused);
    }
}

// The result keeps the scheme, host and explicit port in lower case and drops the path and query;
// a leading "{s}" label becomes "*". Unusable input gives an empty string: no scheme, a scheme
// other than http or https, another placeholder as host, or a user part. A semicolon is rejected
// as well, since in a policy it would end the directive and begin a new one.
TEST(Hardening, TileTemplatesGiveTheirOrigin) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://tile.example.org/{z}/{x}/{y}.png", "https://tile.example.org"},
        {"https://{s}.tile.example.org/{z}/{x}/{y}.png", "https://*.tile.example.org"},
        {"http://Tiles.Example.org:8081/{z}/{x}/{y}.png?key=1", "http://tiles.example.org:8081"},
        {"https://tile.example.org", "https://tile.example.org"},
        {"", ""},
        {"tile.example.org/{z}/{x}/{y}.png", ""},
        {"javascript:alert(1)//x", ""},
        {"ftp://tile.example.org/{z}", ""},
        {"https://{z}/{x}", ""},
        {"https://a.example.org;script-src *", ""},
        {"https://user@tile.example.org/", ""},
    };
    for (const auto& [tmpl, want] : cases) {
        SCOPED_TRACE(tmpl);
        EXPECT_EQ(web::template_source(tmpl), want);
    }
    // The tile source only widens img-src; the other directives are the same as in kPolicy.
    EXPECT_EQ(
        web::content_security_policy("https://tile.example.org"),
        "default-src 'self'; img-src 'self' https://tile.example.org; base-uri 'none'; form-action 'self'; "
        "frame-ancestors 'none'");
}

}  // namespace
