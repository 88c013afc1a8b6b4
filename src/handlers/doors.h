#pragma once

// The door filter shared by the doors page and the bulk assignment of what it shows.

#include <string>

#include "base/result.h"
#include "pg/params.h"
#include "web/url.h"

namespace handlers {

struct DoorFilter {
    std::string street;     // a prefix of the street name, any case
    std::string quadrant;   // exact
    std::string assigned;   // "yes", "no" or "" for either
    std::string validated;  // "yes", "no" or "" for either
    std::string area;  // the drawn area as "lat lng,lat lng,..." rewritten from its numbers, "" for anywhere
    std::string polygon;  // the same area as PostgreSQL's polygon literal, "((lng,lat),...)"

    // The condition on address_database a, its values appended to params.
    std::string Where(pg::Params& params) const;
};

// The filter of a query or a form; fails with the message that says what is wrong with a malformed area.
base::Result<DoorFilter, std::string> ReadDoorFilter(const web::Values& values);

}  // namespace handlers
