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
    if (statements.empty()) {
        return outs;
    }
    if (PQstatus(conn_) != CONNECTION_OK || PQenterPipelineMode(conn_) == 0) {
        for (Outcome& out : outs) {
            out = NotSent();
        }
        return outs;
    }
    // A text first seen in this batch is prepared in it, once; its later uses wait on that prepare.
    struct Fresh {
        std::string name;
        bool ok = false;
        std::optional<Error> err;
    };
    std::unordered_map<std::string, Fresh> fresh;
    enum class Step { Prepare, Execute, Sync };
    struct Command {
        std::size_t statement;
        Step step;
    };
    std::vector<Command> queued;
    std::vector<Fresh*> waits_on(statements.size(), nullptr);

    // Blocking sends cannot deadlock against the answers coming back: while libpq waits to write, it reads
    // what the server sends into its buffer.
    bool send_failed = false;
    std::vector<const char*> values;
    for (std::size_t i = 0; i < statements.size() && !send_failed; ++i) {
        if (auto bad = ParamValues(statements[i].params, values)) {
            outs[i].err = std::move(bad);
            continue;
        }
        std::string text(statements[i].sql);
        std::string name;
        if (const std::string* known = PreparedName(text)) {
            name = *known;
        } else if (auto it = fresh.find(text); it != fresh.end()) {
            name = it->second.name;
            waits_on[i] = &it->second;
        } else {
            name = fmt::format("doorstep_{}", ++named_);
            if (PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) == 0) {
                send_failed = true;
                break;
            }
            auto made = fresh.emplace(text, Fresh{name, false, std::nullopt});
            waits_on[i] = &made.first->second;
            queued.push_back({i, Step::Prepare});
        }
        if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                nullptr, 0) == 0) {
            send_failed = true;
            break;
        }
        queued.push_back({i, Step::Execute});
        if (PQpipelineSync(conn_) == 0) {
            send_failed = true;
            break;
        }
        queued.push_back({i, Step::Sync});
    }

    bool lost = send_failed;
    for (const Command& c : queued) {
        if (lost) {
            break;
        }
        if (c.step == Step::Sync) {
            PGresult* r = PQgetResult(conn_);
            lost = r == nullptr || PQresultStatus(r) != PGRES_PIPELINE_SYNC;
            PQclear(r);
            continue;
        }
        // Each command's results end with a null.
        while (PGresult* r = PQgetResult(conn_)) {
            ResultHandle owned = Own(r);
            const ExecStatusType status = PQresultStatus(r);
            Outcome& out = outs[c.statement];
            Fresh* prepare = c.step == Step::Prepare ? waits_on[c.statement] : nullptr;
            if (status == PGRES_PIPELINE_ABORTED) {
                continue;
            }
            if (Failed(status)) {
                std::optional<Error>& slot = prepare != nullptr ? prepare->err : out.err;
                if (!slot) {
                    slot = ResultError(r, "statement failed");
                }
            } else if (prepare != nullptr) {
                prepare->ok = true;
            } else {
                out.result = std::move(owned);
            }
        }
        lost = PQstatus(conn_) != CONNECTION_OK;
    }
    if (lost || PQexitPipelineMode(conn_) == 0) {
        broken_ = true;
    }
    for (auto& [text, made] : fresh) {
        if (made.ok) {
            statements_.emplace(text, made.name);
        }
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
        Outcome& out = outs[i];
        if (waits_on[i] != nullptr && waits_on[i]->err) {
            out.result.reset();
            out.err = waits_on[i]->err;
        }
        if (!out.err && !out.result) {
            out.err = ConnectionError(send_failed ? "could not send the statement" : "no result");
            // Only a batch that queued nothing can be sure that nothing of it ran.
            out.not_sent = queued.empty() && PQstatus(conn_) != CONNECTION_OK;
        }
        Finalize(out);
    }
    return outs;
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
