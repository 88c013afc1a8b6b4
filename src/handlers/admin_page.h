#pragma once

// What every admin page of the territory tools carries for the layout: the title, the admin navigation with
// its current section, and the signed-in name.

#include <string_view>

#include "tmpl/value.h"
#include "web/request.h"

namespace handlers {

tmpl::Map AdminPageData(web::Request& r, std::string_view title, std::string_view section);

}  // namespace handlers
