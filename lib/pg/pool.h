#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pg/connection.h"
#include "pg/error.h"
#include "pg/params.h"
#include "pg/rows.h"

namespace pg {

class Pool;

struct PoolStats {
    int open = 0;             // connections that exist now (idle or lent)
    int idle = 0;             // connections waiting in the pool
    int peak_open = 0;        // the most that existed at once
    std::int64_t opened = 0;  // connections made since the pool was created
    int waiting = 0;          // callers waiting for a connection, every one being lent out
};

// What a statement sent outside a transaction may do. One that only reads did nothing a second run could
// repeat, so when its connection dies while it runs it is sent again on a new one; one that may write is
// reported instead, as it may have committed.
enum class Effect { Writes, ReadsOnly };

// Whether Pool::InTx may run its callback again when the transaction's connection died before its COMMIT
// was sent (the server rolled it back): a callback that consumes something it cannot have again (a stream)
// runs once. Idempotent: also when a COMMIT went out and its connection died unanswered, for a callback
// whose second run changes nothing once a first one committed (it first claims a key that a commit keeps).
enum class Rerun { IfLost, Never, Idempotent };

// Statements, of every pool and transaction, that ended in a database or connection error since the process
// started (a query with no rows is not one).
std::int64_t statement_errors();

// A statement sequence on one borrowed connection, held until the Tx ends: statements on the pool meanwhile
// need another one. Rolled back when dropped unfinished.
class Tx {
  public:
    Tx() = default;
    ~Tx();
    Tx(Tx&& other) noexcept;
    Tx& operator=(Tx&& other) noexcept;

    QueryResult Query(std::string_view sql, const Params& params = {});
    RowResult QueryRow(std::string_view sql, const Params& params = {});
    ExecResult Exec(std::string_view sql, const Params& params = {});
    // COPY ... FROM STDIN with the feed's data; the number of rows copied.
    ExecResult CopyIn(std::string_view sql, const CopyFeed& feed);
    Result<void> Commit();
    Result<void> Rollback();

  private:
    friend class Pool;
    Tx(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Result<void> Finish(std::string_view sql);
    Result<void> Done() const;
    // Ends a transaction whose callback failed: rolled back. True when its connection had died, so that
    // the server rolled it back itself.
    bool Abandon();

    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
    // The last COMMIT or ROLLBACK was never sent, the session being over: the server rolled back.
    bool unsent_ = false;
};

// A bounded pool of connections to one database. Thread-safe. Opening connects nothing; connections are made
// on demand up to max_conns, and a caller waits while all of them are lent out: callers that wait are served
// in the order they came, each handed the connection another gives back. A statement borrows a
// connection, reads its whole result and gives the connection back before returning, so callers read rows
// holding nothing. A connection that broke is dropped and replaced; an idle one found dead is discarded; a
// statement whose connection was dead before it was sent runs once more on a fresh connection.
//
// While the server cannot be reached (a restart), a caller keeps trying to connect for up to `wait`, backing
// off between attempts, and a statement found unsent on a dead connection is sent again on a new one within
// that time, counted from the first connect that failed. A statement that was sent and then lost its
// connection is never sent again, as it may have committed, unless it is marked Effect::ReadsOnly. A BEGIN
// whose connection broke is, as nothing was done in its transaction, and so is a whole transaction of InTx
// whose connection broke before its COMMIT was sent.
// The pool must outlive every Tx it began.
class Pool {
  public:
    Pool(std::string conninfo, int max_conns, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    QueryResult Query(std::string_view sql, const Params& params = {}, Effect effect = Effect::Writes);
    RowResult QueryRow(std::string_view sql, const Params& params = {}, Effect effect = Effect::Writes);
    ExecResult Exec(std::string_view sql, const Params& params = {});
    // Runs the statements in order on one connection, sending them all before reading the first answer, so
    // a batch costs about one round trip instead of one each. The batch is one implicit transaction; a
    // statement that fails is answered alone and the others run again without it, so each answers as it
    // would alone. One result per statement, in order. ReadsOnly says that every statement only reads.
    std::vector<QueryResult> Pipeline(const std::vector<Statement>& statements,
                                      Effect effect = Effect::Writes);
    // Connects if needed and proves the server answers.
    Result<void> Ping();

    Result<Tx> Begin();
    // Runs fn(Tx&) inside a transaction and gives back what fn gave back: committed when fn succeeds, rolled
    // back when it fails. fn returns a base::Result whose error type can be made from an Error: pg::Result
    // itself, or a TxResult whose refusals roll back as errors do and reach the caller as values.
    // When the connection dies before COMMIT is sent, fn runs again in a new transaction on a new connection,
    // once and then while the wait lasts, so fn must give the same answer whether it ran before or not: it
    // builds what it answers as its value, or resets what it fills at its start. A COMMIT that was sent and
    // went unanswered is reported, never run again: it may have committed.
    template <class F>
    std::invoke_result_t<F&, Tx&> InTx(F&& fn, Rerun rerun = Rerun::IfLost);

    PoolStats Stats() const;

    // Keeps the connection of this thread's statements on the pool while it lasts: the first statement
    // borrows one as usual, the next ones and a transaction begun meanwhile run on it, and it goes back when
    // the Hold ends (or at End). A page of many statements so waits its turn for a connection once, not again
    // behind every other caller before each of its statements. Holds do not nest: one made while this thread
    // already holds, for any pool, holds nothing.
    class Hold {
      public:
        explicit Hold(Pool& pool);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // Gives the connection back now, before work that needs no database.
        void End();

      private:
        Pool* pool_;  // nullptr: holds nothing
    };

    // Sends the statements and transactions this pool cannot connect for to `other` at once, and tries its
    // own server again only once `rest` has passed: for a pool on a standby that may be down. Set before
    // first use; `other` must outlive this pool.
    void FallBackTo(Pool& other, std::chrono::milliseconds rest);

  private:
    friend class Tx;
    using Clock = std::chrono::steady_clock;
    struct Lease {
        std::unique_ptr<Connection> conn;
        std::optional<Error> err;
    };
    // fresh: a new connection, for the retry of a statement whose connection was dead. A failed connect is
    // tried again, backing off, until the deadline.
    Lease Acquire(bool fresh, Clock::time_point deadline);
    void Release(std::unique_ptr<Connection> conn);
    // Gives a connection that is not held back: to the longest waiting caller, else to the idle ones.
    void GiveBack(std::unique_ptr<Connection> conn);
    // A caller waiting for a connection; handed one, or told that a slot came free (conn stays empty).
    struct Waiter {
        std::condition_variable woken;
        std::unique_ptr<Connection> conn;
        bool called = false;
    };
    // Wakes the longest waiting caller to open a connection in a slot that came free. Under mu_.
    void CallWaiter();
    // Where work goes that this pool does not do itself: the pool that serves meanwhile, or the error of a
    // lease.
    struct Detour {
        Pool* pool = nullptr;
        std::optional<Error> err;
    };
    // Leases connections for `attempt` until it asks for no other (it releases or keeps each): first a pooled
    // one, then fresh ones while the wait lasts. Answers no detour once the attempts are over; the stand-in
    // while this pool rests; the fallback when no connection to this one can be had (this one rests from
    // then).
    Detour Lend(const std::function<bool(Lease&)>& attempt);
    Outcome RunWithRetry(const std::function<Outcome(Connection&)>& run, Effect effect = Effect::Writes);
    // The pool that takes this one's work while its server rests after a failed connect, or nullptr.
    Pool* Standin();
    void Rest();

    const std::string conninfo_;
    const int max_conns_;
    mutable std::mutex mu_;
    std::deque<Waiter*> waiters_;  // in the order they came
    std::deque<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
    int peak_open_ = 0;
    std::int64_t opened_ = 0;

    const std::chrono::milliseconds wait_;
    Pool* fallback_ = nullptr;
    std::chrono::milliseconds rest_{0};
    Clock::time_point resting_until_{};  // guarded by mu_
    // The first failed connect since the last one that succeeded; zero while connects succeed. Guarded by
    // mu_.
    Clock::time_point failing_since_{};
};

// A COMMIT that failed after the callback succeeded. An error type that can be made from it hears of a failed
// commit apart from a failed BEGIN (both are made from an Error otherwise), so that it can name the last
// step.
struct CommitError {
    Error error;
};

// A transaction's failure: a database error, or the caller's own refusal R (a value that says why the work
// was not done), which rolls back the transaction like an error.
template <class R>
using TxError = std::variant<Error, R>;
template <class T, class R>
using TxResult = base::Result<T, TxError<R>>;

template <class F>
std::invoke_result_t<F&, Tx&> Pool::InTx(F&& fn, Rerun rerun) {
    using Out = std::invoke_result_t<F&, Tx&>;
    using E = typename Out::error_type;
    const auto deadline = Clock::now() + wait_;
    for (bool again = false;; again = true) {
        // A transaction that died unfinished did nothing: it runs again while the wait lasts.
        const auto mayRerun = [&] { return rerun != Rerun::Never && (!again || Clock::now() < deadline); };
        Result<Tx> begun = Begin();
        if (!begun) {
            return base::Fail(E(std::move(begun.error())));
        }
        Out out = fn(*begun);
        if (!out) {
            if (begun->Abandon() && mayRerun()) {
                continue;
            }
            return out;
        }
        if (auto committed = begun->Commit(); !committed) {
            const bool unknown =
                rerun == Rerun::Idempotent && committed.error().kind == ErrorKind::Connection;
            if ((begun->unsent_ || unknown) && mayRerun()) {
                continue;
            }
            if constexpr (std::is_constructible_v<E, CommitError>) {
                return base::Fail(E(CommitError{std::move(committed.error())}));
            } else {
                return base::Fail(E(std::move(committed.error())));
            }
        }
        return out;
    }
}

// The first row of a query's rows; no row is an error of kind NoRows, as for QueryRow.
RowResult FirstRow(QueryResult rows);

// Helpers shared by Pool and Tx to turn an outcome into the caller's result.
QueryResult ToQueryResult(Outcome out);
RowResult ToRowResult(Outcome out);
ExecResult ToExecResult(Outcome out);

}  // namespace pg
