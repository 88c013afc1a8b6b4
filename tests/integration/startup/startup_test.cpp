// The process as an operator meets it: configuration, the database at start, the port, fatal exits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "pg/cluster.h"
#include "pg/ports.h"
#include "testapp/app_server.h"

namespace {

using namespace std::chrono_literals;

// Holds what a finished run leaves behind. An empty status compares unequal to any number, so a
// server that gave no exit status fails the check for 1 just as a wrong status does.
struct Ended {
    std::optional<int> status;
    std::string out, err;
};

// The .env text that points at the database, with overrides.
std::string DotenvFor(const testpg::FreshDatabase& db, int port,
                      const std::map<std::string, std::string>& extra) {
    // Defaults for a server that should come up. They sit in a map so that an override replaces
    // its key: {"DB_PASSWORD", "wrong"} changes the one DB_PASSWORD line instead of adding a
    // second, and the file never depends on how duplicates are read.
    std::map<std::string, std::string> values = {
        {"DB_HOST", db.host()},           {"DB_PORT", db.port()},         {"DB_USER", db.user()},
        {"DB_PASSWORD", db.password()},   {"DB_NAME", db.dbname()},       {"DB_SSLMODE", "disable"},
        {"JWT_SECRET", "startup-secret"}, {"TEMPLATES_URL", "templates"}, {"HTTP_PORT", std::to_string(port)},
    };
    for (const auto& [k, v] : extra) {
        values[k] = v;
    }
    std::string text = "# written by the start-up test\n";
    for (const auto& [k, v] : values) {
        // Values are quoted but not escaped, so callers must pass text without a double quote. An
        // empty value is still written, as JWT_SECRET="", which is how a key that is present but
        // empty is tested.
        text += fmt::format("{}=\"{}\"\n", k, v);
    }
    return text;
}

// Starts the binary in dir and waits for it to end or to announce itself.
std::unique_ptr<testpg::ServerProcess> Spawn(const testapp::TempDir& dir,
                                             const std::map<std::string, std::string>& env = {}) {
    testpg::ServerOptions options = testapp::ServerIn(dir);
    for (const auto& [k, v] : env) {
        options.env[k] = v;
    }
    auto started = testpg::ServerProcess::Start(options);
    // A fatal gtest assertion needs a function that returns void, so a failed start is recorded
    // here without leaving the test.
    EXPECT_FALSE(started.err) << started.err.value_or("");
    return std::move(started.process);
}

// Waits first and reads the two streams afterwards, so that the text written up to the exit is in
// the result.
Ended Finish(testpg::ServerProcess& p) {
    Ended run;
    run.status = p.WaitForExit(20s);
    run.out = p.Stdout();
    run.err = p.Stderr();
    return run;
}

// SIGTERM ends a server that came up with status 0 and nothing for the sanitizers to report.
void ExpectCleanStop(testpg::ServerProcess& p) {
    // StopCleanly gives a message only when something went wrong. The failure is recorded without
    // ending the caller, so a loop over cases goes on to its next one.
    if (auto err = p.StopCleanly()) {
        ADD_FAILURE() << *err;
    }
}

// The directory is left empty, so no .env can be found. The missing success line on stdout is what
// shows that the database was not reached first.
TEST(Startup, WithoutDotenvItStopsBeforeTheDatabase) {
    testapp::TempDir dir;
    auto p = Spawn(dir);
    Ended run = Finish(*p);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Database connection successful"), std::string::npos);
    EXPECT_TRUE(testapp::HasLogPrefix(run.err)) << run.err;
    EXPECT_EQ(testapp::LogLines(run.err).front(),
              "Error loading .env file: open .env: no such file or directory");
    EXPECT_EQ(run.err.back(), '\n');
}

TEST(Startup, WrongPasswordFailsThePing) {
    testpg::FreshDatabase db;
    ASSERT_FALSE(db.error()) << *db.error();
    testapp::TempDir dir;
    // Only the password differs from a working configuration, and the database itself is up, so
    // the refusal must come from logging in.
    dir.Write(".env", DotenvFor(db, testpg::FreeLocalPort(), {{"DB_PASSWORD", "not-the-password"}}));
    auto p = Spawn(dir);
    Ended run = Finish(*p);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(testapp::HasLogPrefix(run.err)) << run.err;
    EXPECT_NE(run.err.find("Failed to ping DB: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("not-the-password"), std::string::npos) << "the password reached the log";
    EXPECT_EQ(run.out, "");
}

// The socket has to listen before the server is spawned and stay open until Finish returns;
// closing it earlier would let the server bind and keep running.
TEST(Startup, TakenPortIsReportedAfterTheAnnouncement) {
    testpg::FreshDatabase db;
    ASSERT_FALSE(db.error()) << *db.error();
    // Hold a listening socket on the port the server is told to use.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves port 0, which asks the kernel for a free port. getsockname below
    // then tells which one it gave, and ntohs turns it into host order for the .env.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // Read as well as written by getsockname: on entry it must hold the size of the buffer.
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    testapp::TempDir dir;
    dir.Write(".env", DotenvFor(db, port, {}));
    auto p = Spawn(dir);
    Ended run = Finish(*p);
    ::close(holder);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Database connection successful\n");
    auto lines = testapp::LogLines(run.err);
    // Fatal, because the two checks below index the first two lines.
    ASSERT_GE(lines.size(), 2u) << run.err;
    // The announcement is logged before the port is bound, so it is no proof that the server
    // listens. Tests that need a serving process use WaitUntilAccepting instead.
    EXPECT_EQ(lines[0], fmt::format("Server started on localhost:{}", port));
    EXPECT_EQ(lines[1], fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use", port));
}

// Each case starts a server whose configuration comes from both places, or is broken in one of them.
TEST(Startup, ConfigurationSources) {
    // One database serves all the cases; the directory, port and process are new for each, so no
    // .env carries over.
    testpg::FreshDatabase db;
    ASSERT_FALSE(db.error()) << *db.error();
    struct Case {
        std::string name;
        std::map<std::string, std::string> dotenv;
        std::map<std::string, std::string> env;
        // Chooses the branch in the loop below; log is looked at only when this is false.
        bool serves;
        std::string log;
    };
    // The first two cases mirror each other. A good password in the environment rescues a wrong
    // one in .env, and a wrong one there spoils a good one, so the environment wins outright and
    // the file is no fallback.
    const std::vector<Case> cases = {
        {"environment beats .env", {{"DB_PASSWORD", "wrong"}}, {{"DB_PASSWORD", db.password()}}, true, ""},
        {"environment beats .env, the other way",
         {},
         {{"DB_PASSWORD", "wrong"}},
         false,
         "Failed to ping DB: "},
        {"empty signing key", {{"JWT_SECRET", ""}}, {}, false, "JWT_SECRET must be set"},
        {"signing key only in the environment", {{"JWT_SECRET", ""}}, {{"JWT_SECRET", "from-env"}}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testapp::TempDir dir;
        const int port = testpg::FreeLocalPort();
        dir.Write(".env", DotenvFor(db, port, c.dotenv));
        auto p = Spawn(dir, c.env);
        if (c.serves) {
            auto err = p->WaitUntilAccepting(port, 30s);
            // Ends the whole test, not just this case, since the requests below need a server that
            // accepts connections.
            ASSERT_FALSE(err) << *err;
            EXPECT_EQ(p->Stdout(), "Database connection successful\n");
            // Any HTTP status will do here, even an error page; 0 means that no answer came at
            // all.
            auto page = testhttp::request(static_cast<std::uint16_t>(port), "GET", "/static/");
            EXPECT_NE(page.status, 0) << page.error;
            ExpectCleanStop(*p);
        } else {
            Ended run = Finish(*p);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find(c.log), std::string::npos) << run.err;
            // Both kinds of failure, the refused login and the empty key, must end the process
            // before it announces itself.
            EXPECT_EQ(run.err.find("Server started"), std::string::npos) << run.err;
        }
    }
}

// A password with a blank and a quote reaches the server intact.
TEST(Startup, PasswordWithBlankAndQuote) {
    // A cluster of its own, because a role's password belongs to the whole cluster and changing it
    // would lock out other users of a shared one.
    auto made = testpg::Cluster::Create();
    ASSERT_FALSE(made.err) << *made.err;
    auto& cluster = *made.cluster;
    // In an SQL literal a doubled quote stands for one, so the password becomes p w'd, the same
    // text that the environment passes below.
    auto set = testpg::RunSql(cluster.conninfo(), "ALTER ROLE postgres PASSWORD 'p w''d'");
    ASSERT_FALSE(set.err) << *set.err;

    testapp::TempDir dir;
    const int port = testpg::FreeLocalPort();
    // DB_PASSWORD is left out on purpose: it comes from the environment alone, so the quoting
    // rules of the .env file play no part in this test.
    dir.Write(".env", fmt::format("DB_HOST={}\nDB_PORT={}\nDB_USER={}\nDB_NAME=postgres\nDB_SSLMODE=disable\n"
                                  "JWT_SECRET=k\nHTTP_PORT={}\n",
                                  cluster.host(), cluster.port(), cluster.user(), port));
    auto p = Spawn(dir, {{"DB_PASSWORD", "p w'd"}});
    auto err = p->WaitUntilAccepting(port, 30s);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(p->Stdout(), "Database connection successful\n");
    ExpectCleanStop(*p);
}

// The .env file is read again at every render: once it is gone, the next page ends the process.
TEST(Startup, DotenvRemovedAfterStartEndsTheProcessAtTheNextPage) {
    testapp::AppServer app;
    ASSERT_EQ(app.error(), "");
    std::filesystem::remove(app.workdir() / ".env");
    // Status 0 is the expected result: the process exits while handling the request, so the client
    // gets no response.
    auto page = app.Get("/");
    EXPECT_EQ(page.status, 0) << "a page was answered without .env";
    EXPECT_EQ(app.process().WaitForExit(10s), 1);
    auto lines = testapp::LogLines(app.process().Stderr());
    ASSERT_FALSE(lines.empty());
    // When the split log ends in an empty entry, the message is the one before it.
    EXPECT_EQ(lines.back().empty() ? lines[lines.size() - 2] : lines.back(),
              "Error loading .env file: open .env: no such file or directory");
}

// The pool heals: a database server restarted under a running server costs no restart of ours.
TEST(Startup, DatabaseRestartIsSurvived) {
    // Restarting would cut the connections of anyone sharing the cluster, so this test has its
    // own, and must load the schema and an admin itself.
    auto made = testpg::Cluster::Create();
    ASSERT_FALSE(made.err) << *made.err;
    auto& cluster = *made.cluster;
    std::ifstream schema_file(testapp::SourcePath("db/schema.sql"));
    std::stringstream schema;
    schema << schema_file.rdbuf();
    ASSERT_FALSE(testpg::RunSql(cluster.conninfo(), schema.str()).err);
    // The users table gets the bcrypt hash, while the login form below sends the plain password.
    auto hashed = auth::bcrypt_hash("restart-pw");
    ASSERT_TRUE(hashed);
    ASSERT_FALSE(
        testpg::RunSql(cluster.conninfo(),
                       fmt::format("INSERT INTO users (first_name, last_name, email, phone, password, "
                                   "role_id) VALUES ('Ada', 'Admin', 'ada@example.org', '', '{}', 1)",
                                   *hashed))
            .err);

    testapp::TempDir dir;
    const int port = testpg::FreeLocalPort();
    dir.Write(".env", fmt::format("DB_HOST={}\nDB_PORT={}\nDB_USER={}\nDB_PASSWORD={}\nDB_NAME=postgres\n"
                                  "DB_SSLMODE=disable\nJWT_SECRET=k\nHTTP_PORT={}\n",
                                  cluster.host(), cluster.port(), cluster.user(), cluster.password(), port));
    auto p = Spawn(dir);
    auto err = p->WaitUntilAccepting(port, 30s);
    ASSERT_FALSE(err) << *err;
    auto login = [&] {
        return testhttp::request(static_cast<std::uint16_t>(port), "POST", "/login",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "email=ada%40example.org&password=restart-pw");
    };
    // Proves that the account and password work before the restart, so a failure afterwards points
    // to the restart.
    auto before = login();
    EXPECT_EQ(before.status, 303);
    EXPECT_EQ(before.header("Location"), "/dashboard");

    // The server keeps its old configuration, so the cluster has to come back on the same host and
    // port.
    ASSERT_FALSE(cluster.Restart());
    // The very first request after the restart must succeed; there is no retry here that would
    // hide a dead connection.
    auto after = login();
    EXPECT_EQ(after.status, 303);
    EXPECT_EQ(after.header("Location"), "/dashboard") << p->Stderr();
    EXPECT_TRUE(p->Running());
    ExpectCleanStop(*p);
}

}  // namespace
