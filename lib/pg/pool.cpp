#include "pg/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <utility>

namespace pg {

namespace {

std::atomic<std::int64_t> failed_statements{0};

void count_failure(const Outcome& out) {
    if (out.err) {
        failed_statements.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

std::int64_t statement_errors() {
    return failed_statements.load(std::memory_order_relaxed);
}

QueryResult ToQueryResult(Outcome out) {
    count_failure(out);
    if (out.err) {
        return Fail(std::move(*out.err));
    }
    return Rows(std::move(out.result));
}

RowResult ToRowResult(Outcome out) {
    return FirstRow(ToQueryResult(std::move(out)));
}

RowResult FirstRow(QueryResult q) {
    if (!q) {
        return Fail(std::move(q.error()));
    }
    if (q->empty()) {
        return Fail(Error{ErrorKind::NoRows, "no rows in result set", "", ""});
    }
    // Further rows are ignored: a query that returns three rows yields its first, without an
    // error.
    return (*q)[0];
}

ExecResult ToExecResult(Outcome out) {
    count_failure(out);
    if (out.err) {
        return Fail(std::move(*out.err));
    }
    std::int64_t rows_affected = 0;
    std::string_view tuples = PQcmdTuples(const_cast<pg_result*>(out.result.get()));
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), rows_affected);
    return rows_affected;
}

Pool::Pool(std::string conninfo, int max_conns, std::chrono::milliseconds wait)
    : conninfo_(std::move(conninfo)),
      max_conns_(max_conns < 1 ? 1 : max_conns),
      wait_(std::max(wait, std::chrono::milliseconds(0))) {}

Pool::~Pool() = default;

namespace {

// The connection this thread gave back last, per pool. Taking it again keeps a caller and its backend on the
// same pair of cores, instead of handing connections round between threads at every statement.
thread_local const Pool* last_pool = nullptr;
// Compared by address only and not dereferenced here: the connection may have been destroyed
// since, or be lent to another thread.
thread_local const Connection* last_conn = nullptr;

// The pool this thread holds a connection of (Pool::Hold), and that connection between its statements.
thread_local const Pool* held_pool = nullptr;
thread_local std::unique_ptr<Connection> held_conn;

// Pauses between connect attempts while the server is away: short at first, as a restart takes a moment,
// then doubling up to a cap, so waiting callers cost the server a few attempts a second each.
constexpr std::chrono::milliseconds kFirstPause{20};
constexpr std::chrono::milliseconds kLongestPause{500};

}  // namespace

Pool::Lease Pool::Acquire(bool fresh, Clock::time_point deadline) {
    if (!fresh && held_pool == this && held_conn) {
        return {std::move(held_conn), std::nullopt};
    }
    std::chrono::milliseconds pause = kFirstPause;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // An idle connection is reused unless a fresh one is wanted; one that died while idle is discarded
        // and its slot is free for a new one. A fresh connection that finds every slot taken by idle ones
        // takes the oldest idle slot.
        while (!idle_.empty() && (!fresh || open_ >= max_conns_)) {
            std::unique_ptr<Connection> conn;
            if (fresh) {
                conn = std::move(idle_.front());
                idle_.pop_front();
            } else {
                auto pick = idle_.end() - 1;
                if (last_pool == this) {
                    auto mine = std::find_if(idle_.begin(), idle_.end(),
                                             [](const auto& c) { return c.get() == last_conn; });
                    if (mine != idle_.end()) {
                        pick = mine;
                    }
                }
                conn = std::move(*pick);
                idle_.erase(pick);
                // The liveness check is a system call: keep it out of the lock other callers wait on.
                lock.unlock();
                const bool alive = conn->Usable() && conn->IdleSocketQuiet();
                if (alive) {
                    return {std::move(conn), std::nullopt};
                }
                conn.reset();
                lock.lock();
                --open_;
                continue;
            }
            --open_;
            lock.unlock();
            conn.reset();
            lock.lock();
        }
        if (open_ < max_conns_) {
            ++open_;
            lock.unlock();
            ConnectResult made = Connection::Open(conninfo_);
            lock.lock();
            if (made.err) {
                --open_;
                CallWaiter();
                const auto now = Clock::now();
                if (failing_since_ == Clock::time_point{}) {
                    failing_since_ = now;
                }
                // The wait is counted from the first failed connect of the outage, so a request of several
                // statements waits once, and once the server has been away for the whole wait every caller
                // hears of it after one attempt.
                const auto until = std::min(deadline, failing_since_ + wait_);
                if (made.err->kind != ErrorKind::Connection || now >= until) {
                    return {nullptr, std::move(made.err)};
                }
                // The slot stays free meanwhile, so the pool holds no more than max_conns attempts at once.
                lock.unlock();
                std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
                pause = std::min(pause * 2, kLongestPause);
                lock.lock();
                continue;
            }
            failing_since_ = {};
            ++opened_;
            peak_open_ = std::max(peak_open_, open_);
            return {std::move(made.conn), std::nullopt};
        }
        // Every connection is lent out: wait in line to be handed one as it comes back.
        Waiter waiter;
        waiters_.push_back(&waiter);
        waiter.woken.wait(lock, [&] { return waiter.called; });
        if (waiter.conn && !fresh) {
            return {std::move(waiter.conn), std::nullopt};
        }
        if (waiter.conn) {
            // A fresh connection is wanted: the one handed over gives up its slot for it.
            --open_;
            lock.unlock();
            waiter.conn.reset();
            lock.lock();
        }
    }
}

void Pool::CallWaiter() {
    if (waiters_.empty()) {
        return;
    }
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->called = true;
    first->woken.notify_one();
}

void Pool::Release(std::unique_ptr<Connection> conn) {
    if (!conn) {
        return;
    }
    if (!conn->Usable()) {
        conn.reset();
        std::lock_guard<std::mutex> lock(mu_);
        --open_;
        CallWaiter();
        return;
    }
    if (held_pool == this && !held_conn) {
        held_conn = std::move(conn);
        return;
    }
    GiveBack(std::move(conn));
}

void Pool::GiveBack(std::unique_ptr<Connection> conn) {
    last_pool = this;
    last_conn = conn.get();
    std::lock_guard<std::mutex> lock(mu_);
    if (!waiters_.empty()) {
        // Straight to the caller that waited longest: one wake-up, and no other caller takes it meanwhile.
        Waiter* first = waiters_.front();
        waiters_.pop_front();
        first->conn = std::move(conn);
        first->called = true;
        first->woken.notify_one();
        return;
    }
    idle_.push_back(std::move(conn));
}

Pool::Hold::Hold(Pool& pool) : pool_(held_pool == nullptr ? &pool : nullptr) {
    if (pool_ != nullptr) {
        held_pool = pool_;
    }
}

Pool::Hold::~Hold() {
    End();
}

void Pool::Hold::End() {
    if (pool_ == nullptr) {
        return;
    }
    held_pool = nullptr;
    std::unique_ptr<Connection> conn = std::move(held_conn);
    if (conn) {
        pool_->Release(std::move(conn));
    }
    pool_ = nullptr;
}

void Pool::FallBackTo(Pool& other, std::chrono::milliseconds rest) {
    fallback_ = &other;
    rest_ = rest;
}

Pool* Pool::Standin() {
    if (fallback_ == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    return Clock::now() < resting_until_ ? fallback_ : nullptr;
}

void Pool::Rest() {
    std::lock_guard<std::mutex> lock(mu_);
    resting_until_ = Clock::now() + rest_;
}

Pool::Detour Pool::Lend(const std::function<bool(Lease&)>& attempt) {
    if (Pool* standin = Standin()) {
        return {standin, std::nullopt};
    }
    const auto deadline = Clock::now() + wait_;
    for (bool fresh = false;; fresh = true) {
        Lease lease = Acquire(fresh, deadline);
        if (lease.err) {
            if (fallback_ != nullptr && lease.err->kind == ErrorKind::Connection) {
                Rest();
                return {fallback_, std::nullopt};
            }
            return {nullptr, std::move(lease.err)};
        }
        if (!attempt(lease) || (fresh && Clock::now() >= deadline)) {
            return {};
        }
    }
}

Outcome Pool::RunWithRetry(const std::function<Outcome(Connection&)>& run, Effect effect) {
    Outcome out;
    // A statement found unsent goes out once more on a fresh connection, and again while the wait lasts; so
    // does one that only reads and lost its connection on the way.
    Detour detour = Lend([&](Lease& lease) {
        out = run(*lease.conn);
        const bool lost = effect == Effect::ReadsOnly && out.err && out.err->kind == ErrorKind::Connection;
        const bool retry = out.err && (out.not_sent || lost);
        Release(std::move(lease.conn));
        return retry;
    });
    if (detour.pool != nullptr) {
        return detour.pool->RunWithRetry(run, effect);
    }
    if (detour.err) {
        return {nullptr, std::move(detour.err), false};
    }
    return out;
}

QueryResult Pool::Query(std::string_view sql, const Params& params, Effect effect) {
    return ToQueryResult(RunWithRetry([&](Connection& c) { return c.Run(sql, params); }, effect));
}

RowResult Pool::QueryRow(std::string_view sql, const Params& params, Effect effect) {
    return ToRowResult(RunWithRetry([&](Connection& c) { return c.Run(sql, params); }, effect));
}

ExecResult Pool::Exec(std::string_view sql, const Params& params) {
    return ToExecResult(RunWithRetry([&](Connection& c) { return c.Run(sql, params); }));
}

std::vector<QueryResult> Pool::Pipeline(const std::vector<Statement>& statements, Effect effect) {
    std::vector<QueryResult> results;
    if (statements.empty()) {
        return results;
    }
    std::vector<Outcome> outs;
    // The first statement's outcome tells the retry whether the batch reached the server; a lost connection
    // shows on every statement that had no answer yet, so the first of those tells whether it was lost.
    Outcome first = RunWithRetry(
        [&](Connection& c) {
            outs = c.RunPipeline(statements);
            auto lost = std::find_if(outs.begin(), outs.end(), [](const Outcome& o) {
                return o.err && o.err->kind == ErrorKind::Connection;
            });
            return lost != outs.end() && !outs.front().not_sent ? *lost : outs.front();
        },
        effect);
    results.reserve(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        // No connection could be had: every statement carries that error.
        results.push_back(ToQueryResult(outs.size() == statements.size() ? std::move(outs[i]) : first));
    }
    return results;
}

Result<void> Pool::Ping() {
    Outcome out = RunWithRetry([](Connection& c) { return c.RunSimple(""); });
    if (out.err) {
        return Fail(std::move(*out.err));
    }
    return {};
}

Result<Tx> Pool::Begin() {
    std::optional<Tx> tx;
    std::optional<Error> failed;
    Detour detour = Lend([&](Lease& lease) {
        Outcome out = lease.conn->RunSimple("BEGIN");
        if (!out.err) {
            tx = Tx(this, std::move(lease.conn));
            return false;
        }
        Release(std::move(lease.conn));
        failed = std::move(out.err);
        // Nothing was done in a transaction that never began, so a BEGIN whose connection broke, sent or
        // not, may begin again on a new connection.
        return failed->kind == ErrorKind::Connection;
    });
    if (detour.pool != nullptr) {
        return detour.pool->Begin();
    }
    if (detour.err) {
        return Fail(std::move(*detour.err));
    }
    if (tx) {
        return std::move(*tx);
    }
    return Fail(std::move(*failed));
}

PoolStats Pool::Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {open_, static_cast<int>(idle_.size()), peak_open_, opened_, static_cast<int>(waiters_.size())};
}

// A connection still held means the transaction was not finished. A Tx that was finished, moved
// from or default-constructed holds none and does nothing here.
Tx::~Tx() {
    if (conn_) {
        (void)Finish("ROLLBACK");
    }
}

Tx::Tx(Tx&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      unsent_(std::exchange(other.unsent_, false)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
    if (this != &other) {
        if (conn_) {
            (void)Finish("ROLLBACK");
        }
        pool_ = std::exchange(other.pool_, nullptr);
        conn_ = std::move(other.conn_);
        unsent_ = std::exchange(other.unsent_, false);
    }
    return *this;
}

// Success means the transaction is still open; the error means it is over. Every public operation
// asks this before it touches conn_.
Result<void> Tx::Done() const {
    if (!conn_) {
        return Fail(
            Error{ErrorKind::Usage, "the transaction has already been committed or rolled back", "", ""});
    }
    return {};
}

QueryResult Tx::Query(std::string_view sql, const Params& params) {
    if (auto open = Done(); !open) {
        return Fail(std::move(open.error()));
    }
    return ToQueryResult(conn_->Run(sql, params));
}

RowResult Tx::QueryRow(std::string_view sql, const Params& params) {
    if (auto open = Done(); !open) {
        return Fail(std::move(open.error()));
    }
    return ToRowResult(conn_->Run(sql, params));
}

ExecResult Tx::Exec(std::string_view sql, const Params& params) {
    if (auto open = Done(); !open) {
        return Fail(std::move(open.error()));
    }
    return ToExecResult(conn_->Run(sql, params));
}

ExecResult Tx::CopyIn(std::string_view sql, const CopyFeed& feed) {
    if (auto open = Done(); !open) {
        return Fail(std::move(open.error()));
    }
    return ToExecResult(conn_->CopyIn(sql, feed));
}

Result<void> Tx::Finish(std::string_view sql) {
    Outcome out = conn_->RunSimple(sql);
    pool_->Release(std::move(conn_));
    pool_ = nullptr;
    if (out.err) {
        unsent_ = out.not_sent;
        return Fail(std::move(*out.err));
    }
    return {};
}

bool Tx::Abandon() {
    if (!conn_) {
        return false;
    }
    const bool lost = conn_->Lost();
    (void)Finish("ROLLBACK");
    return lost;
}

Result<void> Tx::Commit() {
    if (auto open = Done(); !open) {
        return open;
    }
    // The server answers COMMIT of a failed transaction with a rollback, not an error.
    if (conn_->InFailedTransaction()) {
        (void)Finish("ROLLBACK");
        return Fail(Error{ErrorKind::Usage, "the transaction was rolled back: a statement in it failed",
                          "25P02", ""});
    }
    // A session that ended or is ending before COMMIT went out rolled back; closed with COMMIT unsent, it
    // rolls back for certain instead of racing the COMMIT against its end.
    if (conn_->Lost()) {
        unsent_ = true;
        pool_->Release(std::move(conn_));
        pool_ = nullptr;
        return Fail(Error{ErrorKind::Connection, "the connection was lost before COMMIT was sent", "", ""});
    }
    return Finish("COMMIT");
}

Result<void> Tx::Rollback() {
    if (auto open = Done(); !open) {
        return open;
    }
    return Finish("ROLLBACK");
}

}  // namespace pg
