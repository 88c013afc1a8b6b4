#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pg/fresh_database.h"
#include "pg/server_process.h"
#include "testhttp/client.h"

namespace testapp {

// The repository's root, for templates, static files and the schema.
std::string SourcePath(const std::string& relative);
std::string BinaryPath();

// A scratch directory removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const;

  private:
    std::string path_;
};

// The server binary run in dir with the inherited environment, less the settings its .env there carries: only
// what the test writes configures the server.
testpg::ServerOptions ServerIn(const TempDir& dir);

struct AppOptions {
    // The template directory the server reads; the repository's own by default.
    std::string templates = SourcePath("templates");
    std::string jwt_secret = "integration-test-secret";
    // Extra lines for .env and variables for the environment (the environment wins over .env).
    std::map<std::string, std::string> dotenv;
    std::map<std::string, std::string> env;
    // A command that starts the server, its path appended as the last argument (e.g. a shell that sets a
    // resource limit and then execs "$0"); empty: the binary itself.
    std::vector<std::string> launcher;
};

// The server binary running in its own working directory (with .env, static, templates and uploads) on a
// free port, against a fresh copy of the test database.
class AppServer {
  public:
    explicit AppServer(AppOptions options = {});
    ~AppServer();
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    // Empty when the server came up.
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    testpg::FreshDatabase& db() { return db_; }
    testpg::ServerProcess& process() { return *process_; }
    const TempDir& workdir() const { return workdir_; }
    const AppOptions& options() const { return options_; }

    testhttp::Response Get(const std::string& target, const testhttp::HeaderList& headers = {});
    testhttp::Response Post(const std::string& target, const testhttp::HeaderList& form,
                            const testhttp::HeaderList& headers = {});

    // A Cookie header with a session token for the user, signed as the login would sign it.
    testhttp::HeaderList Session(std::int64_t user_id, std::int64_t role) const;

    // Adds a user with a bcrypt hash of the password; returns the new user_id (0 on failure).
    std::int64_t AddUser(const std::string& email, const std::string& password, std::int64_t role,
                         const std::string& first_name = "Test", const std::string& admin_code = "");

  private:
    AppOptions options_;
    testpg::FreshDatabase db_;
    TempDir workdir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<testpg::ServerProcess> process_;
    std::string error_;
};

// Whether the line starts with the standard logger's "YYYY/MM/DD HH:MM:SS " prefix.
bool HasLogPrefix(std::string_view line);

// The server's stderr lines, without their date-and-time prefix.
std::vector<std::string> LogLines(const std::string& stderr_text);

}  // namespace testapp
