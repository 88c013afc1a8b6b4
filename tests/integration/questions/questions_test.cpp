// The campaign's own questions: what the editor refuses, whose questions an admin and a volunteer reach, the
// answers stored with their response or not at all, the figures against a direct count of the stored answers,
// the export's columns, and a database made before the questions tables.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "results_probe.h"
#include "testapp/app_server.h"
#include "testhttp/client.h"

namespace {

using testhttp::HeaderList;

// The count n is of units, not bytes: Repeat("é", 201) is 201 characters in 402 bytes. That is how
// the tests tell a limit on characters from a limit on bytes.
std::string Repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

// Numbered so that no two choices are alike; a refusal of Lines(61) is then about their number and
// not about a repeat. Each line ends in a newline, the last one too: Lines(2) is "Choice 1\nChoice
// 2\n".
std::string Lines(std::size_t n) {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) {
        out += fmt::format("Choice {}\n", i);
    }
    return out;
}

// An admin with a volunteer and the volunteer's doors on two streets, on a server of its own.
class Campaign {
  public:
    // When the server does not start, the constructor stops early, both ids stay 0 and the reason
    // remains in app().error(). A test therefore checks that error before it uses the campaign.
    // The admin is made first because the volunteer's link needs the admin's id.
    explicit Campaign(testapp::AppOptions options = {}) : app_(std::move(options)) {
        if (!app_.error().empty()) {
            return;
        }
        admin = AddAdmin("admin");
        volunteer = AddVolunteer("vol", admin);
    }

    testapp::AppServer& app() { return app_; }

    std::int64_t AddAdmin(const std::string& name) {
        return app_.AddUser(name + "@example.org", "pw-admin-1", 1, name);
    }
    // A volunteer (role 3) or team lead (role 2) linked to the admin.
    std::int64_t AddVolunteer(const std::string& name, std::int64_t linkedTo, int role = 3) {
        const std::int64_t id = app_.AddUser(name + "@example.org", "pw-vol-1", role, name);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function must return the id. A failed link is reported, and the test goes on with a user
        // who has no admin.
        EXPECT_FALSE(app_.db()
                         .Sql(fmt::format("INSERT INTO admin_volunteers VALUES ({}, {}, true)", linkedTo, id))
                         .err);
        return id;
    }
    // A door of the user's on the street, with its poll row; the poll's id.
    std::int64_t AddPoll(std::int64_t user, const std::string& street = "Oak",
                         const std::string& quadrant = "NE") {
        // One statement makes the address, the appointment and the poll, handing the new
        // address_id from the first to the other two. PostgreSQL runs the appointment insert
        // although nothing reads from it. Each call makes a new address, so two calls for Oak NE
        // give two doors on the same street.
        return std::stoll(app_.db().Scalar(fmt::format(
            "WITH a AS (INSERT INTO address_database (address, street_name, street_type, street_quadrant, "
            "house_number, longitude, latitude) VALUES ('1 {0} St {1}', '{0}', 'St', '{1}', '1', -114, 51) "
            "RETURNING address_id), ap AS (INSERT INTO appointment (user_id, address_id, appointment_date, "
            "appointment_time) SELECT {2}, address_id, '2030-01-02', '09:30' FROM a) INSERT INTO poll "
            "(user_id, "
            "address_id, poll_title, poll_description) SELECT {2}, address_id, 'Door-to-Door Poll', 'x' FROM "
            "a "
            "RETURNING poll_id",
            street, quadrant, user)));
    }

    // Posts as an admin (role 1) and judges nothing, so the same helper serves edits that must
    // succeed and edits that must be refused. A caller that depends on the edit has to check the
    // status itself.
    testhttp::Response Edit(std::int64_t who, const std::string& route, const HeaderList& form) {
        return app_.Post(route, form, app_.Session(who, 1));
    }
    // A question made through the editor; its id.
    std::int64_t AddQuestion(std::int64_t who, const std::string& kind, const std::string& prompt,
                             const std::string& choices = "") {
        auto made = Edit(who, "/questions", {{"kind", kind}, {"prompt", prompt}, {"choices", choices}});
        // A refusal is recorded as a failure but does not stop the function. The id read next
        // would then belong to an older question of this admin, so look at this failure first when
        // later checks go wrong.
        EXPECT_EQ(made.status, 303) << made.body;
        // The editor's reply is not used for the id; the admin's highest question_id is taken as
        // the one just made. This holds while ids grow and nobody else adds questions for that
        // admin in between.
        return std::stoll(app_.db().Scalar(
            fmt::format("SELECT max(question_id) FROM poll_question WHERE admin_id = {}", who)));
    }

    // Sends the fields common to all the tests' answers and then the extra ones, in a role 3
    // session whatever the user's own role is. The response is returned unchecked, since many
    // callers expect a refusal.
    testhttp::Response Answer(std::int64_t user, std::int64_t poll, const HeaderList& extra,
                              const std::string& submission = "") {
        HeaderList form = {{"poll_id", std::to_string(poll)},
                           {"postal_code", "T2E 1A1"},
                           {"question1_voted_before", "true"}};
        form.insert(form.end(), extra.begin(), extra.end());
        // An empty submission leaves the field out of the form altogether. Posts without an id are
        // not matched to one another: three of them for the same poll make three responses, which
        // the export test relies on.
        if (!submission.empty()) {
            form.emplace_back("submission_id", submission);
        }
        return app_.Post("/poll", form, app_.Session(user, 3));
    }

    // The ids of the questions the user's poll form shows, in order.
    std::vector<std::int64_t> Shown(std::int64_t user, int role = 3) {
        auto got = app_.Get("/poll/questions", app_.Session(user, role));
        EXPECT_EQ(got.status, 200) << got.body;
        std::vector<std::int64_t> ids;
        const auto shown = nlohmann::json::parse(got.body, nullptr, false);
        // A reply without a "questions" key reads as an empty list. The order of the array is
        // kept, as the tests compare order as well as content.
        for (const auto& q : shown.value("questions", nlohmann::json::array())) {
            ids.push_back(q["id"].get<std::int64_t>());
        }
        return ids;
    }

    // The text is placed straight after FROM, so callers may add a condition, as in "poll_response
    // WHERE poll_id = 7". The count comes back as text and is compared with "0" or "1", not with a
    // number.
    std::string Count(const std::string& table) { return app_.db().Scalar("SELECT count(*) FROM " + table); }

    std::int64_t admin = 0;
    std::int64_t volunteer = 0;

  private:
    testapp::AppServer app_;
};

// One campaign for the suite; each test makes the rows it reads.
class Questions : public ::testing::Test {
  protected:
    // The server and its database are shared by the suite, so rows left by one test are still
    // there for the next. Tests turn the campaign admin's questions off when they finish, because
    // others compare the volunteer's whole form with an exact list.
    static void SetUpTestSuite() { campaign_ = new Campaign(); }
    static void TearDownTestSuite() {
        delete campaign_;
        campaign_ = nullptr;
    }
    // A fatal failure in SetUp makes the test framework skip the test's body, so no test runs
    // against a server that did not start.
    void SetUp() override { ASSERT_EQ(c().app().error(), ""); }
    static Campaign& c() { return *campaign_; }

    inline static Campaign* campaign_ = nullptr;
};

TEST_F(Questions, TheEditorRefusesEachBadQuestionNamingTheFieldAndStoresNothing) {
    struct Case {
        std::string name, kind, prompt, choices, field;
    };
    // Each case is wrong in one way, so the field named in the refusal can be held against the one
    // at fault. "\n  \n" has lines but no choice, since blank lines do not count, and the 201
    // characters of "é" are over the limit as characters.
    const std::vector<Case> cases = {
        {"no text", "yesno", "", "", "prompt"},
        {"only blanks", "text", " \t ", "", "prompt"},
        {"201 characters", "scale", Repeat("é", 201), "", "prompt"},
        {"no choices", "choice", "Which?", "\n  \n", "choices"},
        {"61 choices", "choice", "Which?", Lines(61), "choices"},
        {"a choice twice", "choice", "Which?", "Red\nBlue\nRed", "choices"},
        {"a choice of 201 characters", "choice", "Which?", Repeat("x", 201), "choices"},
        {"an unknown kind", "ranking", "Which?", "", "kind"},
    };
    // The count is compared with its value before the cases, not with zero, because the shared
    // database may already hold questions from other tests.
    const std::string before = c().Count("poll_question");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto refused = c().Edit(c().admin, "/questions",
                                {{"kind", k.kind}, {"prompt", k.prompt}, {"choices", k.choices}});
        EXPECT_EQ(refused.status, 400);
        // The match runs from the alert's markup into the start of its text, so the field's name
        // has to open the message. The same word elsewhere on the page, such as in a label, does
        // not satisfy it.
        EXPECT_NE(
            refused.body.find("role=\"alert\" id=\"form-error\"><i class=\"fa-solid fa-circle-exclamation "
                              "mt-1\" aria-hidden=\"true\"></i><p>" +
                              k.field + ": "),
            std::string::npos)
            << refused.body;
        EXPECT_EQ(c().Count("poll_question"), before);
    }
    // The limits themselves are fine: 200 characters (400 bytes) and 60 choices.
    c().AddQuestion(c().admin, "text", Repeat("é", 200));
    const std::int64_t sixty = c().AddQuestion(c().admin, "choice", "Sixty?", Lines(60));
    // Lines(60) ends in a newline, so a stored count of 60 also shows that the empty piece after
    // the last newline is not taken as a choice.
    EXPECT_EQ(c().app().db().Scalar(fmt::format(
                  "SELECT cardinality(choices) FROM poll_question WHERE question_id = {}", sixty)),
              "60");
    // An edit is checked as a new question is, and a refused one changes nothing.
    auto edit =
        c().Edit(c().admin, "/questions/update",
                 {{"question_id", std::to_string(sixty)}, {"prompt", "Sixty?"}, {"choices", Lines(61)}});
    EXPECT_EQ(edit.status, 400);
    EXPECT_NE(edit.body.find("choices: a question has at most 60 choices"), std::string::npos);
    EXPECT_EQ(c().app().db().Scalar(fmt::format(
                  "SELECT cardinality(choices) FROM poll_question WHERE question_id = {}", sixty)),
              "60");
    // The form lists active questions, so toggling each id it shows turns that question off and
    // leaves the form empty for the tests that follow.
    for (const std::int64_t id : c().Shown(c().volunteer)) {
        c().Edit(c().admin, "/questions/toggle", {{"question_id", std::to_string(id)}});
    }
}

TEST_F(Questions, AnotherAdminsQuestionsAreMissingToTheAdminAndTheirVolunteers) {
    const std::int64_t other = c().AddAdmin("other");
    const std::int64_t theirVolunteer = c().AddVolunteer("theirs", other);
    const std::int64_t mine = c().AddQuestion(c().admin, "yesno", "Mine, not theirs?");
    const std::int64_t theirs = c().AddQuestion(other, "yesno", "Theirs?");

    auto page = c().app().Get("/questions", c().app().Session(other, 1));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("Mine, not theirs?"), std::string::npos);
    // The search is case sensitive, so "Theirs?" cannot be found inside "Mine, not theirs?" and
    // has to come from the other admin's own question.
    EXPECT_NE(page.body.find("Theirs?"), std::string::npos);

    // Three changes name a question that exists but belongs to someone else. The last names a
    // twenty-digit id, beyond the 64-bit maximum of 9223372036854775807, so no row can have it.
    // All four must get the same 404 and the same text, so the reply does not reveal that a
    // question exists elsewhere.
    const std::vector<std::pair<std::string, HeaderList>> changes = {
        {"/questions/update", {{"question_id", std::to_string(mine)}, {"prompt", "Taken over"}}},
        {"/questions/toggle", {{"question_id", std::to_string(mine)}}},
        {"/questions/move", {{"question_id", std::to_string(mine)}, {"direction", "up"}}},
        {"/questions/toggle", {{"question_id", "99999999999999999999"}}},
    };
    for (const auto& [route, form] : changes) {
        SCOPED_TRACE(route);
        auto refused = c().Edit(other, route, form);
        EXPECT_EQ(refused.status, 404);
        EXPECT_EQ(refused.body, "Question not found\n");
    }
    // Prompt and state are read together, so one comparison shows that neither the update nor the
    // toggle reached the row. PostgreSQL writes the boolean as "true" when it is joined to text.
    EXPECT_EQ(c().app().db().Scalar(fmt::format(
                  "SELECT prompt || ' ' || is_active FROM poll_question WHERE question_id = {}", mine)),
              "Mine, not theirs? true");

    // Each volunteer sees their own admin's questions; a team lead is linked the same way.
    const std::int64_t lead = c().AddVolunteer("lead", c().admin, 2);
    // These lists are exact, so they hold only if earlier tests have turned their questions off.
    // The lead is asked for with role 2, to show that the link to the admin decides the questions
    // for that role too.
    EXPECT_EQ(c().Shown(c().volunteer), std::vector<std::int64_t>{mine});
    EXPECT_EQ(c().Shown(lead, 2), std::vector<std::int64_t>{mine});
    EXPECT_EQ(c().Shown(theirVolunteer), std::vector<std::int64_t>{theirs});
    auto foreign =
        c().Answer(c().volunteer, c().AddPoll(c().volunteer), {{fmt::format("extra_{}", theirs), "yes"}});
    // The question exists and is active, but for another admin. The refusal is worded as for an id
    // that was never used.
    EXPECT_EQ(foreign.status, 400);
    EXPECT_EQ(foreign.body, fmt::format("extra_{}: no such question on this poll\n", theirs));
    // The other admin's question may stay on: it does not appear on the form of this campaign's
    // volunteer, which is the one other tests compare.
    c().Edit(c().admin, "/questions/toggle", {{"question_id", std::to_string(mine)}});
}

TEST_F(Questions, OrderAndSwitchingOffDecideWhatTheFormShows) {
    const std::int64_t a = c().AddQuestion(c().admin, "yesno", "First?");
    const std::int64_t b = c().AddQuestion(c().admin, "scale", "Second?");
    const std::int64_t d = c().AddQuestion(c().admin, "text", "Third?");
    // New questions join at the end, so the form starts in the order they were made.
    EXPECT_EQ(c().Shown(c().volunteer), (std::vector<std::int64_t>{a, b, d}));
    // The third question moves one place, past the second: a, b, d becomes a, d, b.
    ASSERT_EQ(
        c().Edit(c().admin, "/questions/move", {{"question_id", std::to_string(d)}, {"direction", "up"}})
            .status,
        303);
    // The first question shown has nothing visible above it. Moving it up is still answered with a
    // redirect and not an error, and the order shown stays a, d, b.
    ASSERT_EQ(
        c().Edit(c().admin, "/questions/move", {{"question_id", std::to_string(a)}, {"direction", "up"}})
            .status,
        303);
    EXPECT_EQ(c().Shown(c().volunteer), (std::vector<std::int64_t>{a, d, b}));
    ASSERT_EQ(c().Edit(c().admin, "/questions/toggle", {{"question_id", std::to_string(d)}}).status, 303);
    EXPECT_EQ(c().Shown(c().volunteer), (std::vector<std::int64_t>{a, b}));
    // An answer given before the question was turned off (it waited in a phone's outbox) still stores the
    // door's response; the answer to the question that is off is left out.
    const std::int64_t late = c().AddPoll(c().volunteer);
    auto off = c().Answer(c().volunteer, late, {{fmt::format("extra_{}", d), "late"}});
    EXPECT_EQ(off.status, 303) << off.body;
    EXPECT_EQ(c().Count(fmt::format("poll_response WHERE poll_id = {}", late)), "1");
    EXPECT_EQ(c().Count(fmt::format("poll_question_answer WHERE question_id = {}", d)), "0");
    // Only a and b are toggled here. The question d is already off, and another toggle would turn
    // it on again for the tests that follow.
    for (const std::int64_t id : {a, b}) {
        c().Edit(c().admin, "/questions/toggle", {{"question_id", std::to_string(id)}});
    }
    EXPECT_TRUE(c().Shown(c().volunteer).empty());
}

TEST_F(Questions, EachBadAnswerIsRefusedNamingItsFieldAndStoresNeitherItNorTheResponse) {
    const std::int64_t yesno = c().AddQuestion(c().admin, "yesno", "Yes or no?");
    const std::int64_t choice = c().AddQuestion(c().admin, "choice", "Colour?", "Red\nBlue");
    const std::int64_t scale = c().AddQuestion(c().admin, "scale", "How much?");
    const std::int64_t text = c().AddQuestion(c().admin, "text", "Why?");
    // A question of its own for the good answer, so that no case sends the same field twice, once
    // right and once wrong.
    const std::int64_t good = c().AddQuestion(c().admin, "yesno", "Answered well?");
    const auto field = [](std::int64_t id) { return fmt::format("extra_{}", id); };
    struct Case {
        std::string field, value, reason;
    };
    // The values sit close to what is allowed: "red" differs from the choice "Red" in case alone,
    // 0 and 6 are just outside 1 to 5, and 3.5 is inside the range but not whole. An id that no
    // question has and a suffix that is no number get the same reason.
    const std::vector<Case> cases = {
        {field(yesno), "maybe", "the answer is yes or no"},
        {field(choice), "Green", "the answer is not one of the question's choices"},
        {field(choice), "red", "the answer is not one of the question's choices"},
        {field(scale), "0", "the answer is a number from 1 to 5"},
        {field(scale), "6", "the answer is a number from 1 to 5"},
        {field(scale), "3.5", "the answer is a number from 1 to 5"},
        {field(text), Repeat("é", 501), "the answer has at most 500 characters"},
        {"extra_987654", "yes", "no such question on this poll"},
        {"extra_x", "yes", "no such question on this poll"},
    };
    // One poll serves all the cases, so a single count of zero after the loop covers each of them.
    const std::int64_t poll = c().AddPoll(c().volunteer);
    for (const Case& k : cases) {
        // The value is cut to ten bytes for the trace, or the case with 501 characters would fill
        // the failure message.
        SCOPED_TRACE(k.field + "=" + k.value.substr(0, 10));
        // A good answer beside the bad one is not stored either.
        auto refused =
            c().Answer(c().volunteer, poll, {{field(good), "yes"}, {k.field, k.value}}, "refused-id");
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body, k.field + ": " + k.reason + "\n");
    }
    const std::string where = fmt::format(" WHERE poll_id = {}", poll);
    EXPECT_EQ(c().Count("poll_response" + where), "0");
    // The refused posts all carried this submission id. It must not be kept, since the corrected
    // form below is sent with the same id and would otherwise be taken for a resend and not
    // stored.
    EXPECT_EQ(c().Count("poll_submission WHERE submission_id = 'refused-id'"), "0");

    // The same form with good answers is stored, each in its stored form; an empty answer is no answer.
    auto stored = c().Answer(c().volunteer, poll,
                             {{field(yesno), "no"},
                              {field(choice), "Blue"},
                              {field(scale), "05"},
                              {field(text), Repeat("é", 500)}},
                             "refused-id");
    ASSERT_EQ(stored.status, 303) << stored.body;
    // The answers come back in the order the questions were made: "no" whole, "Blue" cut to "Blu",
    // "05" stored as "5", and three of the 500 characters of "é". The cut keeps the comparison
    // short. The unanswered question adds nothing to the list.
    EXPECT_EQ(
        c().app().db().Scalar(fmt::format(
            "SELECT string_agg(left(qa.answer, 3), ',' ORDER BY qa.question_id) FROM poll_question_answer qa "
            "JOIN poll_response r ON r.poll_response_id = qa.response_id WHERE r.poll_id = {}",
            poll)),
        "no,Blu,5," + Repeat("é", 3));
    // An empty value is accepted even for the yes or no question, where "maybe" was refused. A
    // form whose optional questions were left blank can therefore still be saved.
    auto blank =
        c().Answer(c().volunteer, c().AddPoll(c().volunteer), {{field(yesno), ""}, {field(text), ""}});
    ASSERT_EQ(blank.status, 303);
    for (const std::int64_t id : {yesno, choice, scale, text, good}) {
        c().Edit(c().admin, "/questions/toggle", {{"question_id", std::to_string(id)}});
    }
}

// The extra answers and the response are one transaction: an answer the database refuses (a trigger of this
// test's) takes the response and the submission id with it, so the corrected resend is stored.
TEST_F(Questions, AFailingAnswerInsertLeavesNeitherTheAnswersNorTheResponse) {
    const std::int64_t first = c().AddQuestion(c().admin, "yesno", "First?");
    const std::int64_t second = c().AddQuestion(c().admin, "text", "Second?");
    // The trigger raises an error for the answer "boom" and returns other rows unchanged. It acts
    // on the table the whole suite shares, so it has to be dropped before the test ends.
    ASSERT_FALSE(c().app()
                     .db()
                     .Sql(R"(
        CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
            IF NEW.answer = 'boom' THEN
                RAISE EXCEPTION 'refused by the test';
            END IF;
            RETURN NEW;
        END $$;
        CREATE TRIGGER refuse_boom BEFORE INSERT ON poll_question_answer
            FOR EACH ROW EXECUTE FUNCTION refuse_boom();)")
                     .err);
    const std::int64_t poll = c().AddPoll(c().volunteer);
    const HeaderList bad = {{fmt::format("extra_{}", first), "yes"},
                            {fmt::format("extra_{}", second), "boom"}};
    // Run without and with a submission id, since the second form has one more row to undo. The
    // same poll is used both times, so its response count must still be zero after the second
    // failure.
    for (const std::string submission : {"", "tx-id"}) {
        SCOPED_TRACE(submission);
        auto failed = c().Answer(c().volunteer, poll, bad, submission);
        // This is 500 and not 400: "boom" is a valid text answer, so it passes the checks on the
        // form and fails at the insert.
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, "Failed to save poll response\n");
        EXPECT_EQ(c().Count(fmt::format("poll_response WHERE poll_id = {}", poll)), "0");
        EXPECT_EQ(c().Count("poll_submission WHERE submission_id = 'tx-id'"), "0");
    }
    auto good = c().Answer(
        c().volunteer, poll,
        {{fmt::format("extra_{}", first), "yes"}, {fmt::format("extra_{}", second), "fine"}}, "tx-id");
    ASSERT_EQ(good.status, 303) << good.body;
    EXPECT_EQ(c().Count(fmt::format("poll_question_answer WHERE question_id IN ({}, {})", first, second)),
              "2");
    // Later tests store answers in the same table, so the trigger goes. The function stays behind,
    // but nothing calls it any more.
    ASSERT_FALSE(c().app().db().Sql("DROP TRIGGER refuse_boom ON poll_question_answer").err);
    for (const std::int64_t id : {first, second}) {
        c().Edit(c().admin, "/questions/toggle", {{"question_id", std::to_string(id)}});
    }
}

TEST_F(Questions, AResendStoresNothingMore) {
    const std::int64_t q = c().AddQuestion(c().admin, "choice", "Route?", "North\nSouth");
    const std::int64_t poll = c().AddPoll(c().volunteer);
    const std::string field = fmt::format("extra_{}", q);
    auto first = c().Answer(c().volunteer, poll, {{field, "North"}}, "0123456789abcdef0123456789abcdef");
    ASSERT_EQ(first.status, 303) << first.body;
    // The first resend repeats the answer and the second changes it to "South" under the same id.
    // Both are answered like the first post, with the same Location, so the sender cannot tell
    // them from a fresh save.
    for (const std::string again : {"North", "South"}) {
        auto resent = c().Answer(c().volunteer, poll, {{field, again}}, "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(resent.status, 303);
        EXPECT_EQ(resent.header("Location"), first.header("Location"));
    }
    EXPECT_EQ(c().Count(fmt::format("poll_response WHERE poll_id = {}", poll)), "1");
    // The stored answers are joined so that a wrong result explains itself: an added row would
    // read "North,South" and a replaced one "South". The first answer must win.
    EXPECT_EQ(c().app().db().Scalar(fmt::format(
                  "SELECT string_agg(answer, ',') FROM poll_question_answer WHERE question_id = {}", q)),
              "North");
    c().Edit(c().admin, "/questions/toggle", {{"question_id", std::to_string(q)}});
}

// The export's header is the response id and the admin's questions in order; each response of the admin's
// volunteers is a row with its answers under their questions. A question's text is a cell like any other.
TEST_F(Questions, TheExportHasAColumnPerQuestionBesideEachResponse) {
    // A server of its own, because the whole file is compared below and other tests' questions and
    // responses would add columns and rows to it.
    Campaign own;
    ASSERT_EQ(own.app().error(), "");
    const std::int64_t colour = own.AddQuestion(own.admin, "choice", "=Colour", "Red\nBlue");
    const std::int64_t why = own.AddQuestion(own.admin, "text", "Why?");
    const std::int64_t poll = own.AddPoll(own.volunteer);
    // Three responses to one poll, sent without submission ids so that each is stored: one answers
    // the first question, one answers nothing and one answers the second.
    ASSERT_EQ(own.Answer(own.volunteer, poll, {{fmt::format("extra_{}", colour), "Red"}}).status, 303);
    ASSERT_EQ(own.Answer(own.volunteer, poll, {}).status, 303);
    ASSERT_EQ(own.Answer(own.volunteer, poll, {{fmt::format("extra_{}", why), "+1 for parks"}}).status, 303);
    // The move puts the second question first, so the columns can be seen to follow the admin's
    // order and not the order of the ids.
    ASSERT_EQ(
        own.Edit(own.admin, "/questions/move", {{"question_id", std::to_string(why)}, {"direction", "up"}})
            .status,
        303);
    const std::string ids = own.app().db().Scalar(
        "SELECT string_agg(poll_response_id::text, ',' ORDER BY 1) FROM "
        "poll_response");
    const std::vector<std::string> id = [&] {
        std::vector<std::string> out;
        // Splits the ids at the commas. For "7,8,9" next is 1, 3 and 5; the last find fails and is
        // clamped to the length, and at then becomes 6 and ends the loop. An empty string gives
        // one empty piece, which the size check below catches.
        for (std::size_t at = 0, next; at <= ids.size(); at = next + 1) {
            next = std::min(ids.find(',', at), ids.size());
            out.push_back(ids.substr(at, next - at));
        }
        return out;
    }();
    ASSERT_EQ(id.size(), 3u);

    auto file = own.app().Get("/results/questions.csv", own.app().Session(own.admin, 1));
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.header("Content-Type"), "text/csv; charset=utf-8");
    // Cells that begin with "=" or "+" get a leading apostrophe, in the header as well as in the
    // rows, so a spreadsheet shows them as text and does not run them as formulas. The response
    // without answers keeps its row, with empty cells.
    EXPECT_EQ(results::ParseCsv(file.body),
              (std::vector<std::vector<std::string>>{{"response_id", "Why?", "'=Colour"},
                                                     {id[0], "", "Red"},
                                                     {id[1], "", ""},
                                                     {id[2], "'+1 for parks", ""}}));
    // With raw=1 the apostrophes are left out and the text is as it was typed. Row 3, column 1 is
    // the third response under "Why?", which has moved to the front.
    auto raw = own.app().Get("/results/questions.csv?raw=1", own.app().Session(own.admin, 1));
    EXPECT_EQ(results::ParseCsv(raw.body)[0], (std::vector<std::string>{"response_id", "Why?", "=Colour"}));
    EXPECT_EQ(results::ParseCsv(raw.body)[3][1], "+1 for parks");

    // The existing export keeps its columns.
    auto responses = own.app().Get("/results/responses.csv", own.app().Session(own.admin, 1));
    EXPECT_EQ(results::ParseCsv(responses.body)[0].size(), 14u);
    // Another admin's export has their questions only: none.
    const std::int64_t other = own.AddAdmin("other");
    auto theirs = own.app().Get("/results/questions.csv", own.app().Session(other, 1));
    // With no questions and no responses to show, the file still has its header row, holding
    // response_id alone.
    EXPECT_EQ(results::ParseCsv(theirs.body), (std::vector<std::vector<std::string>>{{"response_id"}}));
}

// The results page's figures of each question, printed by a probe template, against a count over the stored
// answers made here with SQL of the test's own.
constexpr const char* kFiguresLayout =
    "{{define \"layout\"}}{{range .Questions}}{{$q := .ID}}{{range .Overall}}{{$q}}||{{.Answer}}={{.Count}}\n"
    "{{end}}{{range .Streets}}{{$s := print .StreetName \" \" .StreetType \" \" .Quadrant}}{{$n := .Counts}}"
    "{{range $i, $c := $n}}{{$q}}|{{$s}}|{{$i}}={{$c}}\n{{end}}{{end}}{{end}}{{end}}";

// Two maps with the same keys are built, one parsed from the page and one counted by SQL, and
// compared whole. A missing, extra or wrong figure therefore fails without a list of expected
// numbers in the test.
TEST(QuestionResults, EachQuestionsFiguresEqualADirectCountOfTheStoredAnswers) {
    // Declared before the campaign and so destroyed after it: the server is given the probe's
    // directory for its templates and must not outlive it.
    results::Probe probe(kFiguresLayout);
    testapp::AppOptions options;
    options.templates = probe.dir.path();
    Campaign c(options);
    ASSERT_EQ(c.app().error(), "");
    const std::int64_t lead = c.AddVolunteer("lead", c.admin, 2);
    const std::int64_t other = c.AddAdmin("other");
    const std::int64_t stranger = c.AddVolunteer("stranger", other);
    const std::int64_t yesno = c.AddQuestion(c.admin, "yesno", "Yes?");
    const std::int64_t choice = c.AddQuestion(c.admin, "choice", "Colour?", "Red\nBlue\nGreen");
    const std::int64_t scale = c.AddQuestion(c.admin, "scale", "Scale?");
    const std::int64_t text = c.AddQuestion(c.admin, "text", "Why?");
    const std::int64_t theirs = c.AddQuestion(other, "yesno", "Theirs?");
    const auto f = [](std::int64_t id) { return fmt::format("extra_{}", id); };

    struct Write {
        std::int64_t user;
        std::string street, quadrant;
        HeaderList answers;
    };
    // Overall this gives yes 3 and no 1; Red 2, Blue 1 and Green 1; 4 twice, 5 once and 1 once;
    // and three texts. Oak NE has two doors that must be added together, while Oak SW is a street
    // apart. Pine has a response without answers, and the stranger's answer belongs to the other
    // admin.
    const std::vector<Write> writes = {
        {c.volunteer, "Oak", "NE", {{f(yesno), "yes"}, {f(choice), "Red"}, {f(scale), "4"}, {f(text), "a"}}},
        {c.volunteer, "Oak", "NE", {{f(yesno), "no"}, {f(choice), "Red"}, {f(scale), "5"}}},
        {c.volunteer, "Oak", "SW", {{f(yesno), "yes"}, {f(choice), "Blue"}, {f(text), "b"}}},
        {lead, "Elm", "NE", {{f(yesno), "yes"}, {f(scale), "1"}, {f(text), "c"}}},
        {lead, "Elm", "NE", {{f(choice), "Green"}, {f(scale), "4"}}},
        {c.volunteer, "Pine", "NW", {}},
        {stranger, "Oak", "NE", {{f(theirs), "yes"}}},
    };
    for (const Write& w : writes) {
        auto stored = c.Answer(w.user, c.AddPoll(w.user, w.street, w.quadrant), w.answers);
        ASSERT_EQ(stored.status, 303) << stored.body;
    }
    // A choice taken off the question afterwards still counts.
    ASSERT_EQ(
        c.Edit(c.admin, "/questions/update",
               {{"question_id", std::to_string(choice)}, {"prompt", "Colour?"}, {"choices", "Red\nBlue"}})
            .status,
        303);

    auto page = c.app().Get("/results", c.app().Session(c.admin, 1));
    ASSERT_EQ(page.status, 200) << page.body;
    // question|street|answer -> count, without the zeros the page shows for answers not given. A street's
    // counts are in the order of the question's overall answers, read back from the same page.
    std::map<std::string, std::string> shown;
    // For each question, its answers in the order of the overall lines. The template prints a
    // question's overall lines before its streets, so the list is complete when a street's
    // position is looked up in it.
    std::map<std::string, std::vector<std::string>> order;
    std::size_t at = 0;
    while (at < page.body.size()) {
        const std::size_t end = std::min(page.body.find('\n', at), page.body.size());
        const std::string line = page.body.substr(at, end - at);
        at = end + 1;
        // The count follows the last "=", so the search for it runs from the end and an answer may
        // hold a "=" itself.
        const std::size_t q = line.find('|'), s = line.find('|', q + 1), eq = line.rfind('=');
        const std::string question = line.substr(0, q), street = line.substr(q + 1, s - q - 1);
        std::string answer = line.substr(s + 1, eq - s - 1);
        // "7||Red=2" has an empty street and puts Red at position 0 for question 7. "7|Oak St
        // NE|0=2" then gives a position instead of an answer; it is looked up, and the figure is
        // kept under "7|Oak St NE|Red".
        if (street.empty()) {
            order[question].push_back(answer);
        } else {
            answer = order[question][std::stoul(answer)];
        }
        // The SQL count has no row for an answer nobody gave, so the page's zeros are dropped or
        // the two maps could not be equal.
        if (line.substr(eq + 1) != "0") {
            shown[question + "|" + street + "|" + answer] = line.substr(eq + 1);
        }
    }
    std::map<std::string, std::string> counted;
    // Text answers are reduced to an empty string, so they are counted together per question, as
    // the page does, and not one by one. The two halves of the union give the overall figures,
    // with an empty street, and the figures per street. The filter on admin_id leaves out the
    // other admin's question.
    auto direct = c.app().db().Sql(fmt::format(
        "WITH given AS (SELECT qa.question_id AS q, a.street_name || ' ' || a.street_type || ' ' || "
        "a.street_quadrant AS street, CASE WHEN q.kind = 'text' THEN '' ELSE qa.answer END AS answer FROM "
        "poll_question_answer qa JOIN poll_question q USING (question_id) JOIN poll_response r ON "
        "r.poll_response_id = qa.response_id JOIN poll p USING (poll_id) JOIN address_database a USING "
        "(address_id) WHERE q.admin_id = {}) SELECT q || '||' || answer, count(*) FROM given GROUP BY q, "
        "answer UNION ALL SELECT q || '|' || street || '|' || answer, count(*) FROM given GROUP BY q, "
        "street, "
        "answer",
        c.admin));
    ASSERT_FALSE(direct.err) << *direct.err;
    for (const auto& row : direct.rows) {
        counted[*row[0]] = *row[1];
    }
    // Two empty maps are equal too, so this makes sure the comparison below has something to
    // compare.
    EXPECT_FALSE(counted.empty());
    EXPECT_EQ(shown, counted);
    // Green is no longer among the question's choices, but its one answer still has a figure.
    EXPECT_EQ(shown.count(fmt::format("{}||Green", choice)), 1u);
    EXPECT_EQ(shown.count(fmt::format("{}||yes", theirs)), 0u);
}

// A database made before the questions tables: the poll form, its answers and the results work as before,
// the form's script is told there are no questions, and an extra answer names no question.
TEST(WithoutQuestionTables, ThePollAndTheResultsWorkAsBefore) {
    // A separate campaign, since dropping the tables would break the tests that share the suite's
    // server.
    Campaign c;
    ASSERT_EQ(c.app().error(), "");
    // The tables are dropped while the server is running, so anything it learned about them at its
    // start no longer holds when the requests arrive.
    ASSERT_FALSE(c.app().db().Sql("DROP TABLE poll_question_answer, poll_question").err);
    const std::int64_t poll = c.AddPoll(c.volunteer);
    const std::string address =
        c.app().db().Scalar(fmt::format("SELECT address_id FROM poll WHERE poll_id = {}", poll));
    auto form = c.app().Get("/poll?address_id=" + address, c.app().Session(c.volunteer, 3));
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("data-extra-questions hidden"), std::string::npos);
    auto shown = c.app().Get("/poll/questions", c.app().Session(c.volunteer, 3));
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, R"({"questions":[]})");
    // The same form is sent twice under one submission id. Both are answered with a redirect and
    // one response is stored, so recognising a resend does not depend on the questions tables.
    EXPECT_EQ(c.Answer(c.volunteer, poll, {}, "old-schema").status, 303);
    EXPECT_EQ(c.Answer(c.volunteer, poll, {}, "old-schema").status, 303);
    EXPECT_EQ(c.Count("poll_response"), "1");
    auto extra = c.Answer(c.volunteer, poll, {{"extra_1", "yes"}});
    // An extra answer is refused as one to an unknown question, with 400. The missing table must
    // not surface as a server error.
    EXPECT_EQ(extra.status, 400);
    EXPECT_EQ(extra.body, "extra_1: no such question on this poll\n");
    auto results = c.app().Get("/results", c.app().Session(c.admin, 1));
    EXPECT_EQ(results.status, 200);
    EXPECT_NE(results.body.find("Add questions of your own to the poll form"), std::string::npos);
    // The editor and the export are opened as well: with no table to read, both must still answer
    // 200.
    EXPECT_EQ(c.app().Get("/questions", c.app().Session(c.admin, 1)).status, 200);
    EXPECT_EQ(c.app().Get("/results/questions.csv", c.app().Session(c.admin, 1)).status, 200);
    // Still the one response from the resent form, so the refused extra answer left nothing
    // behind.
    EXPECT_EQ(c.Count("poll_response"), "1");
}

}  // namespace
