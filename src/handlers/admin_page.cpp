/*
 * Builds the map that a handler then extends with its own keys; both flags are fixed to true, and
 * a missing user name becomes empty text.
 */
#include "handlers/admin_page.h"

#include "handlers/session_user.h"

namespace handlers {

tmpl::Map AdminPageData(web::Request& r, std::string_view title, std::string_view section) {
    tmpl::Map data;
    data.set("Title", title);
    data.set("IsAuthenticated", true);
    data.set("ShowAdminNav", true);
    data.set("UserName", GetCurrentUserName(r).value_or(""));
    data.set("ActiveSection", section);
    return data;
}

}  // namespace handlers
