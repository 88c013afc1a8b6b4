/*
 * Opens the process-wide database pools from environment settings and checks that the schema fits
 * this server. InitDB loads the .env file, opens and pings the primary, then points ReadDB either
 * at that same pool or at a standby that falls back to it. CheckSchemaVersion compares the version
 * recorded in the database with the one built in. Failures in both end in a fatal log line rather
 * than a returned error.
 */
#include "models/db.h"

#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/numbers.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "log/logger.h"
#include "pg/conninfo.h"

namespace models {

// Both stay null until InitDB has run. Without a standby they point to the same pool, so deleting
// both would free it twice.
pg::Pool* DB = nullptr;
pg::Pool* ReadDB = nullptr;

namespace {

// A standby that could not be reached is tried again after this long; meanwhile its reads go to DB.
constexpr std::chrono::seconds kStandbyRest{5};

}  // namespace

namespace {

// to_regclass yields null for a table that does not exist, where selecting from it would raise an
// error.
constexpr std::string_view kHasSchemaVersion = "SELECT to_regclass('schema_version') IS NOT NULL";
// max over an empty table is null; coalesce makes that version 0.
constexpr std::string_view kSchemaVersionRecorded = "SELECT coalesce(max(version), 0) FROM schema_version";

}  // namespace

// Unset, unreadable, zero, negative or too large values all give 16. The upper bound is tested
// before the cast: 3000000000 parses as a 64-bit number but does not fit an int.
int MaxConnections() {
    const std::string text = config::Get("DB_MAX_CONNS");
    const auto value = base::ParseInt(text, {.plus = false});
    if (!value || *value <= 0 || *value > std::numeric_limits<int>::max()) {
        return 16;
    }
    return static_cast<int>(*value);
}

// Unlike the connection count, 0 is accepted here; only a negative, oversized or unreadable value
// gives the default of 10 seconds.
std::chrono::seconds WaitForDatabase() {
    const auto value = base::ParseInt(config::Get("DB_WAIT_SECONDS"), {.plus = false});
    if (!value || *value < 0 || *value > std::numeric_limits<int>::max()) {
        return std::chrono::seconds(10);
    }
    return std::chrono::seconds(*value);
}

void InitDB() {
    // Has to come before the first config::Get, including those inside MaxConnections and
    // WaitForDatabase, so that settings from the file are seen.
    if (auto loaded = config::LoadDotenv(); !loaded) {
        logging::Fatal(fmt::format("Error loading .env file: {}", loaded.error()));
    }
    const std::string host = config::Get("DB_HOST");
    const std::string port = config::Get("DB_PORT");
    const std::string user = config::Get("DB_USER");
    const std::string password = config::Get("DB_PASSWORD");
    const std::string dbname = config::Get("DB_NAME");
    const std::string sslmode = config::Get("DB_SSLMODE");

    // Every value is quoted, so a password with a blank or a quote works and no value can add a keyword.
    const std::string conninfo = pg::ConnString({{"host", host},
                                                 {"port", port},
                                                 {"user", user},
                                                 {"password", password},
                                                 {"dbname", dbname},
                                                 {"sslmode", sslmode}});
    // Opening connects nothing, so it cannot fail here; a bad setting shows at the ping.
    DB = new pg::Pool(conninfo, MaxConnections(), WaitForDatabase());
    if (auto pinged = DB->Ping(); !pinged) {
        logging::Fatal(fmt::format("Failed to ping DB: {}", pinged.error()));
    }
    // Set before the standby is considered, so readers can use ReadDB whether or not DB_READ_HOST
    // is given.
    ReadDB = DB;
    // The standby shares the primary's user, password, database name and sslmode, and its port too
    // when DB_READ_PORT is empty. It is not pinged, so an absent standby does not stop the start.
    if (const std::string readHost = config::Get("DB_READ_HOST"); !readHost.empty()) {
        const std::string readPort = config::Get("DB_READ_PORT");
        // No wait of its own: while the standby is away its reads go to DB, which waits for the primary.
        ReadDB = new pg::Pool(pg::ConnString({{"host", readHost},
                                              {"port", readPort.empty() ? port : readPort},
                                              {"user", user},
                                              {"password", password},
                                              {"dbname", dbname},
                                              {"sslmode", sslmode}}),
                              MaxConnections());
        // The standby's pool leans on the primary's, so DB must stay alive as long as ReadDB is
        // used.
        ReadDB->FallBackTo(*DB, kStandbyRest);
    }
    logging::Stdout("Database connection successful\n");
}

void CheckSchemaVersion(pg::Pool& pool) {
    bool kept = false;
    if (auto found = pool.QueryRow(kHasSchemaVersion, {}, pg::Effect::ReadsOnly).Scan(kept); !found) {
        logging::Fatal(fmt::format("Failed to read the schema version: {}", found.error()));
    }
    // A database without the version table passes unchecked. This return also keeps the next query
    // from naming a missing table.
    if (!kept) {
        return;
    }
    std::int64_t version = 0;
    if (auto read = pool.QueryRow(kSchemaVersionRecorded, {}, pg::Effect::ReadsOnly).Scan(version); !read) {
        logging::Fatal(fmt::format("Failed to read the schema version: {}", read.error()));
    }
    // Only an equal version passes. If the server expects 13, a recorded 14 stops here and a
    // recorded 12 at the next test; each message names its own remedy.
    if (version > kSchemaVersion) {
        logging::Fatal(
            fmt::format("Database schema version {} is newer than this server's {}: run the release "
                        "that made it",
                        version, kSchemaVersion));
    }
    if (version < kSchemaVersion) {
        logging::Fatal(
            fmt::format("Database schema version {} is older than this server's {}: run scripts/migrate",
                        version, kSchemaVersion));
    }
}

}  // namespace models
