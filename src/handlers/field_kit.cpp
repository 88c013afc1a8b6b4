#include <nlohmann/json.hpp>

#include "config/env.h"
#include "handlers/handlers.h"

namespace handlers {

void MapConfigHandler(web::ResponseWriter& w, web::Request&) {
    // The tile address is a setting, not a secret; the map draws plain markers when it is empty.
    const nlohmann::json config = {{"tileUrl", config::Get("MAP_TILE_URL")}};
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-cache");
    w.write(config.dump());
}

}  // namespace handlers
