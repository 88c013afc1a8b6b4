/*
 * Makes throwaway databases on a shared PostgreSQL server and runs fixture SQL in them over libpq.
 * The FreshDatabase constructor finds the server through the environment and copies the template;
 * dbname_ is set only once that worked, and the destructor drops a database only when it is set.
 * Both do this from the "postgres" database, as a session cannot drop the database it is in.
 * RunSql opens a new connection per call, so SET values and temporary tables do not last from one
 * call to the next.
 */
#include "pg/fresh_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace testpg {
namespace {

// An empty variable counts as missing. The names pile up in one list, so a single message shows
// them all, such as "DOORSTEP_TEST_PGHOST, DOORSTEP_TEST_PGPORT".
std::string EnvOr(const char* key, std::string* missing) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') {
        if (!missing->empty()) {
            *missing += ", ";
        }
        *missing += key;
        return "";
    }
    return v;
}

std::string UniqueName() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    // The pid keeps parallel test processes apart, the counter the databases of one process, and
    // the random part a reused pid. A name like t_4711_0_0000beef is a plain lower-case
    // identifier, so the SQL can use it unquoted.
    return fmt::format("t_{}_{}_{:08x}", ::getpid(), counter.fetch_add(1), rd());
}

std::string ServerConninfo(const TestServer& s, std::string_view dbname) {
    return fmt::format("{} {} {} {} {} sslmode='disable'", ConnValue("host", s.host),
                       ConnValue("port", s.port), ConnValue("user", s.user),
                       ConnValue("password", s.password), ConnValue("dbname", dbname));
}

}  // namespace

std::string ConnValue(std::string_view key, std::string_view value) {
    std::string out = fmt::format("{}='", key);
    for (char c : value) {
        // libpq ends a quoted value at a bare quote and reads a backslash as an escape: a'b\c has
        // to go out as 'a\'b\\c'.
        if (c == '\\' || c == '\'') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

TestServer TestServerFromEnv() {
    TestServer s;
    std::string missing;
    s.host = EnvOr("DOORSTEP_TEST_PGHOST", &missing);
    s.port = EnvOr("DOORSTEP_TEST_PGPORT", &missing);
    s.user = EnvOr("DOORSTEP_TEST_PGUSER", &missing);
    s.password = EnvOr("DOORSTEP_TEST_PGPASSWORD", &missing);
    s.template_db = EnvOr("DOORSTEP_TEST_PGTEMPLATE", &missing);
    s.bin = EnvOr("DOORSTEP_TEST_PGBIN", &missing);
    if (!missing.empty()) {
        s.err = fmt::format("{} not set: run the tests through scripts/test", missing);
    }
    return s;
}

SqlResult RunSql(const std::string& conninfo, std::string_view sql) {
    SqlResult out;
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        out.err = PQerrorMessage(conn);
        // libpq wants PQfinish even after a failed connect; the message is copied first because it
        // belongs to conn.
        PQfinish(conn);
        return out;
    }
    std::string text(sql);
    if (PQsendQuery(conn, text.c_str()) == 0) {
        out.err = PQerrorMessage(conn);
        PQfinish(conn);
        return out;
    }
    // One result comes per statement, and the loop runs until null. Unless the text has its own
    // transaction commands, the server runs it as one transaction, so an error also undoes the
    // statements before it.
    while (PGresult* r = PQgetResult(conn)) {
        ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) {
            if (!out.err) {
                out.err = PQresultErrorMessage(r);
            }
        } else if (st == PGRES_TUPLES_OK) {
            // Each row set replaces the one before. A plain INSERT does not get here, so after
            // "SELECT 1; INSERT ..." the rows of the SELECT remain.
            out.rows.clear();
            for (int i = 0; i < PQntuples(r); ++i) {
                std::vector<std::optional<std::string>> row;
                for (int j = 0; j < PQnfields(r); ++j) {
                    // PQgetvalue gives an empty string for NULL, so only this check tells the two
                    // apart.
                    if (PQgetisnull(r, i, j)) {
                        row.emplace_back(std::nullopt);
                    } else {
                        row.emplace_back(PQgetvalue(r, i, j));
                    }
                }
                out.rows.push_back(std::move(row));
            }
        }
        PQclear(r);
    }
    PQfinish(conn);
    return out;
}

FreshDatabase::FreshDatabase() : server_(TestServerFromEnv()) {
    if (server_.err) {
        error_ = server_.err;
        return;
    }
    std::string name = UniqueName();
    SqlResult made;
    // Copying refuses while another session sits in the template; such a session is brief, so try again,
    // bounded by time rather than by tries: on a busy machine it lasts longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        made = RunSql(ServerConninfo(server_, "postgres"),
                      fmt::format("CREATE DATABASE {} TEMPLATE {}", name, server_.template_db));
        // Only the busy-template error, known by its English text, is tried again. The deadline is
        // checked after an attempt, so at least one is made.
        if (!made.err || made.err->find("is being accessed by other users") == std::string::npos ||
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (made.err) {
        error_ = "create database: " + *made.err;
        return;
    }
    dbname_ = name;
}

FreshDatabase::~FreshDatabase() {
    if (!dbname_.empty()) {
        // FORCE ends sessions still open in the database, which would otherwise make the drop
        // fail.
        RunSql(ServerConninfo(server_, "postgres"),
               fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", dbname_));
    }
}

std::string FreshDatabase::conninfo() const {
    return ServerConninfo(server_, dbname_);
}

SqlResult FreshDatabase::Sql(std::string_view sql) const {
    // With an empty dbname libpq falls back to the database named after the user, so SQL must not
    // run after a failed setup.
    if (error_) {
        return {{}, error_};
    }
    return RunSql(conninfo(), sql);
}

std::string FreshDatabase::Scalar(std::string_view sql) const {
    auto r = Sql(sql);
    // An error, no rows and a NULL all read as ""; use Sql where the difference matters.
    if (r.err || r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) {
        return "";
    }
    return *r.rows[0][0];
}

}  // namespace testpg
