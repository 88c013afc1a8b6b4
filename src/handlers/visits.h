#pragma once

// Door outcomes shared by the admin pages: the per-volunteer check of where visits were recorded.

#include <cstdint>

#include "pg/rows.h"
#include "tmpl/value.h"

namespace handlers {

// The admin's volunteers, each with the visits recorded with a position and how many of them lie
// far from the door ({Volunteer, Positioned, Far}); an empty list without the tables.
pg::Result<tmpl::Value> DistanceCheckData(std::int64_t admin);

}  // namespace handlers
