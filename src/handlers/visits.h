#pragma once

// Door outcomes shared with other pages: the position a visit or an answer was sent with, and the admin
// pages' per-volunteer check of where they were recorded.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "models/visits.h"
#include "pg/rows.h"
#include "tmpl/value.h"
#include "web/url.h"

namespace handlers {

// The latitude, longitude and accuracy fields, all three or none; fails with the message that names the field
// that is wrong.
base::Result<std::optional<models::Position>, std::string> ReadPosition(const web::Values& form);

// The admin's volunteers, each with the visits and answers recorded with a position and how many of them lie
// far from the door ({Volunteer, Positioned, Far}); an empty list without the tables.
pg::Result<tmpl::Value> DistanceCheckData(std::int64_t admin);

}  // namespace handlers
