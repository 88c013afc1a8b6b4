/*
 * Answers a map view with single doors or with counts per grid cell, depending on how many
 * matching doors lie in it. Without a view it first computes the box round the filter's doors and
 * uses that as the view. A capped count then decides between the two forms, so at most one of
 * Points and Cells is filled. The queries share one parameter list that only grows: the filter's
 * values, then the four bounds, then the cell size.
 */
#include "models/door_map.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace models {

namespace {

constexpr const char* kMapExtent =
    "SELECT min(a.latitude), min(a.longitude), max(a.latitude), max(a.longitude) FROM address_database a "
    "WHERE "
    "{}";
// The view's box, as the position index reads it.
constexpr const char* kInView = " AND a.latitude BETWEEN ${} AND ${} AND a.longitude BETWEEN ${} AND ${}";
// Stops counting at the limit, so a crowded view costs no more than one just past the threshold.
constexpr const char* kCountInView =
    "SELECT count(*) FROM (SELECT FROM address_database a WHERE {}{} LIMIT {}) m";
constexpr const char* kMapPoints =
    "SELECT a.address_id, a.address, a.latitude, a.longitude, EXISTS (SELECT 1 FROM appointment ap WHERE "
    "ap.address_id = "
    "a.address_id) FROM address_database a WHERE {}{} ORDER BY a.address_id LIMIT {}";
// Each cell is placed at the average position of its doors, not at its centre, so the marker lies
// where the doors are.
constexpr const char* kMapCells =
    "SELECT avg(a.latitude), avg(a.longitude), count(*) FROM address_database a WHERE {}{} GROUP BY "
    "floor(a.latitude / ${}), floor(a.longitude / ${})";

}  // namespace

pg::Result<DoorMap> LoadDoorMap(pg::Pool& pool, const DoorFilter& filter, std::optional<MapBox> view) {
    pg::Params params;
    const std::string where = filter.Where(params);
    DoorMap map;
    if (!view) {
        auto rows = pool.Query(fmt::format(kMapExtent, where), params);
        if (!rows) {
            return pg::Fail(rows.error());
        }
        for (auto row : *rows) {
            // min and max over no rows still give one row, with NULL in it, so these must be
            // optional for a filter that matches nothing.
            std::optional<double> south, west, north, east;
            if (auto read = row.Scan(south, west, north, east); !read) {
                return pg::Fail(read.error());
            }
            if (south && west && north && east) {
                map.Extent = MapBox{*south, *west, *north, *east};
            }
        }
        // No door with a position matches, so there is no box to search and the empty map is the
        // answer.
        if (!map.Extent) {
            return map;
        }
        view = map.Extent;
    }
    // The placeholders continue after the filter's: if the filter used $1, the bounds are $2 to $5
    // and the cell size below is $6. The loop's order, south, north, west, east, must match
    // kInView.
    const std::size_t first = params.size() + 1;
    for (double bound : {view->south, view->north, view->west, view->east}) {
        params.push_back(bound);
    }
    const std::string box = fmt::format(kInView, first, first + 1, first + 2, first + 3);
    std::int64_t inView = 0;
    if (auto read =
            pool.QueryRow(fmt::format(kCountInView, where, box, kMaxMapPoints + 1), params).Scan(inView);
        !read) {
        return pg::Fail(read.error());
    }
    // The count reaches 5001 at most: 5000 still gives points, 5001 gives cells.
    if (inView <= kMaxMapPoints) {
        auto rows = pool.Query(fmt::format(kMapPoints, where, box, kMaxMapPoints), params);
        if (!rows) {
            return pg::Fail(rows.error());
        }
        for (auto row : *rows) {
            MapPoint& point = map.Points.emplace_back();
            if (auto read =
                    row.Scan(point.ID, point.Address, point.Latitude, point.Longitude, point.Assigned);
                !read) {
                return pg::Fail(read.error());
            }
        }
        return map;
    }
    // Square cells, a fixed share of the view's longer side; a view of one spot still gets a cell size.
    const double side = std::max({view->north - view->south, view->east - view->west, 1e-6});
    // For a view 0.4 degrees high and 0.2 wide the cell is 0.4 / 40 = 0.01 degrees. Cells start at
    // multiples of that size and not at the view's edge, so the edge ones may be cut off.
    params.push_back(side / kMapGridCells);
    const std::size_t cell = params.size();
    auto rows = pool.Query(fmt::format(kMapCells, where, box, cell, cell), params);
    if (!rows) {
        return pg::Fail(rows.error());
    }
    for (auto row : *rows) {
        MapCell& c = map.Cells.emplace_back();
        if (auto read = row.Scan(c.Latitude, c.Longitude, c.Doors); !read) {
            return pg::Fail(read.error());
        }
    }
    return map;
}

}  // namespace models
