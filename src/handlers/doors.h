#pragma once

// The door filter of a request, shared by the doors page and the bulk assignment of what it shows.

#include <string>

#include "base/result.h"
#include "models/doors.h"
#include "web/url.h"

namespace handlers {

// The filter of a query or a form; fails with the message that says what is wrong with a malformed area.
base::Result<models::DoorFilter, std::string> ReadDoorFilter(const web::Values& values);

// The doors page to go back to after a change, as the form's `back` gives it when that is a doors page, else
// the first page.
std::string DoorsPageBack(const web::Values& values);

}  // namespace handlers
