// The database going away and coming back under a running server, reads on a streaming standby, and
// servers that share one upload directory: the real binary against clusters of the test's own.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "pg/cluster.h"
#include "pg/pool.h"
#include "testapp/app_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first column of the first row of a statement on the cluster, "" when there is none.
std::string Scalar(const testpg::Cluster& cluster, const std::string& sql) {
    auto r = testpg::RunSql(cluster.conninfo(), sql);
    EXPECT_FALSE(r.err) << sql << ": " << r.err.value_or("");
    return r.rows.empty() || r.rows[0].empty() ? "" : r.rows[0][0].value_or("");
}

// A cluster with the schema and a small campaign: an admin, a volunteer of hers with an appointment at a
// door on Standby Street, and the volunteer's poll there.
struct Campaign {
    std::unique_ptr<testpg::Cluster> cluster;
    std::int64_t admin = 0, volunteer = 0, poll = 0;

    static std::unique_ptr<Campaign> Make() {
        auto c = std::make_unique<Campaign>();
        auto made = testpg::Cluster::Create();
        EXPECT_FALSE(made.err) << made.err.value_or("");
        if (made.err) {
            return nullptr;
        }
        c->cluster = std::move(made.cluster);
        std::ifstream file(testapp::SourcePath("db/schema.sql"));
        std::stringstream schema;
        schema << file.rdbuf();
        EXPECT_FALSE(testpg::RunSql(c->cluster->conninfo(), schema.str()).err);
        auto hashed = auth::bcrypt_hash("wait-pw");
        EXPECT_TRUE(hashed);
        constexpr const char* kUser =
            "INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES "
            "('{}', 'Tester', '{}', '', '{}', {}) RETURNING user_id";
        c->admin = std::stoll(Scalar(*c->cluster, fmt::format(kUser, "Ada", "ada@example.org", *hashed, 1)));
        c->volunteer =
            std::stoll(Scalar(*c->cluster, fmt::format(kUser, "Val", "val@example.org", *hashed, 3)));
        Scalar(*c->cluster,
               fmt::format("INSERT INTO admin_volunteers (admin_id, volunteer_id) VALUES ({}, {}) "
                           "RETURNING admin_id",
                           c->admin, c->volunteer));
        const std::string address =
            Scalar(*c->cluster,
                   "INSERT INTO address_database (address, street_name, street_type, street_quadrant, "
                   "house_number, longitude, latitude) VALUES ('1 Standby St NE', 'Standby', 'St', 'ne', "
                   "'1', -114.06, 51.04) RETURNING address_id");
        Scalar(
            *c->cluster,
            fmt::format("INSERT INTO appointment (user_id, address_id, appointment_date, appointment_time) "
                        "VALUES ({}, {}, '2025-01-15', '10:30') RETURNING sched_id",
                        c->volunteer, address));
        c->poll = std::stoll(Scalar(
            *c->cluster, fmt::format("INSERT INTO poll (user_id, address_id, poll_title, poll_description, "
                                     "is_active) VALUES ({}, {}, 'Door-to-Door Poll', 'Questions', true) "
                                     "RETURNING poll_id",
                                     c->volunteer, address)));
        return c;
    }

    // A server on this campaign's database, with extra .env lines.
    std::unique_ptr<testapp::AppServer> Serve(std::map<std::string, std::string> dotenv = {}) const {
        testapp::AppOptions options;
        options.dotenv = {{"DB_HOST", cluster->host()},
                          {"DB_PORT", std::to_string(cluster->port())},
                          {"DB_USER", cluster->user()},
                          {"DB_NAME", "postgres"}};
        for (auto& [k, v] : dotenv) {
            options.dotenv[k] = v;
        }
        // The password holds a quote, which the environment carries as it is.
        options.env = {{"DB_PASSWORD", cluster->password()}};
        auto app = std::make_unique<testapp::AppServer>(options);
        EXPECT_EQ(app->error(), "");
        return app;
    }

    std::string Responses() const { return Scalar(*cluster, "SELECT count(*) FROM poll_response"); }
};

// What a handler answers, as far as the tests compare it.
struct Answer {
    int status;
    std::string location, body;
    bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << a.status << " " << a.location << " " << a.body;
}

// The requests a restart must not break: a sign-in, an admin page, and a poll answer with its outbox id.
struct Visit {
    const char* name;
    std::function<testhttp::Response(testapp::AppServer&, const Campaign&)> send;
};

std::vector<Visit> Visits(const std::string& submission) {
    return {
        {"sign-in",
         [](testapp::AppServer& app, const Campaign&) {
             return app.Post("/login", {{"email", "ada@example.org"}, {"password", "wait-pw"}});
         }},
        {"dashboard", [](testapp::AppServer& app,
                         const Campaign& c) { return app.Get("/dashboard", app.Session(c.admin, 1)); }},
        {"poll answer",
         [submission](testapp::AppServer& app, const Campaign& c) {
             return app.Post("/poll",
                             {{"poll_id", std::to_string(c.poll)},
                              {"postal_code", "T2E 1A1"},
                              {"question3_lawn_signs", "1"},
                              {"submission_id", submission}},
                             app.Session(c.volunteer, 3));
         }},
    };
}

Answer AnswerOf(const testhttp::Response& r) {
    return {r.status, r.header("Location"), r.body};
}

TEST(DatabaseWait, RequestsDuringARestartWaitAndSucceed) {
    auto campaign = Campaign::Make();
    ASSERT_TRUE(campaign);
    auto app = campaign->Serve({{"DB_WAIT_SECONDS", "60"}});
    ASSERT_EQ(app->error(), "");
    const auto visits = Visits("restart-0001");
    std::vector<Answer> expected;
    for (const Visit& v : Visits("before-restart")) {
        expected.push_back(AnswerOf(v.send(*app, *campaign)));
    }
    ASSERT_EQ(expected[0].status, 303);
    ASSERT_EQ(expected[1].status, 200);
    ASSERT_EQ(expected[2].status, 303);
    ASSERT_EQ(campaign->Responses(), "1");

    ASSERT_FALSE(campaign->cluster->Stop());
    std::vector<std::future<testhttp::Response>> sent;
    for (const Visit& v : visits) {
        sent.push_back(std::async(std::launch::async, [&] { return v.send(*app, *campaign); }));
    }
    // The poll answer is sent twice, as the outbox does after a lost reply: it is stored once.
    sent.push_back(std::async(std::launch::async, [&] { return visits[2].send(*app, *campaign); }));
    EXPECT_EQ(sent.front().wait_for(300ms), std::future_status::timeout) << "answered with the database down";
    ASSERT_FALSE(campaign->cluster->Start());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Visit& v = visits[std::min(i, visits.size() - 1)];
        SCOPED_TRACE(v.name);
        ASSERT_EQ(sent[i].wait_for(60s), std::future_status::ready);
        // The dashboard's figures move with the answers; its status and every redirect are the same.
        const Answer got = AnswerOf(sent[i].get());
        const Answer& before = expected[std::min(i, expected.size() - 1)];
        EXPECT_EQ(got.status, before.status) << got << "\n" << app->process().Stderr();
        EXPECT_EQ(got.location, before.location);
    }
    EXPECT_EQ(campaign->Responses(), "2");
    EXPECT_EQ(Scalar(*campaign->cluster,
                     "SELECT count(*) FROM poll_submission WHERE submission_id = "
                     "'restart-0001'"),
              "1");
    EXPECT_TRUE(app->process().Running());
}

// A poll answer whose transaction loses its session half-way is stored again on a new connection: the phone
// is told it is stored, and it is, once. A lock on the responses holds the transaction after its claim of
// the submission while its session is ended.
TEST(DatabaseWait, AnAnswerWhoseTransactionLostItsSessionIsStoredOnce) {
    auto campaign = Campaign::Make();
    ASSERT_TRUE(campaign);
    auto app = campaign->Serve();
    ASSERT_EQ(app->error(), "");
    pg::Pool holder(campaign->cluster->conninfo(), 1);
    auto blocking = holder.Begin();
    ASSERT_TRUE(blocking) << blocking.error().message;
    ASSERT_TRUE(blocking->Exec("LOCK TABLE poll_response IN SHARE MODE"));
    auto sent = std::async(std::launch::async, [&] { return Visits("lost-0001")[2].send(*app, *campaign); });
    std::string pid;
    for (const auto deadline = Clock::now() + 20s; pid.empty() && Clock::now() < deadline;) {
        pid = Scalar(*campaign->cluster,
                     "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                     "'INSERT INTO poll_response%'");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(pid, "") << "the answer never waited for the lock";
    EXPECT_EQ(Scalar(*campaign->cluster, "SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
    ASSERT_TRUE(blocking->Rollback());
    ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
    auto answered = sent.get();
    EXPECT_EQ(answered.status, 303) << answered.body << "\n" << app->process().Stderr();
    EXPECT_EQ(campaign->Responses(), "1");
    EXPECT_EQ(Scalar(*campaign->cluster,
                     "SELECT count(*) FROM poll_submission s JOIN poll_response r ON r.poll_response_id = "
                     "s.response_id WHERE s.submission_id = 'lost-0001'"),
              "1");
}

// Past the bound, each request gets the answer a server that does not wait gives: the first after the bound
// and not much later, those after it at once, as the database has been away for the whole wait.
TEST(DatabaseWait, PastTheBoundTheAnswersAreTheUsualErrors) {
    auto campaign = Campaign::Make();
    ASSERT_TRUE(campaign);
    auto waiting = campaign->Serve({{"DB_WAIT_SECONDS", "2"}});
    auto at_once = campaign->Serve({{"DB_WAIT_SECONDS", "0"}});
    ASSERT_EQ(waiting->error(), "");
    ASSERT_EQ(at_once->error(), "");
    // The wait is counted from when the pool found the database away, which may be as it stopped: the first
    // answer comes no sooner than the bound after the stop began.
    const auto stopping = Clock::now();
    ASSERT_FALSE(campaign->cluster->Stop());
    bool first = true;
    for (const Visit& v : Visits("past-the-bound")) {
        SCOPED_TRACE(v.name);
        const Answer usual = AnswerOf(v.send(*at_once, *campaign));
        const auto before = Clock::now();
        const Answer late = AnswerOf(v.send(*waiting, *campaign));
        const auto took = Clock::now() - before;
        EXPECT_EQ(late, usual);
        EXPECT_NE(usual.status, 0);
        if (first) {
            EXPECT_GE(Clock::now() - stopping, 2s);
            EXPECT_LT(took, 2s + 5s);
        } else {
            EXPECT_LT(took, 2s);
        }
        first = false;
    }
    ASSERT_FALSE(campaign->cluster->Start());
}

// Waits, bounded, until the page holds (or no longer lacks) the text.
bool PageShows(testapp::AppServer& app, const Campaign& c, const std::string& target,
               const std::string& text) {
    const auto deadline = Clock::now() + 30s;
    for (;;) {
        auto page = app.Get(target, app.Session(c.admin, 1));
        if (page.status == 200 && page.body.find(text) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// With replay paused on the standby, a new answer is stored on the primary but not yet in /results or the
// export; once replay resumes, it shows. A standby that is down leaves the reads to the primary.
TEST(DatabaseWait, HeavyReadsRunOnTheStandby) {
    auto campaign = Campaign::Make();
    ASSERT_TRUE(campaign);
    auto standby = campaign->cluster->CreateStandby();
    ASSERT_FALSE(standby.err) << *standby.err;
    auto& replica = *standby.cluster;
    ASSERT_EQ(Scalar(replica, "SELECT pg_is_in_recovery()"), "t");
    auto app =
        campaign->Serve({{"DB_READ_HOST", replica.host()}, {"DB_READ_PORT", std::to_string(replica.port())}});
    ASSERT_EQ(app->error(), "");
    // The street shows on /results once it has an answer; the export lists the answer's postal code.
    const std::string street = "Standby";
    const std::string postal = "T2E 1A1";
    auto results = app->Get("/results", app->Session(campaign->admin, 1));
    ASSERT_EQ(results.status, 200);
    ASSERT_EQ(results.body.find(street), std::string::npos);

    Scalar(replica, "SELECT pg_wal_replay_pause()");
    auto answered = Visits("standby-0001")[2].send(*app, *campaign);
    ASSERT_EQ(answered.status, 303) << answered.body;
    EXPECT_EQ(campaign->Responses(), "1") << "the write did not land on the primary";
    results = app->Get("/results", app->Session(campaign->admin, 1));
    ASSERT_EQ(results.status, 200);
    EXPECT_EQ(results.body.find(street), std::string::npos) << "/results did not read from the standby";
    auto exported = app->Get("/results/responses.csv?raw=1", app->Session(campaign->admin, 1));
    ASSERT_EQ(exported.status, 200);
    EXPECT_EQ(exported.body.find(postal), std::string::npos) << "the export did not read from the standby";

    Scalar(replica, "SELECT pg_wal_replay_resume()");
    EXPECT_TRUE(PageShows(*app, *campaign, "/results", street));
    EXPECT_TRUE(PageShows(*app, *campaign, "/results/responses.csv?raw=1", postal));

    // Down: the primary answers, at once.
    Scalar(replica, "SELECT pg_wal_replay_pause()");
    Visits("standby-0002")[2].send(*app, *campaign);
    ASSERT_FALSE(replica.Stop());
    const auto before = Clock::now();
    exported = app->Get("/results/responses.csv?raw=1", app->Session(campaign->admin, 1));
    EXPECT_LT(Clock::now() - before, 3s);
    ASSERT_EQ(exported.status, 200);
    std::size_t lines = 0;
    for (std::size_t at = exported.body.find(postal); at != std::string::npos;
         at = exported.body.find(postal, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << "the export with the standby down did not come from the primary";
    results = app->Get("/results", app->Session(campaign->admin, 1));
    EXPECT_EQ(results.status, 200);
    EXPECT_NE(results.body.find(street), std::string::npos);
}

// Two servers with one UPLOADS_DIR serve each other's images.
TEST(DatabaseWait, ServersSharingAnUploadDirectoryServeEachOthersImages) {
    auto campaign = Campaign::Make();
    ASSERT_TRUE(campaign);
    testapp::TempDir shared;
    const std::string dir = shared / "images";
    auto first = campaign->Serve({{"UPLOADS_DIR", dir}});
    auto second = campaign->Serve({{"UPLOADS_DIR", dir}});
    ASSERT_EQ(first->error(), "");
    ASSERT_EQ(second->error(), "");
    const std::vector<std::pair<testapp::AppServer*, testapp::AppServer*>> pairs = {
        {first.get(), second.get()}, {second.get(), first.get()}};
    for (auto [writer, reader] : pairs) {
        // Opening as a PNG does, as an upload must.
        const std::string image = fmt::format("\x89PNG\r\n\x1A\nimage bytes from port {}", writer->port());
        const std::string boundary = "dbwait-boundary";
        auto headers = writer->Session(campaign->admin, 1);
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        auto posted = testhttp::request(
            writer->port(), "POST", "/posts", headers,
            testhttp::multipart_body(
                boundary, {{"content", "shared", "", ""}, {"image", image, "a.png", "image/png"}}));
        ASSERT_EQ(posted.status, 303) << posted.body;
        const std::string url =
            Scalar(*campaign->cluster, "SELECT image_url FROM post ORDER BY post_id DESC LIMIT 1");
        ASSERT_EQ(url.rfind("/uploads/", 0), 0u) << url;
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + url.substr(9)));
        auto served = reader->Get(url);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, image);
        EXPECT_FALSE(std::filesystem::exists(reader->workdir() / ("uploads/" + url.substr(9))));
    }
}

}  // namespace
