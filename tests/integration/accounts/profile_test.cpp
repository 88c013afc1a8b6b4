// The profile page and its update, for the user the session names.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts.h"

namespace {

// The tests share one server and three users. A test that changes rows adds a user of its own, so
// the three rows keep the values that ProfilePage expects whatever order the tests run in.
class Profile : public ::testing::Test {
  protected:
    // The server has to exist before the first call of app(), which dereferences probe_. The error
    // check precedes the inserts, so a server that did not come up is reported as such and not as
    // missing users.
    static void SetUpTestSuite() {
        probe_ = new accounts::ProbeServer();
        ASSERT_EQ(app().error(), "");
        admin_ = app().AddUser("ada@example.org", "pw", 1, "Ada", "ADM-1");
        lead_ = app().AddUser("leo@example.org", "pw", 2, "Leo");
        volunteer_ = app().AddUser("val@example.org", "pw", 3, "Val");
        // The product is 0 as soon as one of the ids is 0, so a single check covers all three
        // inserts.
        ASSERT_NE(admin_ * lead_ * volunteer_, 0);
    }
    static void TearDownTestSuite() {
        delete probe_;
        probe_ = nullptr;
    }
    static testapp::AppServer& app() { return *probe_->app; }

    // The body is unescaped so that expected pages can be written as plain text, and its times are
    // masked because they differ from run to run. This is why the expected pages say CreatedAt:T
    // and UpdatedAt:T.
    static std::string Page(const testhttp::Response& r) {
        return accounts::WithoutTimes(accounts::Unescape(r.body));
    }

    static accounts::ProbeServer* probe_;
    static std::int64_t admin_, lead_, volunteer_;
};

accounts::ProbeServer* Profile::probe_ = nullptr;
std::int64_t Profile::admin_ = 0;
std::int64_t Profile::lead_ = 0;
std::int64_t Profile::volunteer_ = 0;

// Builds the expected page for a user as AddUser stores it; the last name and the phone are fixed,
// so the helper does not fit a row that was updated. Exactly one of the two navigation flags is
// true. Nothing follows "Password:", so a page that printed the stored hash would fail the
// comparison. Doubled braces are fmt's way to write literal ones.
std::string ProfilePage(bool admin_nav, std::int64_t id, const std::string& name, const std::string& email,
                        std::int64_t role_id, const std::string& admin_code) {
    return fmt::format(
        "map[ActiveSection:profile IsAuthenticated:true ShowAdminNav:{} ShowVolunteerNav:{} Title:My Profile "
        "User:{{UserID:{} FirstName:{} LastName:User Email:{} Phone:555-0100 Password: RoleID:{} "
        "AdminCode:{} "
        "CreatedAt:T UpdatedAt:T}} UserName:{}]",
        admin_nav, !admin_nav, id, name, email, role_id, admin_code, name);
}

// The navigation comes from the token's role, the rest from the user's row.
TEST_F(Profile, ShowsTheRowWithTheTokensNavigation) {
    // The user and the token's role are separate fields so that a case can make them disagree.
    struct Case {
        std::string name;
        std::int64_t user, token_role;
        std::string page;
    };
    // The mixed cases tell the two sources apart. A volunteer's row with an admin token shows the
    // admin navigation but still RoleID:3, and an admin's row with a volunteer token keeps
    // RoleID:1 and its code. Role 5 shows that a role other than 1 gets the volunteer navigation.
    // A row without an admin code prints <nil>.
    const std::vector<Case> cases = {
        {"admin with a code", admin_, 1, ProfilePage(true, admin_, "Ada", "ada@example.org", 1, "ADM-1")},
        {"team lead without a code", lead_, 2,
         ProfilePage(false, lead_, "Leo", "leo@example.org", 2, "<nil>")},
        {"volunteer", volunteer_, 3, ProfilePage(false, volunteer_, "Val", "val@example.org", 3, "<nil>")},
        {"volunteer row, admin token", volunteer_, 1,
         ProfilePage(true, volunteer_, "Val", "val@example.org", 3, "<nil>")},
        {"admin row, volunteer token", admin_, 3,
         ProfilePage(false, admin_, "Ada", "ada@example.org", 1, "ADM-1")},
        {"role 5", lead_, 5, ProfilePage(false, lead_, "Leo", "leo@example.org", 2, "<nil>")},
    };
    accounts::Log log(app());
    // The mark is taken once, before the loop, so the check at the end covers all 18 requests: six
    // cases with three methods each.
    const std::size_t mark = log.Count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page does not depend on the method: POST and PUT get the same answer as GET.
        for (const char* method : {"GET", "POST", "PUT"}) {
            SCOPED_TRACE(method);
            auto r = testhttp::request(app().port(), method, "/profile", app().Session(c.user, c.token_role));
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(Page(r), c.page);
        }
    }
    EXPECT_EQ(log.Since(mark), std::vector<std::string>{});
}

// Three ways to fail share one answer: a user deleted after being added, a row whose phone is
// NULL, and an id that was not taken from AddUser. The session is accepted in each case, since the
// answer is the page's own 500 and not a redirect.
TEST_F(Profile, AMissingOrUnreadableRowCannotBeShown) {
    const std::int64_t gone = app().AddUser("gone@example.org", "pw", 3, "Gone");
    const std::int64_t nulled = app().AddUser("nulled@example.org", "pw", 3, "Nul");
    // The order matters: the column has to lose its NOT NULL before the NULL can be written. The
    // constraint is not restored, so tests that run later on this server see a nullable phone
    // column.
    ASSERT_FALSE(app()
                     .db()
                     .Sql(fmt::format("DELETE FROM users WHERE user_id = {}; "
                                      "ALTER TABLE users ALTER COLUMN phone DROP NOT NULL; "
                                      "UPDATE users SET phone = NULL WHERE user_id = {}",
                                      gone, nulled))
                     .err);
    accounts::Log log(app());
    for (std::int64_t user : {gone, nulled, std::int64_t{987654}}) {
        SCOPED_TRACE(user);
        // Taking the mark inside the loop ties the one expected log line to this request.
        const std::size_t mark = log.Count();
        auto r = app().Get("/profile", app().Session(user, 3));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "Could not load profile\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        const auto lines = log.Since(mark);
        ASSERT_EQ(lines.size(), 1u) << log.Raw();
        // With 0 as its second argument rfind tries only the start of the line, so a result of 0
        // means the line begins with this prefix. The length check below then demands some error
        // text after it without fixing the wording.
        EXPECT_EQ(lines[0].rfind("Profile query error: ", 0), 0u) << lines[0];
        EXPECT_GT(lines[0].size(), std::string("Profile query error: ").size());
    }
    // The update does not look at how many rows changed.
    auto update = app().Post("/profile/update", {{"first_name", "Ghost"}}, app().Session(gone, 3));
    // The session's user no longer exists, yet the answer is the one for a successful update. The
    // count below shows that the update did not create a row for the missing user either.
    EXPECT_EQ(update.status, 303);
    EXPECT_EQ(update.header("Location"), "/profile?success=1");
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM users WHERE first_name = 'Ghost'"), "0");
}

// Each case starts from the same row, sends one request, and then compares the answer, the stored
// row and the log. The user has role 2 and no admin code, which the checks after each request rely
// on.
TEST_F(Profile, UpdateChangesNamesAndPhoneOnly) {
    const std::int64_t user = app().AddUser("upd@example.org", "pw", 2, "Una");
    ASSERT_NE(user, 0);
    const auto session = app().Session(user, 2);
    const std::string form = "application/x-www-form-urlencoded";
    const std::string boundary = "ProfileBoundary3";
    // Status decides how the answer is read: 303 compares the Location header, any other status
    // compares the body.
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string content_type;
        std::string body;
        int status;
        std::string answer;            // Location of a redirect, the body of an error answer
        std::vector<std::string> row;  // first_name, last_name, phone afterwards
        bool touched;                  // whether updated_at moved
        // The start of the single line expected in the log; left empty, the request must log
        // nothing. The default lets the cases that log nothing omit it.
        std::string log{};
    };
    // The names and phone that the reset before each case writes, and so the expected row wherever
    // the request must change nothing.
    const std::vector<std::string> base = {"Base", "Line", "000"};
    // A field that is not sent is stored as an empty string, not left as it was. Where body and
    // query both name a field, the first value in the body wins: first_name has Body, Second and Q
    // and becomes Body, while last_name is only in the query and becomes Query. The multipart case
    // stores just the query's phone. The NUL byte passes form parsing and fails only at the
    // database, hence 500 and not 400.
    const std::vector<Case> cases = {
        {"GET", "GET", "/profile/update?first_name=Q&last_name=Q&phone=Q", "", "", 303, "/profile", base,
         false},
        {"lower-case post", "post", "/profile/update", form, "first_name=Q&last_name=Q&phone=Q", 303,
         "/profile", base, false},
        {"all three, with e-mail and role",
         "POST",
         "/profile/update",
         form,
         testhttp::form_encode({{"first_name", "Née <b>"},
                                {"last_name", " O'Hara "},
                                {"phone", "+1 (555) 0100"},
                                {"email", "new@example.org"},
                                {"role_id", "1"},
                                {"role", "1"},
                                {"admin_code", "HACK"}}),
         303,
         "/profile?success=1",
         {"Née <b>", " O'Hara ", "+1 (555) 0100"},
         true},
        {"form type with a charset",
         "POST",
         "/profile/update",
         form + "; charset=utf-8",
         "first_name=C&last_name=S&phone=1",
         303,
         "/profile?success=1",
         {"C", "S", "1"},
         true},
        {"all three empty",
         "POST",
         "/profile/update",
         form,
         "first_name=&last_name=&phone=",
         303,
         "/profile?success=1",
         {"", "", ""},
         true},
        {"no fields at all",
         "POST",
         "/profile/update",
         form,
         "",
         303,
         "/profile?success=1",
         {"", "", ""},
         true},
        {"the body first, then the query",
         "POST",
         "/profile/update?first_name=Q&last_name=Query",
         form,
         "first_name=Body&first_name=Second",
         303,
         "/profile?success=1",
         {"Body", "Query", ""},
         true},
        {"a multipart body is not read",
         "POST",
         "/profile/update?phone=Q",
         "multipart/form-data; boundary=" + boundary,
         testhttp::multipart_body(boundary, {{"first_name", "M", "", ""}, {"last_name", "M", "", ""}}),
         303,
         "/profile?success=1",
         {"", "", "Q"},
         true},
        {"bad escape in the body", "POST", "/profile/update", form, "first_name=%zz&last_name=X", 400,
         "Invalid form submission\n", base, false, "Form parse error: "},
        {"bad escape in the query", "POST", "/profile/update?last_name=%4", form, "first_name=X", 400,
         "Invalid form submission\n", base, false, "Form parse error: "},
        {"semicolon in the body", "POST", "/profile/update", form, "first_name=a;last_name=b", 400,
         "Invalid form submission\n", base, false, "Form parse error: "},
        {"a NUL byte the database cannot store", "POST", "/profile/update", form, "first_name=a%00b", 500,
         "Could not update profile\n", base, false, "Profile update error: "},
    };
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset undoes the previous case. It puts updated_at far in the past, so that a write
        // of the current time is sure to be later and the comparison in the query below can detect
        // it.
        ASSERT_FALSE(
            app()
                .db()
                .Sql(fmt::format("UPDATE users SET first_name = 'Base', last_name = 'Line', phone = '000', "
                                 "updated_at = '2001-02-03 04:05:06+00' WHERE user_id = {}",
                                 user))
                .err);
        const std::size_t mark = log.Count();
        // A copy for each case; adding to session itself would pile up Content-Type headers from
        // one case to the next.
        testhttp::HeaderList headers = session;
        if (!c.content_type.empty()) {
            headers.emplace_back("Content-Type", c.content_type);
        }
        auto r = testhttp::request(app().port(), c.method, c.target, headers, c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 303) {
            EXPECT_EQ(r.header("Location"), c.answer);
        } else {
            EXPECT_EQ(r.body, c.answer);
        }
        // The casts to text make PostgreSQL return booleans as "true" and "false" instead of "t"
        // and "f", which is what the comparisons below expect.
        auto row = app().db().Sql(fmt::format(
            "SELECT first_name, last_name, phone, email, role_id::text, (admin_code IS NULL)::text, "
            "(updated_at > '2001-02-03 04:05:06+00')::text FROM users WHERE user_id = {}",
            user));
        ASSERT_FALSE(row.err) << *row.err;
        ASSERT_EQ(row.rows.size(), 1u);
        const auto& got = row.rows[0];
        // A NULL column reads as "NULL" here, so it cannot pass for the empty string that several
        // cases expect. The outer parentheses keep the commas in the braces from splitting the
        // macro's arguments.
        EXPECT_EQ((std::vector<std::string>{got[0].value_or("NULL"), got[1].value_or("NULL"),
                                            got[2].value_or("NULL")}),
                  c.row);
        // E-mail, role and the missing admin code are checked after every case, though it is the
        // case that submits new values for them that could reveal a change.
        EXPECT_EQ(got[3], "upd@example.org");
        EXPECT_EQ(got[4], "2");
        EXPECT_EQ(got[5], "true");
        EXPECT_EQ(got[6], c.touched ? "true" : "false");
        const auto lines = log.Since(mark);
        if (c.log.empty()) {
            EXPECT_EQ(lines, std::vector<std::string>{});
        } else {
            ASSERT_EQ(lines.size(), 1u) << log.Raw();
            EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
            EXPECT_GT(lines[0].size(), c.log.size());
        }
    }
}

// The session is created before the rename and used again afterwards, so the new name on the page,
// in UserName too, must come from the row and not from the token.
TEST_F(Profile, TheNewNameShowsOnTheNextPage) {
    const std::int64_t user = app().AddUser("rename@example.org", "pw", 3, "Old");
    ASSERT_NE(user, 0);
    const auto session = app().Session(user, 3);
    auto update = app().Post("/profile/update",
                             {{"first_name", "Renée"}, {"last_name", "New"}, {"phone", "1"}}, session);
    ASSERT_EQ(update.header("Location"), "/profile?success=1");
    auto page = app().Get("/profile?success=1", session);
    ASSERT_EQ(page.status, 200) << page.body;
    // Written out in full because ProfilePage fixes the last name and phone that this update
    // replaces.
    EXPECT_EQ(Page(page),
              fmt::format("map[ActiveSection:profile IsAuthenticated:true ShowAdminNav:false "
                          "ShowVolunteerNav:true Title:My Profile User:{{UserID:{} FirstName:Renée "
                          "LastName:New Email:rename@example.org Phone:1 Password: RoleID:3 "
                          "AdminCode:<nil> CreatedAt:T UpdatedAt:T}} UserName:Renée]",
                          user));
}

}  // namespace
