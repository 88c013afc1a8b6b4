#pragma once

#include <chrono>
#include <cstdint>

#include "pg/pool.h"

namespace models {

// The pool the handlers query: opened by InitDB and never closed, then set to the application context's pool
// as the routes are registered (app::RegisterRoutes), which in the server is the same one.
extern pg::Pool* DB;

// The pool for heavy reads that may lag the last write by a moment (results, exports, counts): a pool on the
// standby that DB_READ_HOST names, which falls back to DB while the standby cannot be reached; DB itself when
// none is named. Set by InitDB, then to the application context's read pool as the routes are registered.
extern pg::Pool* ReadDB;

// Loads .env, opens the pool from the DB_* settings and pings the database. Returns only on success; every
// failure is logged and ends the process with exit status 1.
void InitDB();

// The schema this server's statements are written for: the number of the last migration in db/migrations,
// which a database made from db/schema.sql records in schema_version.
inline constexpr std::int64_t kSchemaVersion = 2;

// Refuses a database whose schema_version records another version (logged, exit status 1): a newer one was
// made by a newer release, an older one needs scripts/migrate first. A database without the table (made
// before versions were kept, or not from db/schema.sql) is not checked.
void CheckSchemaVersion(pg::Pool& pool);

// The pool's bound: DB_MAX_CONNS, 16 when unset or not a positive number.
int MaxConnections();

// How long a statement waits for the database to come back: DB_WAIT_SECONDS, 10 when unset or malformed; 0
// for no wait.
std::chrono::seconds WaitForDatabase();

}  // namespace models
