// The pool's wait for a database that is away: what waits, for how long, and what is never sent twice.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg/cluster.h"
#include "pg/fresh_database.h"
#include "pg/pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One way of using the pool, as a handler would: the error of its statement, or nothing when it succeeded.
struct Use {
    const char* name;
    std::function<std::optional<pg::Error>(pg::Pool&)> run;
};

std::optional<pg::Error> ErrorOf(const pg::QueryResult& r) {
    return r ? std::nullopt : std::optional<pg::Error>(r.error());
}

const std::vector<Use>& Uses() {
    static const std::vector<Use> uses = {
        {"Query", [](pg::Pool& p) { return ErrorOf(p.Query("SELECT $1::int", {1})); }},
        {"Exec",
         [](pg::Pool& p) {
             auto r = p.Exec("SELECT 1");
             return r ? std::nullopt : std::optional<pg::Error>(r.error());
         }},
        {"InTx",
         [](pg::Pool& p) {
             auto r = p.InTx([](pg::Tx& tx) -> pg::Result<int> {
                 if (auto q = tx.QueryRow("SELECT 2"); !q) {
                     return pg::Fail(q.error());
                 }
                 return 2;
             });
             return r ? std::nullopt : std::optional<pg::Error>(r.error());
         }},
        {"Pipeline",
         [](pg::Pool& p) {
             return ErrorOf(p.Pipeline({{"SELECT 1", {}}, {"SELECT 2", {}}}).back());
         }},
    };
    return uses;
}

TEST(PoolWait, EveryUseWaitsOutARestartAndGivesUpAtTheBound) {
    auto made = testpg::Cluster::Create();
    ASSERT_FALSE(made.err) << *made.err;
    auto& cluster = *made.cluster;
    pg::Pool waiting(cluster.conninfo(), 4, 30s);
    pg::Pool brief(cluster.conninfo(), 4, 1s);
    for (const Use& use : Uses()) {
        SCOPED_TRACE(use.name);
        // Idle connections in both pools, which the stop kills.
        ASSERT_FALSE(use.run(waiting));
        ASSERT_FALSE(use.run(brief));
        ASSERT_FALSE(cluster.Stop());

        // Past the bound: the connection error, after the bound and not much later.
        const auto before = Clock::now();
        auto failed = use.run(brief);
        const auto took = Clock::now() - before;
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, pg::ErrorKind::Connection) << failed->message;
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 5s);

        // Within the bound: the call waits while the server is down and succeeds once it is back.
        auto pending = std::async(std::launch::async, [&] { return use.run(waiting); });
        EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "answered with the server down";
        ASSERT_FALSE(cluster.Start());
        ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
        auto waited = pending.get();
        EXPECT_FALSE(waited) << waited->message;
    }
    EXPECT_LE(waiting.Stats().peak_open, 4);
}

TEST(PoolWait, WithoutAWaitTheFirstFailedConnectAnswers) {
    auto made = testpg::Cluster::Create();
    ASSERT_FALSE(made.err) << *made.err;
    pg::Pool pool(made.cluster->conninfo(), 2);
    ASSERT_FALSE(made.cluster->Stop());
    const auto before = Clock::now();
    auto down = pool.Ping();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, pg::ErrorKind::Connection);
    EXPECT_LT(Clock::now() - before, 1s);
}

// Waits, bounded, until the server runs the statement whose text contains marker in another session of the
// database.
std::optional<std::string> BackendRunning(const testpg::FreshDatabase& db, const std::string& marker) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        const std::string pid =
            db.Scalar("SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker +
                      "%' AND pid <> pg_backend_pid() AND datname = current_database()");
        if (!pid.empty()) {
            return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// A statement that reached the server and then lost its connection may have done its work: it is reported,
// never sent again, however long the pool may wait. The sequence counts the times it ran.
TEST(PoolWait, AStatementSentBeforeItsConnectionDiedIsReportedNotSentAgain) {
    testpg::FreshDatabase db;
    ASSERT_FALSE(db.error()) << *db.error();
    ASSERT_FALSE(db.Sql("CREATE SEQUENCE runs").err);
    struct Case {
        const char* name;
        std::function<std::optional<pg::Error>(pg::Pool&)> run;
    };
    const std::vector<Case> cases = {
        {"statement",
         [](pg::Pool& p) {
             return ErrorOf(p.Query("SELECT nextval('runs'), pg_sleep(30) /* sent-once */"));
         }},
        {"pipeline",
         [](pg::Pool& p) {
             return ErrorOf(
                 p.Pipeline({{"SELECT nextval('runs'), pg_sleep(30) /* sent-once */", {}}}).front());
         }},
        {"exec",
         [](pg::Pool& p) {
             auto r = p.Exec("SELECT nextval('runs'), pg_sleep(30) /* sent-once */");
             return r ? std::nullopt : std::optional<pg::Error>(r.error());
         }},
    };
    std::int64_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pg::Pool pool(db.conninfo(), 2, 30s);
        auto pending = std::async(std::launch::async, [&] { return c.run(pool); });
        auto pid = BackendRunning(db, "sent-once");
        ASSERT_TRUE(pid) << "the statement never ran";
        ASSERT_EQ(db.Scalar("SELECT pg_terminate_backend(" + *pid + ")"), "t");
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the statement was sent again";
        auto err = pending.get();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind, pg::ErrorKind::Connection) << err->message;
        ++runs;
        EXPECT_EQ(db.Scalar("SELECT last_value FROM runs"), std::to_string(runs));
        // The pool heals for the next statement.
        EXPECT_TRUE(pool.Ping());
    }
}

// A read whose session ended while it ran did nothing: it is sent again on a new connection and answers.
// It sleeps only while the gate table is empty, and the gate opens before its session is ended.
TEST(PoolWait, AReadWhoseSessionEndedIsSentAgain) {
    testpg::FreshDatabase db;
    ASSERT_FALSE(db.error()) << *db.error();
    ASSERT_FALSE(db.Sql("CREATE TABLE gate (open int)").err);
    constexpr const char* kRead =
        "SELECT 42 /* read-again */ FROM (SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM gate) THEN "
        "pg_sleep(30) END) AS slept";
    const std::vector<Use> cases = {
        {"Query", [&](pg::Pool& p) { return ErrorOf(p.Query(kRead, {}, pg::Effect::ReadsOnly)); }},
        {"QueryRow",
         [&](pg::Pool& p) {
             auto r = p.QueryRow(kRead, {}, pg::Effect::ReadsOnly);
             return r ? std::nullopt : std::optional<pg::Error>(r.error());
         }},
        {"Pipeline",
         [&](pg::Pool& p) {
             return ErrorOf(p.Pipeline({{"SELECT 1", {}}, {kRead, {}}}, pg::Effect::ReadsOnly).back());
         }},
    };
    for (const Use& use : cases) {
        SCOPED_TRACE(use.name);
        ASSERT_FALSE(db.Sql("TRUNCATE gate").err);
        pg::Pool pool(db.conninfo(), 2, 30s);
        auto pending = std::async(std::launch::async, [&] { return use.run(pool); });
        auto pid = BackendRunning(db, "read-again");
        ASSERT_TRUE(pid) << "the read never ran";
        ASSERT_FALSE(db.Sql("INSERT INTO gate VALUES (1)").err);
        ASSERT_EQ(db.Scalar("SELECT pg_terminate_backend(" + *pid + ", 10000)"), "t");
        ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
        auto err = pending.get();
        EXPECT_FALSE(err) << err->message;
    }
}

// A transaction whose session ended before its COMMIT was sent was rolled back: it runs again on a new
// connection and commits once. The callback resets its report at its start, as every callback does, so the
// report holds the run that committed.
TEST(PoolWait, ATransactionWhoseSessionEndedBeforeCommitRunsAgain) {
    testpg::FreshDatabase db;
    ASSERT_FALSE(db.error()) << *db.error();
    ASSERT_FALSE(db.Sql("CREATE TABLE kept (run int)").err);
    struct Case {
        const char* name;
        // Ended as it runs a statement of its first run; otherwise between its last statement and COMMIT.
        bool midStatement;
    };
    for (const Case c : {Case{"mid-statement", true}, Case{"before COMMIT", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(db.Sql("TRUNCATE kept").err);
        pg::Pool pool(db.conninfo(), 2, 30s);
        int runs = 0;
        std::vector<int> report;
        auto pending = std::async(std::launch::async, [&] {
            return pool.InTx([&](pg::Tx& tx) -> pg::Result<int> {
                report.clear();
                const int run = ++runs;
                if (auto kept = tx.Exec("INSERT INTO kept VALUES ($1)", {run}); !kept) {
                    return pg::Fail(kept.error());
                }
                report.push_back(run);
                if (run == 1 && c.midStatement) {
                    if (auto slept = tx.Exec("SELECT pg_sleep(30) /* rerun-tx */"); !slept) {
                        return pg::Fail(slept.error());
                    }
                } else if (run == 1) {
                    std::string pid;
                    if (auto own = tx.QueryRow("SELECT pg_backend_pid()").Scan(pid); !own) {
                        return pg::Fail(own.error());
                    }
                    // Waits until the backend is gone, so the session ends before the COMMIT.
                    EXPECT_EQ(db.Scalar("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
                }
                report.push_back(run);
                return run;
            });
        });
        if (c.midStatement) {
            auto pid = BackendRunning(db, "rerun-tx");
            ASSERT_TRUE(pid) << "the transaction never ran";
            ASSERT_EQ(db.Scalar("SELECT pg_terminate_backend(" + *pid + ")"), "t");
        }
        ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
        auto done = pending.get();
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(*done, 2);
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(report, (std::vector<int>{2, 2}));
        EXPECT_EQ(db.Scalar("SELECT string_agg(run::text, ',') FROM kept"), "2");
    }
}

// A COMMIT that was sent and lost its connection may have committed: it is reported, and its transaction
// never runs again. The COMMIT waits on a deferred trigger while its session is ended.
TEST(PoolWait, ACommitSentBeforeItsConnectionDiedIsReported) {
    testpg::FreshDatabase db;
    ASSERT_FALSE(db.error()) << *db.error();
    ASSERT_FALSE(db.Sql("CREATE TABLE slow_commit (run int);"
                        "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
                        "'BEGIN PERFORM pg_sleep(30); RETURN NULL; END';"
                        "CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON slow_commit DEFERRABLE INITIALLY "
                        "DEFERRED FOR EACH ROW EXECUTE FUNCTION slow()")
                     .err);
    pg::Pool pool(db.conninfo(), 2, 30s);
    int runs = 0;
    auto pending = std::async(std::launch::async, [&] {
        return pool.InTx([&](pg::Tx& tx) -> pg::Result<void> {
            ++runs;
            if (auto kept = tx.Exec("INSERT INTO slow_commit VALUES (1)"); !kept) {
                return pg::Fail(kept.error());
            }
            return {};
        });
    });
    auto pid = BackendRunning(db, "COMMIT");
    ASSERT_TRUE(pid) << "the COMMIT never ran";
    ASSERT_EQ(db.Scalar("SELECT pg_terminate_backend(" + *pid + ")"), "t");
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the transaction ran again";
    auto done = pending.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, pg::ErrorKind::Connection) << done.error().message;
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(pool.Ping());
}

// A transaction that claims its key first changes nothing on a second run once a first one committed: asked
// to, the pool runs it again after a COMMIT that lost its connection, and it answers once the key is kept.
// The deferred trigger holds the COMMIT only while the gate is shut; the gate opens before its session ends.
TEST(PoolWait, AnIdempotentTransactionRunsAgainAfterAnUnansweredCommit) {
    testpg::FreshDatabase db;
    ASSERT_FALSE(db.error()) << *db.error();
    ASSERT_FALSE(db.Sql("CREATE TABLE gate (open int); CREATE TABLE claimed (key text PRIMARY KEY);"
                        "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
                        "'BEGIN IF NOT EXISTS (SELECT 1 FROM gate) THEN PERFORM pg_sleep(30); END IF; "
                        "RETURN NULL; END';"
                        "CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON claimed DEFERRABLE INITIALLY "
                        "DEFERRED FOR EACH ROW EXECUTE FUNCTION slow()")
                     .err);
    pg::Pool pool(db.conninfo(), 2, 30s);
    int runs = 0;
    auto pending = std::async(std::launch::async, [&] {
        return pool.InTx(
            [&](pg::Tx& tx) -> pg::Result<void> {
                ++runs;
                if (auto kept = tx.Exec("INSERT INTO claimed VALUES ('k') ON CONFLICT DO NOTHING"); !kept) {
                    return pg::Fail(kept.error());
                }
                return {};
            },
            pg::Rerun::Idempotent);
    });
    auto pid = BackendRunning(db, "COMMIT");
    ASSERT_TRUE(pid) << "the COMMIT never ran";
    ASSERT_FALSE(db.Sql("INSERT INTO gate VALUES (1)").err);
    ASSERT_EQ(db.Scalar("SELECT pg_terminate_backend(" + *pid + ")"), "t");
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto done = pending.get();
    EXPECT_TRUE(done) << done.error().message;
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM claimed"), "1");
}

// A pool on a standby that is away hands its work to the primary's pool at once, and goes back to its own
// server once that answers again and the rest is over.
TEST(PoolWait, AFallbackTakesTheWorkWhileItsServerIsAway) {
    auto primary = testpg::Cluster::Create();
    ASSERT_FALSE(primary.err) << *primary.err;
    auto other = testpg::Cluster::Create();
    ASSERT_FALSE(other.err) << *other.err;
    pg::Pool main(primary.cluster->conninfo(), 2, 30s);
    pg::Pool reads(other.cluster->conninfo(), 2);
    reads.FallBackTo(main, 200ms);
    const std::string kWhere = "SELECT current_setting('port')";
    const std::string primaryPort = std::to_string(primary.cluster->port());
    const std::string otherPort = std::to_string(other.cluster->port());
    auto answeredBy = [&](pg::Pool& pool) -> std::string {
        auto row = pool.QueryRow(kWhere);
        return row ? std::string(row->Text(0)) : "error: " + row.error().message;
    };
    auto beganOn = [&](pg::Pool& pool) -> std::string {
        auto in = pool.InTx([&](pg::Tx& tx) -> pg::Result<std::string> {
            auto row = tx.QueryRow(kWhere);
            if (!row) {
                return pg::Fail(row.error());
            }
            return std::string(row->Text(0));
        });
        return in ? *in : "error: " + in.error().message;
    };
    EXPECT_EQ(answeredBy(reads), otherPort);

    ASSERT_FALSE(other.cluster->Stop());
    const auto before = Clock::now();
    EXPECT_EQ(answeredBy(reads), primaryPort);
    EXPECT_EQ(beganOn(reads), primaryPort);
    EXPECT_LT(Clock::now() - before, 2s) << "the fallback waited for the server that is away";

    ASSERT_FALSE(other.cluster->Start());
    const auto deadline = Clock::now() + 10s;
    std::string seen = answeredBy(reads);
    while (seen != otherPort && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        seen = answeredBy(reads);
    }
    EXPECT_EQ(seen, otherPort);
    EXPECT_EQ(beganOn(reads), otherPort);
}

}  // namespace
