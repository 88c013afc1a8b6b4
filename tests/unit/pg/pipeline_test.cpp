// Statements sent together on one connection: each answers as it would alone.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pg/fresh_database.h"
#include "pg/pool.h"

namespace {

// The seeded rows take their IDs from the sequence of a fresh database, so Ada is user 1 and Val
// is user 2; the tests rely on these numbers.
class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(db_.error()) << *db_.error();
        ASSERT_FALSE(db_.Sql(R"(
            INSERT INTO users (first_name, last_name, email, phone, password, role_id)
            VALUES ('Ada', 'Admin', 'ada@example.com', '555', 'x', 1),
                   ('Val', 'Volunteer', 'val@example.com', '556', 'y', 3);)")
                         .err);
    }

    // "ok:<first column of each row, joined by commas>" or "error:<sqlstate or message>".
    static std::string Describe(const pg::QueryResult& r) {
        // Errors raised by the server carry an SQLSTATE; one found before sending, such as a NUL
        // byte in a parameter, has none and is described by its message.
        if (!r) {
            return "error:" + (r.error().sqlstate.empty() ? r.error().message : r.error().sqlstate);
        }
        std::string out = "ok:";
        // Each row adds its text and a comma, so no rows give "ok:" while one row holding NULL
        // gives "ok:,".
        for (const pg::Row row : *r) {
            out += std::string(row.Text(0)) + ",";
        }
        return out;
    }

    static std::vector<std::string> DescribeAll(const std::vector<pg::QueryResult>& results) {
        std::vector<std::string> out;
        for (const auto& r : results) {
            out.push_back(Describe(r));
        }
        return out;
    }

    testpg::FreshDatabase db_;
};

TEST_F(PipelineTest, EachStatementAnswersAsIfAlone) {
    pg::Pool pool(db_.conninfo(), 1);
    // The same text serves several cases, so statements that reuse a prepared text are mixed with
    // ones that must be prepared within the batch.
    const char* name = "SELECT first_name FROM users WHERE user_id = $1";
    // One text already prepared on the connection, the others new to it.
    ASSERT_TRUE(pool.QueryRow(name, {1}));
    // RETURNING makes the insert answer with a row, so a stored write can be told from a statement
    // that returned nothing.
    const char* insert =
        "INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES ($1, 'L', $2, "
        "'1', "
        "'h', 3) RETURNING first_name";
    struct Case {
        std::string what;
        pg::Statement statement;
        std::string want;
    };
    // The order matters, as all cases go out in one batch: failures of different kinds stand
    // between statements that must succeed. "Pre" is written just before the duplicate key and
    // "New" just after it, so both a lost write and a repeated one would show.
    const std::vector<Case> cases = {
        {"prepared before", {name, {1}}, "ok:Ada,"},
        {"no row", {name, {99}}, "ok:"},
        {"a text the server cannot convert", {name, {"abc"}}, "error:22P02"},
        {"after a failure", {name, {2}}, "ok:Val,"},
        {"new text",
         {"SELECT email FROM users WHERE role_id = $1 ORDER BY user_id", {3}},
         "ok:val@example.com,"},
        {"a write before a failure", {insert, {"Pre", "pre@example.com"}}, "ok:Pre,"},
        {"a key taken", {insert, {"Dup", "ada@example.com"}}, "error:23505"},
        {"a write after a failed one", {insert, {"New", "new@example.com"}}, "ok:New,"},
        {"a parse error", {"SELEC $1", {1}}, "error:42601"},
        {"the same parse error again", {"SELEC $1", {2}}, "error:42601"},
        {"a NUL byte", {name, {std::string("1\0", 2)}}, "error:parameter $1 holds a NUL byte"},
        {"division by zero", {"SELECT 1 / $1::int", {0}}, "error:22012"},
        {"last", {"SELECT $1::text || $2::text", {"a", std::nullopt}}, "ok:,"},
    };
    std::vector<pg::Statement> statements;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        statements.push_back(c.statement);
        want.push_back(c.want);
    }
    // The results come back in the order of the statements, one for each, which lets the loop
    // below match them by index.
    const auto results = pool.Pipeline(statements);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Describe(results[i]), cases[i].want) << cases[i].what;
    }
    // Only the failed write is missing, and the others are stored once, though a failure rolls back the
    // batch's transaction and the rest runs again; nothing is left open and the connection serves on.
    EXPECT_EQ(db_.Scalar("SELECT string_agg(first_name, ',' ORDER BY email) FROM users"), "Ada,New,Pre,Val");
    auto after = pool.QueryRow(name, {2});
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->Text(0), "Val");
    // Neither the server's errors nor the refused parameter cost the connection: the first query,
    // the batch and the query after it all ran on the same one.
    EXPECT_EQ(pool.Stats().opened, 1);
}

TEST_F(PipelineTest, ATextIsPreparedOnceAndKeptForLaterStatements) {
    pg::Pool pool(db_.conninfo(), 1);
    const char* sql = "SELECT email FROM users WHERE user_id = $1";
    std::vector<pg::Statement> statements;
    for (int i = 0; i < 5; ++i) {
        // The IDs run 1, 2, 1, 2, 1, so the answers alternate and a reused statement that kept its
        // old parameter would show.
        statements.push_back({sql, {1 + i % 2}});
    }
    EXPECT_EQ(DescribeAll(pool.Pipeline(statements)),
              (std::vector<std::string>{"ok:ada@example.com,", "ok:val@example.com,", "ok:ada@example.com,",
                                        "ok:val@example.com,", "ok:ada@example.com,"}));
    auto single = pool.QueryRow(sql, {2});
    ASSERT_TRUE(single);
    // The view lists only the statements of the session that asks, so the pool's limit of one
    // connection is what makes the count meaningful. The counting query has another text and does
    // not count itself.
    auto n = pool.QueryRow("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Text(0), "1");
}

TEST_F(PipelineTest, EmptyAndLargeBatches) {
    pg::Pool pool(db_.conninfo(), 2);
    EXPECT_TRUE(pool.Pipeline({}).empty());
    EXPECT_EQ(pool.Stats().opened, 0) << "an empty batch needs no connection";

    // Far more than the socket buffers hold in both directions at once: the sends must read answers while
    // they wait, or client and server would both block writing.
    const std::string filler(2000, 'x');
    // Each statement sends about 2,000 bytes and gets 8,000 back, so the batch comes to some 6 MB
    // out and 24 MB in.
    std::vector<pg::Statement> statements;
    for (int i = 0; i < 3000; ++i) {
        statements.push_back({"SELECT $1::int, repeat($2::text, 4)", {i, filler}});
    }
    const auto results = pool.Pipeline(statements);
    ASSERT_EQ(results.size(), statements.size());
    // Each answer carries the number its statement was sent with, so an answer lost or shifted by
    // one is caught at the first wrong index.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
        std::int64_t n = 0;
        std::string text;
        ASSERT_TRUE((*results[i])[0].Scan(n, text));
        ASSERT_EQ(n, i);
        ASSERT_EQ(text.size(), 4 * filler.size());
    }
}

TEST_F(PipelineTest, AConnectionEndedByTheServerIsReplacedBeforeTheBatch) {
    pg::Pool pool(db_.conninfo(), 1);
    auto first = pool.QueryRow("SELECT pg_backend_pid()");
    ASSERT_TRUE(first);
    const std::string pid(first->Text(0));
    // The order is sent over a connection outside the pool. The second argument makes the server
    // wait up to 10,000 ms for the backend to end, so "t" means that it is gone before the batch
    // starts.
    ASSERT_EQ(db_.Scalar("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
    const auto results = pool.Pipeline({{"SELECT pg_backend_pid()", {}}, {"SELECT 2", {}}});
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0]) << results[0].error().message;
    // A different backend answers, so the dead connection was noticed before the first statement
    // was sent, and the caller sees no error.
    EXPECT_NE((*results[0])[0].Text(0), pid);
    EXPECT_EQ(Describe(results[1]), "ok:2,");
}

TEST_F(PipelineTest, NoConnectionFailsEveryStatement) {
    // In a connection string the later value of a repeated key wins, so the appended port replaces
    // the real one and connecting fails.
    pg::Pool pool(db_.conninfo() + " port=1", 1);
    const auto results = pool.Pipeline({{"SELECT 1", {}}, {"SELECT 2", {}}});
    // The batch still returns one result for each statement, so callers may index the results
    // without first checking whether a connection was made.
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, pg::ErrorKind::Connection);
    }
}

TEST_F(PipelineTest, FirstRowReadsLikeQueryRow) {
    pg::Pool pool(db_.conninfo(), 1);
    // The three statements cover the three shapes a result can have: a row, no rows and an error.
    auto results = pool.Pipeline({{"SELECT EXISTS (SELECT 1 FROM users WHERE user_id = $1)", {1}},
                                  {"SELECT 1 WHERE false", {}},
                                  {"SELECT 1 / 0", {}}});
    bool exists = false;
    EXPECT_TRUE(pg::FirstRow(std::move(results[0])).Scan(exists));
    EXPECT_TRUE(exists);
    auto none = pg::FirstRow(std::move(results[1]));
    ASSERT_FALSE(none);
    // An empty result is a success for the batch and becomes the no-rows error only in FirstRow,
    // while a statement's own error passes through with its SQLSTATE, as the division by zero
    // shows below.
    EXPECT_TRUE(none.error().IsNoRows());
    auto failed = pg::FirstRow(std::move(results[2]));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sqlstate, "22012");
}

}  // namespace
