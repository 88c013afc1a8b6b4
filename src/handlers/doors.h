#pragma once

// The door filter of a request, shared by the doors page and the bulk assignment of what it shows.

#include <string>

#include "base/result.h"
#include "models/doors.h"
#include "web/url.h"

namespace handlers {

// The filter of a query or a form; fails with the message that says what is wrong with a malformed area.
base::Result<models::DoorFilter, std::string> ReadDoorFilter(const web::Values& values);

}  // namespace handlers
