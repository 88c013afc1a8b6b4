// Registration with REGISTRATION_ROLES: the roles it leaves open pass as always, the others are refused with
// a sentence; and admin invitations, with which one person registers as an admin while that role is closed.

#include <openssl/sha.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts.h"

namespace {

// Given to AddUser for the admin and sent by Fields with every role, so when the setting "3"
// refuses role 1, it does so although the form carries a code.
constexpr const char* kAdminCode = "ADM-42";

// Without a value the variable is left out of the environment, while "" sets it to an empty text;
// the cases below cover both.
std::unique_ptr<accounts::ProbeServer> Server(const std::optional<std::string>& roles) {
    testapp::AppOptions options;
    if (roles) {
        options.env = {{"REGISTRATION_ROLES", *roles}};
    }
    return std::make_unique<accounts::ProbeServer>(options);
}

testhttp::HeaderList Fields(const std::string& email, const std::string& role) {
    return {{"first_name", "Ria"}, {"last_name", "Roe"}, {"email", email},          {"phone", ""},
            {"role", role},        {"password", "pw 1"}, {"admin_code", kAdminCode}};
}

// The keys stand in sorted order, as a map prints in the probe layout, so the whole body can be
// compared as one string.
std::string RegisterErrorPage(const std::string& message) {
    return "map[Error:" + message + " IsAuthenticated:false Title:Register]";
}

std::string RoleOf(testapp::AppServer& app, const std::string& email) {
    // Gives "" when no such user exists, which the tests use to show that nothing was stored. The
    // address goes into the SQL as it is, so it must not contain a single quote.
    return app.db().Scalar(fmt::format("SELECT role_id FROM users WHERE email = '{}'", email));
}

// The roles REGISTRATION_ROLES leaves open register as ever; a closed one is refused on the form page and
// stores nothing. /register/roles lists the open ones for the form's script.
TEST(RegistrationRoles, TheSettingChoosesWhichRolesAnyoneMayRegister) {
    const std::string admins =
        "Admin accounts are by invitation only. Ask an admin of the campaign for an invitation link.";
    const std::string leads = "Team lead accounts cannot be created here. Ask an admin of the campaign.";
    const std::string other = "Accounts with this role cannot be created here.";
    struct Case {
        std::optional<std::string> setting;
        std::string listed;
        // role field -> "" when the account is created, else the refusal
        std::vector<std::pair<std::string, std::string>> roles;
    };
    // Unset and empty both list roles 1 to 3, yet without the setting role 4 registers too,
    // although it is not listed. " 3 , 2,3" lists [2,3]: blanks are ignored, the repeated 3 counts
    // once and the result is sorted. "+03" is read as the number 3 and so passes where only 3 is
    // open.
    const std::vector<Case> cases = {
        {std::nullopt, R"({"roles":[1,2,3]})", {{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}}},
        {"", R"({"roles":[1,2,3]})", {{"1", ""}, {"2", ""}, {"3", ""}}},
        {"3",
         R"({"roles":[3]})",
         {{"1", admins}, {"2", leads}, {"3", ""}, {"+03", ""}, {"4", other}, {"0", other}}},
        {" 3 , 2,3", R"({"roles":[2,3]})", {{"1", admins}, {"2", ""}, {"3", ""}}},
        {"1,3", R"({"roles":[1,3]})", {{"1", ""}, {"2", leads}, {"3", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        auto probe = Server(c.setting);
        auto& app = *probe->app;
        ASSERT_EQ(app.error(), "");
        // Creating the admin this way has to work under every setting, also where role 1 is closed
        // to the registration form.
        ASSERT_NE(app.AddUser("boss@example.org", "pw", 1, "Bea", kAdminCode), 0);
        auto listed = app.Get("/register/roles");
        EXPECT_EQ(listed.status, 200);
        EXPECT_EQ(listed.header("Content-Type"), "application/json");
        EXPECT_EQ(listed.body, c.listed);
        EXPECT_EQ(app.Get("/register").body, "map[IsAuthenticated:false Title:Register]");
        for (const auto& [role, refusal] : c.roles) {
            SCOPED_TRACE("role " + role);
            // The role text is part of the address, so "3" and "+03" register as different users
            // on the same server and no case fails over a taken e-mail.
            const std::string email = "role" + role + "@example.org";
            auto r = app.Post("/register", Fields(email, role));
            if (refusal.empty()) {
                EXPECT_EQ(r.status, 303) << r.body;
                EXPECT_EQ(r.header("Location"), "/");
                // stoi brings the field to the number that is stored: "+03" becomes "3".
                EXPECT_EQ(RoleOf(app, email), std::to_string(std::stoi(role)));
            } else {
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, RegisterErrorPage(refusal));
                EXPECT_EQ(RoleOf(app, email), "");
            }
        }
        // The checks before the role's keep their order.
        EXPECT_EQ(app.Post("/register", Fields("x@example.org", "x")).body,
                  RegisterErrorPage("Invalid role"));
    }
}

// Hashes the code's text as it stands in the link, without decoding it, and writes two lower-case
// hex digits per byte, the form the code_hash column is compared with.
std::string Sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        hex += fmt::format("{:02x}", b);
    }
    return hex;
}

// gtest builds a new fixture for each test, so each has its own server with only role 3 open and
// exactly two users. The tests rely on this when they count whole tables.
class Invitations : public ::testing::Test {
  protected:
    void SetUp() override {
        probe_ = Server("3");
        ASSERT_EQ(app().error(), "");
        admin_ = app().AddUser("boss@example.org", "pw", 1, "Bea", kAdminCode);
        volunteer_ = app().AddUser("vol@example.org", "pw", 3, "Val");
        // The product is zero if either id is zero, so one check covers both users.
        ASSERT_NE(admin_ * volunteer_, 0);
    }
    testapp::AppServer& app() { return *probe_->app; }

    // A new invitation by the admin: its code, from the page that shows it.
    std::string Invite() {
        auto page = app().Post("/invitations", {}, app().Session(admin_, 1));
        EXPECT_EQ(page.status, 200) << page.body;
        const std::string body = accounts::Unescape(page.body);
        const std::size_t at = body.find(" Code:");
        if (at == std::string::npos) {
            ADD_FAILURE() << body;
            return "";
        }
        // " Code:" is six characters long and the value runs to the next space. With the match at
        // 10 and that space at 59, the code starts at 16 and has 59 - 10 - 6 = 43 characters.
        const std::string code = body.substr(at + 6, body.find(' ', at + 6) - at - 6);
        // These checks are not fatal, so the code is returned even if they fail; only a page
        // without " Code:" gives "".
        EXPECT_EQ(code.size(), 43u) << body;
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        // The link is on the host the admin asked.
        EXPECT_NE(body.find(" Link:127.0.0.1/register/invitation?code=" + code + " "), std::string::npos)
            << body;
        return code;
    }

    // Sends neither a session nor a role: the code alone has to make the new user an admin. Only
    // the code and the address vary, so a refusal can be traced to one of them.
    testhttp::Response Accept(const std::string& code, const std::string& email) {
        return app().Post("/register/invitation", {{"code", code},
                                                   {"first_name", "Ina"},
                                                   {"last_name", "Vite"},
                                                   {"email", email},
                                                   {"phone", "555"},
                                                   {"password", "invited pw"}});
    }

    std::unique_ptr<accounts::ProbeServer> probe_;
    std::int64_t admin_ = 0, volunteer_ = 0;
};

// The error brings its own trailing space, so both forms have single spaces between fields:
// "map[Code:abc IsAuthenticated:false ..." without one and "map[Code:abc Error:...
// IsAuthenticated:false ..." with one. The code is shown again even when it was refused.
std::string InvitedPage(const std::string& code, const std::string& error) {
    return fmt::format("map[Code:{} {}IsAuthenticated:false Title:Register as an admin]", code,
                       error.empty() ? "" : "Error:" + error + " ");
}

// One sentence serves all three causes, so the answer does not tell an unknown code from a used or
// expired one.
const std::string kUnusable =
    "This invitation cannot be used: it is unknown, already used or expired. Ask an admin for a new one.";

TEST_F(Invitations, AnInviteeRegistersAsAnAdminOnce) {
    const std::string code = Invite();
    ASSERT_FALSE(code.empty());
    // Only the digest is stored.
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM admin_invitation"), "1");
    EXPECT_EQ(app().db().Scalar(fmt::format("SELECT created_by FROM admin_invitation WHERE code_hash = '{}'",
                                            Sha256Hex(code))),
              std::to_string(admin_));
    // Casting the row itself to text puts every column into one string, so the plain code would be
    // found wherever it was stored.
    EXPECT_EQ(app().db().Scalar(fmt::format(
                  "SELECT count(*) FROM admin_invitation t WHERE position('{}' in t::text) > 0", code)),
              "0");

    // Opening the form must not use the invitation up, as the registration below still needs it.
    auto form = app().Get("/register/invitation?code=" + code);
    EXPECT_EQ(form.status, 200);
    EXPECT_EQ(form.body, InvitedPage(code, ""));

    accounts::Log log(app());
    // Taken after the setup, the invitation and the form, so that only lines from the registration
    // are compared.
    const std::size_t mark = log.Count();
    auto accepted = Accept(code, "ina@example.org");
    EXPECT_EQ(accepted.status, 303) << accepted.body;
    EXPECT_EQ(accepted.header("Location"), "/");
    log.ExpectSince(mark, "Admin registered by invitation: Ina Vite (ina@example.org)");
    EXPECT_EQ(RoleOf(app(), "ina@example.org"), "1");
    // If used_by were still null, the comparison would give null and not "t", so this also shows
    // that the column was filled.
    EXPECT_EQ(
        app().db().Scalar("SELECT used_by = (SELECT user_id FROM users WHERE email = 'ina@example.org') "
                          "AND used_at IS NOT NULL FROM admin_invitation"),
        "t");
    EXPECT_EQ(
        app().Post("/login", {{"email", "ina@example.org"}, {"password", "invited pw"}}).header("Location"),
        "/dashboard");

    // A fresh address makes sure that the refusal comes from the used code and not from a taken
    // e-mail.
    auto again = Accept(code, "second@example.org");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, InvitedPage(code, kUnusable));
    EXPECT_EQ(RoleOf(app(), "second@example.org"), "");
}

TEST_F(Invitations, RefusalsLeaveNoAccountAndAFailedInsertLeavesTheInvitationUnused) {
    const std::string expired = Invite();
    // Moves the expiry into the past in the database, so the test need not wait. The row is found
    // by its digest, since the code itself is not stored.
    app().db().Sql(fmt::format(
        "UPDATE admin_invitation SET expires_at = now() - interval '1 second' WHERE code_hash = '{}'",
        Sha256Hex(expired)));
    const std::string good = Invite();
    struct Case {
        std::string name, code, email, page;
    };
    // The last case has a usable code but the volunteer's address, so only the insert of the user
    // can fail. It has to run before the registration with the same code after the loop, which
    // uses that code up.
    const std::vector<Case> cases = {
        {"expired", expired, "a@example.org", InvitedPage(expired, kUnusable)},
        {"unknown", good + "x", "b@example.org", InvitedPage(good + "x", kUnusable)},
        {"no code", "", "c@example.org", InvitedPage("", "All fields are required")},
        {"e-mail taken", good, "vol@example.org",
         InvitedPage(good, "Could not create account. Email might already be in use.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Accept(c.code, c.email);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.page);
    }
    // Only the two users from SetUp are left.
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM users"), "2");
    EXPECT_EQ(Accept(good, "d@example.org").status, 303) << "the failed insert did not use the invitation up";
    EXPECT_EQ(RoleOf(app(), "d@example.org"), "1");
}

// Of registrations with one code at the same moment, exactly one gets it.
TEST_F(Invitations, SimultaneousUsesOfOneCodeMakeOneAdmin) {
    const std::string code = Invite();
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread needs its own copy of i, as the loop changes it; code and created are shared
        // by reference and outlive the threads, which are joined below. The addresses differ, so
        // only the code can make a registration fail.
        threads.emplace_back([&, i] {
            if (Accept(code, fmt::format("race{}@example.org", i)).status == 303) {
                ++created;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The answers and the table are both counted, so an account made without a 303, or a 303
    // without an account, would show.
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM users WHERE email LIKE 'race%' AND role_id = 1"), "1");
}

// Only admins reach the invitation page; a GET shows it without making an invitation.
TEST_F(Invitations, OnlyAdminsMakeInvitations) {
    // Without a session the answer is a redirect to /login; a session with the wrong role is sent
    // to "/" instead.
    EXPECT_EQ(app().Get("/invitations").header("Location"), "/login");
    EXPECT_EQ(app().Get("/invitations", app().Session(volunteer_, 3)).header("Location"), "/");
    EXPECT_EQ(app().Post("/invitations", {}, app().Session(volunteer_, 3)).header("Location"), "/");
    auto page = app().Get("/invitations", app().Session(admin_, 1));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("Code:"), std::string::npos) << page.body;
    // Covers the admin's GET and the volunteer's refused POST, neither of which may leave a row.
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM admin_invitation"), "0");
}

}  // namespace
