#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tmpl/value.h"
#include "web/request.h"
#include "web/response.h"

namespace app {

// The schedule page's data (handlers::SchedulePageData: Title, IsAuthenticated, Role, the navigation flags
// and ActiveSection, in that order); the entries of additionalData are then copied over it.
tmpl::Map createTemplateData(std::string_view title, std::string_view activeSection, std::int64_t role,
                             bool isAuthenticated, const std::optional<tmpl::Map>& additionalData);

// The root page, for every method and every path no other route takes; the sign-in page for visitors.
void HomeHandler(web::ResponseWriter& w, web::Request& r);

// The schedule page of team leads and volunteers.
void schedualHandler(web::ResponseWriter& w, web::Request& r);

}  // namespace app
