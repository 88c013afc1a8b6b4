// The session check in front of every guarded route, the two role gates behind it, and the logout.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts.h"
#include "app/routes.h"
#include "testweb/inprocess.h"

namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
// Max-Age=0 tells the browser to drop the cookie at once. The header is compared as a whole, so
// the order of the attributes counts too.
constexpr std::string_view kLogoutCookie = "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";

// A token for the user with the given members after "Role".
std::string UserToken(std::int64_t user, std::string_view key, const std::string& rest, std::int64_t role) {
    // The rest goes in unchanged right after the role, so it must be empty or begin with a comma:
    // user 42, role 1 and ,"nbf":7 give {"UserID":42,"Role":1,"nbf":7}. Because nothing checks it,
    // tests can also pass members with values of the wrong type.
    return accounts::SignedToken(kHeader, fmt::format(R"({{"UserID":{},"Role":{}{}}})", user, role, rest),
                                 key);
}

// A token that is good for another hour.
std::string ValidToken(std::int64_t user, std::string_view key, std::int64_t role) {
    // The exp member is essential: the table below expects a token without any times to be
    // refused.
    return UserToken(user, key, fmt::format(R"(,"exp":{})", accounts::NowSeconds() + 3600), role);
}

// One server and one user serve the whole suite through the static members, which gtest sets up
// once before its first test. A test must therefore leave the server running and the user in place
// for the next one.
class SessionCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        probe_ = new accounts::ProbeServer();
        ASSERT_EQ(app().error(), "");
        user_ = app().AddUser("gate@example.org", "pw", 1, "Gail");
        ASSERT_NE(user_, 0);
    }
    static void TearDownTestSuite() {
        delete probe_;
        probe_ = nullptr;
    }
    static testapp::AppServer& app() { return *probe_->app; }
    // Takes the secret from the options the server runs with, so that tokens signed here pass its
    // signature check.
    static std::string Key() { return app().options().jwt_secret; }

    // The role is the token's own and need not match the stored user, who was added with role 1.
    // The guards are expected to go by the token, so one user is enough to try every role.
    static std::string Valid(std::int64_t role) { return ValidToken(user_, Key(), role); }

    static accounts::ProbeServer* probe_;
    static std::int64_t user_;
};

accounts::ProbeServer* SessionCheck::probe_ = nullptr;
std::int64_t SessionCheck::user_ = 0;

// The route table's guards in this process, each with a stand-in behind it that shows the identity the
// session check handed on; the logout keeps its real handler.
class Gates : public ::testing::Test {
  protected:
    static constexpr std::int64_t user_ = 42;
    static constexpr std::string_view kKey = "in-process-gate-key";

    static void SetUpTestSuite() {
        app::Context context;
        context.sessionKey = kKey;
        mux_ = new web::ServeMux();
        // Goes through the program's own route table, so each path keeps its real guard and only
        // the handler behind it is swapped. Apart from the session key, the context stays at its
        // defaults.
        for (auto& route : app::Routes()) {
            const web::Handler behind = route.pattern == "/logout" ? route.handler : Reached;
            mux_->handle(route.pattern, app::Guarded(route.guard, behind, context));
        }
    }
    static void TearDownTestSuite() {
        delete mux_;
        mux_ = nullptr;
    }
    static void Reached(web::ResponseWriter& w, web::Request& r) {
        // An identity that was not handed on prints as 0, which the check for user 42 would catch.
        w.write(fmt::format("reached {} {}", r.int_value("user_id").value_or(0),
                            r.int_value("user_role").value_or(0)));
    }
    static std::string Key() { return std::string(kKey); }
    // A token for the user with the given members after "Role".
    static std::string Token(const std::string& rest, std::int64_t role = 1) {
        return UserToken(user_, Key(), rest, role);
    }
    static std::string Valid(std::int64_t role) { return ValidToken(user_, Key(), role); }

    static web::ServeMux* mux_;
};

web::ServeMux* Gates::mux_ = nullptr;

TEST_F(Gates, TokensAndGatesDecideEveryGuardedRoute) {
    // Taken once for the whole table, while the clock runs on. An exp equal to now must already
    // count as passed and an nbf equal to now as reached. The minute in "exp a minute ahead"
    // leaves the loop time to get to that case.
    const std::int64_t now = accounts::NowSeconds();
    const std::string good = Valid(1);
    // Holds the same members as the good token, but as plain text, so that it can be signed under
    // other headers and keys. A refusal then comes from the header or the signature, not from the
    // payload.
    const std::string payload = fmt::format(R"({{"UserID":{},"Role":1,"exp":{}}})", user_, now + 3600);
    const std::string encoded_payload = accounts::B64UrlEncode(payload);
    const std::string good_header = accounts::B64UrlEncode(kHeader);
    // The same payload under the right signature shape, but the header names another algorithm.
    const std::string hs512 = accounts::SignedToken(R"({"alg":"HS512","typ":"JWT"})", payload, Key());
    const std::string none_header = accounts::B64UrlEncode(R"({"alg":"none","typ":"JWT"})");
    // The signature is 64 filler bytes, as many as an HMAC-SHA512 has, not a computed one.
    const std::string hs512_real = accounts::B64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                                   encoded_payload + "." + accounts::B64UrlEncode(std::string(64, 'x'));

    struct Case {
        std::string name;
        std::string path;
        testhttp::HeaderList headers;
        std::string location;  // empty: the request reaches the handler
        // When false, the answer must have no Set-Cookie header at all, so a refused request, even
        // to /logout, may not clear the cookie.
        bool logout_cookie = false;
    };
    const auto cookie = accounts::SessionCookie;
    // A redirect to /login means the session check refused the request; "/" means the role gate
    // did, or that the logout is done. A token without a role thus passes the first and fails the
    // second. The first cookie named session decides, even if a later one is good, and it may
    // stand in a second Cookie header. "signature cut short" leaves 43 - 2 = 41 characters, one
    // more than ten full groups of four, a length that base64 cannot have.
    const std::vector<Case> cases = {
        {"no cookie", "/profile", {}, "/login"},
        {"other cookies only", "/profile", {{"Cookie", "theme=dark; sessionid=" + good}}, "/login"},
        {"empty value", "/profile", cookie(""), "/login"},
        {"valid", "/profile", cookie(good), ""},
        {"signed with another key", "/profile",
         cookie(accounts::SignedToken(kHeader, payload, "another-secret")), "/login"},
        {"signature of another payload", "/profile",
         cookie(good_header + "." + accounts::B64UrlEncode(R"({"UserID":1,"Role":1})") + "." +
                good.substr(good.rfind('.') + 1)),
         "/login"},
        {"HS512 in the header, HS256 signature", "/profile", cookie(hs512), "/login"},
        {"HS512 in the header, 64-byte signature", "/profile", cookie(hs512_real), "/login"},
        {"none without signature", "/profile", cookie(none_header + "." + encoded_payload + "."), "/login"},
        {"none with an HS256 signature", "/profile",
         cookie(accounts::SignedToken(R"({"alg":"none","typ":"JWT"})", payload, Key())), "/login"},
        {"exp is now", "/profile", cookie(Token(fmt::format(R"(,"exp":{})", now))), "/login"},
        {"exp has passed", "/profile", cookie(Token(fmt::format(R"(,"exp":{})", now - 3600))), "/login"},
        {"exp a minute ahead", "/profile", cookie(Token(fmt::format(R"(,"exp":{})", now + 60))), ""},
        {"nbf in the future", "/profile", cookie(Token(fmt::format(R"(,"nbf":{})", now + 3600))), "/login"},
        {"nbf is now", "/profile", cookie(Token(fmt::format(R"(,"nbf":{},"exp":{})", now, now + 3600))), ""},
        {"no times at all", "/profile", cookie(Token("")), "/login"},
        {"iss, sub, aud and jti play no part", "/profile",
         cookie(Token(
             fmt::format(R"(,"iss":"x","sub":"y","aud":["z"],"jti":"j","iat":1,"exp":{})", now + 3600))),
         ""},
        {"UserID as text", "/profile",
         cookie(accounts::SignedToken(kHeader, R"({"UserID":"5","Role":1})", Key())), "/login"},
        {"Role as text", "/profile",
         cookie(accounts::SignedToken(kHeader, fmt::format(R"({{"UserID":{},"Role":"1"}})", user_), Key())),
         "/login"},
        {"exp as text", "/profile", cookie(Token(R"(,"exp":"tomorrow")")), "/login"},
        {"header without typ", "/profile",
         cookie(accounts::SignedToken(R"({"alg":"HS256"})", payload, Key())), ""},
        {"header with more members", "/profile",
         cookie(accounts::SignedToken(R"({"typ":"JWT","kid":"k1","alg":"HS256"})", payload, Key())), ""},
        {"alg in lower case", "/profile",
         cookie(accounts::SignedToken(R"({"alg":"hs256","typ":"JWT"})", payload, Key())), "/login"},
        {"header not JSON", "/profile", cookie(accounts::SignedToken("HS256", payload, Key())), "/login"},
        {"UserID as a fraction", "/profile",
         cookie(accounts::SignedToken(kHeader, R"({"UserID":1.0,"Role":1})", Key())), "/login"},
        {"exp with a fraction ahead", "/profile", cookie(Token(fmt::format(R"(,"exp":{}.5)", now + 60))), ""},
        {"exp null", "/profile", cookie(Token(R"(,"exp":null)")), "/login"},
        {"no Role at the admin gate", "/dashboard",
         cookie(accounts::SignedToken(kHeader, fmt::format(R"({{"UserID":{},"exp":{}}})", user_, now + 3600),
                                      Key())),
         "/"},
        {"payload not JSON", "/profile", cookie(accounts::SignedToken(kHeader, "not json", Key())), "/login"},
        {"payload a JSON list", "/profile", cookie(accounts::SignedToken(kHeader, "[1,2]", Key())), "/login"},
        {"one segment", "/profile", cookie("abc"), "/login"},
        {"two segments", "/profile", cookie(good.substr(0, good.rfind('.'))), "/login"},
        {"four segments", "/profile", cookie(good + ".x"), "/login"},
        {"padded signature", "/profile", cookie(good + "="), "/login"},
        {"standard base64 alphabet", "/profile", cookie(good_header + "." + encoded_payload + ".a+b/"),
         "/login"},
        {"signature cut short", "/profile", cookie(good.substr(0, good.size() - 2)), "/login"},
        {"first session cookie is bad", "/profile", {{"Cookie", "session=abc; session=" + good}}, "/login"},
        {"first session cookie is good", "/profile", {{"Cookie", "session=" + good + "; session=abc"}}, ""},
        {"session cookie in a second header",
         "/profile",
         {{"Cookie", "theme=dark"}, {"Cookie", "session=" + good}},
         ""},
        {"role 5 has no gate on the profile", "/profile", cookie(Valid(5)), ""},
        {"role 5 at the admin gate", "/dashboard", cookie(Valid(5)), "/"},
        {"role 5 at the volunteer gate", "/poll", cookie(Valid(5)), "/"},
        {"admin at the admin gate", "/dashboard", cookie(Valid(1)), ""},
        {"team lead at the admin gate", "/dashboard", cookie(Valid(2)), "/"},
        {"volunteer at the admin gate", "/dashboard", cookie(Valid(3)), "/"},
        {"bad token at the admin gate", "/dashboard", cookie(good + "x"), "/login"},
        {"team lead at the volunteer gate", "/poll", cookie(Valid(2)), ""},
        {"volunteer at the volunteer gate", "/poll", cookie(Valid(3)), ""},
        {"admin at the volunteer gate", "/poll", cookie(Valid(1)), "/"},
        {"role 0 at the volunteer gate", "/poll", cookie(Valid(0)), "/"},
        {"logout with a session", "/logout", cookie(Valid(3)), "/", true},
        {"logout with a bad token", "/logout", cookie(good + "x"), "/login"},
        {"logout without a cookie", "/logout", {}, "/login"},
    };
    // The guards run in this process, so their output can be caught here. The capture lasts until
    // GetCapturedStderr, which is why the loop uses only EXPECT checks: an ASSERT would leave the
    // test with stderr still redirected.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guards must answer alike for both methods, so each case is sent twice with the same
        // expectation.
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(method);
            auto r = testweb::Serve(*mux_, method, c.path, c.headers);
            if (c.location.empty()) {
                EXPECT_EQ(r.status, 200) << r.header("Location");
                // "reached 42 " is 11 characters long: seven letters, a space, two digits and a
                // space. A user id with more or fewer digits would need another length here. The
                // role after it is not compared.
                EXPECT_EQ(r.body.substr(0, 11), fmt::format("reached {} ", user_));
            } else {
                EXPECT_EQ(r.status, 303);
                EXPECT_EQ(r.header("Location"), c.location);
            }
            if (c.logout_cookie) {
                EXPECT_EQ(r.header_values("Set-Cookie"),
                          std::vector<std::string>{std::string(kLogoutCookie)});
            } else {
                EXPECT_FALSE(r.has_header("Set-Cookie")) << r.header("Set-Cookie");
            }
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the checks and gates log nothing";
}

// Every guarded route behind its own guard: the wiring of the route table, seen from outside.
TEST_F(SessionCheck, EveryGuardedRouteHasItsGuard) {
    enum class Guard { Session, Admin, Volunteer };
    // Written out by hand and not read from the route table, so a route wired to the wrong guard
    // in that table fails here.
    const std::vector<std::pair<std::string, Guard>> routes = {
        {"/profile", Guard::Session},
        {"/profile/update", Guard::Session},
        {"/dashboard", Guard::Admin},
        {"/volunteers", Guard::Admin},
        {"/volunteer/edit", Guard::Admin},
        {"/team_builder", Guard::Admin},
        {"/team_builder/remove_volunteer", Guard::Admin},
        {"/addresses", Guard::Admin},
        {"/assign_address", Guard::Admin},
        {"/remove_assigned_address", Guard::Admin},
        {"/posts", Guard::Admin},
        {"/volunteer/dashboard", Guard::Volunteer},
        {"/volunteer/Addresses", Guard::Volunteer},
        {"/schedual", Guard::Volunteer},
        {"/poll", Guard::Volunteer},
    };
    for (const auto& [path, guard] : routes) {
        SCOPED_TRACE(path);
        auto anonymous = app().Get(path);
        EXPECT_EQ(anonymous.status, 303);
        EXPECT_EQ(anonymous.header("Location"), "/login");
        // Role 5 belongs to neither gate, so it should pass only where a session alone is enough.
        for (std::int64_t role : {1, 2, 3, 5}) {
            SCOPED_TRACE(role);
            // For role 2, for example, /profile and /poll admit the request and /dashboard refuses
            // it.
            const bool admitted = guard == Guard::Session || (guard == Guard::Admin && role == 1) ||
                                  (guard == Guard::Volunteer && (role == 2 || role == 3));
            auto r = app().Get(path, accounts::SessionCookie(Valid(role)));
            // A status of 0 would count as "not refused" below and let an admitted case pass
            // without any answer.
            ASSERT_NE(r.status, 0) << r.error;
            // Only redirects to these two places count as a refusal. A bare GET may make a handler
            // answer with an error or redirect elsewhere, and that still shows that the guard let
            // it through.
            const bool refused =
                r.status == 303 && (r.header("Location") == "/" || r.header("Location") == "/login");
            EXPECT_EQ(refused, !admitted) << r.status << " " << r.header("Location");
        }
    }
    // Only the redirect target matters here, so the unknown path may answer with whatever status
    // it likes.
    for (const std::string path : {"/", "/login", "/register", "/nowhere"}) {
        SCOPED_TRACE(path);
        EXPECT_NE(app().Get(path).header("Location"), "/login") << "a public route asked for a session";
    }
}

TEST_F(SessionCheck, OddCookiesNeverUpsetTheServer) {
    // Each entry is a whole Cookie header, so some hold several session pairs and others none,
    // such as ";;;;". "%00%0d%0a" is sent as those nine characters, not as control bytes.
    const std::vector<std::string> values = {
        "session=\"",
        "session=\"\"",
        "session=\"abc",
        "session=a\"b",
        "session=a\\b",
        "session=a b c",
        "session=a,b",
        "session=a\tb",
        "session=\x7f\x80\xff\xfe",
        "session=\xc3\xa9.\xc3\xa9.\xc3\xa9",
        "session=%00%0d%0a",
        "session=" + std::string(16384, 'A'),
        "session=" + std::string(2000, '.'),
        "session=...",
        "session==",
        "session",
        "=session",
        ";;;;",
        "; session=; ;",
        "session=;session=;session=x",
        std::string(200, ';') + "session=a",
    };
    for (const auto& value : values) {
        // PrintToString escapes the unprintable bytes, which keeps the trace readable.
        SCOPED_TRACE(testing::PrintToString(value));
        auto r = app().Get("/profile", {{"Cookie", value}});
        // A header may be rejected outright with 400 or taken as a missing session, but none of
        // these values may open the profile.
        EXPECT_TRUE(r.status == 303 || r.status == 400) << r.status << " " << r.error;
        if (r.status == 303) {
            EXPECT_EQ(r.header("Location"), "/login");
        }
    }
    ASSERT_TRUE(app().process().Running());
    // A good cookie must still work afterwards, which shows that the server not only runs but
    // still answers properly after the odd ones.
    auto after = app().Get("/profile", accounts::SessionCookie(Valid(1)));
    EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace
