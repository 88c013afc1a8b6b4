#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "handlers/sign_in.h"
#include "pg/pool.h"

namespace app {

// The time as the session check sees it; the system clock in the server, a fixed one where a test needs it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Ops;

// What the routes take from the process, built once at start-up and handed to RegisterRoutes: the pool the
// handlers query, the settings the routes read, and the clock. The handlers reach the pool through
// models::DB, which RegisterRoutes points at this one.
struct Context {
    pg::Pool* pool = nullptr;
    // The pool for reads that may lag a moment behind the last write (models::ReadDB); nullptr: pool.
    pg::Pool* readPool = nullptr;
    // JWT_SECRET: signs and checks the session tokens; never empty.
    std::string sessionKey;
    // MAP_TILE_URL: the map's tile address, whose host pages may load images from; empty for plain markers.
    std::string mapTileURL;
    // LOGIN_* limits, TRUSTED_PROXY and REGISTRATION_ROLES: what signing in and registering allow.
    handlers::SignInSettings signIn;
    Clock now = [] { return std::chrono::system_clock::now(); };
    // /healthz, /readyz, /metrics and the answer counts; null (in-process tests): none of them.
    Ops* ops = nullptr;
};

// The context of the server on the pool (and the read pool, when it has one of its own): loads .env and reads
// JWT_SECRET, MAP_TILE_URL and the sign-in settings. An empty JWT_SECRET, a malformed sign-in setting, or a
// .env that cannot be read, is logged and ends the process with exit status 1.
Context LoadContext(pg::Pool& pool, pg::Pool* readPool = nullptr);

}  // namespace app
