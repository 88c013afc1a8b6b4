/*
 * Builds the routes' context at start-up, treating any unusable setting as fatal so that the
 * server does not run half configured.
 */
#include "app/context.h"

#include <fmt/format.h>

#include "config/dotenv.h"
#include "config/env.h"
#include "log/logger.h"

namespace app {

Context LoadContext(pg::Pool& pool, pg::Pool* readPool) {
    // Comes before the settings are read, as they may be given in .env.
    if (auto loaded = config::LoadDotenv(); !loaded) {
        logging::Fatal(fmt::format("Error loading .env file: {}", loaded.error()));
    }
    Context context;
    // Only the pools' addresses are kept, so both must outlive the context.
    context.pool = &pool;
    context.readPool = readPool;
    context.sessionKey = config::Get("JWT_SECRET");
    // An empty key would make every forged token verifiable by anyone.
    if (context.sessionKey.empty()) {
        logging::Fatal("JWT_SECRET must be set");
    }
    context.mapTileURL = config::Get("MAP_TILE_URL");
    auto signIn = handlers::ReadSignInSettings();
    if (!signIn) {
        logging::Fatal(signIn.error());
    }
    context.signIn = std::move(*signIn);
    return context;
}

}  // namespace app
