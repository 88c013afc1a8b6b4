#include "pg/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <vector>

#include <fmt/format.h>

namespace pg {
namespace {

// The first line of a libpq message, without its trailing blanks: libpq adds hints on further lines.
std::string FirstLine(std::string_view text) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return std::string(line);
}

// Any line break in a server text becomes a blank, so an error is always one log line.
std::string OneLine(std::string_view text) {
    std::string out(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    for (char& c : out) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

struct ResultFree {
    void operator()(const pg_result* r) const { PQclear(const_cast<pg_result*>(r)); }
};

ResultHandle Own(PGresult* r) {
    return ResultHandle(r, ResultFree{});
}

bool Failed(ExecStatusType s) {
    return s == PGRES_FATAL_ERROR || s == PGRES_BAD_RESPONSE || s == PGRES_NONFATAL_ERROR ||
           s == PGRES_PIPELINE_ABORTED;
}

// A session the server ended by its own shutdown never ran the statement: the backend checks for the
// shutdown before it reads the next command.
bool EndedByServerShutdown(const Error& err) {
    return err.sqlstate == "57P01" || err.sqlstate == "57P02";
}

}  // namespace

Error ResultError(const pg_result* result, std::string_view fallback) {
    Error e;
    e.kind = ErrorKind::Server;
    if (result == nullptr) {
        e.kind = ErrorKind::Connection;
        e.message = std::string(fallback);
        return e;
    }
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) {
        e.message = OneLine(primary);
    } else {
        e.message = FirstLine(PQresultErrorMessage(result));
    }
    if (e.message.empty()) {
        e.message = std::string(fallback);
    }
    if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) {
        e.sqlstate = state;
    }
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
        e.detail = OneLine(detail);
    }
    return e;
}

ConnectResult Connection::Open(const std::string& conninfo) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
    if (options == nullptr) {
        // libpq's text quotes the offending fragment, which may be part of a password.
        PQfreemem(parse_error);
        return {nullptr, Error{ErrorKind::Connection, "invalid connection string", "", ""}};
    }
    PQconninfoFree(options);

    // The connection string is expanded in place of dbname; the encoding that follows it always applies.
    const char* const keys[] = {"dbname", "client_encoding", nullptr};
    const char* const values[] = {conninfo.c_str(), "UTF8", nullptr};
    PGconn* raw = PQconnectdbParams(keys, values, 1);
    if (raw == nullptr) {
        return {nullptr, Error{ErrorKind::Connection, "out of memory", "", ""}};
    }
    std::unique_ptr<Connection> conn(new Connection(raw));
    if (PQstatus(raw) != CONNECTION_OK) {
        return {nullptr, conn->ConnectionError("could not connect")};
    }
    // Timestamps are parsed from ISO text.
    const char* datestyle = PQparameterStatus(raw, "DateStyle");
    if (datestyle == nullptr || std::string_view(datestyle).substr(0, 3) != "ISO") {
        Outcome out = conn->RunSimple("SET DateStyle = ISO");
        if (out.err) {
            return {nullptr, out.err};
        }
    }
    return {std::move(conn), std::nullopt};
}

Connection::~Connection() {
    PQfinish(conn_);
}

Error Connection::ConnectionError(std::string_view fallback) const {
    Error e;
    e.kind = ErrorKind::Connection;
    e.message = FirstLine(PQerrorMessage(conn_));
    if (e.message.empty()) {
        e.message = std::string(fallback);
    }
    return e;
}

bool Connection::Usable() const {
    return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::InTransaction() const {
    PGTransactionStatusType s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

bool Connection::InFailedTransaction() const {
    return PQtransactionStatus(conn_) == PQTRANS_INERROR;
}

bool Connection::SocketReadable() const {
    int fd = PQsocket(conn_);
    if (fd < 0) {
        return true;
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

bool Connection::IdleSocketQuiet() {
    if (!SocketReadable()) {
        return true;
    }
    // On a plain connection the server only speaks to an idle session to end it. TLS may also send records
    // of its own, so there the input is read first and the verdict left to what it held.
    if (!PQsslInUse(conn_)) {
        return false;
    }
    return PQconsumeInput(conn_) != 0 && PQstatus(conn_) == CONNECTION_OK && !SocketReadable();
}

Outcome Connection::Collect() {
    Outcome out;
    while (PGresult* r = PQgetResult(conn_)) {
        ResultHandle owned = Own(r);
        if (Failed(PQresultStatus(r))) {
            if (!out.err) {
                out.err = ResultError(r, "statement failed");
            }
            continue;
        }
        out.result = std::move(owned);
    }
    Finalize(out);
    return out;
}

void Connection::Finalize(Outcome& out) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        if (!out.err) {
            out.err = ConnectionError("connection lost");
        }
        out.err->kind = ErrorKind::Connection;
        if (EndedByServerShutdown(*out.err)) {
            out.not_sent = true;
        }
    }
    if (out.err) {
        out.result.reset();
    }
}

Outcome Connection::NotSent() {
    Outcome out;
    out.err = ConnectionError("could not send the statement");
    // A send refused on a healthy connection is the caller's problem; on a dead one, nothing reached it.
    if (PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        out.not_sent = true;
    } else {
        out.err->kind = ErrorKind::Usage;
    }
    return out;
}

Outcome Connection::RunSimple(std::string_view sql) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        return NotSent();
    }
    std::string text(sql);
    if (PQsendQuery(conn_, text.c_str()) == 0) {
        return NotSent();
    }
    return Collect();
}

Outcome Connection::CopyIn(std::string_view sql, const CopyFeed& feed) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        return NotSent();
    }
    std::string text(sql);
    if (PQsendQuery(conn_, text.c_str()) == 0) {
        return NotSent();
    }
    ResultHandle started = Own(PQgetResult(conn_));
    if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN) {
        Outcome out = Collect();
        if (started && Failed(PQresultStatus(started.get()))) {
            out.err = ResultError(started.get(), "copy failed");
            out.result.reset();
        } else if (!out.err) {
            out.err = Error{ErrorKind::Usage, "the statement is not a COPY FROM STDIN", "", ""};
        }
        return out;
    }
    std::optional<Error> stopped;
    std::string chunk;
    for (bool more = true; more;) {
        chunk.clear();
        Result<bool> fed = feed(chunk);
        if (!fed) {
            stopped = std::move(fed.error());
            break;
        }
        more = *fed;
        if (!chunk.empty() && PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) != 1) {
            break;
        }
    }
    PQputCopyEnd(conn_, stopped ? stopped->message.c_str() : nullptr);
    Outcome out = Collect();
    if (stopped) {
        out.err = std::move(stopped);
        out.result.reset();
    }
    return out;
}

Outcome Connection::Run(std::string_view sql, const Params& params) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        return NotSent();
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& text = params[i].text();
        // Parameters travel as C strings: a NUL would silently cut the value short (and text cannot hold
        // one).
        if (text && text->find('\0') != std::string::npos) {
            return {nullptr,
                    Error{ErrorKind::Usage, fmt::format("parameter ${} holds a NUL byte", i + 1), "", ""},
                    false};
        }
        values.push_back(text ? text->c_str() : nullptr);
    }
    const int n = static_cast<int>(values.size());
    std::string text(sql);
    auto it = statements_.find(text);
    if (it == statements_.end()) {
        std::string name = fmt::format("doorstep_{}", statements_.size() + 1);
        bool prepared = false;
        Outcome out = PrepareAndRun(name, text, values.data(), n, prepared);
        if (prepared) {
            statements_.emplace(std::move(text), std::move(name));
        }
        return out;
    }
    if (PQsendQueryPrepared(conn_, it->second.c_str(), n, values.data(), nullptr, nullptr, 0) == 0) {
        return NotSent();
    }
    return Collect();
}

// Parse, then bind and execute, then sync, written together so a first use costs one round trip as well.
Outcome Connection::PrepareAndRun(const std::string& name, const std::string& sql, const char* const* values,
                                  int n, bool& prepared) {
    if (PQenterPipelineMode(conn_) == 0) {
        return NotSent();
    }
    if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr) == 0 ||
        PQsendQueryPrepared(conn_, name.c_str(), n, values, nullptr, nullptr, 0) == 0 ||
        PQpipelineSync(conn_) == 0) {
        Outcome out = NotSent();
        // Whatever was queued cannot be taken back: the connection is not reused.
        broken_ = true;
        return out;
    }
    Outcome out;
    std::optional<Error> prepare_err;
    int command = 0;  // 0: the prepare, 1: the execution
    int empty_reads = 0;
    bool synced = false;
    while (!synced) {
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) {
            // Each command's results end with a null; a dead connection yields nulls only.
            ++command;
            if (PQstatus(conn_) != CONNECTION_OK || ++empty_reads > 3) {
                break;
            }
            continue;
        }
        empty_reads = 0;
        ResultHandle owned = Own(r);
        ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_SYNC) {
            synced = true;
        } else if (status == PGRES_PIPELINE_ABORTED) {
            continue;
        } else if (Failed(status)) {
            std::optional<Error>& slot = command == 0 ? prepare_err : out.err;
            if (!slot) {
                slot = ResultError(r, "statement failed");
            }
        } else if (command == 0) {
            prepared = true;
        } else {
            out.result = std::move(owned);
        }
    }
    if (prepare_err) {
        prepared = false;
        out.err = prepare_err;
    }
    if (!synced || PQexitPipelineMode(conn_) == 0) {
        broken_ = true;
    }
    if (!out.err && !out.result) {
        out.err = ConnectionError("no result");
    }
    Finalize(out);
    return out;
}

}  // namespace pg
