#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pg/fresh_database.h"
#include "pg/pool.h"

namespace {

using namespace std::chrono_literals;

std::int64_t BackendPid(pg::Pool& pool) {
    std::int64_t pid = 0;
    EXPECT_TRUE(pool.QueryRow("SELECT pg_backend_pid()").Scan(pid));
    return pid;
}

// Waits, for at most ten seconds, until `count` callers wait for a connection of the pool.
bool WaitersReach(pg::Pool& pool, int count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.Stats().waiting < count) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class HandOffTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(db_.error()) << *db_.error(); }

    testpg::FreshDatabase db_;
};

// A page's statements and a transaction among them run on the one connection its hold keeps, while callers
// on other threads are served by other connections; the hold gives it back when it ends.
TEST_F(HandOffTest, AHoldRunsItsStatementsOnOneConnection) {
    pg::Pool pool(db_.conninfo(), 2);
    std::int64_t first = 0;
    std::vector<std::int64_t> later;
    std::int64_t other = 0;
    {
        pg::Pool::Hold held(pool);
        first = BackendPid(pool);
        std::thread([&] { other = BackendPid(pool); }).join();
        auto inTx = pool.InTx([&](pg::Tx& tx) -> pg::Result<std::int64_t> {
            std::int64_t pid = 0;
            if (auto read = tx.QueryRow("SELECT pg_backend_pid()").Scan(pid); !read) {
                return pg::Fail(std::move(read.error()));
            }
            return pid;
        });
        ASSERT_TRUE(inTx) << inTx.error().message;
        later.push_back(*inTx);
        later.push_back(BackendPid(pool));
        const pg::PoolStats stats = pool.Stats();
        EXPECT_EQ(stats.open, 2);
        EXPECT_EQ(stats.idle, 1) << "the held connection is not idle between statements";
    }
    EXPECT_NE(other, first);
    EXPECT_EQ(later, (std::vector<std::int64_t>{first, first}));
    EXPECT_EQ(pool.Stats().idle, 2) << "the connection went back when the hold ended";
}

// With every connection lent out, callers are handed connections in the order they began to wait, and a
// hold that ends early lets the next one in before its own work is done.
TEST_F(HandOffTest, WaitingCallersAreServedInTheOrderTheyCame) {
    pg::Pool pool(db_.conninfo(), 1);
    pg::Pool::Hold held(pool);
    // The one connection numbers the statements it runs, so each caller learns its place in the line.
    ASSERT_TRUE(pool.Exec("CREATE SEQUENCE served"));
    ASSERT_EQ(pool.Stats().idle, 0);

    constexpr int kCallers = 6;
    std::vector<std::int64_t> place(kCallers, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back(
            [&, i] { EXPECT_TRUE(pool.QueryRow("SELECT nextval('served')").Scan(place[i])); });
        if (!WaitersReach(pool, i + 1)) {
            ADD_FAILURE() << "caller " << i << " never waited";
            break;
        }
    }
    held.End();
    for (std::thread& t : callers) {
        t.join();
    }
    std::vector<std::int64_t> order;
    for (int i = 1; i <= kCallers; ++i) {
        order.push_back(i);
    }
    EXPECT_EQ(place, order) << "the callers' places in the line, in the order they came";
    EXPECT_EQ(pool.Stats().waiting, 0);
}

}  // namespace
