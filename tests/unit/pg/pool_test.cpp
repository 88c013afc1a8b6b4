/*
 * Runs the connection pool against a real server and checks what its callers rely on: typed reads,
 * parameters, prepared statements, transactions, the limit on connections and the errors they get.
 * The fixture gives each test a fresh database with two users, and the tests open their own pools.
 * The fixture's db_ queries over a connection outside those pools, so it sees only what a
 * transaction has committed and can end a pooled connection from outside. Tests that depend on the
 * state of one session limit the pool to a single connection. Stats() shows whether connections
 * were reused, replaced and given back.
 */
#include "pg/pool.h"

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pg/conninfo.h"
#include "pg/fresh_database.h"

namespace {

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(db_.error()) << *db_.error();
        // The sequence of a fresh database numbers these rows 1 and 2, and the tests use the IDs
        // directly. Each of the two roles has exactly one user.
        ASSERT_FALSE(db_.Sql(R"(
            INSERT INTO users (first_name, last_name, email, phone, password, role_id)
            VALUES ('Ada', 'Admin', 'ada@example.com', '555', 'x', 1),
                   ('Val', 'Volunteer', 'val@example.com', '556', 'y', 3);)")
                         .err);
    }
    // The pool is built directly in the caller's variable, so returning it by value neither copies
    // nor moves it.
    pg::Pool MakePool(int max) { return pg::Pool(db_.conninfo(), max); }

    testpg::FreshDatabase db_;
};

TEST_F(PoolTest, TypedReadsOfEveryKind) {
    pg::Pool pool(db_.conninfo(), 1);
    // The setting belongs to the session, so it reaches the query below only because the pool has
    // a single connection.
    ASSERT_TRUE(pool.Exec("SET TimeZone = 'Asia/Kolkata'"));
    std::int64_t i = 0;
    double n = 0, f = 0;
    bool b = false;
    std::string t;
    std::optional<std::string> none, opt;
    pg::Timestamp ts;
    std::optional<std::int64_t> absent, present;
    // Scan fills its targets from left to right, one for each column. The columns that are NULL
    // are read into optionals, as a plain target refuses NULL.
    auto r =
        pool.QueryRow(
                "SELECT 42::bigint, 12.34::numeric, 0.1::float8, true, 'text ü', NULL::text, 'opt'::text,"
                " '2024-01-02 03:04:05.25+00'::timestamptz, NULL::int, 7::int")
            .Scan(i, n, f, b, t, none, opt, ts, absent, present);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(i, 42);
    EXPECT_DOUBLE_EQ(n, 12.34);
    EXPECT_DOUBLE_EQ(f, 0.1);
    EXPECT_TRUE(b);
    EXPECT_EQ(t, "text ü");
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(opt, "opt");
    // The offset is that of the session's time zone, 5 h 30 min or 19,800 seconds, and not the +00
    // written in the literal.
    EXPECT_EQ(ts.utc_offset_seconds, 5 * 3600 + 30 * 60);
    using namespace std::chrono;
    // The instant does not depend on the zone: the server writes this value as 08:34:05.25+05:30,
    // which is 03:04:05.25 in UTC again.
    EXPECT_EQ(ts.instant,
              sys_days(year(2024) / January / 2) + hours(3) + minutes(4) + seconds(5) + milliseconds(250));
    EXPECT_EQ(absent, std::nullopt);
    EXPECT_EQ(present, 7);
}

TEST_F(PoolTest, ReadErrorsNameTheColumn) {
    pg::Pool pool = MakePool(2);
    auto r = pool.QueryRow("SELECT NULL::text AS nothing, 'abc' AS word, 't' AS flag, 1.5 AS num");
    ASSERT_TRUE(r);
    std::string s;
    std::int64_t i = 0;
    double d = 0;
    // The reads run while the array is being built, each of them on the same row. The targets can
    // be shared because only the error is looked at. The last case shows that the number of
    // targets is checked before any column is read: column 0 is NULL, yet the message is about the
    // count.
    struct Case {
        pg::Result<void> read;
        std::string want;
    } cases[] = {
        {r->Read(0, s), R"(column 0 ("nothing"): NULL cannot be read as text)"},
        {r->Read(0, i), R"(column 0 ("nothing"): NULL cannot be read as an integer)"},
        {r->Read(1, i), R"(column 1 ("word"): "abc" is not an integer)"},
        {r->Read(1, d), R"(column 1 ("word"): "abc" is not a number)"},
        {r->Read(3, i), R"(column 3 ("num"): "1.5" is not an integer)"},
        {r->Read(9, s), "column 9 does not exist (the row has 4)"},
        {r->Scan(s, s), "2 read targets for 4 columns"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.read) << c.want;
        EXPECT_EQ(c.read.error().message, c.want);
    }
    // A failed Scan stops at the failing column and names it.
    std::string a, b2, c2, d2;
    // This Scan is called on the result and not on the row, so it would also pass on a failed
    // query; here the query succeeded and the error is one of reading.
    auto scanned = r.Scan(a, b2, c2, d2);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().kind, pg::ErrorKind::Read);
    EXPECT_NE(scanned.error().message.find("column 0 (\"nothing\")"), std::string::npos);
}

TEST_F(PoolTest, TextParametersAreTypedByTheServer) {
    pg::Pool pool = MakePool(2);
    // The text "1" is accepted for an integer column because the server derives the parameter's
    // type from the comparison with user_id.
    auto ok = pool.QueryRow("SELECT first_name FROM users WHERE user_id = $1", {"1"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->Text(0), "Ada");

    auto bad = pool.QueryRow("SELECT first_name FROM users WHERE user_id = $1", {"abc"});
    ASSERT_FALSE(bad);
    // The conversion happens on the server, so the error is the server's own, with its SQLSTATE
    // and its message unchanged.
    EXPECT_EQ(bad.error().kind, pg::ErrorKind::Server);
    EXPECT_EQ(bad.error().sqlstate, "22P02");
    EXPECT_EQ(bad.error().message, R"(invalid input syntax for type integer: "abc")");
    EXPECT_EQ(fmt::format("Query error: {}", bad.error()), "Query error: " + bad.error().message);

    // A NUL would cut a C-string parameter short, so "ada@example.com" plus anything would match Ada.
    auto nul = pool.QueryRow("SELECT first_name FROM users WHERE email = $1",
                             {std::string("ada@example.com\0.evil", 21)});
    // The address has 15 characters, and the NUL and ".evil" bring it to 21. The length is passed
    // explicitly because a string built from the bare literal would end at the NUL.
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "parameter $1 holds a NUL byte");

    // QueryRow turns an empty result into an error of its own, which IsNoRows tells apart from a
    // failed statement.
    auto none = pool.QueryRow("SELECT first_name FROM users WHERE user_id = $1", {999});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().IsNoRows());
    EXPECT_EQ(none.error().message, "no rows in result set");

    auto dup = pool.Exec(
        "INSERT INTO users (first_name, last_name, email, phone, password, role_id) VALUES ($1, $2, $3, $4, "
        "$5, $6)",
        {"A", "B", "ada@example.com", "1", "h", 3});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().sqlstate, "23505");

    auto upd = pool.Exec("UPDATE users SET phone = $1 WHERE role_id IN (1, 3)", {std::string("000")});
    ASSERT_TRUE(upd);
    // Exec returns the number of rows changed. It is 2, one user for each role; had the refused
    // insert above left its row of role 3, it would be 3.
    EXPECT_EQ(*upd, 2);

    // An empty optional is sent as NULL, and the server writes booleans as "t" and "f".
    auto nulls = pool.QueryRow("SELECT $1::text IS NULL, $2::bool", {std::nullopt, false});
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->Text(0), "t");
    EXPECT_EQ(nulls->Text(1), "f");
}

TEST_F(PoolTest, EachStatementIsPreparedOncePerConnection) {
    // With one connection all the queries share a session, and the view read below lists the
    // prepared statements of that session only.
    pg::Pool pool = MakePool(1);
    const char* sql = "SELECT email FROM users WHERE user_id = $1";
    for (int id : {1, 2, 1}) {
        auto r = pool.QueryRow(sql, {id});
        ASSERT_TRUE(r);
    }
    // A statement that fails to parse leaves nothing behind and is reported each time.
    for (int k = 0; k < 2; ++k) {
        auto bad = pool.Query("SELEC 1");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().sqlstate, "42601");
    }
    auto n = pool.QueryRow("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Text(0), "1");
    // The syntax errors did not cost the connection either: one was opened and served everything.
    EXPECT_EQ(pool.Stats().opened, 1);
}

TEST_F(PoolTest, TransactionsCommitAndRollBack) {
    pg::Pool pool = MakePool(2);
    // Counts over the fixture's own connection, so a row that is written but not committed is not
    // included.
    auto count = [&] { return db_.Scalar("SELECT count(*) FROM post"); };
    const char* insert = "INSERT INTO post (author_id, content, image_url) VALUES ($1, $2, $3)";

    // InTx commits when the callback returns a value and rolls back when it returns an error, so
    // the callback only has to pass the failure on.
    auto done = pool.InTx([&](pg::Tx& tx) -> pg::Result<void> {
        if (auto inserted = tx.Exec(insert, {1, "kept", std::nullopt}); !inserted) {
            return pg::Fail(inserted.error());
        }
        return {};
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(count(), "1");

    done = pool.InTx([&](pg::Tx& tx) -> pg::Result<void> {
        if (auto inserted = tx.Exec(insert, {1, "dropped", std::nullopt}); !inserted) {
            return pg::Fail(inserted.error());
        }
        // The insert itself succeeded; returning an error is enough to undo it, and InTx hands the
        // same error back to the caller.
        return pg::Fail(pg::Error{pg::ErrorKind::Usage, "changed my mind", "", ""});
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "changed my mind");
    EXPECT_EQ(count(), "1");

    {
        // The inner scope matters: the transaction is never committed, and leaving the scope
        // destroys it, which rolls its write back before the last count.
        auto begun = pool.Begin();
        ASSERT_TRUE(begun);
        ASSERT_TRUE(begun->Exec(insert, {1, "abandoned", std::nullopt}));
        // Inside the transaction its own write is visible; outside it is not.
        EXPECT_EQ(begun->QueryRow("SELECT count(*) FROM post")->Text(0), "2");
        EXPECT_EQ(count(), "1");
    }
    EXPECT_EQ(count(), "1");

    // A failed statement dooms the transaction: commit reports it and nothing is kept.
    auto begun = pool.Begin();
    ASSERT_TRUE(begun);
    ASSERT_TRUE(begun->Exec(insert, {1, "first", std::nullopt}));
    // "abc" is no integer for author_id, so the server refuses the statement and then the whole
    // transaction.
    EXPECT_FALSE(begun->Exec(insert, {"abc", "second", std::nullopt}));
    auto commit = begun->Commit();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().sqlstate, "25P02");
    // The first Commit ended the transaction although it failed, so a second one has nothing to
    // commit and fails too.
    EXPECT_FALSE(begun->Commit());
    EXPECT_EQ(count(), "1");

    // A refusal rolls back as an error does and comes back as the caller's value; a success gives back the
    // callback's own value.
    enum class Refusal { TooMany };
    // The error type here holds either a database error or the caller's Refusal, so one callback
    // can return both and the caller can tell them apart afterwards.
    auto refused = pool.InTx([&](pg::Tx& tx) -> pg::TxResult<int, Refusal> {
        if (auto inserted = tx.Exec(insert, {1, "refused", std::nullopt}); !inserted) {
            return base::Fail(inserted.error());
        }
        return base::Fail(Refusal::TooMany);
    });
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<Refusal>(refused.error()));
    EXPECT_EQ(count(), "1");
    auto kept = pool.InTx([&](pg::Tx& tx) -> pg::TxResult<int, Refusal> {
        auto inserted = tx.Exec(insert, {1, "kept too", std::nullopt});
        if (!inserted) {
            return base::Fail(inserted.error());
        }
        // The value is the insert's row count, 1, and it reaches the caller only after the commit.
        return static_cast<int>(*inserted);
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 1);
    EXPECT_EQ(count(), "2");

    // Every connection went back usable.
    auto stats = pool.Stats();
    // The committed, failed, refused and abandoned transactions have all ended by now, so a
    // connection still lent out would point to a path that does not return it.
    EXPECT_EQ(stats.open, stats.idle);
    EXPECT_TRUE(pool.Ping());
}

TEST_F(PoolTest, ManyConcurrentStatementsShareABoundedPool) {
    pg::Pool pool = MakePool(8);
    constexpr int kStatements = 200;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStatements; ++i) {
        threads.emplace_back([&, i] {
            // The sleep of 5 ms keeps each connection busy long enough for the threads to overlap,
            // so the pool has to open more than one. The answer i + 1 shows that each thread got
            // the result of its own statement.
            auto r = pool.QueryRow("SELECT $1::int + 1, pg_sleep(0.005)", {i});
            std::int64_t v = 0;
            if (r && r->Read(0, v) && v == i + 1) {
                ++ok;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok, kStatements);
    auto stats = pool.Stats();
    // The upper bound is the pool's limit; the lower one shows that statements really ran side by
    // side and not one after another on a single connection.
    EXPECT_LE(stats.peak_open, 8);
    EXPECT_GE(stats.peak_open, 2);
    EXPECT_EQ(stats.open, stats.idle);
    // The assertion's own connection is the one more.
    EXPECT_LE(
        std::stoi(db_.Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()")), 9);
}

TEST_F(PoolTest, AConnectionEndedByTheServerIsReplaced) {
    // With a limit of one, the second query can only be served by the ended connection or by its
    // replacement.
    pg::Pool pool = MakePool(1);
    auto first = pool.QueryRow("SELECT pg_backend_pid()");
    ASSERT_TRUE(first);
    std::string pid(first->Text(0));
    // Bounded: the backend ends once it sees the signal, which may be after pg_terminate_backend answers.
    ASSERT_EQ(db_.Scalar("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
    // The idle connection now holds the server's goodbye (or EOF); it is discarded before reuse.
    auto second = pool.QueryRow("SELECT pg_backend_pid()");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(second->Text(0), pid);
    // `opened` counts connections over the life of the pool and `open` those held now, so the
    // replacement gives 2 and 1: the dead one was closed and not kept beside the new one.
    EXPECT_EQ(pool.Stats().opened, 2);
    EXPECT_EQ(pool.Stats().open, 1);
}

TEST_F(PoolTest, ConnectErrorsAreOneLineAndNeverShowThePassword) {
    const std::string secret = "not the password";
    // The password contains spaces, which a connection string accepts only in a quoted value. It
    // must come through ConnString whole for the server to be the one that refuses it.
    pg::Pool wrong(pg::ConnString({{"host", db_.host()},
                                   {"port", db_.port()},
                                   {"user", db_.user()},
                                   {"password", secret},
                                   {"dbname", db_.dbname()},
                                   {"sslmode", "disable"}}),
                   2);
    auto pinged = wrong.Ping();
    ASSERT_FALSE(pinged);
    const pg::Error& err = pinged.error();
    EXPECT_EQ(err.kind, pg::ErrorKind::Connection);
    // The server's reason has to survive in the message, while the password and line breaks must
    // not appear, so that the text can go into a log as one line.
    EXPECT_NE(err.message.find("password authentication failed"), std::string::npos) << err.message;
    EXPECT_EQ(err.message.find(secret), std::string::npos);
    EXPECT_EQ(err.message.find('\n'), std::string::npos);
    // A failed attempt must not keep a place in the pool, or a few of them would use up the limit.
    EXPECT_EQ(wrong.Stats().open, 0);

    pg::Pool garbled("host=x password=secret' oops", 1);
    auto garbled_ping = garbled.Ping();
    ASSERT_FALSE(garbled_ping);
    // The string cannot be parsed, so no connection is tried. The message is a fixed text, because
    // a parser's own message may quote the part it stumbled on, and here that part stands next to
    // the password.
    EXPECT_EQ(garbled_ping.error().message, "invalid connection string");
}

}  // namespace
