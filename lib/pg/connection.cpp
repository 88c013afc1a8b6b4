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

bool Connection::Lost() {
    if (!broken_ && PQstatus(conn_) == CONNECTION_OK && SocketReadable()) {
        broken_ = true;
    }
    return broken_ || PQstatus(conn_) != CONNECTION_OK;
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

// A statement that was sent stays sent, whatever ended its session: a server shutting down or a terminated
// backend answers a statement it was running with the same FATAL as one it never read, and the one it was
// running may have committed.
void Connection::Finalize(Outcome& out) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        broken_ = true;
        if (!out.err) {
            out.err = ConnectionError("connection lost");
        }
        out.err->kind = ErrorKind::Connection;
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

std::optional<Error> Connection::ParamValues(const Params& params, std::vector<const char*>& values) {
    values.clear();
    values.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& text = params[i].text();
        // Parameters travel as C strings: a NUL would silently cut the value short (and text cannot hold
        // one).
        if (text && text->find('\0') != std::string::npos) {
            return Error{ErrorKind::Usage, fmt::format("parameter ${} holds a NUL byte", i + 1), "", ""};
        }
        values.push_back(text ? text->c_str() : nullptr);
    }
    return std::nullopt;
}

const std::string* Connection::PreparedName(const std::string& sql) const {
    auto it = statements_.find(sql);
    return it == statements_.end() ? nullptr : &it->second;
}

Outcome Connection::Run(std::string_view sql, const Params& params) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        return NotSent();
    }
    std::vector<const char*> values;
    if (auto bad = ParamValues(params, values)) {
        return {nullptr, std::move(bad), false};
    }
    const int n = static_cast<int>(values.size());
    std::string text(sql);
    const std::string* known = PreparedName(text);
    if (known == nullptr) {
        std::string name = fmt::format("doorstep_{}", ++named_);
        bool prepared = false;
        Outcome out = PrepareAndRun(name, text, values.data(), n, prepared);
        if (prepared) {
            statements_.emplace(std::move(text), std::move(name));
        }
        return out;
    }
    if (PQsendQueryPrepared(conn_, known->c_str(), n, values.data(), nullptr, nullptr, 0) == 0) {
        return NotSent();
    }
    return Collect();
}

std::vector<Outcome> Connection::RunPipeline(const std::vector<Statement>& statements) {
    std::vector<Outcome> outs(statements.size());
    std::vector<std::vector<const char*>> values(statements.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (auto bad = ParamValues(statements[i].params, values[i])) {
            outs[i].err = std::move(bad);
        } else {
            pending.push_back(i);
        }
    }
    if (!pending.empty() && PQstatus(conn_) != CONNECTION_OK) {
        for (std::size_t i : pending) {
            outs[i] = NotSent();
        }
        return outs;
    }
    while (!pending.empty() && RunBatch(statements, values, pending, outs)) {
    }
    for (Outcome& out : outs) {
        if (!out.err && !out.result) {
            out.err = ConnectionError("no result");
        }
        Finalize(out);
    }
    return outs;
}

// The pending statements in one implicit transaction, closed by a single sync: one flush, so the server
// reads the batch at once. A failing statement aborts the rest of the transaction, so it is answered alone
// and the others run again without it (those before it were rolled back, those after it never ran), which
// gives every statement the answer it would have had alone. False when the connection failed.
bool Connection::RunBatch(const std::vector<Statement>& statements,
                          const std::vector<std::vector<const char*>>& values,
                          std::vector<std::size_t>& pending, std::vector<Outcome>& outs) {
    if (PQenterPipelineMode(conn_) == 0) {
        for (std::size_t i : pending) {
            outs[i].err = ConnectionError("could not enter pipeline mode");
        }
        broken_ = true;
        return false;
    }
    // A text first seen in this batch is prepared in it, once.
    struct Fresh {
        std::string name;
        bool ok = false;
        std::optional<Error> err;
    };
    std::unordered_map<std::string, Fresh> fresh;
    std::vector<Fresh*> text_of(statements.size(), nullptr);
    struct Command {
        std::size_t statement;
        bool prepare;
    };
    std::vector<Command> queued;

    // Blocking sends cannot deadlock against the answers coming back: while libpq waits to write, it reads
    // what the server sends into its buffer.
    bool sent = true;
    for (std::size_t i : pending) {
        std::string text(statements[i].sql);
        std::string name;
        if (const std::string* known = PreparedName(text)) {
            name = *known;
        } else {
            auto [it, added] =
                fresh.try_emplace(text, Fresh{fmt::format("doorstep_{}", named_ + 1), false, {}});
            text_of[i] = &it->second;
            name = it->second.name;
            if (added) {
                ++named_;
                if (PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) == 0) {
                    sent = false;
                    break;
                }
                queued.push_back({i, true});
            }
        }
        if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values[i].size()), values[i].data(),
                                nullptr, nullptr, 0) == 0) {
            sent = false;
            break;
        }
        queued.push_back({i, false});
    }
    sent = sent && PQpipelineSync(conn_) != 0;

    std::optional<std::size_t> failed;
    bool lost = !sent;
    for (const Command& c : queued) {
        if (lost) {
            break;
        }
        // Each command's results end with a null.
        while (PGresult* r = PQgetResult(conn_)) {
            ResultHandle owned = Own(r);
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_PIPELINE_ABORTED) {
                continue;
            }
            if (Failed(status)) {
                std::optional<Error>& slot = c.prepare ? text_of[c.statement]->err : outs[c.statement].err;
                if (!slot) {
                    slot = ResultError(r, "statement failed");
                }
                failed = failed.value_or(c.statement);
            } else if (c.prepare) {
                text_of[c.statement]->ok = true;
            } else {
                outs[c.statement].result = std::move(owned);
            }
        }
        lost = PQstatus(conn_) != CONNECTION_OK;
    }
    if (!lost) {
        PGresult* r = PQgetResult(conn_);
        lost = r == nullptr || PQresultStatus(r) != PGRES_PIPELINE_SYNC;
        PQclear(r);
    }
    if (lost || PQexitPipelineMode(conn_) == 0) {
        broken_ = true;
        lost = true;
    }
    for (auto& [text, made] : fresh) {
        if (made.ok) {
            statements_.emplace(text, made.name);
        }
    }
    if (lost) {
        for (std::size_t i : pending) {
            if (!outs[i].err) {
                outs[i].result.reset();
                outs[i].err = ConnectionError(sent ? "connection lost" : "could not send the statement");
            }
        }
        return false;
    }
    if (!failed) {
        pending.clear();
        return true;
    }
    // The failed statement keeps its error, and so does every statement of a text that could not be
    // prepared; the others run again.
    std::vector<std::size_t> again;
    for (std::size_t i : pending) {
        Outcome& out = outs[i];
        if (text_of[i] != nullptr && text_of[i]->err) {
            out.err = text_of[i]->err;
        }
        if (i == *failed || out.err) {
            out.result.reset();
            continue;
        }
        out.result.reset();
        again.push_back(i);
    }
    pending = std::move(again);
    return true;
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
