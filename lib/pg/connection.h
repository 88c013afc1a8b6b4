#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// One statement of a pipeline: its text and parameters.
struct Statement {
    std::string_view sql;
    Params params;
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
    // Runs the statements in order, all sent before the first answer is read, so the batch costs one round
    // trip. Each statement answers as it would alone: one that fails leaves the others' answers as they
    // are. One outcome per statement.
    std::vector<Outcome> RunPipeline(const std::vector<Statement>& statements);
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
    // For a connection idle in a transaction: the session is over, or the server has written to it unasked,
    // which it does then only to end the session. Such a connection is given up (it is not reused), so that
    // closing it rolls the transaction back for certain.
    bool Lost();
    bool InFailedTransaction() const;

  private:
    explicit Connection(pg_conn* conn) : conn_(conn) {}
    Outcome Collect();
    Outcome PrepareAndRun(const std::string& name, const std::string& sql, const char* const* values, int n,
                          bool& prepared);
    Outcome NotSent();
    bool RunBatch(const std::vector<Statement>& statements,
                  const std::vector<std::vector<const char*>>& values, std::vector<std::size_t>& pending,
                  std::vector<Outcome>& outs);
    // The parameters as libpq takes them, or the error of one that cannot travel.
    static std::optional<Error> ParamValues(const Params& params, std::vector<const char*>& values);
    // The name a statement text is prepared under on this connection, or nullptr when it is not yet.
    const std::string* PreparedName(const std::string& sql) const;
    void Finalize(Outcome& out);
    Error ConnectionError(std::string_view fallback) const;
    bool SocketReadable() const;

    pg_conn* conn_;
    bool broken_ = false;
    std::unordered_map<std::string, std::string> statements_;
    // Statement names are numbered on; a prepare that failed leaves its number unused.
    int named_ = 0;
};

// Converts a failed libpq result into an error value (primary message, SQLSTATE, detail).
Error ResultError(const pg_result* result, std::string_view fallback);

}  // namespace pg
