// Registration: each check in its turn, what is stored, the volunteer's link to an admin, the log.

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts.h"

namespace {

// The form without a message has no Error entry at all, not an empty one.
const std::string kForm = "map[IsAuthenticated:false Title:Register]";

// The entries stand in alphabetical order, which puts Error in front.
std::string ErrorPage(const std::string& message) {
    return "map[Error:" + message + " IsAuthenticated:false Title:Register]";
}

// The tests share one server and its users, so each address registered successfully can be used
// only once in the whole suite. A new test needs addresses that no other test or case has taken.
class Register : public ::testing::Test {
  protected:
    // The team lead and the volunteer get codes of their own so that the table can show that a
    // code counts only if it belongs to an admin. Only the first admin's id is kept, because the
    // links are compared with it.
    static void SetUpTestSuite() {
        probe_ = new accounts::ProbeServer();
        ASSERT_EQ(app().error(), "");
        admin_ = app().AddUser("boss@example.org", "pw", 1, "Bea", "ADM-7");
        ASSERT_NE(admin_, 0);
        ASSERT_NE(app().AddUser("codeless@example.org", "pw", 1, "Cody"), 0);
        ASSERT_NE(app().AddUser("lead@example.org", "pw", 2, "Lee", "LEAD-7"), 0);
        ASSERT_NE(app().AddUser("taken@example.org", "pw", 3, "Tak", "VOL-7"), 0);
    }
    static void TearDownTestSuite() {
        delete probe_;
        probe_ = nullptr;
    }
    static testapp::AppServer& app() { return *probe_->app; }

    // first_name, last_name, phone, role_id, the hash, whether admin_code is NULL; empty when there is no
    // row.
    static testpg::TextRows Account(const std::string& email) {
        return app()
            .db()
            .Sql(fmt::format("SELECT first_name, last_name, phone, role_id::text, password, "
                             "(admin_code IS NULL)::text FROM users WHERE email = '{}'",
                             email))
            .rows;
    }
    // admin_id and is_active of the account's links.
    static testpg::TextRows Links(const std::string& email) {
        // The join starts from the links, so the result is empty both for an account without a
        // link and for an address without an account. Callers that need to tell these apart look
        // at Account as well.
        return app()
            .db()
            .Sql(fmt::format("SELECT av.admin_id::text, av.is_active::text FROM admin_volunteers av "
                             "JOIN users u ON u.user_id = av.volunteer_id WHERE u.email = '{}'",
                             email))
            .rows;
    }

    static accounts::ProbeServer* probe_;
    static std::int64_t admin_;
};

accounts::ProbeServer* Register::probe_ = nullptr;
std::int64_t Register::admin_ = 0;

// A complete form with a fixed name and phone, which the expected rows and log lines ("Vera Volk")
// repeat. The admin_code field is sent even when it is empty.
testhttp::HeaderList Fields(const std::string& email, const std::string& role, const std::string& password,
                            const std::string& admin_code = "") {
    return {{"first_name", "Vera"}, {"last_name", "Volk"},  {"email", email},          {"phone", "555-0199"},
            {"role", role},         {"password", password}, {"admin_code", admin_code}};
}

// The list is taken by value, so the caller's fields stay as they are. Removing the pair means the
// field is not sent at all, unlike With and an empty value, which still sends the name.
testhttp::HeaderList Without(testhttp::HeaderList fields, const std::string& name) {
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
    return fields;
}

// Replaces values in place and keeps the order of the fields. A name that is not in the list adds
// nothing, so a misspelled one would leave the form unchanged.
testhttp::HeaderList With(testhttp::HeaderList fields, const std::string& name, const std::string& value) {
    for (auto& f : fields) {
        if (f.first == name) {
            f.second = value;
        }
    }
    return fields;
}

// Many cases break two rules at once, and the answer tells which check ran first. The order is:
// required fields, password hashing, parsing of the role, the volunteer's admin code, and finally
// the insert.
TEST_F(Register, ChecksRunInOrderAndStoreWhatPasses) {
    // bcrypt takes at most 72 bytes of password, so these two lie on either side of the limit.
    const std::string pw72(72, 'p');
    const std::string pw73(73, 'p');
    std::string wide72;
    // Each round adds one two-byte character: 36 of them make 72 bytes. The limit counts bytes, so
    // this password passes, while wide73 with its 37 characters is refused.
    for (int i = 0; i < 36; ++i) {
        wide72 += "\xc3\xa9";
    }
    const std::string wide73 = wide72 + "a";
    const std::string admin = std::to_string(admin_);
    const std::string boundary = "RegBoundary9";
    // The defaults describe an ordinary POST answered with 200, so a case names only what differs.
    // Designated initializers must follow the order of the declarations, so moving a member here
    // can break the table.
    struct Case {
        std::string name{};
        std::string method = "POST";
        testhttp::HeaderList fields{};
        int status = 200;
        std::string body{};  // the page data for 200, the error answer otherwise; empty for a redirect
        std::string log{};   // as in the login table: ": " at the end stands for an error text
        // Doubles as the switch for the checks on stored data: when it is empty, the loop stops
        // after the answer and the log.
        std::string stored_email{};  // the account that must exist afterwards
        // The expected admin_id as text; when it is empty, the account must have no link.
        std::string linked_admin{};  // its admin for a volunteer
        // The default is the phone that Fields sends; the case that drops the field expects an
        // empty string.
        std::string phone = "555-0199";
        std::string role_id{};
    };
    // With an empty first name and role x the answer names the fields, so that check precedes the
    // role. With 73 bytes and role x it is the hashing error, so hashing precedes the role too.
    // Roles are compared as numbers: 03, +3 and a long run of zeros before 3 are all volunteers
    // and need a code. 9223372036854775808 is one more than a signed 64-bit integer holds and is
    // an invalid role, while 99999999999 parses and is refused only by the insert. Other integers,
    // even -4, are stored as given.
    const std::vector<Case> cases = {
        {.name = "GET shows the form", .method = "GET", .body = kForm},
        {.name = "GET ignores submitted fields",
         .method = "GET",
         .fields = Fields("get@example.org", "1", "secret"),
         .body = kForm},
        {.name = "lower-case post shows the form",
         .method = "post",
         .fields = Fields("post@example.org", "1", "secret"),
         .body = kForm},
        {.name = "nothing filled in", .body = ErrorPage("All fields are required")},
        {.name = "empty first name, role x",
         .fields = With(Fields("a@example.org", "x", "secret"), "first_name", ""),
         .body = ErrorPage("All fields are required")},
        {.name = "empty last name",
         .fields = With(Fields("a@example.org", "1", "secret"), "last_name", ""),
         .body = ErrorPage("All fields are required")},
        {.name = "empty e-mail",
         .fields = Fields("", "1", "secret"),
         .body = ErrorPage("All fields are required")},
        {.name = "empty password, volunteer without code",
         .fields = Fields("a@example.org", "3", ""),
         .body = ErrorPage("All fields are required")},
        {.name = "empty role",
         .fields = Fields("a@example.org", "", "secret"),
         .body = ErrorPage("All fields are required")},
        {.name = "73-byte password, role x",
         .fields = Fields("long@example.org", "x", pw73),
         .status = 500,
         .body = "Internal server error\n",
         .log = "Password hashing failed: "},
        {.name = "73-byte password",
         .fields = Fields("long@example.org", "1", pw73),
         .status = 500,
         .body = "Internal server error\n",
         .log = "Password hashing failed: "},
        {.name = "73 bytes in two-byte characters",
         .fields = Fields("long@example.org", "1", wide73),
         .status = 500,
         .body = "Internal server error\n",
         .log = "Password hashing failed: "},
        {.name = "role x",
         .fields = Fields("x@example.org", "x", "secret"),
         .body = ErrorPage("Invalid role")},
        {.name = "role 3.0",
         .fields = Fields("x@example.org", "3.0", "secret"),
         .body = ErrorPage("Invalid role")},
        {.name = "role with a blank",
         .fields = Fields("x@example.org", " 3", "secret"),
         .body = ErrorPage("Invalid role")},
        {.name = "role with a trailing blank",
         .fields = Fields("x@example.org", "3 ", "secret"),
         .body = ErrorPage("Invalid role")},
        {.name = "role with two signs",
         .fields = Fields("x@example.org", "+-3", "secret"),
         .body = ErrorPage("Invalid role")},
        {.name = "role past 64 bits",
         .fields = Fields("x@example.org", "9223372036854775808", "secret"),
         .body = ErrorPage("Invalid role")},
        {.name = "volunteer without code",
         .fields = Fields("v@example.org", "3", "secret"),
         .body = ErrorPage("Admin code is required for volunteers")},
        {.name = "03 is a volunteer",
         .fields = Fields("v@example.org", "03", "secret"),
         .body = ErrorPage("Admin code is required for volunteers")},
        {.name = "+3 is a volunteer",
         .fields = Fields("v@example.org", "+3", "secret"),
         .body = ErrorPage("Admin code is required for volunteers")},
        {.name = "many leading zeros",
         .fields = Fields("v@example.org", "0000000000000000000000003", "secret"),
         .body = ErrorPage("Admin code is required for volunteers")},
        {.name = "unknown code",
         .fields = Fields("v@example.org", "3", "secret", "NOPE"),
         .body = ErrorPage("Invalid admin code")},
        {.name = "a team lead's code",
         .fields = Fields("v@example.org", "3", "secret", "LEAD-7"),
         .body = ErrorPage("Invalid admin code")},
        {.name = "a volunteer's code",
         .fields = Fields("v@example.org", "3", "secret", "VOL-7"),
         .body = ErrorPage("Invalid admin code")},
        {.name = "the code in other letter case",
         .fields = Fields("v@example.org", "3", "secret", "adm-7"),
         .body = ErrorPage("Invalid admin code")},
        {.name = "volunteer",
         .fields = Fields("vol@example.org", "3", "secret", "ADM-7"),
         .status = 303,
         .log = "User registered successfully: Vera Volk (vol@example.org)",
         .stored_email = "vol@example.org",
         .linked_admin = admin,
         .role_id = "3"},
        {.name = "volunteer as 03",
         .fields = Fields("vol03@example.org", "03", "secret", "ADM-7"),
         .status = 303,
         .log = "User registered successfully: Vera Volk (vol03@example.org)",
         .stored_email = "vol03@example.org",
         .linked_admin = admin,
         .role_id = "3"},
        {.name = "volunteer as +3, multipart form",
         .fields = Fields("volplus@example.org", "+3", "secret", "ADM-7"),
         .status = 303,
         .log = "User registered successfully: Vera Volk (volplus@example.org)",
         .stored_email = "volplus@example.org",
         .linked_admin = admin,
         .role_id = "3"},
        {.name = "admin with a code that is ignored",
         .fields = Fields("adm@example.org", "1", "secret", "NOPE"),
         .status = 303,
         .log = "User registered successfully: Vera Volk (adm@example.org)",
         .stored_email = "adm@example.org",
         .role_id = "1"},
        {.name = "team lead with an admin's code",
         .fields = Fields("tl@example.org", "2", "secret", "ADM-7"),
         .status = 303,
         .log = "User registered successfully: Vera Volk (tl@example.org)",
         .stored_email = "tl@example.org",
         .role_id = "2"},
        {.name = "any other integer role, without phone",
         .fields = Without(Fields("neg@example.org", "-4", "secret"), "phone"),
         .status = 303,
         .log = "User registered successfully: Vera Volk (neg@example.org)",
         .stored_email = "neg@example.org",
         .phone = "",
         .role_id = "-4"},
        {.name = "72-byte password",
         .fields = Fields("pw72@example.org", "2", pw72),
         .status = 303,
         .log = "User registered successfully: Vera Volk (pw72@example.org)",
         .stored_email = "pw72@example.org",
         .role_id = "2"},
        {.name = "72 bytes in two-byte characters",
         .fields = Fields("wide72@example.org", "2", wide72),
         .status = 303,
         .log = "User registered successfully: Vera Volk (wide72@example.org)",
         .stored_email = "wide72@example.org",
         .role_id = "2"},
        {.name = "role the database refuses",
         .fields = Fields("huge@example.org", "99999999999", "secret"),
         .body = ErrorPage("Could not create account. Email might already be in use."),
         .log = "User registration failed: "},
        {.name = "e-mail in use",
         .fields = Fields("taken@example.org", "1", "secret"),
         .body = ErrorPage("Could not create account. Email might already be in use."),
         .log = "User registration failed: "},
    };
    accounts::Log log(app());
    // Read before the first request, so that the total at the end shows whether a refused case
    // left a row behind.
    const std::string before = app().db().Scalar("SELECT count(*) FROM users");
    int created = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = log.Count();
        testhttp::Response r;
        // The case's name selects the encoding: a name ending in "multipart form" sends the fields
        // as multipart parts, and every other name sends them URL-encoded. Renaming that case
        // would quietly turn it into an ordinary form. This branch sends POST whatever the case's
        // method says.
        if (c.name.ends_with("multipart form")) {
            std::vector<testhttp::Part> parts;
            for (const auto& [name, value] : c.fields) {
                parts.push_back({name, value, "", ""});
            }
            r = testhttp::request(app().port(), "POST", "/register",
                                  {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                  testhttp::multipart_body(boundary, parts));
        } else {
            // The fields go into the body for GET as well, which is how the GET case can show that
            // they are ignored.
            r = testhttp::request(app().port(), c.method, "/register",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  testhttp::form_encode(c.fields));
        }
        ASSERT_EQ(r.status, c.status) << r.error << r.body;
        // Registering does not sign the new user in, so no answer may set a cookie.
        EXPECT_FALSE(r.has_header("Set-Cookie"));
        // A refusal that the user can correct comes back with status 200 as the form with a
        // message. Success redirects to the start page, and a server failure answers in plain
        // text.
        if (c.status == 200) {
            EXPECT_EQ(accounts::Unescape(r.body), c.body);
        } else if (c.status == 303) {
            EXPECT_EQ(r.header("Location"), "/");
        } else {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        }

        log.ExpectSince(mark, c.log);

        // Refused cases have no account to look at; the count after the loop covers them.
        if (c.stored_email.empty()) {
            continue;
        }
        ++created;
        const auto account = Account(c.stored_email);
        ASSERT_EQ(account.size(), 1u);
        const auto& row = account[0];
        EXPECT_EQ(row[0], "Vera");
        EXPECT_EQ(row[1], "Volk");
        EXPECT_EQ(row[2], c.phone);
        EXPECT_EQ(row[3], c.role_id);
        // The column arrives as an optional value, so it must be present before the next lines
        // dereference it.
        ASSERT_TRUE(row[4]);
        // A bcrypt string has 60 characters. The prefix fixes the variant 2a and the cost 10, so a
        // change of the cost shows up here.
        EXPECT_EQ(row[4]->size(), 60u) << *row[4];
        EXPECT_EQ(row[4]->rfind("$2a$10$", 0), 0u) << *row[4];
        EXPECT_EQ(row[5], "true") << "registration never writes an admin code";
        const auto links = Links(c.stored_email);
        // The team lead and admin cases also submit a code, yet must end without a link; only
        // volunteers get one, and it has to be active.
        if (c.linked_admin.empty()) {
            EXPECT_EQ(links.size(), 0u);
        } else {
            EXPECT_EQ(links, (testpg::TextRows{{c.linked_admin, "true"}}));
        }
    }
    // Every account expected above was counted in created, so any surplus row comes from a case
    // that should have stored nothing.
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM users"), std::to_string(std::stoi(before) + created))
        << "a refused registration stored something";
    // The refused registration for this address carried the name Vera, so Tak shows that the
    // existing row was not overwritten.
    EXPECT_EQ(app().db().Scalar("SELECT first_name FROM users WHERE email = 'taken@example.org'"), "Tak");
    // Raw is searched as a whole, not from a mark, so failed and successful cases are both
    // covered. Searching for pw72 also finds pw73, which contains it.
    EXPECT_EQ(log.Raw().find("secret"), std::string::npos) << "a password reached the log";
    EXPECT_EQ(log.Raw().find(pw72), std::string::npos) << "a password reached the log";
}

// Registers through the form and then signs in through the login page, so the stored hash is
// tested by use and not only by its shape.
TEST_F(Register, NewAccountsSignInWithTheirPassword) {
    // Exactly 72 bytes, the longest password accepted, with a last byte that differs from the
    // others.
    const std::string pw72 = std::string(71, 'q') + "Z";
    struct Case {
        // The landing page depends on the role: role 3 goes to the volunteer dashboard and role 1
        // to the general one.
        std::string email, role, password, code, landing;
    };
    const std::vector<Case> cases = {
        {"signin-vol@example.org", "3", "vol pass", "ADM-7", "/volunteer/dashboard"},
        {"signin-72@example.org", "1", pw72, "", "/dashboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        auto reg = app().Post("/register", Fields(c.email, c.role, c.password, c.code));
        ASSERT_EQ(reg.status, 303) << reg.body;
        // The wrong password is the right one without its first character, so "vol pass" becomes
        // "ol pass". It is tried first, and the correct login after it must still succeed.
        auto wrong = app().Post("/login", {{"email", c.email}, {"password", c.password.substr(1)}});
        EXPECT_EQ(wrong.header("Location"), "/?error=InvalidCredentials");
        auto login = app().Post("/login", {{"email", c.email}, {"password", c.password}});
        EXPECT_EQ(login.header("Location"), c.landing);
        EXPECT_EQ(login.header_values("Set-Cookie").size(), 1u);
    }
}

// The account and its link are one step: when the link cannot be written, no account is left behind.
TEST_F(Register, AFailedLinkLeavesNoAccount) {
    // The trigger makes every insert into admin_volunteers fail while inserts into users still
    // work, so the failure comes at the link and not at the account.
    auto made = app().db().Sql(
        "CREATE FUNCTION refuse_link() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'links are closed'; END $$; "
        "CREATE TRIGGER refuse_link BEFORE INSERT ON admin_volunteers FOR EACH ROW EXECUTE FUNCTION "
        "refuse_link()");
    ASSERT_FALSE(made.err) << *made.err;
    accounts::Log log(app());
    const std::size_t mark = log.Count();
    auto r = app().Post("/register", Fields("unlinked@example.org", "3", "secret", "ADM-7"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal server error\n");
    // The missing row shows that the account was undone together with the failed link.
    EXPECT_EQ(Account("unlinked@example.org").size(), 0u);
    const auto lines = log.Since(mark);
    ASSERT_EQ(lines.size(), 1u) << log.Raw();
    // The prefix tells this failure from other 500 answers with the same body, and the trigger's
    // own text shows that the database error was passed on to the log.
    EXPECT_EQ(lines[0].rfind("Failed to link volunteer to admin: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("links are closed"), std::string::npos) << lines[0];

    // Team leads need no link, so they still register; once links work the volunteer's address is free.
    auto lead = app().Post("/register", Fields("unlinked-lead@example.org", "2", "secret", "ADM-7"));
    EXPECT_EQ(lead.status, 303);
    // The trigger has to go before the retry, and also because the other tests on this server
    // register volunteers.
    ASSERT_FALSE(app().db().Sql("DROP TRIGGER refuse_link ON admin_volunteers").err);
    // The same address would be refused as already in use if the failed attempt had left an
    // account, so the 303 confirms the rollback a second time.
    auto again = app().Post("/register", Fields("unlinked@example.org", "3", "secret", "ADM-7"));
    EXPECT_EQ(again.status, 303) << again.body;
    EXPECT_EQ(Links("unlinked@example.org"), (testpg::TextRows{{std::to_string(admin_), "true"}}));
}

// The database decides between simultaneous registrations of one address: one account, the rest refused.
TEST_F(Register, SimultaneousRegistrationsOfOneAddress) {
    constexpr int kClients = 8;
    // The vector has its full size before the threads start, and each thread writes only its own
    // element, so no lock is needed and nothing is reallocated.
    std::vector<testhttp::Response> answers(kClients);
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all clients.
        // Without the block the answers could be read while requests were still running.
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i) {
            // The index is captured by value because the loop changes it while the threads run;
            // answers is captured by reference and outlives them.
            clients.emplace_back([&answers, i] {
                // Even clients register as volunteers and odd ones as team leads, four of each, so
                // either kind may win the race.
                answers[static_cast<std::size_t>(i)] = app().Post(
                    "/register", Fields("race@example.org", i % 2 == 0 ? "3" : "2", "secret", "ADM-7"));
            });
        }
    }
    int created = 0;
    for (const auto& r : answers) {
        if (r.status == 303) {
            ++created;
            EXPECT_EQ(r.header("Location"), "/");
        } else {
            // The losers get the same page as a registration for an address that has long been
            // taken, not a server error.
            EXPECT_EQ(r.status, 200) << r.error << r.body;
            EXPECT_EQ(accounts::Unescape(r.body),
                      ErrorPage("Could not create account. Email might already be in use."));
        }
    }
    EXPECT_EQ(created, 1);
    const auto account = Account("race@example.org");
    ASSERT_EQ(account.size(), 1u);
    // The expected number of links follows from the role of whoever won: one for a volunteer, none
    // for a team lead. A link left over from a losing volunteer would show up here.
    EXPECT_EQ(Links("race@example.org").size(), account[0][3] == "3" ? 1u : 0u)
        << "only a volunteer is linked";
}

TEST_F(Register, AFailingAdminCodeLookupAnswers500) {
    // Renaming the column makes the lookup of the code fail with a database error, which must be
    // answered differently from a code that is merely unknown.
    ASSERT_FALSE(app().db().Sql("ALTER TABLE users RENAME COLUMN admin_code TO admin_code_hidden").err);
    accounts::Log log(app());
    const std::size_t mark = log.Count();
    auto r = app().Post("/register", Fields("lookup@example.org", "3", "secret", "ADM-7"));
    // The name is restored before any result is checked, so a failed check cannot leave the shared
    // table altered. Account below needs the column too, since it selects admin_code.
    ASSERT_FALSE(app().db().Sql("ALTER TABLE users RENAME COLUMN admin_code_hidden TO admin_code").err);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal server error\n");
    EXPECT_EQ(Account("lookup@example.org").size(), 0u);
    const auto lines = log.Since(mark);
    ASSERT_EQ(lines.size(), 1u) << log.Raw();
    // The prefix shows that the request stopped at the lookup, before any insert was tried.
    EXPECT_EQ(lines[0].rfind("DB error checking admin code: ", 0), 0u) << lines[0];
}

// The bcrypt library reads a password as a C string, so "a\0b" would be stored as the hash of "a" and "a"
// would sign in. Such a password is refused like any hashing failure, and nothing is stored.
TEST_F(Register, PasswordWithANulByteIsRefused) {
    const std::string form = "application/x-www-form-urlencoded";
    // The body is written by hand so that the escapes are visible: %00 is the NUL byte and %40 the
    // @ of the address. Role 2 needs no admin code, so the password is the only thing left to
    // refuse.
    auto r = testhttp::request(app().port(), "POST", "/register", {{"Content-Type", form}},
                               "first_name=N&last_name=U&email=nul%40example.org&role=2&password=a%00b");
    // A 500 and not a page with a message: the password is not empty, so it passes the check for
    // required fields and fails at hashing, like one of 73 bytes.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal server error\n");
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM users WHERE email = 'nul@example.org'"), "0");
}

}  // namespace
