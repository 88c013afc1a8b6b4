#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pg/error.h"
#include "pg/params.h"
#include "pg/rows.h"

struct pg_conn;

namespace pg {

class Connection;

struct ConnectResult {
    std::unique_ptr<Connection> conn;
    std::optional<Error> err;
};

// Feeds a COPY ... FROM STDIN: appends the next data to chunk and says whether more follows; an error ends
// the copy, which the server then undoes.
using CopyFeed = std::function<Result<bool>(std::string& chunk)>;

// The result of one statement on a connection, with what the pool needs to know to heal.
struct Outcome {
    ResultHandle result;
    std::optional<Error> err;
    // The connection was unusable before the statement reached the server, so running it elsewhere is safe.
    bool not_sent = false;
};

// One libpq connection. Not thread-safe: one user at a time (the pool sees to that).
class Connection {
  public:
    static ConnectResult Open(const std::string& conninfo);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a parameterised statement in one round trip: the text is prepared on first use (pipelined with
    // its execution) and executed by name afterwards. Parameters are text of unspecified type.
    Outcome Run(std::string_view sql, const Params& params);
    // Runs a statement without parameters over the simple protocol (BEGIN, COMMIT, the ping).
    Outcome RunSimple(std::string_view sql);
    // Runs a COPY ... FROM STDIN statement with the data the feed gives.
    Outcome CopyIn(std::string_view sql, const CopyFeed& feed);

    // The connection has not failed and sits outside any transaction.
    bool Usable() const;
    // For an idle connection: nothing is waiting on its socket. A server that restarted or ended the session
    // leaves a message or EOF there.
    bool IdleSocketQuiet();
    bool InTransaction() const;
    bool InFailedTransaction() const;

  private:
    explicit Connection(pg_conn* conn) : conn_(conn) {}
    Outcome Collect();
    Outcome PrepareAndRun(const std::string& name, const std::string& sql, const char* const* values, int n,
                          bool& prepared);
    Outcome NotSent();
    void Finalize(Outcome& out);
    Error ConnectionError(std::string_view fallback) const;
    bool SocketReadable() const;

    pg_conn* conn_;
    bool broken_ = false;
    std::unordered_map<std::string, std::string> statements_;
};

// Converts a failed libpq result into an error value (primary message, SQLSTATE, detail).
Error ResultError(const pg_result* result, std::string_view fallback);

}  // namespace pg
