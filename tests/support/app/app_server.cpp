/*
 * Runs the server binary for integration tests, with a database, scratch directory and port for
 * each instance. Constructing an AppServer links in the assets, writes .env, starts the process
 * and waits until it accepts connections. A database, directory or start-up failure is left in
 * error_, which must be empty before a test sends requests or calls process(). Requests, session
 * tokens and added users then share that port, secret and database, and destruction stops the
 * process and turns a bad exit into a test failure.
 */
#include "testapp/app_server.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "models/claims.h"
#include "pg/ports.h"

namespace testapp {

std::string SourcePath(const std::string& relative) {
    return std::string(DOORSTEP_SOURCE_DIR) + "/" + relative;
}

std::string BinaryPath() {
    return DOORSTEP_BINARY;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "doorstep-test-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so the buffer must be writable and holds the
    // real name afterwards. On failure path_ stays empty, which callers can test and the
    // destructor relies on.
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        // Symbolic links are removed, not followed, so linked source directories keep their
        // contents.
        std::filesystem::remove_all(path_, ec);
    }
}

void TempDir::Write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = std::filesystem::path(path_) / name;
    // The name may contain subdirectories: "a/b.html" creates "a" first, since ofstream does not
    // create directories.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

testpg::ServerOptions ServerIn(const TempDir& dir) {
    testpg::ServerOptions options;
    options.binary = BinaryPath();
    options.env = testpg::InheritedEnvironment();
    for (const char* key : {"DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "DB_SSLMODE",
                            "JWT_SECRET", "TEMPLATES_URL", "HTTP_PORT"}) {
        options.env.erase(key);
    }
    options.cwd = dir.path();
    return options;
}

AppServer::AppServer(AppOptions options) : options_(std::move(options)) {
    // The database and scratch directory are built as members before this body runs, so their
    // failures can only be picked up here.
    if (db_.error()) {
        error_ = *db_.error();
        return;
    }
    if (workdir_.path().empty()) {
        error_ = "no scratch directory";
        return;
    }
    std::error_code ec;
    std::filesystem::create_directory_symlink(SourcePath("static"), workdir_ / "static", ec);
    std::filesystem::create_directory_symlink(options_.templates, workdir_ / "templates", ec);
    std::filesystem::create_directory(workdir_ / "uploads", ec);

    port_ = static_cast<std::uint16_t>(testpg::FreeLocalPort());
    std::map<std::string, std::string> dotenv = {
        {"DB_HOST", db_.host()},
        {"DB_PORT", db_.port()},
        {"DB_USER", db_.user()},
        {"DB_PASSWORD", db_.password()},
        {"DB_NAME", db_.dbname()},
        {"DB_SSLMODE", "disable"},
        {"JWT_SECRET", options_.jwt_secret},
        {"TEMPLATES_URL", "templates"},
        {"HTTP_PORT", std::to_string(port_)},
        {"HTTP_THREADS", "8"},
        {"DB_MAX_CONNS", "8"},
    };
    // Assigning by key lets a test's entry replace a default instead of adding a second line for
    // the same setting.
    for (const auto& [key, value] : options_.dotenv) {
        dotenv[key] = value;
    }
    std::string text;
    for (const auto& [key, value] : dotenv) {
        text += fmt::format("{}='{}'\n", key, value);
    }
    workdir_.Write(".env", text);

    testpg::ServerOptions spawn;
    spawn.binary = BinaryPath();
    // With launcher {"sh", "-c", "exec \"$0\""}, the binary becomes "sh" and the arguments are
    // "-c", the script and the server's path, which the shell sees as $0.
    if (!options_.launcher.empty()) {
        spawn.binary = options_.launcher.front();
        spawn.args.assign(options_.launcher.begin() + 1, options_.launcher.end());
        spawn.args.push_back(BinaryPath());
    }
    spawn.env = testpg::InheritedEnvironment();
    for (const auto& [key, value] : options_.env) {
        spawn.env[key] = value;
    }
    spawn.cwd = workdir_.path();
    auto started = testpg::ServerProcess::Start(spawn);
    if (started.err) {
        error_ = *started.err;
        return;
    }
    // Ownership is taken before the wait, so a server that never accepts is still stopped or
    // checked by the destructor.
    process_ = std::move(started.process);
    if (auto err = process_->WaitUntilAccepting(port_, std::chrono::seconds(30))) {
        error_ = "server did not start: " + *err;
    }
}

// Every server is stopped the way an operator stops it, and must come down cleanly: exit status 0 and no
// sanitizer report (under AddressSanitizer, LeakSanitizer checks the heap as the process exits). A server
// the test ended itself (a fault test's SIGKILL, a start-up failure) is checked for a report only.
AppServer::~AppServer() {
    // There is no process when construction ended before the start. This body runs before the
    // members are destroyed, so a running server is stopped while its directory and database still
    // exist.
    if (!process_) {
        return;
    }
    if (process_->Running()) {
        if (auto err = process_->StopCleanly()) {
            ADD_FAILURE() << "the server did not stop cleanly: " << *err;
        }
    } else if (auto report = process_->SanitizerReport()) {
        ADD_FAILURE() << "the server on port " << port_ << " left " << *report;
    }
}

testhttp::Response AppServer::Get(const std::string& target, const testhttp::HeaderList& headers) {
    return testhttp::request(port_, "GET", target, headers);
}

testhttp::Response AppServer::Post(const std::string& target, const testhttp::HeaderList& form,
                                   const testhttp::HeaderList& headers) {
    testhttp::HeaderList all = headers;
    all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return testhttp::request(port_, "POST", target, all, testhttp::form_encode(form));
}

testhttp::HeaderList AppServer::Session(std::int64_t user_id, std::int64_t role) const {
    const auto now = std::chrono::system_clock::now();
    // One reading of the clock serves both times, putting expiry exactly 12 hours after now. If
    // signing fails, the cookie carries an empty token.
    auto token = models::SignSessionToken(
        models::NewSessionClaims(user_id, role, now + std::chrono::hours(12), now), options_.jwt_secret);
    return {{"Cookie", "session=" + token.value_or("")}};
}

std::int64_t AppServer::AddUser(const std::string& email, const std::string& password, std::int64_t role,
                                const std::string& first_name, const std::string& admin_code) {
    auto hashed = auth::bcrypt_hash(password);
    if (!hashed) {
        return 0;
    }
    // An empty admin_code is stored as SQL NULL, not as an empty string.
    const std::string code = admin_code.empty() ? "NULL" : "'" + admin_code + "'";
    auto id = db_.Scalar(
        fmt::format("INSERT INTO users (first_name, last_name, email, phone, password, role_id, admin_code) "
                    "VALUES ('{}', 'User', '{}', '555-0100', '{}', {}, {}) RETURNING user_id",
                    first_name, email, *hashed, role, code));
    return id.empty() ? 0 : std::stoll(id);
}

bool HasLogPrefix(std::string_view line) {
    // Each 'd' stands for a digit and every other character must match itself. "2024/01/02
    // 03:04:05 ready" passes; ranges are not checked, so month 99 would too.
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> LogLines(const std::string& stderr_text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', start);
        if (end == std::string::npos) {
            end = stderr_text.size();
        }
        std::string line = stderr_text.substr(start, end - start);
        if (HasLogPrefix(line)) {
            // 20 is the length of the shape in HasLogPrefix; the two must change together.
            line.erase(0, 20);
        }
        lines.push_back(std::move(line));
        // Stepping past the newline keeps blank lines but adds none for a final newline:
        // "a\n\nb\n" gives "a", "" and "b".
        start = end + 1;
    }
    return lines;
}

}  // namespace testapp
