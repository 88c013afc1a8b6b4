#pragma once

// The door filter shared by the doors page and the bulk assignment of what it shows.

#include <string>

#include "pg/params.h"
#include "web/url.h"

namespace handlers {

struct DoorFilter {
    std::string street;     // a prefix of the street name, any case
    std::string quadrant;   // exact
    std::string assigned;   // "yes", "no" or "" for either
    std::string validated;  // "yes", "no" or "" for either

    // The condition on address_database a, its values appended to params.
    std::string Where(pg::Params& params) const;
};

DoorFilter ReadDoorFilter(const web::Values& values);

}  // namespace handlers
