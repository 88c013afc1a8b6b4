// The server's check of the schema version a database records, as an operator meets it at start.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/db.h"
#include "pg/fresh_database.h"
#include "pg/ports.h"
#include "pg/server_process.h"
#include "testapp/app_server.h"

namespace {

using namespace std::chrono_literals;

// Each case changes what a database made from db/schema.sql records, then starts the server on it.
TEST(SchemaVersion, ServerStartsOnlyOnItsOwnVersion) {
    struct Case {
        std::string name;
        // SQL run before the server starts; empty leaves the database as db/schema.sql made it.
        std::string change;
        // The log line of a refusal; empty: the server comes up.
        std::string refusal;
    };
    // The changes and messages are built from this constant, so raising the version needs no edit
    // here. With 7, "newer" records 8. "older" deletes row 7 and expects 6 to be reported, which
    // needs db/schema.sql to record the version before its own too.
    const std::int64_t own = models::kSchemaVersion;
    const std::vector<Case> cases = {
        {"its own version", "", ""},
        {"newer", fmt::format("INSERT INTO schema_version (version, name) VALUES ({}, 'later')", own + 1),
         fmt::format(
             "Database schema version {} is newer than this server's {}: run the release that made it",
             own + 1, own)},
        {"older", fmt::format("DELETE FROM schema_version WHERE version >= {}", own),
         fmt::format("Database schema version {} is older than this server's {}: run scripts/migrate",
                     own - 1, own)},
        {"older, nothing recorded", "DELETE FROM schema_version",
         fmt::format("Database schema version 0 is older than this server's {}: run scripts/migrate", own)},
        {"made before versions were kept", "DROP TABLE schema_version", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so one case's change does not reach the next.
        testpg::FreshDatabase db;
        ASSERT_FALSE(db.error()) << *db.error();
        // The cases reckon from this starting point; if it were off, their expected messages would
        // be wrong for another reason.
        ASSERT_EQ(db.Scalar("SELECT max(version) FROM schema_version"), std::to_string(own))
            << "db/schema.sql records another version than models::kSchemaVersion";
        if (!c.change.empty()) {
            auto changed = db.Sql(c.change);
            ASSERT_FALSE(changed.err) << *changed.err;
        }
        testapp::TempDir dir;
        // Picked before the start because it is both written to .env and waited on below.
        const int port = testpg::FreeLocalPort();
        dir.Write(".env", fmt::format("DB_HOST={}\nDB_PORT={}\nDB_USER={}\nDB_PASSWORD='{}'\nDB_NAME={}\n"
                                      "DB_SSLMODE=disable\nJWT_SECRET=k\nTEMPLATES_URL={}\nHTTP_PORT={}\n",
                                      db.host(), db.port(), db.user(), db.password(), db.dbname(),
                                      testapp::SourcePath("templates"), port));
        auto started = testpg::ServerProcess::Start(testapp::ServerIn(dir));
        ASSERT_FALSE(started.err) << *started.err;
        auto& server = *started.process;
        if (c.refusal.empty()) {
            // Holds a value when waiting failed, hence ASSERT_FALSE; StopCleanly is read the same
            // way.
            auto accepting = server.WaitUntilAccepting(port, 30s);
            ASSERT_FALSE(accepting) << *accepting << server.Stderr();
            EXPECT_FALSE(server.StopCleanly());
            continue;
        }
        // A refusal ends the process by itself with status 1; the server is not stopped from here.
        EXPECT_EQ(server.WaitForExit(20s), 1);
        const auto lines = testapp::LogLines(server.Stderr());
        ASSERT_FALSE(lines.empty()) << server.Stderr();
        // The refusal has to be the last thing logged, with nothing after it.
        EXPECT_EQ(lines.back(), c.refusal);
        EXPECT_EQ(server.Stderr().find("Server started"), std::string::npos)
            << "it listened before the check";
    }
}

}  // namespace
