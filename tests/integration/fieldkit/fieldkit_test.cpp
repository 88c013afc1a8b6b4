// Poll answers that carry a submission id are stored once however often they arrive; the map settings and
// the offline worker are served.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "field.h"
#include "pg/pool.h"

namespace {

constexpr const char* kMissingTable = "Poll submissions table missing: resent answers may be stored twice";

// A volunteer with a poll row of their own on a server of the suite.
class Resend : public field::ProbeSuite<Resend> {
  protected:
    static void SetUpTestSuite() {
        // Room for ten requests in the database at once.
        testapp::AppOptions options;
        options.dotenv = {{"DB_MAX_CONNS", "16"}, {"HTTP_THREADS", "16"}};
        probe_ = new field::Probe(options);
        if (app().error().empty()) {
            user_ = app().AddUser("vera@example.org", "pw", 3, "Vera");
        }
    }
    static std::int64_t OwnPoll() {
        const std::int64_t address = field::AddAddress(app());
        field::AddAppointment(app(), user_, address);
        return field::AddPoll(app(), user_, address);
    }
    // submission: the submission_id field, absent when nullopt.
    static testhttp::Response Send(std::int64_t poll, const std::optional<std::string>& submission,
                                   const std::string& postal = "T2E 1A1") {
        testhttp::HeaderList form = {{"poll_id", std::to_string(poll)}, {"postal_code", postal}};
        if (submission) {
            form.emplace_back("submission_id", *submission);
        }
        return app().Post("/poll", form, app().Session(user_, 3));
    }
    static std::string Responses(std::int64_t poll) {
        return app().db().Scalar(fmt::format("SELECT count(*) FROM poll_response WHERE poll_id = {}", poll));
    }

    static std::int64_t user_;
};

std::int64_t Resend::user_ = 0;

TEST_F(Resend, AnIdIsStoredOnceAndItsRepeatAnswersTheSameRedirect) {
    const std::int64_t poll = OwnPoll();
    auto first = Send(poll, "3f2a9c1e0b7d4a5e8c6f1a2b3c4d5e6f", "first");
    ASSERT_EQ(first.status, 303) << first.body;
    EXPECT_EQ(first.header("Location"), "/volunteer/Addresses");
    EXPECT_EQ(Responses(poll), "1");
    EXPECT_EQ(app().db().Scalar("SELECT s.response_id = r.poll_response_id FROM poll_submission s JOIN "
                                "poll_response r ON r.poll_id = " +
                                std::to_string(poll) +
                                " WHERE s.submission_id = '3f2a9c1e0b7d4a5e8c6f1a2b3c4d5e6f'"),
              "t");

    auto again = Send(poll, "3f2a9c1e0b7d4a5e8c6f1a2b3c4d5e6f", "again");
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.header("Location"), first.header("Location"));
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(
        app().db().Scalar(fmt::format(
            "SELECT string_agg(respondent_postal_code, ',') FROM poll_response WHERE poll_id = {}", poll)),
        "first");
}

// Without an id, and with an empty one, every post is an answer of its own; ids differ per answer.
TEST_F(Resend, PostsWithoutOrWithDifferentIdsStoreEachAnswer) {
    struct Case {
        std::string name;
        std::optional<std::string> first, second;
    };
    const std::vector<Case> cases = {
        {"no id", std::nullopt, std::nullopt},
        {"an empty id", "", ""},
        {"two ids", "id-one", "id-two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t poll = OwnPoll();
        ASSERT_EQ(Send(poll, c.first).status, 303);
        ASSERT_EQ(Send(poll, c.second).status, 303);
        EXPECT_EQ(Responses(poll), "2");
    }
}

// The checks of the form come first: a refused post claims no id, so the corrected form is stored.
TEST_F(Resend, RefusedPostsClaimNoId) {
    const std::int64_t poll = OwnPoll();
    auto foreign =
        app().Post("/poll", {{"poll_id", "987654"}, {"submission_id", "kept-free"}}, app().Session(user_, 3));
    EXPECT_EQ(foreign.status, 400);
    auto overlong = Send(poll, std::string(129, 'a'));
    EXPECT_EQ(overlong.status, 400);
    EXPECT_EQ(overlong.body, "Invalid form\n");
    EXPECT_EQ(Responses(poll), "0");
    EXPECT_EQ(app().db().Scalar("SELECT count(*) FROM poll_submission WHERE submission_id = 'kept-free'"),
              "0");
    ASSERT_EQ(Send(poll, "kept-free").status, 303);
    ASSERT_EQ(Send(poll, std::string(128, 'a')).status, 303);
    EXPECT_EQ(Responses(poll), "2");
}

// Ten sends of one answer at once. A transaction that holds the same id, not yet committed, makes all ten
// wait on the key; once it rolls back one of them claims the id and the others find it taken.
TEST_F(Resend, SimultaneousSendsOfOneIdStoreOneRow) {
    const std::int64_t poll = OwnPoll();
    const std::string id = "c0ffee00c0ffee00c0ffee00c0ffee00";
    pg::Pool holder(app().db().conninfo(), 1);
    auto blocking = holder.Begin();
    ASSERT_TRUE(blocking) << blocking.error().message;
    ASSERT_TRUE(blocking->Exec("INSERT INTO poll_submission (submission_id) VALUES ($1)", {id}));

    std::vector<std::future<testhttp::Response>> sends;
    for (int i = 0; i < 10; ++i) {
        sends.push_back(std::async(std::launch::async, [&] { return Send(poll, id); }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool all_waiting = false;
    while (!all_waiting && std::chrono::steady_clock::now() < deadline) {
        all_waiting = app().db().Scalar(
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                          "current_database() AND wait_event_type = 'Lock'") == "10";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(blocking->Rollback());
    EXPECT_TRUE(all_waiting) << "the sends did not all reach the database";
    for (auto& s : sends) {
        auto r = s.get();
        EXPECT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("Location"), "/volunteer/Addresses");
    }
    EXPECT_EQ(Responses(poll), "1");
    EXPECT_EQ(app().db().Scalar(fmt::format("SELECT count(*) FROM poll_submission WHERE submission_id = '{}' "
                                            "AND response_id IS NOT NULL",
                                            id)),
              "1");
}

// A failing response insert leaves the id unclaimed, so the answer sent again is stored.
TEST_F(Resend, AFailedInsertLeavesTheIdFree) {
    const std::int64_t poll = OwnPoll();
    ASSERT_FALSE(
        app()
            .db()
            .Sql("ALTER TABLE poll_response ADD CONSTRAINT refuse_x CHECK (respondent_postal_code <> 'X')")
            .err);
    field::Stdout out(app());
    auto refused = Send(poll, "retry-me", "X");
    ASSERT_FALSE(app().db().Sql("ALTER TABLE poll_response DROP CONSTRAINT refuse_x").err);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Failed to save poll response\n");
    EXPECT_EQ(out.Since(), R"(new row for relation "poll_response" violates check constraint "refuse_x")");
    ASSERT_EQ(Send(poll, "retry-me", "X").status, 303);
    EXPECT_EQ(Responses(poll), "1");
}

TEST_F(Resend, MapSettingsAndTheOfflineWorker) {
    auto config = app().Get("/map/config", app().Session(user_, 3));
    ASSERT_EQ(config.status, 200);
    EXPECT_EQ(config.header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(config.body), nlohmann::json({{"tileUrl", ""}}));
    EXPECT_EQ(app().Get("/map/config").status, 303) << "only for a session";

    auto worker = app().Get("/sw.js");
    ASSERT_EQ(worker.status, 200);
    EXPECT_EQ(worker.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_NE(worker.body.find("addEventListener(\"fetch\""), std::string::npos);
}

TEST(MapSettings, TheTileAddressComesFromTheSetting) {
    testapp::AppOptions options;
    options.dotenv = {{"MAP_TILE_URL", "https://tiles.example.org/{z}/{x}/{y}.png"}};
    testapp::AppServer app(options);
    ASSERT_EQ(app.error(), "");
    const std::int64_t user = app.AddUser("tile@example.org", "pw", 3);
    auto config = app.Get("/map/config", app.Session(user, 3));
    ASSERT_EQ(config.status, 200);
    EXPECT_EQ(nlohmann::json::parse(config.body)["tileUrl"], "https://tiles.example.org/{z}/{x}/{y}.png");
}

// A database made before the submissions table: answers are stored as they come, and the server says once
// that it cannot tell a resend.
TEST(NoSubmissionsTable, AnswersAreStoredAndTheGapIsLoggedOnce) {
    field::Probe probe;
    testapp::AppServer& app = probe.app();
    ASSERT_EQ(app.error(), "");
    ASSERT_FALSE(app.db().Sql("DROP TABLE poll_submission").err);
    const std::int64_t user = app.AddUser("nora@example.org", "pw", 3);
    const std::int64_t address = field::AddAddress(app);
    field::AddAppointment(app, user, address);
    const std::int64_t poll = field::AddPoll(app, user, address);
    const std::size_t mark = testapp::LogLines(app.process().Stderr()).size();
    for (int i = 0; i < 3; ++i) {
        auto r = app.Post("/poll", {{"poll_id", std::to_string(poll)}, {"submission_id", "same-id"}},
                          app.Session(user, 3));
        ASSERT_EQ(r.status, 303) << r.body;
        EXPECT_EQ(r.header("Location"), "/volunteer/Addresses");
    }
    EXPECT_EQ(app.db().Scalar(fmt::format("SELECT count(*) FROM poll_response WHERE poll_id = {}", poll)),
              "3");
    const auto lines = testapp::LogLines(app.process().Stderr());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()),
              std::vector<std::string>{kMissingTable});
}

}  // namespace
