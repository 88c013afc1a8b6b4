#pragma once

// The door filter shared by the doors page and the bulk assignment of what it shows.

#include <string>

#include "base/result.h"
#include "pg/params.h"
#include "web/url.h"

namespace handlers {

// An area drawn on the map; an empty text is anywhere.
struct DoorArea {
    std::string text;     // "lat lng,lat lng,..." written anew from the numbers read
    std::string polygon;  // the same corners as PostgreSQL's polygon literal, "((lng,lat),...)"
    double south = 0, north = 0, west = 0, east = 0;  // the box round it, which an index can find
};

struct DoorFilter {
    std::string street;     // a prefix of the street name, any case
    std::string quadrant;   // exact
    std::string assigned;   // "yes", "no" or "" for either
    std::string validated;  // "yes", "no" or "" for either
    DoorArea area;

    // The condition on address_database a, its values appended to params.
    std::string Where(pg::Params& params) const;
};

// The filter of a query or a form; fails with the message that says what is wrong with a malformed area.
base::Result<DoorFilter, std::string> ReadDoorFilter(const web::Values& values);

}  // namespace handlers
