#pragma once

#include "pg/pool.h"

namespace models {

// The pool the handlers query: opened by InitDB and never closed, then set to the application context's pool
// as the routes are registered (app::RegisterRoutes), which in the server is the same one.
extern pg::Pool* DB;

// Loads .env, opens the pool from the DB_* settings and pings the database. Returns only on success; every
// failure is logged and ends the process with exit status 1.
void InitDB();

// The pool's bound: DB_MAX_CONNS, 16 when unset or not a positive number.
int MaxConnections();

}  // namespace models
