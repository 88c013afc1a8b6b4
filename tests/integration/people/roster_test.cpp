// The roster of an admin's team leads and volunteers, and the edit of one of them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "people.h"

namespace {

// Doubled braces print as single ones. The password is expected to be blank, the admin code nil,
// and both times already replaced by T, so the text fits only a page that went through
// people::Page.
std::string UserRecord(std::int64_t id, const std::string& first, const std::string& last,
                       const std::string& email, const std::string& phone, std::int64_t role) {
    return fmt::format(
        "{{UserID:{} FirstName:{} LastName:{} Email:{} Phone:{} Password: RoleID:{} AdminCode:<nil> "
        "CreatedAt:T UpdatedAt:T}}",
        id, first, last, email, phone, role);
}

// One admin's links cover the cases that the roster and the edit must tell apart: a lead with a
// member, a volunteer in no team, an inactive link, a linked admin and a user whose phone is null.
// A second admin has one volunteer, who must stay out of the first one's reach.
class Roster : public ::testing::Test {
  protected:
    void SetUp() override {
        probe_ = people::MakeProbe();
        ASSERT_EQ(app().error(), "");
        // Lets the fixture hold a user with a null phone, which the column would otherwise refuse.
        // AddPerson always writes a phone, so the null is set by an update further down.
        people::Sql(app(), "ALTER TABLE users ALTER COLUMN phone DROP NOT NULL");
        admin_ = people::AddPerson(app(), "Ada", "Admin", 1);
        other_admin_ = people::AddPerson(app(), "Bea", "Admin", 1);
        lead_ = people::AddPerson(app(), "Lee", "Lead", 2);
        volunteer_ = people::AddPerson(app(), "Val", "Member", 3);
        free_ = people::AddPerson(app(), "Fay", "Free", 3);
        inactive_ = people::AddPerson(app(), "Ines", "Idle", 3);
        admin_linked_ = people::AddPerson(app(), "Xavier", "Admin", 1);
        no_phone_ = people::AddPerson(app(), "Nia", "Nophone", 3);
        foreign_ = people::AddPerson(app(), "Omar", "Other", 3);
        for (auto user : {lead_, volunteer_, free_, admin_linked_, no_phone_}) {
            people::Link(app(), admin_, user);
        }
        people::Link(app(), admin_, inactive_, false);
        people::Link(app(), other_admin_, foreign_);
        people::Sql(app(), fmt::format("UPDATE users SET phone = NULL WHERE user_id = {}", no_phone_));
        team_ = people::AddMembership(app(), lead_, volunteer_);
    }
    testapp::AppServer& app() { return *probe_->app; }
    testhttp::HeaderList AdminSession() { return app().Session(admin_, 1); }
    // Reads the address back because AddPerson numbers it over the whole process, so its value
    // depends on the people added before.
    std::string Email(std::int64_t user) {
        return app().db().Scalar(fmt::format("SELECT email FROM users WHERE user_id = {}", user));
    }
    // E-mail and phone are read from the database at the time of the call, while the names and the
    // role come from the test. Called after a save, it would describe the new contact data.
    std::string Record(std::int64_t user, const std::string& first, const std::string& last,
                       std::int64_t role) {
        return UserRecord(user, first, last, Email(user),
                          app().db().Scalar(fmt::format("SELECT phone FROM users WHERE user_id = {}", user)),
                          role);
    }
    // Sends the form as the first admin, so whether a save is allowed depends on that admin's
    // links.
    testhttp::Response Save(const testhttp::HeaderList& fields) {
        return app().Post("/volunteer/edit", fields, AdminSession());
    }

    std::unique_ptr<accounts::ProbeServer> probe_;
    std::int64_t admin_ = 0, other_admin_ = 0, lead_ = 0, volunteer_ = 0, free_ = 0, inactive_ = 0,
                 admin_linked_ = 0, no_phone_ = 0, foreign_ = 0, team_ = 0;
};

// Linked team leads and volunteers whatever their link's state; admins and unreadable rows left out.
TEST_F(Roster, ListsTheAdminsPeople) {
    accounts::Log log(app());
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        const std::size_t mark = log.Count();
        auto r = testhttp::request(app().port(), method, "/volunteers", AdminSession());
        ASSERT_EQ(r.status, 200) << r.body;
        // Four of the six linked people are expected: the linked admin is left out for the role
        // and the user without a phone because the row cannot be read. The inactive link still
        // counts here, unlike on the edit page.
        const std::string expected = fmt::format(
            "map[ActiveSection:volunteer IsAuthenticated:true ShowAdminNav:true Title:Assigned Volunteers "
            "UserName:Ada Users:[{} {} {} {}]]",
            Record(lead_, "Lee", "Lead", 2), Record(volunteer_, "Val", "Member", 3),
            Record(free_, "Fay", "Free", 3), Record(inactive_, "Ines", "Idle", 3));
        // Both sides are sorted, so the order in which the database returns the rows does not
        // matter.
        EXPECT_EQ(people::SortedLists(people::Page(r)), people::SortedLists(expected));
        // The null phone costs one row and one log line; the page still answers 200 with the other
        // people.
        log.ExpectSince(mark, "Scan error: ");
    }

    // A fresh mark, because the two admins that follow have no unreadable row and must log
    // nothing.
    const std::size_t mark = log.Count();
    auto empty = app().Get("/volunteers", app().Session(other_admin_, 1));
    ASSERT_EQ(empty.status, 200);
    // The closing bracket directly after the record proves that it is the only one in the list.
    EXPECT_NE(people::Page(empty).find("Users:[" + Record(foreign_, "Omar", "Other", 3) + "]"),
              std::string::npos);
    const auto nobody = people::AddPerson(app(), "Nobody", "Here", 1);
    EXPECT_EQ(people::Page(app().Get("/volunteers", app().Session(nobody, 1))),
              "map[ActiveSection:volunteer IsAuthenticated:true ShowAdminNav:true Title:Assigned Volunteers "
              "UserName:Nobody Users:[]]");
    log.ExpectSince(mark, "");
}

TEST_F(Roster, EditPageShowsALinkedPerson) {
    // The first element spells out the tuple type, and the second braced list is converted to it.
    // Roles 3 and 2 are both tried, as volunteers and leads share this page.
    for (auto [user, first, last, role] :
         {std::tuple{volunteer_, "Val", "Member", 3}, {lead_, "Lee", "Lead", 2}}) {
        SCOPED_TRACE(first);
        auto r = app().Get(fmt::format("/volunteer/edit?id={}", user), AdminSession());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(people::Page(r),
                  fmt::format("map[ActiveSection:volunteer IsAuthenticated:true ShowAdminNav:true Title:Edit "
                              "Volunteer UserName:Ada Volunteer:{}]",
                              Record(user, first, last, role)));
    }
}

// Every refusal of the edit page and of the save, with nothing changed.
TEST_F(Roster, RefusalsChangeNothing) {
    const std::string form = "application/x-www-form-urlencoded";
    // Every field but the user and the role holds a value that no fixture user has, so a save that
    // slipped through would show in the table dump.
    auto fields = [&](const std::string& user, const std::string& role) {
        return testhttp::form_encode({{"user_id", user},
                                      {"first_name", "Changed"},
                                      {"last_name", "Changed"},
                                      {"email", "changed@example.org"},
                                      {"phone", "000"},
                                      {"role_id", role}});
    };
    const auto id = [](std::int64_t n) { return std::to_string(n); };
    struct Case {
        std::string name;
        std::string method, target, content_type, body;
        int status;
        std::string answer;
        // Rows may leave this out; empty means that the request must log nothing.
        std::string log{};
    };
    // The rows also pin down the order of the checks. Role 1 for another admin's volunteer gives
    // 400 and not 404, so the role is judged before the link. User id abc with a good role gets
    // past the role check and fails in the lookup with 500 and a log line. The multipart body
    // carries role 3 and is still refused for its role, so its fields are not read. PUT and DELETE
    // answer 200 with an empty body and save nothing.
    const std::vector<Case> cases = {
        {"page without id", "GET", "/volunteer/edit", "", "", 404, "Volunteer not found"},
        {"page with id abc", "GET", "/volunteer/edit?id=abc", "", "", 404, "Volunteer not found"},
        {"page of an unknown id", "GET", "/volunteer/edit?id=987654", "", "", 404, "Volunteer not found"},
        {"page of an admin", "GET", "/volunteer/edit?id=" + id(admin_linked_), "", "", 404,
         "Volunteer not found"},
        {"page of a null phone", "GET", "/volunteer/edit?id=" + id(no_phone_), "", "", 404,
         "Volunteer not found"},
        {"page of an inactive link", "GET", "/volunteer/edit?id=" + id(inactive_), "", "", 404,
         "Volunteer not found"},
        {"page of another admin's volunteer", "GET", "/volunteer/edit?id=" + id(foreign_), "", "", 404,
         "Volunteer not found"},
        {"form with a bad escape", "POST", "/volunteer/edit", form, "user_id=%zz&role_id=3", 400,
         "Invalid form"},
        {"role 1", "POST", "/volunteer/edit", form, fields(id(volunteer_), "1"), 400,
         "Invalid role selection"},
        {"role 4", "POST", "/volunteer/edit", form, fields(id(volunteer_), "4"), 400,
         "Invalid role selection"},
        {"role x", "POST", "/volunteer/edit", form, fields(id(volunteer_), "x"), 400,
         "Invalid role selection"},
        {"role missing", "POST", "/volunteer/edit", form, fields(id(volunteer_), ""), 400,
         "Invalid role selection"},
        {"role 1 for another admin's volunteer", "POST", "/volunteer/edit", form, fields(id(foreign_), "1"),
         400, "Invalid role selection"},
        {"multipart body", "POST", "/volunteer/edit", "multipart/form-data; boundary=B",
         testhttp::multipart_body("B", {{"user_id", id(volunteer_), "", ""}, {"role_id", "3", "", ""}}), 400,
         "Invalid role selection"},
        {"another admin's volunteer", "POST", "/volunteer/edit", form, fields(id(foreign_), "3"), 404,
         "Volunteer not found"},
        {"inactive link", "POST", "/volunteer/edit", form, fields(id(inactive_), "2"), 404,
         "Volunteer not found"},
        {"unknown user", "POST", "/volunteer/edit", form, fields("987654", "2"), 404, "Volunteer not found"},
        {"user id abc", "POST", "/volunteer/edit", form, fields("abc", "3"), 500, "Database error",
         "User verification error: "},
        {"user id empty", "POST", "/volunteer/edit", form, fields("", "2"), 500, "Database error",
         "User verification error: "},
        {"PUT", "PUT", "/volunteer/edit", form, fields(id(volunteer_), "2"), 200, ""},
        {"DELETE", "DELETE", "/volunteer/edit?id=" + id(volunteer_), "", "", 200, ""},
    };
    // One dump serves all cases, since none of them may change a row; a difference is reported
    // under the first case that causes it.
    const std::string before = people::Tables(app());
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = log.Count();
        testhttp::HeaderList headers = AdminSession();
        // The page requests and the DELETE have no body, so they are sent without a content type.
        if (!c.content_type.empty()) {
            headers.emplace_back("Content-Type", c.content_type);
        }
        auto r = testhttp::request(app().port(), c.method, c.target, headers, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, "");
        } else {
            // Refusals are plain text with a line end after the message, not a rendered page.
            EXPECT_EQ(r.body, c.answer + "\n");
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        }
        log.ExpectSince(mark, c.log);
        EXPECT_EQ(people::Tables(app()), before);
    }
}

// A new team lead leaves their team (the row stays, without a member); nothing else touches team rows.
TEST_F(Roster, RoleChangesAndMemberships) {
    const auto other_lead = people::AddPerson(app(), "Lou", "Lead", 2);
    people::Link(app(), admin_, other_lead);
    // Val now leads a team while being a member of another and holding role 3. This shows that a
    // promotion clears only the row where Val is the member and leaves the one where Val leads.
    const auto led_by_val = people::AddMembership(app(), volunteer_, free_);
    const auto lou_team = people::AddMembership(app(), other_lead, no_phone_);
    // The ids rise in the order of insertion, so the expected rows are listed as team_,
    // led_by_val, lou_team.
    auto team_rows = [&] {
        return app().db().Sql("SELECT team_id, volunteer_id, team_lead_id FROM team ORDER BY team_id").rows;
    };
    // A member of nullopt stands for a null volunteer_id, the state of a row whose member has
    // left.
    auto row = [](std::int64_t team, std::optional<std::int64_t> member, std::int64_t lead) {
        return std::vector<std::optional<std::string>>{
            std::to_string(team), member ? std::optional(std::to_string(*member)) : std::nullopt,
            std::to_string(lead)};
    };
    struct Case {
        std::string name;
        std::int64_t user;
        std::string role;
        testpg::TextRows teams_after;
    };
    // The cases build on each other: once Val is promoted, the first row stays without a member in
    // all later cases. Saving an unchanged role, demoting a lead and promoting someone in no team
    // leave the rows alone, and Lou keeps the team even as a volunteer. The roles "02" and "+3"
    // are accepted as 2 and 3.
    const std::vector<Case> cases = {
        {"lead saved as lead again",
         lead_,
         "2",
         {row(team_, volunteer_, lead_), row(led_by_val, free_, volunteer_),
          row(lou_team, no_phone_, other_lead)}},
        {"volunteer saved as volunteer",
         free_,
         "3",
         {row(team_, volunteer_, lead_), row(led_by_val, free_, volunteer_),
          row(lou_team, no_phone_, other_lead)}},
        {"member promoted",
         volunteer_,
         "02",
         {row(team_, std::nullopt, lead_), row(led_by_val, free_, volunteer_),
          row(lou_team, no_phone_, other_lead)}},
        {"lead demoted",
         other_lead,
         "+3",
         {row(team_, std::nullopt, lead_), row(led_by_val, free_, volunteer_),
          row(lou_team, no_phone_, other_lead)}},
        {"volunteer in no team promoted",
         inactive_,
         "2",
         {row(team_, std::nullopt, lead_), row(led_by_val, free_, volunteer_),
          row(lou_team, no_phone_, other_lead)}},
    };
    // Without this the last case would be refused, because a save through an inactive link answers
    // 404.
    people::Sql(app(), fmt::format("UPDATE admin_volunteers SET is_active = true WHERE volunteer_id = {}",
                                   inactive_));
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = log.Count();
        // Built from the user's id, so no two cases collide on the address.
        const std::string email = fmt::format("saved{}@example.org", c.user);
        // Markup, an empty last name and a phone with spaces around it must reach the table
        // exactly as sent.
        auto r = Save({{"user_id", std::to_string(c.user)},
                       {"first_name", "New <First>"},
                       {"last_name", ""},
                       {"email", email},
                       {"phone", " 555 "},
                       {"role_id", c.role}});
        ASSERT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("Location"), "/volunteers");
        EXPECT_EQ(team_rows(), c.teams_after);
        auto user = app().db().Sql(fmt::format(
            "SELECT first_name, last_name, email, phone, role_id::text FROM users WHERE user_id = {}",
            c.user));
        ASSERT_EQ(user.rows.size(), 1u);
        // The stored role is compared with the last character of the one sent, so "02" must be
        // stored as 2 and "+3" as 3.
        EXPECT_EQ(user.rows[0], (std::vector<std::optional<std::string>>{"New <First>", "", email, " 555 ",
                                                                         c.role.substr(c.role.size() - 1)}));
        log.ExpectSince(mark, "");
    }
}

// A save that fails halfway leaves the membership and the user as they were.
TEST_F(Roster, AFailedSaveLeavesEverythingAsItWas) {
    // Already belongs to another user, so saving it for volunteer_ breaks the unique constraint.
    const std::string taken = Email(free_);
    struct Case {
        std::string name;
        std::string breakage, repair;
        std::string email;
        int status;
        std::string answer;
        std::string log;
        // The duplicate key error is expected on the process's standard output, while the other
        // two failures go to the log. An empty text means that nothing may be printed.
        std::string stdout_text;
    };
    // Each case promotes volunteer_, who is a member of team_, so both the team row and the user
    // row are due to change. The three failures hit the user update, the look at the team and the
    // clearing of the membership. The trigger refuses updates only, so the team can still be read
    // and the save gets as far as clearing it.
    const std::vector<Case> cases = {
        {"duplicate e-mail", "", "", taken, 500, "Update failed", "",
         "duplicate key value violates unique constraint"},
        {"team table missing", "ALTER TABLE team RENAME TO team_away", "ALTER TABLE team_away RENAME TO team",
         "fresh@example.org", 500, "Internal server error",
         fmt::format("DB error checking team for user {}: ", volunteer_), ""},
        {"membership cannot be cleared",
         "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'team is "
         "frozen'; "
         "END$$; CREATE TRIGGER frozen BEFORE UPDATE ON team FOR EACH ROW EXECUTE FUNCTION refuse()",
         "DROP TRIGGER frozen ON team; DROP FUNCTION refuse()", "fresh@example.org", 500,
         "Failed to update team assignment",
         fmt::format("Failed to remove volunteer {} from team {}: ", volunteer_, team_), ""},
    };
    accounts::Log log(app());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the breakage and compared with a dump made after the repair, because the
        // dump reads the team table itself, which one case renames away.
        const std::string before = people::Tables(app());
        if (!c.breakage.empty()) {
            people::Sql(app(), c.breakage);
        }
        const std::size_t mark = log.Count();
        // Standard output grows over the whole run, so only what follows this length belongs to
        // the save.
        const std::size_t out_mark = app().process().Stdout().size();
        auto r = Save({{"user_id", std::to_string(volunteer_)},
                       {"first_name", "Promoted"},
                       {"last_name", "Lead"},
                       {"email", c.email},
                       {"phone", "1"},
                       {"role_id", "2"}});
        if (!c.repair.empty()) {
            people::Sql(app(), c.repair);
        }
        const std::string after = people::Tables(app());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer + "\n");
        log.ExpectSince(mark, c.log);
        const std::string printed = app().process().Stdout().substr(out_mark);
        if (c.stdout_text.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_NE(printed.find(c.stdout_text), std::string::npos) << printed;
            EXPECT_FALSE(printed.ends_with("\n")) << "the update's error has no line end";
        }
        EXPECT_EQ(after, before);
    }
    // Comparing dumps shows only that no case changed anything; this names the membership that had
    // to survive.
    EXPECT_EQ(app().db().Scalar(fmt::format("SELECT volunteer_id FROM team WHERE team_id = {}", team_)),
              std::to_string(volunteer_));
}

}  // namespace
