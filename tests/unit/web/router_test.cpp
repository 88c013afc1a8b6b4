/*
 * Pins down how ServeMux picks a handler, when it redirects and which registrations it rejects.
 * The routing tests call the mux in process through testweb::Serve, while the redirect body test
 * goes over a socket to compare GET, HEAD and POST. Handlers made by named() answer with their own
 * name and the path they saw, so one body shows both which route won and what it was given.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"
#include "testweb/inprocess.h"
#include "web/mux.h"
#include "web/replies.h"

namespace {

web::Handler named(std::string name) {
    return
        [name = std::move(name)](web::ResponseWriter& w, web::Request& r) { w.write(name + " " + r.path); };
}

struct RouteCase {
    std::string target;
    int status;
    std::string body_or_location;  // the body for 200, the Location for 301
};

// The longest matching pattern wins, whatever the order of registration: "/static/deep/x.js" goes
// to "deep" although "/static/" was added first. A pattern ending in a slash covers everything
// below it, and one without matches only itself, so "/login/" falls to "/". Case counts too, as
// "/LOGIN" shows.
TEST(ServeMux, RoutesByThePathRules) {
    web::ServeMux mux;
    mux.handle("/static/", named("static"));
    mux.handle("/uploads/", named("uploads"));
    mux.handle("/static/deep/", named("deep"));
    mux.handle("/", named("root"));
    mux.handle("/login", named("login"));
    mux.handle("/volunteer/Addresses", named("appointments"));

    // Two things lead to a 301, and both keep the query. A subtree asked for without its slash
    // gets the slash added, and a path with dot segments or doubled slashes is sent to its cleaned
    // form. Cleaning sees the decoded path, so "/static/%2e%2e/login" becomes "/login", and it
    // keeps a final slash: "/a/b/../" becomes "/a/".
    const std::vector<RouteCase> cases = {
        {"/", 200, "root /"},
        {"/login", 200, "login /login"},
        {"/login?x=1", 200, "login /login"},
        {"/login/", 200, "root /login/"},
        {"/login/x", 200, "root /login/x"},
        {"/LOGIN", 200, "root /LOGIN"},
        {"/volunteer/Addresses", 200, "appointments /volunteer/Addresses"},
        {"/volunteer/addresses", 200, "root /volunteer/addresses"},
        {"/no/such/page", 200, "root /no/such/page"},
        {"/static/", 200, "static /static/"},
        {"/static/app.css", 200, "static /static/app.css"},
        {"/static/deep/x.js", 200, "deep /static/deep/x.js"},
        {"/static/deeper", 200, "static /static/deeper"},
        {"/staticx", 200, "root /staticx"},
        {"/static", 301, "/static/"},
        {"/uploads", 301, "/uploads/"},
        {"/static?v=2", 301, "/static/?v=2"},
        {"/static/deep", 301, "/static/deep/"},
        {"/a/../login", 301, "/login"},
        {"/a/./b", 301, "/a/b"},
        {"//login", 301, "/login"},
        {"/static//app.css?v=1", 301, "/static/app.css?v=1"},
        {"/x/..", 301, "/"},
        {"/a/b/../", 301, "/a/"},
        {"/static/%2e%2e/login", 301, "/login"},
        {"/a%20b/../c", 301, "/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = testweb::Serve(mux, "GET", c.target);
        // A fatal assertion leaves the whole test, so the rows after a transport error are not
        // tried.
        ASSERT_EQ(res.error, "");
        EXPECT_EQ(res.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(res.body, c.body_or_location);
        } else {
            EXPECT_EQ(res.header("Location"), c.body_or_location);
        }
    }
}

// No "/" is registered here, so an unknown path has nothing to fall back on and gets the 404. The
// mux does not look at the method: even the made-up "FOO" reaches the handler.
TEST(ServeMux, UnmatchedPathIsNotFoundAndMethodDoesNotMatter) {
    web::ServeMux mux;
    mux.handle("/only", named("only"));
    auto miss = testweb::Serve(mux, "GET", "/other");
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(miss.body, "404 page not found\n");
    EXPECT_EQ(miss.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(miss.header("X-Content-Type-Options"), "nosniff");
    for (const char* method : {"POST", "DELETE", "FOO"}) {
        auto res = testweb::Serve(mux, method, "/only");
        EXPECT_EQ(res.status, 200) << method;
        EXPECT_EQ(res.body, "only /only") << method;
    }
}

// GET gets a short HTML link, HEAD the same content type without the body, and POST just the
// Location, with neither type nor body.
TEST(ServeMux, RedirectBodyOnlyForGet) {
    web::ServeMux mux;
    mux.handle("/static/", named("static"));
    TestServer server(mux);
    testhttp::Connection conn(server.port());
    auto get = conn.request("GET", "/static");
    EXPECT_EQ(get.status, 301);
    EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get.body, "<a href=\"/static/\">Moved Permanently</a>.\n\n");
    auto head = conn.request("HEAD", "/static");
    EXPECT_EQ(head.status, 301);
    EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(head.body, "");
    auto post = conn.request("POST", "/static", {}, "x=1");
    EXPECT_EQ(post.status, 301);
    EXPECT_EQ(post.header("Location"), "/static/");
    EXPECT_FALSE(post.has_header("Content-Type"));
    EXPECT_EQ(post.body, "");
}

// A broken route table stops the server at start rather than losing a route.
TEST(ServeMux, RefusesEmptyPatternEmptyHandlerAndDuplicates) {
    struct Case {
        std::string name, pattern;
        web::Handler handler;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty pattern", "", named("x"), "http: invalid pattern"},
        {"empty handler", "/new", nullptr, "http: nil handler for /new"},
        {"same path twice", "/login", named("again"), "http: multiple registrations for /login"},
        {"same subtree twice", "/static/", named("again"), "http: multiple registrations for /static/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mux for each row keeps one registration from causing the next row's error. The two
        // routes added first are what the duplicate rows collide with.
        web::ServeMux mux;
        mux.handle("/login", named("login"));
        mux.handle("/static/", named("static"));
        try {
            mux.handle(c.pattern, c.handler);
            // Reached only if handle() returned normally. An exception of another type is not
            // caught here, and GoogleTest reports it as a failure.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

}  // namespace
