#include "models/db.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/numbers.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "log/logger.h"
#include "pg/conninfo.h"

namespace models {

pg::Pool* DB = nullptr;

int MaxConnections() {
    const std::string text = config::Get("DB_MAX_CONNS");
    const auto value = base::ParseInt(text, {.plus = false});
    if (!value || *value <= 0 || *value > std::numeric_limits<int>::max()) {
        return 16;
    }
    return static_cast<int>(*value);
}

void InitDB() {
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
    DB = new pg::Pool(conninfo, MaxConnections());
    if (auto pinged = DB->Ping(); !pinged) {
        logging::Fatal(fmt::format("Failed to ping DB: {}", pinged.error()));
    }
    logging::Stdout("Database connection successful\n");
}

}  // namespace models
