// Signing in: the answers, the session cookie and token it issues, and what reaches the log.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts.h"

namespace {

using namespace std::chrono_literals;

// The blanks make the password need encoding in a form body. The log checks search for exactly
// this text, so it should not occur in ordinary output.
constexpr const char* kPassword = "correct horse 7";

// User ids of the rows the suite creates. Zero means not created, which the end of the suite's
// setup relies on.
struct Users {
    std::int64_t admin = 0, lead = 0, volunteer = 0, other_role = 0, null_password = 0, bad_hash = 0;
};

// One server and one database serve all tests of this fixture, so rows and log lines pile up from
// test to test. A test that adds a user needs an address of its own, and one that checks new log
// lines must take a mark first.
class Login : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        app_ = new testapp::AppServer();
        ASSERT_EQ(app().error(), "");
        users_.admin = app().AddUser("admin@example.org", kPassword, 1);
        users_.lead = app().AddUser("lead@example.org", kPassword, 2);
        users_.volunteer = app().AddUser("vol@example.org", kPassword, 3);
        users_.other_role = app().AddUser("four@example.org", kPassword, 4);
        // The schema keeps passwords NOT NULL; a database without that rule may still hold a NULL.
        users_.null_password = std::stoll(
            app().db().Scalar("ALTER TABLE users ALTER COLUMN password DROP NOT NULL; "
                              "INSERT INTO users (first_name, last_name, email, phone, password, role_id) "
                              "VALUES ('Nil', 'User', 'null@example.org', '', NULL, 1) RETURNING user_id"));
        // The password column gets text that bcrypt cannot parse, which is why the row is inserted
        // with SQL. std::stoll throws on text that is not a number, so an empty result ends the
        // setup instead of leaving an id of zero.
        users_.bad_hash = std::stoll(app().db().Scalar(
            "INSERT INTO users (first_name, last_name, email, phone, password, role_id) "
            "VALUES ('Bad', 'Hash', 'badhash@example.org', '', 'not-a-bcrypt-hash', 1) RETURNING user_id"));
        // The product is zero as soon as one of the four ids is zero, so a single check covers
        // them all.
        ASSERT_NE(users_.admin * users_.lead * users_.volunteer * users_.other_role, 0);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    static testapp::AppServer& app() { return *app_; }

    // Posts the two fields as a form without a session. The redirect is not followed: callers read
    // the 303, its Location and its cookie directly.
    static testhttp::Response SignIn(const std::string& email, const std::string& password) {
        return app().Post("/login", {{"email", email}, {"password", password}});
    }

    static testapp::AppServer* app_;
    static Users users_;
};

testapp::AppServer* Login::app_ = nullptr;
Users Login::users_;

// The rows cover the stages of a login: the method, the presence of both fields, the lookup of the
// address, the password, and finally the role that picks the target page. Every row expects a 303,
// so the stages are told apart by Location, log line and cookie.
TEST_F(Login, AnswersInTheOrderOfTheChecks) {
    const std::string form = "application/x-www-form-urlencoded";
    // The same bytes serve three rows: the "post" method, the text/plain type and the successful
    // admin login. Only the method or the content type differs between them, so nothing else can
    // explain the different answers.
    const std::string creds =
        testhttp::form_encode({{"email", "admin@example.org"}, {"password", kPassword}});
    const std::string boundary = "XyZ123";
    const std::string multipart = testhttp::multipart_body(
        boundary, {{"email", "lead@example.org", "", ""}, {"password", kPassword, "", ""}});
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        testhttp::HeaderList headers;
        std::string body;
        std::string location;
        // The one log line the request writes; a line ending in ": " is followed by the database's error.
        std::string log;
        bool cookie = false;
    };
    const auto id = [](std::int64_t v) { return std::to_string(v); };
    const std::vector<Case> cases = {
        {"GET", "GET", "/login", {}, "", "/", ""},
        {"GET with the credentials in the query",
         "GET",
         "/login?email=admin%40example.org&password=" + testhttp::form_encode({{"p", kPassword}}).substr(2),
         {},
         "",
         "/",
         ""},
        {"a lower-case post is not a POST", "post", "/login", {{"Content-Type", form}}, creds, "/", ""},
        {"empty fields",
         "POST",
         "/login",
         {{"Content-Type", form}},
         "email=&password=",
         "/?error=EmailAndPasswordRequired",
         ""},
        {"no fields", "POST", "/login", {{"Content-Type", form}}, "", "/?error=EmailAndPasswordRequired", ""},
        {"empty password",
         "POST",
         "/login",
         {{"Content-Type", form}},
         "email=admin%40example.org&password=",
         "/?error=EmailAndPasswordRequired",
         ""},
        {"empty e-mail",
         "POST",
         "/login",
         {{"Content-Type", form}},
         "password=x",
         "/?error=EmailAndPasswordRequired",
         ""},
        {"unknown e-mail",
         "POST",
         "/login",
         {{"Content-Type", form}},
         "email=nobody%40example.org&password=x",
         "/?error=InvalidCredentials",
         "Login failed for email nobody@example.org: "},
        {"form type with a charset",
         "POST",
         "/login",
         {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}},
         "email=who%40example.org&password=x",
         "/?error=InvalidCredentials",
         "Login failed for email who@example.org: "},
        {"form type in capitals",
         "POST",
         "/login",
         {{"Content-Type", "Application/X-WWW-Form-URLEncoded"}},
         "email=whom%40example.org&password=x",
         "/?error=InvalidCredentials",
         "Login failed for email whom@example.org: "},
        {"a body of another type is not read",
         "POST",
         "/login",
         {{"Content-Type", "text/plain"}},
         creds,
         "/?error=EmailAndPasswordRequired",
         ""},
        {"wrong password",
         "POST",
         "/login",
         {{"Content-Type", form}},
         "email=admin%40example.org&password=x",
         "/?error=InvalidCredentials",
         "Password verification failed for user ID " + id(users_.admin)},
        {"e-mail in other letter case",
         "POST",
         "/login",
         {{"Content-Type", form}},
         testhttp::form_encode({{"email", "Admin@Example.org"}, {"password", kPassword}}),
         "/?error=InvalidCredentials",
         "Login failed for email Admin@Example.org: "},
        {"e-mail with a trailing blank",
         "POST",
         "/login",
         {{"Content-Type", form}},
         testhttp::form_encode({{"email", "admin@example.org "}, {"password", kPassword}}),
         "/?error=InvalidCredentials",
         "Login failed for email admin@example.org : "},
        {"password with a trailing blank",
         "POST",
         "/login",
         {{"Content-Type", form}},
         testhttp::form_encode({{"email", "admin@example.org"}, {"password", std::string(kPassword) + " "}}),
         "/?error=InvalidCredentials",
         "Password verification failed for user ID " + id(users_.admin)},
        {"NULL password column",
         "POST",
         "/login",
         {{"Content-Type", form}},
         testhttp::form_encode({{"email", "null@example.org"}, {"password", kPassword}}),
         "/?error=InvalidCredentials",
         "Login failed for email null@example.org: "},
        {"stored text is no bcrypt hash",
         "POST",
         "/login",
         {{"Content-Type", form}},
         testhttp::form_encode({{"email", "badhash@example.org"}, {"password", "not-a-bcrypt-hash"}}),
         "/?error=InvalidCredentials",
         "Password verification failed for user ID " + id(users_.bad_hash)},
        {"admin",
         "POST",
         "/login",
         {{"Content-Type", form}},
         creds,
         "/dashboard",
         fmt::format("User {} (role 1) logged in successfully, redirecting to /dashboard", users_.admin),
         true},
        {"team lead, multipart form",
         "POST",
         "/login",
         {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
         multipart,
         "/volunteer/dashboard",
         fmt::format("User {} (role 2) logged in successfully, redirecting to /volunteer/dashboard",
                     users_.lead),
         true},
        {"volunteer, fields in the query of a POST",
         "POST",
         "/login?" + testhttp::form_encode({{"email", "vol@example.org"}, {"password", kPassword}}),
         {{"Content-Type", form}},
         "",
         "/volunteer/dashboard",
         fmt::format("User {} (role 3) logged in successfully, redirecting to /volunteer/dashboard",
                     users_.volunteer),
         true},
        {"broken multipart body, fields in the query",
         "POST",
         "/login?" + testhttp::form_encode({{"email", "vol@example.org"}, {"password", kPassword}}),
         {{"Content-Type", "multipart/form-data"}},
         "garbage",
         "/volunteer/dashboard",
         fmt::format("User {} (role 3) logged in successfully, redirecting to /volunteer/dashboard",
                     users_.volunteer),
         true},
        {"the body beats the query",
         "POST",
         "/login?email=nobody%40example.org",
         {{"Content-Type", form}},
         testhttp::form_encode({{"email", "four@example.org"}, {"password", kPassword}}),
         "/",
         fmt::format("User {} (role 4) logged in successfully, redirecting to /", users_.other_role),
         true},
    };
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, so lines from earlier rows and earlier tests are not counted.
        const std::size_t mark = log.Count();
        // The general request function is used because the rows vary method, query and content
        // type, down to a multipart type without a boundary.
        auto r = testhttp::request(app().port(), c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, 303) << r.error << r.body;
        EXPECT_EQ(r.header("Location"), c.location);
        const auto cookies = r.header_values("Set-Cookie");
        if (c.cookie) {
            // Guards cookies[0] below. As this is the test body itself, a failure here also skips
            // the remaining rows.
            ASSERT_EQ(cookies.size(), 1u);
            EXPECT_EQ(cookies[0].rfind("session=", 0), 0u) << cookies[0];
        } else {
            EXPECT_EQ(cookies, std::vector<std::string>{});
        }
        log.ExpectSince(mark, c.log);
    }
    // The whole output since the server started, including the lines of tests that ran before this
    // one.
    const std::string raw = log.Raw();
    EXPECT_EQ(raw.find(kPassword), std::string::npos) << "a password reached the log";
    EXPECT_EQ(raw.find("not-a-bcrypt-hash"), std::string::npos) << "a stored hash reached the log";
    // "$2a$" is how a bcrypt hash of that version begins. Going line by line lets a failure print
    // just the line concerned.
    for (const auto& line : testapp::LogLines(raw)) {
        EXPECT_EQ(line.find("$2a$"), std::string::npos) << line;
    }
}

TEST_F(Login, IssuesTheSessionCookieAndToken) {
    // The token's times are whole seconds, so readings before and after the login bracket iat
    // inclusively, even when all three fall in the same second.
    const std::int64_t before = accounts::NowSeconds();
    auto r = SignIn("admin@example.org", kPassword);
    const std::int64_t after = accounts::NowSeconds();
    ASSERT_EQ(r.status, 303);
    ASSERT_EQ(r.header_values("Set-Cookie").size(), 1u);
    const std::string cookie = r.header("Set-Cookie");

    // session=<token>; Path=/; Expires=<IMF-fixdate>; HttpOnly; SameSite=Strict
    const std::string prefix = "session=";
    const std::size_t end = cookie.find(';');
    ASSERT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
    ASSERT_NE(end, std::string::npos) << cookie;
    const std::string token = cookie.substr(prefix.size(), end - prefix.size());
    const std::size_t dot1 = token.find('.');
    // If there is no first dot, dot1 + 1 wraps to 0 and this search fails as well, so the check on
    // dot2 covers both dots. The check after it refuses a fourth segment.
    const std::size_t dot2 = token.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos) << token;
    ASSERT_EQ(token.find('.', dot2 + 1), std::string::npos) << token;
    const std::string header = token.substr(0, dot1);
    // For "aaa.bbbb.cc" the dots are at 3 and 8, and the claims are the 8 - 3 - 1 = 4 characters
    // from index 4.
    const std::string claims = token.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string signature = token.substr(dot2 + 1);

    EXPECT_EQ(accounts::B64UrlDecode(header), R"({"alg":"HS256","typ":"JWT"})");
    auto claims_json = accounts::B64UrlDecode(claims);
    ASSERT_TRUE(claims_json) << claims;
    // With exceptions switched off, text that is not JSON gives a discarded value, which the
    // is_object check catches. The ordered type keeps the members as they stand in the text; the
    // default one would sort them and hide a changed order.
    auto parsed = nlohmann::ordered_json::parse(*claims_json, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << *claims_json;
    std::vector<std::string> members;
    for (const auto& item : parsed.items()) {
        members.push_back(item.key());
    }
    EXPECT_EQ(members, (std::vector<std::string>{"UserID", "Role", "exp", "iat"}));
    // A missing claim reads as 0, which then fails the comparison with the clock readings.
    const std::int64_t iat = parsed.value("iat", std::int64_t{0});
    const std::int64_t exp = parsed.value("exp", std::int64_t{0});
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    // 43200 seconds are twelve hours, counted from the moment of issue.
    EXPECT_EQ(exp, iat + 43200);
    // Compares the claims as text, so blanks, extra members or numbers written in another form
    // would fail even though the parsed values agree. The doubled braces are fmt's way of writing
    // a single one.
    EXPECT_EQ(*claims_json,
              fmt::format(R"({{"UserID":{},"Role":1,"exp":{},"iat":{}}})", users_.admin, exp, iat));
    // The signature covers the two encoded segments with the dot between them, not the decoded
    // JSON.
    EXPECT_EQ(accounts::B64UrlDecode(signature),
              accounts::HmacSha256(app().options().jwt_secret, header + "." + claims));
    // Expires is worked out from the exp claim, so cookie and token must lapse in the same second.
    EXPECT_EQ(cookie, fmt::format("session={}; Path=/; Expires={}; HttpOnly; SameSite=Strict", token,
                                  accounts::ImfDate(exp)));

    // The cookie opens the guarded pages; a second login replaces it while the first token stays good.
    EXPECT_EQ(app().Get("/profile", accounts::SessionCookie(token)).status, 200);
    // Claims and signature depend only on user, role, key and second. Two logins within one second
    // would give the same cookie, and the comparison below would fail.
    std::this_thread::sleep_for(1s);
    auto again = SignIn("admin@example.org", kPassword);
    ASSERT_EQ(again.header_values("Set-Cookie").size(), 1u);
    EXPECT_NE(again.header("Set-Cookie"), cookie);
    // Asked again after the second login, since only then does it show that a new token does not
    // revoke the old one.
    EXPECT_EQ(app().Get("/profile", accounts::SessionCookie(token)).status, 200);

    const std::string raw = app().process().Stderr();
    // The signature stands for the whole token here: the other two segments can be rebuilt from
    // known values, but this one needs the key.
    EXPECT_EQ(raw.find(signature), std::string::npos) << "a token reached the log";
    EXPECT_EQ(raw.find(kPassword), std::string::npos) << "a password reached the log";
}

// Each address carries a line separator followed by the text of a genuine success line. The server
// has to log this as one failure line, with the separator no longer acting as one.
TEST_F(Login, AnEmailCannotForgeALogLine) {
    const std::string forged =
        fmt::format("User {} (role 1) logged in successfully, redirecting to /dashboard", users_.admin);
    accounts::Log log(app());
    const std::size_t start = log.Count();
    // The separators are LF, CR LF, CR and U+0085, the last as its UTF-8 bytes C2 85. The first
    // address also carries a timestamp after the break, as a real log line does, so that the line
    // left after removing the prefix would equal the forged text exactly.
    for (const std::string& injected :
         {"x@example.org\n2026/12/21 00:00:00 " + forged, "x@example.org\r\n" + forged,
          "x@example.org\r" + forged, "x@example.org\xc2\x85" + forged}) {
        SCOPED_TRACE(testing::PrintToString(injected));
        const std::size_t mark = log.Count();
        auto r = SignIn(injected, "whatever");
        EXPECT_EQ(r.header("Location"), "/?error=InvalidCredentials");
        const auto lines = log.Since(mark);
        // A separator that got through as a line break would give two lines here.
        ASSERT_EQ(lines.size(), 1u) << log.Raw();
        EXPECT_EQ(lines[0].rfind("Login failed for email x@example.org", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("logged in successfully"), std::string::npos) << "the text is kept, escaped";
    }
    EXPECT_EQ(log.Raw().find('\r'), std::string::npos);
    // Goes over the lines of all four attempts again, looking for one that consists of the forged
    // text and nothing else.
    for (const auto& line : log.Since(start)) {
        EXPECT_NE(line, forged);
    }
}

// Hashes written elsewhere: the version and cost come from the stored text.
TEST_F(Login, AcceptsBcryptHashesOfOtherVersionsAndCosts) {
    struct Case {
        std::string hash, password;
    };
    // The text between the first two dollars is the version and the number after it the cost, a
    // power of two: 04 means 16 rounds and 05 means 32. The rows cover the versions 2a, 2b and 2y.
    const std::vector<Case> cases = {
        {"$2a$04$abcdefghijklmnopqrstuuvaf1Q0RWGexICFN.MhjzypYsdDHfBUS", "outside one"},
        {"$2b$05$ABCDEFGHIJKLMNOPQRSTUuiO/H0hDABF8Kn4MjbEPXJVKIIHqT5YK", "outside two"},
        {"$2y$04$0123456789abcdefghijkuOWm2FwqZzdf1G9ooVE.BLxrAID61tUS", "outside three"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.hash);
        // The index gives each row an address of its own in the shared database.
        const std::string email = fmt::format("outside{}@example.org", i);
        const std::string id = app().db().Scalar(
            fmt::format("INSERT INTO users (first_name, last_name, email, phone, password, role_id) "
                        "VALUES ('Out', 'Side', '{}', '', '{}', 2) RETURNING user_id",
                        email, c.hash));
        ASSERT_NE(id, "");
        EXPECT_EQ(SignIn(email, c.password).header("Location"), "/volunteer/dashboard");
        // Shows that the hash is really compared: the same account with one more character in the
        // password is turned away.
        EXPECT_EQ(SignIn(email, c.password + "x").header("Location"), "/?error=InvalidCredentials");
    }
}

// An unknown address and a wrong password look alike: same answer and about the same bcrypt work.
// The server's own CPU time (bcrypt is CPU work), so a busy machine slows both sides alike and the wall clock
// of other processes plays no part.
std::chrono::milliseconds ServerCpuTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')': state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    // Splitting at blanks works only from here on, because the command name in front may contain
    // blanks itself.
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // The list starts at field 3, so field n is at index n - 3: utime at 11, stime at 12. Both
    // count clock ticks; at 100 ticks a second, 25 ticks give 250 ms. at() throws if the line was
    // too short.
    return std::chrono::milliseconds((std::stoll(f.at(11)) + std::stoll(f.at(12))) * 1000 / ticks);
}

TEST_F(Login, UnknownAddressAndWrongPasswordLookAlike) {
    const pid_t pid = app().process().pid();
    std::chrono::milliseconds unknown{}, wrong{};
    testhttp::Response unknown_answer, wrong_answer;
    // Ticks are coarse, so four rounds are added up. Both kinds of login alternate within a round,
    // which spreads any drift in the server's load over both sums.
    for (int round = 0; round < 4; ++round) {
        auto c0 = ServerCpuTime(pid);
        unknown_answer = SignIn("nobody@example.org", "guess");
        // This reading ends the first measurement and starts the second, so no CPU time falls
        // between them.
        auto c1 = ServerCpuTime(pid);
        wrong_answer = SignIn("vol@example.org", "guess");
        auto c2 = ServerCpuTime(pid);
        unknown += c1 - c0;
        wrong += c2 - c1;
    }
    // The answers of the last round are compared. Status, target and body have to agree, and
    // neither may set a cookie.
    EXPECT_EQ(unknown_answer.status, wrong_answer.status);
    EXPECT_EQ(unknown_answer.header("Location"), wrong_answer.header("Location"));
    EXPECT_EQ(unknown_answer.body, wrong_answer.body);
    EXPECT_FALSE(unknown_answer.has_header("Set-Cookie"));
    EXPECT_FALSE(wrong_answer.has_header("Set-Cookie"));
    // Four bcrypt comparisons of cost 10 take well over 100 ms of CPU; without the dummy comparison the
    // unknown address would cost next to nothing.
    EXPECT_GE(wrong.count(), 100) << "the wrong password should cost bcrypt work";
    // The unknown address must cost at least half as much as the wrong password: with 240 ms for
    // the wrong one, 120 ms is enough. The wide margin absorbs the coarse ticks.
    EXPECT_GE(unknown * 2, wrong) << "unknown " << unknown.count() << " ms, wrong password " << wrong.count()
                                  << " ms of server CPU";
}

// Text with a NUL byte cannot be sent to the database as it stands; it must never be cut at the NUL and match
// another address.
TEST_F(Login, ANulByteIsNotTheEndOfTheAddress) {
    accounts::Log log(app());
    const std::size_t mark = log.Count();
    // The NUL is written as %00 in a hand-made body. The part before it is the admin's address and
    // the password is the right one, so an address cut at the NUL would sign in.
    auto r = testhttp::request(
        app().port(), "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
        "email=admin%40example.org%00.evil&password=" + testhttp::form_encode({{"p", kPassword}}).substr(2));
    EXPECT_EQ(r.header("Location"), "/?error=InvalidCredentials");
    EXPECT_FALSE(r.has_header("Set-Cookie"));
    const auto lines = log.Since(mark);
    ASSERT_EQ(lines.size(), 1u) << log.Raw();
    // Only the beginning is compared, which leaves open how the log shows the NUL and what follows
    // it.
    EXPECT_EQ(lines[0].rfind("Login failed for email admin@example.org", 0), 0u) << lines[0];
}

// The signing key is read again at each login: without .env the process cannot go on.
TEST(LoginDotenv, MissingAtTokenIssueEndsTheProcess) {
    // This test has its own server because the process ends during it; the shared one would be
    // lost for the other tests.
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    ASSERT_NE(app.AddUser("late@example.org", kPassword, 1), 0);
    std::filesystem::remove(app.workdir() / ".env");
    // The failed login comes first: with the file already gone the server still answers, so the
    // file is not needed until a token is issued.
    auto failed = app.Post("/login", {{"email", "late@example.org"}, {"password", "wrong"}});
    EXPECT_EQ(failed.header("Location"), "/?error=InvalidCredentials") << "no token, no reload";
    // The answer is ignored, since the process may end before it sends one. Exit code and last log
    // line are checked instead.
    app.Post("/login", {{"email", "late@example.org"}, {"password", kPassword}});
    EXPECT_EQ(app.process().WaitForExit(10s), 1);
    const auto lines = testapp::LogLines(app.process().Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Error loading .env file: ", 0), 0u) << lines.back();
}

// The key is the bytes of JWT_SECRET as they stand, from the environment before .env.
TEST(LoginSecret, SignsWithTheConfiguredBytes) {
    struct Case {
        std::string name;
        std::string dotenv_secret;
        std::map<std::string, std::string> env;
        std::string key;
    };
    // In the first row the trailing blank and the two UTF-8 bytes belong to the key, so trimming,
    // or cutting at the hash, would change the signature. In the second row both sources are set
    // to different values, and the expected key tells which one was used.
    const std::vector<Case> cases = {
        {"blanks, hash, dollar, quote and UTF-8 in .env", "a b#c$d\"\xc3\xa9 ", {}, "a b#c$d\"\xc3\xa9 "},
        {"the environment wins", "from-dotenv", {{"JWT_SECRET", "from-env"}}, "from-env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is fixed when a server starts, so every row starts its own.
        testapp::AppOptions options;
        options.jwt_secret = c.dotenv_secret;
        options.env = c.env;
        testapp::AppServer app(options);
        ASSERT_EQ(app.error(), "");
        ASSERT_NE(app.AddUser("key@example.org", kPassword, 1), 0);
        const std::string token = accounts::CookieToken(
            app.Post("/login", {{"email", "key@example.org"}, {"password", kPassword}}));
        // Without a session cookie the token is "", which has no dot, so this check fails then
        // too. The request after it shows that the session check uses the same key as the login.
        EXPECT_TRUE(accounts::SignedWith(token, c.key)) << token;
        EXPECT_EQ(app.Get("/profile", accounts::SessionCookie(token)).status, 200);
    }
}

// .env only adds what is missing, so an edited key reaches neither the session check nor the login.
TEST(LoginSecret, AnEditedDotenvChangesNoKey) {
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    ASSERT_NE(app.AddUser("edit@example.org", kPassword, 3), 0);
    // Taken before the file is changed, as the key the running server should still sign with.
    const std::string key = app.options().jwt_secret;
    app.workdir().Write(".env", "JWT_SECRET='edited-key'\n");
    const std::string token =
        accounts::CookieToken(app.Post("/login", {{"email", "edit@example.org"}, {"password", kPassword}}));
    EXPECT_TRUE(accounts::SignedWith(token, key)) << token;
    EXPECT_EQ(app.Get("/profile", accounts::SessionCookie(token)).status, 200);
    // Signed with the key that now stands in the file. A redirect to /login is how the guarded
    // page refuses it.
    const std::string forged =
        accounts::SignedToken(R"({"alg":"HS256","typ":"JWT"})", R"({"UserID":1,"Role":1})", "edited-key");
    EXPECT_EQ(app.Get("/profile", accounts::SessionCookie(forged)).header("Location"), "/login");
}

}  // namespace
