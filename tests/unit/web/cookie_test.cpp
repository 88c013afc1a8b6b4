/*
 * Checks the cookie and date text a web server sends and accepts. Cookies are built field by field
 * and compared as whole Set-Cookie strings, then sent through a running TestServer to see them
 * arrive as separate headers. In the other direction, raw Cookie headers go to a handler that
 * echoes what r.cookie finds. The last test turns seconds into date text and back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_server.h"
#include "testhttp/client.h"
#include "web/cookie.h"
#include "web/replies.h"

namespace {

TEST(SetCookie, SessionAndLogoutStrings) {
    web::Cookie session;
    session.name = "session";
    session.value = "TOKEN.abc-_";
    session.path = "/";
    // The extra 700 ms must vanish: Expires holds whole seconds, so 15:04:05.7 prints as 15:04:05.
    session.expires = std::chrono::system_clock::time_point(std::chrono::seconds(1136214245)) +
                      std::chrono::milliseconds(700);
    session.http_only = true;
    session.same_site = web::SameSite::Strict;
    EXPECT_EQ(
        web::cookie_string(session),
        "session=TOKEN.abc-_; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; HttpOnly; SameSite=Strict");

    web::Cookie logout;
    logout.name = "session";
    logout.path = "/";
    // Zero is a real value, printed as Max-Age=0; the session cookie above leaves max_age unset
    // and prints no Max-Age at all.
    logout.max_age = 0;
    logout.http_only = true;
    logout.same_site = web::SameSite::Strict;
    EXPECT_EQ(web::cookie_string(logout), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

    web::Cookie full;
    full.name = "n";
    // The space makes the value come out in quotes. Below, the semicolon is dropped from the path,
    // giving /px, and the leading dot from the domain.
    full.value = "a b";
    full.path = "/p;x";
    full.domain = ".example.org";
    full.max_age = 60;
    full.secure = true;
    full.same_site = web::SameSite::Lax;
    EXPECT_EQ(web::cookie_string(full),
              "n=\"a b\"; Path=/px; Domain=example.org; Max-Age=60; Secure; SameSite=Lax");

    web::Cookie bad;
    // A space is not allowed in a name, and the result is an empty string, not a repaired cookie.
    bad.name = "bad name";
    EXPECT_EQ(web::cookie_string(bad), "");
}

TEST(SetCookie, SeveralCookiesAreSeparateHeaders) {
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        web::Cookie a;
        a.name = "a";
        a.value = "1";
        web::Cookie b;
        b.name = "b";
        b.value = "2";
        web::SetCookie(w, a);
        web::SetCookie(w, b);
        web::Redirect(w, r, "/next", 303);
    });
    auto res = testhttp::request(server.port(), "POST", "/login");
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.header("Location"), "/next");
    EXPECT_EQ(res.header_values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(Cookies, FirstValidCookieOfTheNameAcrossHeaders) {
    TestServer server([](web::ResponseWriter& w, web::Request& r) {
        auto c = r.cookie("session");
        // Brackets tell a cookie with an empty value, [], from no cookie at all.
        w.write(c ? "[" + *c + "]" : std::string("none"));
    });
    struct Case {
        std::vector<std::string> headers;
        std::string want;
    };
    // A rejected pair does not end the search: bad\value is passed over and the later session=good
    // wins. In "session =x" the space counts as part of the name, so nothing matches.
    const std::vector<Case> cases = {
        {{}, "none"},
        {{"session=abc"}, "[abc]"},
        {{"a=1; session=tok; session=second"}, "[tok]"},
        {{"other=1", "session=from-second-header"}, "[from-second-header]"},
        {{"session=\"quoted\""}, "[quoted]"},
        {{"session="}, "[]"},
        {{"session"}, "[]"},
        {{"  session=spaced ;x=1"}, "[spaced]"},
        {{"session =x"}, "none"},
        {{"session=bad\\value; session=good"}, "[good]"},
        {{"session=has\"quote"}, "none"},
        {{"se(ss)ion=1; session=ok"}, "[ok]"},
        {{";;;=;=x;session=after-junk"}, "[after-junk]"},
        {{"SESSION=upper"}, "none"},
        {{"session=\xff\xfe"}, "none"},
        {{"session=a,b c"}, "[a,b c]"},
    };
    testhttp::Connection conn(server.port());
    for (const auto& c : cases) {
        testhttp::HeaderList headers;
        for (const auto& h : c.headers) {
            headers.emplace_back("Cookie", h);
        }
        auto res = conn.request("GET", "/", headers);
        EXPECT_EQ(res.body, c.want) << (c.headers.empty() ? "" : c.headers.front());
    }
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
    EXPECT_EQ(web::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(web::http_date(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
    EXPECT_EQ(web::parse_http_date("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
    // The two-digit year 06 must be read as 2006 to give the same second.
    EXPECT_EQ(web::parse_http_date("Monday, 02-Jan-06 15:04:05 GMT"), 1136214245);
    EXPECT_EQ(web::parse_http_date("Mon Jan  2 15:04:05 2006"), 1136214245);
    EXPECT_EQ(web::parse_http_date("Mon, 02 Foo 2006 15:04:05 GMT"), std::nullopt);
    EXPECT_EQ(web::parse_http_date(""), std::nullopt);
}

}  // namespace
