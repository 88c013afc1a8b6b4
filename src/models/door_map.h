#pragma once

// The doors map: every door the doors filter finds within the part of the map in view, as points while they
// are few enough to draw one by one, else counted on a grid, so that a view of a whole city costs a bounded
// answer however many doors there are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/doors.h"
#include "pg/pool.h"

namespace models {

// Past this many doors in view the map gets grid cells instead of points.
inline constexpr std::int64_t kMaxMapPoints = 5000;
// The grid has about this many cells along the longer side of the view.
inline constexpr int kMapGridCells = 40;

struct MapBox {
    double south = 0, west = 0, north = 0, east = 0;
};

struct MapPoint {
    std::int64_t ID = 0;
    std::string Address;
    double Latitude = 0;
    double Longitude = 0;
    bool Assigned = false;
};

// The doors of one grid cell: how many, and where their middle is.
struct MapCell {
    double Latitude = 0;
    double Longitude = 0;
    std::int64_t Doors = 0;
};

struct DoorMap {
    std::optional<MapBox> Extent;  // the box round every matching door, when no view was given
    std::vector<MapPoint> Points;  // every door in view, when there are at most kMaxMapPoints
    std::vector<MapCell> Cells;    // else the doors in view counted by grid cell
};

// The matching doors within the view, or within the box round all of them when no view is given.
pg::Result<DoorMap> LoadDoorMap(pg::Pool& pool, const DoorFilter& filter, std::optional<MapBox> view);

}  // namespace models
