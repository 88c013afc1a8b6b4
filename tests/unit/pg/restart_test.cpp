/*
 * A pool is kept alive while its server is restarted, stopped and started again. Callers may see a
 * connection error only while the server is down; dead idle connections have to be replaced
 * without their notice. The tests read the pool's counters before and after to show that new
 * connections were really made.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pg/cluster.h"
#include "pg/conninfo.h"
#include "pg/pool.h"

namespace {

// Runs n statements at once so the pool holds several connections.
int RunConcurrently(pg::Pool& pool, int n) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            // The sleep makes the statements overlap, so the pool has to open more than one
            // connection. Only successful statements are counted.
            if (pool.QueryRow("SELECT pg_sleep(0.02), $1::text", {"x"})) {
                ++ok;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    return ok;
}

TEST(PoolRestart, StatementsSucceedAfterTheServerRestarts) {
    auto made = testpg::Cluster::Create();
    ASSERT_FALSE(made.err) << *made.err;
    auto& cluster = *made.cluster;
    // The cluster's password holds a blank, a quote and a backslash.
    pg::Pool pool(pg::ConnString({{"host", cluster.host()},
                                  {"port", std::to_string(cluster.port())},
                                  {"user", cluster.user()},
                                  {"password", cluster.password()},
                                  {"dbname", "postgres"},
                                  {"sslmode", "disable"}}),
                  4);
    ASSERT_TRUE(pool.Ping());
    ASSERT_EQ(RunConcurrently(pool, 8), 8);
    auto before = pool.Stats();
    // At least two idle connections are needed, so that the restart leaves several dead ones to be
    // replaced.
    ASSERT_GE(before.idle, 2);

    // Restart, Stop and Start return an error when they fail, so a false value means success.
    ASSERT_FALSE(cluster.Restart());

    // Every idle connection is dead now; none of that reaches the callers.
    EXPECT_EQ(RunConcurrently(pool, 8), 8);
    for (int i = 0; i < 5; ++i) {
        auto r = pool.QueryRow("SELECT 1");
        EXPECT_TRUE(r) << r.error().message;
    }
    auto after = pool.Stats();
    EXPECT_GT(after.opened, before.opened);
    EXPECT_LE(after.peak_open, 4);

    ASSERT_FALSE(cluster.Stop());
    // The same pool object must report the outage and then recover by itself once the server is
    // back.
    auto down = pool.Ping();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, pg::ErrorKind::Connection);
    ASSERT_FALSE(cluster.Start());
    EXPECT_TRUE(pool.Ping());
}

}  // namespace
