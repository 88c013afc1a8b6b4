// The doors map's data: what the doors filter finds, as points or grid cells for the part of the map in view
// (models/door_map.h). The page's script asks for it as the map moves.

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "handlers/doors.h"
#include "handlers/handlers.h"
#include "handlers/session_user.h"
#include "log/logger.h"
#include "models/db.h"
#include "models/door_map.h"
#include "models/visits.h"
#include "web/replies.h"

namespace handlers {

namespace {

// "south,west,north,east" in degrees; nullopt when absent or malformed.
std::optional<models::MapBox> ReadView(std::string_view text) {
    double v[4] = {};
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t end = i < 3 ? text.find(',', at) : text.size();
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view piece = text.substr(at, end - at);
        auto [stop, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v[i]);
        if (ec != std::errc() || stop != piece.data() + piece.size() || !std::isfinite(v[i])) {
            return std::nullopt;
        }
        at = end + 1;
    }
    if (v[0] > v[2] || v[1] > v[3]) {
        return std::nullopt;
    }
    return models::MapBox{v[0], v[1], v[2], v[3]};
}

}  // namespace

void DoorsMapHandler(web::ResponseWriter& w, web::Request& r) {
    const web::Values query = r.query();
    auto filter = ReadDoorFilter(query);
    if (!filter) {
        web::Error(w, filter.error(), 400);
        return;
    }
    // Visits filter by the admin's own volunteers' knocks, as the page does, and only where visits are kept.
    filter->visitsOf = GetCurrentUserID(w, r);
    const auto visits = models::VisitsOffered(*models::DB);
    if (!visits) {
        logging::Line("Doors map query error:", visits.error());
        web::Error(w, "Could not load addresses", 500);
        return;
    }
    if (!*visits) {
        filter->visit.clear();
        filter->notVisitedToday = false;
    }
    const std::string_view viewText = query.get("view");
    const auto view = ReadView(viewText);
    if (!viewText.empty() && !view) {
        web::Error(w, "Invalid view: south,west,north,east in degrees", 400);
        return;
    }
    auto map = models::LoadDoorMap(*models::ReadDB, *filter, view);
    if (!map) {
        logging::Line("Doors map query error:", map.error());
        web::Error(w, "Could not load addresses", 500);
        return;
    }
    nlohmann::json out = nlohmann::json::object();
    if (map->Extent) {
        out["extent"] = {map->Extent->south, map->Extent->west, map->Extent->north, map->Extent->east};
    }
    nlohmann::json points = nlohmann::json::array();
    for (const models::MapPoint& p : map->Points) {
        points.push_back({p.ID, p.Latitude, p.Longitude, p.Assigned ? 1 : 0, p.Address});
    }
    nlohmann::json cells = nlohmann::json::array();
    for (const models::MapCell& c : map->Cells) {
        cells.push_back({c.Latitude, c.Longitude, c.Doors});
    }
    out["points"] = std::move(points);
    out["cells"] = std::move(cells);
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.write(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace handlers
